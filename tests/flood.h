// Bulk traffic for the load and fault tests: byte floods that pass both ptys unchanged, and
// pumps that write them from threads.
#pragma once

#include "harness.h"
#include "texts.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace flood
{

using namespace std::chrono_literals;

// Pseudo-random bytes without NL and CR (the device's ONLCR and ICRNL would change them),
// Ctrl+Q and Ctrl+S (the console's IXON takes them) and Ctrl+T (the menu key). With
// no_signal_keys, also without Ctrl+C, Ctrl+Z and Ctrl+Backslash: keys still typed after the
// console has its signal keys back would stop or kill the program on its way out.
inline std::string bytes(size_t n, uint32_t seed, bool no_signal_keys = false)
{
    std::string s;
    s.reserve(n);
    uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        unsigned char c = static_cast<unsigned char>(x >> 24);
        if (c == 0x0a || c == 0x0d || c == 0x11 || c == 0x13 || c == 0x14)
            continue;
        if (no_signal_keys && (c == 0x03 || c == 0x1a || c == 0x1c))
            continue;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

// Typed data for a line that the remote stops: also without tabs, since a pty's line
// discipline sends a tab on its own and does not look at the result, so a tab that meets the
// XOFF there is lost inside the kernel.
inline std::string keys(size_t n, uint32_t seed)
{
    std::string s = bytes(n, seed);
    for (char &c : s)
        if (c == '\t')
            c = ' ';
    return s;
}

// Writes its bytes to a pty master from a thread of its own, until all are written (or, with
// repeat, until stopped). The master is made non-blocking, so a stop is never held up by a
// full queue that nobody reads any more.
class Pump
{
  public:
    Pump(int fd, std::string data, bool repeat = false)
        : fd_(fd), data_(std::move(data)), repeat_(repeat)
    {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Pump() { stop(); }
    Pump(const Pump &) = delete;
    Pump &operator=(const Pump &) = delete;

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool done() const { return done_; }
    size_t written() const { return written_; }

  private:
    void run()
    {
        size_t off = 0;
        while (!stop_) {
            if (off == data_.size()) {
                if (!repeat_)
                    break;
                off = 0;
            }
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            size_t chunk = std::min<size_t>(data_.size() - off, 4096);
            ssize_t n = write(fd_, data_.data() + off, chunk);
            if (n > 0) {
                off += static_cast<size_t>(n);
                written_ += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break; // the other side is gone
            }
        }
        done_ = true;
    }

    int fd_;
    std::string data_;
    bool repeat_;
    std::atomic<bool> stop_{false}, done_{false};
    std::atomic<size_t> written_{0};
    std::thread thread_;
};

// Waits until the device has taken dev bytes and standard output out bytes; gives up when
// nothing new has come for 10 seconds (the program has ended short, or hangs).
inline bool wait_sizes(harness::Session &r, size_t dev, size_t out)
{
    auto at_least = [](size_t n) { return [n](const std::string &s) { return s.size() >= n; }; };
    return r.device().until(at_least(dev), 10s) && r.out().until(at_least(out), 10s);
}

// Where two long byte strings first differ, for a readable failure.
inline std::string first_difference(const std::string &got, const std::string &want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i) + ": got [" +
           harness::hex(got.substr(i, 16)) + "] want [" + harness::hex(want.substr(i, 16)) + "]";
}

// Removes every whole copy of text from s; returns how many there were.
inline size_t remove_all(std::string &s, const std::string &text)
{
    size_t count = 0, at = 0;
    while ((at = s.find(text, at)) != std::string::npos) {
        s.erase(at, text.size());
        count++;
    }
    return count;
}

inline std::string shim() { return harness::fault_shim(); }

} // namespace flood
