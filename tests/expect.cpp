// The checks that many suites share, each written once (a start-up refused, the console put
// back), and the names gtest gives their cases.
#include "expect.h"

#include "harness.h" // the usage text
#include "terminal.h"
#include "variant.h"

#include <cctype>
#include <gtest/gtest.h>

namespace harness
{

void expect_refused(Session &r, const std::string &message)
{
    EXPECT_EQ(r.wait_exit(), 1);
    std::string err = r.err().all();
    if (message.empty()) {
        size_t nl = err.find('\n');
        ASSERT_NE(nl, std::string::npos) << err;
        EXPECT_NE(err.substr(0, nl).find(binary()), std::string::npos)
            << "the option parser's line names the program: " << err.substr(0, nl);
        EXPECT_EQ(err.substr(nl + 1), "\n" + usage_text);
    } else {
        EXPECT_EQ(err, message + "\n" + usage_text);
    }
    EXPECT_EQ(r.out().all(), "");
    for (const Call &c : r.calls())
        EXPECT_NE(c.name, "tcsetattr") << "changed " << c.path;
    if (r.dev_slave() >= 0) {
        EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "") << "the device";
    }
    EXPECT_EQ(differences(r.console_before(), get_termios(r.con_slave())), "") << "the console";
}

void expect_console_restored(const Session &r)
{
    if (!preload_reaches()) {
        // Unseen by the recorder: the record the console read back before the start.
        EXPECT_EQ(differences(r.console_before(), get_termios(r.con_slave())), "")
            << "the console afterwards";
        EXPECT_EQ(r.console_before().c_lflag & 0x0b, 0x0bu) << "ISIG, ICANON and ECHO were on";
        return;
    }
    const Call *saved = nullptr;
    std::vector<Call> calls = r.calls();
    for (const Call &c : calls)
        if (c.name == "tcgetattr" && c.fd == 0 && c.has_record) {
            saved = &c;
            break;
        }
    ASSERT_NE(saved, nullptr) << "the program never read the console";
    EXPECT_EQ(differences(saved->rec, get_termios(r.con_slave())), "") << "the console afterwards";
    // And that is the cooked console the test gave it: line editing, echo and signal keys.
    EXPECT_EQ(saved->rec.c_lflag & 0x0b, 0x0bu) << "ISIG, ICANON and ECHO were on";
}

std::string test_name(const std::string &what)
{
    std::string n;
    for (char ch : what)
        n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

} // namespace harness
