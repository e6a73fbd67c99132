// Every way a connected run ends: each puts both terminals back as they were and exits 0.
#include "harness.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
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
    const termios before = r.console_before();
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

    if (!preload_reaches()) {
        // Unseen by the recorder: the terminals read back as they were before the start.
        if (c.console_stays) {
            EXPECT_EQ(differences(before, get_termios(r.con_slave())), "") << "the console";
        }
        if (c.device_stays) {
            EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "")
                << "the device afterwards";
        }
        return;
    }

    // The settings read at start, as the program saw them.
    std::vector<Call> calls = r.calls();
    const Call *pots = nullptr, *sots = nullptr;
    for (const Call &k : calls) {
        if (!pots && k.name == "tcgetattr" && k.path == r.dev_path())
            pots = &k;
        if (!sots && k.name == "tcgetattr" && k.fd == 0)
            sots = &k;
    }
    ASSERT_TRUE(pots && pots->has_record);
    ASSERT_TRUE(sots);
    EXPECT_EQ(sots->has_record, !c.stdin_is_file);
    if (sots->has_record) {
        EXPECT_EQ(differences(before, sots->rec), "") << "the console as the program found it";
    }

    // The end: unread device input dropped, the device put back, then the console, and what
    // the console (still there, and in the program's hands) holds unread dropped.
    const bool keys_dropped = !c.stdin_is_file && c.console_stays;
    const size_t tail = keys_dropped ? 4 : 3;
    ASSERT_GE(calls.size(), tail);
    const Call &flush = calls[calls.size() - tail], &dev = calls[calls.size() - tail + 1],
               &con = calls[calls.size() - tail + 2];
    if (keys_dropped) {
        EXPECT_EQ(calls.back().name, "tcflush");
        EXPECT_EQ(calls.back().fd, 0);
        EXPECT_EQ(calls.back().queue, 0) << "TCIFLUSH";
        EXPECT_EQ(pending(r.con_slave()), 0) << "keys left in the console";
    }
    EXPECT_EQ(flush.name, "tcflush");
    EXPECT_EQ(flush.fd, pots->fd);
    EXPECT_EQ(flush.queue, 0);
    EXPECT_EQ(dev.name, "tcsetattr");
    EXPECT_EQ(dev.fd, pots->fd);
    EXPECT_EQ(dev.act, 0);
    EXPECT_EQ(differences(pots->rec, dev.rec), "") << "the device's start-up settings";
    EXPECT_EQ(con.name, "tcsetattr");
    EXPECT_EQ(con.fd, 0);
    EXPECT_EQ(con.act, 0);
    if (sots->has_record) {
        EXPECT_EQ(differences(sots->rec, con.rec), "") << "the console's start-up settings";
    }

    if (c.console_stays) {
        EXPECT_EQ(differences(before, get_termios(r.con_slave())), "") << "the console afterwards";
    }
    if (c.device_stays) {
        EXPECT_EQ(differences(pots->rec, get_termios(r.dev_slave())), "")
            << "the device afterwards";
    }
}

void send(Session &r, int sig) { kill(r.pid(), sig); }

INSTANTIATE_TEST_SUITE_P(
    Connected, Ends,
    ::testing::Values(
        End{"stdin_empty_file", true, "", nullptr, true, true, true, ""},
        End{"stdin_file_with_data", true, file_data(), nullptr, true, true, true, ""},
        End{"device_hung_up", false, "", [](Session &r) { r.hangup_device(); }, true, false, true,
            ""},
        End{"sigterm", false, "", [](Session &r) { send(r, SIGTERM); }, true, true, true, ""},
        End{"sigint", false, "", [](Session &r) { send(r, SIGINT); }, true, true, true, ""},
        End{"sighup_sent", false, "", [](Session &r) { send(r, SIGHUP); }, true, true, true, ""},
        End{"sighup_console_hung_up", false, "", [](Session &r) { r.hangup_console(); }, false,
            true, true, ""},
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

TEST(End, DeviceInputNotYetReadIsDiscarded)
{
    // The open menu holds the remote's bytes back; the end drops them from the device.
    Session r;
    ASSERT_TRUE(r.wait_ready());
    r.type("\x14");
    ASSERT_TRUE(r.out().starts(MAIN));
    r.remote("pending");
    ASSERT_EQ(wait_pending(r.dev_slave(), 7), 7);
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(wait_pending(r.dev_slave(), 0), 0);
    EXPECT_EQ(r.out().all().find("pending"), std::string::npos);
}

} // namespace
