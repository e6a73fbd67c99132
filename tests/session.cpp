// Runs the real linetap binary with a pty pair for the serial device and a second pty as its
// console and controlling terminal (or as a job of a stand-in shell), and records every stream.
#include "session.h"

#include "harness.h" // the prompt
#include "procfs.h"
#include "terminal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program in a forked child with its standard streams on a pty, pipes or files, and lets
// a test type at it, wait for its output and collect its exit status. The constructor sets up the
// terminals, forks, and starts one reader per stream it listens to; the readers fill the Stream
// buffers that the View methods examine under each stream's lock. Other waits poll the process, a
// terminal or the recorder's log. The waits share stalled_, set by ran_out at the first time-out,
// so that later ones stop waiting. The exit status can be reaped only once, so it is kept in
// status_.
extern char **environ;

namespace harness
{

// The C library refuses the signals it keeps for itself (32 up to SIGRTMIN); the kernel's own
// call sets them. Ignoring needs no restorer, so the record's layout is the generic one, but
// for mips's: its flags (an int) first, and a mask of 128 signals, the only size it takes.
static void ignore_reserved(int sig)
{
#ifdef __mips__
    struct {
        unsigned int flags;
        void (*handler)(int);
        unsigned long mask[128 / 8 / sizeof(long)];
    } ign{0, SIG_IGN, {}};
#else
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } ign{SIG_IGN, 0, nullptr, 0};
#endif
    if (syscall(SYS_rt_sigaction, sig, &ign, nullptr, sizeof ign.mask) != 0)
        _exit(126);
}

std::vector<std::string> line_args(const std::string &dev, const std::string &b,
                                   const std::string &d, const std::string &p, const std::string &s,
                                   const std::string &f, const std::string &e)
{
    return {dev, "-b", b, "-d", d, "-p", p, "-s", s, "-f", f, "-e", e};
}

// The stand-in shell's `fg`, on SIGUSR1: the job gets the console, then a continue.
static int shell_con = -1;
// Statics, because a signal handler is given no context. They are set only in the forked shell,
// before its handlers are installed; in the test process they stay -1.
static pid_t shell_job = -1;
static void shell_fg(int)
{
    // The console comes first: a job continued while still in the background would be stopped
    // again by SIGTTIN at its next read. The negative pid addresses the whole process group.
    tcsetpgrp(shell_con, shell_job);
    kill(-shell_job, SIGCONT);
}
// On SIGUSR2, the console to the shell (value 0), as at a job's stop, or to the job (1), as a
// shell's fg of a job that runs does: without a continue.
static void shell_console(int, siginfo_t *si, void *)
{
    tcsetpgrp(shell_con, si->si_value.sival_int ? shell_job : getpgrp());
}

Session::Session(Options o)
{
    stdout_to_pty_ = o.stdout_to_pty;
    if (o.with_device)
        open_pty(dev_master_, dev_slave_, dev_path_);
    if (o.with_device && o.device_termios)
        tcsetattr(dev_slave_, TCSANOW, &*o.device_termios);
    open_pty(con_master_, con_slave_, con_path_);
    termios cooked = o.console_termios ? *o.console_termios : cooked_console();
    tcsetattr(con_slave_, TCSANOW, &cooked);
    if (o.setup)
        o.setup(dev_slave_, con_slave_);
    con_before_ = get_termios(con_slave_);
    if (o.with_device)
        dev_before_ = get_termios(dev_slave_);

    int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, in_p[2] = {-1, -1};
    if (o.stdin_pipe && pipe2(in_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (!o.stdout_to_pty && pipe2(out_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (!o.stderr_to_pty && pipe2(err_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    std::vector<std::string> args = o.bin.empty() ? command() : std::vector<std::string>{o.bin};
    for (const std::string &a : o.args)
        args.push_back(a == "{dev}" ? dev_path_ : a == "{con}" ? con_path_ : a);
    std::string stdin_file = o.stdin_file == "{dev}" ? dev_path_ : o.stdin_file;
    console_in_ = !o.stdin_pipe && stdin_file.empty();
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    if (o.record) {
        env.push_back("LD_PRELOAD=" + recorder() + (o.preload.empty() ? "" : ":" + o.preload));
        env.push_back("LINETAP_TERMREC_OUT=" + rec_.path);
    } else if (!o.preload.empty()) {
        env.push_back("LD_PRELOAD=" + o.preload);
    }
    for (const std::string &e : o.env)
        env.push_back(e);
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int job_p[2] = {-1, -1};
    if (o.job != Options::Job::none && pipe2(job_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork");
    if (pid_ == 0) {
        // As a shell would start it: a session of its own with the console as its terminal.
        setsid();
        int con = open(con_path_.c_str(), O_RDWR | (o.no_ctty ? O_NOCTTY : 0));
        if (con < 0)
            _exit(126);
        if (!o.no_ctty)
            ioctl(con, TIOCSCTTY, 0);
        if (o.orphaned_background) {
            // The program leads a group whose parent is in another session: orphaned. A
            // child in a group of its own takes the console, and goes when the program does.
            pid_t front = fork();
            if (front < 0)
                _exit(126);
            if (front == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                setpgid(0, 0);
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(con, getpid());
                for (;;)
                    pause();
            }
            while (tcgetpgrp(con) != front)
                usleep(1000);
        }
        int in = o.stdin_pipe ? in_p[0] : con;
        if (!stdin_file.empty()) {
            in = open(stdin_file.c_str(), O_RDONLY);
            if (in < 0)
                _exit(126);
        }
        dup2(in, 0);
        dup2(o.stdout_to_pty ? con : out_p[1], 1);
        if (!o.stdout_file.empty()) {
            int out = open(o.stdout_file.c_str(), O_WRONLY | O_TRUNC);
            if (out < 0)
                _exit(126);
            dup2(out, 1);
            close(out);
        }
        if (o.stdout_file_limit >= 0) {
            rlimit l{static_cast<rlim_t>(o.stdout_file_limit),
                     static_cast<rlim_t>(o.stdout_file_limit)};
            setrlimit(RLIMIT_FSIZE, &l);
        }
        if (o.console_nonblock)
            fcntl(con, F_SETFL, fcntl(con, F_GETFL) | O_NONBLOCK);
        if (o.stdout_nonblock)
            fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
        dup2(o.stderr_to_pty ? con : err_p[1], 2);
        if (o.job != Options::Job::none) {
            // The stand-in shell: it reports the job's pid, waits for its end (a stop is no
            // end) and reports its status. A hang-up of the console must not end it first.
            signal(SIGHUP, SIG_IGN);
            pid_t job = fork();
            if (job < 0)
                _exit(126);
            if (job > 0) {
                setpgid(job, job);
                shell_con = con;
                shell_job = job;
                signal(SIGTTOU, SIG_IGN);
                signal(SIGUSR1, shell_fg);
                struct sigaction sa {
                };
                sa.sa_sigaction = shell_console;
                sa.sa_flags = SA_SIGINFO;
                sigaction(SIGUSR2, &sa, nullptr);
                if (o.job == Options::Job::foreground)
                    tcsetpgrp(con, job);
                if (write(job_p[1], &job, sizeof job) != sizeof job)
                    _exit(126);
                int st = 0;
                while (waitpid(job, &st, 0) < 0 && errno == EINTR) {
                }
                if (write(job_p[1], &st, sizeof st) != sizeof st)
                    _exit(126);
                _exit(0);
            }
            setpgid(0, 0);
            if (o.job == Options::Job::foreground) {
                // Either side may come first; the job's own call must not stop it.
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(con, getpid());
            }
        }
        closefrom(3);
        if (o.fd_floor > 3) {
            // Room above the floor, so that the program's own open lands there.
            rlim_t need = static_cast<rlim_t>(o.fd_floor) + 64;
            rlimit now{};
            getrlimit(RLIMIT_NOFILE, &now);
            rlimit lim{need, now.rlim_max > need ? now.rlim_max : need};
            if (now.rlim_cur < need && setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(126);
            int null = open("/dev/null", O_RDONLY);
            for (int fd = 3; fd < o.fd_floor; fd++)
                if (fd != null && dup2(null, fd) < 0)
                    _exit(126);
        }
        for (int fd : o.closed)
            close(fd);
        // No core files from the signals that tests send.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : o.blocked)
            sigaddset(&mask, sig);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        for (int sig : o.ignored)
            if (signal(sig, SIG_IGN) == SIG_ERR)
                ignore_reserved(sig);
        // Last, once every descriptor is in place: root would pass every permission check.
        if (o.unprivileged && getuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (job_p[0] >= 0) {
        close(job_p[1]);
        shell_ = pid_;
        job_r_ = job_p[0];
        pid_t job = -1;
        if (read(job_r_, &job, sizeof job) != sizeof job)
            throw std::runtime_error("the stand-in shell did not start the job");
        pid_ = job;
    }
    if (in_p[0] >= 0) {
        close(in_p[0]);
        in_w_ = in_p[1];
        fcntl(in_w_, F_SETFL, fcntl(in_w_, F_GETFL) | O_NONBLOCK);
    }
    if (out_p[1] >= 0) {
        close(out_p[1]);
        out_r_ = out_p[0];
        start_reader(out_r_, out_s_);
    }
    if (err_p[1] >= 0) {
        close(err_p[1]);
        err_r_ = err_p[0];
        start_reader(err_r_, err_s_);
    }
    // Non-blocking, so that a write into a queue the program no longer empties cannot hang.
    for (int fd : {dev_master_, con_master_})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (dev_master_ >= 0)
        start_reader(dev_master_, dev_s_);
    start_reader(con_master_, con_s_);
}

Session::~Session()
{
    // With a status already collected the pid may belong to another process, so nothing is killed.
    // For a job, the program is killed and the shell, which then finishes, is reaped.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(shell_ > 0 ? shell_ : pid_, &st, 0);
    }
    if (job_r_ >= 0)
        close(job_r_);
    if (in_w_ >= 0)
        close(in_w_);
    // The readers stop before their descriptors close, so that none reads from a number that has
    // been reused. stop_reader must accept a stream that was never started or was already stopped
    // by a hang-up method.
    for (Stream *s : {&dev_s_, &out_s_, &err_s_, &con_s_})
        stop_reader(*s);
    for (int fd : {dev_master_, dev_slave_, con_master_, con_slave_, out_r_, err_r_})
        if (fd >= 0)
            close(fd);
}

Stream &Session::out_stream() { return stdout_to_pty_ ? con_s_ : out_s_; }

void Session::type(const std::string &bytes)
{
    // After a time-out the write gets no waiting time, and ran_out stays silent. feed and remote
    // work the same way.
    ms limit = stalled_ ? 0ms : 5000ms;
    if (!write_full(con_master_, bytes, limit))
        ran_out("the console to take the keys typed", limit, "");
}

void Session::feed(const std::string &bytes)
{
    ms limit = stalled_ ? 0ms : 5000ms;
    if (in_w_ < 0 || !write_full(in_w_, bytes, limit))
        ran_out("the standard input pipe to take the bytes fed", limit, "");
}

void Session::close_stdin()
{
    if (in_w_ >= 0)
        close(in_w_);
    in_w_ = -1;
}

void Session::remote(const std::string &bytes)
{
    ms limit = stalled_ ? 0ms : 5000ms;
    if (!write_full(dev_master_, bytes, limit))
        ran_out("the device to take the bytes sent", limit, "");
}

void Session::ran_out(const char *what, ms limit, const std::string &have)
{
    // A zero limit is a probe, not a wait, so it neither fails the test nor marks the session
    // stalled.
    if (stalled_ || limit.count() == 0)
        return;
    stalled_ = true;
    siginfo_t si{};
    // WNOWAIT leaves the status in place for wait_exit to collect. With WNOHANG the call also
    // succeeds when nothing has ended, leaving si_pid 0, hence the comparison.
    bool ended = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 si.si_pid == pid_;
    // Keeps the last 48 bytes: of 100 bytes held, those from offset 52 on.
    std::string tail = have.size() > 48 ? have.substr(have.size() - 48) : have;
    ADD_FAILURE() << "Timed out: " << limit.count()
                  << " ms passed without progress while waiting for " << what << "; the program "
                  << (ended || status_ ? "has ended" : "is still running") << "; " << have.size()
                  << " bytes arrived, the last ones [" << hex(tail)
                  << "]. The rest of this test's waits give up at once.";
}

bool Session::View::hold(const std::function<bool()> &done, ms limit, std::string &have)
{
    // done runs with this lock held, so it must read the stream's data directly; calling a View
    // method on the same stream from it would lock the mutex twice. The copy in have is made under
    // the lock too, so it matches what done last saw.
    std::unique_lock<std::mutex> g(s_.m);
    bool ok = wait_quiet(s_, g, done, r_.stalled_ ? 0ms : limit);
    have = s_.data;
    return ok;
}

std::string Session::View::wait(size_t n, ms limit)
{
    std::string have;
    // A stream that closes early also ends the wait, without a failure, so the result may be
    // shorter than n. SIZE_MAX is never reached, which leaves the close as the only way to finish.
    if (!hold([&] { return s_.data.size() >= n || s_.closed; }, limit, have)) {
        std::string what = n == SIZE_MAX ? std::string(name_) + " to end"
                                         : std::to_string(n) + " bytes on " + name_;
        r_.ran_out(what.c_str(), limit, have);
    }
    return have;
}

// Only pred ends this wait successfully; the end of the stream does not count. pred gets the data
// as its argument and must not call back into a View of this stream.
bool Session::View::until(const std::function<bool(const std::string &)> &pred, ms limit)
{
    std::string have;
    bool done = hold([&] { return pred(s_.data); }, limit, have);
    if (!done)
        r_.ran_out((std::string("what the test expects on ") + name_).c_str(), limit, have);
    return done;
}

bool Session::View::starts(const std::string &want, ms limit)
{
    std::string have;
    // Done once it holds as much as want, or it ends, or a byte differs.
    bool done = hold(
        [&] {
            // Compares only the part both have. For want "abcd", "ab" matches so far and the wait
            // goes on, while "abX" differs at the third byte and ends it with false, without
            // failing the test.
            size_t k = std::min(s_.data.size(), want.size());
            return s_.data.size() >= want.size() || s_.closed ||
                   s_.data.compare(0, k, want, 0, k) != 0;
        },
        limit, have);
    if (done)
        return have.size() >= want.size() && have.compare(0, want.size(), want) == 0;
    r_.ran_out((std::to_string(want.size()) + " expected bytes on " + name_).c_str(), limit, have);
    return false;
}

bool Session::wait_ready(ms limit)
{
    // The banner is written before the console switches; the switch is the last tcsetattr on
    // the console before the relay, so wait for the recorder to have seen it. Where it sees
    // nothing, the console reads back in relay mode: break ignored, no signals, no lines.
    if (stalled_)
        return false;
    auto switched = [this] {
        // Standard input that is no terminal is not switched: the banner is the last sign.
        if (!preload_reaches() && !console_in_)
            return err().now().find(std::string(98, '*') + "\n\n") != std::string::npos;
        if (!preload_reaches()) {
            termios t = get_termios(con_slave_);
            return (t.c_iflag & IGNBRK) != 0 && (t.c_lflag & (ISIG | ICANON)) == 0;
        }
        // Descriptor 0 is what tells the console's switch from settings applied to the device. The
        // log is read afresh at each poll.
        for (const Call &c : calls())
            if (c.name == "tcsetattr" && c.fd == 0)
                return true;
        return false;
    };
    // A fixed deadline, unlike the stream waits, which new bytes prolong.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (switched())
            return true;
        siginfo_t si{};
        // A program that has ended will not switch any more. This returns false without ran_out,
        // so the session is not stalled and wait_exit can still report the status.
        if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            si.si_pid == pid_)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    ran_out("start-up to switch the console to relay mode", limit, err().now());
    return false;
}

std::optional<int> Session::wait_exit(ms limit)
{
    if (status_)
        return status_;
    if (stalled_)
        limit = 0ms;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(shell_ > 0 ? shell_ : pid_, &st, WNOHANG);
        // The shell writes the job's status before it exits, so once it is reaped the bytes are in
        // the pipe. They replace the shell's own status in st.
        if (r > 0 && shell_ > 0 && read(job_r_, &st, sizeof st) != sizeof st)
            throw std::runtime_error("the stand-in shell did not report the job's status");
        if (r > 0) {
            // An exit with 3 gives 3; a death by SIGTERM, signal 15, gives -15.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return status_;
        }
        // Checked after waitpid, so even a zero limit looks once.
        if (std::chrono::steady_clock::now() >= until) {
            ran_out("the program to end", limit, "");
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
}

char Session::state() const { return proc_state(pid_); }

// Running out here only returns false: the test does not fail by itself and the session does not
// become stalled.
bool Session::wait_state(char want, ms limit) const
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (state() != want) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Needs a session started as a job: otherwise shell_ is -1, which kill takes as every process it
// may signal.
void Session::foreground() { kill(shell_, SIGUSR1); }

bool Session::console_to(bool job)
{
    // The signal is handled at some later moment, so the wait below watches the terminal itself.
    // Both pids serve as group ids, since the shell leads its session and the job its own group.
    sigqueue(shell_, SIGUSR2, sigval{job ? 1 : 0});
    pid_t want = job ? pid_ : shell_;
    // A pty's master tells the slave's foreground group.
    return wait_for(
        [&] {
            pid_t front = -1;
            return ioctl(con_master_, TIOCGPGRP, &front) == 0 && front == want;
        },
        job ? "the job to have the console" : "the shell to have the console");
}

void Session::hangup_device()
{
    stop_reader(dev_s_);
    close(dev_master_);
    dev_master_ = -1;
}

void Session::hangup_console()
{
    stop_reader(con_s_);
    close(con_master_);
    con_master_ = -1;
}

// Concerns the pipe only. With its one reader gone, the program's next write there raises SIGPIPE
// or fails with EPIPE.
void Session::close_stdout_reader()
{
    stop_reader(out_s_);
    close(out_r_);
    out_r_ = -1;
}

void Session::pause_out(bool paused) { out_stream().paused = paused; }

std::vector<Call> Session::calls() const { return read_calls(rec_.path); }

std::vector<Call> Session::calls_on(const std::string &path) const
{
    // The qualifier is needed, because the member of the same name hides the free function.
    return harness::calls_on(calls(), path);
}

std::vector<Call> Session::sets_on(const std::string &path) const
{
    return sets_of(calls_on(path));
}

std::chrono::nanoseconds Session::cpu_time() const
{
    long long total = 0;
    for (const std::string &t : task_dirs(pid_))
        total += run_time_ns(t);
    return std::chrono::nanoseconds(total);
}

long Session::voluntary_switches() const
{
    std::vector<std::string> tasks = task_dirs(pid_);
    // -1 tells a process that is gone from one that has never slept; wait_idle refuses it, as two
    // readings of -1 would look like a steady count.
    if (tasks.empty())
        return -1;
    long total = 0;
    for (const std::string &t : tasks)
        total += proc_field(t + "/status", "voluntary_ctxt_switches");
    return total;
}

bool Session::wait_idle(ms limit)
{
    if (stalled_)
        return false;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        long before = voluntary_switches();
        std::this_thread::sleep_for(200ms);
        if (proc_state(pid_) == 'S' && voluntary_switches() == before && before >= 0)
            return true;
    }
    ran_out("the program to sleep with no wake-up for 200 ms", limit, "");
    return false;
}

bool Session::wait_for(const std::function<bool()> &state, const char *what, ms limit)
{
    // In a stalled session the state is still checked once, so a condition that already holds is
    // reported as true.
    if (stalled_)
        return state();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!state()) {
        if (std::chrono::steady_clock::now() >= until) {
            ran_out(what, limit, "");
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool Session::wait_device_programmed(ms limit)
{
    // Settings equal to the earlier ones leave no difference to read back, which is why the
    // prompt, on either output stream, counts as well.
    return wait_for(
        [this] {
            // Unseen by the recorder: the device reads back changed, or the prompt, written
            // once the line is programmed, has come.
            if (!preload_reaches())
                return differences(dev_before_, get_termios(dev_slave_)) != "" ||
                       err().now().find(prompt) != std::string::npos ||
                       out().now().find(prompt) != std::string::npos;
            return !sets_on(dev_path_).empty();
        },
        "start-up to program the device", limit);
}

bool Session::line_stopped() const
{
    pollfd p{dev_slave_, POLLOUT, 0};
    // With no waiting time, poll returns 0 when the slave cannot take output. An error or a
    // hang-up gives another value and so does not count as stopped.
    return poll(&p, 1, 0) == 0;
}

bool Session::stop_line()
{
    // 0x13 is XOFF. The slave's line discipline acts on it only while IXON is set; otherwise it
    // arrives as an ordinary byte and the wait runs out.
    remote("\x13");
    return wait_for([this] { return line_stopped(); }, "the remote's XOFF to stop the line");
}

} // namespace harness
