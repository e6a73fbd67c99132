// One whole session, each step of a user's first one once: the prompt and the banner, bytes
// both ways, a change from the menu that reaches the line, and Ctrl+T 8 with both terminals put
// back: what a first try of a build shows, in one run.
#include "harness.h"
#include "texts.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

const std::string T = "\x14"; // Ctrl+T

TEST(Session, PromptBannerBytesBothWaysMenuChangeAndExit)
{
    Options o;
    o.args = line_args("{dev}", "115200");
    Session s(o);
    ASSERT_TRUE(s.wait_ready());
    std::string err = prompt + banner(115200, '8', 'n', '1', 'n', 'n');
    ASSERT_EQ(s.err().wait(err.size()), err);

    std::string out = "board: ready";
    s.remote(out);
    EXPECT_EQ(s.out().wait(out.size()), out);
    s.type("help");
    EXPECT_EQ(s.device().wait(4), "help");

    // 2 then e: the bit rate menu's 9600, on the line as soon as the menu is left.
    s.type(T + "2");
    out += MAIN + BAUD;
    ASSERT_EQ(s.out().wait(out.size()), out);
    s.type("e");
    out += LEAVING;
    EXPECT_EQ(s.out().wait(out.size()), out);
    EXPECT_TRUE(s.wait_for([&] { return (get_termios(s.dev_slave()).c_cflag & 0x100fu) == 0xdu; },
                           "CBAUD B9600 (0xd) on the device"));
    s.type(T + "1");
    out += MAIN + LEAVING;
    EXPECT_EQ(s.out().wait(out.size()), out);
    err += banner(9600, '8', 'n', '1', 'n', 'n');
    EXPECT_EQ(s.err().wait(err.size()), err);

    // Bytes flow again both ways after the menu.
    s.remote("ok");
    out += "ok";
    EXPECT_EQ(s.out().wait(out.size()), out);
    s.type("x");
    EXPECT_EQ(s.device().wait(5), "helpx");

    s.type(T + "8" + "not sent");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.out().all(), out + MAIN + "\n");
    EXPECT_EQ(s.err().all(), err) << "nothing more on standard error";
    EXPECT_EQ(s.device().now(), "helpx") << "nothing typed after the exit item";
    expect_end_sequence(s);
}

} // namespace
