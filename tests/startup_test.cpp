// Start-up: the command line, its refusals, and the first screen.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Every command line that start-up refuses, in one table: the message ("" for the option
// parser's own line), the usage text, status 1, nothing on standard output, no terminal changed.
struct Refusal {
    // Also gives the case its name through test_name. GoogleTest refuses duplicate names within a
    // suite, so no two rows may come out the same.
    const char *what;
    std::vector<std::string> args;
    // With several settings wrong or absent, this holds the one message expected, so the table
    // also fixes the order of checking: rate before data bits, data bits before stop bits, flow
    // control before parity, parity before echo. Data bits 9 with stop bits 3, for example, must
    // give bad_data.
    std::string message;
};

// GoogleTest finds this by argument type when it describes a parameter; without it a failure would
// show the struct's raw bytes.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.what; }

class Refused : public ::testing::TestWithParam<Refusal>
{
};

// One body serves the whole table: the row's arguments go to the program unchanged, and
// expect_refused does all the checking against the row's message.
TEST_P(Refused, MessageUsageStatusOneAndNoTerminalTouched)
{
    Options o;
    o.args = GetParam().args;
    Session r(o);
    expect_refused(r, GetParam().message);
}

// The arguments run path, rate, data bits, parity, stop bits, flow control, echo. All are strings,
// so two swapped ones still compile. Strings are needed because the table passes empty values,
// high bytes and numbers too big for an int.
std::vector<std::string> line(const std::string &dev, const std::string &b, const std::string &d,
                              const std::string &p, const std::string &s, const std::string &f,
                              const std::string &e)
{
    return {dev, "-b", b, "-d", d, "-p", p, "-s", s, "-f", f, "-e", e};
}

// The valid settings of good without the path, so that a row can put the path last; the first
// argument is then "-b", and the refusal expected is cannot_open.
const std::vector<std::string> options{"-b", "9600", "-d", "8", "-p", "n",
                                       "-s", "1",    "-f", "n", "-e", "n"};

// Every setting is valid here, so a refusal can only come from the path given or from what a row
// appends.
std::vector<std::string> good(const std::string &dev = "{dev}")
{
    return line(dev, "9600", "8", "n", "1", "n", "n");
}

// Varies the rate alone; with the rest valid, bad_rate can only be about this value.
std::vector<std::string> rate(const std::string &b)
{
    return line("{dev}", b, "8", "n", "1", "n", "n");
}

// The head is taken by value, so appending changes a copy and the shared options stay as they are.
// The last row of the table uses it to repeat an option: "-e l" followed by "-e x" must still be
// refused.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(CommandLine, Refused, ::testing::Values(
    // The path.
    Refusal{"no argument", {}, cannot_open},
    Refusal{"no such path", good("/nonexistent/ttyUSB9"), cannot_open},
    Refusal{"empty path", good(""), cannot_open},
    Refusal{"a directory", good("/"), cannot_open},
    Refusal{"option before the path", with(options, {"{dev}"}), cannot_open},
    Refusal{"path longer than PATH_MAX", good("/" + std::string(5000, 'a')), cannot_open},
    Refusal{"path name longer than NAME_MAX", good("/tmp/" + std::string(300, 'a')), cannot_open},
    Refusal{"path with bytes above 0x7F", good("/dev/\xff\xfe\x80"), cannot_open},
    // The option parser.
    Refusal{"-b without value", {"{dev}", "-d", "8", "-p", "n", "-s", "1", "-f", "n", "-e", "n", "-b"}, ""},
    Refusal{"unknown option", with(good(), {"-x"}), ""},
    Refusal{"option letter above 0x7F", with(good(), {"-\xe9"}), ""},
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
    Refusal{"empty data bits", line("{dev}", "9600", "", "n", "1", "n", "n"), bad_data},
    Refusal{"data bits 0xB8", line("{dev}", "9600", "\xb8", "n", "1", "n", "n"), bad_data},
    Refusal{"stop and data bits wrong", line("{dev}", "9600", "9", "n", "3", "n", "n"), bad_data},
    Refusal{"empty stop bits", line("{dev}", "9600", "8", "n", "", "n", "n"), bad_stop},
    Refusal{"stop bits 0", line("{dev}", "9600", "8", "n", "0", "n", "n"), bad_stop},
    Refusal{"stop bits 0xB1", line("{dev}", "9600", "8", "n", "\xb1", "n", "n"), bad_stop},
    Refusal{"empty flow control", line("{dev}", "9600", "8", "n", "1", "", "n"), bad_flow},
    Refusal{"flow and parity wrong", line("{dev}", "9600", "8", "x", "1", "x", "n"), bad_flow},
    Refusal{"upper case flow", line("{dev}", "9600", "8", "n", "1", "H", "n"), bad_flow},
    Refusal{"flow control 0xE8", line("{dev}", "9600", "8", "n", "1", "\xe8", "n"), bad_flow},
    Refusal{"empty parity", line("{dev}", "9600", "8", "", "1", "n", "n"), bad_parity},
    Refusal{"parity and echo wrong", line("{dev}", "9600", "8", "x", "1", "n", "x"), bad_parity},
    Refusal{"upper case parity", line("{dev}", "9600", "8", "E", "1", "n", "n"), bad_parity},
    Refusal{"upper case parity N", line("{dev}", "9600", "8", "N", "1", "n", "n"), bad_parity},
    Refusal{"parity 0xEE", line("{dev}", "9600", "8", "\xee", "1", "n", "n"), bad_parity},
    Refusal{"parity in UTF-8", line("{dev}", "9600", "8", "\xc3\xa9", "1", "n", "n"), bad_parity},
    Refusal{"empty echo", line("{dev}", "9600", "8", "n", "1", "n", ""), bad_echo},
    Refusal{"upper case echo", line("{dev}", "9600", "8", "n", "1", "n", "N"), bad_echo},
    Refusal{"echo 0xEC", line("{dev}", "9600", "8", "n", "1", "n", "\xec"), bad_echo},
    Refusal{"a wrong value after a good one", with(line("{dev}", "9600", "8", "n", "1", "n", "l"), {"-e", "x"}), bad_echo}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return test_name(i.param.what); });
// clang-format on

TEST(Start, PromptAndBannerOnStandardErrorOnly)
{
    Options o;
    // Each value differs from the 9600, 8, n, 1, n, n used elsewhere, so a banner that showed
    // those instead of what was given would not match.
    o.args = {"{dev}", "-b", "115200", "-d", "7", "-p", "e", "-s", "2", "-f", "h", "-e", "r"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string want = prompt + banner(115200, '7', 'e', '2', 'h', 'r');
    // Waits for as many bytes as are wanted, then compares prompt and banner in that order; a
    // short or different text fails.
    EXPECT_EQ(r.err().wait(want.size()), want);
    EXPECT_EQ(r.out().now(), "");
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    // Compared again after the exit, when nothing more can be written, so a message at the end
    // would show up as extra bytes.
    EXPECT_EQ(r.err().now(), want) << "nothing more is written at the end";
}

TEST(Start, OptionsAfterThePathInAnyOrderAndStrayArgumentsIgnored)
{
    Options o;
    // The path stays first. "stray" stands before the first option and "more" after the last, so
    // the scan has to pass over one and ignore the other. "-fn" and "-d8" carry their values
    // attached, the rest as separate arguments.
    o.args = {"{dev}", "stray", "-e",  "n",  "-fn",  "-s",  "1",
              "-p",    "n",     "-d8", "-b", "9600", "more"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string want = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(r.err().wait(want.size()), want);
}

TEST(Start, EnvironmentDoesNotChangeTheCommandLine)
{
    // The options follow the path even where POSIXLY_CORRECT would stop the scan at it.
    Options o;
    // Only the environment is set; the arguments are the ones Options starts with. Had the scan
    // stopped at the path, no rate would have been read, and the table above expects bad_rate for
    // that, so the full 9600 banner shows that the options were taken.
    o.env = {"POSIXLY_CORRECT=1"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string want = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(r.err().wait(want.size()), want);
}

} // namespace
