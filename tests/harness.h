// The test-support layer, the one header the suites include: it brings in each part (one
// concern each) and declares the program's texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "bytes.h"
#include "expect.h"
#include "procfs.h"
#include "reclog.h"
#include "scratch.h"
#include "session.h"
#include "streams.h"
#include "terminal.h"
#include "variant.h"

namespace harness
{

// The usage text, byte for byte, as a user's script sees it.
extern const std::string usage_text;
extern const std::string prompt;
// Start-up's refusals, each on the line before the usage text.
extern const std::string cannot_open, bad_rate, bad_data, bad_stop, bad_flow, bad_parity, bad_echo;
std::string banner(int baud, char data, char parity, char stop, char flow, char echo);

} // namespace harness
