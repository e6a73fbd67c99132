// Load and faults: floods both ways at once with the menu opened on the way, the device hung
// up in the middle, and the sweep: end signals at random points of the moments that
// tests/ends.cpp lists.
#include "flood.h"
#include "harness.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <tuple>

using namespace harness;

namespace
{

TEST(Load, SixteenMebibytesEachWayAtOnceWithTheMenuOnTheWay)
{
    const size_t n = 16u << 20;
    const int menus = 4;
    std::string from_remote = flood::bytes(n, 11), keys = flood::bytes(n, 12);
    // Ctrl+T and "9" at a few points of the typed stream: the menu opens and closes while
    // both floods run; the two keys themselves never reach the device.
    std::string typed;
    for (int i = 0; i < menus; i++)
        typed += keys.substr(i * n / menus, n / menus) + "\x14"
                                                         "9";
    Session r;
    ASSERT_TRUE(r.wait_ready());
    std::string dev, out;
    {
        flood::Pump remote(r.dev_master(), from_remote), console(r.con_master(), typed);
        const size_t screens = menus * (MAIN.size() + LEAVING.size());
        EXPECT_TRUE(flood::wait_sizes(r, n, n + screens)) << "the run ended early";
        dev = r.device().now();
        out = r.out().now();
    }
    ASSERT_EQ(dev.size(), n) << "typed bytes reached the device";
    EXPECT_EQ(checksum(dev), checksum(keys)) << flood::first_difference(dev, keys);
    EXPECT_EQ(flood::remove_all(out, MAIN), static_cast<size_t>(menus));
    EXPECT_EQ(flood::remove_all(out, LEAVING), static_cast<size_t>(menus));
    EXPECT_EQ(checksum(out), checksum(from_remote)) << flood::first_difference(out, from_remote);
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
}

// The adapter is pulled while data flows both ways: the relay ends, both terminals are
// given back as far as they still exist, status 0.
TEST(Faults, DeviceHungUpInTheMiddleOfATransfer)
{
    Session r;
    ASSERT_TRUE(r.wait_ready());
    flood::Pump remote(r.dev_master(), flood::bytes(1 << 16, 21), true);
    flood::Pump console(r.con_master(), flood::bytes(1 << 16, 22, true), true);
    ASSERT_TRUE(r.out().until([](const std::string &s) { return s.size() > (1u << 18); }));
    ASSERT_TRUE(r.device().until([](const std::string &s) { return s.size() > (1u << 18); }));
    remote.stop();
    r.hangup_device();
    EXPECT_EQ(r.wait_exit(10s), 0);
    console.stop();
    expect_console_restored(r);
}

// 50 runs of a moment, ten at a time, each ended at a random point of it (tests/ends.cpp
// says which moments and what each end must leave).
void fifty_runs(const Moment &m, int sig)
{
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 10; w++)
        workers.emplace_back([&] {
            // After the first failed run the others would only repeat it, slowly.
            for (int i; !::testing::Test::HasFailure() && (i = next++) < 50;) {
                SCOPED_TRACE("run " + std::to_string(i));
                end_at(m, sig, static_cast<unsigned>(sig * 1000 + i + 1));
            }
        });
    for (std::thread &t : workers)
        t.join();
}

std::vector<size_t> swept()
{
    std::vector<size_t> v;
    for (size_t i = 0; i < moments.size(); i++)
        if (moments[i].sweep)
            v.push_back(i);
    return v;
}

class EndSignal : public ::testing::TestWithParam<std::tuple<size_t, int>>
{
};

TEST_P(EndSignal, FiftyRunsAtRandomPoints)
{
    fifty_runs(moments[std::get<0>(GetParam())], std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Sweep, EndSignal,
                         ::testing::Combine(::testing::ValuesIn(swept()),
                                            ::testing::ValuesIn(end_signals)),
                         MomentCase());

// Where a paste beyond the bound meets a stopped line, the menu's exit must answer too, and
// leave no key of the paste in the console for the shell.
TEST(Sweep, MenuExitAfterAPasteBeyondTheBound) { fifty_runs(moment("held_full"), 0); }

} // namespace
