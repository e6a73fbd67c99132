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

namespace
{

struct ConsoleCase {
    const char *what;
    std::string device;
    std::string stdin_file;
};

void PrintTo(const ConsoleCase &c, std::ostream *os) { *os << c.what; }

class ConsoleAsDevice : public ::testing::TestWithParam<ConsoleCase>
{
};

// The same terminal as standard input, or the controlling terminal: the console's settings
// would be saved after the line's had been put on it, and every end would leave it raw.
TEST_P(ConsoleAsDevice, RefusedBeforeAnyTerminalChanges)
{
    Options o;
    o.args = line_args(GetParam().device);
    o.stdin_file = GetParam().stdin_file;
    Session r(o);
    // As a device that cannot be opened, with the console as it was.
    expect_refused(r, cannot_open);
}

INSTANTIATE_TEST_SUITE_P(
    Same, ConsoleAsDevice,
    ::testing::Values(ConsoleCase{"dev_tty", "/dev/tty", ""},
                      ConsoleCase{"console_path", "{con}", ""},
                      ConsoleCase{"controlling_terminal_stdin_elsewhere", "{con}", "/dev/null"},
                      ConsoleCase{"stdin_is_the_device", "{dev}", "{dev}"}),
    [](const ::testing::TestParamInfo<ConsoleCase> &i) { return test_name(i.param.what); });

// Not the console: /dev/null as the device of a script whose standard input is /dev/null too
// runs, and ends at its first read.
TEST(NotTheConsole, DevNullAsDeviceWithStandardInputDevNull)
{
    Options o;
    o.with_device = false;
    o.args = line_args("/dev/null");
    o.stdin_file = "/dev/null";
    Session r(o);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.err().all(), prompt + banner(9600, '8', 'n', '1', 'n', 'n'));
    EXPECT_EQ(r.out().all(), "");
}

// Started by setsid, in a session without a controlling terminal: opening the line does not
// make it the session's terminal, so the line is no console and the relay runs.
TEST(NotTheConsole, LineOpenedInASessionWithoutAControllingTerminal)
{
    Options o;
    o.no_ctty = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    r.type("typed");
    EXPECT_EQ(r.device().wait(5), "typed");
    r.remote("sent");
    EXPECT_EQ(r.out().wait(4), "sent");
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
}

// Another program holds the line (picocom and tio take the same lock): refused, and the line
// keeps what that program set.
TEST(Lock, HeldByAnotherProgramRefused)
{
    int holder = -1;
    Options o;
    o.setup = [&holder](int dev, int) {
        termios t = get_termios(dev);
        cfsetospeed(&t, B1200);
        cfsetispeed(&t, B1200);
        tcsetattr(dev, TCSANOW, &t);
        holder = open(fd_path(getpid(), dev).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    };
    Session r(o);
    // The line keeps the 1200 bit/s that program set.
    expect_refused(r, cannot_open);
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
    o.args = line_args(first.dev_path());
    {
        Session second(o);
        expect_refused(second, cannot_open);
    }
    first.remote("still here");
    EXPECT_EQ(first.out().wait(10), "still here");
    first.type("typed");
    EXPECT_EQ(first.device().wait(5), "typed");
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    {
        Session third(o);
        EXPECT_TRUE(third.wait_ready()) << third.err().now();
        kill(third.pid(), SIGTERM);
        EXPECT_EQ(third.wait_exit(), 0);
    }
}

// Only a terminal is a line: a lock someone holds on /dev/null (as a parallel run of this
// very test does) does not keep linetap from it.
TEST(Lock, NotTakenOnWhatIsNoTerminal)
{
    // Shared, so that the runs of this test for other builds can hold it at the same time.
    int holder = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_SH | LOCK_NB), 0);
    Options o;
    o.with_device = false;
    o.args = line_args("/dev/null");
    Session r(o);
    EXPECT_EQ(r.wait_exit(), 0) << r.err().now();
    std::string started = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_TRUE(r.err().starts(started)) << r.err().now();
    close(holder);
}

struct SpeedCase {
    const char *what;
    unsigned ispeed, ospeed; // free rates through termios2, or 0 for codes
    unsigned codes;          // CBAUD and CIBAUD bits through the old record
};

void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.what; }

class DeviceSpeeds : public ::testing::TestWithParam<SpeedCase>
{
};

// Another program left the line at rates of its own. While connected the line runs at the
// chosen rate with the very record of any other start; at the end it has its own rates back.
TEST_P(DeviceSpeeds, ComeBackExactlyAtTheEnd)
{
    const SpeedCase &c = GetParam();
    Speeds2 speeds_before;
    Options o;
    o.setup = [&](int dev, int) {
        if (c.ispeed) {
            set_speeds2(dev, c.ispeed, c.ospeed);
        } else {
            termios t = get_termios(dev);
            t.c_cflag = (t.c_cflag & ~0x100f100fu) | c.codes;
            tcsetattr(dev, TCSANOW, &t);
        }
        speeds_before = get_speeds2(dev);
    };
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    if (c.ispeed) {
        EXPECT_EQ(speeds_before.cflag & 0x100f100fu, 0x10001000u) << "the premise: free rates";
    }
    if (preload_reaches()) {
        std::vector<Call> sets = r.sets_on(r.dev_path());
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(
            flags(sets[0].rec),
            "iflag=0x100 (ICRNL) oflag=0x5 (OPOST|ONLCR) cflag=0xcbd (B9600|CS8|CREAD|HUPCL|CLOCAL) lflag=0x0");
    }
    // The speed field says 9600; the input field is 0 (the output's rate), or the same code
    // where the C library writes it itself (glibc 2.42).
    Speeds2 connected = get_speeds2(r.dev_slave());
    EXPECT_EQ(connected.cflag & 0x100fu, 0xdu);
    EXPECT_TRUE((connected.cflag & 0x100f0000u) == 0 || (connected.cflag & 0x100f0000u) == 0xd0000u)
        << std::hex << connected.cflag;
    EXPECT_EQ(connected.ispeed, 9600u);
    EXPECT_EQ(connected.ospeed, 9600u);

    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    // The rates exactly, and every other bit. A C library that carries the rates itself may
    // write a standard rate as its code rather than as a free one (glibc 2.42 does).
    Speeds2 after = get_speeds2(r.dev_slave());
    EXPECT_EQ(after.ispeed, speeds_before.ispeed);
    EXPECT_EQ(after.ospeed, speeds_before.ospeed);
    EXPECT_EQ(after.cflag & ~0x100f100fu, speeds_before.cflag & ~0x100f100fu);
    termios now = get_termios(r.dev_slave());
    EXPECT_EQ(now.c_iflag, r.device_before().c_iflag);
    EXPECT_EQ(now.c_oflag, r.device_before().c_oflag);
    EXPECT_EQ(now.c_lflag, r.device_before().c_lflag);
    EXPECT_EQ(control_chars(now), control_chars(r.device_before()));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DeviceSpeeds,
    ::testing::Values(SpeedCase{"free_250000", 250000, 250000, 0},
                      SpeedCase{"free_1500000", 1500000, 1500000, 0},
                      SpeedCase{"free_1200_in_9600_out", 1200, 9600, 0},
                      SpeedCase{"free_115200_in_300_out", 115200, 300, 0},
                      SpeedCase{"codes_1200_in_9600_out", 0, 0, 0xd | 0x9u << 16},
                      SpeedCase{"codes_57600", 0, 0, 0x1001}),
    [](const ::testing::TestParamInfo<SpeedCase> &i) { return test_name(i.param.what); });

} // namespace
