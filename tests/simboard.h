// Runs tools/linetap-sim, the simulated board, for the tests that need a far end that answers.
#pragma once

#include "procfs.h"
#include "streams.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace simboard
{

using ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

// LINETAP_SIM, or the build's tools/linetap-sim beside the tests folder.
inline std::string sim_binary()
{
    if (const char *p = getenv("LINETAP_SIM"); p && *p)
        return p;
    std::string dir = harness::self_exe();
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/tools/linetap-sim";
}

// The board process, started with the options given, and the slave path it printed.
class Board
{
  public:
    explicit Board(const std::vector<std::string> &options = {})
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::string bin = sim_binary();
        // Made before the fork: a test with threads must not allocate in the child.
        std::vector<char *> argv{const_cast<char *>(bin.c_str())};
        for (const std::string &o : options)
            argv.push_back(const_cast<char *>(o.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            // A test that dies (abort, a time-out's kill) takes its board with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(p[1], 1);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        // One line: the path.
        auto until = std::chrono::steady_clock::now() + 10s;
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd q{out_, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0)
                continue;
            if (read(out_, &c, 1) != 1)
                break;
            if (c == '\n')
                return;
            path_ += c;
        }
        throw std::runtime_error("the board printed no path: '" + path_ + "'");
    }
    ~Board()
    {
        if (!status_) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        close(out_);
    }
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &path() const { return path_; }
    pid_t pid() const { return pid_; }
    // Exit status, or -(signal); nullopt on time-out.
    std::optional<int> wait_exit(ms limit = 10000ms)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            else if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            else
                std::this_thread::sleep_for(2ms);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string path_;
    std::optional<int> status_;
};

// The other end of the line, as a program would open it; a thread collects what the board says.
class Line
{
  public:
    explicit Line(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("open " + path + ": " + strerror(errno));
        harness::start_reader(fd_, s_);
    }
    ~Line() { close_line(); }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    void send(const std::string &bytes)
    {
        if (!harness::write_full(fd_, bytes, 10s))
            throw std::runtime_error("write: the line took nothing for 10 s");
    }
    // The limit is the longest spell without a new byte: a board slowed by a busy machine
    // still answers a big input in time, a silent one fails soon.
    bool wait(const std::function<bool(const std::string &)> &pred, ms limit = 10000ms)
    {
        std::unique_lock<std::mutex> g(s_.m);
        return harness::wait_quiet(
            s_, g, [&] { return pred(s_.data); }, limit, 120s);
    }
    // The line's own end, for setting it up as a program would.
    int fd() const { return fd_; }
    std::string now()
    {
        std::lock_guard<std::mutex> g(s_.m);
        return s_.data;
    }
    void close_line()
    {
        harness::stop_reader(s_);
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    harness::Stream s_;
};

// The board names the release, which the build gives both of us from VERSION.
inline std::string greeting(const std::string &path)
{
    return "\nlinetap-sim " LINETAP_VERSION ": a simulated board on " + path +
           "\nType help for the commands.\nsim> ";
}

// What a board started with --crlf says for the text: each LF preceded by a CR.
inline std::string with_crlf(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c == '\n')
            s += '\r';
        s += c;
    }
    return s;
}

// What "flood K" sends before its summary: numbered lines of 64 bytes, the last one cut.
inline std::string flood_text(size_t kib)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    char head[16];
    for (size_t i = 0; s.size() < kib * 1024; i++) {
        snprintf(head, sizeof head, "%07zu ", i);
        s += head + alphabet.substr(0, 55) + "\n";
    }
    s.resize(kib * 1024);
    return s;
}

} // namespace simboard
