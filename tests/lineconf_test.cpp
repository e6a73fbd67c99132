// The device's line settings: the record applied, and what the line does with it; the
// command lines that give the settings are in cmdline_test.
#include "harness.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace harness;

namespace
{

// Waits until the recorder has seen n records written to the path.
std::vector<Call> wait_sets(Session &s, const std::string &path, size_t n)
{
    s.wait_for([&] { return s.sets_on(path).size() >= n; }, "the record applied again");
    return s.sets_on(path);
}

// A device left in a state that has nothing in common with what linetap applies: every flag
// word busy, another speed for input and output, odd control characters.
termios dirty_device()
{
    termios t{};
    // IMAXBEL IXOFF IXANY IXON IGNCR INLCR ISTRIP PARMRK IGNPAR BRKINT IGNBRK
    t.c_iflag = 0x2000 | 0x1000 | 0x800 | 0x400 | 0x80 | 0x40 | 0x20 | 0x8 | 0x4 | 0x2 | 0x1;
    // OPOST OLCUC OCRNL ONOCR ONLRET
    t.c_oflag = 0x1 | 0x2 | 0x8 | 0x10 | 0x20;
    // B2400, input B4800, CS8 CSTOPB PARODD HUPCL CLOCAL CREAD CRTSCTS
    t.c_cflag = 0xb | (0xc << 16) | 0x30 | 0x40 | 0x200 | 0x400 | 0x800 | 0x80 | 0x80000000u;
    // ISIG ICANON ECHO ECHOE ECHOK ECHONL NOFLSH TOSTOP ECHOCTL ECHOPRT ECHOKE IEXTEN
    t.c_lflag =
        0x1 | 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x8000;
    for (int i = 0; i < 17; i++)
        t.c_cc[i] = static_cast<cc_t>(0x41 + i);
    t.c_cc[5] = 3; // VTIME
    t.c_cc[6] = 7; // VMIN
    return t;
}

// Which C library the binary runs on shows in what its tcgetattr gave it for the dirty device's
// output speed: the rate 2400 (glibc 2.42 on) or the code 0xb. The tests may be built against
// another one.
bool speed_words_are_rates(const termios &read)
{
    EXPECT_TRUE(read.c_ospeed == 2400 || read.c_ospeed == 0xb) << read.c_ospeed;
    return read.c_ospeed == 2400;
}

// Before glibc 2.42 the speed words stay as they were read. From 2.42 on a binary built with its
// headers fills them with the rate, and one built on older headers and run there keeps them as
// read: 2.42's tcsetattr takes the speed from the code in c_cflag either way (the live line's
// rates are checked apart).
void expect_speed_words(const termios &applied, const termios &read, int rate, bool rates)
{
    const speed_t r = static_cast<speed_t>(rate);
    if (rates && applied.c_ispeed == r && applied.c_ospeed == r)
        return;
    EXPECT_EQ(applied.c_ispeed, read.c_ispeed);
    EXPECT_EQ(applied.c_ospeed, read.c_ospeed);
}

// ---------------------------------------------------------------------------------------------
// What is applied to the device for accepted settings.

struct Applied {
    const char *what;
    int rate;
    char data, parity, stop, flow, echo;
    std::string flags; // the four flag words of the record applied
};

void PrintTo(const Applied &c, std::ostream *os) { *os << c.what; }

class DeviceRecord : public ::testing::TestWithParam<Applied>
{
};

// The record at start-up is the literal one, the rest is what the device had; after a menu key
// the same record is applied again.
TEST_P(DeviceRecord, AppliedAtStartAndAgainAfterAMenuKey)
{
    const Applied &c = GetParam();
    Options o;
    o.args = line_args("{dev}", std::to_string(c.rate), {c.data}, {c.parity}, {c.stop}, {c.flow},
                       {c.echo});
    o.device_termios = dirty_device();
    Session s(o);
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    const std::string started = prompt + banner(c.rate, c.data, c.parity, c.stop, c.flow, c.echo);
    EXPECT_EQ(s.err().wait(started.size()), started);

    std::vector<Call> on_dev = s.calls_on(s.dev_path());
    std::vector<Call> gets = named(on_dev, "tcgetattr");
    std::vector<Call> sets = named(on_dev, "tcsetattr");
    ASSERT_FALSE(gets.empty());
    ASSERT_EQ(sets.size(), 1u);
    const termios found = gets.front().rec;
    const termios applied = sets[0].rec; // a copy: sets is read again below
    EXPECT_EQ(gets.front().ret, 0);
    EXPECT_EQ(sets[0].ret, 0);
    EXPECT_EQ(sets[0].act, 0) << "TCSANOW";
    EXPECT_EQ(flags(applied), c.flags);

    termios want_cc = found;
    want_cc.c_cc[5] = 0; // VTIME
    want_cc.c_cc[6] = 1; // VMIN
    EXPECT_EQ(control_chars(applied), control_chars(want_cc));
    EXPECT_EQ(applied.c_line, found.c_line);
    const bool rates = speed_words_are_rates(found);
    expect_speed_words(applied, found, c.rate, rates);
    // The test's own premise: the device really started elsewhere.
    EXPECT_EQ(found.c_cc[6], 7);
    EXPECT_EQ(found.c_cc[0], 0x41);
    EXPECT_NE(flags(found).find("IXOFF"), std::string::npos) << flags(found);

    termios live = get_termios(s.dev_slave());
    // Whatever the words, the line runs at the rate both ways.
    const Speeds2 live_speeds = get_speeds2(s.dev_slave());
    EXPECT_EQ(live_speeds.ispeed, static_cast<unsigned>(c.rate));
    EXPECT_EQ(live_speeds.ospeed, static_cast<unsigned>(c.rate));

    s.type("\x14");
    s.type("9");
    EXPECT_TRUE(s.out().until([](const std::string &d) {
        return d.find(LEAVING) != std::string::npos;
    })) << hex(s.out().now());
    sets = wait_sets(s, s.dev_path(), 2);
    ASSERT_EQ(sets.size(), 2u);
    const termios again = sets[1].rec;
    EXPECT_EQ(sets[1].act, 0);
    EXPECT_EQ(flags(again), c.flags);
    EXPECT_EQ(control_chars(again), control_chars(applied));
    EXPECT_EQ(again.c_line, applied.c_line);
    // The speed words are again those just read: the ones the first record left on the device.
    on_dev = s.calls_on(s.dev_path());
    const Call *read_before = nullptr;
    size_t set_count = 0;
    for (const Call &call : on_dev) {
        if (call.name == "tcsetattr" && ++set_count == 2)
            break;
        if (call.name == "tcgetattr")
            read_before = &call;
    }
    ASSERT_NE(read_before, nullptr);
    expect_speed_words(again, read_before->rec, c.rate, rates);

    termios live_after = get_termios(s.dev_slave());
    EXPECT_EQ(flags(live_after), flags(live));
    EXPECT_EQ(control_chars(live_after), control_chars(live));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DeviceRecord,
    ::testing::Values(
        Applied{
            "9600 8N1 flow n echo n", 9600, '8', 'n', '1', 'n', 'n',
            "iflag=0x100 (ICRNL) oflag=0x5 (OPOST|ONLCR) cflag=0xcbd (B9600|CS8|CREAD|HUPCL|CLOCAL) lflag=0x0"},
        Applied{
            "115200 7E2 flow h echo r", 115200, '7', 'e', '2', 'h', 'r',
            "iflag=0x110 (INPCK|ICRNL) oflag=0x5 (OPOST|ONLCR) cflag=0x80001de2 (B115200|CS7|CSTOPB|CREAD|PARENB|HUPCL|CLOCAL|CRTSCTS) lflag=0x248 (ECHO|ECHONL|ECHOCTL)"},
        Applied{
            "300 7O1 flow s echo l", 300, '7', 'o', '1', 's', 'l',
            "iflag=0x1d10 (INPCK|ICRNL|IXON|IXANY|IXOFF) oflag=0x5 (OPOST|ONLCR) cflag=0xfa7 (B300|CS7|CREAD|PARENB|PARODD|HUPCL|CLOCAL) lflag=0x0"},
        Applied{
            "9600 8N1 flow n echo l", 9600, '8', 'n', '1', 'n', 'l',
            "iflag=0x100 (ICRNL) oflag=0x5 (OPOST|ONLCR) cflag=0xcbd (B9600|CS8|CREAD|HUPCL|CLOCAL) lflag=0x0"}),
    [](const ::testing::TestParamInfo<Applied> &i) { return test_name(i.param.what); });

struct Rate {
    int rate;
    std::string cflag; // of 8N1 at the rate
};

void PrintTo(const Rate &c, std::ostream *os) { *os << c.rate; }

class SpeedCode : public ::testing::TestWithParam<Rate>
{
};

TEST_P(SpeedCode, InTheSpeedBitsOfCflagAlone)
{
    const Rate &c = GetParam();
    Options o;
    o.args = line_args("{dev}", std::to_string(c.rate));
    o.device_termios = dirty_device();
    Session s(o);
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    std::string want = prompt + banner(c.rate, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(s.err().wait(want.size()), want);
    std::vector<Call> sets = s.sets_on(s.dev_path());
    ASSERT_EQ(sets.size(), 1u);
    const termios &t = sets[0].rec;
    // The rate's code in the speed bits (CBAUD) and nowhere else: the input speed (CIBAUD) is 0.
    EXPECT_EQ(flags(t), "iflag=0x100 (ICRNL) oflag=0x5 (OPOST|ONLCR) " + c.cflag + " lflag=0x0");
    // A pty keeps both speed fields, so the device really runs at the rate, in both directions:
    // CIBAUD 0 or the output code (glibc 2.42's tcsetattr writes it).
    termios live = get_termios(s.dev_slave());
    EXPECT_EQ(line_flags(live), line_flags(t));
}

INSTANTIATE_TEST_SUITE_P(
    NineRates, SpeedCode,
    ::testing::Values(Rate{300, "cflag=0xcb7 (B300|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{1200, "cflag=0xcb9 (B1200|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{2400, "cflag=0xcbb (B2400|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{4800, "cflag=0xcbc (B4800|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{9600, "cflag=0xcbd (B9600|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{19200, "cflag=0xcbe (B19200|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{38400, "cflag=0xcbf (B38400|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{57600, "cflag=0x1cb1 (B57600|CS8|CREAD|HUPCL|CLOCAL)"},
                      Rate{115200, "cflag=0x1cb2 (B115200|CS8|CREAD|HUPCL|CLOCAL)"}),
    [](const ::testing::TestParamInfo<Rate> &i) { return std::to_string(i.param.rate); });

// ---------------------------------------------------------------------------------------------
// What the applied settings do to the bytes on a real line.

TEST(DeviceLine, CarriageReturnFromTheRemoteArrivesAsNewline)
{
    Session s;
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    s.remote("one\rtwo\r");
    EXPECT_EQ(s.out().wait(8), "one\ntwo\n");
}

TEST(DeviceLine, NewlineTypedLeavesAsCarriageReturnNewline)
{
    // The console turns Enter (CR) into NL, the device sends every NL as CR NL.
    Session s;
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    s.type("a\nb\r");
    EXPECT_EQ(hex(s.device().wait(6)), hex("a\r\nb\r\n"));
}

// What echo does on the line, and the device's record for each echo setting, are the echo
// table's (echo_test).

// ---------------------------------------------------------------------------------------------
// A device that is no terminal.

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void expect_silent_failures(const Session &s, const std::string &path)
{
    std::vector<Call> on = s.calls_on(path);
    std::vector<Call> sets = s.sets_on(path);
    ASSERT_FALSE(sets.empty());
    for (const Call &c : on)
        EXPECT_EQ(c.ret, -1) << c.name;
    EXPECT_EQ(
        flags(sets[0].rec),
        "iflag=0x100 (ICRNL) oflag=0x5 (OPOST|ONLCR) cflag=0xcbd (B9600|CS8|CREAD|HUPCL|CLOCAL) lflag=0x0");
}

TEST(NotATerminal, PlainFileIsRelayed)
{
    // Both sides are ready at once: the file's bytes go out, the typed bytes are written behind
    // them, and the next pass meets the end of both.
    TempFile dev("from the file\n");
    TempFile in("typed");
    Options o;
    o.args = line_args(dev.path);
    o.stdin_file = in.path;
    {
        Session s(o);
        EXPECT_EQ(s.wait_exit(), 0);
        std::string want = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
        EXPECT_EQ(s.err().all(), want);
        EXPECT_EQ(s.out().all(), "from the file\n");
        expect_silent_failures(s, dev.path);
    }
    EXPECT_EQ(read_file(dev.path), "from the file\ntyped");
}

TEST(NotATerminal, DevNullEndsAtItsFirstRead)
{
    TempFile in;
    Options o;
    o.args = line_args("/dev/null");
    o.stdin_file = in.path;
    Session s(o);
    EXPECT_EQ(s.wait_exit(), 0);
    std::string want = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(s.err().all(), want);
    EXPECT_EQ(s.out().all(), "");
    expect_silent_failures(s, "/dev/null");
}

} // namespace
