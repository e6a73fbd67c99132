// The menu's screens and messages, byte for byte as a user sees them.
#pragma once

#include <string>

namespace
{

// Holds the expected menu text that the tests compare with the program's output, often by waiting
// for exactly size() bytes, so a changed blank or newline here fails them. The setting screens
// start with a newline and end in "Command: " with none, while this main screen does the opposite.
// Being in an unnamed namespace, each source file that includes them gets its own copies.
const std::string MAIN =
    "**********Menu***********\n1. Display Current Line Status\n2. Set Bit Rate\n3. Set Data Bits\n4. Set Parity\n5. Set Stop Bits\n6. Set Flow Control\n7. Set Echo Settings\n8. Exit\n9. Leave Menu\n*************************\n";
const std::string BAUD =
    "\n******Set speed *********\n a - 300\n b - 1200\n c - 2400\n d - 4800\n e - 9600\n f - 19200\n g - 38400\n h - 57600\n i - 115200\n*************************\nCommand: ";
const std::string DATA =
    "\n******Set Number of Data Bits*********\n 7 - 7 Data Bits\n 8 - 8 Data bits\n*************************\nCommand: ";
const std::string PARITY =
    "\n******Set Pairty*********\n n - No Parity\n e - Even Parity\n o - Odd Parity\n*************************\nCommand: ";
const std::string STOP =
    "\n******Set Number of Stop Bits*********\n 1 - 1 Stop Bit\n 2 - 2 Stop Bits\n*************************\nCommand: ";
const std::string FLOW =
    "\n******Set Flow Control Type*********\n h - Hardware Flow Control (CTS/RTS)\n s - Software Flow Control (XON/XOFF)\n n - No Flow Control\n*************************\nCommand: ";
// The underscore keeps the name apart from ECHO, a macro in termios.h.
const std::string ECHO_ =
    "\n******Set Echo Type*********\n l - local echo (echo what you type locally)\n r - remote echo (echo what a remote system sends you, back to that system)\n n - No Echoing\n*************************\nCommand: ";
const std::string INVALID = "\nInvalid option\n";
const std::string LEAVING = "\n\nLeaving menu\n\n";

} // namespace
