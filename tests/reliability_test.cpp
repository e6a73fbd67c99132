// The faults that the plain reading of the design leaves open: short and interrupted writes,
// interrupted waits and reads, and a device descriptor beyond select's set. (An out-of-range bit
// rate is in the refusals table; a signal at the console's switch and one after the restore
// are among the end signals' moments, tests/ends.cpp.)
#include "flood.h"
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/select.h>
#include <unistd.h>

using namespace harness;

namespace
{

std::map<std::string, long> read_counts(const std::string &path)
{
    std::map<std::string, long> m;
    std::ifstream in(path);
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq != std::string::npos)
            m[tok.substr(0, eq)] = std::stol(tok.substr(eq + 1));
    }
    return m;
}

// Every write is cut short, interrupted or told to wait now and then, every wait and read
// is interrupted now and then: a mebibyte each way still arrives whole and in order, and the
// run ends through the menu as usual.
TEST(Faults, ShortAndInterruptedCallsLoseNothing)
{
    const size_t n = 1 << 20;
    std::string from_remote = flood::bytes(n, 1), typed = flood::bytes(n, 2);
    TempFile counts_file;
    const std::string &counts = counts_file.path;
    Options o;
    o.preload = flood::shim();
    o.env = {"LINETAP_FAULTS=3 5 7 4 5", "LINETAP_FAULTS_OUT=" + counts};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    {
        flood::Pump remote(r.dev_master(), from_remote), keys(r.con_master(), typed);
        EXPECT_TRUE(flood::wait_sizes(r, n, n)) << "the run ended early";
        std::string dev = r.device().now(), out = r.out().now();
        EXPECT_EQ(checksum(dev), checksum(typed)) << flood::first_difference(dev, typed);
        EXPECT_EQ(checksum(out), checksum(from_remote))
            << flood::first_difference(out, from_remote);
    }
    r.type("\x14");
    ASSERT_TRUE(
        r.out().until([&](const std::string &s) { return s.size() >= n + MAIN.size(); }, 10s));
    r.type("8");
    EXPECT_EQ(r.wait_exit(10s), 0);
    EXPECT_TRUE(r.out().wait(n + MAIN.size() + 1, 2s) == from_remote + MAIN + "\n");
    EXPECT_EQ(r.device().now().size(), n) << "nothing of the menu keys reached the device";
    expect_console_restored(r);

    auto c = read_counts(counts);
    unlink(counts.c_str());
    for (const char *kind : {"short", "eintr", "eagain", "select", "read"})
        EXPECT_GT(c[kind], 10) << kind << " faults were injected";
}

// A descriptor from FD_SETSIZE up cannot go into select's set: refused before any terminal
// is touched. One below it still relays.
// Standard output a non-blocking pipe that is not read for a while: the relay waits for it,
// asleep, and loses nothing once it is read again.
TEST(Faults, NonBlockingOutputNotReadIsWaitedForAsleep)
{
    Options o;
    o.stdout_nonblock = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    r.pause_out(true);
    // More than a pipe holds, less than the pipe and the line together.
    std::string sent = flood::bytes(70 * 1024, 81);
    r.remote(sent);
    EXPECT_TRUE(r.wait_idle()) << "the program sleeps while the pipe is full";
    r.pause_out(false);
    EXPECT_TRUE(r.out().until([&](const std::string &s) { return s.size() >= sent.size(); }));
    EXPECT_EQ(checksum(r.out().now()), checksum(sent))
        << flood::first_difference(r.out().now(), sent);
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
}

TEST(DeviceDescriptor, AtFdSetSizeRefused)
{
    Options o;
    o.fd_floor = FD_SETSIZE;
    Session r(o);
    expect_refused(r, cannot_open);
}

TEST(DeviceDescriptor, JustBelowFdSetSizeRelays)
{
    Options o;
    o.fd_floor = FD_SETSIZE - 1;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    bool on_top = false;
    for (const Call &c : r.calls())
        on_top |= c.path == r.dev_path() && c.fd == FD_SETSIZE - 1;
    if (!preload_reaches()) {
        // Unseen by the recorder: the descriptor as the kernel lists it.
        on_top = fd_target(r.pid(), FD_SETSIZE - 1) == r.dev_path();
    }
    EXPECT_TRUE(on_top) << "the device got the last descriptor of the set";
    r.remote("from the line");
    EXPECT_EQ(r.out().wait(13), "from the line");
    r.type("typed");
    EXPECT_EQ(r.device().wait(5), "typed");
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
}

} // namespace
