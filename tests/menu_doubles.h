// What the menu unit calls in the other units, replaced by doubles that record each call, for
// the unit test and the fuzzer that run the menu in process. Included once per binary: it
// defines the other units' globals.
#pragma once

#include "../src/linetap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace menu_doubles
{

struct Effect {
    char kind; // 'w' a write, 'b' the status banner, 'i' init_comm, 'x' cleanup_termios
    int fd;
    std::string bytes;
    line_state state; // curr_state as the call found it
    bool operator==(const Effect &o) const
    {
        return kind == o.kind && fd == o.fd && bytes == o.bytes &&
               memcmp(&state, &o.state, sizeof state) == 0;
    }
};

// Every call, in order.
inline std::vector<Effect> effects;

// cleanup_termios never returns: the double ends the call of cook_buf with this.
struct Ended {
};

inline void record(char kind, int fd = -1, std::string bytes = "")
{
    effects.push_back(Effect{kind, fd, std::move(bytes), curr_state});
}

} // namespace menu_doubles

line_state curr_state;
int pf;
struct termios pots;
struct termios sots;

void usage(const char *msg)
{
    // The menu never stores a value that is refused.
    fprintf(stderr, "usage() reached from the menu: %s\n", msg);
    abort();
}
void cleanup_termios(int)
{
    menu_doubles::record('x');
    throw menu_doubles::Ended{};
}
void display_state() { menu_doubles::record('b'); }
void init_comm() { menu_doubles::record('i'); }
void init_stdin(struct termios *) {}
bool output_ends_run(int) { return false; }
bool write_all(int fd, const char *buf, size_t len)
{
    menu_doubles::record('w', fd, std::string(buf, len));
    return true;
}
bool write_out(const char *buf, size_t len) { return write_all(1, buf, len); }
// The device's writes go through the relay's holding path; to the menu it is one write.
void write_line(int fd, const char *buf, size_t len)
{
    menu_doubles::record('w', fd, std::string(buf, len));
}
