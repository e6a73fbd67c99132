// linetap on the simulated board: the line works both ways, and what the menu changes is what
// the board sees.
#include "harness.h"
#include "simboard.h"

#include <gtest/gtest.h>

using namespace harness;
using simboard::Board;

namespace
{

Options on(const Board &b)
{
    Options o;
    o.with_device = false;
    o.args = line_args(b.path(), "115200");
    return o;
}

bool has_after(const std::string &d, size_t from, const std::string &what)
{
    return d.find(what, from) != std::string::npos;
}

TEST(OnTheBoard, GreetingCommandsAndMenuChangesReachIt)
{
    Board b;
    Session s(on(b));
    ASSERT_TRUE(s.wait_ready());
    const std::string hello = simboard::greeting(b.path());
    ASSERT_TRUE(s.out().until([&](const std::string &d) { return d.size() >= hello.size(); }));
    EXPECT_EQ(s.out().now(), hello);

    // Enter on the console leaves as CR LF; the board echoes the line and answers it.
    s.type("line\r");
    const std::string first =
        "line\nline: 115200 bps, 8 data bits, parity none, 1 stop bits, flow control none, remote "
        "echo off\nsim> ";
    ASSERT_TRUE(s.out().until([&](const std::string &d) { return d == hello + first; }))
        << s.out().now();

    // Four changes from the menu, one key each, then the board reads the line again. The
    // parity reaches the line as a parity check, but a pseudo-terminal carries no parity.
    s.type("\x14"
           "2e");
    s.type("\x14"
           "52");
    s.type("\x14"
           "6h");
    s.type("\x14"
           "4o");
    size_t from = s.out().now().size();
    s.type("line\r");
    const std::string second =
        "line\nline: 9600 bps, 8 data bits, parity none, 2 stop bits, flow control hardware, "
        "remote echo off\nline: odd parity was asked for, which a pseudo-terminal cannot carry "
        "(nor 7 data bits)\nsim> ";
    EXPECT_TRUE(s.out().until([&](const std::string &d) { return has_after(d, from, second); }))
        << s.out().now().substr(from);

    s.type("\x14"
           "8");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(b.wait_exit(), 0) << "the board ends when linetap closes the line";
}

// A board that ends its lines with CR LF, on a line that delivers each CR as a newline: every
// line it says is followed by an empty one on the console, as the README warns. The greeting is
// left out: the board sends it when the line opens, which may be before linetap programs it.
TEST(OnTheBoard, ACrLfBoardShowsAnEmptyLineAfterEachLine)
{
    Board b({"--crlf"});
    Session s(on(b));
    ASSERT_TRUE(s.wait_ready());
    auto doubled = [](const std::string &text) {
        std::string d;
        for (char c : text)
            d += c == '\n' ? std::string("\n\n") : std::string(1, c);
        return d;
    };
    ASSERT_TRUE(s.out().until([&](const std::string &d) {
        return d.size() >= 5 && d.compare(d.size() - 5, 5, "sim> ") == 0;
    })) << s.out().now();
    size_t from = s.out().now().size();
    s.type("line\r");
    const std::string answer =
        doubled("line\nline: 115200 bps, 8 data bits, parity none, 1 stop bits, flow control "
                "none, remote echo off\nsim> ");
    EXPECT_TRUE(s.out().until([&](const std::string &d) { return d.substr(from) == answer; }))
        << s.out().now().substr(from);
    s.type("\x14"
           "8");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(b.wait_exit(), 0);
}

TEST(OnTheBoard, AFloodArrivesWholeAndInOrder)
{
    Board b;
    Session s(on(b));
    ASSERT_TRUE(s.wait_ready());
    ASSERT_TRUE(s.out().until(
        [&](const std::string &d) { return d.size() >= simboard::greeting(b.path()).size(); }));
    size_t from = s.out().now().size();
    s.type("flood 256\r");
    ASSERT_TRUE(
        s.out().until([&](const std::string &d) { return has_after(d, from, " KiB/s)\nsim> "); }));
    std::string got = s.out().now().substr(from);
    std::string want = "flood 256\n" + simboard::flood_text(256) + "\nflood: 262144 bytes in ";
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(checksum(got.substr(0, want.size())), checksum(want));
    EXPECT_TRUE(got.substr(0, want.size()) == want)
        << "first difference at byte "
        << std::mismatch(want.begin(), want.end(), got.begin()).first - want.begin();
    kill(s.pid(), SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(b.wait_exit(), 0);
}

TEST(OnTheBoard, RemoteEchoFromTheMenuMakesItListenNotTalkToItself)
{
    Board b;
    Session s(on(b));
    ASSERT_TRUE(s.wait_ready());
    ASSERT_TRUE(s.out().until(
        [&](const std::string &d) { return d.size() >= simboard::greeting(b.path()).size(); }));
    s.type("\x14"
           "7r");
    size_t from = s.out().now().size();
    s.type("hi\r");
    const std::string notice = "[remote echo is on: the board hears itself";
    // A board that answered its own echo would fill the screen; stop waiting at 64 KiB.
    auto flooded = [&](const std::string &d) { return d.size() > from + 65536; };
    s.out().until([&](const std::string &d) { return has_after(d, from, notice) || flooded(d); });
    ASSERT_FALSE(flooded(s.out().now())) << "the board talks to itself";
    ASSERT_TRUE(has_after(s.out().now(), from, notice)) << s.out().now().substr(from);
    s.type("\x14"
           "7n");
    s.type("line\r");
    const std::string answer = "line: 115200 bps, 8 data bits, parity none, 1 stop bits, flow "
                               "control none, remote echo off\nsim> ";
    s.out().until([&](const std::string &d) { return has_after(d, from, answer) || flooded(d); });
    ASSERT_FALSE(flooded(s.out().now())) << "the board talks to itself";
    ASSERT_TRUE(has_after(s.out().now(), from, answer)) << s.out().now().substr(from);
    std::string seen = s.out().now().substr(from);
    EXPECT_NE(seen.find("[listening again]\n"), std::string::npos);
    // The notice once and the menu's screens, not a board answering its own echo.
    EXPECT_LT(seen.size(), 2000u) << seen;
    s.type("\x14"
           "8");
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(OnTheBoard, TheBoardGoingAwayEndsLinetapWithZero)
{
    Board b;
    Session s(on(b));
    ASSERT_TRUE(s.wait_ready());
    ASSERT_TRUE(s.out().until(
        [&](const std::string &d) { return d.size() >= simboard::greeting(b.path()).size(); }));
    kill(b.pid(), SIGTERM);
    EXPECT_EQ(b.wait_exit(), 0);
    EXPECT_EQ(s.wait_exit(), 0);
    expect_console_restored(s);
}

} // namespace
