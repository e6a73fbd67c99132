// The console in relay mode: what it does to the keys typed. Its record, which follows the echo
// setting, is a column of the echo table (echo_test).
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace harness;

namespace
{

struct SignalKey {
    const char *what;
    char key;
};

void PrintTo(const SignalKey &k, std::ostream *os) { *os << k.what; }

class SignalKeys : public ::testing::TestWithParam<SignalKey>
{
};

TEST_P(SignalKeys, GoToTheDeviceAsBytesAndTheRelayGoesOn)
{
    Session s;
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    std::string typed = std::string(1, GetParam().key) + "k";
    s.type(typed);
    EXPECT_EQ(hex(s.device().wait(typed.size())), hex(typed));
    // Still there, not stopped, and still relaying, both ways.
    EXPECT_FALSE(s.wait_exit(0ms).has_value());
    EXPECT_NE(s.state(), 'T');
    s.remote("x");
    EXPECT_EQ(s.out().wait(1), "x");
    s.type("y");
    EXPECT_EQ(hex(s.device().wait(typed.size() + 1)), hex(typed + "y"));
    kill(s.pid(), SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(RelayMode, SignalKeys,
                         ::testing::Values(SignalKey{"ctrl_c", 0x03},
                                           SignalKey{"ctrl_backslash", 0x1c},
                                           SignalKey{"ctrl_z", 0x1a}),
                         [](const ::testing::TestParamInfo<SignalKey> &i) {
                             return std::string(i.param.what);
                         });

TEST(ConsoleKeys, StartAndStopKeysStayWithTheConsole)
{
    // The console starts with IXON, and relay mode keeps it.
    Session s;
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    s.type("a\x13");
    s.type("\x11"
           "b");
    EXPECT_EQ(hex(s.device().wait(2)), hex("ab"));
    s.type("c");
    EXPECT_EQ(hex(s.device().wait(3)), hex("abc"));
}

// A console that a parent left non-blocking, paused with Ctrl+S while the menu shows the
// banner: the banner waits, and arrives whole after Ctrl+Q, before the menu's leaving text.
TEST(ConsoleKeys, BannerReachesAPausedNonBlockingConsoleWhole)
{
    Options o;
    o.stdout_to_pty = true;
    o.stderr_to_pty = true;
    o.console_nonblock = true;
    Session s(o);
    ASSERT_TRUE(s.wait_ready());
    auto banners = [](const std::string &out) { return count(out, "Line Status*"); };
    EXPECT_TRUE(s.out().until([&](const std::string &out) { return banners(out) == 1; }));
    s.type("\x14");
    EXPECT_TRUE(s.out().until(
        [](const std::string &out) { return out.find("9. Leave Menu") != std::string::npos; }));
    s.type("\x13"
           "1");
    EXPECT_TRUE(s.wait_idle()) << "waiting for the console";
    s.type("\x11");
    EXPECT_TRUE(s.out().until([&](const std::string &out) {
        return banners(out) == 2 && out.find("Leaving menu") != std::string::npos;
    })) << s.out().now();
    EXPECT_EQ(banners(s.out().now()), 2u);
    s.type("\x14"
           "8");
    EXPECT_EQ(s.wait_exit(), 0);
}

} // namespace
