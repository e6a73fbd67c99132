// The escape menu through the real binary: whole roads from Ctrl+T to the device, the screen
// and the terminal settings.
#include "harness.h"

#include <gtest/gtest.h>

#include "texts.h"

#include <fstream>
#include <iterator>
#include <sys/ioctl.h>

using namespace harness;

namespace
{

const std::string T = "\x14"; // Ctrl+T

// A function: the prompt lives in another unit, initialised in an order of its own.
std::string start_err() { return prompt + banner(9600, '8', 'n', '1', 'n', 'n'); }

// The recorder writes its log as the program goes; wait for the n-th record on the device.
bool wait_device_sets(Session &s, size_t n)
{
    return s.wait_for([&] { return s.sets_on(s.dev_path()).size() >= n; }, "the device's records");
}

TEST(Roads, StatusShownThenDeviceDataFlowsAgain)
{
    Session s;
    ASSERT_TRUE(s.wait_ready());
    ASSERT_EQ(s.err().wait(start_err().size()), start_err());
    s.type(T);
    ASSERT_EQ(s.out().wait(MAIN.size()), MAIN);
    s.type("1");
    EXPECT_EQ(s.out().wait(MAIN.size() + LEAVING.size()), MAIN + LEAVING);
    const std::string status = start_err() + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(s.err().wait(status.size()), status);
    s.remote("flowing again");
    EXPECT_EQ(s.out().wait(MAIN.size() + LEAVING.size() + 13), MAIN + LEAVING + "flowing again");
    // Nothing typed in the menu went to the device before this.
    s.type("z");
    EXPECT_EQ(s.device().wait(1), "z");
}

TEST(Roads, BitRateChangeIsAppliedAndShown)
{
    Options o;
    o.args = line_args("{dev}", "115200");
    Session s(o);
    ASSERT_TRUE(s.wait_ready());
    s.type(T + "2");
    ASSERT_EQ(s.out().wait(MAIN.size() + BAUD.size()), MAIN + BAUD);
    // Start-up's record and the one reapplied after "2", both still at 115200.
    ASSERT_TRUE(wait_device_sets(s, 2));
    std::vector<Call> sets = s.sets_on(s.dev_path());
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].rec.c_cflag, 0x1cb2u);
    s.type("e");
    EXPECT_EQ(s.out().wait(MAIN.size() + BAUD.size() + LEAVING.size()), MAIN + BAUD + LEAVING);
    ASSERT_TRUE(wait_device_sets(s, 4));
    sets = s.sets_on(s.dev_path());
    for (size_t i : {2u, 3u}) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(sets[i].act, 0) << "TCSANOW";
        EXPECT_EQ(sets[i].rec.c_cflag & 0x100fu, 0xdu);
        EXPECT_EQ(sets[i].rec.c_cflag, 0xcbdu);
        EXPECT_EQ(sets[i].rec.c_iflag, 0x100u);
        EXPECT_EQ(sets[i].rec.c_oflag, 0x5u);
        EXPECT_EQ(sets[i].rec.c_lflag, 0u);
    }
    EXPECT_EQ(get_termios(s.dev_slave()).c_cflag & 0x100fu, 0xdu) << "the device runs at 9600";
    s.type(T + "1");
    const std::string status =
        prompt + banner(115200, '8', 'n', '1', 'n', 'n') + banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(s.err().wait(status.size()), status);
}

// Every valid key of a submenu, one menu visit each, in one run; the flags are those of the
// record applied after the key, from 9600 8N1 without flow control or echo.
struct Step {
    char key;
    tcflag_t iflag, cflag, lflag;
};

struct SubmenuRun {
    const char *what;
    char item;
    const std::string *screen;
    std::vector<Step> steps;
    std::string last_banner;
};

void PrintTo(const SubmenuRun &m, std::ostream *o) { *o << m.what; }

class Submenus : public ::testing::TestWithParam<SubmenuRun>
{
};

TEST_P(Submenus, ValidKeysReachTheAppliedRecord)
{
    const SubmenuRun &m = GetParam();
    Session s;
    ASSERT_TRUE(s.wait_ready());
    ASSERT_TRUE(wait_device_sets(s, 1));
    std::string want_out;
    for (size_t i = 0; i < m.steps.size(); i++) {
        const Step &st = m.steps[i];
        SCOPED_TRACE(std::string("key ") + st.key);
        s.type(T + m.item + st.key);
        want_out += MAIN + *m.screen + LEAVING;
        ASSERT_EQ(s.out().wait(want_out.size()), want_out);
        // After the item, the handler's, after the key: three records a visit.
        ASSERT_TRUE(wait_device_sets(s, 1 + 3 * (i + 1)));
        std::vector<Call> sets = s.sets_on(s.dev_path());
        for (size_t k : {3 * i + 2, 3 * i + 3}) {
            const termios &r = sets[k].rec;
            EXPECT_EQ(r.c_iflag, st.iflag);
            EXPECT_EQ(r.c_oflag, 0x5u);
            EXPECT_EQ(r.c_cflag, st.cflag);
            EXPECT_EQ(r.c_lflag, st.lflag);
            EXPECT_EQ(r.c_cc[VMIN], 1);
            EXPECT_EQ(r.c_cc[VTIME], 0);
        }
    }
    s.type(T + "1");
    EXPECT_EQ(s.err().wait(start_err().size() + m.last_banner.size()), start_err() + m.last_banner);
    EXPECT_EQ(s.device().now(), "") << "no menu key reaches the device";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Menu, Submenus, ::testing::Values(
    SubmenuRun{"bit_rate", '2', &BAUD, {
        {'a', 0x100, 0xcb7, 0}, {'b', 0x100, 0xcb9, 0}, {'c', 0x100, 0xcbb, 0},
        {'d', 0x100, 0xcbc, 0}, {'e', 0x100, 0xcbd, 0}, {'f', 0x100, 0xcbe, 0},
        {'g', 0x100, 0xcbf, 0}, {'h', 0x100, 0x1cb1, 0}, {'i', 0x100, 0x1cb2, 0}},
        banner(115200, '8', 'n', '1', 'n', 'n')},
    SubmenuRun{"data_bits", '3', &DATA, {{'8', 0x100, 0xcbd, 0}, {'7', 0x100, 0xcad, 0}},
        banner(9600, '7', 'n', '1', 'n', 'n')},
    SubmenuRun{"parity", '4', &PARITY, {{'o', 0x110, 0xfbd, 0}, {'n', 0x100, 0xcbd, 0}, {'e', 0x110, 0xdbd, 0}},
        banner(9600, '8', 'e', '1', 'n', 'n')},
    SubmenuRun{"stop_bits", '5', &STOP, {{'1', 0x100, 0xcbd, 0}, {'2', 0x100, 0xcfd, 0}},
        banner(9600, '8', 'n', '2', 'n', 'n')},
    SubmenuRun{"flow_control", '6', &FLOW, {{'n', 0x100, 0xcbd, 0}, {'s', 0x1d00, 0xcbd, 0}, {'h', 0x100, 0x80000cbd, 0}},
        banner(9600, '8', 'n', '1', 'h', 'n')}),
    [](const ::testing::TestParamInfo<SubmenuRun> &i) { return std::string(i.param.what); });
// clang-format on

// What a user's habits from other terminals send: the keys typed at once after the board has
// said `said`, what the board then gets and what standard output shows. Each row ends with the
// menu closed, so that a last key typed alone reaches the board next, after all the row sent.
struct Habit {
    const char *what;
    std::string said = ""; // by the board first
    std::string keys = "";
    std::string device = "";
    std::string out = ""; // after what the board said
};

void PrintTo(const Habit &h, std::ostream *o) { *o << h.what; }

class Habits : public ::testing::TestWithParam<Habit>
{
};

TEST_P(Habits, ReachTheBoardAndTheScreenAsTyped)
{
    const Habit &h = GetParam();
    Session s;
    ASSERT_TRUE(s.wait_ready());
    if (!h.said.empty()) {
        s.remote(h.said);
        ASSERT_EQ(s.out().wait(h.said.size()), h.said);
    }
    s.type(h.keys);
    EXPECT_EQ(s.out().wait(h.said.size() + h.out.size()), h.said + h.out);
    s.type("#");
    EXPECT_EQ(hex(s.device().wait(h.device.size() + 1)), hex(h.device + "#"));
    EXPECT_EQ(s.out().now(), h.said + h.out) << "nothing more on standard output";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Keys, Habits, ::testing::Values(
    // Ctrl+T twice sends one, and the menu stays open for a key that only closes it.
    Habit{.what = "ctrl_t_twice", .keys = T + T + "xy", .device = T + "y", .out = MAIN + LEAVING},
    // A key that is no item goes to the board, and the key after it only closes the menu.
    Habit{.what = "arrow_up", .keys = T + "\x1b[A", .device = "\x1b" "A", .out = MAIN + LEAVING},
    Habit{.what = "tio_quit", .keys = T + "qls", .device = "qs", .out = MAIN + LEAVING},
    Habit{.what = "zero_keeps_the_menu", .keys = T + "09", .device = "0", .out = MAIN + LEAVING},
    Habit{.what = "picocom_exit", .keys = "\x01\x18", .device = "\x01\x18"},
    // Rates go by letter: the 9 is refused, which leaves the menu, and 600 goes to the board.
    Habit{.what = "rate_as_digits", .keys = T + "29600", .device = "600", .out = MAIN + BAUD + INVALID + LEAVING},
    // The console's ICRNL makes CR a LF, and the line's ONLCR sends each LF as CR LF.
    Habit{.what = "enter_ctrl_m", .keys = "\r", .device = "\r\n"},
    Habit{.what = "ctrl_j", .keys = "\n", .device = "\r\n"},
    // The menu starts where the board's last line stopped.
    Habit{.what = "menu_on_the_board_s_line", .said = "sim> ", .keys = T + "9", .out = MAIN + LEAVING}),
    [](const ::testing::TestParamInfo<Habit> &i) { return std::string(i.param.what); });
// clang-format on

// With standard output in a file the menu's screens go there, and the console shows none of
// them; the banner of item 1 still shows, on standard error, and the exit item still ends.
TEST(Roads, MenuFollowsStandardOutputIntoAFile)
{
    TempFile file;
    Options o;
    o.stdout_file = file.path;
    o.stdout_to_pty = true; // out() is then what the console shows
    o.stderr_to_pty = true;
    Session s(o);
    ASSERT_TRUE(s.wait_ready());
    const std::string start = crnl(start_err());
    ASSERT_EQ(s.out().wait(start.size()), start);
    auto in_file = [&] {
        std::ifstream in(file.path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    s.type(T);
    ASSERT_TRUE(s.wait_for([&] { return in_file() == MAIN; }, "the main menu in the file"));
    s.type("1");
    const std::string shown = start + crnl(banner(9600, '8', 'n', '1', 'n', 'n'));
    EXPECT_EQ(s.out().wait(shown.size()), shown) << "the console: the banner alone";
    EXPECT_TRUE(
        s.wait_for([&] { return in_file() == MAIN + LEAVING; }, "the leaving text in the file"));
    s.type(T + "8");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.out().now(), shown) << "the console";
    EXPECT_EQ(in_file(), MAIN + LEAVING + MAIN + "\n");
}

// The echo submenu's keys are rows of the echo table (echo_test), beside what each does to the
// console and the device; the exit item is a row of the Ends table in ends_test.

TEST(Roads, DeviceDataHeldWhileTheMenuIsOpenWithoutSpinning)
{
    Session s;
    ASSERT_TRUE(s.wait_ready());
    s.type(T);
    ASSERT_EQ(s.out().wait(MAIN.size()), MAIN);
    std::string data;
    for (int i = 0; i < 3000; i++)
        data += i % 61 == 60 ? '\n' : static_cast<char>('!' + i % 90);
    s.remote(data);
    // The data waits in the device's input queue, unread.
    ASSERT_EQ(wait_pending(s.dev_slave(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    // A key that keeps the menu open: the loop has turned with the data pending.
    s.type("0");
    ASSERT_EQ(s.device().wait(1), "0");

    auto before = s.cpu_time();
    std::this_thread::sleep_for(1s);
    auto used = std::chrono::duration_cast<std::chrono::microseconds>(s.cpu_time() - before);
    EXPECT_LT(used.count(), 50000) << "microseconds of CPU: the loop turns while the menu is open";
    EXPECT_EQ(s.out().now(), MAIN);
    EXPECT_EQ(wait_pending(s.dev_slave(), 0, 0ms), static_cast<int>(data.size()));

    s.type("9");
    const std::string want = MAIN + LEAVING + data;
    EXPECT_EQ(s.out().wait(want.size()), want);
}

} // namespace
