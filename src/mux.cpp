// The relay between the console and the device.
#include "linetap.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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
// Times in ms of the monotonic clock. When the line last took held bytes, or bytes began to
// wait for it.
static long long line_moved;
// While dropping: when held last emptied, or a key was last read, whichever came later.
static long long keys_quiet;
// When the console's input ended with bytes still held.
static long long input_ended;
static bool input_over;
// The console's input has ended, held bytes or not.
static bool keys_ended;

// The board's bytes that a paused console (Ctrl+S) has not taken yet, oldest first: keys are
// still read meanwhile, for the line and the menu. A terminal on standard output is written
// through a description of its own, opened non-blocking: O_NONBLOCK on descriptor 1 would be
// the shell's too, and every end would have to put it back. Elsewhere shown_fd is -1 and
// standard output is written as it comes.
static char shown[8192];
static volatile sig_atomic_t shown_len;
static volatile sig_atomic_t shown_busy;
static int shown_fd = -1;
// Kept free of the board's bytes for the menu's screens: a main menu and a submenu four times.
static const size_t screens_room = 2048;
// A screen found no room and the console has taken nothing since.
static bool screens_lost;

// The kernel's own default for how long a close waits for output to drain (closing_wait).
static const long drain_limit_ms = 30000;
// How often the console is looked at while it is the shell's.
static const long look_ms = 100;

static long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// An interrupted call, or one on a non-blocking descriptor that would have to wait, is no end
// of the line; 0 or any other error is.
static bool ended(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

static size_t room() { return sizeof held - static_cast<size_t>(held_len); }

// The time of 80 characters of 12 bits at the line's rate (a USB adapter takes bytes in
// packets of 64, a UART's FIFO in 16), and never less than half a second: typing has paused
// once no key has come for it.
static long quiet_ms()
{
    const long rate = curr_state.baud >= 300 ? curr_state.baud : 300;
    long ms = 80L * 12 * 1000 / rate;
    return ms < 500 ? 500 : ms;
}

// Whether the line showed its output queue at the last look: a UART or a USB adapter does.
static bool queue_shown;
// The device, whose queue is looked at.
static int line_fd = -1;
// What the queue held at the last look while held was full, and when that was.
static int queue_looked;
static long long queue_look_at = -1;

// How long a line that takes nothing is still taken to move. A line that shows its queue moves
// while the queue shrinks, although it may report room only once fewer than 256 bytes wait in
// its 4 KiB buffer (4 s at 9600 bit/s): it is looked at every quiet time and is stopped once
// its queue has not shrunk for that long. A line that shows none (a pty) gives room back in
// steps of up to 2 KB: it is taken to move for 2 s, so that one which takes 1 KB/s or more,
// however unevenly, is never judged stopped.
static long stall_ms()
{
    const long ms = quiet_ms();
    return queue_shown || ms >= 2000 ? ms : 2000;
}

// Output the kernel holds for the line; a pty, a file or a line that is gone report none.
static int queued(int fd)
{
    int n = 0;
    n = ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0 ? n : 0;
    queue_shown = n > 0;
    return n;
}

// The line moved, or bytes began to wait for it: the queue's size from here on says whether
// it goes on moving.
static void line_moved_now(long long now)
{
    line_moved = now;
    queue_looked = queued(line_fd);
    queue_look_at = now;
}

// Removes from held the n bytes the line took.
static void drop_held(size_t n)
{
    size_t rest = static_cast<size_t>(held_len) - n;
    memmove(held, held + n, rest);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_len = static_cast<sig_atomic_t>(rest);
}

// The one write from held, for the relay and the end alike; the rest waits for the line
// again. Whether the line took some; a line that is gone takes them all away.
static bool flush_held(int fd)
{
    held_busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ssize_t n = write(fd, held, static_cast<size_t>(held_len));
    if (n > 0)
        drop_held(static_cast<size_t>(n));
    else if (ended(n))
        held_len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_busy = 0;
    return n > 0;
}

// The line took held bytes: it moves, and once held is empty the quiet time that ends the
// dropping starts.
static void line_took(long long now)
{
    line_moved_now(now);
    if (held_len == 0)
        keys_quiet = now;
}

// Typing resumes once all that was held has left and no key has come for the stall time: a
// key read after that, however late the loop gets to it, is a new one.
static void stop_dropping_once_quiet(long long now)
{
    if (dropping && held_len == 0 && now - keys_quiet >= quiet_ms())
        dropping = false;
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
        line_moved_now(now_ms());
    memcpy(held + held_len, buf, len);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_len = held_len + static_cast<sig_atomic_t>(len);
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

static size_t shown_room() { return sizeof shown - static_cast<size_t>(shown_len); }

// The one write from shown; whether standard output took some, or false and errno 0 when it
// would have to wait.
static bool flush_shown()
{
    shown_busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ssize_t n = write(shown_fd, shown, static_cast<size_t>(shown_len));
    if (n > 0) {
        screens_lost = false;
        const size_t rest = static_cast<size_t>(shown_len) - static_cast<size_t>(n);
        memmove(shown, shown + n, rest);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        shown_len = static_cast<sig_atomic_t>(rest);
    } else if (!ended(n) || n == 0) {
        errno = 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    shown_busy = 0;
    return n > 0;
}

bool write_out(const char *buf, size_t len)
{
    if (shown_fd < 0)
        return write_all(1, buf, len);
    if (shown_len == 0) {
        ssize_t n;
        do
            n = write(shown_fd, buf, len);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
        } else if (ended(n) && n < 0) {
            return false;
        }
    }
    // The relay reads the device only while a read and a few menu screens fit. A screen that
    // still finds no room waits for the console for the quiet time at most, and is then not
    // shown, nor are the next ones until the console takes bytes again: a console that stays
    // paused must not hold the menu, whose keys still act.
    long long waited = now_ms();
    while (len > shown_room()) {
        const long long left = screens_lost ? 0 : quiet_ms() - (now_ms() - waited);
        struct pollfd p = {shown_fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            screens_lost = true;
            return true;
        }
        if (flush_shown())
            waited = now_ms();
        else if (errno != 0)
            return false;
    }
    memcpy(shown + shown_len, buf, len);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    shown_len = shown_len + static_cast<sig_atomic_t>(len);
    return true;
}

// A terminal on standard output gets a description of its own for the board's bytes.
static void open_shown()
{
    if (!isatty(1))
        return;
    shown_fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (shown_fd >= FD_SETSIZE) {
        close(shown_fd);
        shown_fd = -1;
    }
}

// While held is full, the queue is looked at every quiet time, and when the line is due to be
// judged. Whether it shrank since the last look: the line moved, and although it may not say
// so, it has room again.
static bool queue_shrank(long long now)
{
    if (now - queue_look_at < quiet_ms() && now - line_moved < stall_ms())
        return false;
    const int was = queue_looked;
    queue_looked = queued(line_fd);
    queue_look_at = now;
    if (queue_looked >= was)
        return false;
    line_moved = now;
    return true;
}

// At the end, the board's bytes still waiting for the console go while it takes them; a console
// that stays paused for the quiet time holds the end no longer. Async-signal-safe.
static void show_what_waits()
{
    if (shown_busy)
        shown_len = 0;
    long long moved = now_ms();
    while (shown_len > 0 && now_ms() - moved < quiet_ms()) {
        struct pollfd p = {shown_fd, POLLOUT, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        if (flush_shown())
            moved = now_ms();
        else if (errno != 0)
            shown_len = 0;
    }
    shown_len = 0;
}

// At the end, lets held bytes and the kernel's queue leave for as long as the line keeps taking
// them, and discards them once it has taken nothing for a while: else a stopped line keeps an
// end the user asked for waiting for up to 30 s. At the end of input nothing was asked for, and
// a remote that holds the line is pacing it: there the wait is the kernel's own at close.
// Called from the signal handler too: async-signal-safe only.
void drain_line(int fd, bool patient)
{
    show_what_waits();
    if (held_busy)
        held_len = 0;
    // Only the end of input waits long: a failing standard output ends as the menu's exit does.
    patient = patient && keys_ended;
    // Held bytes have waited since the line last moved: a line already stopped for the stall
    // time does not hold the end for another.
    long long start = now_ms(), moved = held_len > 0 ? line_moved : start;
    // The relay has already waited for held bytes since the input ended: one wait in all.
    if (patient && input_over)
        start = input_ended;
    int left = queued(fd);
    while (held_len > 0 || left > 0) {
        const long long now = now_ms();
        if (now - moved >= (patient ? drain_limit_ms : stall_ms()) ||
            now - start >= drain_limit_ms) {
            held_len = 0;
            tcflush(fd, TCOFLUSH);
            return;
        }
        bool took = false;
        struct pollfd p = {fd, POLLOUT, 0};
        // Held bytes wait for room; the kernel's queue is looked at every 20 ms.
        if (poll(&p, held_len > 0 ? 1 : 0, 20) > 0) {
            if (p.revents & POLLOUT)
                took = flush_held(fd);
            else
                held_len = 0; // the line is gone
        }
        int q = queued(fd);
        if (q < left)
            took = true;
        left = q;
        if (took)
            moved = now_ms();
    }
}

// What one pass of the loop does: each rule below can only switch reading off and ask to be
// woken sooner, so that no rule undoes another.
struct pass_plan {
    bool keys;      // read the console
    bool device;    // read the device
    long long wake; // the time some rule wants to look again; -1: none
    bool over;      // the relay ends
    bool push;      // write from held whatever the wait says
};

static void wake_by(pass_plan &p, long long at)
{
    if (p.wake < 0 || at < p.wake)
        p.wake = at;
}

// The input has ended, but held bytes still go, and the board's answers with them, for as long
// as a close would wait for them.
static void input_end_wait(pass_plan &p, long long now)
{
    if (!input_over)
        return;
    if (held_len == 0 || now - input_ended >= drain_limit_ms) {
        p.over = true;
        return;
    }
    p.keys = false;
    wake_by(p, input_ended + drain_limit_ms);
}

// While dropping, held empty: the quiet time ends the dropping.
static void drop_window(pass_plan &p, long long now)
{
    stop_dropping_once_quiet(now);
    if (p.keys && dropping && held_len == 0)
        wake_by(p, keys_quiet + quiet_ms());
}

// Held full: keys wait in the console while the line takes bytes; but a human at a terminal
// cannot wait for a line that has stopped: then they are read, for the menu.
static void full_hold(pass_plan &p, long long now, bool console_is_terminal)
{
    if (!p.keys || room() > 0 || dropping)
        return;
    if (!console_is_terminal) {
        p.keys = false;
        return;
    }
    if (queue_shrank(now)) {
        p.push = true;
        wake_by(p, now);
    }
    if (now - line_moved < stall_ms()) {
        p.keys = false;
        wake_by(p, line_moved + stall_ms());
        if (queue_shown)
            wake_by(p, queue_look_at + quiet_ms());
    }
}

// A shell's fg of a job that runs gives the console back without a continue: while it is the
// shell's, no key is read and it is looked at again every tenth of a second.
static void background_look(pass_plan &p, long long now)
{
    if (console_away && console_ours())
        console_back();
    if (!console_away)
        return;
    p.keys = false;
    wake_by(p, now + look_ms);
}

// While the menu is open the device is not read; left in the set, its pending input would
// wake the loop at once, over and over. At the end of input the board's answers are shown,
// the menu open or not: no key will close it.
static void menu_holds_device(pass_plan &p, bool menu_active)
{
    if (menu_active && !input_over)
        p.device = false;
}

// Board bytes wait for a paused console: the device is read while one read fits behind them,
// with room to spare for the menu's screens.
static void output_hold(pass_plan &p)
{
    if (shown_room() < 1024 + screens_room)
        p.device = false;
}

// A key that the kernel took as a signal while relay mode was not back yet was for the board.
static void take_signal_key(int fd, int *menu_active)
{
    if (!signal_key)
        return;
    char key = static_cast<char>(signal_key);
    signal_key = 0;
    cook_buf(fd, &key, 1, menu_active);
}

void mux_loop(int fd)
{
    char buf[1024];
    ssize_t n = 0;
    int done = 0;
    int menu_active = 0;
    fd_set watched, writable;
    const bool console_is_terminal = isatty(0);
    // FD_SET and FD_ISSET take the descriptor as a long (glibc) or an unsigned long (musl); a
    // narrower unsigned type goes into both without a change of sign. It is below FD_SETSIZE.
    const auto dev_bit = static_cast<unsigned short>(fd);
    line_fd = fd;
    open_shown();
    const auto out_bit = static_cast<unsigned short>(shown_fd);
    const int count = (shown_fd > fd ? shown_fd : fd) + 1;
    // The console's signal keys, which the kernel raises only while relay mode is not back:
    // blocked from the look at signal_key into the wait, so that one that comes between the
    // two still ends the wait.
    sigset_t key_signals, unblocked;
    sigemptyset(&key_signals);
    sigaddset(&key_signals, SIGINT);
    sigaddset(&key_signals, SIGQUIT);
    sigaddset(&key_signals, SIGTSTP);
    long long now = now_ms();

    while (!done) {
        const bool away = console_away;
        if (away)
            sigprocmask(SIG_BLOCK, &key_signals, &unblocked);
        take_signal_key(fd, &menu_active);
        pass_plan p = {true, true, -1, false, false};
        input_end_wait(p, now);
        drop_window(p, now);
        full_hold(p, now, console_is_terminal);
        background_look(p, now);
        menu_holds_device(p, menu_active != 0);
        output_hold(p);
        if (p.over) {
            if (away)
                sigprocmask(SIG_SETMASK, &unblocked, nullptr);
            return;
        }

        struct timespec wait, *limit = nullptr;
        if (p.wake >= 0) {
            const long long left = p.wake > now ? p.wake - now : 0;
            wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000 * 1000000)};
            limit = &wait;
        }
        FD_ZERO(&watched);
        FD_ZERO(&writable);
        if (p.keys)
            FD_SET(0, &watched);
        if (p.device)
            FD_SET(dev_bit, &watched);
        if (held_len > 0)
            FD_SET(dev_bit, &writable);
        if (shown_len > 0)
            FD_SET(out_bit, &writable);
        const int ready =
            pselect(count, &watched, &writable, nullptr, limit, away ? &unblocked : nullptr);
        const int why = errno;
        if (away)
            sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        now = now_ms();
        if (ready < 0) {
            if (why == EINTR)
                continue;
            return;
        }
        if (shown_len > 0 && FD_ISSET(out_bit, &writable) && !flush_shown() && errno != 0)
            done = output_ends_run(errno);
        if ((p.push || FD_ISSET(dev_bit, &writable)) && held_len > 0 && flush_held(fd))
            line_took(now);
        if (p.device && FD_ISSET(dev_bit, &watched)) {
            n = read(fd, buf, sizeof buf);
            if (n > 0)
                done = !write_out(buf, static_cast<size_t>(n)) && output_ends_run(errno);
            else if (ended(n))
                done = 1;
        }
        // A continue in the background may not have been handled yet: a read there would stop
        // the program, and after the fg wait for keys the shell has taken.
        if (FD_ISSET(0, &watched) && console_is_terminal && !console_ours()) {
            console_away = 1;
            continue;
        }
        if (FD_ISSET(0, &watched)) {
            // No more keys than could be held, should the line take none of them; with no room
            // left, or while dropping, a stopped line's keys are read for the menu, and their
            // data is dropped.
            stop_dropping_once_quiet(now);
            size_t want = !dropping && room() > 0 && room() < sizeof buf ? room() : sizeof buf;
            n = read(0, buf, want);
            if (n > 0 && dropping)
                keys_quiet = now;
            if (n > 0) {
                cook_buf(fd, buf, static_cast<int>(n), &menu_active);
            } else if (ended(n)) {
                keys_ended = true;
                input_over = held_len > 0 && !done;
                input_ended = now;
                done = !input_over;
            }
        }
    }
}
