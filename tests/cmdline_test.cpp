// The command line: every one that start-up refuses, and the odd ones it takes, each of these
// with the banner and the device record that its settings give.
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace harness;

namespace
{

std::vector<std::string> plus(std::vector<std::string> head, const std::vector<std::string> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// ---------------------------------------------------------------------------------------------
// Refused: the message ("" for the option parser's own line), the usage text, status 1,
// nothing on standard output, no terminal changed.

struct Refusal {
    const char *what;
    std::vector<std::string> args;
    std::string message;
    bool no_permission = false; // the device's mode lets nobody open it, and the program is no root
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.what; }

class Refused : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(Refused, MessageUsageStatusOneAndNoTerminalTouched)
{
    Options o;
    o.args = GetParam().args;
    if (GetParam().no_permission) {
        o.setup = [](int dev, int) { ASSERT_EQ(fchmod(dev, 0), 0); };
        o.unprivileged = true;
    }
    Session r(o);
    expect_refused(r, GetParam().message);
}

// The six options first, the path behind them: argv[1] is taken as the device all the same.
std::vector<std::string> path_last()
{
    std::vector<std::string> a = line_args();
    std::rotate(a.begin(), a.begin() + 1, a.end());
    return a;
}

std::vector<std::string> rate(const std::string &b) { return line_args("{dev}", b); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(CommandLine, Refused, ::testing::Values(
    // The path.
    Refusal{"no argument", {}, cannot_open},
    Refusal{"no such path", line_args("/nonexistent/ttyUSB9"), cannot_open},
    Refusal{"empty path", line_args(""), cannot_open},
    Refusal{"a directory", line_args("/"), cannot_open},
    Refusal{"no permission", line_args(), cannot_open, true},
    Refusal{"option before the path", path_last(), cannot_open},
    // There is no help or version option: either is taken for the path.
    Refusal{"--help", {"--help"}, cannot_open},
    Refusal{"--version", {"--version"}, cannot_open},
    Refusal{"path longer than PATH_MAX", line_args("/" + std::string(5000, 'a')), cannot_open},
    Refusal{"path name longer than NAME_MAX", line_args("/tmp/" + std::string(300, 'a')), cannot_open},
    Refusal{"path with bytes above 0x7F", line_args("/dev/\xff\xfe\x80"), cannot_open},
    // The option parser.
    Refusal{"-b without value", {"{dev}", "-d", "8", "-p", "n", "-s", "1", "-f", "n", "-e", "n", "-b"}, ""},
    Refusal{"unknown option", plus(line_args(), {"-x"}), ""},
    Refusal{"option letter above 0x7F", plus(line_args(), {"-\xe9"}), ""},
    // Missing settings: the first in the order of checking is named.
    Refusal{"no setting at all", {"{dev}"}, bad_rate},
    Refusal{"only the rate", {"{dev}", "-b", "9600"}, bad_data},
    // The rate.
    Refusal{"empty rate", rate(""), bad_rate},
    Refusal{"a rate without digits", rate("abc"), bad_rate},
    Refusal{"a rate of zero", rate("0"), bad_rate},
    Refusal{"a rate Linux has", rate("600"), bad_rate},
    Refusal{"rate minus 9600", rate("-9600"), bad_rate},
    Refusal{"rate with high bytes", rate("\xd9\xa9\xd9\xa6"), bad_rate},
    // Outside int the rate is refused, never wrapped: 4294976896 is 2^32 + 9600, which a
    // conversion through long truncated to int would take for 9600.
    Refusal{"rate 99999999999", rate("99999999999"), bad_rate},
    Refusal{"rate 2147483648", rate("2147483648"), bad_rate},
    Refusal{"rate -2147483649", rate("-2147483649"), bad_rate},
    Refusal{"rate 4294976896", rate("4294976896"), bad_rate},
    Refusal{"rate 18446744073709561216", rate("18446744073709561216"), bad_rate},
    Refusal{"rate -99999999999999999999999", rate("-99999999999999999999999"), bad_rate},
    // The five one-character settings.
    Refusal{"empty data bits", line_args("{dev}", "9600", ""), bad_data},
    Refusal{"data bits 0xB8", line_args("{dev}", "9600", "\xb8"), bad_data},
    Refusal{"stop and data bits wrong", line_args("{dev}", "9600", "9", "n", "3"), bad_data},
    Refusal{"empty stop bits", line_args("{dev}", "9600", "8", "n", ""), bad_stop},
    Refusal{"stop bits 0", line_args("{dev}", "9600", "8", "n", "0"), bad_stop},
    Refusal{"stop bits 0xB1", line_args("{dev}", "9600", "8", "n", "\xb1"), bad_stop},
    Refusal{"empty flow control", line_args("{dev}", "9600", "8", "n", "1", ""), bad_flow},
    Refusal{"flow and parity wrong", line_args("{dev}", "9600", "8", "x", "1", "x"), bad_flow},
    Refusal{"upper case flow", line_args("{dev}", "9600", "8", "n", "1", "H"), bad_flow},
    Refusal{"flow control 0xE8", line_args("{dev}", "9600", "8", "n", "1", "\xe8"), bad_flow},
    Refusal{"empty parity", line_args("{dev}", "9600", "8", ""), bad_parity},
    Refusal{"parity and echo wrong", line_args("{dev}", "9600", "8", "x", "1", "n", "x"), bad_parity},
    Refusal{"upper case parity", line_args("{dev}", "9600", "8", "E"), bad_parity},
    Refusal{"upper case parity N", line_args("{dev}", "9600", "8", "N"), bad_parity},
    Refusal{"parity 0xEE", line_args("{dev}", "9600", "8", "\xee"), bad_parity},
    Refusal{"parity in UTF-8", line_args("{dev}", "9600", "8", "\xc3\xa9"), bad_parity},
    Refusal{"empty echo", line_args("{dev}", "9600", "8", "n", "1", "n", ""), bad_echo},
    Refusal{"upper case echo", line_args("{dev}", "9600", "8", "n", "1", "n", "N"), bad_echo},
    Refusal{"echo 0xEC", line_args("{dev}", "9600", "8", "n", "1", "n", "\xec"), bad_echo},
    Refusal{"a wrong value after a good one", plus(line_args("{dev}", "9600", "8", "n", "1", "n", "l"), {"-e", "x"}), bad_echo}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return test_name(i.param.what); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// Accepted: each row's command line and the six settings it must come to. The banner and the
// device record follow from the settings.

struct Settings {
    int rate = 9600;
    char data = '8', parity = 'n', stop = '1', flow = 'n', echo = 'n';
};

// The bits by their names, with their Linux values; flags() prints the names back.
struct Bit {
    const char *name;
    tcflag_t termios::*word;
    tcflag_t value;
};
const Bit bits[] = {
    {"B300", &termios::c_cflag, 0x7},       {"B1200", &termios::c_cflag, 0x9},
    {"B2400", &termios::c_cflag, 0xb},      {"B4800", &termios::c_cflag, 0xc},
    {"B9600", &termios::c_cflag, 0xd},      {"B19200", &termios::c_cflag, 0xe},
    {"B38400", &termios::c_cflag, 0xf},     {"B57600", &termios::c_cflag, 0x1001},
    {"B115200", &termios::c_cflag, 0x1002}, {"CS7", &termios::c_cflag, 0x20},
    {"CS8", &termios::c_cflag, 0x30},       {"CSTOPB", &termios::c_cflag, 0x40},
    {"CREAD", &termios::c_cflag, 0x80},     {"PARENB", &termios::c_cflag, 0x100},
    {"PARODD", &termios::c_cflag, 0x200},   {"HUPCL", &termios::c_cflag, 0x400},
    {"CLOCAL", &termios::c_cflag, 0x800},   {"CRTSCTS", &termios::c_cflag, 0x80000000},
    {"INPCK", &termios::c_iflag, 0x10},     {"ICRNL", &termios::c_iflag, 0x100},
    {"IXON", &termios::c_iflag, 0x400},     {"IXANY", &termios::c_iflag, 0x800},
    {"IXOFF", &termios::c_iflag, 0x1000},   {"OPOST", &termios::c_oflag, 0x1},
    {"ONLCR", &termios::c_oflag, 0x4},      {"ECHO", &termios::c_lflag, 0x8},
    {"ECHONL", &termios::c_lflag, 0x40},    {"ECHOCTL", &termios::c_lflag, 0x200},
};

void set(termios &t, const std::string &name, bool on = true)
{
    for (const Bit &b : bits)
        if (name == b.name) {
            if (on)
                t.*b.word |= b.value;
            else
                t.*b.word &= ~b.value;
            return;
        }
    throw std::invalid_argument("no bit " + name);
}

// The four flag words the settings give: built from nothing, so no bit is left from before.
termios record_for(const Settings &s)
{
    termios t{};
    set(t, "B" + std::to_string(s.rate));
    set(t, s.data == '7' ? "CS7" : "CS8");
    if (s.stop == '2')
        set(t, "CSTOPB");
    if (s.flow == 'h')
        set(t, "CRTSCTS");
    if (s.flow == 's')
        for (const char *b : {"IXON", "IXANY", "IXOFF"})
            set(t, b);
    if (s.parity != 'n')
        for (const char *b : {"PARENB", "INPCK"})
            set(t, b);
    if (s.parity == 'o')
        set(t, "PARODD");
    if (s.echo == 'r')
        for (const char *b : {"ECHO", "ECHONL", "ECHOCTL"})
            set(t, b);
    for (const char *b : {"CREAD", "HUPCL", "CLOCAL", "ICRNL", "OPOST", "ONLCR"})
        set(t, b);
    return t;
}

// What a pty keeps of it: it takes eight data bits and no parity whatever it is given.
termios kept_by_a_pty(termios t)
{
    set(t, "CS7", false);
    set(t, "PARENB", false);
    set(t, "CS8");
    return t;
}

// The command line that gives the settings plainly, on a path of its own.
std::vector<std::string> plain(const Settings &s, const std::string &dev = "{dev}")
{
    return line_args(dev, std::to_string(s.rate), {s.data}, {s.parity}, {s.stop}, {s.flow},
                     {s.echo});
}

enum class Device {
    pty,      // relays until SIGTERM
    fifo,     // both ends of the line: what is typed comes straight back as device data
    dev_null, // its end, read at once, ends the run with status 0
};

struct Accept {
    const char *what;
    std::vector<std::string> args; // "{fifo}" stands for a FIFO made for the row
    Settings want;
    Device device = Device::pty;
    std::vector<std::string> env = {};
};

void PrintTo(const Accept &c, std::ostream *os) { *os << c.what; }

class Accepted : public ::testing::TestWithParam<Accept>
{
};

TEST_P(Accepted, BannerAndDeviceRecordFromItsSettings)
{
    const Accept &c = GetParam();
    const Settings &w = c.want;
    TempDir dir;
    Options o;
    o.args = c.args;
    o.env = c.env;
    for (std::string &a : o.args)
        if (a == "{fifo}") {
            a = dir.path + "/line";
            ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
        }
    Session r(o);
    const std::string path = o.args[0] == "{dev}" ? r.dev_path() : o.args[0];
    const std::string started = prompt + banner(w.rate, w.data, w.parity, w.stop, w.flow, w.echo);
    const termios want = record_for(w);
    std::string out;

    if (c.device == Device::dev_null) {
        EXPECT_EQ(r.wait_exit(), 0);
    } else {
        ASSERT_TRUE(r.wait_ready()) << r.err().now();
    }
    EXPECT_EQ(r.err().wait(started.size()), started);
    if (preload_reaches()) {
        std::vector<Call> sets = r.sets_on(path);
        ASSERT_FALSE(sets.empty()) << path;
        EXPECT_EQ(flags(sets[0].rec), flags(want));
        EXPECT_EQ(sets[0].act, 0) << "TCSANOW";
    }
    if (c.device == Device::pty) {
        // Where the recorder cannot look (the static build) this is the only sight of it.
        EXPECT_EQ(line_flags(get_termios(r.dev_slave())), line_flags(kept_by_a_pty(want)));
        const Speeds2 live = get_speeds2(r.dev_slave());
        EXPECT_EQ(live.ispeed, static_cast<unsigned>(w.rate));
        EXPECT_EQ(live.ospeed, static_cast<unsigned>(w.rate));
    }
    if (c.device == Device::fifo) {
        out = "round trip";
        r.type(out);
        EXPECT_EQ(r.out().wait(out.size()), out);
    }
    if (c.device != Device::dev_null) {
        kill(r.pid(), SIGTERM);
        EXPECT_EQ(r.wait_exit(), 0);
    }
    EXPECT_EQ(r.err().all(), started) << "nothing more is written at the end";
    EXPECT_EQ(r.out().all(), out) << "the prompt and the banner go to standard error only";
    expect_console_restored(r);
}

const Settings plain_line{};
const Settings every_other{115200, '7', 'e', '2', 'h', 'r'};

// clang-format off
const Accept accepted[] = {
    // The device.
    {"every setting away from the plain line", plain(every_other), every_other},
    {"FIFO", plain(plain_line, "{fifo}"), plain_line, Device::fifo},
    {"dev null", plain(plain_line, "/dev/null"), plain_line, Device::dev_null},
    // Arguments around the options.
    {"options after the path in any order, stray arguments ignored",
     {"{dev}", "stray", "-e", "n", "-fn", "-s", "1", "-p", "n", "-d8", "-b", "9600", "more"}, plain_line},
    {"stray argument above 0x7F", plus(plain(plain_line), {"\xff\xfe"}), plain_line},
    // The options follow the path even where POSIXLY_CORRECT would stop the scan at it.
    {"POSIXLY_CORRECT set", plain(plain_line), plain_line, Device::pty, {"POSIXLY_CORRECT=1"}},
    {"the last of a repeated option counts",
     {"{dev}", "-b", "300", "-p", "x", "-d", "7", "-s", "2", "-f", "s", "-e", "r",
      "-b", "38400", "-p", "o", "-d", "8", "-s", "1", "-f", "n", "-e", "n"},
     {38400, '8', 'o', '1', 'n', 'n'}},
    {"long values by their first character", line_args("{dev}", "4800", "8", "even", "12", "hardware", "local"),
     {4800, '8', 'e', '1', 'h', 'l'}},
    // The rate, read as atoi reads it: white space, a sign, digits up to the first other character.
    {"rate with trailing letters", rate("9600abc"), plain_line},
    {"rate with leading blank", rate(" 9600"), plain_line},
    {"rate with plus sign", rate("+9600"), plain_line},
    {"rate with leading blank and sign", rate(" +19200"), {19200, '8', 'n', '1', 'n', 'n'}},
    {"rate after tab and newline", rate("\t\n 9600"), plain_line},
    {"rate with leading zeros", rate("00009600"), plain_line},
    {"rate then a blank and more", rate("9600 1"), plain_line},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(CommandLine, Accepted, ::testing::ValuesIn(accepted),
                         [](const ::testing::TestParamInfo<Accept> &i) {
                             return test_name(i.param.what);
                         });

} // namespace
