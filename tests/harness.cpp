// The program's texts as a user sees them, byte for byte; every suite compares against
// these.
#include "harness.h"

#include <string>

namespace harness
{

// Tabs, blank lines and spelling all belong to the expected text, so changing a word here alone
// makes a comparison with the program's output fail.
const std::string usage_text =
    "Usage: linetap device [options]\n"
    "\n"
    "\tdevice\t\tSpecifies which serial port device to use, on most systems this will be /dev/ttyS0 or /dev/ttyS1\n"
    "\n"
    "\t[options] All options are required\n"
    "\n"
    "\t-b Bit rate, the bit rate to use, valid options are 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200.\n"
    "\t-p Parity setting, n for none, e for even or o for odd. Must be the same as the remote system.\n"
    "\t-s Stop bits, the number of stop bits (1 or 2)\n"
    "\t-d Data bits, the nuimber of data bits (7 or 8)\n"
    "\t-f Flow control setting, h for hardware (rts/cts), s for software (Xon/xoff) or n for none.\n"
    "\t-e Echo setting\n"
    "\t\tl Local echo (echos everything you type, use if you don't see what you type)\n"
    "\t\tr Remote echo (use if remote system doesn't see what is typed OR enable local echo on remote system)\n"
    "\t\tn No echoing.\n"
    "\n";

// Has no newline of its own: the banner's leading one ends this line, so start-up output is
// matched as prompt + banner(...).
const std::string prompt = "Press CTRL+T for menu options";

const std::string cannot_open = "Cannot open device";
const std::string bad_rate =
    "ERROR: Baud rate must be 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
const std::string bad_data = "ERROR: Only 7 or 8 databits are allowed";
const std::string bad_stop = "ERROR: Stop bit must contain a value of 1 or 2";
const std::string bad_flow =
    "ERROR: Flow control must be either h for hardware, s for software or n for none";
// This text and the next begin with "Error:", the ones above with "ERROR:"; the comparison is
// case-sensitive, so the difference must stay.
const std::string bad_parity = "Error: Parity must be set to n (none), e (even) or o (odd)";
const std::string bad_echo = "Error: Echo type must be l (local), r (remote) or n (none)";

// The settings other than baud are characters, put in as they are: pass '8', not 8, which would
// add a control byte. For 9600, '8', 'n', '1', 'n', 'n' the middle line starts "9600 bps", tab, "
// 8 Data Bits".
std::string banner(int baud, char data, char parity, char stop, char flow, char echo)
{
    std::string s = "\n" + std::string(40, '*') + "Line Status" + std::string(47, '*') + "\n";
    s += std::to_string(baud) + " bps\t " + data + " Data Bits\t " + parity + " Parity \t " + stop +
         " Stop Bits \t " + flow + " Flow Control " + echo + " echo\n";
    // As wide as the title line: 40 + 11 + 47 = 98.
    s += std::string(98, '*') + "\n\n";
    return s;
}

} // namespace harness
