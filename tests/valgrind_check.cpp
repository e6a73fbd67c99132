// One relay-and-menu session of the x86-64 program under valgrind's memcheck: bytes both
// ways, the banner, a setting changed, the menu left, then the exit item. Memcheck must
// report nothing (its own exit status and log tell).
#include "harness.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace harness;

namespace {

const std::string main_menu =
    "**********Menu***********\n1. Display Current Line Status\n2. Set Bit Rate\n3. Set Data Bits\n4. Set Parity\n5. Set Stop Bits\n6. Set Flow Control\n7. Set Echo Settings\n8. Exit\n9. Leave Menu\n*************************\n";
const std::string leaving = "\n\nLeaving menu\n\n";

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Memcheck, RelayAndMenuSessionIsClean)
{
    const char *valgrind = getenv("LINETAP_VALGRIND");
    ASSERT_TRUE(valgrind && *valgrind) << "LINETAP_VALGRIND is not set: run through ctest";
    char log_tmpl[] = "/tmp/linetap-memcheck-XXXXXX";
    int fd = mkstemp(log_tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string log = log_tmpl;

    Options o;
    o.bin = valgrind;
    o.record = false; // the recorder would be preloaded into valgrind itself
    o.args = {"--tool=memcheck", "--error-exitcode=97", "--leak-check=full",
              "--errors-for-leak-kinds=definite,indirect", "--track-fds=no", "-q",
              "--log-file=" + log, binary(),
              "{dev}", "-b", "9600", "-d", "8", "-p", "n", "-s", "1", "-f", "n", "-e", "n"};
    Session r(o);
    const ms slow = 60000ms; // the program runs many times slower under memcheck
    std::string start = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    ASSERT_TRUE(r.wait_err([&](const std::string &s) { return s == start; }, slow)) << r.err_now();

    r.remote("from the line");
    ASSERT_TRUE(r.wait_out([](const std::string &s) { return s == "from the line"; }, slow));
    r.type("typed");
    ASSERT_TRUE(r.wait_device([](const std::string &s) { return s == "typed"; }, slow));

    std::string out = "from the line";
    auto step = [&](const std::string &keys, const std::string &screen) {
        out += screen;
        r.type(keys);
        ASSERT_TRUE(r.wait_out([&](const std::string &s) { return s == out; }, slow))
            << "after " << hex(keys) << ": " << hex(r.out_now());
    };
    step("\x14", main_menu);
    r.remote("held"); // not shown while the menu is open
    // Shown right behind the leaving text, maybe in the same read: wait for both at once.
    step("1", leaving + "held");
    ASSERT_TRUE(r.wait_err([&](const std::string &s) {
        return ends_with(s, banner(9600, '8', 'n', '1', 'n', 'n')) && s.size() > start.size();
    }, slow));
    step("\x14", main_menu);
    step("2", "\n******Set speed *********\n a - 300\n b - 1200\n c - 2400\n d - 4800\n e - 9600\n f - 19200\n g - 38400\n h - 57600\n i - 115200\n*************************\nCommand: ");
    step("i", leaving);
    step("\x14" "4", main_menu + "\n******Set Pairty*********\n n - No Parity\n e - Even Parity\n o - Odd Parity\n*************************\nCommand: ");
    step("X", "\nInvalid option\n" + leaving);
    step("\x14" "9", main_menu + leaving);
    step("\x14", main_menu);
    r.type("8");
    EXPECT_EQ(r.wait_exit(slow), 0) << "97 is memcheck's report";
    EXPECT_EQ(r.out(out.size() + 1, 5000ms), out + "\n");

    std::ifstream in(log);
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_EQ(report.str(), "") << "memcheck's log";
    unlink(log.c_str());
}

} // namespace
