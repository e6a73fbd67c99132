// Which device the program takes: never the console itself, never a line that another program
// holds; and the device's own speeds come back exactly, even those the old record cannot hold.
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::vector<std::string> good{"-b", "9600", "-d", "8", "-p", "n", "-s", "1", "-f", "n", "-e", "n"};

std::vector<std::string> on(const std::string &path)
{
    std::vector<std::string> a{path};
    a.insert(a.end(), good.begin(), good.end());
    return a;
}

// Refused as a device that cannot be opened, with no terminal changed.
void expect_refused(Session &r)
{
    EXPECT_EQ(r.wait_exit(), 1);
    EXPECT_EQ(r.err(1 << 20, 200ms), "Cannot open device\n" + usage_text);
    EXPECT_EQ(r.out_now(), "");
    for (const Call &c : r.calls())
        EXPECT_NE(c.name, "tcsetattr") << "changed " << c.path;
}

struct ConsoleCase {
    const char *what;
    std::string device;
    std::string stdin_file;
};

void PrintTo(const ConsoleCase &c, std::ostream *os) { *os << c.what; }

class ConsoleAsDevice : public ::testing::TestWithParam<ConsoleCase> {};

// The same terminal as standard input, or the controlling terminal: the console's settings
// would be saved after the line's had been put on it, and every end would leave it raw.
TEST_P(ConsoleAsDevice, RefusedBeforeAnyTerminalChanges)
{
    Options o;
    o.args = on(GetParam().device);
    o.stdin_file = GetParam().stdin_file;
    Session r(o);
    expect_refused(r);
    EXPECT_EQ(flags(get_termios(r.con_slave())), flags(cooked_console()));
}

INSTANTIATE_TEST_SUITE_P(
    Same, ConsoleAsDevice,
    ::testing::Values(ConsoleCase{"dev_tty", "/dev/tty", ""},
                      ConsoleCase{"console_path", "{con}", ""},
                      ConsoleCase{"controlling_terminal_stdin_elsewhere", "{con}", "/dev/null"},
                      ConsoleCase{"stdin_is_the_device", "{dev}", "{dev}"}),
    [](const ::testing::TestParamInfo<ConsoleCase> &i) { return std::string(i.param.what); });

// Another program holds the line (picocom and tio take the same lock): refused, and the line
// keeps what that program set.
TEST(Lock, HeldByAnotherProgramRefused)
{
    termios set{};
    int holder = -1;
    Options o;
    o.setup = [&set, &holder](int dev, int) {
        termios t = get_termios(dev);
        cfsetospeed(&t, B1200);
        cfsetispeed(&t, B1200);
        tcsetattr(dev, TCSANOW, &t);
        set = get_termios(dev);
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", dev);
        holder = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    };
    Session r(o);
    expect_refused(r);
    EXPECT_EQ(flags(get_termios(r.dev_slave())), flags(set));
    close(holder);
}

// A second linetap on a line in use is refused; the first one goes on relaying, and once it
// has ended the line is free again.
TEST(Lock, SecondLinetapRefusedFirstGoesOn)
{
    Session first;
    ASSERT_TRUE(first.wait_ready());
    Options o;
    o.with_device = false;
    o.args = on(first.dev_path());
    {
        Session second(o);
        expect_refused(second);
    }
    first.remote("still here");
    EXPECT_EQ(first.out(10), "still here");
    first.type("typed");
    EXPECT_EQ(first.device(5), "typed");
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    {
        Session third(o);
        EXPECT_TRUE(third.wait_ready()) << third.err_now();
        kill(third.pid(), SIGTERM);
        EXPECT_EQ(third.wait_exit(), 0);
    }
}

} // namespace
