// Under job control: started in the background, and stopped and continued while it relays. (An
// end while stopped in the background, or just after a continue, is among the end signals'
// moments, tests/ends.cpp.)
// The program runs as a job of a stand-in shell, in a process group of its own, so that the
// kernel's stop signals and SIGTTOU act as they do under a real shell.
#include "flood.h"
#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

// `linetap ... &`, then `fg`: relay mode comes on in the foreground and the relay runs.
TEST(Background, BroughtToTheForegroundRelays)
{
    Options o;
    o.job = Options::Job::background;
    Session r(o);
    ASSERT_TRUE(r.wait_state('T')) << "stopped by SIGTTOU";
    r.foreground();
    ASSERT_TRUE(r.wait_ready());
    EXPECT_EQ(get_termios(r.con_slave()).c_lflag & 0x0b, 0u) << "ISIG, ICANON and ECHO off";
    r.type("ab");
    EXPECT_EQ(r.device().wait(2), "ab");
    r.remote("cd");
    EXPECT_EQ(r.out().wait(2), "cd");
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
}

// `linetap ... &` while the shell edits its next line (ICRNL, ICANON and ECHO off), then `fg`,
// where the shell gives the console its own settings back: relay mode is made from those, so
// Enter still goes out as CR LF.
TEST(Background, RelayModeIsMadeFromTheConsoleInTheForeground)
{
    Options o;
    o.job = Options::Job::background;
    termios editor = cooked_console();
    editor.c_iflag &= ~tcflag_t(ICRNL);
    editor.c_lflag &= ~tcflag_t(ICANON | ECHO);
    o.console_termios = editor;
    Session r(o);
    ASSERT_TRUE(r.wait_state('T')) << "stopped by SIGTTOU";
    termios cooked = cooked_console();
    ASSERT_EQ(tcsetattr(r.con_slave(), TCSANOW, &cooked), 0);
    r.foreground();
    ASSERT_TRUE(r.wait_ready());
    EXPECT_NE(get_termios(r.con_slave()).c_iflag & ICRNL, 0u) << "ICRNL as the shell left it";
    r.type("ab\r");
    EXPECT_TRUE(r.device().starts("ab\r\n"));
    r.type("\x14"
           "8");
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(differences(cooked, get_termios(r.con_slave())), "") << "the shell's settings back";
}

// Stopped, then continued in the background (`bg`, or a kill -CONT while the shell has the
// console): the keys typed meanwhile are the shell's (its `fg`), never read by the relay, which
// would be stopped reading them and then wait for keys after the `fg`. The `fg` of a job that
// runs gives it the console without a continue (bash), or with one (a job stopped again):
// either way relay mode is back, the board's output is shown and keys are read again; also when
// nothing was typed in the background, which only the continue can have told the relay.
struct Fg {
    const char *what;
    bool with_continue;
    bool shell_line; // the shell's line typed before the continue
};

void PrintTo(const Fg &f, std::ostream *os) { *os << f.what; }

class BackgroundFg : public ::testing::TestWithParam<Fg>
{
};

TEST_P(BackgroundFg, ContinuedInTheBackgroundLeavesTheKeysToTheShell)
{
    const Fg &c = GetParam();
    Options o;
    o.job = Options::Job::foreground;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    const termios relay = get_termios(r.con_slave());
    kill(r.pid(), SIGSTOP);
    ASSERT_TRUE(r.wait_state('T'));
    ASSERT_TRUE(r.console_to(false));
    termios cooked = cooked_console();
    tcsetattr(r.con_slave(), TCSANOW, &cooked); // what the shell does when a job stops
    // Typed before the continue, the shell's line is there as soon as the relay runs again.
    if (c.shell_line) {
        r.type("fg\r");
        ASSERT_EQ(wait_pending(r.con_slave(), 3), 3);
    }
    kill(r.pid(), SIGCONT);
    // Shown, the board's line says the relay has run again since the continue.
    r.remote("in the background\n");
    EXPECT_EQ(r.out().wait(18), "in the background\n");
    EXPECT_NE(r.state(), 'T') << "not stopped by reading the shell's keys";
    if (c.shell_line) {
        EXPECT_EQ(pending(r.con_slave()), 3);
        char line[3];
        ASSERT_EQ(read(r.con_slave(), line, sizeof line), 3) << "the shell reads its line";
    }
    if (c.with_continue)
        r.foreground();
    else
        ASSERT_TRUE(r.console_to(true));
    EXPECT_TRUE(r.wait_for([&] { return differences(relay, get_termios(r.con_slave())).empty(); },
                           "relay mode back on the console"))
        << differences(relay, get_termios(r.con_slave()));
    r.remote("again\n");
    EXPECT_EQ(r.out().wait(24), "in the background\nagain\n");
    r.type("ab");
    EXPECT_EQ(r.device().wait(2), "ab");
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
}

INSTANTIATE_TEST_SUITE_P(Background, BackgroundFg,
                         ::testing::Values(Fg{"fg_with_a_continue", true, true},
                                           Fg{"fg_of_a_running_job", false, true},
                                           Fg{"fg_of_a_running_job_nothing_typed", false, false}),
                         [](const ::testing::TestParamInfo<Fg> &i) {
                             return std::string(i.param.what);
                         });

// `setsid -w linetap ...`, stopped and continued by another process (kill -STOP, -CONT): no
// job control took the console meanwhile, so the continue puts nothing back; a mode that was set
// on the console in between is left as it is, and the relay goes on.
TEST(WithoutAControllingTerminal, AContinueLeavesTheConsoleAsItIs)
{
    Options o;
    o.no_ctty = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    kill(r.pid(), SIGSTOP);
    ASSERT_TRUE(r.wait_state('T'));
    termios cooked = cooked_console();
    tcsetattr(r.con_slave(), TCSANOW, &cooked);
    kill(r.pid(), SIGCONT);
    r.remote("after the continue\n");
    EXPECT_EQ(r.out().wait(19), "after the continue\n");
    EXPECT_EQ(differences(cooked, get_termios(r.con_slave())), "") << "the console as it was set";
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
}

struct SignalKey {
    const char *what;
    char key;
};

void PrintTo(const SignalKey &k, std::ostream *os) { *os << k.what; }

class FgOfARunningJob : public ::testing::TestWithParam<SignalKey>
{
};

// Right after a fg of a job that runs, the console is still in the shell's mode (signal keys on)
// until the relay looks at it: a Ctrl+C, Ctrl+\ or Ctrl+Z typed there comes as the kernel's
// signal, and is the key for the board all the same. The relay is held in a write to a
// standard output that takes nothing, so that it cannot look before the key comes: relay mode
// back while it is still held shows that the signal was taken. The console's echo of the key
// is no proof: the kernel echoes it only if relay mode is not back yet when it gets to it,
// and on one CPU the handler may well come first.
TEST_P(FgOfARunningJob, ASignalKeyTypedBeforeRelayModeIsBackGoesToTheBoard)
{
    Options o;
    o.job = Options::Job::foreground;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    const termios relay = get_termios(r.con_slave());
    kill(r.pid(), SIGSTOP);
    ASSERT_TRUE(r.wait_state('T'));
    ASSERT_TRUE(r.console_to(false));
    termios cooked = cooked_console();
    tcsetattr(r.con_slave(), TCSANOW, &cooked); // what the shell does when a job stops
    kill(r.pid(), SIGCONT);                     // bg
    r.pause_out(true);
    // The board prints until it is stopped, so that standard output fills whatever a pipe
    // holds (1 MiB where pages are of 64 KiB, on ppc64el).
    flood::Pump board(r.dev_master(), flood::bytes(1 << 16, 10), true);
    // In the background the relay wakes every tenth of a second to look at the console; asleep
    // with no wake-up, it is held in its write.
    ASSERT_TRUE(r.wait_idle()) << "the relay held in its write";
    ASSERT_GT(pending(r.dev_slave()), 0) << "the board's bytes waiting";
    ASSERT_TRUE(r.console_to(true)); // fg, without a continue
    r.type(std::string(1, GetParam().key));
    EXPECT_TRUE(r.wait_for([&] { return differences(relay, get_termios(r.con_slave())).empty(); },
                           "relay mode back on the console while the relay is held"))
        << differences(relay, get_termios(r.con_slave()));
    EXPECT_EQ(pending(r.con_slave()), 0) << "the key taken as the signal, not left as a byte";
    EXPECT_EQ(r.device().now(), "") << "nothing sent while the relay is held";
    r.pause_out(false);
    EXPECT_EQ(hex(r.device().wait(1)), hex(std::string(1, GetParam().key)));
    EXPECT_NE(r.state(), 'T');
    board.stop();
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
    EXPECT_EQ(r.device().now(), std::string(1, GetParam().key)) << "the key sent once";
}

INSTANTIATE_TEST_SUITE_P(Background, FgOfARunningJob,
                         ::testing::Values(SignalKey{"ctrl_c", '\x03'},
                                           SignalKey{"ctrl_backslash", '\x1c'},
                                           SignalKey{"ctrl_z", '\x1a'}),
                         [](const ::testing::TestParamInfo<SignalKey> &i) {
                             return std::string(i.param.what);
                         });

// In the background, where the console is the shell's, a SIGINT that another process sends
// (kill -INT) is the end signal it always was, not a key typed for the board: the run ends,
// sends the line nothing and leaves the shell's console as it is.
TEST(Background, ASignalSentByAProcessEndsTheRun)
{
    Options o;
    o.job = Options::Job::foreground;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    kill(r.pid(), SIGSTOP);
    ASSERT_TRUE(r.wait_state('T'));
    ASSERT_TRUE(r.console_to(false));
    termios cooked = cooked_console();
    tcsetattr(r.con_slave(), TCSANOW, &cooked); // what the shell does when a job stops
    kill(r.pid(), SIGCONT);                     // bg
    r.remote("in the background\n");
    EXPECT_EQ(r.out().wait(18), "in the background\n");
    kill(r.pid(), SIGINT);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(hex(r.device().now()), "") << "no Ctrl+C for the board";
    EXPECT_EQ(differences(cooked, get_termios(r.con_slave())), "") << "the shell's console";
}

struct Stop {
    int sig;
    const char *echo;
};

void PrintTo(const Stop &s, std::ostream *os) { *os << sigabbrev_np(s.sig) << " echo " << s.echo; }

class StopAndContinue : public ::testing::TestWithParam<Stop>
{
};

// While it is stopped the shell puts the console into its own cooked mode; on SIGCONT the
// program puts back the relay mode it set at start-up, echo setting included, and keys go to
// the line one by one again, Ctrl+Z as a byte.
TEST_P(StopAndContinue, RelayModeIsBackAfterTheContinue)
{
    Options o;
    o.job = Options::Job::foreground;
    o.args = line_args("{dev}", "9600", "8", "n", "1", "n", GetParam().echo);
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    // Unseen by the recorder, the relay mode is what the console reads back.
    termios relay = get_termios(r.con_slave());
    if (preload_reaches()) {
        std::vector<Call> sets = r.sets_on(r.con_path());
        ASSERT_EQ(sets.size(), 1u);
        relay = sets[0].rec;
    }
    const unsigned long long caught = proc_sigmask(r.pid(), "SigCgt");

    kill(r.pid(), GetParam().sig);
    ASSERT_TRUE(r.wait_state('T'));
    termios cooked = cooked_console();
    tcsetattr(r.con_slave(), TCSANOW, &cooked); // what the shell does when a job stops
    kill(r.pid(), SIGCONT);
    EXPECT_TRUE(r.wait_for([&] { return differences(relay, get_termios(r.con_slave())).empty(); },
                           "relay mode back on the console"))
        << differences(relay, get_termios(r.con_slave()));

    r.type("ab\x1a"
           "c");
    EXPECT_EQ(hex(r.device().wait(4)), hex("ab\x1a"
                                           "c"));
    EXPECT_NE(r.state(), 'T');
    // A stop that another process asked for leaves every signal caught as before: a Ctrl+Z that
    // a console in the shell's mode raises later is still taken as the key.
    EXPECT_EQ(proc_sigmask(r.pid(), "SigCgt"), caught) << "the signals caught (SigCgt)";
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    expect_console_restored(r);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopAndContinue,
                         ::testing::Values(Stop{SIGSTOP, "n"}, Stop{SIGTSTP, "l"},
                                           Stop{SIGTTIN, "n"}, Stop{SIGTTOU, "r"}),
                         [](const ::testing::TestParamInfo<Stop> &i) {
                             return std::string(sigabbrev_np(i.param.sig)) + "_echo_" +
                                    i.param.echo;
                         });

} // namespace
