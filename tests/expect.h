// The checks that many suites share, each written once (a start-up refused, the console put
// back), and the names gtest gives their cases.
#pragma once

#include "session.h"

#include <string>

namespace harness
{

// Start-up refused the command line: status 1, message (or, for "", the option parser's own
// line and an empty one) and the usage text on standard error, nothing on standard output, no
// terminal changed.
void expect_refused(Session &r, const std::string &message);
// The console holds, in every field, what the program found on it at start-up.
void expect_console_restored(const Session &r);
// A test's own description turned into a name gtest accepts.
std::string test_name(const std::string &what);

} // namespace harness
