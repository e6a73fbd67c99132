// The relay while connected: what crosses it in each direction, how much one read takes, and
// which side is served first.
#include "flood.h"
#include "harness.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <random>
#include <regex>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace
{

std::string all_bytes()
{
    std::string s;
    for (int i = 0; i < 256; i++)
        s += static_cast<char>(i);
    return s;
}

// What the device's input processing makes of the remote's bytes: CR arrives as NL, and with
// software flow control XON and XOFF are taken by the line itself.
std::string through_device(const std::string &sent, bool xon_xoff)
{
    std::string s;
    for (char c : sent) {
        if (xon_xoff && (c == 0x11 || c == 0x13))
            continue;
        s += c == '\r' ? '\n' : c;
    }
    return s;
}

// Ends a run that is still relaying and checks that it ended well.
void end_run(Session &r)
{
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
}

// Holds the program still while both sides fill up, so that one pass finds both ready.
void freeze(Session &r)
{
    ASSERT_EQ(kill(r.pid(), SIGSTOP), 0);
    siginfo_t si{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(r.pid()), &si, WSTOPPED), 0);
}

// The pty's slave side holds exactly n bytes for its reader.
bool pending(int slave, int n) { return wait_pending(slave, n) == n; }

struct Line {
    const char *what;
    std::vector<std::string> args;
    bool xon_xoff;
};

void PrintTo(const Line &l, std::ostream *os) { *os << l.what; }

class RemoteBytes : public ::testing::TestWithParam<Line>
{
};

TEST_P(RemoteBytes, EveryByteValueReachesStandardOutputAsTheLineLeavesIt)
{
    Options o;
    o.args = GetParam().args;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string sent = all_bytes();
    std::string want = through_device(sent, GetParam().xon_xoff);
    r.remote(sent);
    EXPECT_EQ(hex(r.out().wait(want.size())), hex(want));
    end_run(r);
    EXPECT_EQ(hex(r.out().all()), hex(want)) << "nothing more on standard output";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RemoteBytes,
    ::testing::Values(Line{"plain_8n1", line_args(), false},
                      Line{"seven_even_two_hardware_remote_echo",
                           line_args("{dev}", "115200", "7", "e", "2", "h", "r"), false},
                      Line{"odd_local_echo", line_args("{dev}", "300", "8", "o", "1", "n", "l"),
                           false},
                      Line{"software_flow", line_args("{dev}", "57600", "8", "n", "1", "s"), true}),
    [](const ::testing::TestParamInfo<Line> &i) { return std::string(i.param.what); });

TEST(Relay, OneMebibyteFromTheRemote)
{
    std::mt19937 gen(20261222);
    std::string sent(1 << 20, '\0');
    for (char &c : sent)
        c = static_cast<char>(gen() & 0xff);
    std::string want = through_device(sent, false);

    Session r;
    ASSERT_TRUE(r.wait_ready());
    r.remote(sent);
    std::string got = r.out().wait(want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(checksum(got), checksum(want));
    EXPECT_EQ(r.device().now(), "") << "no echo towards the remote";
    end_run(r);
}

TEST(Relay, OneMebibyteTypedReachesTheDevice)
{
    // Bytes that neither the console's nor the device's line settings change, and no menu key.
    std::string keys;
    for (int i = 0; i < 256; i++)
        if (i != 0x0a && i != 0x0d && i != 0x11 && i != 0x13 && i != 0x14)
            keys += static_cast<char>(i);
    std::mt19937 gen(4242);
    std::string typed(1 << 20, '\0');
    for (char &c : typed)
        c = keys[gen() % keys.size()];

    Session r;
    ASSERT_TRUE(r.wait_ready());
    r.type(typed);
    std::string got = r.device().wait(typed.size());
    EXPECT_EQ(got.size(), typed.size());
    EXPECT_EQ(checksum(got), checksum(typed));
    EXPECT_EQ(r.out().now(), "");
    end_run(r);
}

// An idle relay sleeps until one side has input, so a laptop's battery does not pay for it.
TEST(Relay, IdleMakesNoWakeUps)
{
    Session r;
    ASSERT_TRUE(r.wait_ready());
    // A round trip each way first, so that the program is past its start-up and back in its wait.
    r.remote("x");
    ASSERT_TRUE(r.out().starts("x"));
    r.type("y");
    ASSERT_TRUE(r.device().starts("y"));
    ASSERT_TRUE(r.wait_idle());
    long before = r.voluntary_switches();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(r.voluntary_switches() - before, 0) << "wake-ups in 2 s of an idle relay";
    end_run(r);
}

TEST(Relay, DeviceServedFirstAndReadAtMost1024BytesAtATime)
{
    // 3000 bytes from the remote and the menu key wait for the same pass. The device goes
    // first, with one read of 1024 bytes; then the key opens the menu, which holds the rest back.
    std::string sent;
    for (int i = 0; i < 600; i++) {
        char b[8];
        snprintf(b, sizeof b, "%04d ", i);
        sent += b;
    }
    ASSERT_EQ(sent.size(), 3000u);

    Session r;
    ASSERT_TRUE(r.wait_ready());
    ASSERT_NO_FATAL_FAILURE(freeze(r));
    r.remote(sent);
    r.type("\x14");
    EXPECT_TRUE(pending(r.dev_slave(), 3000));
    EXPECT_TRUE(pending(r.con_slave(), 1));
    kill(r.pid(), SIGCONT);

    std::string first = sent.substr(0, 1024) + MAIN;
    EXPECT_EQ(r.out().wait(first.size()), first);
    r.type("9");
    std::string all = first + LEAVING + sent.substr(1024);
    EXPECT_EQ(r.out().wait(all.size()), all);
    end_run(r);
}

// Waits until the harness's own end of the device sees the hang-up, as the program's will.
bool hung_up(int slave)
{
    pollfd p{slave, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && (p.revents & POLLHUP);
}

TEST(Relay, ConsoleStillServedInThePassThatMeetsTheDeviceEnd)
{
    Session r;
    ASSERT_TRUE(r.wait_ready());
    ASSERT_NO_FATAL_FAILURE(freeze(r));
    r.hangup_device();
    ASSERT_TRUE(hung_up(r.dev_slave()));
    r.type("\x14");
    EXPECT_TRUE(pending(r.con_slave(), 1));
    kill(r.pid(), SIGCONT);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.out().all(), MAIN);
}

TEST(Relay, DeviceEndDuringTheMenuNoticedOnceItIsLeft)
{
    Session r;
    ASSERT_TRUE(r.wait_ready());
    std::string start = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    r.type("\x14");
    EXPECT_EQ(r.out().wait(MAIN.size()), MAIN);
    r.hangup_device();
    ASSERT_TRUE(hung_up(r.dev_slave()));
    // Still there to answer the menu: "1" shows the banner and leaves.
    r.type("1");
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.out().all(), MAIN + LEAVING);
    EXPECT_EQ(r.err().all(), start + banner(9600, '8', 'n', '1', 'n', 'n'));
}

TEST(Relay, ConsoleReadAtMost1024BytesAtATime)
{
    const char *strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0)
        GTEST_SKIP() << "strace is not installed (tools/packages lists it)";
    std::string typed(3000, 'q');
    TempFile in(typed), trace;

    Options o;
    o.bin = strace;
    o.record = false;
    o.stdin_file = in.path;
    o.args = {"-qq", "-e", "trace=read", "-e", "signal=none", "-s", "0", "-o", trace.path};
    for (const std::string &w : command())
        o.args.push_back(w);
    for (const std::string &a : line_args())
        o.args.push_back(a);
    Session r(o);
    EXPECT_EQ(r.wait_exit(30000ms), 0);
    EXPECT_EQ(r.device().wait(typed.size(), 10000ms), typed);

    std::ifstream t(trace.path);
    std::string line;
    std::regex call(R"(^read\(0, .*, (\d+)\) += (-?\d+))");
    std::vector<long> asked, got;
    while (std::getline(t, line)) {
        std::smatch m;
        if (std::regex_search(line, m, call)) {
            asked.push_back(std::stol(m[1]));
            got.push_back(std::stol(m[2]));
        }
    }
    EXPECT_EQ(got, (std::vector<long>{1024, 1024, 952, 0}));
    for (long a : asked)
        EXPECT_EQ(a, 1024);
}

// A console paused with Ctrl+S holds back the board's output, not the keys: what is typed
// meanwhile (more than the console's input would hold) goes on to the line, the Ctrl+Q that
// resumes the console gets through, and the board's bytes follow, whole and in order.
TEST(Relay, APausedConsoleStillTakesKeys)
{
    Options o;
    o.stdout_to_pty = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    r.type("\x13"); // Ctrl+S
    std::string board;
    for (int i = 0; i < 10000; i++) // more than the console takes while paused
        board += static_cast<char>('a' + i % 26);
    r.remote(board);
    const std::string typed = flood::keys(100000, 47);
    {
        flood::Pump pump(r.con_master(), typed);
        EXPECT_TRUE(
            r.device().until([&](const std::string &s) { return s.size() >= typed.size(); }, 20s))
            << "keys are read while the console is paused";
    }
    EXPECT_EQ(checksum(r.device().now()), checksum(typed))
        << flood::first_difference(r.device().now(), typed);
    r.type("\x11"); // Ctrl+Q
    EXPECT_TRUE(r.out().until(
        [&](const std::string &s) { return s.find(board) != std::string::npos; }, 10s));
    r.type("\x14"
           "8");
    EXPECT_EQ(r.wait_exit(), 0);
}

} // namespace

// Standard output that takes no more (a full disk, a file at its size limit with SIGXFSZ
// ignored) ends the run with the reason, both terminals back and status 1: the bytes after that
// point are lost, and a run that lost them is no success. The menu's screens likewise.
struct FailingOutput {
    const char *what;
    const char *file; // "" for a file of the test's own
    long limit;       // RLIMIT_FSIZE, or -1
    const char *reason;
    size_t kept;            // what the file holds at the end
    const char *keys;       // typed instead of the board's bytes: the menu's screen is written
    const char *fault = ""; // the fault shim's setting that fails the writes, when set
};

void PrintTo(const FailingOutput &c, std::ostream *os) { *os << c.what; }

class FailingOutputs : public ::testing::TestWithParam<FailingOutput>
{
};

TEST_P(FailingOutputs, EndTheRunWithTheReasonAndStatusOne)
{
    const FailingOutput &c = GetParam();
    TempFile file;
    Options o;
    o.stdout_file = *c.file ? c.file : file.path;
    o.stdout_file_limit = c.limit;
    // Ignored, as some parents leave it, the size limit fails the write instead of ending the
    // program by the signal.
    o.ignored = {SIGXFSZ};
    if (*c.fault) {
        o.preload = fault_shim();
        o.env = {c.fault};
    }
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    std::string data;
    for (int i = 0; i < 4000; i++)
        data += static_cast<char>('a' + i % 26);
    if (*c.keys)
        r.type(c.keys);
    else
        r.remote(data);
    EXPECT_EQ(r.wait_exit(), 1);
    EXPECT_EQ(r.err().all(), prompt + banner(9600, '8', 'n', '1', 'n', 'n') +
                                 "Cannot write standard output: " + c.reason + "\n");
    expect_console_restored(r);
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "");
    if (!*c.file) {
        std::ifstream in(file.path, std::ios::binary);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, data.substr(0, c.kept));
    }
}

// The end's message goes to a console paused with Ctrl+S: it must not keep the end waiting,
// every signal blocked, until someone types Ctrl+Q.
TEST(FailingOutput, EndsTheRunThoughTheConsoleIsPaused)
{
    Options o;
    o.stdout_file = "/dev/full";
    o.stderr_to_pty = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_EQ(tcflow(r.con_slave(), TCOOFF), 0); // Ctrl+S
    r.remote("lost");
    EXPECT_EQ(r.wait_exit(), 1);
    tcflow(r.con_slave(), TCOON);
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "");
    expect_console_restored(r);
}

// Standard error on the console, and standard output failing: the reason is shown on the
// console, written through a description of standard error's own.
TEST(FailingOutput, TheReasonReachesAConsoleOnStandardError)
{
    Options o;
    o.stdout_file = "/dev/full";
    o.stderr_to_pty = true;
    Session r(o);
    ASSERT_TRUE(r.wait_ready());
    r.remote("lost");
    EXPECT_EQ(r.wait_exit(), 1);
    EXPECT_TRUE(r.console().until([](const std::string &got) {
        return got.find("Cannot write standard output: No space left on device") !=
               std::string::npos;
    })) << "the end's message on the console";
    expect_console_restored(r);
}

// `(linetap ... &)` with `stty tostop`: the console refuses the writes of a background job it
// cannot stop (EIO), and since in the background no key is read either, nothing of the board's
// would ever be shown: that ends the run as any failing output does.
TEST(FailingOutput, ABackgroundJobThatTheConsoleRefusesEndsTheRun)
{
    Options o;
    o.orphaned_background = true;
    o.stdout_to_pty = true;
    termios tostop = cooked_console();
    tostop.c_lflag |= TOSTOP;
    o.console_termios = tostop;
    Session r(o);
    ASSERT_TRUE(r.err().starts(prompt + banner(9600, '8', 'n', '1', 'n', 'n')));
    r.remote("refused");
    EXPECT_EQ(r.wait_exit(), 1);
    // EIO in the words of glibc, or of musl.
    const std::string start = prompt + banner(9600, '8', 'n', '1', 'n', 'n') +
                              "Cannot write standard output: ",
                      err = r.err().all();
    EXPECT_TRUE(err == start + "Input/output error\n" || err == start + "I/O error\n") << err;
    EXPECT_EQ(differences(tostop, get_termios(r.con_slave())), "") << "the console left alone";
    EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
}

INSTANTIATE_TEST_SUITE_P(
    Relay, FailingOutputs,
    ::testing::Values(FailingOutput{"full_disk", "/dev/full", -1, "No space left on device", 0, ""},
                      FailingOutput{"file_size_limit", "", 2048, "File too large", 2048, ""},
                      FailingOutput{"menu_on_a_full_disk", "/dev/full", -1,
                                    "No space left on device", 0, "\x14"},
                      // Only a terminal that has hung up is excused its EIO.
                      FailingOutput{"file_failing_with_eio", "", -1, "Input/output error", 0, "",
                                    "LINETAP_FAULTS_STDOUT_EIO=1"}),
    [](const ::testing::TestParamInfo<FailingOutput> &i) { return std::string(i.param.what); });
