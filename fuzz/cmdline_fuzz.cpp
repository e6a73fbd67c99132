// Fuzzes the command line. The input is the argument vector after the program's name,
// arguments split at NUL bytes; an argument "@" stands for a real pty. The program's own main
// runs in this process with its two ways out caught: every vector must either reach the relay
// with six valid settings, after the prompt and the banner and nothing else, or end in the
// usage text with status 1 before any terminal is changed. Anything else aborts.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Exited {
    int status;
};
struct Relayed {
};

FILE *captured; // the program's standard error
int set_calls;  // tcsetattr calls made by the program

} // namespace

[[noreturn]] void fuzz_exit(int status) { throw Exited{status}; }
[[noreturn]] void fuzz__exit(int) { abort(); } // only the relay's end calls it
int fuzz_sigaction(int, const struct sigaction *, struct sigaction *) { return 0; }
// Standard error is written with write; it goes to the capture.
ssize_t fuzz_write(int fd, const void *buf, size_t len)
{
    if (fd == 2)
        return static_cast<ssize_t>(fwrite(buf, 1, len, captured));
    return write(fd, buf, len);
}
int fuzz_tcsetattr(int fd, int act, const struct termios *t)
{
    set_calls++;
    return tcsetattr(fd, act, t);
}

// The program's main unit, with its ends, its standard error, its handlers and its terminal
// writes turned towards the checks.
#define main linetap_main
#define exit fuzz_exit
#define _exit fuzz__exit
#undef stderr
#define stderr captured
#define sigaction(sig, act, old) fuzz_sigaction(sig, act, old)
#define tcsetattr fuzz_tcsetattr
#define write fuzz_write
#include "../src/linetap.cpp"
#undef tcsetattr
#undef write
#undef sigaction
#undef stderr
#define stderr stderr
#undef _exit
#undef exit
#undef main

void drain_line(int, bool) {} // only the relay's end calls it

// The relay starts here: give the device its settings back and report.
void mux_loop(int fd)
{
    tcsetattr(fd, TCSANOW, &pots);
    throw Relayed{};
}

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

bool settings_valid()
{
    const line_state &s = curr_state;
    return one_of(s.baud, {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) &&
           one_of(s.data_bits, {'7', '8'}) && one_of(s.parity, {'n', 'e', 'o'}) &&
           one_of(s.stop_bits, {'1', '2'}) && one_of(s.flow_control, {'h', 's', 'n'}) &&
           one_of(s.echo, {'l', 'r', 'n'});
}

const char *const messages[] = {
    "Cannot open device",
    "",
    "ERROR: Baud rate must be 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200",
    "ERROR: Only 7 or 8 databits are allowed",
    "ERROR: Stop bit must contain a value of 1 or 2",
    "ERROR: Flow control must be either h for hardware, s for software or n for none",
    "Error: Parity must be set to n (none), e (even) or o (odd)",
    "Error: Echo type must be l (local), r (remote) or n (none)",
};

[[noreturn]] void fail(const char *why, const std::string &err)
{
    fprintf(stderr, "%s; standard error was:\n%s\n", why, err.c_str());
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
    opterr = 0;      // the parser's own lines would only fill the log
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
    set_calls = 0;
    char *text = nullptr;
    size_t len = 0;
    captured = open_memstream(&text, &len);
    bool relayed = false;
    int status = -1;
    try {
        linetap_main(static_cast<int>(args.size()), argv.data());
    } catch (const Exited &e) {
        status = e.status;
    } catch (const Relayed &) {
        relayed = true;
    }
    fclose(captured);
    std::string err(text, len);
    free(text);
    if (pf >= 0)
        close(pf);

    if (relayed) {
        if (!settings_valid())
            fail("the relay started with a refused setting", err);
        char banner[512];
        snprintf(banner, sizeof banner, BANNER_FORMAT, curr_state.baud, curr_state.data_bits,
                 curr_state.parity, curr_state.stop_bits, curr_state.flow_control, curr_state.echo);
        if (err != std::string(prompt) + banner)
            fail("the relay started without the prompt and the banner alone", err);
    } else {
        if (status != 1)
            fail("ended with a status other than 1", err);
        if (set_calls != 0)
            fail("a terminal was changed before the refusal", err);
        bool known = false;
        for (const char *m : messages)
            known |= err == std::string(m) + "\n" + usage_text;
        if (!known)
            fail("ended without a known message and the usage text", err);
    }
    return 0;
}
