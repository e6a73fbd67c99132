// What linetap prints, byte for byte, as tests/texts states it: the start-up texts, the banner
// and the menu's screens. Made in texts.cpp before any other unit's namespace-scope objects, so
// a suite's table may be built from them.
#pragma once

#include <string>

namespace harness
{

// The usage text, byte for byte, as a user's script sees it.
extern const std::string usage_text;
extern const std::string prompt;
// Start-up's refusals, each on the line before the usage text.
extern const std::string cannot_open, bad_rate, bad_data, bad_stop, bad_flow, bad_parity, bad_echo;
std::string banner(int baud, char data, char parity, char stop, char flow, char echo);

} // namespace harness

// The menu's screens and messages.
extern const std::string MAIN, BAUD, DATA, PARITY, STOP, FLOW, ECHO_, INVALID, LEAVING;
