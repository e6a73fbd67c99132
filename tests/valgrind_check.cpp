// One relay-and-menu session of the x86-64 program under valgrind's memcheck: bytes both
// ways, the banner, a setting changed, the menu left, then the exit item. Memcheck must
// report nothing (its own exit status and log tell).
#include "harness.h"
#include "texts.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace harness;

namespace
{

TEST(Memcheck, RelayAndMenuSessionIsClean)
{
    const char *valgrind = getenv("LINETAP_VALGRIND");
    ASSERT_TRUE(valgrind && *valgrind) << "LINETAP_VALGRIND is not set: run through ctest";
    TempFile log_file;
    const std::string &log = log_file.path;

    Options o;
    o.bin = valgrind;
    o.record = false; // the recorder would be preloaded into valgrind itself
    o.args = {"--tool=memcheck",   "--error-exitcode=97",
              "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
              "--track-fds=no",    "-q",
              "--log-file=" + log, binary()};
    for (const std::string &a : line_args())
        o.args.push_back(a);
    Session r(o);
    const ms slow = 30000ms; // the program runs many times slower under memcheck
    std::string start = prompt + banner(9600, '8', 'n', '1', 'n', 'n');
    ASSERT_TRUE(r.err().starts(start, slow)) << r.err().now();

    r.remote("from the line");
    ASSERT_TRUE(r.out().starts("from the line", slow)) << hex(r.out().now());
    r.type("typed");
    ASSERT_TRUE(r.device().starts("typed", slow)) << hex(r.device().now());

    std::string out = "from the line";
    auto step = [&](const std::string &keys, const std::string &screen) {
        out += screen;
        r.type(keys);
        // The screen and what follows it may come in one read: wait for a prefix.
        ASSERT_TRUE(r.out().starts(out, slow))
            << "after " << hex(keys) << ": " << hex(r.out().now());
    };
    step("\x14", MAIN);
    r.remote("held"); // not shown while the menu is open
    step("1", LEAVING);
    out += "held";
    ASSERT_TRUE(r.out().starts(out, slow)) << hex(r.out().now());
    ASSERT_TRUE(r.err().starts(start + banner(9600, '8', 'n', '1', 'n', 'n'), slow))
        << r.err().now();
    step("\x14", MAIN);
    step("2", BAUD);
    step("i", LEAVING);
    step("\x14"
         "4",
         MAIN + PARITY);
    step("X", INVALID + LEAVING);
    step("\x14"
         "9",
         MAIN + LEAVING);
    step("\x14", MAIN);
    r.type("8");
    EXPECT_EQ(r.wait_exit(slow), 0) << "97 is memcheck's report";
    EXPECT_EQ(r.out().all(), out + "\n");

    std::ifstream in(log);
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_EQ(report.str(), "") << "memcheck's log";
}

} // namespace
