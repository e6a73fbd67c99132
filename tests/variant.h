// Which build the end-to-end suites run against: the binary, its recorder and fault shim, and
// the command that starts it, from the environment CTest gives each variant.
#pragma once

#include <string>
#include <vector>

namespace harness
{

// The binary under test and the recorder built for its architecture, from the environment
// that CTest gives each variant (LINETAP_BIN, LINETAP_TERMREC). Each throws, with the reason,
// when the file is not there, so a missing build fails every test at once.
std::string binary();
std::string recorder();
// The fault shim built for its architecture (LINETAP_FAULTSHIM); aborts when it is not set.
std::string fault_shim();
// Whether what is preloaded reaches the program: not where LINETAP_NO_PRELOAD is set (a static
// binary has no loader). There the waits read the terminals back instead of the recorder.
bool preload_reaches();
// The command that starts the binary: LINETAP_EXEC's words (qemu-user for a foreign
// architecture, whose environment carries the preloads to the program, or another C library's
// loader with its --library-path) before binary().
std::vector<std::string> exec_prefix();
std::vector<std::string> command();

} // namespace harness
