// Signals: each end signal at each moment it may meet, every other signal whose default ends
// the process, and those the caller set to be ignored.
#include "harness.h"

#include <csignal>
#include <tuple>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Every moment an end signal may meet, once with each of them.
class EndSignal : public ::testing::TestWithParam<std::tuple<size_t, int>>
{
};

TEST_P(EndSignal, LeavesWhatTheMomentSays)
{
    end_at(moments[std::get<0>(GetParam())], std::get<1>(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, EndSignal,
                         ::testing::Combine(::testing::Range<size_t>(0, moments.size()),
                                            ::testing::ValuesIn(end_signals)),
                         MomentCase());

// While start-up output is blocked the console is still cooked: a Ctrl+C typed there is the
// kernel's SIGINT, and ends the run in order too.
TEST(StartUpWindow, TypedCtrlCEndsInOrder)
{
    end_at(moment("startup_blocked"), SIGINT, 0, [](Session &r) { r.type("\x03"); });
}

// The end that waits for a stopped line's held bytes runs with every signal blocked, the ones
// the C library keeps for itself too: one that comes then waits, and the end under way is the
// one that counts.
TEST(EndUnderWay, AReservedSignalWaitsForIt)
{
    Options o;
    o.args = line_args("{dev}", "300", "8", "n", "1", "s"); // the longest wait for a stalled line
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    r.type("held");
    ASSERT_TRUE(r.wait_for([&] { return pending(r.con_slave()) == 0; }, "the keys read, held"));
    kill(r.pid(), SIGTERM);
    ASSERT_TRUE(r.wait_for([&] { return proc_sigmask(r.pid(), "SigBlk") & 1ULL << (SIGHUP - 1); },
                           "the end under way, every signal blocked"));
    kill(r.pid(), 32);
    EXPECT_EQ(r.wait_exit(10s), 0);
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
    expect_console_restored(r);
}

// The other way round: the end that a reserved signal started holds the rest off too, since its
// action, set through the kernel's own record, blocks every signal; the run ends by it.
TEST(EndUnderWay, OthersWaitForAReservedSignalsEnd)
{
    Options o;
    o.args = line_args("{dev}", "300", "8", "n", "1", "s");
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    r.type("held");
    ASSERT_TRUE(r.wait_for([&] { return pending(r.con_slave()) == 0; }, "the keys read, held"));
    kill(r.pid(), 32);
    ASSERT_TRUE(r.wait_for([&] { return proc_sigmask(r.pid(), "SigBlk") & 1ULL << (SIGHUP - 1); },
                           "the end under way, every signal blocked"));
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(10s), -32);
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
    expect_console_restored(r);
}

class OtherFatalSignal : public ::testing::TestWithParam<int>
{
};

// Both terminals come back first; then the same signal ends the run, so a script still sees
// which signal it was.
TEST_P(OtherFatalSignal, RestoresBothTerminalsThenEndsByIt)
{
    Session r;
    ASSERT_TRUE(r.wait_ready());
    kill(r.pid(), GetParam());
    EXPECT_EQ(r.wait_exit(), -GetParam());
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
    expect_console_restored(r);
}

// The C library keeps the signals from 32 up to SIGRTMIN for itself (glibc 32 and 33) and
// refuses sigaction for them; their default ends the process all the same.
std::vector<int> other_fatal_signals()
{
    std::vector<int> s = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#ifdef SIGSTKFLT // mips has none
    s.push_back(SIGSTKFLT);
#endif
    s.insert(s.end(), {SIGIO, SIGPWR, SIGSYS, 32, 33, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX});
    return s;
}
INSTANTIATE_TEST_SUITE_P(Fatal, OtherFatalSignal, ::testing::ValuesIn(other_fatal_signals()),
                         SignalCase());

class IgnoredSignal : public ::testing::TestWithParam<int>
{
};

// A signal the caller set to be ignored stays ignored: the relay goes on past it.
TEST_P(IgnoredSignal, StaysIgnoredAndTheRelayGoesOn)
{
    Options o;
    o.ignored = {GetParam()};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    kill(r.pid(), GetParam());
    r.type("after");
    EXPECT_EQ(r.device().wait(5), "after");
    r.type("\x14"
           "8");
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
}

INSTANTIATE_TEST_SUITE_P(Fatal, IgnoredSignal,
                         ::testing::Values(SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGUSR1,
                                           SIGALRM, 32, SIGRTMIN + 2),
                         SignalCase());

} // namespace
