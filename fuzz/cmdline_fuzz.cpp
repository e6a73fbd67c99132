// Fuzzes the command line. The input is the argument vector after the program's name,
// arguments split at NUL bytes; an argument "@" stands for a real pty. The program's own steps
// run in this process: the device's opening and the options' reading, then the settings'
// check. Every vector must either be refused by the first with one of its two messages, or
// pass it and then be refused by the check exactly when a setting is invalid, with the message
// of the first invalid one in the program's order; and no terminal may be changed either way.
// Anything else aborts.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// The program's main unit; its main is not this process's.
#define main linetap_main
#include "../src/linetap.cpp"
#undef main

#include "texts.h"

// The relay's unit is not linked: nothing the fuzzer calls reaches it.
void mux_loop(int) { abort(); }
void drain_line(int, bool) { abort(); }

namespace
{

std::string pty_path;

bool one_of(int v, std::initializer_list<int> set)
{
    for (int s : set)
        if (v == s)
            return true;
    return false;
}

// What the settings' check says of the first invalid setting, in the order it checks them.
const char *expected_error()
{
    const line_state &s = curr_state;
    if (!one_of(s.baud, {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}))
        return harness::bad_rate.c_str();
    if (!one_of(s.data_bits, {'7', '8'}))
        return harness::bad_data.c_str();
    if (!one_of(s.stop_bits, {'1', '2'}))
        return harness::bad_stop.c_str();
    if (!one_of(s.flow_control, {'h', 's', 'n'}))
        return harness::bad_flow.c_str();
    if (!one_of(s.parity, {'n', 'e', 'o'}))
        return harness::bad_parity.c_str();
    if (!one_of(s.echo, {'l', 'r', 'n'}))
        return harness::bad_echo.c_str();
    return nullptr;
}

int pty_slave = -1;
struct termios pty_before;

[[noreturn]] void fail(const char *why, const char *said)
{
    fprintf(stderr, "%s; the program said: \"%s\"\n", why, said ? said : "(nothing)");
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Keep the fuzzer's own terminal out of reach: no console, no controlling terminal.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    close(null);
    int tty = open("/dev/tty", O_RDWR);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY);
        close(tty);
    }
    int master, slave;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        abort();
    pty_path = name; // both ends stay open for the whole run
    pty_slave = slave;
    if (tcgetattr(slave, &pty_before) != 0)
        abort();
    opterr = 0; // the parser's own lines would only fill the log
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args{"linetap"};
    std::string cur;
    for (size_t i = 0; i < size && args.size() < 64; i++) {
        if (data[i] == 0) {
            args.push_back(cur == "@" ? pty_path : cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0 && args.size() < 64)
        args.push_back(cur == "@" ? pty_path : cur);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    curr_state = line_state{};
    pf = -1;
    optind = 0; // a fresh scan
    const char *refused = read_command_line(static_cast<int>(args.size()), argv.data());
    if (refused) {
        if (strcmp(refused, "Cannot open device") != 0 && strcmp(refused, "") != 0)
            fail("the command line was refused with an unknown message", refused);
    } else {
        const char *said = settings_error();
        const char *expected = expected_error();
        if (!said != !expected || (said && strcmp(said, expected) != 0))
            fail(expected ? expected : "the settings were valid", said);
    }
    if (pf >= 0)
        close(pf);
    struct termios after;
    memset(&after, 0, sizeof after); // the padding too, as in pty_before
    if (tcgetattr(pty_slave, &after) != 0 || memcmp(&after, &pty_before, sizeof after) != 0) {
        fprintf(stderr, "pty record iflag %x oflag %x cflag %x lflag %x, before %x %x %x %x\n",
                after.c_iflag, after.c_oflag, after.c_cflag, after.c_lflag, pty_before.c_iflag,
                pty_before.c_oflag, pty_before.c_cflag, pty_before.c_lflag);
        fail("a terminal was changed before the line was programmed", refused);
    }
    return 0;
}
