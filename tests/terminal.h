// Terminals as the checks see them: a pty pair made for a test, its record read back and
// compared field by field with the bits named, its speeds through termios2, its unread bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <termios.h>

namespace harness
{

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A pty pair, both ends close-on-exec; throws when none is left.
void open_pty(int &master, int &slave, std::string &path);

// A slave's speeds through the kernel's termios2 records (termios2.c), which carry any rate.
struct Speeds2 {
    unsigned cflag = 0, ispeed = 0, ospeed = 0;
    bool operator==(const Speeds2 &o) const
    {
        return cflag == o.cflag && ispeed == o.ispeed && ospeed == o.ospeed;
    }
};
Speeds2 get_speeds2(int fd);
// Sets both rates as free numbers (BOTHER), as a program using termios2 would.
void set_speeds2(int fd, unsigned ispeed, unsigned ospeed);

// Reads and writes termios on a path's terminal.
termios get_termios(int fd);
// Field by field, "" when equal, so that a failure names what differs.
std::string differences(const termios &want, const termios &got);
// The unread bytes a terminal holds (FIONREAD), -1 when it cannot tell.
int pending(int fd);
// Waits until a terminal holds at least n unread bytes; returns how many it holds.
int wait_pending(int fd, int n, ms limit = 5000ms);
// The first n control characters in hex.
std::string control_chars(const termios &t, size_t n = NCCS);
// A typical cooked console: what a shell leaves a terminal in.
termios cooked_console();
// The four flag words in hex, each with the names of its bits beside it ("cflag=0xcbd
// (B9600|CS8|CREAD|HUPCL|CLOCAL)"), for messages that show which bit is off.
std::string flags(const termios &t);
// The same for a record read back from a terminal. An input speed (CIBAUD) of 0 means "as the
// output speed"; glibc from 2.42 on writes that speed out in full. Both read as 0 here.
std::string line_flags(const termios &t);

} // namespace harness
