// Bytes that cross a descriptor, collected by a reader thread, and the waits on them: a wait
// runs out only after a spell with nothing new, so a slow machine is no failure.
#include "streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace harness
{

void start_reader(int fd, Stream &s)
{
    s.thread = std::thread([fd, &s] {
        char buf[65536];
        while (!s.stop) {
            if (s.paused) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 10);
            if (r <= 0)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            std::lock_guard<std::mutex> g(s.m);
            if (n <= 0) {
                // A pty master reads EIO while no slave is open; that is no end for a device
                // that linetap may open again, so only a pipe's end closes the stream.
                if (n < 0 && errno == EIO) {
                    s.cv.notify_all();
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                s.closed = true;
                s.cv.notify_all();
                return;
            }
            s.data.append(buf, static_cast<size_t>(n));
            s.cv.notify_all();
        }
    });
}

void stop_reader(Stream &s)
{
    s.stop = true;
    if (s.thread.joinable())
        s.thread.join();
}

bool write_full(int fd, const std::string &bytes, ms limit)
{
    using clock = std::chrono::steady_clock;
    auto moved = clock::now();
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (clock::now() - moved >= limit)
                return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        if (n <= 0)
            throw std::runtime_error("write: " + std::string(strerror(errno)));
        off += static_cast<size_t>(n);
        moved = clock::now();
    }
    return true;
}

bool wait_quiet(Stream &s, std::unique_lock<std::mutex> &g, const std::function<bool()> &done,
                ms limit, ms longest)
{
    using clock = std::chrono::steady_clock;
    auto start = clock::now(), moved = start;
    auto last = start + std::max<ms>(12 * limit, longest);
    size_t seen = s.data.size();
    for (;;) {
        if (done())
            return true;
        if (s.data.size() != seen) {
            seen = s.data.size();
            moved = clock::now();
        }
        auto until = std::min(moved + limit, last);
        if (clock::now() >= until)
            return false;
        s.cv.wait_until(g, until);
    }
}

} // namespace harness
