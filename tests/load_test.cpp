// Load and faults: floods both ways at once with the menu opened on the way, the device hung
// up in the middle, and end signals at random moments: of a busy relay, of an open menu, of a
// blocked start-up, of a stop in the background, of a continue, and of a stopped line.
#include "flood.h"
#include "harness.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <thread>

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

// The moments an end signal meets: a busy transfer, an open menu, the prompt's write blocked
// on a paused console, stopped in the background at the console's switch (the signal comes
// with the SIGCONT a shell's kill sends), just continued after a stop, and while the line is
// stopped: the remote's XOFF holds typed bytes back in the program, more keys may be on their
// way, and the end must not wait for a line that takes nothing; and while a paste beyond the
// bound of what is held meets a stopped line, where the menu's exit (sig 0) must answer too and
// no key of the paste may stay in the console for the shell.
enum class Moment {
    busy,
    menu,
    startup_blocked,
    stopped_in_background,
    stopped_and_continued,
    line_stopped,
    held_full
};

// Runs one session and ends it with sig at a moment drawn from seed.
void one_run(int sig, Moment when, unsigned seed)
{
    std::mt19937 rnd(seed);
    Options o;
    if (when == Moment::startup_blocked)
        o.setup = [](int, int con) { tcflow(con, TCOOFF); }; // Ctrl+S: the console takes no output
    if (when == Moment::line_stopped || when == Moment::held_full)
        o.args = {"{dev}", "-b", "9600", "-d", "8", "-p", "n", "-s", "1", "-f", "s", "-e", "n"};
    o.stderr_to_pty = when == Moment::startup_blocked;
    if (when == Moment::stopped_in_background)
        o.job = Options::Job::background;
    if (when == Moment::stopped_and_continued)
        o.job = Options::Job::foreground;
    Session r(o);
    std::optional<flood::Pump> remote, console;
    switch (when) {
    case Moment::busy:
        ASSERT_TRUE(r.wait_ready());
        remote.emplace(r.dev_master(), flood::bytes(1 << 15, seed), true);
        console.emplace(r.con_master(), flood::bytes(1 << 15, seed + 1, true), true);
        {
            size_t some = rnd() % (1u << 16);
            ASSERT_TRUE(r.out().until([&](const std::string &s) { return s.size() > some; }, 60s));
        }
        break;
    case Moment::menu: {
        ASSERT_TRUE(r.wait_ready());
        remote.emplace(r.dev_master(), flood::bytes(1 << 15, seed), true);
        // The main menu, or one of the submenus behind it, is open; the device data waits.
        const std::string T = "\x14";
        const std::pair<std::string, std::string> roads[] = {
            {T, MAIN}, {T + "2", BAUD}, {T + "4", PARITY}, {T + "7", ECHO_}};
        const auto &road = roads[rnd() % 4];
        r.type(road.first);
        const std::string &screen = road.second;
        ASSERT_TRUE(r.out().until(
            [&](const std::string &s) {
                return s.size() >= screen.size() &&
                       s.compare(s.size() - screen.size(), screen.size(), screen) == 0;
            },
            20s));
        break;
    }
    case Moment::startup_blocked: ASSERT_TRUE(r.wait_device_programmed()); break;
    case Moment::stopped_in_background:
        ASSERT_TRUE(r.wait_state('T', 20s)) << "stopped by SIGTTOU";
        break;
    case Moment::stopped_and_continued: {
        ASSERT_TRUE(r.wait_ready());
        remote.emplace(r.dev_master(), flood::bytes(1 << 15, seed), true);
        kill(r.pid(), SIGSTOP);
        ASSERT_TRUE(r.wait_state('T', 20s));
        termios cooked = cooked_console();
        tcsetattr(r.con_slave(), TCSANOW, &cooked); // the shell takes the console back
        kill(r.pid(), SIGCONT);
        break;
    }
    case Moment::line_stopped: {
        ASSERT_TRUE(r.wait_ready());
        ASSERT_TRUE(r.stop_line());
        // The menu's answer shows that the keys before it have been read: they are held.
        r.type(flood::keys(1 + rnd() % 4000, seed) + "\x14"
                                                     "9");
        ASSERT_TRUE(r.out().starts(MAIN + LEAVING, 10s)) << "the menu answers on a stopped line";
        // More keys on their way while the signal comes, up to past the bound of what is held;
        // without signal keys, which the console given back could still take from its queue.
        r.type(flood::bytes(rnd() % 3000, seed + 1, true));
        break;
    }
    case Moment::held_full:
        ASSERT_TRUE(r.wait_ready());
        ASSERT_TRUE(r.stop_line());
        r.type(flood::keys(4097 + rnd() % 3000, seed));
        break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 15000));
    if (sig == 0)
        r.type("\x14"
               "8");
    else
        kill(r.pid(), sig);
    if (when == Moment::stopped_in_background)
        kill(r.pid(), SIGCONT);
    // The end gives up on a stopped line after half a second: 10 s is ample under any load.
    bool stopped = when == Moment::line_stopped || when == Moment::held_full;
    EXPECT_EQ(r.wait_exit(stopped ? 10s : 30s), 0);
    if (remote)
        remote->stop();
    if (console)
        console->stop();
    if (stopped) {
        EXPECT_EQ(r.device().now(), "") << "nothing typed left the stopped line";
        EXPECT_EQ(pending(r.con_slave()), 0) << "typed keys left in the console";
    }
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
    EXPECT_EQ(differences(r.console_before(), get_termios(r.con_slave())), "") << "the console";
}

// 50 runs, four at a time: every one ends with status 0 and the console as it was.
void fifty_runs(int sig, Moment when)
{
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&] {
            // After the first failed run the others would only repeat it, slowly.
            for (int i; !::testing::Test::HasFailure() && (i = next++) < 50;) {
                SCOPED_TRACE("run " + std::to_string(i));
                one_run(sig, when, static_cast<unsigned>(sig * 1000 + i));
            }
        });
    for (std::thread &t : workers)
        t.join();
}

class EndSignal : public ::testing::TestWithParam<int>
{
};

TEST_P(EndSignal, AtRandomMomentsOfABusyTransfer) { fifty_runs(GetParam(), Moment::busy); }
TEST_P(EndSignal, AtRandomMomentsOfAnOpenMenu) { fifty_runs(GetParam(), Moment::menu); }
TEST_P(EndSignal, WhileStartUpOutputIsBlocked) { fifty_runs(GetParam(), Moment::startup_blocked); }
TEST_P(EndSignal, WhileStoppedInTheBackground)
{
    fifty_runs(GetParam(), Moment::stopped_in_background);
}
TEST_P(EndSignal, RightAfterAStopAndContinue)
{
    fifty_runs(GetParam(), Moment::stopped_and_continued);
}
TEST_P(EndSignal, WhileTheLineIsStoppedWithBytesHeld)
{
    fifty_runs(GetParam(), Moment::line_stopped);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(sigabbrev_np(i.param));
                         });

class HeldFullEnd : public ::testing::TestWithParam<int>
{
};

TEST_P(HeldFullEnd, AfterAPasteBeyondTheBound) { fifty_runs(GetParam(), Moment::held_full); }

INSTANTIATE_TEST_SUITE_P(Ends, HeldFullEnd, ::testing::Values(SIGTERM, SIGINT, SIGHUP, 0),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param ? std::string(sigabbrev_np(i.param)) : "menu_exit";
                         });

} // namespace
