// Every way a connected run ends: each puts both terminals back as they were and exits 0. (The
// end signals sent by another process, at every moment, are tests/ends.cpp's moments.)
#include "flood.h"
#include "harness.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace harness;

namespace
{

std::string file_data()
{
    // More than one read's worth, with no byte that the device's output processing changes.
    std::string s;
    for (int i = 0; i < 3000; i++)
        s += static_cast<char>('A' + i % 26);
    return s;
}

struct End {
    const char *what;
    bool stdin_is_file;
    std::string stdin_data;               // the file's contents, when stdin_is_file
    std::function<void(Session &)> cause; // nothing: the run ends by itself
    bool console_stays;                   // the console's master is still open at the end
    bool device_stays;
    bool stdout_read; // someone still reads standard output
    std::string out;  // what standard output holds at the end
};

void PrintTo(const End &e, std::ostream *os) { *os << e.what; }

class Ends : public ::testing::TestWithParam<End>
{
};

TEST_P(Ends, ExitZeroNothingWrittenBothTerminalsRestored)
{
    const End &c = GetParam();
    std::optional<TempFile> in;
    Options o;
    if (c.stdin_is_file) {
        in.emplace(c.stdin_data);
        o.stdin_file = in->path;
    }
    Session r(o);
    if (c.cause) {
        ASSERT_TRUE(r.wait_ready());
        c.cause(r);
    }
    EXPECT_EQ(r.wait_exit(), 0);

    std::string start = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(r.err().all(), start) << "nothing more on standard error";
    if (c.stdout_read) {
        EXPECT_EQ(hex(r.out().all()), hex(c.out)) << "standard output";
    }
    if (c.device_stays) {
        // All of the file, and nothing typed after the exit item.
        EXPECT_EQ(r.device().wait(c.stdin_data.size()), c.stdin_data);
    }

    // The end: unread device input dropped, the device put back, then the console, and what
    // the console (still there, and in the program's hands) holds unread dropped.
    const bool keys_dropped = !c.stdin_is_file && c.console_stays;
    expect_end_sequence(r, EndCheck{!c.stdin_is_file, c.console_stays, c.device_stays, true,
                                    keys_dropped ? 0 : -1});
}

INSTANTIATE_TEST_SUITE_P(
    Connected, Ends,
    ::testing::Values(End{"stdin_empty_file", true, "", nullptr, true, true, true, ""},
                      End{"stdin_file_with_data", true, file_data(), nullptr, true, true, true, ""},
                      End{"device_hung_up", false, "", [](Session &r) { r.hangup_device(); }, true,
                          false, true, ""},
                      End{"sighup_console_hung_up", false, "",
                          [](Session &r) { r.hangup_console(); }, false, true, true, ""},
                      End{"sigpipe_reader_gone", false, "",
                          [](Session &r) {
                              r.close_stdout_reader();
                              r.remote("x");
                          },
                          true, true, false, ""},
                      // No leaving text, and the keys after the exit item are not forwarded.
                      End{"menu_exit_item", false, "",
                          [](Session &r) {
                              r.type("\x14"
                                     "8"
                                     "xyz");
                          },
                          true, true, true, MAIN + "\n"}),
    [](const ::testing::TestParamInfo<End> &i) { return std::string(i.param.what); });

// A paste the terminal is still writing when the run ends: pasted lines, one every 20 ms, as
// the pty takes them (-1 lines: until the program has gone). Returns the longest pause between
// two of them, in ms.
long paste(Session &r, int lines)
{
    long longest = 0;
    auto last = std::chrono::steady_clock::now();
    // A paste of so many lines is written whole; one without end, until the program has gone.
    for (int i = 0; lines > 0 ? i < lines : r.state() != '?' && r.state() != 'Z'; i++) {
        char line[32];
        const int n = snprintf(line, sizeof line, "echo pasted %04d\n", i % 10000);
        for (int done = 0; done < n;) {
            const ssize_t w = write(r.con_master(), line + done, static_cast<size_t>(n - done));
            if (w > 0) {
                done += static_cast<int>(w);
            } else {
                pollfd p{r.con_master(), POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest,
                           static_cast<long>(std::chrono::duration_cast<ms>(now - last).count()));
        last = now;
        std::this_thread::sleep_for(20ms);
    }
    return longest;
}

struct Paste {
    const char *what;
    int lines; // -1: until the program has gone
};

void PrintTo(const Paste &p, std::ostream *os) { *os << p.what; }

class PasteAtTheEnd : public ::testing::TestWithParam<Paste>
{
};

// What the terminal still writes after the end's signal is dropped as it comes, so the shell
// that reads next runs none of it; a paste that never stops holds the end a few seconds only.
TEST_P(PasteAtTheEnd, GoesNotIntoTheShell)
{
    const Paste &c = GetParam();
    // A pause in the paste as long as the quiet time that ends the dropping (a loaded machine)
    // makes it two pastes, the second the shell's: the run is tried again.
    for (int attempt = 0; attempt < 3; attempt++) {
        Session r;
        ASSERT_TRUE(r.wait_ready());
        long longest = 0;
        std::thread terminal([&] { longest = paste(r, c.lines); });
        EXPECT_TRUE(r.device().until([](const std::string &got) { return got.size() >= 18; }))
            << "the paste under way";
        kill(r.pid(), SIGTERM);
        EXPECT_EQ(r.wait_exit(10s), 0);
        terminal.join();
        if (longest >= 150 && attempt < 2)
            continue;
        // Only the line that may have crossed the end's last look.
        EXPECT_LE(pending(r.con_slave()), c.lines < 0 ? 17 : 0)
            << "pasted lines left for the shell";
        expect_console_restored(r);
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, PasteAtTheEnd,
                         ::testing::Values(Paste{"for_a_second", 50}, Paste{"without_end", -1}),
                         [](const ::testing::TestParamInfo<Paste> &i) {
                             return std::string(i.param.what);
                         });

struct HangUp {
    const char *what;
    std::function<void(Options &)> start;
};

void PrintTo(const HangUp &h, std::ostream *os) { *os << h.what; }

class ConsoleHangsUp : public ::testing::TestWithParam<HangUp>
{
};

// No SIGHUP reaches the program: the console that hangs up while the board's output goes to it
// ends the run through the console's end of input, as a hang-up always has.
TEST_P(ConsoleHangsUp, DuringTheBoardsOutputEndsByItsInput)
{
    Options o;
    o.stdout_to_pty = true;
    GetParam().start(o);
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    flood::Pump board(r.dev_master(), flood::bytes(1 << 14, 25), true);
    ASSERT_TRUE(r.out().until([](const std::string &got) { return got.size() > 4096; }));
    r.hangup_console();
    EXPECT_EQ(r.wait_exit(), 0);
    board.stop();
    EXPECT_EQ(r.err().all(), prompt + banner(9600, '8', 'n', '1', 'n', 'n'))
        << "no message: standard output has not failed";
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "")
        << "the device afterwards";
}

INSTANTIATE_TEST_SUITE_P(
    NoSighup, ConsoleHangsUp,
    ::testing::Values(HangUp{"setsid", [](Options &o) { o.no_ctty = true; }},
                      HangUp{"sighup_ignored", [](Options &o) { o.ignored = {SIGHUP}; }}),
    [](const ::testing::TestParamInfo<HangUp> &i) { return std::string(i.param.what); });

} // namespace
