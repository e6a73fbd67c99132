// The console in relay mode: the record applied, and what it does to the keys typed.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

using namespace harness;

namespace
{

const size_t kept = 17; // VINTR to VEOL2: the control characters the kernel keeps

std::vector<std::string> line(const char *echo)
{
    return {"{dev}", "-b", "9600", "-d", "8", "-p", "n", "-s", "1", "-f", "n", "-e", echo};
}

// A console far from a shell's: break raises a signal, no line editing but signals on, the
// newline echoed alone, a short read time-out.
termios odd_console()
{
    termios t{};
    t.c_iflag = 0x2 | 0x4 | 0x40 | 0x800 | 0x1000 | 0x2000;
    t.c_oflag = 0x1 | 0x4 | 0x8 | 0x10;
    t.c_cflag = 0x9 | 0x30 | 0x40 | 0x80 | 0x800;
    t.c_lflag = 0x1 | 0x20 | 0x40 | 0x80 | 0x100 | 0x400;
    for (int i = 0; i < 17; i++)
        t.c_cc[i] = static_cast<cc_t>(i + 1);
    t.c_cc[5] = 9; // VTIME
    t.c_cc[6] = 0; // VMIN
    return t;
}

enum Start { cooked, odd };

struct ConsoleCase {
    Start start;
    const char *echo;
    std::string found; // the four flag words the console starts with
    std::string applied;
    std::string cc_applied;
};

const char *const cooked_cc = "03 1c 7f 15 04 00 01 00 11 13 1a 00 12 0f 17 16 00 ";

void PrintTo(const ConsoleCase &c, std::ostream *os)
{
    *os << (c.start == cooked ? "cooked " : "odd ") << c.echo;
}

class ConsoleRecord : public ::testing::TestWithParam<ConsoleCase>
{
};

TEST_P(ConsoleRecord, RelayModeOverWhatWasFound)
{
    const ConsoleCase &c = GetParam();
    Options o;
    o.args = line(c.echo);
    if (c.start == odd)
        o.console_termios = odd_console();
    Session s(o);
    ASSERT_TRUE(s.wait_ready()) << s.err().now();

    std::vector<Call> on_con = s.calls_on(s.con_path());
    std::vector<Call> gets, sets;
    for (const Call &call : on_con) {
        EXPECT_EQ(call.fd, 0) << call.name;
        (call.name == "tcgetattr" ? gets : sets).push_back(call);
    }
    ASSERT_EQ(gets.size(), 1u);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(line_flags(gets[0].rec), c.found) << "the test's premise";
    const termios &t = sets[0].rec;
    EXPECT_EQ(sets[0].ret, 0);
    EXPECT_EQ(sets[0].act, 0) << "TCSANOW";
    // The input speed bits are copied as found, whichever way the C library wrote them.
    EXPECT_EQ(line_flags(t), c.applied);
    EXPECT_EQ(t.c_cflag & 0x100f0000u, gets[0].rec.c_cflag & 0x100f0000u) << "CIBAUD as found";
    EXPECT_EQ(control_chars(t, kept), c.cc_applied);
    for (int i = 17; i < NCCS; i++)
        EXPECT_EQ(t.c_cc[i], gets[0].rec.c_cc[i]) << i;
    EXPECT_EQ(t.c_line, gets[0].rec.c_line);
    EXPECT_EQ(t.c_ispeed, gets[0].rec.c_ispeed);
    EXPECT_EQ(t.c_ospeed, gets[0].rec.c_ospeed);

    termios live = get_termios(s.con_slave());
    EXPECT_EQ(line_flags(live), c.applied);
    EXPECT_EQ(control_chars(live, kept), c.cc_applied);
}

INSTANTIATE_TEST_SUITE_P(
    Echo, ConsoleRecord,
    ::testing::Values(
        ConsoleCase{
            cooked, "l",
            "iflag=0x6502 (BRKINT|ICRNL|IXON|IMAXBEL|IUTF8) oflag=0x5 (OPOST|ONLCR) cflag=0x4bf (B38400|CS8|CREAD|HUPCL) lflag=0x8a3b (ISIG|ICANON|ECHO|ECHOE|ECHOK|ECHOCTL|ECHOKE|IEXTEN)",
            "iflag=0x6501 (IGNBRK|ICRNL|IXON|IMAXBEL|IUTF8) oflag=0x5 (OPOST|ONLCR) cflag=0x4bf (B38400|CS8|CREAD|HUPCL) lflag=0x8a78 (ECHO|ECHOE|ECHOK|ECHONL|ECHOCTL|ECHOKE|IEXTEN)",
            cooked_cc},
        ConsoleCase{
            cooked, "r",
            "iflag=0x6502 (BRKINT|ICRNL|IXON|IMAXBEL|IUTF8) oflag=0x5 (OPOST|ONLCR) cflag=0x4bf (B38400|CS8|CREAD|HUPCL) lflag=0x8a3b (ISIG|ICANON|ECHO|ECHOE|ECHOK|ECHOCTL|ECHOKE|IEXTEN)",
            "iflag=0x6501 (IGNBRK|ICRNL|IXON|IMAXBEL|IUTF8) oflag=0x5 (OPOST|ONLCR) cflag=0x4bf (B38400|CS8|CREAD|HUPCL) lflag=0x8830 (ECHOE|ECHOK|ECHOKE|IEXTEN)",
            cooked_cc},
        ConsoleCase{
            cooked, "n",
            "iflag=0x6502 (BRKINT|ICRNL|IXON|IMAXBEL|IUTF8) oflag=0x5 (OPOST|ONLCR) cflag=0x4bf (B38400|CS8|CREAD|HUPCL) lflag=0x8a3b (ISIG|ICANON|ECHO|ECHOE|ECHOK|ECHOCTL|ECHOKE|IEXTEN)",
            "iflag=0x6501 (IGNBRK|ICRNL|IXON|IMAXBEL|IUTF8) oflag=0x5 (OPOST|ONLCR) cflag=0x4bf (B38400|CS8|CREAD|HUPCL) lflag=0x8830 (ECHOE|ECHOK|ECHOKE|IEXTEN)",
            cooked_cc},
        ConsoleCase{
            odd, "l",
            "iflag=0x3846 (BRKINT|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL) oflag=0x1d (OPOST|ONLCR|OCRNL|ONOCR) cflag=0x8f9 (B1200|CS8|CSTOPB|CREAD|CLOCAL) lflag=0x5e1 (ISIG|ECHOK|ECHONL|NOFLSH|TOSTOP|ECHOPRT)",
            "iflag=0x3845 (IGNBRK|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL) oflag=0x1d (OPOST|ONLCR|OCRNL|ONOCR) cflag=0x8f9 (B1200|CS8|CSTOPB|CREAD|CLOCAL) lflag=0x7e8 (ECHO|ECHOK|ECHONL|NOFLSH|TOSTOP|ECHOCTL|ECHOPRT)",
            "01 02 03 04 05 00 01 08 09 0a 0b 0c 0d 0e 0f 10 11 "},
        ConsoleCase{
            odd, "r",
            "iflag=0x3846 (BRKINT|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL) oflag=0x1d (OPOST|ONLCR|OCRNL|ONOCR) cflag=0x8f9 (B1200|CS8|CSTOPB|CREAD|CLOCAL) lflag=0x5e1 (ISIG|ECHOK|ECHONL|NOFLSH|TOSTOP|ECHOPRT)",
            "iflag=0x3845 (IGNBRK|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL) oflag=0x1d (OPOST|ONLCR|OCRNL|ONOCR) cflag=0x8f9 (B1200|CS8|CSTOPB|CREAD|CLOCAL) lflag=0x5a0 (ECHOK|NOFLSH|TOSTOP|ECHOPRT)",
            "01 02 03 04 05 00 01 08 09 0a 0b 0c 0d 0e 0f 10 11 "},
        ConsoleCase{
            odd, "n",
            "iflag=0x3846 (BRKINT|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL) oflag=0x1d (OPOST|ONLCR|OCRNL|ONOCR) cflag=0x8f9 (B1200|CS8|CSTOPB|CREAD|CLOCAL) lflag=0x5e1 (ISIG|ECHOK|ECHONL|NOFLSH|TOSTOP|ECHOPRT)",
            "iflag=0x3845 (IGNBRK|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL) oflag=0x1d (OPOST|ONLCR|OCRNL|ONOCR) cflag=0x8f9 (B1200|CS8|CSTOPB|CREAD|CLOCAL) lflag=0x5a0 (ECHOK|NOFLSH|TOSTOP|ECHOPRT)",
            "01 02 03 04 05 00 01 08 09 0a 0b 0c 0d 0e 0f 10 11 "}),
    [](const ::testing::TestParamInfo<ConsoleCase> &i) {
        return std::string(i.param.start == cooked ? "cooked_" : "odd_") + i.param.echo;
    });

TEST(ConsoleRecord, RemoteAndNoEchoGiveTheSameRecord)
{
    termios rec[2];
    const char *echo[2] = {"r", "n"};
    for (int i = 0; i < 2; i++) {
        Options o;
        o.args = line(echo[i]);
        o.console_termios = odd_console();
        Session s(o);
        ASSERT_TRUE(s.wait_ready()) << s.err().now();
        std::vector<Call> sets;
        for (const Call &call : s.calls_on(s.con_path()))
            if (call.name == "tcsetattr")
                sets.push_back(call);
        ASSERT_EQ(sets.size(), 1u);
        rec[i] = sets[0].rec;
    }
    EXPECT_EQ(flags(rec[0]), flags(rec[1]));
    EXPECT_EQ(control_chars(rec[0]), control_chars(rec[1]));
    EXPECT_EQ(rec[0].c_line, rec[1].c_line);
    EXPECT_EQ(rec[0].c_ispeed, rec[1].c_ispeed);
    EXPECT_EQ(rec[0].c_ospeed, rec[1].c_ospeed);
}

// ---------------------------------------------------------------------------------------------
// Keys on the console.

char state_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() ? s[paren + 2] : '?';
}

struct SignalKey {
    const char *what;
    char key;
};

void PrintTo(const SignalKey &k, std::ostream *os) { *os << k.what; }

class SignalKeys : public ::testing::TestWithParam<SignalKey>
{
};

TEST_P(SignalKeys, GoToTheDeviceAsBytesAndTheRelayGoesOn)
{
    Session s;
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    std::string typed = std::string(1, GetParam().key) + "k";
    s.type(typed);
    EXPECT_EQ(hex(s.device().wait(typed.size())), hex(typed));
    // Still there, not stopped, and still relaying, both ways.
    EXPECT_FALSE(s.wait_exit(0ms).has_value());
    EXPECT_NE(state_of(s.pid()), 'T');
    s.remote("x");
    EXPECT_EQ(s.out().wait(1), "x");
    s.type("y");
    EXPECT_EQ(hex(s.device().wait(typed.size() + 1)), hex(typed + "y"));
    kill(s.pid(), SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(RelayMode, SignalKeys,
                         ::testing::Values(SignalKey{"ctrl_c", 0x03},
                                           SignalKey{"ctrl_backslash", 0x1c},
                                           SignalKey{"ctrl_z", 0x1a}),
                         [](const ::testing::TestParamInfo<SignalKey> &i) {
                             return std::string(i.param.what);
                         });

TEST(ConsoleKeys, StartAndStopKeysStayWithTheConsole)
{
    // The console starts with IXON, and relay mode keeps it.
    Session s;
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    s.type("a\x13");
    s.type("\x11"
           "b");
    EXPECT_EQ(hex(s.device().wait(2)), hex("ab"));
    s.type("c");
    EXPECT_EQ(hex(s.device().wait(3)), hex("abc"));
}

// A console that a parent left non-blocking, paused with Ctrl+S while the menu shows the
// banner: the banner waits, and arrives whole after Ctrl+Q, before the menu's leaving text.
TEST(ConsoleKeys, BannerReachesAPausedNonBlockingConsoleWhole)
{
    Options o;
    o.stdout_to_pty = true;
    o.stderr_to_pty = true;
    o.console_nonblock = true;
    Session s(o);
    ASSERT_TRUE(s.wait_ready());
    auto banners = [](const std::string &out) {
        size_t n = 0;
        for (size_t at = out.find("Line Status*"); at != std::string::npos;
             at = out.find("Line Status*", at + 1))
            n++;
        return n;
    };
    EXPECT_TRUE(s.out().until([&](const std::string &out) { return banners(out) == 1; }));
    s.type("\x14");
    EXPECT_TRUE(s.out().until(
        [](const std::string &out) { return out.find("9. Leave Menu") != std::string::npos; }));
    s.type("\x13"
           "1");
    EXPECT_TRUE(s.wait_idle()) << "waiting for the console";
    s.type("\x11");
    EXPECT_TRUE(s.out().until([&](const std::string &out) {
        return banners(out) == 2 && out.find("Leaving menu") != std::string::npos;
    })) << s.out().now();
    EXPECT_EQ(banners(s.out().now()), 2u);
    s.type("\x14"
           "8");
    EXPECT_EQ(s.wait_exit(), 0);
}

struct LocalEcho {
    const char *echo;
    std::string shown; // what the console shows of the keys typed
};

void PrintTo(const LocalEcho &c, std::ostream *os) { *os << c.echo; }

class ConsoleEcho : public ::testing::TestWithParam<LocalEcho>
{
};

TEST_P(ConsoleEcho, OnlyLocalEchoShowsTypedKeys)
{
    const LocalEcho &c = GetParam();
    Options o;
    o.args = line(c.echo);
    o.stdout_to_pty = true;
    Session s(o);
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    s.type("ab\x01");
    EXPECT_EQ(hex(s.device().wait(3)), hex("ab\x01"));
    // The console echoes as the keys arrive, so anything echoed is on the screen before what
    // the remote sends afterwards; the console's ONLCR shows the remote's newline as CR NL.
    s.remote("Z\r");
    EXPECT_TRUE(s.out().until([](const std::string &d) {
        return d.find("Z\r\n") != std::string::npos;
    })) << hex(s.out().now());
    EXPECT_EQ(hex(s.out().now()), hex(c.shown + "Z\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Echo, ConsoleEcho,
                         ::testing::Values(LocalEcho{"l", "ab^A"}, LocalEcho{"r", ""},
                                           LocalEcho{"n", ""}),
                         [](const ::testing::TestParamInfo<LocalEcho> &i) {
                             return std::string(i.param.echo);
                         });

} // namespace
