// linetap-bench: runs linetap beside other serial terminals and two cat limits, each on a fresh
// pty pair as the device with a second pty as its console and controlling terminal, and
// writes a markdown table of throughput, CPU, latency, idle cost, memory and start-up time.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// The defaults describe a full run. main applies options from left to right, so --quick or --smoke
// overwrites values given before it: "--rounds 5 --quick" runs 2 rounds, "--quick --rounds 5" runs
// 5.
struct Config {
    int rounds = 7;
    size_t flood = 32u << 20; // in shorter floods a start-up transient shows (RESULTS.md)
    int trips = 2000;
    double idle = 1.5;
    double flood_limit = 2.0; // seconds of writing per flood at most
    int floods = 1;           // floods each way per program and round
    int startups = 10;        // start-ups timed per round
    std::string linetap = "build/linetap";
    std::string linetap32 = "build-i386/linetap";
    std::string candidate; // another build of linetap to compare
    // An empty set selects the whole standard list. A name in here both narrows that list and
    // switches on the extra programs that otherwise stay out.
    std::set<std::string> only;
    std::string out;
    bool strict = false; // exit 1 when any run fails or loses bytes
};

// How the ptys are set before the program starts: left for the program to set, raw, or as
// linetap sets them.
enum class Preset { none, raw, line };

// An empty bin means the PATH search found nothing, and main then reports the program as skipped
// instead of starting it.
struct Program {
    std::string name;
    Preset preset;
    bool split; // two copies, one per direction, each reading one side and writing the other
    std::string bin;
    std::vector<std::string> args; // after argv[0]; "{dev}" is the device's slave path
    std::string about;
};

// Directions: the remote system sends (device to console), the user types (console to device).
enum Dir { d2c = 0, c2d = 1 };
// Indexed by Dir, as are the two-element arrays in Sample, so the order here must follow the
// enum's values.
const char *const dir_name[] = {"device→console", "console→device"};

// NAN stands for "not measured". stat() leaves such values out, so a round that broke off does not
// distort the medians, and figures taken before a failure are still reported.
struct Sample {
    std::string failure; // empty when the run went through
    double startup_ms = NAN;
    double mib_s[2] = {NAN, NAN};
    // Losing bytes is kept apart from failure: a program that drops data but still answers the
    // sync markers goes on to the later measurements.
    bool lost[2] = {false, false};
    std::string loss[2];
    double cpu_ms_per_mib[2] = {NAN, NAN};
    double wakeups_per_mib[2] = {NAN, NAN};
    double lat_p50_us[2] = {NAN, NAN}, lat_p99_us[2] = {NAN, NAN};
    double key_cpu_us[2] = {NAN, NAN}; // the program's CPU per keystroke
    double idle_cpu_us = NAN;
    double idle_wakeups = NAN;
    double hwm_kib = NAN;
};

// ---- /proc readings over every process and thread of the program's session ----

std::vector<std::string> tasks(pid_t sid)
{
    // Works by session and not by a single pid, so both copies of a split program, and any
    // threads, enter the sums below.
    std::vector<std::string> out;
    for (pid_t p : harness::session_members(sid))
        for (const std::string &t : harness::task_dirs(p))
            out.push_back(t);
    return out;
}

// CPU time in nanoseconds: schedstat's run time, finer than utime's ticks.
double cpu_ns(pid_t sid)
{
    // The figure is a running total since each task began, so callers take one reading before and
    // one after a phase and use the difference.
    double total = 0;
    for (const std::string &t : tasks(sid))
        total += static_cast<double>(harness::run_time_ns(t));
    return total;
}

// Wake-ups: every switch away from the CPU, given up or taken.
long wakeups(pid_t sid)
{
    long total = 0;
    for (const std::string &t : tasks(sid))
        total += harness::proc_field(t + "/status", "voluntary_ctxt_switches") +
                 harness::proc_field(t + "/status", "nonvoluntary_ctxt_switches");
    return total;
}

long hwm_kib(pid_t sid)
{
    // Summed per process, not per thread, because threads share one address space. Pages shared
    // between processes count once in each, so a program run as two copies shows its common
    // library pages twice.
    long total = 0;
    for (pid_t p : harness::session_members(sid))
        total += harness::proc_field(p, "status", "VmHWM");
    return total;
}

// ---- terminal settings ----

termios raw_line()
{
    termios t = harness::cooked_console();
    // cfmakeraw takes away echo, line editing, signal keys and all CR/NL translation. VMIN 1 with
    // VTIME 0 then lets a blocking read return as soon as one byte is there.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return t;
}

// The device as linetap programs it for 115200 8N1, no flow control, no echo.
termios linetap_device()
{
    // Starts from all zeros, so whatever is not set here is off. Unlike the raw preset, this one
    // has the kernel translate: CR becomes NL on input, and NL becomes CR NL on output, which is
    // part of the cost the line preset measures.
    termios t{};
    t.c_iflag = ICRNL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return t;
}

// A shell's console in linetap's relay mode: ICRNL, IXON and OPOST stay.
termios linetap_console()
{
    termios t = harness::cooked_console();
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT);
    t.c_iflag |= IGNBRK;
    // Without ICANON a key is delivered at once instead of at the end of a line, and without ISIG
    // the interrupt key arrives as a plain byte instead of raising a signal.
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHONL | ECHOCTL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// ---- one run of one program ----

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Owns the child process and the four pty descriptors. Copying is deleted because a second
// destructor would signal the same pid and close the same descriptors again; round_of keeps the
// long-lived ones behind unique_ptr.
struct Run {
    // The child calls setsid, so this number is its process id, its process group and its session
    // id at once. stop() relies on the group, the /proc readings on the session.
    pid_t pid = -1;
    int dev_m = -1, dev_s = -1, con_m = -1, con_s = -1;
    std::string dev, con;
    clk::time_point spawned;
    unsigned seq = 0;
    std::string said; // what the console showed when start-up failed

    Run() = default;
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    ~Run()
    {
        // The program is ended and reaped while its ptys are still open, so it leaves by signal
        // and not because its terminal hung up.
        stop();
        for (int fd : {dev_m, dev_s, con_m, con_s})
            if (fd >= 0)
                close(fd);
    }

    // The harness plays both ends through the master sides: for d2c it writes as the remote system
    // on dev_m and reads the screen on con_m, and for c2d the other way round.
    int wfd(Dir d) const { return d == d2c ? dev_m : con_m; }
    int rfd(Dir d) const { return d == d2c ? con_m : dev_m; }

    // The whole session goes: the program and whatever it started.
    void stop()
    {
        // More than a shortcut: kill with pid -1 would signal every process this user may signal,
        // and with 0 this benchmark's own group.
        if (pid <= 0)
            return;
        // The group exists only once the child has run setsid. The second kill, to the pid itself,
        // also reaches a child that has not got that far.
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        auto until = clk::now() + 2s;
        int st;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            // A program that ignores SIGTERM for 2 s is killed. The waitpid after that may block,
            // since SIGKILL cannot be caught or ignored.
            if (clk::now() > until) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        // The leader is gone by now, but other members of its group, such as the second copy of a
        // split program, may still run.
        kill(-pid, SIGKILL);
        // Orphans of the session come back to this process, the subreaper.
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
        // Makes a second call, for instance from the destructor, return at once.
        pid = -1;
    }
};

// A pty pair, or the end of the run: the benchmark cannot go on without one.
void open_pty(int &m, int &s, std::string &path)
{
    try {
        harness::open_pty(m, s, path);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        exit(2);
    }
}

// Starts p as a shell would: a session of its own whose controlling terminal is the console.
void spawn(const Program &p, Run &r)
{
    open_pty(r.dev_m, r.dev_s, r.dev);
    open_pty(r.con_m, r.con_s, r.con);
    // The console gets a shell's settings in every case, and the presets then replace them. With
    // Preset::none the program meets an ordinary cooked console and a device as open_pty left it.
    termios cooked = harness::cooked_console();
    tcsetattr(r.con_s, TCSANOW, &cooked);
    if (p.preset == Preset::raw) {
        termios t = raw_line();
        tcsetattr(r.dev_s, TCSANOW, &t);
        tcsetattr(r.con_s, TCSANOW, &t);
    } else if (p.preset == Preset::line) {
        termios d = linetap_device(), c = linetap_console();
        tcsetattr(r.dev_s, TCSANOW, &d);
        tcsetattr(r.con_s, TCSANOW, &c);
    }
    // drain() depends on this: it reads until read fails, which on a blocking master would hang.
    // The flag belongs to the master's open file, so the program's own slave descriptors stay
    // blocking.
    set_nonblock(r.dev_m);
    set_nonblock(r.con_m);

    std::vector<std::string> args{p.bin};
    for (std::string a : p.args) {
        // The placeholder may have text after it: "{dev},raw,echo=0" with the slave /dev/pts/5
        // becomes "/dev/pts/5,raw,echo=0". The 5 in the replacement is the length of "{dev}", and
        // only its first occurrence is replaced.
        size_t at = a.find("{dev}");
        if (at != std::string::npos)
            a.replace(at, 5, r.dev);
        args.push_back(a);
    }
    // These pointers lead into the strings of args, so args must not grow or change from here to
    // execv.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Taken before fork, so the start-up figure includes fork, exec and the loading of the
    // program.
    r.spawned = clk::now();
    r.pid = fork();
    if (r.pid < 0) {
        perror("fork");
        exit(2);
    }
    // The parent goes on with the benchmark. Below here is the child, which ends in execv or _exit
    // and never returns to the caller.
    if (r.pid > 0)
        return;
    // Must come before TIOCSCTTY, which only a session leader without a controlling terminal can
    // use to take one.
    setsid();
    int con = open(r.con.c_str(), O_RDWR);
    if (con < 0)
        _exit(126);
    ioctl(con, TIOCSCTTY, 0);
    dup2(con, 0);
    dup2(con, 1);
    dup2(con, 2);
    // The signal mask and ignored signals survive execv. main ignores SIGPIPE, so without this
    // reset the program would inherit that and behave differently from one started by a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(sig, SIG_DFL);
    if (!p.split) {
        // Leaves the program nothing but its console. An inherited copy of a pty master would keep
        // that pty from hanging up when this process closes its own end.
        closefrom(3);
        execv(argv[0], argv.data());
        // _exit rather than exit, so that the child neither runs the parent's exit handlers nor
        // flushes its copy of the parent's stdio buffers.
        _exit(127);
    }
    // One copy per direction: the console's reader leads, the device's reader is its child.
    int dev = open(r.dev.c_str(), O_RDWR | O_NOCTTY);
    if (dev < 0)
        _exit(126);
    // Moves the device to descriptor 3 so that closefrom(4) can drop the rest. If it is 3 already,
    // dup2 would do nothing and the close would lose it, hence the test.
    if (dev != 3) {
        dup2(dev, 3);
        close(dev);
    }
    closefrom(4);
    // The second copy stays in the leader's session and group, so it is measured with it and
    // stopped with it.
    pid_t c = fork();
    if (c == 0) {
        // The child reads the device and writes the console. The leader, further down, keeps the
        // console as its input and gets the device as its output.
        dup2(3, 0);
        close(3);
        execv(argv[0], argv.data());
        _exit(127);
    }
    dup2(3, 1);
    close(3);
    execv(argv[0], argv.data());
    _exit(127);
}

bool alive(const Run &r)
{
    // WNOWAIT only looks and leaves the exit status for stop() to collect. With WNOHANG, waitid
    // also returns 0 when nothing has ended; si_pid is then 0, which is why both are tested.
    siginfo_t si{};
    return !(waitid(P_PID, static_cast<id_t>(r.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             si.si_pid == r.pid);
}

// Reads what is there without waiting.
void drain(int fd, std::string &into)
{
    // Appends to what the caller already has. It stops at the first read that yields nothing,
    // whether the pty is empty, at its end or in error, so the caller cannot tell these apart.
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            into.append(buf, static_cast<size_t>(n));
        else
            return;
    }
}

void write_some(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // A pty may take just part of the data, so the rest is offered again after waiting up to
        // 10 ms for room. Any other error ends the call without a report; the sync then fails
        // because its marker does not arrive.
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd q{fd, POLLOUT, 0};
            poll(&q, 1, 10);
        }
    }
}

// Start-up: spawn to the first byte from the device on the console. The probe is sent again and
// again, so a program that discards early input is timed from when it starts relaying.
std::optional<double> startup(Run &r)
{
    const char probe = '\x06'; // in no program's banner
    std::string seen;
    auto until = r.spawned + 10s;
    while (clk::now() < until) {
        // The result does not matter: if the pty is full, earlier probes are still waiting in it
        // and one of them will do.
        ssize_t w = write(r.dev_m, &probe, 1);
        (void)w;
        pollfd q{r.con_m, POLLIN, 0};
        // 100000 ns is 0.1 ms, the pace of the probes and so roughly the resolution of the figure.
        // poll could not wait less than 1 ms, which is coarse for a fast start.
        timespec ts{0, 100000};
        if (ppoll(&q, 1, &ts, nullptr) > 0) {
            // Only the new bytes are searched. That is enough because the probe is a single byte
            // and cannot be split between two reads.
            size_t from = seen.size();
            drain(r.con_m, seen);
            if (seen.find(probe, from) != std::string::npos)
                return seconds(clk::now() - r.spawned) * 1e3;
        }
        if (!alive(r))
            break;
    }
    // Fetches what the program printed just before it ended, so that failed_start can quote its
    // message. On success said stays empty.
    drain(r.con_m, seen);
    r.said = seen;
    return std::nullopt;
}

// Sends a marker one way and reads the other side up to it: nothing is in flight afterwards.
bool sync_dir(Run &r, Dir d)
{
    // The number grows with each call, giving "<1>", "<2>" and so on, so a late marker from an
    // earlier sync is not taken for this one.
    std::string marker = "<" + std::to_string(++r.seq) + ">";
    write_some(r.wfd(d), marker.data(), marker.size());
    std::string seen;
    auto until = clk::now() + 5s;
    while (clk::now() < until) {
        // Waits in steps of 100 ms, so the 5 s limit is checked even when nothing arrives. Surplus
        // probes and other leftovers pile up in seen ahead of the marker and are dropped with it.
        pollfd q{r.rfd(d), POLLIN, 0};
        if (poll(&q, 1, 100) > 0) {
            drain(r.rfd(d), seen);
            // Bytes left over from a lossy flood may hold the marker's text by chance.
            if (seen.size() >= marker.size() &&
                seen.compare(seen.size() - marker.size(), marker.size(), marker) == 0)
                return true;
        }
    }
    return false;
}

// Stops at the first direction that fails, so a dead program costs one 5 s wait here and not two.
bool sync_both(Run &r) { return sync_dir(r, d2c) && sync_dir(r, c2d); }

// Printable bytes that neither ICRNL, ONLCR, IXON nor any program's escape key touches.
std::string flood_bytes(size_t n, unsigned seed)
{
    // The same seed gives the same bytes, so every program gets identical data in a given round,
    // pass and direction. Adding 1 makes even seed 0 start from a nonzero state; from zero the
    // shifts below would yield zero for ever.
    std::string s(n, ' ');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // x % 94 lies in 0 to 93, and '!' is 33, so the codes run from 33 to 126. Space, control
        // characters and DEL are left out.
        s[i] = static_cast<char>('!' + x % 94); // '!' .. '~'
    }
    return s;
}

struct Flood {
    double mib_s = NAN;
    double cpu_ms_per_mib = NAN;
    double wakeups_per_mib = NAN;
    bool lost = false;
    size_t sent = 0, got = 0;
    std::string note; // how the bytes were lost
};

// The writer stops at the time limit, so a slow program costs the run no more than that; what
// was sent must then arrive whole and in order.
Flood flood(Run &r, Dir d, const std::string &data, double limit_s)
{
    Flood f;
    int wfd = r.wfd(d), rfd = r.rfd(d);
    std::string got;
    // Room is set aside in advance so that growing the string does not copy megabytes inside the
    // timed loop.
    got.reserve(data.size() + 65536);
    // These three are shared with the writer thread: the reader sets stop, the writer publishes
    // its progress in sent and clears writing when it is done.
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::atomic<bool> writing{true};
    // The counters are read before the clock starts, so walking /proc does not count towards the
    // throughput.
    double cpu0 = cpu_ns(r.pid);
    long w0 = wakeups(r.pid);
    auto t0 = clk::now();
    auto until =
        t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(limit_s));
    // Writing needs its own thread because a pty holds little: a single thread that wrote
    // everything first would stall as soon as the buffers on the way were full.
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size() && !stop && clk::now() < until) {
            ssize_t w = write(wfd, data.data() + off, std::min<size_t>(65536, data.size() - off));
            if (w > 0) {
                off += static_cast<size_t>(w);
                sent = off;
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            } else {
                pollfd q{wfd, POLLOUT, 0};
                // The wait is bounded so that stop and the time limit are looked at again even
                // while the program takes nothing.
                poll(&q, 1, 50);
            }
        }
        // Cleared after the last update of sent. The reader tests writing first and sent second,
        // so once it sees false it compares with the final count and does not leave early.
        writing = false;
    });
    // t1 is the arrival of the last byte and ends the measured time, so waiting in vain for lost
    // bytes does not lower the throughput.
    auto last = t0, t1 = t0;
    char buf[65536];
    while (writing || got.size() < sent) {
        pollfd q{rfd, POLLIN, 0};
        if (poll(&q, 1, 100) > 0) {
            ssize_t n = read(rfd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                last = t1 = clk::now();
                continue;
            }
        }
        // The 3 s run from the last byte received, not from the start, so a slow program that
        // keeps delivering is not cut off.
        if (clk::now() - last > 3s)
            break; // no progress: the rest is lost
    }
    // Needed before join: after the break above the writer may still be waiting for room in a full
    // pty.
    stop = true;
    writer.join();
    double cpu1 = cpu_ns(r.pid);
    long w1 = wakeups(r.pid);
    double mib = static_cast<double>(got.size()) / (1 << 20);
    f.sent = sent;
    f.got = got.size();
    // The lengths are compared first, so the checksums are taken only over ranges of equal size.
    // Equal lengths alone would miss bytes that were changed or swapped.
    f.lost = got.size() != f.sent ||
             harness::checksum(got.data(), got.size()) != harness::checksum(data.data(), f.sent);
    // With nothing received the divisions would be by zero; the figures stay NAN and the loss is
    // told by the flag and the note.
    if (got.size() > 0) {
        f.mib_s = mib / seconds(t1 - t0);
        // Nanoseconds over 1e6 give milliseconds: 160,000,000 ns for 32 MiB is 160 / 32 = 5 ms per
        // MiB.
        f.cpu_ms_per_mib = (cpu1 - cpu0) / 1e6 / mib;
        f.wakeups_per_mib = static_cast<double>(w1 - w0) / mib;
    }
    if (f.lost) {
        // Finds the first position that differs. If 990 of 1000 bytes arrived and all of them
        // match, the loop ends at 990, the first missing one.
        size_t i = 0;
        while (i < got.size() && i < f.sent && got[i] == data[i])
            i++;
        f.note = "sent " + std::to_string(f.sent) + " bytes, received " + std::to_string(f.got) +
                 ", the first wrong or missing one at " + std::to_string(i);
    }
    return f;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation: for 10 values q = 0.5 gives ceil(5) - 1 = 4, the fifth
    // smallest, and q = 0.99 gives ceil(9.9) - 1 = 9, the largest.
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// One key at a time, each waited for on the other side before the next.
// One key, waited for on the other side; its time in microseconds, or NAN when it went astray.
double keystroke(Run &r, Dir d, char key)
{
    int wfd = r.wfd(d), rfd = r.rfd(d);
    auto t0 = clk::now();
    if (write(wfd, &key, 1) != 1)
        return NAN;
    char got = 0;
    for (;;) {
        pollfd q{rfd, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0)
            return NAN;
        // Takes one byte and leaves the rest, so a surplus byte shows up as a wrong answer to the
        // next key. A read that finds nothing after all goes back to poll.
        if (read(rfd, &got, 1) == 1)
            break;
    }
    double us = seconds(clk::now() - t0) * 1e6;
    return got == key ? us : NAN;
}

std::string failed_start(Run &r)
{
    // Keeps the first line of the program's output. If that output begins with a line break, the
    // result is empty and nothing is quoted.
    std::string said = r.said.substr(0, r.said.find_first_of("\r\n"));
    std::string why = alive(r) ? "relayed nothing within 10 s" : "ended at start-up";
    if (!said.empty())
        why += ", saying \"" + said.substr(0, 200) + "\"";
    return why;
}

// One round: every program is started on its own ptys and flooded in turn; then all of them,
// alive together, take keystrokes in turn (A B C, A B C, ...) and sit idle over the same
// seconds, so that the machine's noise of the moment falls on all alike.
std::vector<Sample> round_of(const std::vector<Program> &progs, const Config &c, unsigned round)
{
    size_t n = progs.size();
    std::vector<Sample> s(n);
    std::vector<std::unique_ptr<Run>> runs(n);
    // Once a program has a failure the later phases pass over it. Its Run still exists, so the
    // process, if it survives, is stopped only when the round ends.
    auto live = [&](size_t i) { return runs[i] && s[i].failure.empty(); };
    // Each round starts with the next program, so that no one always goes first.
    std::vector<size_t> order(n);
    // With three programs round 0 runs 0 1 2, round 1 runs 1 2 0 and round 2 runs 2 0 1.
    for (size_t k = 0; k < n; k++)
        order[k] = (k + round) % n;

    for (size_t i : order) {
        // Start-up is short and its noise large, so it is timed on a few runs of its own.
        std::vector<double> starts;
        // Counts from 1 because the run kept for the other measurements gives the last sample:
        // with startups = 10 there are 9 short-lived runs and the kept one. A short-lived run that
        // fails just adds no sample.
        for (int k = 1; k < c.startups; k++) {
            Run r;
            spawn(progs[i], r);
            if (std::optional<double> st = startup(r))
                starts.push_back(*st);
        }
        runs[i] = std::make_unique<Run>();
        Run &r = *runs[i];
        spawn(progs[i], r);
        std::optional<double> st = startup(r);
        if (!st) {
            s[i].failure = failed_start(r);
            continue;
        }
        starts.push_back(*st);
        s[i].startup_ms = percentile(starts, 0.5);
        // startup() may have sent many probes before the first came back. The sync takes the
        // surplus out, which would otherwise be counted as flood data.
        if (!sync_both(r))
            s[i].failure = "no sync after start-up";
    }

    // Each pass floods every program in turn; a round's figure is the mean of its passes.
    std::vector<std::vector<Flood>> floods(n * 2);
    for (int pass = 0; pass < c.floods; pass++)
        for (size_t i : order)
            for (Dir d : {d2c, c2d}) {
                if (!live(i))
                    break;
                Run &r = *runs[i];
                // Gives each round, pass and direction its own seed: with 2 floods per round,
                // round 1 and pass 1 make (1 * 2 + 1) * 2 + 1 = 7 for d2c and 8 for c2d.
                unsigned seed =
                    (round * static_cast<unsigned>(c.floods) + static_cast<unsigned>(pass)) * 2 +
                    d + 1;
                floods[i * 2 + d].push_back(flood(r, d, flood_bytes(c.flood, seed), c.flood_limit));
                // Clears what a lossy flood left behind, so the next measurement starts with empty
                // ptys. Without an answer the program is out for the rest of the round.
                if (!sync_both(r))
                    s[i].failure = std::string("no sync after the ") + dir_name[d] + " flood";
            }
    for (size_t i = 0; i < n; i++)
        for (Dir d : {d2c, c2d}) {
            const std::vector<Flood> &fs = floods[i * 2 + d];
            if (fs.empty())
                continue;
            // A flood in which nothing arrived has NAN figures, and one NAN makes the whole mean
            // NAN, so the round then gives no figure for that direction.
            auto mean = [&fs](double Flood::*field) {
                double sum = 0;
                for (const Flood &f : fs)
                    sum += f.*field;
                return sum / static_cast<double>(fs.size());
            };
            s[i].mib_s[d] = mean(&Flood::mib_s);
            s[i].cpu_ms_per_mib[d] = mean(&Flood::cpu_ms_per_mib);
            s[i].wakeups_per_mib[d] = mean(&Flood::wakeups_per_mib);
            for (const Flood &f : fs)
                if (f.lost && !s[i].lost[d]) {
                    s[i].lost[d] = true;
                    s[i].loss[d] = f.note;
                }
        }

    for (Dir d : {c2d, d2c}) {
        std::vector<std::vector<double>> us(n);
        std::vector<double> cpu(n);
        // One CPU reading covers the whole series of keys, so whatever the program burns while
        // others have their turn is charged to its keys as well.
        for (size_t i = 0; i < n; i++)
            if (live(i))
                cpu[i] = cpu_ns(runs[i]->pid);
        for (int k = 0; k < c.trips; k++)
            for (size_t i : order) {
                if (!live(i))
                    continue;
                // The letters run from a to z and start again, so neighbouring keys differ and a
                // late or doubled one is noticed as a mismatch.
                double t = keystroke(*runs[i], d, static_cast<char>('a' + k % 26));
                if (std::isnan(t))
                    s[i].failure = std::string("a key went astray ") + dir_name[d];
                else
                    us[i].push_back(t);
            }
        for (size_t i = 0; i < n; i++)
            if (live(i)) {
                s[i].lat_p50_us[d] = percentile(us[i], 0.50);
                s[i].lat_p99_us[d] = percentile(us[i], 0.99);
                // Nanoseconds over 1e3 are microseconds, shared among the keys that came back; the
                // max keeps the divisor from being zero.
                s[i].key_cpu_us[d] = (cpu_ns(runs[i]->pid) - cpu[i]) / 1e3 /
                                     static_cast<double>(std::max<size_t>(1, us[i].size()));
            }
    }

    std::vector<double> cpu0(n);
    std::vector<long> w0(n);
    for (size_t i = 0; i < n; i++)
        if (live(i)) {
            // Makes sure nothing is still on its way, so that work left from the keys is not
            // charged to idling.
            if (!sync_both(*runs[i])) {
                s[i].failure = "no sync after the keys";
                continue;
            }
            cpu0[i] = cpu_ns(runs[i]->pid);
            w0[i] = wakeups(runs[i]->pid);
        }
    // One sleep serves all programs, so the idle phase takes the same time however many there are.
    std::this_thread::sleep_for(std::chrono::duration<double>(c.idle));
    for (size_t i = 0; i < n; i++)
        if (live(i)) {
            s[i].idle_cpu_us = (cpu_ns(runs[i]->pid) - cpu0[i]) / 1e3;
            s[i].idle_wakeups = static_cast<double>(wakeups(runs[i]->pid) - w0[i]);
            // Read last, so the peak includes what the floods and keys made the program use.
            s[i].hwm_kib = static_cast<double>(hwm_kib(runs[i]->pid));
            if (!alive(*runs[i]))
                s[i].failure = "ended during the run";
        }
    return s;
}

// ---- the table ----

struct Stat {
    // n counts the values that were real numbers. At 0 the other fields stay NAN and the table
    // shows a dash.
    double med = NAN, lo = NAN, hi = NAN;
    int n = 0;
};

Stat stat(const std::vector<double> &v)
{
    std::vector<double> ok;
    for (double x : v)
        if (!std::isnan(x))
            ok.push_back(x);
    Stat s;
    s.n = static_cast<int>(ok.size());
    if (ok.empty())
        return s;
    std::sort(ok.begin(), ok.end());
    size_t m = ok.size();
    // With an even count the two middle values are averaged: 1, 2, 3, 10 give 2.5. percentile()
    // would pick 2 instead.
    s.med = m % 2 ? ok[m / 2] : (ok[m / 2 - 1] + ok[m / 2]) / 2;
    s.lo = ok.front();
    s.hi = ok.back();
    return s;
}

std::string num(double x, int prec)
{
    if (std::isnan(x))
        return "–";
    char b[64];
    snprintf(b, sizeof b, "%.*f", prec, x);
    return b;
}

std::string range(const Stat &s, int prec)
{
    if (s.n == 0)
        return "–";
    return num(s.lo, prec) + "–" + num(s.hi, prec);
}

std::string ratio(double x, double ref)
{
    // Without a usable reference the cell shows the bare figure. Otherwise 90 against 120 gives "
    // (0.75)", leading space included, ready to follow the number.
    if (std::isnan(x) || std::isnan(ref) || ref == 0)
        return "";
    char b[32];
    snprintf(b, sizeof b, " (%.2f)", x / ref);
    return b;
}

std::string first_line_of(const std::string &cmd)
{
    // The command goes through the shell, so callers can use quotes and redirections. The answer
    // is limited to 255 characters, and a command that prints nothing gives an empty string.
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return "";
    char b[256] = "";
    if (!fgets(b, sizeof b, f))
        b[0] = 0;
    pclose(f);
    std::string s = b;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string machine()
{
    std::string model;
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    // Stops at the first processor's entry. The + 2 steps over the colon and the space after it; a
    // system without such a line leaves the model empty.
    while (std::getline(f, line))
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    char when[64];
    time_t now = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    return std::string(when) + "; " + std::to_string(std::thread::hardware_concurrency()) +
           " CPUs (`nproc` " + first_line_of("nproc") + "), " + model + "; Linux " + u.release +
           " " + u.machine;
}

long file_size(const std::string &path)
{
    struct stat st {
    };
    // The one-argument stat above hides the system call of the same name here. The call still
    // finds it through its argument, as struct stat belongs to the global namespace.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string which(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream ps(path ? path : "/usr/bin:/bin");
    std::string dir;
    // Goes through PATH in order and returns the first executable match, as a shell would. The
    // empty string at the end is what main reports as "not installed".
    while (std::getline(ps, dir, ':')) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

std::string version_of(const std::string &pkg)
{
    // Asks the Debian package database. Where that tool or the package is missing, the error text
    // is discarded and the version is simply empty.
    return first_line_of("dpkg-query -W -f='${Version}' " + pkg + " 2>/dev/null");
}

[[noreturn]] void usage_exit(bool asked = false)
{
    fprintf(
        asked ? stdout : stderr,
        "usage: linetap-bench [--quick | --smoke] [--rounds N] [--flood MIB] [--flood-time SECONDS]\n"
        "                     [--floods N] [--trips N] [--idle SECONDS] [--only NAME,...] [--out FILE] [--strict]\n"
        "                     [--startups N] [--linetap PATH] [--linetap-i386 PATH]\n"
        "                     [--candidate PATH]  (another linetap build, as linetap-candidate)\n"
        "names: linetap linetap-i386 picocom tio socat cat-raw cat-line limits;\n"
        "       not run unless named: dd-line-1k socat-line\n");
    exit(asked ? 0 : 2);
}

} // namespace

int main(int argc, char **argv)
{
    Config c;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Advances the loop's own i, so the option's value is not parsed as an option next. An
        // option at the end without its value leads to the usage text and exit status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_exit();
            return argv[++i];
        };
        if (a == "--help") {
            usage_exit(true);
        } else if (a == "--quick") {
            c.rounds = 2;
            c.flood = 4u << 20;
            c.trips = 1000;
            c.idle = 0.5;
            c.flood_limit = 1.0;
            c.floods = 1;
            c.startups = 4;
        } else if (a == "--smoke") {
            c.rounds = 1;
            c.flood = 256u << 10;
            c.trips = 100;
            c.idle = 0.1;
            c.flood_limit = 0.5;
            c.floods = 1;
            c.startups = 2;
        } else if (a == "--rounds") {
            // atoi returns 0 for text that is no number, and the max turns that and negative
            // values into 1, so at least one round takes place.
            c.rounds = std::max(1, atoi(value().c_str()));
        } else if (a == "--flood") {
            // The size is given in MiB and may be a fraction. The floor of 0.0625 MiB is 65536
            // bytes, one full write of the flood.
            c.flood = static_cast<size_t>(std::max(0.0625, atof(value().c_str())) * (1 << 20));
        } else if (a == "--flood-time") {
            c.flood_limit = std::max(0.1, atof(value().c_str()));
        } else if (a == "--floods") {
            c.floods = std::max(1, atoi(value().c_str()));
        } else if (a == "--trips") {
            c.trips = std::max(1, atoi(value().c_str()));
        } else if (a == "--idle") {
            c.idle = std::max(0.0, atof(value().c_str()));
        } else if (a == "--only") {
            std::istringstream ns(value());
            std::string n;
            while (std::getline(ns, n, ','))
                if (n == "limits") {
                    c.only.insert("cat-raw");
                    c.only.insert("cat-line");
                } else {
                    c.only.insert(n);
                }
        } else if (a == "--out") {
            c.out = value();
        } else if (a == "--strict") {
            c.strict = true;
        } else if (a == "--linetap") {
            c.linetap = value();
        } else if (a == "--candidate") {
            c.candidate = value();
        } else if (a == "--startups") {
            c.startups = std::max(1, atoi(value().c_str()));
        } else if (a == "--linetap-i386") {
            c.linetap32 = value();
        } else {
            usage_exit();
        }
    }
    // A write to a closed pipe then fails with an error instead of ending the benchmark; spawn()
    // puts the default back for the programs.
    signal(SIGPIPE, SIG_IGN);
    // Descendants whose parent has died are handed to this process instead of init, which lets
    // Run::stop() reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    const std::vector<std::string> line{"-b", "115200", "-d", "8", "-p", "n",
                                        "-s", "1",      "-f", "n", "-e", "n"};
    std::vector<Program> all;
    auto with_dev = [](std::vector<std::string> a) {
        a.insert(a.begin(), "{dev}");
        return a;
    };
    all.push_back({"linetap", Preset::none, false, c.linetap, with_dev(line), c.linetap});
    all.push_back({"linetap-i386", Preset::none, false, c.linetap32, with_dev(line), c.linetap32});
    if (!c.candidate.empty())
        all.push_back(
            {"linetap-candidate", Preset::none, false, c.candidate, with_dev(line), c.candidate});
    all.push_back({"picocom",
                   Preset::none,
                   false,
                   which("picocom"),
                   {"-b", "115200", "-d", "8", "-y", "n", "-p", "1", "-f", "n", "{dev}"},
                   "picocom " + version_of("picocom")});
    all.push_back({"tio",
                   Preset::none,
                   false,
                   which("tio"),
                   {"-b", "115200", "-d", "8", "-p", "none", "-s", "1", "-f", "none", "{dev}"},
                   "tio " + version_of("tio")});
    all.push_back({"socat",
                   Preset::none,
                   false,
                   which("socat"),
                   {"-b1024", "-,raw,echo=0",
                    "{dev},raw,echo=0,b115200,cs8,parenb=0,cstopb=0,clocal=1,crtscts=0"},
                   "socat " + version_of("socat") + " `-b1024`, raw relay"});
    all.push_back({"cat-raw", Preset::raw, true, which("cat"), {}, "two cats, both ptys raw"});
    all.push_back({"cat-line",
                   Preset::line,
                   true,
                   which("cat"),
                   {},
                   "two cats, ptys set as linetap sets them"});
    // Not run unless named: they tell the cost of the design's parts apart.
    std::vector<Program> extra;
    extra.push_back({"dd-line-1k",
                     Preset::line,
                     true,
                     which("dd"),
                     {"bs=1024", "status=none"},
                     "two dd with 1024-byte reads, ptys set as linetap sets them"});
    extra.push_back({"socat-line",
                     Preset::line,
                     false,
                     which("socat"),
                     {"-b1024", "-", "{dev}"},
                     "socat `-b1024` relaying, ptys set as linetap sets them"});
    // Being named only puts an extra program on the list; it still goes through the same selection
    // and the same check for its binary below.
    for (const Program &p : extra)
        if (c.only.count(p.name))
            all.push_back(p);

    std::vector<Program> progs;
    std::vector<std::string> skipped;
    for (const Program &p : all) {
        if (!c.only.empty() && !c.only.count(p.name))
            continue;
        // A missing program is no error: it is noted on stderr and in the report, and the others
        // run without it. Only when none is left does main give up.
        if (p.bin.empty() || access(p.bin.c_str(), X_OK) != 0) {
            skipped.push_back(
                p.name + ": skipped, " +
                (p.bin.empty() ? std::string("not installed") : p.bin + " not found"));
            fprintf(stderr, "%s\n", skipped.back().c_str());
            continue;
        }
        progs.push_back(p);
    }
    if (progs.empty()) {
        fprintf(stderr, "nothing to run\n");
        return 2;
    }

    // Rounds interleave the programs, so that a shared machine's noise falls on all alike.
    std::map<std::string, std::vector<Sample>> samples;
    bool bad = false;
    for (int round = 0; round < c.rounds; round++) {
        std::vector<Sample> got = round_of(progs, c, static_cast<unsigned>(round));
        // round_of returns its samples in the order of progs, whatever order it ran them in, so
        // the index fits both.
        for (size_t i = 0; i < progs.size(); i++) {
            const Program &p = progs[i];
            const Sample &s = got[i];
            fprintf(stderr, "round %d %-17s start %6s ms  %s/%s MiB/s%s%s\n", round + 1,
                    p.name.c_str(), num(s.startup_ms, 2).c_str(), num(s.mib_s[d2c], 1).c_str(),
                    num(s.mib_s[c2d], 1).c_str(), s.lost[d2c] || s.lost[c2d] ? "  LOST BYTES" : "",
                    s.failure.empty() ? "" : ("  FAILED: " + s.failure).c_str());
            if (!s.failure.empty() || s.lost[d2c] || s.lost[c2d])
                bad = true;
            // Failed rounds are stored too, which keeps the position in the vector equal to the
            // round; the lists at the end count on that when they print i + 1.
            samples[p.name].push_back(s);
        }
    }

    auto col = [&](const std::string &name, auto get) {
        std::vector<double> v;
        for (const Sample &s : samples[name])
            v.push_back(get(s));
        return stat(v);
    };
    // When cat-line was left out or skipped there is nothing to compare with; lim then yields NAN,
    // and ratio() turns that into no text.
    const std::string limit = samples.count("cat-line") ? "cat-line" : "";

    std::ostringstream md;
    md << "## Benchmark\n\n";
    md << "Machine: " << machine() << ".  \n";
    md << "Run: " << c.rounds
       << " rounds; in each, every program on a fresh pty pair as the device "
          "with its console on a second pty that is its controlling terminal, all at 115200 8N1, no "
          "flow control, no echo. Floods of "
       << num(static_cast<double>(c.flood) / (1 << 20), c.flood < (1u << 20) ? 2 : 0)
       << " MiB (at most " << num(c.flood_limit, 1)
       << " s of writing) each way, one program after the other, "
          "each round starting with the next, "
       << c.floods << (c.floods == 1 ? " pass" : " passes")
       << "; each flood checked by length "
          "and checksum; then "
       << c.trips << " keystrokes each way, taking turns between the programs; then "
       << num(c.idle, 1) << " s idle, all at once; start-up is the median of " << c.startups
       << " spawns, from fork to the first byte relayed.\n\n";
    md << "Programs: ";
    for (size_t i = 0; i < progs.size(); i++)
        md << (i ? "; " : "") << "**" << progs[i].name << "**: " << progs[i].about;
    md << ".\n\n";
    for (const std::string &s : skipped)
        md << "- " << s << "\n";
    if (!skipped.empty())
        md << "\n";

    md << "Medians over the rounds";
    if (!limit.empty())
        md << "; in brackets the ratio to **" << limit
           << "**, the limit for linetap's line settings";
    md << ".\n\n";
    md << "| program | MiB/s dev→con | MiB/s con→dev | CPU ms/MiB dev→con | CPU ms/MiB con→dev "
          "| key con→dev µs p50 / p99 | key dev→con µs p50 / p99 | idle CPU µs | idle wake-ups "
          "| peak RSS KiB | binary KiB | start-up ms |\n";
    md << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
    auto lim = [&](auto get) { return limit.empty() ? NAN : col(limit, get).med; };
    for (const Program &p : progs) {
        const std::string &n = p.name;
        md << "| " << n;
        for (Dir d : {d2c, c2d}) {
            Stat s = col(n, [d](const Sample &x) { return x.mib_s[d]; });
            // Counts rounds with a loss, not bytes: "lost bytes 2/7" means two of seven rounds
            // lost something. The bytes themselves are in the list at the end.
            int lost = 0;
            for (const Sample &x : samples[n])
                lost += x.lost[d];
            md << " | " << num(s.med, 1)
               << ratio(s.med, lim([d](const Sample &x) { return x.mib_s[d]; }));
            if (lost)
                md << " **lost bytes " << lost << "/" << samples[n].size() << "**";
        }
        for (Dir d : {d2c, c2d}) {
            auto get = [d](const Sample &x) { return x.cpu_ms_per_mib[d]; };
            Stat s = col(n, get);
            md << " | " << num(s.med, 2) << ratio(s.med, lim(get));
        }
        // Keys go console to device first, the reverse of the flood columns; the loop order has to
        // match the heading, here and in the tables below.
        for (Dir d : {c2d, d2c}) {
            Stat a = col(n, [d](const Sample &x) { return x.lat_p50_us[d]; });
            Stat b = col(n, [d](const Sample &x) { return x.lat_p99_us[d]; });
            md << " | " << num(a.med, 0) << " / " << num(b.med, 0);
        }
        md << " | " << num(col(n, [](const Sample &x) { return x.idle_cpu_us; }).med, 0);
        md << " | " << num(col(n, [](const Sample &x) { return x.idle_wakeups; }).med, 0);
        md << " | " << num(col(n, [](const Sample &x) { return x.hwm_kib; }).med, 0);
        md << " | " << num(static_cast<double>(file_size(p.bin)) / 1024, 1);
        md << " | " << num(col(n, [](const Sample &x) { return x.startup_ms; }).med, 2);
        md << " |\n";
    }

    md << "\nRange over the rounds (lowest–highest).\n\n";
    md << "| program | MiB/s dev→con | MiB/s con→dev | CPU ms/MiB dev→con | CPU ms/MiB con→dev "
          "| key con→dev µs p50 | key dev→con µs p50 | idle CPU µs | idle wake-ups "
          "| peak RSS KiB | start-up ms |\n";
    md << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
    for (const Program &p : progs) {
        const std::string &n = p.name;
        md << "| " << n;
        for (Dir d : {d2c, c2d})
            md << " | " << range(col(n, [d](const Sample &x) { return x.mib_s[d]; }), 1);
        for (Dir d : {d2c, c2d})
            md << " | " << range(col(n, [d](const Sample &x) { return x.cpu_ms_per_mib[d]; }), 2);
        for (Dir d : {c2d, d2c})
            md << " | " << range(col(n, [d](const Sample &x) { return x.lat_p50_us[d]; }), 0);
        md << " | " << range(col(n, [](const Sample &x) { return x.idle_cpu_us; }), 0);
        md << " | " << range(col(n, [](const Sample &x) { return x.idle_wakeups; }), 0);
        md << " | " << range(col(n, [](const Sample &x) { return x.hwm_kib; }), 0);
        md << " | " << range(col(n, [](const Sample &x) { return x.startup_ms; }), 2);
        md << " |\n";
    }

    md << "\nWhere the time goes (medians): the program's wake-ups (context switches) per MiB "
          "under flood, and its CPU time per keystroke.\n\n";
    md << "| program | wake-ups/MiB dev→con | wake-ups/MiB con→dev | CPU µs/key con→dev "
          "| CPU µs/key dev→con |\n|---|--:|--:|--:|--:|\n";
    for (const Program &p : progs) {
        md << "| " << p.name;
        for (Dir d : {d2c, c2d})
            md << " | "
               << num(col(p.name, [d](const Sample &x) { return x.wakeups_per_mib[d]; }).med, 0);
        for (Dir d : {c2d, d2c})
            md << " | "
               << num(col(p.name, [d](const Sample &x) { return x.key_cpu_us[d]; }).med, 1);
        md << " |\n";
    }

    bool failures = false;
    for (const Program &p : progs)
        for (size_t i = 0; i < samples[p.name].size(); i++)
            if (!samples[p.name][i].failure.empty()) {
                // The heading is written with the first entry, so a run without failures has no
                // empty section. The list of lost bytes does the same.
                if (!failures)
                    md << "\nFailed runs:\n\n";
                failures = true;
                md << "- " << p.name << ", round " << i + 1 << ": " << samples[p.name][i].failure
                   << "\n";
            }

    bool losses = false;
    for (const Program &p : progs)
        for (size_t i = 0; i < samples[p.name].size(); i++)
            for (Dir d : {d2c, c2d})
                if (samples[p.name][i].lost[d]) {
                    if (!losses)
                        md << "\nLost bytes:\n\n";
                    losses = true;
                    md << "- " << p.name << ", round " << i + 1 << ", " << dir_name[d] << ": "
                       << samples[p.name][i].loss[d] << "\n";
                }

    std::string text = md.str();
    // The report goes to stdout before the file is tried, so a path that cannot be opened costs
    // the exit status but not the results.
    fwrite(text.data(), 1, text.size(), stdout);
    if (!c.out.empty()) {
        std::ofstream f(c.out);
        f << text;
        if (!f) {
            fprintf(stderr, "cannot write %s\n", c.out.c_str());
            return 2;
        }
    }
    // Without --strict, failures and lost bytes show up only in the report and the status stays 0.
    return c.strict && bad ? 1 : 0;
}
