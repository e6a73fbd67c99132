// Hostile and odd command lines, as one table: each ends in its refusal or runs as it should,
// and none crashes.
#include "flood.h"
#include "harness.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace harness;

namespace {

const std::string cannot_open = "Cannot open device";
const std::string bad_rate =
    "ERROR: Baud rate must be 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
const std::string bad_data = "ERROR: Only 7 or 8 databits are allowed";
const std::string bad_stop = "ERROR: Stop bit must contain a value of 1 or 2";
const std::string bad_flow =
    "ERROR: Flow control must be either h for hardware, s for software or n for none";
const std::string bad_parity = "Error: Parity must be set to n (none), e (even) or o (odd)";
const std::string bad_echo = "Error: Echo type must be l (local), r (remote) or n (none)";

enum class Outcome {
    refused,        // the message line, the usage text, status 1
    parser_refused, // the option parser's line, an empty line, the usage text, status 1
    relays,         // prompt and banner, then relays until SIGTERM
    ends_by_itself, // prompt and banner, then the device's end ends the run, status 0
};

struct Case {
    const char *what;
    std::vector<std::string> args; // "{fifo}" stands for a FIFO made for the case
    Outcome outcome;
    std::string message;                  // refused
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

std::vector<std::string> rate(const std::string &b) { return line("{dev}", b, "8", "n", "1", "n", "n"); }

std::vector<std::string> plus(std::vector<std::string> v, const std::vector<std::string> &more)
{
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// The FIFO is both ends of the line: what is typed comes straight back as device data.
void loops_back(Session &r)
{
    r.type("round trip");
    EXPECT_EQ(r.out(10), "round trip");
}

const std::vector<Case> cases = {
    {"empty path", good(""), Outcome::refused, cannot_open, nullptr},
    {"directory", good("/"), Outcome::refused, cannot_open, nullptr},
    {"path longer than PATH_MAX", good("/" + std::string(5000, 'a')), Outcome::refused, cannot_open, nullptr},
    {"path name longer than NAME_MAX", good("/tmp/" + std::string(300, 'a')), Outcome::refused, cannot_open, nullptr},
    {"path with bytes above 0x7F", good("/dev/\xff\xfe\x80"), Outcome::refused, cannot_open, nullptr},
    {"FIFO", good("{fifo}"), Outcome::relays, "", loops_back},
    {"dev null", good("/dev/null"), Outcome::ends_by_itself, "", nullptr},
    {"rate 99999999999", rate("99999999999"), Outcome::refused, bad_rate, nullptr},
    {"rate minus 9600", rate("-9600"), Outcome::refused, bad_rate, nullptr},
    {"rate with leading blank", rate(" 9600"), Outcome::relays, "", nullptr},
    {"rate with plus sign", rate("+9600"), Outcome::relays, "", nullptr},
    {"empty rate", rate(""), Outcome::refused, bad_rate, nullptr},
    {"empty data bits", line("{dev}", "9600", "", "n", "1", "n", "n"), Outcome::refused, bad_data, nullptr},
    {"empty parity", line("{dev}", "9600", "8", "", "1", "n", "n"), Outcome::refused, bad_parity, nullptr},
    {"empty stop bits", line("{dev}", "9600", "8", "n", "", "n", "n"), Outcome::refused, bad_stop, nullptr},
    {"empty flow control", line("{dev}", "9600", "8", "n", "1", "", "n"), Outcome::refused, bad_flow, nullptr},
    {"empty echo", line("{dev}", "9600", "8", "n", "1", "n", ""), Outcome::refused, bad_echo, nullptr},
    {"rate with high bytes", rate("\xd9\xa9\xd9\xa6"), Outcome::refused, bad_rate, nullptr},
    {"data bits 0xB8", line("{dev}", "9600", "\xb8", "n", "1", "n", "n"), Outcome::refused, bad_data, nullptr},
    {"parity 0xEE", line("{dev}", "9600", "8", "\xee", "1", "n", "n"), Outcome::refused, bad_parity, nullptr},
    {"stop bits 0xB1", line("{dev}", "9600", "8", "n", "\xb1", "n", "n"), Outcome::refused, bad_stop, nullptr},
    {"flow control 0xE8", line("{dev}", "9600", "8", "n", "1", "\xe8", "n"), Outcome::refused, bad_flow, nullptr},
    {"echo 0xEC", line("{dev}", "9600", "8", "n", "1", "n", "\xec"), Outcome::refused, bad_echo, nullptr},
    {"parity in UTF-8", line("{dev}", "9600", "8", "\xc3\xa9", "1", "n", "n"), Outcome::refused, bad_parity, nullptr},
    {"option letter above 0x7F", plus(good(), {"-\xe9"}), Outcome::parser_refused, "", nullptr},
    {"stray argument above 0x7F", plus(good(), {"\xff\xfe"}), Outcome::relays, "", nullptr},
};

class BadInput : public ::testing::TestWithParam<Case> {};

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
        case Outcome::refused:
            EXPECT_EQ(r.wait_exit(), 1);
            EXPECT_EQ(r.err(1 << 20, 200ms), c.message + "\n" + usage_text);
            break;
        case Outcome::parser_refused: {
            EXPECT_EQ(r.wait_exit(), 1);
            std::string err = r.err(1 << 20, 200ms);
            size_t nl = err.find('\n');
            ASSERT_NE(nl, std::string::npos);
            EXPECT_EQ(err.substr(nl + 1), "\n" + usage_text);
            break;
        }
        case Outcome::relays:
            ASSERT_TRUE(r.wait_ready());
            EXPECT_EQ(r.err(started.size()), started);
            if (c.check)
                c.check(r);
            kill(r.pid(), SIGTERM);
            EXPECT_EQ(r.wait_exit(), 0);
            expect_console_restored(r);
            break;
        case Outcome::ends_by_itself:
            EXPECT_EQ(r.wait_exit(), 0);
            EXPECT_EQ(r.err(started.size()), started);
            expect_console_restored(r);
            break;
        }
        if (c.outcome == Outcome::refused || c.outcome == Outcome::parser_refused) {
            EXPECT_EQ(r.out_now(), "");
            for (const Call &call : r.calls())
                EXPECT_NE(call.name, "tcsetattr") << "changed " << call.path;
        }
    }
    if (!fifo.empty()) {
        unlink(fifo.c_str());
        rmdir(fifo.substr(0, fifo.rfind('/')).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, BadInput, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             std::string n;
                             for (char ch : std::string(i.param.what))
                                 n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

} // namespace
