// Start-up: the command line, its refusals, and the first screen.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

struct Refusal {
    const char *what;
    std::vector<std::string> args;
    std::string first_line; // the message line; the option parser's own line is checked apart
    bool parser_line;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, UsageTextExitOneAndNoTerminalTouched)
{
    const Refusal &c = GetParam();
    Options o;
    o.args = c.args;
    Session r(o);
    auto status = r.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string err = r.err(1 << 20, 200ms);
    if (c.parser_line) {
        // getopt's own diagnostic, then an empty message line.
        size_t nl = err.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_NE(err.find(binary()), std::string::npos) << "diagnostic names the program";
        EXPECT_EQ(err.substr(nl + 1), "\n" + usage_text);
    } else {
        EXPECT_EQ(err, c.first_line + "\n" + usage_text);
    }
    EXPECT_EQ(r.out_now(), "");
    for (const Call &call : r.calls())
        EXPECT_NE(call.name, "tcsetattr") << "changed " << call.path;
}

const std::vector<std::string> good{"-b", "9600", "-d", "8", "-p", "n", "-s", "1", "-f", "n", "-e", "n"};

std::vector<std::string> with(std::vector<std::string> head, std::vector<std::string> tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refused,
    ::testing::Values(
        Refusal{"no argument", {}, "Cannot open device", false},
        Refusal{"no such path", with({"/nonexistent/ttyUSB9"}, good), "Cannot open device", false},
        Refusal{"empty path", with({""}, good), "Cannot open device", false},
        Refusal{"a directory", with({"/"}, good), "Cannot open device", false},
        Refusal{"option before the path", with(good, {"{dev}"}), "Cannot open device", false},
        Refusal{"-b without value", with({"{dev}"}, {"-d", "8", "-p", "n", "-s", "1", "-f", "n", "-e", "n", "-b"}), "", true},
        Refusal{"unknown option", with(with({"{dev}"}, good), {"-x"}), "", true}),
    [](const ::testing::TestParamInfo<Refusal> &i) {
        std::string n;
        for (char ch : std::string(i.param.what))
            n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST(Start, PromptAndBannerOnStandardErrorOnly)
{
    Options o;
    o.args = {"{dev}", "-b", "115200", "-d", "7", "-p", "e", "-s", "2", "-f", "h", "-e", "r"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string want = prompt + banner(115200, '7', 'e', '2', 'h', 'r');
    EXPECT_EQ(r.err(want.size()), want);
    EXPECT_EQ(r.out_now(), "");
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.err_now(), want) << "nothing more is written at the end";
}

TEST(Start, OptionsAfterThePathInAnyOrderAndStrayArgumentsIgnored)
{
    Options o;
    o.args = {"{dev}", "stray", "-e", "n", "-fn", "-s", "1", "-p", "n", "-d8", "-b", "9600", "more"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string want = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(r.err(want.size()), want);
}

TEST(Start, EnvironmentDoesNotChangeTheCommandLine)
{
    // The options follow the path even where POSIXLY_CORRECT would stop the scan at it.
    Options o;
    o.env = {"POSIXLY_CORRECT=1"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string want = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(r.err(want.size()), want);
}

} // namespace
