// The simulated board: its greeting, its commands, its ends, and input that no board expects.
#include "simboard.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sys/ioctl.h>
#include <termios.h>

using namespace simboard;

namespace
{

// Starts the board program as a separate process, opens the path it prints as a client would, and
// compares every byte it says with exact text or a regular expression. Line gathers everything
// since it was opened, so the tests note the size reached so far and judge only what comes after
// it. Most exchanges go through ask, which needs the board to be at its prompt with all earlier
// output already collected. Several tests finish by closing the line or sending SIGTERM, and then
// want exit status 0.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sends a line and returns what the board answered, up to and including its next prompt.
std::string ask(Line &line, const std::string &bytes)
{
    // The old prompt is still at the end of the collected text, so the wait also asks for growth
    // past this size; without that it would return before the board had answered.
    size_t from = line.now().size();
    line.send(bytes);
    // The result is not looked at: after a time-out the caller gets whatever has come, and its
    // comparison fails showing that.
    line.wait([&](const std::string &d) { return d.size() > from && ends_with(d, "sim> "); });
    return line.now().substr(from);
}

struct Exchange {
    const char *what;
    std::string typed;
    // Characters special to a regular expression need a double backslash here, as in "\\^C". A
    // single "\b" is the backspace byte itself, put there by C++, and not a word boundary.
    std::string answer; // a regular expression for the whole answer
};

TEST(Board, GreetsThenAnswersEachCommand)
{
    Board b;
    Line line(b.path());
    // Waits for at least the greeting's length, not for equality, so that a wrong greeting of the
    // same or greater length ends the wait and is shown by the comparison below.
    ASSERT_TRUE(
        line.wait([&](const std::string &d) { return d.size() >= greeting(b.path()).size(); }));
    EXPECT_EQ(line.now(), greeting(b.path()));

    // The rows share one board, each starting at the prompt the row before left. In the last row
    // "a" is echoed, 0x01 and 0x1b leave no trace, the first 0x7f erases the "a" and the other two
    // find nothing to erase, so only "b" is left. Literals are split after \x7f because a
    // following "b" or "c" would be read as another hex digit.
    const std::vector<Exchange> table{
        {"unknown line echoed", "hello board\r", "hello board\necho: hello board\nsim> "},
        {"CR LF is one end", "x  y \r\n", "x  y \necho: x  y\nsim> "},
        {"LF alone ends a line", "z\n", "z\necho: z\nsim> "},
        {"empty line", "\r", "\nsim> "},
        {"backspace erases",
         "ab\x7f"
         "c\r",
         "ab\b \bc\necho: ac\nsim> "},
        {"Ctrl+C drops the line", "abc\x03", "abc\\^C\nsim> "},
        {"help", "help\r", "help\nCommands:\n(  .*\n)+Ctrl\\+C .*\nsim> "},
        {"time", "time\r",
         "time\n20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] UTC\nsim> "},
        {"line", "line\r",
         "line\nline: 115200 bps, 8 data bits, parity none, 1 stop bits, flow control none, remote "
         "echo off\nsim> "},
        {"quiet 0 refused", "quiet 0\r", "quiet 0\nusage: quiet \\[seconds\\], 1 to 3600\nsim> "},
        {"quiet x refused", "quiet x\r", "quiet x\nusage: quiet \\[seconds\\], 1 to 3600\nsim> "},
        {"flood too big", "flood 65537\r",
         "flood 65537\nusage: flood \\[KiB\\], 1 to 65536\nsim> "},
        {"quiet 1 comes back", "quiet 1\r", "quiet 1\nquiet: back\nsim> "},
        {"control bytes dropped",
         "a\x01\x1b\x7f\x7f\x7f"
         "b\r",
         "a\b \bb\necho: b\nsim> "},
    };
    // regex_match must cover the whole answer, so extra output before or after the expected text
    // fails the row too.
    for (const Exchange &x : table)
        EXPECT_TRUE(std::regex_match(ask(line, x.typed), std::regex(x.answer))) << x.what;

    std::string flood = ask(line, "flood 4\r");
    // The echoed command is 8 bytes and the flood 4096, 64 lines of 64, so the first 4104 bytes
    // are known exactly. Only the summary, which holds a measured time, needs a pattern.
    std::string head = "flood 4\n" + flood_text(4);
    // Must stop the test when the answer is short: substr throws if it starts past the end.
    ASSERT_GE(flood.size(), head.size());
    EXPECT_EQ(flood.substr(0, head.size()), head);
    EXPECT_TRUE(
        std::regex_match(flood.substr(head.size()),
                         std::regex("\nflood: 4096 bytes in [0-9.]+ s \\([0-9]+ KiB/s\\)\nsim> ")))
        << flood.substr(head.size());

    line.close_line();
    EXPECT_EQ(b.wait_exit(), 0) << "the board ends when the line is closed";
}

// Started with --crlf, the board ends every line it says with CR LF, as most boards do: its
// greeting, its echo of a line's end, its answers and its prompt line; what is typed is read as
// before.
TEST(Board, WithCrLfEndsEveryLineItSaysWithCrLf)
{
    Board b({"--crlf"});
    Line line(b.path());
    const std::string hello = with_crlf(greeting(b.path()));
    ASSERT_TRUE(line.wait([&](const std::string &d) { return d.size() >= hello.size(); }));
    EXPECT_EQ(line.now(), hello);
    const std::vector<Exchange> table{
        {"unknown line echoed", "hello board\r", "hello board\r\necho: hello board\r\nsim> "},
        {"CR LF typed is one end", "x\r\n", "x\r\necho: x\r\nsim> "},
        {"LF typed alone ends a line", "z\n", "z\r\necho: z\r\nsim> "},
        {"Ctrl+C drops the line", "abc\x03", "abc\\^C\r\nsim> "},
        {"help", "help\r", "help\r\nCommands:\r\n(  [^\r\n]*\r\n)+Ctrl\\+C [^\r\n]*\r\nsim> "},
        {"line", "line\r",
         "line\r\nline: 115200 bps, 8 data bits, parity none, 1 stop bits, flow control none, "
         "remote echo off\r\nsim> "},
    };
    for (const Exchange &x : table)
        EXPECT_TRUE(std::regex_match(ask(line, x.typed), std::regex(x.answer))) << x.what;
    std::string flood = ask(line, "flood 4\r");
    // The echo has one LF and the flood 64, so the 4104 bytes grow by 65 to 4169.
    std::string head = with_crlf("flood 4\n" + flood_text(4));
    ASSERT_GE(flood.size(), head.size());
    EXPECT_EQ(flood.substr(0, head.size()), head);
    line.close_line();
    EXPECT_EQ(b.wait_exit(), 0);
}

// What "line" reports for settings the other end applies itself. A pseudo-terminal keeps the
// rate, the stop bits, flow control and echo, and the input flags and PARODD, but never PARENB
// or CS7; the board says so when a parity check was asked for.
TEST(Board, LineReportsWhatThePseudoTerminalKeeps)
{
    Board b;
    Line line(b.path());
    ASSERT_TRUE(line.wait([&](const std::string &d) { return ends_with(d, "sim> "); }));
    const std::string dropped = ", which a pseudo-terminal cannot carry (nor 7 data bits)\n";
    // Only the two rows with INPCK (0x10) in the input flags expect the extra parity line; the
    // last row sets PARENB without it and gets none.
    const struct {
        const char *what;
        tcflag_t iflag, cflag; // literal Linux values
        std::string answer;
    } table[] = {
        {"9600 8N1", 0x0, 0xcbd,
         "line: 9600 bps, 8 data bits, parity none, 1 stop bits, flow control none, remote echo "
         "off\n"},
        {"9600 7N1: CS7 leaves no trace", 0x0, 0xcad,
         "line: 9600 bps, 8 data bits, parity none, 1 stop bits, flow control none, remote echo "
         "off\n"},
        {"115200 7E2 RTS/CTS", 0x110, 0x80001de2,
         "line: 115200 bps, 8 data bits, parity none, 2 stop bits, flow control hardware, remote "
         "echo off\nline: even parity was asked for" +
             dropped},
        {"300 7O1 XON/XOFF", 0x1d10, 0xfa7,
         "line: 300 bps, 8 data bits, parity none, 1 stop bits, flow control software, remote "
         "echo off\nline: odd parity was asked for" +
             dropped},
        {"PARENB without a parity check", 0x0, 0xdbd,
         "line: 9600 bps, 8 data bits, parity none, 1 stop bits, flow control none, remote echo "
         "off\n"},
    };
    for (const auto &x : table) {
        termios t{};
        // Read first so that the control characters stay as they were; just the four flag words
        // are replaced, and whole, so no row inherits flags from the one before.
        ASSERT_EQ(tcgetattr(line.fd(), &t), 0);
        t.c_iflag = x.iflag;
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = x.cflag;
        // glibc reads the record back and fails with EINVAL where the pseudo-terminal dropped
        // PARENB or CS7; the rest has been applied all the same.
        tcsetattr(line.fd(), TCSANOW, &t);
        // Compared as plain text, since the answer contains parentheses that a regular expression
        // would take as a group.
        EXPECT_EQ(ask(line, "line\r"), "line\n" + x.answer + "sim> ") << x.what;
    }
}

TEST(Board, QuietHearsNothingUntilCtrlC)
{
    Board b;
    Line line(b.path());
    ASSERT_TRUE(line.wait([&](const std::string &d) { return ends_with(d, "sim> "); }));
    size_t from = line.now().size();
    // Sent without ask, which would wait for a prompt that does not come while the board is quiet.
    // 600 s is far beyond the 10 s wait, so the time running out cannot explain the return.
    line.send("quiet 600\r");
    ASSERT_TRUE(line.wait([&](const std::string &d) { return ends_with(d, "quiet 600\n"); }));
    // The CR comes before Ctrl+C on purpose: a board that kept or echoed what it was sent would
    // show this line in the exact comparison below.
    line.send("typed meanwhile\r\x03");
    ASSERT_TRUE(line.wait([&](const std::string &d) { return ends_with(d, "sim> "); }));
    EXPECT_EQ(line.now().substr(from), "quiet 600\nquiet: stopped\nsim> ");
    EXPECT_EQ(ask(line, "x\r"), "x\necho: x\nsim> ");
}

TEST(Board, AnyBytesAndAMebibyteLineLeaveItAnswering)
{
    Board b;
    Line line(b.path());
    ASSERT_TRUE(line.wait([&](const std::string &d) { return ends_with(d, "sim> "); }));

    for (unsigned seed : {1u, 2u, 3u}) {
        // Fixed seeds give the same noise on every run, so a failure can be repeated.
        std::mt19937 gen(seed);
        std::string noise(256 * 1024, '\0');
        for (char &c : noise)
            c = static_cast<char>(gen() & 0xff);
        size_t from = line.now().size();
        // The first CR ends whatever line the noise left unfinished, so that help starts at a
        // fresh prompt.
        line.send(noise + "\rhelp\r");
        EXPECT_TRUE(line.wait([&](const std::string &d) {
            // The noise itself brings many prompts, so a prompt at the end proves nothing alone;
            // the echoed help after a prompt must be found as well, searched from this round's
            // start.
            size_t at = d.find("sim> help\nCommands:\n", from);
            return at != std::string::npos && ends_with(d, "sim> ");
        })) << "seed "
            << seed;
    }

    size_t from = line.now().size();
    line.send(std::string(1 << 20, 'a') + "\r");
    const std::string tail = "\nerror: line too long (1048576 bytes, at most 1024)\nsim> ";
    line.wait([&](const std::string &d) { return ends_with(d, tail); });
    // Only the first 1024 characters are echoed, while the error counts all 1048576.
    EXPECT_EQ(line.now().substr(from), std::string(1024, 'a') + tail);
    EXPECT_EQ(ask(line, "after\r"), "after\necho: after\nsim> ");

    line.close_line();
    EXPECT_EQ(b.wait_exit(), 0);
}

enum class End { line_closed, sigterm_connected, sigterm_before_client };

class Ends : public ::testing::TestWithParam<End>
{
};

// A board killed by the signal would give -15 from wait_exit, so 0 means that it ended by itself.
TEST_P(Ends, WithStatusZero)
{
    Board b;
    if (GetParam() == End::sigterm_before_client) {
        // Board's constructor has already read the path, so the signal finds the board program
        // running, not a child still on its way to execv.
        kill(b.pid(), SIGTERM);
        EXPECT_EQ(b.wait_exit(), 0);
        return;
    }
    Line line(b.path());
    ASSERT_TRUE(line.wait([&](const std::string &d) { return ends_with(d, "sim> "); }));
    if (GetParam() == End::line_closed)
        line.close_line();
    else
        kill(b.pid(), SIGTERM);
    EXPECT_EQ(b.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Board, Ends,
                         ::testing::Values(End::line_closed, End::sigterm_connected,
                                           End::sigterm_before_client));

// A flood into a line that nobody reads leaves the board waiting in a write; both ends still
// reach it there.
class BlockedFlood : public ::testing::TestWithParam<bool>
{
};

TEST_P(BlockedFlood, EndsOnSigtermOrClose)
{
    Board b;
    // Opened directly because Line's reader thread would keep emptying the queue, and the flood
    // would never block.
    int fd = open(b.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "flood 65536\r", 12), 12);
    // The line's queue fills up and stays full.
    int queued = 0, before = -1;
    auto until = std::chrono::steady_clock::now() + 10s;
    // Full means at least 2048 bytes and the same count twice, 50 ms apart. The -1 in before makes
    // the first pass differ from any real count.
    while (std::chrono::steady_clock::now() < until && (queued < 2048 || queued != before)) {
        before = queued;
        std::this_thread::sleep_for(50ms);
        ioctl(fd, FIONREAD, &queued);
    }
    ASSERT_GE(queued, 2048);
    if (GetParam())
        kill(b.pid(), SIGTERM);
    else
        close(fd);
    EXPECT_EQ(b.wait_exit(), 0);
    // Closed only after the exit has been checked, so that in the SIGTERM case the signal alone
    // can have ended the board.
    if (GetParam())
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Board, BlockedFlood, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "sigterm" : "line_closed");
                         });

} // namespace
