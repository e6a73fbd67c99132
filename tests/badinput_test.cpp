// Odd command lines that are no refusal, as one table: each runs as it should and none crashes.
#include "flood.h"
#include "harness.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace harness;

namespace
{

enum class Outcome {
    relays,         // prompt and banner, then relays until SIGTERM
    ends_by_itself, // prompt and banner, then the device's end ends the run, status 0
};

struct Case {
    const char *what;
    std::vector<std::string> args; // "{fifo}" stands for a FIFO made for the case
    Outcome outcome;
    std::function<void(Session &)> check; // relays: more to see while it runs
};

std::vector<std::string> line(const std::string &dev, const std::string &b, const std::string &d,
                              const std::string &p, const std::string &s, const std::string &f,
                              const std::string &e)
{
    return {dev, "-b", b, "-d", d, "-p", p, "-s", s, "-f", f, "-e", e};
}

std::vector<std::string> good(const std::string &dev = "{dev}")
{
    return line(dev, "9600", "8", "n", "1", "n", "n");
}

std::vector<std::string> rate(const std::string &b)
{
    return line("{dev}", b, "8", "n", "1", "n", "n");
}

std::vector<std::string> plus(std::vector<std::string> v, const std::vector<std::string> &more)
{
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// The FIFO is both ends of the line: what is typed comes straight back as device data.
void loops_back(Session &r)
{
    r.type("round trip");
    EXPECT_EQ(r.out().wait(10), "round trip");
}

// The command lines that are refused are in startup_test's table.
const std::vector<Case> cases = {
    {"FIFO", good("{fifo}"), Outcome::relays, loops_back},
    {"dev null", good("/dev/null"), Outcome::ends_by_itself, nullptr},
    {"stray argument above 0x7F", plus(good(), {"\xff\xfe"}), Outcome::relays, nullptr},
    // Where atoi is defined the reading is atoi's: white space, a sign, digits to the first
    // other character.
    {"rate with leading blank", rate(" 9600"), Outcome::relays, nullptr},
    {"rate with plus sign", rate("+9600"), Outcome::relays, nullptr},
    {"rate after tab and newline", rate("\t\n 9600"), Outcome::relays, nullptr},
    {"rate with leading zeros", rate("00009600"), Outcome::relays, nullptr},
    {"rate then a blank and more", rate("9600 1"), Outcome::relays, nullptr},
};

class BadInput : public ::testing::TestWithParam<Case>
{
};

TEST_P(BadInput, ItsOwnOutcomeAndNoCrash)
{
    const Case &c = GetParam();
    std::string fifo;
    Options o;
    o.args = c.args;
    for (std::string &a : o.args)
        if (a == "{fifo}") {
            char dir[] = "/tmp/linetap-fifo-XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            fifo = std::string(dir) + "/line";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            a = fifo;
        }
    {
        Session r(o);
        const std::string started = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
        switch (c.outcome) {
        case Outcome::relays:
            ASSERT_TRUE(r.wait_ready());
            EXPECT_EQ(r.err().wait(started.size()), started);
            if (c.check)
                c.check(r);
            kill(r.pid(), SIGTERM);
            EXPECT_EQ(r.wait_exit(), 0);
            expect_console_restored(r);
            break;
        case Outcome::ends_by_itself:
            EXPECT_EQ(r.wait_exit(), 0);
            EXPECT_EQ(r.err().wait(started.size()), started);
            expect_console_restored(r);
            break;
        }
    }
    if (!fifo.empty()) {
        unlink(fifo.c_str());
        rmdir(fifo.substr(0, fifo.rfind('/')).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, BadInput, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return test_name(i.param.what);
                         });

} // namespace
