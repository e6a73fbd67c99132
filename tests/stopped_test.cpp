// A line that takes no bytes: the remote has sent XOFF (software flow control), so nothing the
// program writes leaves. The console is still served: the menu answers, what was typed leaves
// whole and in order once the line moves again, at most 4096 typed bytes wait in the program
// and the rest in the console, and every end comes at once and puts both terminals back.
#include "flood.h"
#include "harness.h"

#include <gtest/gtest.h>

#include "texts.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <thread>

using namespace harness;

namespace
{

const std::string T = "\x14"; // Ctrl+T
const std::string XON = "\x11";

using flood::keys;

Options soft_flow()
{
    Options o;
    o.args = line_args("{dev}", "9600", "8", "n", "1", "s");
    return o;
}

std::string soft_banner() { return banner(9600, '8', 'n', '1', 's', 'n'); }

// Typed bytes that the program has not read yet.
int unread_keys(const Session &r) { return pending(r.con_slave()); }

auto at_least(size_t n)
{
    return [n](const std::string &s) { return s.size() >= n; };
}

// Whether the end discarded the line's output queue (tcflush with TCOFLUSH, 1).
bool output_discarded(const Session &r)
{
    for (const Call &c : r.calls_on(r.dev_path()))
        if (c.name == "tcflush" && c.queue == 1)
            return true;
    return false;
}

TEST(StoppedLine, StatusShownAndWhatWasTypedLeavesInOrderOnceItMoves)
{
    Session r(soft_flow());
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    std::string before = keys(1000, 11), between = keys(700, 12);
    r.type(before);
    r.type(T + "1");
    EXPECT_TRUE(r.err().until([](const std::string &s) { return count(s, soft_banner()) == 2; }))
        << "the menu answers while the line is stopped";
    EXPECT_TRUE(r.out().starts(MAIN + LEAVING));
    r.type(between);
    EXPECT_EQ(r.device().now(), "") << "nothing leaves a stopped line";

    r.remote(XON);
    std::string typed = before + between;
    EXPECT_TRUE(r.device().until(at_least(typed.size())));
    EXPECT_EQ(checksum(r.device().now()), checksum(typed))
        << flood::first_difference(r.device().now(), typed);

    // On a moving line the end loses nothing that was typed before it.
    std::string last = keys(3000, 13);
    r.type(last + T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_TRUE(r.device().until(at_least(typed.size() + last.size())));
    EXPECT_EQ(checksum(r.device().now()), checksum(typed + last))
        << flood::first_difference(r.device().now(), typed + last);
    EXPECT_FALSE(output_discarded(r)) << "a moving line's output is not discarded";
    EXPECT_EQ(r.out().all(), MAIN + LEAVING + MAIN + "\n");
    expect_end_sequence(r);
}

TEST(StoppedLine, FlowControlOffReleasesExactlyTheHeldBytes)
{
    Session r(soft_flow());
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    std::string held = keys(2500, 21);
    r.type(held);
    r.type(T + "6");
    EXPECT_TRUE(r.out().starts(MAIN + FLOW));
    EXPECT_EQ(r.device().now(), "");
    r.type("n");
    EXPECT_TRUE(r.out().starts(MAIN + FLOW + LEAVING));
    EXPECT_TRUE(r.device().until(at_least(held.size())));
    EXPECT_EQ(r.device().now(), held) << flood::first_difference(r.device().now(), held);

    std::vector<Call> sets = r.sets_on(r.dev_path());
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().rec.c_iflag, 0x100u) << "ICRNL alone: IXON, IXANY and IXOFF are off";

    r.type("after");
    EXPECT_TRUE(r.device().until(at_least(held.size() + 5)));
    EXPECT_EQ(r.device().now(), held + "after");
    r.type(T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.out().all(), MAIN + FLOW + LEAVING + MAIN + "\n");
    expect_end_sequence(r);
}

struct StoppedEnd {
    const char *what;
    std::function<void(Session &)> cause;
    std::string out;   // on standard output after the menu has been left
    bool device_stays; // else the line is gone, and with it its queue
};

void PrintTo(const StoppedEnd &e, std::ostream *os) { *os << e.what; }

class StoppedEnds : public ::testing::TestWithParam<StoppedEnd>
{
};

// Typed bytes wait for a line that does not move; every end comes at once all the same, drops
// them, and puts both terminals back.
TEST_P(StoppedEnds, AtOnceDiscardingWhatTheLineWouldNotTake)
{
    const StoppedEnd &e = GetParam();
    Session r(soft_flow());
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    // The menu's answer shows that the bytes before it have been read.
    r.type(keys(3000, 31) + T + "9");
    ASSERT_TRUE(r.out().starts(MAIN + LEAVING));
    e.cause(r);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.out().all(), MAIN + LEAVING + e.out);
    EXPECT_EQ(r.device().now(), "");
    if (e.device_stays) {
        EXPECT_TRUE(output_discarded(r)) << "the line's output queue is dropped";
    }
    expect_end_sequence(r, EndCheck{true, true, e.device_stays});
}

INSTANTIATE_TEST_SUITE_P(
    StoppedLine, StoppedEnds,
    ::testing::Values(StoppedEnd{"menu_exit", [](Session &r) { r.type(T + "8"); }, MAIN + "\n",
                                 true},
                      StoppedEnd{"sigterm", [](Session &r) { kill(r.pid(), SIGTERM); }, "", true},
                      StoppedEnd{"sighup", [](Session &r) { kill(r.pid(), SIGHUP); }, "", true},
                      StoppedEnd{"sigint", [](Session &r) { kill(r.pid(), SIGINT); }, "", true},
                      StoppedEnd{"device_gone", [](Session &r) { r.hangup_device(); }, "", false}),
    [](const ::testing::TestParamInfo<StoppedEnd> &i) { return test_name(i.param.what); });

// A line that moves but now and then has no room (every second write is told to wait): what
// is still held when the menu's exit comes leaves before the end, and nothing is discarded.
TEST(MovingLine, HeldBytesStillLeaveAtTheEnd)
{
    Options o = soft_flow();
    o.preload = flood::shim();
    o.env = {"LINETAP_FAULTS=0 0 2 0 0"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string typed;
    for (uint32_t k = 0; k < 40; k++)
        typed += keys(1 + 97 * k % 1024, 60 + k);
    for (size_t at = 0; at < typed.size(); at += 700)
        r.type(typed.substr(at, 700));
    r.type(T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_TRUE(r.device().until(at_least(typed.size())));
    EXPECT_EQ(checksum(r.device().now()), checksum(typed))
        << flood::first_difference(r.device().now(), typed);
    EXPECT_FALSE(output_discarded(r));
    expect_end_sequence(r);
}

// Once 4096 typed bytes wait for a stopped line, a terminal's keys are still read: the menu
// answers. Data that does not fit is dropped, from the first byte that does not fit until all
// that was held has left and then no key has come for the stall time (half a second at 9600):
// the line gets what was typed up to a point.
TEST(StoppedLine, MenuAnswersOnce4096BytesAreHeldAndTheRestIsDropped)
{
    Session r(soft_flow());
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    // A first few bytes, so that the bound does not fall where whole reads of 1024 would; the
    // menu's answer shows that they have been read.
    std::string first = keys(100, 41), rest = keys(4096 + 1500 - 100, 42);
    r.type(first + T + "9");
    ASSERT_TRUE(r.out().starts(MAIN + LEAVING));
    r.type(rest + T + "1");
    EXPECT_TRUE(r.err().until([](const std::string &s) { return count(s, soft_banner()) == 2; }))
        << "the menu answers with 4096 bytes held";
    EXPECT_TRUE(r.out().starts(MAIN + LEAVING + MAIN + LEAVING));
    EXPECT_TRUE(r.wait_for([&] { return unread_keys(r) == 0; }, "every typed key read"))
        << "unread: " << unread_keys(r);
    EXPECT_TRUE(r.wait_idle()) << "the program sleeps in its wait";
    EXPECT_EQ(r.device().now(), "");

    r.remote(XON);
    std::string kept = (first + rest).substr(0, 4096);
    EXPECT_TRUE(r.device().until(at_least(kept.size())));
    EXPECT_TRUE(r.wait_idle());
    // Held emptied before its last byte was seen here: from now the stall time is a bound.
    std::this_thread::sleep_for(500ms);
    r.type("after");
    EXPECT_TRUE(r.device().until(at_least(kept.size() + 5)));
    EXPECT_EQ(checksum(r.device().now()), checksum(kept + "after"))
        << flood::first_difference(r.device().now(), kept + "after");
    r.type(T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.out().all(), MAIN + LEAVING + MAIN + LEAVING + MAIN + "\n");
    expect_end_sequence(r);
}

// What a stopped line's terminal still takes is written from its other end until it takes
// no more (a pty takes some kilobytes while stopped), so that every byte the program sends now
// is held; returns what was written, which leaves first once the line moves.
std::string fill_line(const Session &r)
{
    int fd = r.dev_slave();
    int was = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, was | O_NONBLOCK);
    std::string filler;
    for (;;) {
        char c = static_cast<char>('a' + filler.size() % 26);
        if (write(fd, &c, 1) != 1)
            break;
        filler += c;
    }
    fcntl(fd, F_SETFL, was);
    return filler;
}

// A paste that comes in pieces, into a line that stops, moves a little and stops again. Held
// empties and the console is empty between two pieces; still, once a byte has been dropped, so
// is the rest of the paste: the line gets a prefix of it, never a piece cut out of its middle.
// Keys typed once the console has been quiet for the stall time (3.2 s at 300) reach the line.
TEST(StoppedLine, APasteInPiecesReachesTheLineAsAPrefix)
{
    Options o = soft_flow();
    o.args[2] = "300";
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    const std::string filler = fill_line(r);
    const std::string paste = keys(12000, 43), kept = filler + paste.substr(0, 4096);
    std::string answers;
    auto answered = std::chrono::steady_clock::now();
    // Each piece is followed by a menu key and its answer, which shows the piece read.
    auto piece = [&](size_t from, size_t n) {
        r.type(paste.substr(from, n) + T + "9");
        answers += MAIN + LEAVING;
        bool read = r.out().starts(answers, 10s);
        answered = std::chrono::steady_clock::now();
        return read;
    };
    // A paster that pauses for the stall time (3.2 s at 300 bit/s) has ended the paste, and the
    // program rightly sends what comes next: a test thread that a busy machine held up for half
    // of it has shown nothing either way.
    auto late = [&] { return std::chrono::steady_clock::now() - answered > 1600ms; };
    ASSERT_TRUE(piece(0, 6000)) << "read once the line has stalled, 4096 held";
    r.remote(XON);
    ASSERT_TRUE(r.device().until(at_least(kept.size())));
    ASSERT_TRUE(r.stop_line());
    if (late())
        GTEST_SKIP() << "the test was held up between two pieces of the paste";
    ASSERT_TRUE(piece(6000, 3000));
    r.remote(XON);
    if (late())
        GTEST_SKIP() << "the test was held up between two pieces of the paste";
    ASSERT_TRUE(piece(9000, 3000));
    EXPECT_EQ(checksum(r.device().now()), checksum(kept))
        << flood::first_difference(r.device().now(), kept);
    // The last key was read before its answer came: from here the stall time is a bound.
    std::this_thread::sleep_for(3200ms);
    r.type("after");
    EXPECT_TRUE(r.device().until(at_least(kept.size() + 5)));
    EXPECT_EQ(checksum(r.device().now()), checksum(kept + "after"))
        << flood::first_difference(r.device().now(), kept + "after");
    r.type(T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
    expect_end_sequence(r);
}

struct MenuAtTheEnd {
    const char *what;
    std::string last; // the script's last keys
    std::string out;  // what the menu shows before the board's bytes
};

void PrintTo(const MenuAtTheEnd &m, std::ostream *os) { *os << m.what; }

class EndOfInputWait : public ::testing::TestWithParam<MenuAtTheEnd>
{
};

// The line stopped with XOFF and kept so whatever the board sends (IXANY off on the line).
bool stop_line_for_good(Session &r)
{
    termios t = get_termios(r.dev_slave());
    t.c_iflag &= ~tcflag_t(IXANY);
    return tcsetattr(r.dev_slave(), TCSANOW, &t) == 0 && r.stop_line();
}

// Standard input at its end with bytes held: while the end waits for them, what the board
// sends still reaches standard output, also with the menu open (no key will close it). The
// test keeps the line stopped whatever the board sends (IXANY off), so that its bytes come
// while the bytes are held.
TEST_P(EndOfInputWait, BoardOutputIsShown)
{
    const MenuAtTheEnd &m = GetParam();
    Options o = soft_flow();
    o.stdin_pipe = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(stop_line_for_good(r));
    const std::string filler = fill_line(r), script = keys(3000, 71);
    r.feed(script + m.last);
    r.close_stdin();
    EXPECT_TRUE(r.wait_idle()) << "the input read to its end, the program waits for the line";
    r.remote("board says hello");
    EXPECT_TRUE(r.out().starts(m.out + "board says hello"));
    r.remote(XON);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_TRUE(r.device().until(at_least(filler.size() + script.size())));
    EXPECT_EQ(checksum(r.device().now()), checksum(filler + script))
        << flood::first_difference(r.device().now(), filler + script);
    EXPECT_EQ(r.out().all(), m.out + "board says hello");
    EXPECT_FALSE(output_discarded(r));
}

INSTANTIATE_TEST_SUITE_P(StoppedLine, EndOfInputWait,
                         ::testing::Values(MenuAtTheEnd{"menu_closed", "", ""},
                                           MenuAtTheEnd{"menu_open", T, MAIN},
                                           MenuAtTheEnd{"submenu_open", T + "2", MAIN + BAUD}),
                         [](const ::testing::TestParamInfo<MenuAtTheEnd> &i) {
                             return test_name(i.param.what);
                         });

// Standard output that fails with bytes held on a stopped line ends the run as the menu's exit
// does, with the stall time's patience, not the end of input's 30 s.
TEST(StoppedLine, AFailingOutputEndsAtTheStallTime)
{
    Options o = soft_flow();
    o.stdout_file = "/dev/full";
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(stop_line_for_good(r));
    const std::string filler = fill_line(r);
    r.type(keys(3000, 72));
    EXPECT_TRUE(r.wait_for([&] { return unread_keys(r) == 0; }, "every typed key read"));
    r.remote("board");
    EXPECT_EQ(r.wait_exit(5s), 1);
    EXPECT_EQ(r.err().all(),
              prompt + soft_banner() + "Cannot write standard output: No space left on device\n");
}

// Standard input a pipe: the script's bytes wait in it while the line is stopped, none is
// dropped, and its end does not cut off what is held: the remote resumes after a pause (longer
// than any end the user asks for would wait) and gets every byte, then the run ends.
class EndOfInput : public ::testing::TestWithParam<size_t>
{
};

TEST_P(EndOfInput, HeldBytesLeaveOnceTheRemoteResumes)
{
    Options o = soft_flow();
    o.stdin_pipe = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    std::string script = keys(GetParam(), 70);
    r.feed(script);
    r.close_stdin();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(r.device().now(), "");
    r.remote(XON);
    EXPECT_EQ(r.wait_exit(10s), 0);
    EXPECT_TRUE(r.device().until(at_least(script.size())));
    EXPECT_EQ(checksum(r.device().now()), checksum(script))
        << flood::first_difference(r.device().now(), script);
    EXPECT_FALSE(output_discarded(r));
}

INSTANTIATE_TEST_SUITE_P(StoppedLine, EndOfInput, ::testing::Values(640, 6000),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             return "bytes_" + std::to_string(i.param);
                         });

// The end of input on a UART whose queue empties one byte a second, slower than the stall
// time: the queue leaves whole, with the kernel's patience at a close, and is not discarded.
TEST(MovingLine, AUartsQueueLeavesAtTheEndOfInput)
{
    Options o;
    o.stdin_pipe = true;
    o.preload = flood::shim();
    o.env = {"LINETAP_FAULTS_QUEUE=1"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    r.feed("ab");
    r.close_stdin();
    EXPECT_EQ(r.wait_exit(10s), 0);
    EXPECT_EQ(r.device().wait(2), "ab");
    EXPECT_FALSE(output_discarded(r)) << "the queue discarded at the end of input";
}

// The menu holds back the device's data, not the typed bytes: what waits for the line leaves
// while the menu is open, and the program then sleeps.
TEST(StoppedLine, HeldBytesLeaveWhileTheMenuIsOpen)
{
    Session r(soft_flow());
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    std::string typed = keys(1000, 43);
    r.type(typed + T);
    ASSERT_TRUE(r.out().starts(MAIN));
    r.remote(XON);
    EXPECT_TRUE(r.device().until(at_least(typed.size())));
    EXPECT_EQ(r.device().now(), typed);
    EXPECT_TRUE(r.wait_idle()) << "the open menu's wait sleeps";
    r.type("9");
    EXPECT_TRUE(r.out().starts(MAIN + LEAVING));
    r.type(T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
    expect_end_sequence(r);
}

struct Pace {
    const char *what;
    int rate;
    const char *pace; // LINETAP_FAULTS_PACE: bytes a write takes, then how long the line waits
    size_t typed;
};

void PrintTo(const Pace &p, std::ostream *os) { *os << p.what; }

class SlowLine : public ::testing::TestWithParam<Pace>
{
};

// A far end that takes a few bytes now and then: at the menu's exit, what is held leaves for
// as long as the line keeps moving, however long that takes in all, and a pause is no stop
// while it is shorter than 80 characters at the line's rate.
TEST_P(SlowLine, TheEndWaitsForALineThatMoves)
{
    const Pace &p = GetParam();
    Options o = soft_flow();
    o.args[2] = std::to_string(p.rate);
    o.preload = flood::shim();
    o.env = {std::string("LINETAP_FAULTS_PACE=") + p.pace};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string typed = keys(p.typed, 44);
    r.type(typed + T + "8");
    EXPECT_EQ(r.wait_exit(20s), 0);
    EXPECT_TRUE(r.device().until(at_least(typed.size())));
    EXPECT_EQ(checksum(r.device().now()), checksum(typed))
        << flood::first_difference(r.device().now(), typed);
    EXPECT_FALSE(output_discarded(r));
}

INSTANTIATE_TEST_SUITE_P(StoppedLine, SlowLine,
                         ::testing::Values(Pace{"trickle_past_half_a_second", 9600, "8 40", 400},
                                           Pace{"pause_of_a_second_at_300", 300, "64 1000", 200}),
                         [](const ::testing::TestParamInfo<Pace> &i) {
                             return test_name(i.param.what);
                         });

struct Shape {
    const char *what;
    const char *env; // the fault shim's shape of the line
    size_t typed;
};

void PrintTo(const Shape &p, std::ostream *os) { *os << p.what; }

class MovingShapes : public ::testing::TestWithParam<Shape>
{
};

// A paste into a line that moves steadily but unevenly loses nothing: a pty gives room back
// in steps of about 1.8 KB 0.7 s apart (a board that reads 128 bytes every 50 ms), and a UART
// at 9600 bit/s reports room only once fewer than 256 bytes wait in its 4 KiB queue, which
// shrinks meanwhile. The paste comes in writes of 256 bytes, as a terminal writes one.
TEST_P(MovingShapes, APasteLosesNothing)
{
    const Shape &p = GetParam();
    Options o;
    o.preload = flood::shim();
    o.env = {p.env};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    const std::string paste = keys(p.typed, 46);
    {
        for (size_t at = 0; at < paste.size(); at += 256)
            r.type(paste.substr(at, 256));
        EXPECT_TRUE(r.device().until(at_least(paste.size()), 60s));
    }
    EXPECT_EQ(checksum(r.device().now()), checksum(paste))
        << flood::first_difference(r.device().now(), paste);
    r.type(T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    MovingLine, MovingShapes,
    ::testing::Values(Shape{"pty_steps", "LINETAP_FAULTS_PACE=1800 700", 24000},
                      Shape{"uart_at_9600", "LINETAP_FAULTS_QUEUE=960", 10000}),
    [](const ::testing::TestParamInfo<Shape> &i) { return test_name(i.param.what); });

// An end that comes between a write from what is held and its bookkeeping: what that write
// took is not sent a second time.
TEST(StoppedLine, AnEndDuringAWriteSendsNoByteTwice)
{
    Options o = soft_flow();
    o.preload = flood::shim();
    o.env = {"LINETAP_FAULTS_RAISE_WRITE=" + std::to_string(SIGTERM) + " 1"};
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_TRUE(r.stop_line());
    std::string typed = keys(1000, 45);
    r.type(typed + T + "9");
    ASSERT_TRUE(r.out().starts(MAIN + LEAVING));
    r.remote(XON);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_TRUE(r.device().until(at_least(1)));
    EXPECT_TRUE(r.wait_for(
        [&] { return pending(r.dev_master()) == 0 && r.device().now().size() >= typed.size(); },
        "the line's bytes all read"));
    std::string got = r.device().now();
    EXPECT_EQ(got.size(), typed.size()) << "what the write took, once";
    EXPECT_EQ(checksum(got), checksum(typed)) << flood::first_difference(got, typed);
}

struct Round {
    size_t before; // typed, then XOFF at once: it may stop the line in the middle of them
    size_t during; // typed while the line is stopped
};

// Round after round the line stops with typed bytes on their way and more typed behind them,
// the menu answers each time, then the line moves again; a flood typed at the end follows. All
// of it reaches the device whole and in order.
TEST(StoppedLine, StopsAndResumesLoseAndReorderNothing)
{
    const Round rounds[] = {{1, 1},       {3000, 1000}, {1024, 1023},
                            {2048, 2040}, {50, 3500},   {4000, 1}};
    Session r(soft_flow());
    ASSERT_TRUE(r.wait_ready());
    std::string typed;
    uint32_t seed = 50;
    int shown = 1; // the banner at start-up
    for (const Round &k : rounds) {
        SCOPED_TRACE("round " + std::to_string(k.before) + "/" + std::to_string(k.during));
        std::string before = keys(k.before, seed++), during = keys(k.during, seed++);
        r.type(before);
        ASSERT_TRUE(r.stop_line());
        r.type(during);
        r.type(T + "1");
        shown++;
        EXPECT_TRUE(r.err().until([&](const std::string &s) {
            return count(s, soft_banner()) == static_cast<size_t>(shown);
        })) << "the menu answers while the line is stopped";
        typed += before + during;
        r.remote(XON);
        EXPECT_TRUE(r.device().until(at_least(typed.size())));
    }
    std::string flood_keys = keys(256 * 1024, seed);
    {
        flood::Pump pump(r.con_master(), flood_keys);
        typed += flood_keys;
        EXPECT_TRUE(r.device().until(at_least(typed.size()), 60s));
    }
    std::string got = r.device().now();
    EXPECT_EQ(got.size(), typed.size());
    EXPECT_EQ(checksum(got), checksum(typed)) << flood::first_difference(got, typed);
    r.type(T + "8");
    EXPECT_EQ(r.wait_exit(), 0);
    expect_end_sequence(r);
}

} // namespace
