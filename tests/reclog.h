// The recorder's log (termrec.c): each terminal call the program made, one line each, read
// back as Calls, and the filters the checks need.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

namespace harness
{

// One call seen by the recorder.
struct Call {
    std::string name; // tcgetattr, tcsetattr, tcflush
    int fd = -1;
    std::string path;
    int ret = 0;
    int act = -1;   // tcsetattr
    int queue = -1; // tcflush
    bool has_record = false;
    termios rec{};
};

// The calls logged so far; a line still being written is left for the next read.
std::vector<Call> read_calls(const std::string &log);
// Those on a path's terminal, in order.
std::vector<Call> calls_on(const std::vector<Call> &calls, const std::string &path);
// The calls of one name (tcgetattr, tcsetattr, tcflush), in order.
std::vector<Call> named(const std::vector<Call> &calls, const std::string &name);
// Those that wrote a record (tcsetattr), in order.
std::vector<Call> sets_of(const std::vector<Call> &calls);

} // namespace harness
