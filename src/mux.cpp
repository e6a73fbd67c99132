// The relay between the console and the device.
#include "linetap.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

// Typed bytes that the line has not taken yet, oldest first. The device is non-blocking, so a
// stopped line holds them here and the console is still served. Once this is full, keys wait
// in the console while the line takes some (nothing of a script or a paste is lost); but a
// terminal's keys are read once the line has stopped, so that the menu answers: see dropping.
static char held[4096];
static volatile sig_atomic_t held_len;
// Set while a write from held is under way: an end that breaks in then cannot know how much of
// it left, and sends none of it rather than some of it twice.
static volatile sig_atomic_t held_busy;
// Typed bytes that no longer fit are discarded, and with them every later one, until all that
// was held has left and then no key has come for the stall time: the line gets what was typed
// up to a point, never a paste with a piece cut out of its middle. A paste that comes in
// pieces may find held empty and the console empty between two of them.
static bool dropping;
// When the line last took held bytes, or bytes began to wait for it.
static struct timespec line_moved;
// While dropping: when held last emptied, or a key was last read, whichever came later.
static struct timespec keys_quiet;
// When the console's input ended with bytes still held.
static struct timespec input_ended;
static bool input_over;

// The kernel's own default for how long a close waits for output to drain (closing_wait).
static const long drain_limit_ms = 30000;

// An interrupted call, or one on a non-blocking descriptor that would have to wait, is no end
// of the line; 0 or any other error is.
static bool ended(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether the console's foreground is this program's (or it has none to ask).
static bool console_ours(pid_t own)
{
    const pid_t front = tcgetpgrp(0);
    return front < 0 || front == own;
}

static size_t room() { return sizeof held - static_cast<size_t>(held_len); }

static long ms_since(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000;
}

// A line that has taken nothing for the time of 80 characters (a USB adapter takes bytes in
// packets of 64, a UART's FIFO in 16) is stopped; and never less than half a second.
static long stall_ms()
{
    const long rate = curr_state.baud >= 300 ? curr_state.baud : 300;
    long ms = 80L * 12 * 1000 / rate;
    return ms < 500 ? 500 : ms;
}

// Typing resumes once all that was held has left and no key has come for the stall time: a
// key read after that, however late the loop gets to it, is a new one.
static long until_typing_resumes()
{
    if (dropping && held_len == 0 && ms_since(keys_quiet) >= stall_ms())
        dropping = false;
    return dropping && held_len == 0 ? stall_ms() - ms_since(keys_quiet) : 0;
}

static void hold(const char *buf, size_t len)
{
    if (dropping)
        return;
    // Only a terminal's keys can be cut: from anything else the loop reads no more keys than
    // there is room for, and each key gives the line at most one byte.
    if (len > room()) {
        len = room();
        dropping = true;
    }
    if (held_len == 0)
        clock_gettime(CLOCK_MONOTONIC, &line_moved);
    memcpy(held + held_len, buf, len);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_len = held_len + static_cast<sig_atomic_t>(len);
}

static void drop_held(size_t n)
{
    size_t rest = static_cast<size_t>(held_len) - n;
    memmove(held, held + n, rest);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_len = static_cast<sig_atomic_t>(rest);
    if (rest == 0)
        clock_gettime(CLOCK_MONOTONIC, &keys_quiet);
}

// One write of what is held; the rest waits for the line again.
static void flush_held(int fd)
{
    held_busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ssize_t n = write(fd, held, static_cast<size_t>(held_len));
    if (n > 0) {
        drop_held(static_cast<size_t>(n));
        clock_gettime(CLOCK_MONOTONIC, &line_moved);
    } else if (ended(n))
        held_len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_busy = 0;
}

// Bytes for the line, in one write while nothing is held; what it does not take now is held,
// behind what was held before.
void write_line(int fd, const char *buf, size_t len)
{
    if (dropping)
        return;
    if (held_len == 0) {
        ssize_t n;
        do
            n = write(fd, buf, len);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
        } else if (ended(n)) {
            return;
        }
        if (len == 0)
            return;
    }
    hold(buf, len);
}

// Output the kernel holds for the line; a pty, a file or a line that is gone report none.
static int queued(int fd)
{
    int n = 0;
    return ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0 ? n : 0;
}

// At the end, lets held bytes and the kernel's queue leave for as long as the line keeps taking
// them, and discards them once it has taken nothing for a while: else a stopped line keeps an
// end the user asked for waiting for up to 30 s. At the end of input nothing was asked for, and
// a remote that holds the line is pacing it: there the wait is the kernel's own at close.
// Called from the signal handler too: async-signal-safe only.
void drain_line(int fd, bool patient)
{
    if (held_busy)
        held_len = 0;
    const long stalled_ms = patient ? drain_limit_ms : stall_ms();
    struct timespec start, moved;
    clock_gettime(CLOCK_MONOTONIC, &start);
    moved = start;
    // The relay has already waited for held bytes since the input ended: one wait in all.
    if (patient && input_over)
        start = input_ended;
    int left = queued(fd);
    while (held_len > 0 || left > 0) {
        if (ms_since(moved) >= stalled_ms || ms_since(start) >= drain_limit_ms) {
            held_len = 0;
            tcflush(fd, TCOFLUSH);
            return;
        }
        bool took = false;
        struct pollfd p = {fd, POLLOUT, 0};
        // Held bytes wait for room; the kernel's queue is looked at every 20 ms.
        if (poll(&p, held_len > 0 ? 1 : 0, 20) > 0) {
            ssize_t n = -1;
            held_busy = 1;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (p.revents & POLLOUT)
                n = write(fd, held, static_cast<size_t>(held_len));
            if (n > 0) {
                drop_held(static_cast<size_t>(n));
                took = true;
            } else if (!(p.revents & POLLOUT) || ended(n)) {
                held_len = 0; // the line is gone
            }
            std::atomic_signal_fence(std::memory_order_seq_cst);
            held_busy = 0;
        }
        int now = queued(fd);
        if (now < left)
            took = true;
        left = now;
        if (took)
            clock_gettime(CLOCK_MONOTONIC, &moved);
    }
}

void mux_loop(int fd)
{
    char buf[1024];
    ssize_t n = 0;
    int done = 0;
    int menu_active = 0;
    fd_set watched, writable;
    // Keys wait in the console while the line takes what is held; but a human at a terminal
    // cannot wait for a line that has stopped: then they are read, for the menu.
    const bool console_is_terminal = isatty(0);
    const pid_t own = getpgrp();
    // FD_SET and FD_ISSET take the descriptor as a long (glibc) or an unsigned long (musl); a
    // narrower unsigned type goes into both without a change of sign. It is below FD_SETSIZE.
    const auto dev_bit = static_cast<unsigned short>(fd);

    while (!done) {
        if (signal_key) {
            char k = static_cast<char>(signal_key);
            signal_key = 0;
            cook_buf(fd, &k, 1, &menu_active);
        }
        struct timeval wait, *limit = nullptr;
        if (long left = until_typing_resumes()) {
            wait = {left / 1000, left % 1000 * 1000};
            limit = &wait;
        }
        bool keys = room() > 0 || dropping;
        if (!keys && console_is_terminal) {
            long left = stall_ms() - ms_since(line_moved);
            keys = left <= 0;
            wait = {left / 1000, left % 1000 * 1000};
            if (!keys)
                limit = &wait;
        }
        if (console_away && console_ours(own))
            console_back();
        if (console_away) {
            keys = false;
            // A shell's fg of a job that runs gives the console back without a continue: the
            // console is looked at again every tenth of a second.
            if (!limit || wait.tv_sec > 0 || wait.tv_usec > 100000) {
                wait = {0, 100000};
                limit = &wait;
            }
        }
        // The input has ended, but held bytes still go, and the board's answers with them.
        if (input_over) {
            if (held_len == 0)
                return;
            long left = drain_limit_ms - ms_since(input_ended);
            if (left <= 0)
                return;
            keys = false;
            wait = {left / 1000, left % 1000 * 1000};
            limit = &wait;
        }
        FD_ZERO(&watched);
        FD_ZERO(&writable);
        if (keys)
            FD_SET(0, &watched);
        // While the menu is open the device is not read; left in the set, its pending
        // input would wake the loop at once, over and over.
        if (!menu_active)
            FD_SET(dev_bit, &watched);
        if (held_len > 0)
            FD_SET(dev_bit, &writable);
        if (select(fd + 1, &watched, &writable, nullptr, limit) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (FD_ISSET(dev_bit, &writable))
            flush_held(fd);
        if (!menu_active && FD_ISSET(dev_bit, &watched)) {
            n = read(fd, buf, sizeof buf);
            if (n > 0)
                done = !write_all(1, buf, static_cast<size_t>(n)) && output_ends_run(errno);
            else if (ended(n))
                done = 1;
        }
        // A continue in the background may not have been handled yet: a read there would stop
        // the program, and after the fg wait for keys the shell has taken.
        if (FD_ISSET(0, &watched) && console_is_terminal && !console_ours(own)) {
            console_away = 1;
            continue;
        }
        if (FD_ISSET(0, &watched)) {
            // No more keys than could be held, should the line take none of them; with no room
            // left, a stopped line's keys are read for the menu, and their data is dropped.
            size_t want = room() > 0 && room() < sizeof buf ? room() : sizeof buf;
            until_typing_resumes();
            n = read(0, buf, want);
            if (n > 0 && dropping)
                clock_gettime(CLOCK_MONOTONIC, &keys_quiet);
            if (n > 0) {
                cook_buf(fd, buf, static_cast<int>(n), &menu_active);
            } else if (ended(n) && held_len > 0 && !done) {
                input_over = true;
                clock_gettime(CLOCK_MONOTONIC, &input_ended);
            } else if (ended(n)) {
                done = 1;
            }
        }
    }
}
