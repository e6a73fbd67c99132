// Signals outside the relay's own ends: an end signal while start-up output is blocked, and
// every other signal whose default ends the process.
#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

struct Window {
    const char *what;
    int sig;  // sent with kill
    bool key; // or Ctrl+C typed on the console
};

void PrintTo(const Window &w, std::ostream *os) { *os << w.what; }

class StartUpWindow : public ::testing::TestWithParam<Window>
{
};

// The console is paused (Ctrl+S): the prompt's write blocks after the device has been
// programmed. An end signal then, sent or typed, still ends the run in order.
TEST_P(StartUpWindow, EndSignalWhilePromptBlockedRestoresTheDevice)
{
    Options o;
    o.stderr_to_pty = true;
    o.setup = [](int, int con) { tcflow(con, TCOOFF); };
    Session r(o);
    // The start-up window is open.
    ASSERT_TRUE(r.wait_device_programmed());
    ASSERT_TRUE(r.wait_state('S')) << "blocked in the prompt's write";
    if (GetParam().key)
        r.type("\x03");
    else
        kill(r.pid(), GetParam().sig);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
    EXPECT_EQ(differences(r.console_before(), get_termios(r.con_slave())), "") << "the console";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StartUpWindow,
    ::testing::Values(Window{"SIGHUP", SIGHUP, false}, Window{"SIGINT", SIGINT, false},
                      Window{"SIGPIPE", SIGPIPE, false}, Window{"SIGTERM", SIGTERM, false},
                      Window{"ctrl_c", 0, true}),
    [](const ::testing::TestParamInfo<Window> &i) { return test_name(i.param.what); });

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

std::string signal_name(int sig)
{
    if (sig >= 32 && sig < SIGRTMIN)
        return "RESERVED_" + std::to_string(sig);
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return "RTMIN_" + std::to_string(sig - SIGRTMIN);
    return sigabbrev_np(sig);
}

// The C library keeps the signals from 32 up to SIGRTMIN for itself (glibc 32 and 33) and
// refuses sigaction for them; their default ends the process all the same.
INSTANTIATE_TEST_SUITE_P(Fatal, OtherFatalSignal,
                         ::testing::Values(SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                           SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGIO, SIGPWR, SIGSYS, 32,
                                           33, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return signal_name(i.param);
                         });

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
                         ::testing::Values(SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN + 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return signal_name(i.param);
                         });

} // namespace
