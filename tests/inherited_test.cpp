// What the program inherits from whoever starts it: closed standard descriptors, and nohup's
// ignored SIGHUP. (A signal mask with the end signals blocked is among the end signals'
// moments, tests/ends.cpp; each signal the caller ignores, signals_test.cpp.)
#include "harness.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

struct Closed {
    const char *what;
    std::vector<int> fds;
};

void PrintTo(const Closed &c, std::ostream *os) { *os << c.what; }

class ClosedDescriptor : public ::testing::TestWithParam<Closed>
{
};

// The device must not stand in for the closed descriptor: nothing the user did not type goes
// out on the line (not the prompt, not the remote's own bytes), the remote's bytes are no
// keys (^T 2 a would set 300 bit/s), and the device ends as it was.
TEST_P(ClosedDescriptor, TheDeviceDoesNotTakeItsPlace)
{
    Options o;
    o.closed = GetParam().fds;
    bool stdin_closed = GetParam().fds[0] == 0;
    Session r(o);
    if (stdin_closed) {
        // Standard input reads as /dev/null: the run meets its end at once.
        EXPECT_EQ(r.wait_exit(), 0);
    } else {
        ASSERT_TRUE(r.wait_ready());
        // Wait until the relay has passed the remote's bytes on to standard output, wherever
        // that is: the count of bytes it has written tells.
        long start = proc_field(r.pid(), "io", "wchar");
        const std::string from_remote = "\x14"
                                        "2a"
                                        "from the remote";
        r.remote(from_remote);
        const long passed_on = start + long(from_remote.size());
        EXPECT_TRUE(r.wait_for([&] { return proc_field(r.pid(), "io", "wchar") >= passed_on; },
                               "the relay to write the remote's bytes"));
        EXPECT_EQ(proc_field(r.pid(), "io", "wchar"), passed_on);
        kill(r.pid(), SIGTERM);
    }
    EXPECT_EQ(r.wait_exit(), 0);
    // The program has ended: what it wrote is read, or still waits in the master.
    EXPECT_EQ(pending(r.dev_master()), 0) << "nothing went out on the line";
    EXPECT_EQ(hex(r.device().now()), "") << "nothing went out on the line";
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "")
        << "the device afterwards";
}

INSTANTIATE_TEST_SUITE_P(Std, ClosedDescriptor,
                         ::testing::Values(Closed{"stdin", {0}}, Closed{"stdout", {1}},
                                           Closed{"stderr", {2}}, Closed{"all_three", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<Closed> &i) {
                             return test_name(i.param.what);
                         });

// `nohup linetap ... < fifo &`: the terminal that started it closes, and the run goes on with
// what the FIFO brings, up to its end.
TEST(Nohup, TheConsoleHangingUpDoesNotEndTheRun)
{
    Options o;
    o.ignored = {SIGHUP};
    o.stdin_pipe = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    r.hangup_console();
    r.feed("later");
    EXPECT_EQ(r.device().wait(5), "later");
    EXPECT_NE(r.state(), '?') << "still running";
    r.close_stdin();
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "")
        << "the device afterwards";
}

} // namespace
