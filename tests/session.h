// Runs the real linetap binary with a pty pair for the serial device and a second pty as its
// console and controlling terminal, and records what crosses every stream.
#pragma once

#include "reclog.h"
#include "scratch.h"
#include "streams.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace harness
{

// A command line with all six settings, in the order the usage text gives them; "{dev}" stands
// for the device's slave path.
std::vector<std::string> line_args(const std::string &dev = "{dev}", const std::string &b = "9600",
                                   const std::string &d = "8", const std::string &p = "n",
                                   const std::string &s = "1", const std::string &f = "n",
                                   const std::string &e = "n");
struct Options {
    // Arguments after argv[0]; "{dev}" stands for the device's slave path.
    std::vector<std::string> args = line_args();
    bool stdout_to_pty = false;   // else a pipe, for exact bytes
    std::string stdout_file;      // when set, standard output goes to this file
    long stdout_file_limit = -1;  // when set, the largest file the program may write (RLIMIT_FSIZE)
    bool stdout_nonblock = false; // the pipe left O_NONBLOCK, as some parents leave it
    bool console_nonblock = false; // the console left O_NONBLOCK
    bool stderr_to_pty = false;    // else a pipe
    std::string stdin_file;        // when set, standard input comes from this file
    bool stdin_pipe = false;       // else standard input is a pipe that feed() writes
    bool no_ctty = false;          // a session without a controlling terminal, as setsid(1) starts
    bool unprivileged = false;     // run as nobody (65534, no groups) when the test runs as root
    bool with_device = true;
    std::vector<std::string> env; // extra NAME=value entries
    bool record = true;           // preload the recorder
    std::string bin;              // default: binary()
    // Settings given to the terminals before the start; the console default is cooked_console().
    std::optional<termios> device_termios;
    std::optional<termios> console_termios;
    std::string preload;      // more libraries preloaded after the recorder (':'-separated)
    int fd_floor = 0;         // when set, descriptors 3 to fd_floor-1 are taken at start
    std::vector<int> closed;  // standard descriptors closed at start, as <&- >&- 2>&- do
    std::vector<int> blocked; // signals blocked in the mask the program inherits
    std::vector<int> ignored; // signals the program inherits set to SIG_IGN
    // As a job of a shell: the session leader is a stand-in shell that starts the program in
    // a process group of its own, in the console's foreground or in the background.
    enum class Job { none, foreground, background } job = Job::none;
    // Given the device's and the console's slaves before the start.
    std::function<void(int dev, int con)> setup;
};

class Session
{
  public:
    explicit Session(Options o = Options());
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::string &dev_path() const { return dev_path_; }
    const std::string &con_path() const { return con_path_; }
    pid_t pid() const { return pid_; }
    int dev_master() const { return dev_master_; }
    int dev_slave() const { return dev_slave_; }
    int con_master() const { return con_master_; }
    int con_slave() const { return con_slave_; }
    // Both terminals as they read back before the program started.
    const termios &device_before() const { return dev_before_; }
    const termios &console_before() const { return con_before_; }

    void type(const std::string &bytes);   // keys typed on the console
    void remote(const std::string &bytes); // bytes sent by the remote system
    void feed(const std::string &bytes);   // bytes written into the standard input pipe
    void close_stdin();                    // its writer goes away: the end of input

    // One stream's bytes and waits: device() (bytes that left the device), out() (standard
    // output, or the console's output when it goes to the pty) and err() (standard error).
    class View
    {
      public:
        // Waits until the stream holds at least n bytes; returns all it holds. A limit is the
        // longest spell without a new byte that the wait sits out. The first wait that runs out
        // fails the test with what it waited for; every later wait of the session then gives up
        // at once, so a hung program costs one time-out, not one per step.
        std::string wait(size_t n, ms limit = 5000ms);
        // Waits until pred holds of what the stream holds.
        bool until(const std::function<bool(const std::string &)> &pred, ms limit = 5000ms);
        // Waits until the stream begins with want; false as soon as it cannot (a byte differs,
        // or the stream ends short), or when the limit runs out.
        bool starts(const std::string &want, ms limit = 5000ms);
        // All of it, once the program has ended and the stream is closed.
        std::string all() { return wait(SIZE_MAX); }
        // What it holds now.
        std::string now() { return wait(0, 0ms); }

      private:
        friend class Session;
        View(Session &r, Stream &s, const char *name) : r_(r), s_(s), name_(name) {}
        // Waits until done holds, under the stream's lock; have is what the stream holds then.
        bool hold(const std::function<bool()> &done, ms limit, std::string &have);
        Session &r_;
        Stream &s_;
        const char *name_;
    };
    View device() { return View(*this, dev_s_, "the device"); }
    View out() { return View(*this, out_stream(), "standard output"); }
    View err() { return View(*this, err_s_, "standard error"); }
    // Waits until startup has written the banner, so that relay mode is on.
    bool wait_ready(ms limit = 5000ms);

    // The program's state letter from /proc (R, S, T, Z...), '?' once it is gone.
    char state() const;
    bool wait_state(char want, ms limit = 5000ms) const;

    // A job's shell gives it the console and continues it, as `fg` does.
    void foreground();
    // A job's shell gives the console to the shell, as at the job's stop, or to the job, as
    // its fg of a job that runs does, without a continue; returns once it is done.
    bool console_to(bool job);

    // Exit status, or -(signal) if killed by a signal; nullopt on time-out.
    std::optional<int> wait_exit(ms limit = 5000ms);
    void hangup_device();        // closes the device's master, as a pulled adapter would
    void hangup_console();       // closes the console's master
    void close_stdout_reader();  // the reader of standard output goes away
    void pause_out(bool paused); // the reader of standard output stops reading, or goes on

    std::vector<Call> calls() const; // what the recorder saw so far
    std::vector<Call> calls_on(const std::string &path) const;
    // The records written (tcsetattr) to a path's terminal, in order: the device's or the
    // console's settings as the program applied them.
    std::vector<Call> sets_on(const std::string &path) const;

    // Total CPU time (user+system) of the program so far, from /proc/PID/task/*/schedstat.
    std::chrono::nanoseconds cpu_time() const;
    // Voluntary context switches of all the program's threads so far, from
    // /proc/PID/task/*/status: each is one wake-up after the program went to sleep.
    long voluntary_switches() const;
    // Waits until the program sleeps and its count of wake-ups holds still: it is idle.
    bool wait_idle(ms limit = 5000ms);
    // Waits until a state the test polls holds (a terminal's record, a count in /proc); runs
    // out, as the stream waits do, with what it waited for.
    bool wait_for(const std::function<bool()> &state, const char *what, ms limit = 10s);
    // Waits until the recorder has seen the device programmed (or, where it sees nothing, the
    // prompt that follows): from there on every end must put it back.
    bool wait_device_programmed(ms limit = 20s);
    // The remote sends XOFF; waits until the line has stopped: the device's slave has no room.
    bool stop_line();
    bool line_stopped() const;
    // Whether a wait of this session has run out.
    bool stalled() const { return stalled_; }

  private:
    void ran_out(const char *what, ms limit, const std::string &have);
    Stream &out_stream();

    std::string dev_path_, con_path_, stdin_path_;
    TempFile rec_; // the recorder's log
    int dev_master_ = -1, dev_slave_ = -1, con_master_ = -1, con_slave_ = -1;
    int out_r_ = -1, err_r_ = -1, in_w_ = -1;
    bool stdout_to_pty_ = false;
    bool console_in_ = true; // standard input is the console pty
    pid_t pid_ = -1;
    pid_t shell_ = -1; // the stand-in shell of a job, which reports the program's status
    int job_r_ = -1;   // where it reports it
    std::optional<int> status_;
    bool stalled_ = false;
    termios dev_before_{}, con_before_{};
    Stream dev_s_, out_s_, err_s_, con_s_;
};

} // namespace harness
