// The relay's rules in process: the relay and the menu units whole, over a clock, a line, a
// console and a standard output that the test drives. Each scenario is a list of timed steps;
// the calls the units make into the system advance the clock to the next thing that happens.
// After the run, what each side got is held against the rules, with the literal times of the
// requirement. LINETAP_SIM_SEED replays one scenario, LINETAP_SIM_RUNS sets how many are drawn,
// LINETAP_SIM_FIRST the seed of the first of them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "linetap.h"

namespace sim
{
ssize_t write_(int fd, const void *buf, size_t len);
ssize_t read_(int fd, void *buf, size_t len);
int clock_gettime_(clockid_t, struct timespec *t);
int ioctl_(int fd, unsigned long req, int *n);
int tcflush_(int fd, int queue);
int poll_(struct pollfd *p, nfds_t n, int timeout);
int pselect_(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *t, const sigset_t *);
int sigprocmask_(int, const sigset_t *, sigset_t *);
int isatty_(int fd);
int open_(const char *path, int flags);
int close_(int fd);
} // namespace sim

#define write sim::write_
#define read sim::read_
#define clock_gettime sim::clock_gettime_
#define ioctl sim::ioctl_
#define tcflush sim::tcflush_
#define poll sim::poll_
#define pselect sim::pselect_
#define sigprocmask sim::sigprocmask_
#define isatty sim::isatty_
#define open sim::open_
#define close sim::close_
#include "mux.cpp"

#include "menu.cpp"
#undef write
#undef read
#undef clock_gettime
#undef ioctl
#undef tcflush
#undef poll
#undef pselect
#undef sigprocmask
#undef isatty
#undef open
#undef close

#include <gtest/gtest.h>

line_state curr_state;
int pf;
struct termios pots;
struct termios sots;
volatile sig_atomic_t console_away;
volatile sig_atomic_t signal_key;

namespace sim
{

const int dev = 7, out = 9;

// One thing that happens at a time; the scenario is a list of them, in time order.
struct Step {
    long long at; // ms from the start
    enum Kind {
        type,            // keys (data) into the console
        menu,            // Ctrl+T and the key after it (text[0])
        end_input,       // the console's input ends
        board,           // the board sends text
        line,            // the line's pace changes: takes `bytes` every `every` ms, or stops (0)
        line_gone,       // the line hangs up
        pause_out,       // Ctrl+S on the console
        resume_out,      // Ctrl+Q
        fail_out,        // standard output fails (a full disk)
        background,      // the shell puts the job in the background (continue: the handler ran)
        foreground,      // fg of a running job: no continue
        end_signal,      // SIGTERM
        hidden_bg,       // in the background with no continue seen yet
        signal_in_write, // SIGTERM as the next write to the line returns
        key_signal,      // Ctrl+C raised as SIGINT before relay mode was back (text[0] the key)
        signal_in_show,  // SIGTERM as the next write to standard output returns
    } kind;
    std::string text;
    int bytes = 0, every = 0;
};

struct Scenario {
    unsigned seed = 0;
    int rate = 9600;
    bool console_tty = true, out_tty = true, queue_shown = false;
    // A UART's driver that refuses writes, not only reports no room, until fewer than 256 wait.
    bool refuses = false;
    int bytes = 0, every = 0; // the line's pace at the start; 0: stopped
    int queue = 0;            // what waits in the line's queue at the start
    std::vector<Step> steps;
};

const char *kind_name(Step::Kind k)
{
    static const char *names[] = {
        "type",          "menu",       "end_input",  "board",           "line",
        "line_gone",     "pause_out",  "resume_out", "fail_out",        "background",
        "foreground",    "end_signal", "hidden_bg",  "signal_in_write", "key_signal",
        "signal_in_show"};
    return names[k];
}

std::string describe(const Scenario &s)
{
    char head[200];
    snprintf(head, sizeof head,
             "seed %u: rate %d, console %s, output %s, line %s, %d bytes every %d ms\n", s.seed,
             s.rate, s.console_tty ? "tty" : "pipe", s.out_tty ? "tty" : "pipe",
             s.queue_shown ? "uart" : "pty", s.bytes, s.every);
    std::string d = head;
    for (const Step &st : s.steps) {
        char line[160];
        snprintf(line, sizeof line, "  at %lld %s %zu bytes%s%s %d/%d\n", st.at, kind_name(st.kind),
                 st.text.size(), st.kind == Step::menu ? " key " : "",
                 st.kind == Step::menu ? st.text.c_str() : "", st.bytes, st.every);
        d += line;
    }
    return d;
}

// What the test saw, with the times of it.
struct Read {
    long long at;
    size_t from, len; // which of the typed bytes (data and menu alike)
};

struct World {
    const Scenario *sc = nullptr;
    size_t next = 0;
    long long now = 0;
    // The console.
    std::string typed;               // every byte typed, data and menu keys
    std::vector<long long> typed_at; // when each was typed
    std::vector<bool> is_data;       // not a menu key
    size_t unread = 0;               // the first byte not read yet
    bool input_ended = false;
    long long input_end_at = -1;
    long long input_seen_at = -1; // the read that met the end
    bool foreground = true;
    std::vector<Read> reads;
    long long last_look = -1;
    std::vector<long long> bg_at, fg_at;
    std::vector<bool> away_at_fg; // the program knew it was in the background
    std::vector<long long> backs; // when relay mode was put back
    long long relay_back_at = -1;
    // The line: its kernel queue, of 4096 bytes.
    std::string got;                   // what the line took, in order
    std::vector<long long> took_at;    // when each write took bytes
    std::vector<size_t> took_len;      // and how many
    std::vector<long long> drained_at; // when the queue shrank
    int queue = 0;
    int bytes = 0, every = 0;
    long long next_tick = -1;
    bool gone = false;
    // The board.
    std::string board, board_read, shown;
    // Standard output.
    bool paused = false, failing = false, out_open = false;
    // The ends.
    long long end_asked = -1; // a signal, the menu's 8, a failing output
    long long loop_returned = -1;
    long long exited = -1;
    bool ended_by_input = false;
    long long wakes_for_nothing = 0;
    std::vector<std::string> faults;
    int spin = 0;
    long long spin_at = -1;
    bool in_end = false;
    bool signal_armed = false, show_signal_armed = false;
    bool interrupted = false; // a handler ran during the wait
    size_t flushed = 0;       // what the end discarded from the line's queue
    std::vector<long long> looks;
};

World w;

void fault(const char *fmt, ...)
{
    char text[300];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (w.faults.size() < 8)
        w.faults.push_back(std::to_string(w.now) + " ms: " + text);
}

bool tracing = getenv("LINETAP_SIM_TRACE") != nullptr;
void trace(const char *fmt, ...)
{
    if (!tracing)
        return;
    va_list ap;
    va_start(ap, fmt);
    printf("%6lld ", w.now);
    vprintf(fmt, ap);
    putchar('\n');
    va_end(ap);
}

struct Ended {
};
struct Idle {
};

// The kernel queue can take this much now; a UART says so only below 256 bytes waiting.
int line_room() { return 4096 - w.queue; }
bool line_writable()
{
    if (w.gone)
        return true;
    return w.sc->queue_shown ? w.queue < 256 : line_room() > 0;
}

void set_pace(int bytes, int every)
{
    w.bytes = bytes;
    w.every = every;
    w.next_tick = bytes > 0 && every > 0 ? w.now + every : -1;
}

void apply(const Step &s)
{
    switch (s.kind) {
    case Step::type:
    case Step::menu: {
        const std::string keys = s.kind == Step::menu ? "\x14" + s.text : s.text;
        for (char c : keys) {
            w.typed += c;
            w.typed_at.push_back(w.now);
            w.is_data.push_back(s.kind == Step::type);
        }
        break;
    }
    case Step::end_input:
        w.input_ended = true;
        w.input_end_at = w.now;
        break;
    case Step::board: w.board += s.text; break;
    case Step::line: set_pace(s.bytes, s.every); break;
    case Step::line_gone: w.gone = true; break;
    case Step::pause_out: w.paused = true; break;
    case Step::resume_out: w.paused = false; break;
    case Step::fail_out: w.failing = true; break;
    case Step::background:
        w.foreground = false;
        w.bg_at.push_back(w.now);
        console_away = 1; // the continue's handler, which ends a wait
        w.interrupted = true;
        break;
    case Step::foreground:
        w.foreground = true;
        w.fg_at.push_back(w.now);
        w.away_at_fg.push_back(console_away != 0);
        break;
    case Step::hidden_bg:
        w.foreground = false;
        w.bg_at.push_back(w.now);
        break;
    case Step::signal_in_write: w.signal_armed = true; break;
    case Step::signal_in_show: w.show_signal_armed = true; break;
    case Step::key_signal:
        // The kernel took the key from the console as it came: typed and read at once.
        w.typed += s.text[0];
        w.typed_at.push_back(w.now);
        w.is_data.push_back(true);
        w.reads.push_back(Read{w.now, w.unread, 1});
        w.unread++;
        signal_key = s.text[0];
        w.interrupted = true;
        break;
    case Step::end_signal:
        if (!w.in_end) {
            w.end_asked = w.now;
            w.in_end = true;
            cleanup_termios(SIGTERM);
        }
        break;
    }
}

long long next_event()
{
    long long t = -1;
    if (w.next < w.sc->steps.size())
        t = w.sc->steps[w.next].at;
    if (w.next_tick >= 0 && w.queue > 0 && (t < 0 || w.next_tick < t))
        t = w.next_tick;
    return t;
}

const long long run_bound_ms = 300000;

// Moves the clock to t, with everything that happens on the way.
void advance(long long t)
{
    for (;;) {
        long long e = next_event();
        if (e < 0 || e > t)
            break;
        w.now = std::max(w.now, e);
        if (w.next_tick >= 0 && w.next_tick <= w.now && w.queue > 0) {
            const int n = std::min(w.bytes, w.queue);
            w.queue -= n;
            trace("queue drains %d to %d", n, w.queue);
            w.drained_at.push_back(w.now);
            w.next_tick = w.now + w.every;
            continue;
        }
        if (w.next_tick >= 0 && w.next_tick <= w.now)
            w.next_tick = w.now + w.every;
        if (w.next < w.sc->steps.size() && w.sc->steps[w.next].at <= w.now) {
            trace("step %s", kind_name(w.sc->steps[w.next].kind));
            apply(w.sc->steps[w.next++]);
        }
    }
    w.now = std::max(w.now, t);
    // Every bound of the relay is far below this: a run that only wakes after it is idle, and
    // the checks say whether it should have ended.
    const long long last = w.sc->steps.empty() ? 0 : w.sc->steps.back().at;
    if (w.next >= w.sc->steps.size() && w.now > last + run_bound_ms)
        throw Idle{};
}

bool keys_waiting() { return w.unread < w.typed.size() || w.input_ended; }

// A wait of timeout ms (-1: none) until ready() holds; false on its timeout.
template <class Ready> bool wait_until(long long timeout, Ready ready)
{
    const long long limit = timeout < 0 ? -1 : w.now + timeout;
    for (;;) {
        if (ready())
            return true;
        if (limit >= 0 && w.now >= limit)
            return false;
        long long e = next_event();
        if (e < 0 && limit < 0)
            throw Idle{};
        advance(e < 0 || (limit >= 0 && limit < e) ? limit : e);
    }
}

ssize_t write_(int fd, const void *buf, size_t len)
{
    const char *b = static_cast<const char *>(buf);
    if (fd == dev) {
        if (w.gone) {
            errno = EIO;
            return -1;
        }
        const int n = std::min(static_cast<int>(len), line_room());
        if (n <= 0 || (w.sc->refuses && !line_writable())) {
            errno = EAGAIN;
            return -1;
        }
        trace("line takes %d of %zu (queue %d, held %d)", n, len, w.queue, int(held_len));
        w.got.append(b, static_cast<size_t>(n));
        w.took_at.push_back(w.now);
        w.took_len.push_back(static_cast<size_t>(n));
        if (w.queue == 0 && w.next_tick < 0 && w.bytes > 0)
            w.next_tick = w.now + w.every;
        w.queue += n;
        if (w.signal_armed) {
            w.signal_armed = false;
            w.end_asked = w.now;
            cleanup_termios(SIGTERM);
        }
        return n;
    }
    if (fd == out) {
        if (w.failing) {
            errno = ENOSPC;
            return -1;
        }
        if (w.paused) {
            errno = EAGAIN;
            return -1;
        }
        w.shown.append(b, len);
        if (w.show_signal_armed) {
            w.show_signal_armed = false;
            w.end_asked = w.now;
            cleanup_termios(SIGTERM);
        }
        return static_cast<ssize_t>(len);
    }
    fault("write to descriptor %d", fd);
    errno = EBADF;
    return -1;
}

ssize_t read_(int fd, void *buf, size_t len)
{
    if (fd == 0) {
        if (!w.foreground)
            fault("a key read in the background: the program would be stopped");
        const size_t n = std::min(len, w.typed.size() - w.unread);
        if (n == 0 && w.input_ended) {
            if (w.input_seen_at < 0)
                w.input_seen_at = w.now;
            return 0;
        }
        if (n == 0) {
            errno = EAGAIN;
            fault("a read of the console with nothing typed: it would block");
            return -1;
        }
        trace("keys read %zu from %zu (held %d, dropping %d)", n, w.unread, int(held_len),
              int(dropping));
        memcpy(buf, w.typed.data() + w.unread, n);
        w.reads.push_back(Read{w.now, w.unread, n});
        w.unread += n;
        return static_cast<ssize_t>(n);
    }
    if (fd == dev) {
        if (w.gone) {
            errno = EIO;
            return -1;
        }
        const size_t have = w.board.size() - w.board_read.size();
        const size_t n = std::min(len, have);
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        memcpy(buf, w.board.data() + w.board_read.size(), n);
        w.board_read.append(w.board, w.board_read.size(), n);
        return static_cast<ssize_t>(n);
    }
    errno = EBADF;
    return -1;
}

int clock_gettime_(clockid_t, struct timespec *t)
{
    // Some fixed distance from the clock's zero, so that no time of the relay's is 0.
    const long long ms = w.now + 1000000;
    t->tv_sec = static_cast<time_t>(ms / 1000);
    t->tv_nsec = static_cast<long>(ms % 1000 * 1000000);
    return 0;
}

int ioctl_(int fd, unsigned long req, int *n)
{
    if (fd != dev || req != TIOCOUTQ) {
        errno = ENOTTY;
        return -1;
    }
    *n = w.sc->queue_shown && !w.gone ? w.queue : 0;
    return 0;
}

int tcflush_(int fd, int queue)
{
    if (fd == dev && queue == TCOFLUSH) {
        w.flushed += static_cast<size_t>(w.queue);
        w.queue = 0;
    }
    return 0;
}

int poll_(struct pollfd *p, nfds_t n, int timeout)
{
    if (n == 0) {
        advance(w.now + timeout);
        return 0;
    }
    if (timeout < 0 && p->fd == out && w.paused && !w.failing)
        fault("a write waits for a paused console with no bound");
    auto ready = [&] {
        if (p->fd == dev)
            return line_writable();
        return p->fd == out && (!w.paused || w.failing);
    };
    if (!wait_until(timeout, ready))
        return 0;
    p->revents = p->fd == dev && w.gone ? POLLHUP : POLLOUT;
    return 1;
}

int pselect_(int count, fd_set *r, fd_set *wr, fd_set *, const struct timespec *t, const sigset_t *)
{
    const bool keys = FD_ISSET(0, r), device = FD_ISSET(dev, r);
    const bool line = FD_ISSET(dev, wr), shown_out = count > out && FD_ISSET(out, wr);
    const long long timeout = t ? t->tv_sec * 1000LL + t->tv_nsec / 1000000 : -1;
    if (!w.foreground && keys)
        fault("the console watched in the background");
    if (w.now == w.spin_at) {
        if (++w.spin > 200)
            fault("the loop spins without waiting");
        if (w.spin > 200)
            throw Ended{};
    } else {
        w.spin_at = w.now;
        w.spin = 0;
    }
    const long long started = w.now;
    trace("wait keys %d device %d line %d out %d timeout %lld", keys, device, line, shown_out,
          timeout);
    auto ready_keys = [&] { return keys && keys_waiting(); };
    auto ready_device = [&] { return device && (w.gone || w.board_read.size() < w.board.size()); };
    auto ready_line = [&] { return line && line_writable(); };
    auto ready_out = [&] { return shown_out && (!w.paused || w.failing); };
    w.interrupted = false;
    const bool any = wait_until(timeout, [&] {
        return w.interrupted || ready_keys() || ready_device() || ready_line() || ready_out();
    });
    if (w.interrupted) {
        w.interrupted = false;
        errno = EINTR;
        return -1;
    }
    const bool k = ready_keys(), d = ready_device(), l = ready_line(), o = ready_out();
    FD_ZERO(r);
    FD_ZERO(wr);
    if (k)
        FD_SET(0, r);
    if (d)
        FD_SET(dev, r);
    if (l)
        FD_SET(dev, wr);
    if (o)
        FD_SET(out, wr);
    // A timed wake-up in the foreground needs a rule that asked for it.
    if (!any && w.foreground && !console_away && t && w.now > started) {
        const bool cause = (dropping && held_len == 0) || room() == 0 || input_over;
        if (!cause)
            fault("woken after %lld ms for nothing", w.now - started);
    }
    return (k ? 1 : 0) + (d ? 1 : 0) + (l ? 1 : 0) + (o ? 1 : 0);
}

int sigprocmask_(int, const sigset_t *, sigset_t *) { return 0; }
int isatty_(int fd) { return fd == 0 ? w.sc->console_tty : fd == 1 ? w.sc->out_tty : 1; }
int open_(const char *, int)
{
    w.out_open = true;
    return out;
}
int close_(int) { return 0; }

} // namespace sim

// The other units, as the relay sees them.
void usage(const char *) { abort(); }
void cleanup_termios(int)
{
    sim::w.in_end = true;
    if (sim::w.end_asked < 0 && !sim::w.ended_by_input)
        sim::w.end_asked = sim::w.now;
    drain_line(pf, false);
    sim::w.exited = sim::w.now;
    throw sim::Ended{};
}
void display_state() {}
void init_comm() {}
void init_stdin(struct termios *) {}
bool write_all(int fd, const char *buf, size_t len)
{
    if (fd == 1 && sim::w.sc->out_tty)
        sim::fault("standard output written around the board's bytes that wait");
    if (fd == 1 && sim::w.failing) {
        errno = ENOSPC;
        return false;
    }
    if (fd == 1)
        sim::w.shown.append(buf, len);
    return true;
}
bool output_ends_run(int)
{
    if (sim::w.end_asked < 0)
        sim::w.end_asked = sim::w.now;
    return true;
}
bool console_ours()
{
    sim::w.last_look = sim::w.now;
    sim::w.looks.push_back(sim::w.now);
    return sim::w.foreground;
}
void console_back()
{
    console_away = 0;
    sim::w.relay_back_at = sim::w.now;
    sim::w.backs.push_back(sim::w.now);
}

namespace sim
{

// The requirement's own times, literally: the quiet time that ends the dropping is 80
// characters of 12 bits, and half a second at least; a line that shows no queue is stalled
// after 2 s at least.
long quiet_for(int rate) { return rate == 300 ? 3200 : rate == 1200 ? 800 : 500; }
long stall_for(int rate, bool shown)
{
    return shown ? quiet_for(rate) : std::max(2000L, quiet_for(rate));
}

void reset(const Scenario &s)
{
    w = World();
    w.sc = &s;
    held_len = 0;
    held_busy = 0;
    dropping = false;
    line_moved = keys_quiet = input_ended = 0;
    input_over = keys_ended = false;
    queue_shown = false;
    queue_looked = 0;
    queue_look_at = -1;
    shown_len = 0;
    shown_busy = 0;
    screens_lost = false;
    shown_fd = -1;
    in_escape = 0;
    help_state = 0;
    console_away = 0;
    signal_key = 0;
    curr_state = line_state{s.rate, '8', 'n', '1', 'n', 'n'};
    pf = dev;
    w.queue = s.queue;
    set_pace(s.bytes, s.every);
}

// Whether the line took a byte, or its queue shrank where it shows one, in (from, to].
bool moved_in(long long from, long long to)
{
    for (long long t : w.took_at)
        if (t > from && t <= to)
            return true;
    if (w.sc->queue_shown)
        for (long long t : w.drained_at)
            if (t > from && t <= to)
                return true;
    return false;
}

// The typed data as the line should see it: the keys of the menu left out.
std::string data_of(size_t from, size_t to)
{
    std::string d;
    for (size_t i = from; i < to && i < w.typed.size(); i++)
        if (w.is_data[i])
            d += w.typed[i];
    return d;
}

// The read that took typed byte index (reads take the typed bytes in order).
const Read *read_of(size_t index)
{
    auto it = std::upper_bound(w.reads.begin(), w.reads.end(), index,
                               [](size_t i, const Read &r) { return i < r.from; });
    if (it == w.reads.begin())
        return nullptr;
    --it;
    return index < it->from + it->len ? &*it : nullptr;
}

long long read_time(size_t index)
{
    const Read *r = read_of(index);
    return r ? r->at : -1;
}

// When the last key before the read that took index was read.
long long key_before(size_t index)
{
    const Read *r = read_of(index);
    return r && r != &w.reads.front() ? (r - 1)->at : -1;
}

void check(const Scenario &s)
{
    const long stall = stall_for(s.rate, s.queue_shown), quiet = quiet_for(s.rate);
    auto took_by = [&](long long t) {
        size_t n = 0;
        for (size_t m = 0; m < w.took_at.size(); m++)
            if (w.took_at[m] <= t)
                n += w.took_len[m];
        return n;
    };
    auto taken_at = [&](size_t got_pos) { // when the line took that byte of got
        size_t n = 0;
        for (size_t m = 0; m < w.took_at.size(); m++) {
            n += w.took_len[m];
            if (n > got_pos)
                return w.took_at[m];
        }
        return -1LL;
    };
    // Where in the typed bytes each byte the line got came from. A run the line got is data
    // typed in one stretch; after a gap, a run starts with the first byte of a read.
    std::vector<size_t> data_index; // data bytes, as indexes into typed
    for (size_t i = 0; i < w.unread; i++)
        if (w.is_data[i])
            data_index.push_back(i);
    std::vector<size_t> starts; // data positions where a read begins
    for (const Read &r : w.reads) {
        auto it = std::lower_bound(data_index.begin(), data_index.end(), r.from);
        if (it != data_index.end() && *it < r.from + r.len)
            starts.push_back(static_cast<size_t>(it - data_index.begin()));
    }
    auto window = [&](size_t j, size_t q) {
        const size_t L = std::min<size_t>(16, w.got.size() - j);
        if (q + L > data_index.size())
            return false;
        for (size_t k = 0; k < L; k++)
            if (w.typed[data_index[q + k]] != w.got[j + k])
                return false;
        return true;
    };
    std::vector<size_t> got_from;
    size_t p = 0;
    for (size_t j = 0; j < w.got.size(); j++) {
        if (!window(j, p)) {
            // A short run at the end may match by chance: of those, the last read before the
            // line took it.
            const bool short_run = w.got.size() - j < 16;
            const long long sent = taken_at(j);
            size_t q = p;
            for (size_t st : starts)
                if (st > p && window(j, st) && read_time(data_index[st]) <= sent) {
                    q = st;
                    if (!short_run)
                        break;
                }
            if (q == p && (p >= data_index.size() || w.typed[data_index[p]] != w.got[j])) {
                fault("the line got a byte that was not typed there, or twice, at %zu", j);
                return;
            }
            p = q;
        }
        got_from.push_back(p++);
    }
    if (!s.console_tty) {
        // From a pipe, nothing is dropped: what the line got is what was read, up to an end.
        for (size_t k = 0; k < got_from.size(); k++)
            if (got_from[k] != k) {
                fault("from a pipe, a byte was dropped before typed byte %zu", data_index[k]);
                return;
            }
        if (w.ended_by_input && w.exited >= 0 && w.exited < w.input_seen_at + 30000 &&
            got_from.size() < data_index.size() && moved_in(w.exited - 1000, w.exited))
            fault("the end of input discarded bytes on a moving line");
    }
    // Each gap in what the line got: where it starts, 4096 were held and the line had taken
    // nothing for the stall time; it lasts until held emptied and no key came for the quiet
    // time, and no longer.
    size_t prev = 0; // the next data byte expected
    for (size_t k = 0; k < got_from.size(); k++) {
        const size_t next = got_from[k];
        if (next > prev) {
            const size_t first = data_index[prev], resume = data_index[next];
            const long long t = read_time(first);
            const size_t held_then = k - std::min(k, took_by(t));
            if (held_then != 4096)
                fault("typed byte %zu dropped at %lld with %zu held", first, t, held_then);
            if (moved_in(t - stall, t))
                fault("typed byte %zu dropped at %lld, the line moved in the last %ld ms", first, t,
                      stall);
            const long long emptied = k > 0 ? taken_at(k - 1) : -1;
            // The read that ends the gap: the first after it that came once held had emptied
            // and no key had come for the quiet time.
            size_t r0 = 0;
            while (r0 < w.reads.size() && w.reads[r0].from + w.reads[r0].len <= first)
                r0++;
            size_t end = r0 + 1;
            while (end < w.reads.size() &&
                   !(emptied >= 0 && emptied <= w.reads[end].at &&
                     w.reads[end].at - std::max(emptied, w.reads[end - 1].at) >= quiet))
                end++;
            size_t rr = r0;
            while (rr < w.reads.size() && w.reads[rr].from + w.reads[rr].len <= resume)
                rr++;
            size_t data_read = end; // the first read from there on with data in it
            while (
                data_read < w.reads.size() &&
                data_of(w.reads[data_read].from, w.reads[data_read].from + w.reads[data_read].len)
                    .empty())
                data_read++;
            if (rr < data_read)
                fault("typed byte %zu reached the line after a gap, read at %lld: held emptied "
                      "at %lld and the key before came at %lld",
                      resume, w.reads[rr].at, emptied, key_before(resume));
            else if (rr > data_read)
                fault("typed byte %zu, read at %lld, dropped after the quiet time",
                      w.reads[data_read].from, w.reads[data_read].at);
        }
        prev = next + 1;
    }
    // The menu answers within the stall time once its key is the next to read.
    for (size_t i = 0; i < w.unread; i++) {
        if (w.is_data[i] || w.typed[i] != '\x14')
            continue;
        const long long t = read_time(i);
        long long head = std::max(w.typed_at[i], i > 0 ? read_time(i - 1) : 0);
        for (long long f : w.fg_at) // back from the background: the next look finds it
            if (f <= t)
                head = std::max(head, f + 100);
        for (long long f : w.bg_at)
            if (f <= t && f >= head - 100)
                head = t; // typed or waiting while in the background
        if (t - head > stall + 1 && s.console_tty)
            fault("the menu key typed at %lld was read %lld ms after it came next", w.typed_at[i],
                  t - head);
    }
    // Back from the background, relay mode is back at the next look, a tenth of a second on.
    for (size_t i = 0; i < w.fg_at.size(); i++) {
        // The relay is over at whichever came first: an end asked for, or the loop's return (a
        // line that went away), after which the end may wait for a paused console.
        long long relay_end = w.now;
        for (long long t : {w.end_asked, w.loop_returned})
            if (t >= 0)
                relay_end = std::min(relay_end, t);
        bool left_again = false;
        for (long long b : w.bg_at)
            left_again = left_again || (b > w.fg_at[i] && b <= w.fg_at[i] + 100);
        if (!w.away_at_fg[i] || w.fg_at[i] + 100 > relay_end || left_again)
            continue;
        auto b = std::lower_bound(w.backs.begin(), w.backs.end(), w.fg_at[i]);
        if (b == w.backs.end() || *b > w.fg_at[i] + 100)
            fault("back in the foreground at %lld, relay mode back at %lld", w.fg_at[i],
                  b == w.backs.end() ? -1 : *b);
    }
    // Each end within its bound.
    if (w.end_asked >= 0 && w.exited >= 0 && !w.ended_by_input) {
        long long last = w.end_asked;
        for (long long t : w.took_at)
            if (t <= w.exited)
                last = std::max(last, t);
        for (long long t : w.drained_at)
            if (t <= w.exited && s.queue_shown)
                last = std::max(last, t);
        if (w.exited - last > stall + 20 + quiet)
            fault("an end asked for at %lld came at %lld", w.end_asked, w.exited);
    }
    // A paused console holds the end for the quiet time more.
    if (w.ended_by_input && w.exited >= 0 &&
        w.exited > w.input_seen_at + 30000 + 40 + (w.paused ? quiet : 0))
        fault("the end of input met at %lld ended at %lld", w.input_seen_at, w.exited);
    // All the board's bytes that the relay read are shown, unless the console stayed paused
    // or standard output failed.
    const size_t shown_board =
        static_cast<size_t>(std::count(w.shown.begin(), w.shown.end(), '\x01'));
    if (shown_board != w.board_read.size() && !w.paused && !w.failing)
        fault("%zu of the board's %zu bytes read were shown", shown_board, w.board_read.size());
}

Scenario draw(unsigned seed)
{
    std::mt19937 g(seed);
    auto pick = [&](int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); };
    Scenario s;
    s.seed = seed;
    const int rates[] = {300, 1200, 2400, 9600, 115200};
    s.rate = rates[pick(5)];
    s.console_tty = pick(4) != 0;
    s.out_tty = pick(3) != 0;
    s.queue_shown = pick(2) != 0;
    auto pace = [&](int &bytes, int &every) {
        switch (pick(5)) {
        case 0:
            bytes = 0;
            every = 0;
            break; // stopped
        case 1:
            bytes = 1800;
            every = 700;
            break; // a pty's steps
        case 2:
            bytes = 48;
            every = 50;
            break; // 9600 bit/s
        case 3:
            bytes = 1 + pick(300);
            every = 1 + pick(1500);
            break;
        default:
            bytes = 4096;
            every = 1;
            break;
        }
    };
    pace(s.bytes, s.every);
    long long at = 0;
    const int steps = 5 + pick(25);
    bool in_bg = false;
    for (int i = 0; i < steps; i++) {
        at += pick(4) == 0 ? pick(4000) : pick(400);
        Step st{at, Step::type, ""};
        const int k = pick(20);
        if (k < 7) {
            const int n = pick(3) == 0 ? 1 + pick(20) : 1 + pick(9000);
            for (int c = 0; c < n; c++)
                st.text += static_cast<char>(32 + g() % 200);
        } else if (k < 9) {
            st.kind = Step::menu;
            st.text = pick(2) ? "9" : "1";
        } else if (k < 11) {
            st.kind = Step::board;
            st.text = std::string(1 + pick(3000), '\x01');
        } else if (k < 14) {
            st.kind = Step::line;
            pace(st.bytes, st.every);
        } else if (k == 14) {
            st.kind = pick(2) ? Step::pause_out : Step::resume_out;
        } else if (k == 15 && s.console_tty) {
            st.kind = in_bg ? Step::foreground : Step::background;
            in_bg = !in_bg;
        } else if (k == 16 && pick(3) == 0) {
            st.kind = Step::end_signal;
        } else if (k == 17 && pick(4) == 0) {
            st.kind = Step::menu;
            st.text = "8";
        } else if (k == 18 && pick(6) == 0) {
            st.kind = Step::fail_out;
        } else if (k == 19 && pick(8) == 0) {
            st.kind = Step::line_gone;
        } else {
            st.text = "k";
        }
        s.steps.push_back(st);
    }
    if (in_bg)
        s.steps.push_back(Step{at + 1 + pick(2000), Step::foreground, ""});
    if (!s.console_tty || pick(3) == 0)
        s.steps.push_back(Step{at + pick(3000), Step::end_input, ""});
    return s;
}

// Runs one scenario to its end; the faults it broke.
std::vector<std::string> run(const Scenario &s)
{
    reset(s);
    try {
        mux_loop(dev);
        w.loop_returned = w.now;
        w.ended_by_input = w.input_ended && w.end_asked < 0;
        drain_line(pf, true);
        cleanup_termios(0);
    } catch (const Ended &) {
    } catch (const Idle &) {
    }
    if (w.faults.empty())
        check(s);
    return w.faults;
}

} // namespace sim

namespace
{

unsigned env_number(const char *name, unsigned fallback)
{
    const char *v = getenv(name);
    return v && *v ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

std::string report(const sim::Scenario &s, const std::vector<std::string> &faults)
{
    std::string r =
        "replay with LINETAP_SIM_SEED=" + std::to_string(s.seed) + "\n" + sim::describe(s);
    for (const std::string &f : faults)
        r += "  " + f + "\n";
    return r;
}

TEST(Simulator, RandomScenariosKeepEveryRule)
{
    const unsigned only = env_number("LINETAP_SIM_SEED", 0);
    const unsigned from = env_number("LINETAP_SIM_FIRST", 0);
    const unsigned first = only ? only : from ? from : static_cast<unsigned>(time(nullptr));
    const unsigned runs = only ? 1 : env_number("LINETAP_SIM_RUNS", 3000);
    printf("first seed %u, %u scenarios\n", first, runs);
    int failed = 0;
    for (unsigned i = 0; i < runs && failed < 3; i++) {
        const sim::Scenario s = sim::draw(first + i);
        const std::vector<std::string> faults = sim::run(s);
        if (!faults.empty()) {
            failed++;
            ADD_FAILURE() << report(s, faults);
        }
    }
}

// ---- The rules at their boundaries, to the millisecond, one each side.

sim::Step at(long long t, sim::Step::Kind k, std::string text = "", int bytes = 0, int every = 0)
{
    return sim::Step{t, k, std::move(text), bytes, every};
}

std::string data(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string d;
    for (size_t i = 0; i < n; i++)
        d += static_cast<char>(32 + g() % 200);
    return d;
}

// A terminal's keys into a stopped line whose queue is full.
sim::Scenario stopped(int rate, bool shown, std::vector<sim::Step> steps)
{
    sim::Scenario s;
    s.rate = rate;
    s.queue_shown = shown;
    s.out_tty = false;
    s.queue = 4096;
    s.steps = std::move(steps);
    return s;
}

// The runs that the rules allow; with the faults the run broke.
void run_clean(const sim::Scenario &s)
{
    const std::vector<std::string> faults = sim::run(s);
    EXPECT_TRUE(faults.empty()) << report(s, faults);
}

struct StallRow {
    int rate;
    bool shown;      // the line shows its queue (a UART), else a pty
    long long stall; // when a stopped line's keys are read again, 4096 held
};

// 80 characters of 12 bits at the rate, half a second at least; 2 s at least where the line
// shows no queue.
const StallRow stall_rows[] = {
    {300, true, 3200},   {1200, true, 800},     {2400, true, 500},   {9600, true, 500},
    {115200, true, 500}, {300, false, 3200},    {1200, false, 2000}, {2400, false, 2000},
    {9600, false, 2000}, {115200, false, 2000},
};

TEST(Boundaries, AStoppedLinesKeysAreReadAtTheStallTime)
{
    for (const StallRow &row : stall_rows) {
        SCOPED_TRACE(std::to_string(row.rate) + (row.shown ? " uart" : " pty"));
        sim::Scenario s =
            stopped(row.rate, row.shown,
                    {at(0, sim::Step::type, data(5000, 1)), at(1, sim::Step::menu, "9")});
        run_clean(s);
        // The menu's key: read at the stall time, not a millisecond before.
        EXPECT_EQ(sim::read_time(5000), row.stall);
        EXPECT_EQ(sim::w.got, "");
    }
}

struct QuietRow {
    const char *what;
    std::vector<long long> keys; // when single keys are typed, after held emptied at 3001
    std::string reaches;         // which of them reach the line
};

// Held empties at 3001 (the line moves at 3000); the quiet time at 9600 is 500 ms, and each key
// read while dropping starts it again.
TEST(Boundaries, TheQuietTimeEndsTheDropping)
{
    const QuietRow rows[] = {
        {"a_key_just_before_the_quiet_time", {3500}, ""},
        {"a_key_at_the_quiet_time", {3501}, "a"},
        {"a_dropped_key_starts_it_again", {3400, 3899}, ""},
        {"and_ends_it_after_the_quiet_time", {3400, 3900}, "b"},
    };
    for (const QuietRow &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<sim::Step> steps = {at(0, sim::Step::type, data(5000, 2)),
                                        at(3000, sim::Step::line, "", 4096, 1)};
        char key = 'a';
        for (long long t : row.keys)
            steps.push_back(at(t, sim::Step::type, std::string(1, key++)));
        sim::Scenario s = stopped(9600, false, steps);
        run_clean(s);
        EXPECT_TRUE(sim::w.got == data(5000, 2).substr(0, 4096) + row.reaches)
            << sim::w.got.size() << " bytes, ending " << sim::w.got.substr(4090);
    }
}

// The end of input with bytes held on a stopped line: 30 s from the read that met it, once.
TEST(Boundaries, TheEndOfInputWaitsThirtySecondsOnce)
{
    sim::Scenario s = stopped(9600, false,
                              {at(0, sim::Step::type, data(100, 3)), at(10, sim::Step::end_input),
                               at(20000, sim::Step::board, "\x01\x01")});
    s.console_tty = false;
    run_clean(s);
    EXPECT_EQ(sim::w.input_seen_at, 10);
    EXPECT_EQ(sim::w.exited, 30010);
    EXPECT_EQ(sim::w.shown, "\x01\x01") << "the board's answers during the wait";
}

// The kernel's queue at the end of input leaves for as long as the line keeps taking it, a
// pause longer than the stall time too.
TEST(Boundaries, TheEndOfInputDrainsAMovingLinesQueue)
{
    sim::Scenario s;
    s.rate = 300;
    s.queue_shown = true;
    s.console_tty = false;
    s.out_tty = false;
    s.bytes = 8;
    s.every = 5000;
    s.steps = {at(0, sim::Step::type, data(36, 4)), at(1, sim::Step::end_input)};
    run_clean(s);
    EXPECT_EQ(sim::w.flushed, 0u);
    EXPECT_EQ(sim::w.queue, 0);
}

// In the background no key is read and the console is looked at every tenth of a second; a
// fg with no continue puts relay mode back at the next look.
TEST(Boundaries, TheBackgroundIsLookedAtEveryTenthOfASecond)
{
    struct Row {
        const char *what;
        sim::Step::Kind how;
        long long fg, back; // when the shell gives the console back, and relay mode is back
    };
    // Continued at 100, the looks come at 200, 300, ...; seen at the shell's keys at 150, at
    // 250, 350, ...
    const Row rows[] = {{"continued_in_the_background", sim::Step::background, 1001, 1100},
                        {"seen_at_a_read", sim::Step::hidden_bg, 1050, 1050}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        sim::Scenario s;
        s.out_tty = false;
        s.bytes = 4096;
        s.every = 1;
        s.steps = {at(100, row.how), at(150, sim::Step::type, "shell"),
                   at(row.fg, sim::Step::foreground), at(2000, sim::Step::type, "k"),
                   at(2100, sim::Step::end_signal)};
        run_clean(s);
        EXPECT_EQ(sim::w.relay_back_at, row.back);
        long long gap = 0;
        for (size_t i = 1; i < sim::w.looks.size(); i++)
            if (sim::w.looks[i] <= row.back)
                gap = std::max(gap, sim::w.looks[i] - sim::w.looks[i - 1]);
        EXPECT_EQ(gap, 100);
        EXPECT_EQ(sim::w.got, "shellk") << "no key read before the fg";
    }
}

struct ShapeRow {
    const char *what;
    int rate;
    bool shown;
    int bytes, every; // the line takes so many bytes every so many ms
    bool drops;       // whether the paste may lose its tail
    size_t paste = 40000;
    bool refuses = false; // the UART refuses writes until fewer than 256 bytes wait
};

// A terminal's keys into a line of the row's shape, standard output a pipe.
sim::Scenario shaped(const ShapeRow &row)
{
    sim::Scenario s;
    s.rate = row.rate;
    s.queue_shown = row.shown;
    s.out_tty = false;
    s.bytes = row.bytes;
    s.every = row.every;
    s.refuses = row.refuses;
    return s;
}

// A paste of 40,000 bytes in writes of 256 into a line that moves, however unevenly, loses
// nothing, and a menu key after it is read within the stall time of coming next: a pty that
// gives room back in steps of about 1.8 KB 0.7 s apart, one that takes 2 KB every 2 s (the
// least that is taken to move), a UART at 9600 bit/s whose 4 KiB buffer reports room only below
// 256 bytes. A pty that waits a millisecond more is stopped.
TEST(Boundaries, ALineThatMovesLosesNothing)
{
    const ShapeRow rows[] = {
        {"pty_steps", 9600, false, 1800, 700, false},
        {"pty_2k_every_2s", 9600, false, 2048, 2000, false},
        {"pty_2k_every_2001ms", 9600, false, 2048, 2001, true},
        {"uart_at_9600", 9600, true, 48, 50, false},
        {"uart_at_300", 300, true, 1, 33, false, 12000},
        {"uart_at_9600_refusing", 9600, true, 48, 50, false, 40000, true},
    };
    for (const ShapeRow &row : rows) {
        SCOPED_TRACE(row.what);
        sim::Scenario s = shaped(row);
        const std::string paste = data(row.paste, 6);
        for (size_t i = 0; i < paste.size(); i += 256)
            s.steps.push_back(
                at(static_cast<long long>(i / 256), sim::Step::type, paste.substr(i, 256)));
        s.steps.push_back(at(200, sim::Step::menu, "9"));
        s.steps.push_back(at(1000000, sim::Step::end_signal));
        run_clean(s);
        if (row.drops)
            EXPECT_LT(sim::w.got.size(), paste.size());
        else
            EXPECT_TRUE(sim::w.got == paste) << sim::w.got.size() << " of " << paste.size();
    }
}

// Held full behind a full kernel queue, a menu key is read within the stall time, whatever the
// line does; a UART that reports room only below 256 bytes is written to as its queue shrinks.
TEST(Boundaries, TheMenuAnswersWithinTheStallTime)
{
    const ShapeRow rows[] = {
        {"uart_at_9600", 9600, true, 48, 50, false},  {"uart_at_300", 300, true, 1, 33, false},
        {"pty_steps", 9600, false, 1800, 700, false}, {"uart_stopped", 9600, true, 0, 0, true},
        {"pty_stopped", 9600, false, 0, 0, true},
    };
    for (const ShapeRow &row : rows) {
        SCOPED_TRACE(row.what);
        sim::Scenario s = shaped(row);
        s.steps = {at(0, sim::Step::type, data(8192, 8)), at(100, sim::Step::menu, "9"),
                   at(60000, sim::Step::end_signal)};
        run_clean(s);
        const long long read = sim::read_time(8192);
        EXPECT_GE(read, 100);
        EXPECT_LE(read, 100 + sim::stall_for(row.rate, row.shown));
    }
}

// The end of input with the menu open and bytes held: the board's answers during the wait are
// shown.
TEST(Boundaries, TheEndOfInputShowsTheBoardWithTheMenuOpen)
{
    sim::Scenario s =
        stopped(9600, false,
                {at(0, sim::Step::type, data(100, 7)), at(1, sim::Step::menu, "2"),
                 at(2, sim::Step::end_input), at(1000, sim::Step::board, "\x01\x01\x01"),
                 at(2000, sim::Step::line, "", 4096, 1)});
    s.console_tty = false;
    run_clean(s);
    EXPECT_EQ(std::count(sim::w.shown.begin(), sim::w.shown.end(), '\x01'), 3);
    EXPECT_TRUE(sim::w.got == data(100, 7)) << sim::w.got.size() << " bytes";
}

// A key the kernel raised as a signal before relay mode was back goes to the line, in its
// place among the keys, at once.
TEST(Boundaries, AKeyTakenAsASignalGoesToTheLine)
{
    sim::Scenario s;
    s.out_tty = false;
    s.bytes = 4096;
    s.every = 1;
    s.steps = {at(100, sim::Step::background), at(200, sim::Step::foreground),
               at(250, sim::Step::key_signal, "\x03"), at(400, sim::Step::type, "after"),
               at(500, sim::Step::end_signal)};
    run_clean(s);
    EXPECT_EQ(sim::w.got, "\x03"
                          "after");
    ASSERT_FALSE(sim::w.took_at.empty());
    EXPECT_EQ(sim::w.took_at.front(), 250);
}

// An end asked for long after the line stopped: its held bytes have waited the stall time
// already, and the end does not wait for it again.
TEST(Boundaries, AnEndCountsTheStallFromTheLinesLastMove)
{
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "uart" : "pty");
        sim::Scenario s = stopped(
            9600, shown, {at(0, sim::Step::type, data(100, 3)), at(5000, sim::Step::menu, "8")});
        run_clean(s);
        EXPECT_EQ(sim::w.end_asked, 5000);
        EXPECT_LE(sim::w.exited, 5020) << "the end waited a stall time more";
        EXPECT_EQ(sim::w.got, "");
    }
}

// A paused console with the board's bytes waiting does not hold the menu: a screen that does
// not fit is not shown after the quiet time, nor the next ones, and the keys act.
TEST(Boundaries, APausedConsoleHoldsNoMenu)
{
    sim::Scenario s;
    s.bytes = 4096;
    s.every = 1;
    s.steps = {at(0, sim::Step::pause_out), at(10, sim::Step::board, std::string(20000, '\x01'))};
    for (int i = 1; i <= 10; i++)
        s.steps.push_back(at(100 * i, sim::Step::menu, "9"));
    s.steps.push_back(at(1200, sim::Step::menu, "8"));
    run_clean(s);
    // The first screen that finds no room waits the quiet time; the ones after it do not.
    EXPECT_GE(sim::w.end_asked, 1200) << "the menu's 8 acts";
    EXPECT_LE(sim::w.end_asked, 1200 + 500) << "the menu's 8 acts";
    EXPECT_LE(sim::w.exited, sim::w.end_asked + 500 + 20)
        << "the end shows what waits for the quiet time";
}

// An end that comes as a write from held returns: what that write took is not sent again.
TEST(Boundaries, AnEndDuringAWriteFromHeldSendsNothingTwice)
{
    sim::Scenario s =
        stopped(9600, false,
                {at(0, sim::Step::type, data(3000, 5)), at(50, sim::Step::fail_out),
                 at(60, sim::Step::board, "\x01"), at(100, sim::Step::line, "", 100, 300),
                 at(150, sim::Step::signal_in_write)});
    run_clean(s);
    EXPECT_TRUE(sim::w.got == data(3000, 5).substr(0, 100)) << sim::w.got.size() << " bytes";
}

// A line that goes away with bytes held while the menu is open (the device is not read then):
// the failing write from held drops them, and the loop waits for the next key instead of trying
// again at once.
TEST(Boundaries, ALineGoneWithTheMenuOpenDropsWhatIsHeld)
{
    sim::Scenario s = stopped(9600, false,
                              {at(0, sim::Step::type, data(100, 9)), at(1, sim::Step::menu, "2"),
                               at(100, sim::Step::line_gone), at(1000, sim::Step::end_signal)});
    run_clean(s);
    EXPECT_EQ(sim::w.got, "");
    EXPECT_EQ(sim::w.exited, 1000);
}

// A paused console: the device is read only while a whole read still fits behind the board's
// bytes that wait, so that no write waits for the console: with 7180 waiting, 1012 would fit.
TEST(Boundaries, APausedConsoleIsReadForOnlyWhileAWholeReadFits)
{
    sim::Scenario s;
    s.steps = {at(0, sim::Step::pause_out), at(1, sim::Step::board, std::string(7180, '\x01')),
               at(100, sim::Step::board, std::string(1024, '\x01')), at(200, sim::Step::resume_out),
               at(1000, sim::Step::end_signal)};
    run_clean(s);
    EXPECT_EQ(sim::w.shown, std::string(8204, '\x01'));
}

// An end that comes as a write of the board's bytes to a paused console returns: what that
// write took is not shown again.
TEST(Boundaries, AnEndDuringAWriteToTheConsoleShowsNothingTwice)
{
    sim::Scenario s;
    s.steps = {at(0, sim::Step::pause_out), at(1, sim::Step::board, std::string(100, '\x01')),
               at(50, sim::Step::signal_in_show), at(100, sim::Step::resume_out)};
    run_clean(s);
    EXPECT_EQ(sim::w.shown, std::string(100, '\x01'));
}

} // namespace
