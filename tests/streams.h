// Bytes that cross a descriptor, collected by a reader thread into a growing buffer, and the
// waits on it that give up only once nothing new has come for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace harness
{

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A growing byte buffer filled by the reader thread.
struct Stream {
    std::mutex m;
    std::condition_variable cv;
    std::string data;
    bool closed = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false}; // the reader takes nothing for now
    std::thread thread;
};

// Starts the thread that reads fd into s until stop_reader; a pty master that reads EIO (no
// slave open) is not the stream's end, a pipe's end is.
void start_reader(int fd, Stream &s);
void stop_reader(Stream &s);
// With s.m held by g: waits for done, giving up once nothing new has come for limit (and at
// the latest after twelve limits, or longest, of steady trickle).
bool wait_quiet(Stream &s, std::unique_lock<std::mutex> &g, const std::function<bool()> &done,
                ms limit, ms longest = 60s);
// Writes all of bytes to fd; false when the other side has taken nothing for limit.
bool write_full(int fd, const std::string &bytes, ms limit);

} // namespace harness
