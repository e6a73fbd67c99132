// linetap: an interactive terminal for one serial line.
#include "linetap.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

line_state curr_state;
int pf;
struct termios pots;
struct termios sots;

static const char usage_text[] =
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
static_assert(sizeof usage_text - 1 == 790, "usage text");

static const char prompt[] = "Press CTRL+T for menu options";
static_assert(sizeof prompt - 1 == 29, "prompt");

// A macro, so that the compiler checks the arguments against it.
#define BANNER_FORMAT                                                                              \
    "\n****************************************Line Status***********************************************\n%d bps\t %c Data Bits\t %c Parity \t %c Stop Bits \t %c Flow Control %c echo\n**************************************************************************************************\n\n"
static_assert(sizeof BANNER_FORMAT - 1 == 273, "banner");

// The kernel's speed codes for the speed bits of c_cflag.
struct rate_code {
    int rate;
    tcflag_t code;
};
static constexpr rate_code rates[] = {
    {300, 0x7},   {1200, 0x9},  {2400, 0xb},     {4800, 0xc},      {9600, 0xd},
    {19200, 0xe}, {38400, 0xf}, {57600, 0x1001}, {115200, 0x1002},
};

// Where the C library's B constants are the kernel's codes, hold them to the table. A C library
// whose speed_t is the rate itself (glibc 2.42 on) takes the speed from the speed words.
static constexpr bool speed_is_rate = B9600 == 9600;
static_assert(speed_is_rate ||
                  (B300 == 0x7 && B1200 == 0x9 && B2400 == 0xb && B4800 == 0xc && B9600 == 0xd &&
                   B19200 == 0xe && B38400 == 0xf && B57600 == 0x1001 && B115200 == 0x1002),
              "speed codes");

void usage(const char *msg)
{
    fprintf(stderr, "%s\n", msg);
    fwrite(usage_text, 1, sizeof usage_text - 1, stderr);
    exit(1);
}

void cleanup_termios(int)
{
    // Once the console has its signal keys back, a Ctrl+\ or Ctrl+Z typed before _exit must
    // not end the run another way.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    tcflush(pf, TCIFLUSH);
    tcsetattr(pf, TCSANOW, &pots);
    tcsetattr(0, TCSANOW, &sots);
    _exit(0);
}

void display_state()
{
    fprintf(stderr, BANNER_FORMAT, curr_state.baud, curr_state.data_bits, curr_state.parity,
            curr_state.stop_bits, curr_state.flow_control, curr_state.echo);
}

static const int end_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

static const rate_code *find_rate(int baud)
{
    for (const rate_code &r : rates)
        if (r.rate == baud)
            return &r;
    return nullptr;
}

void init_comm()
{
    struct termios t;
    memset(&t, 0, sizeof t); // what stays when the device is no terminal
    tcgetattr(pf, &t);
    t.c_lflag = 0;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_cflag = 0;

    const rate_code *r = find_rate(curr_state.baud);
    if (!r)
        usage(
            "ERROR: Baud rate must be 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200");
    t.c_cflag |= r->code;

    switch (curr_state.data_bits) {
    case '7': t.c_cflag |= CS7; break;
    case '8': t.c_cflag |= CS8; break;
    default: usage("ERROR: Only 7 or 8 databits are allowed");
    }

    switch (curr_state.stop_bits) {
    case '1': break;
    case '2': t.c_cflag |= CSTOPB; break;
    default: usage("ERROR: Stop bit must contain a value of 1 or 2");
    }

    switch (curr_state.flow_control) {
    case 'n': break;
    case 's': t.c_iflag |= IXON | IXANY | IXOFF; break;
    case 'h': t.c_cflag |= CRTSCTS; break;
    default:
        usage("ERROR: Flow control must be either h for hardware, s for software or n for none");
    }

    t.c_cflag |= CLOCAL | CREAD;

    switch (curr_state.parity) {
    case 'n': break;
    case 'e':
        t.c_iflag |= INPCK;
        t.c_cflag |= PARENB;
        break;
    case 'o':
        t.c_iflag |= INPCK;
        t.c_cflag |= PARENB | PARODD;
        break;
    default: usage("Error: Parity must be set to n (none), e (even) or o (odd)");
    }

    switch (curr_state.echo) {
    case 'r': t.c_lflag |= ECHO | ECHONL | ECHOCTL; break;
    case 'l':
    case 'n': break;
    default: usage("Error: Echo type must be l (local), r (remote) or n (none)");
    }

    t.c_oflag = OPOST;
    t.c_cflag |= HUPCL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_iflag |= ICRNL;
    t.c_oflag |= ONLCR;

    if constexpr (speed_is_rate) {
        t.c_ispeed = static_cast<speed_t>(r->rate);
        t.c_ospeed = static_cast<speed_t>(r->rate);
    }
    tcsetattr(pf, TCSANOW, &t);
}

void init_stdin(struct termios *t)
{
    t->c_iflag &= ~static_cast<tcflag_t>(BRKINT);
    t->c_iflag |= IGNBRK;
    t->c_lflag &= ~static_cast<tcflag_t>(ISIG);
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    t->c_lflag &= ~static_cast<tcflag_t>(ICANON);
    if (curr_state.echo == 'l')
        t->c_lflag |= ECHO | ECHONL | ECHOCTL;
    else
        t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOCTL);
}

// Short and interrupted writes are continued, so no byte is dropped on the way; only a real
// error (the device or the reader gone) gives up.
void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else {
            return;
        }
    }
}

// atoi's reading of the rate, but a value outside int is refused instead of undefined.
static int parse_rate(const char *s)
{
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    return static_cast<int>(v);
}

int main(int argc, char *argv[])
{
    pf = argc > 1 ? open(argv[1], O_RDWR) : -1;
    // select cannot watch a descriptor beyond its set.
    if (pf < 0 || pf >= FD_SETSIZE)
        usage("Cannot open device");

    // The leading '-' keeps the GNU ordering (options may follow the path) whatever
    // POSIXLY_CORRECT says; stray arguments come back as 1 and are ignored.
    int opt;
    while ((opt = getopt(argc, argv, "-b:p:s:d:f:e:")) != -1) {
        switch (opt) {
        case 1: break;
        case 'b': curr_state.baud = parse_rate(optarg); break;
        case 'd': curr_state.data_bits = static_cast<unsigned char>(optarg[0]); break;
        case 'e': curr_state.echo = optarg[0]; break;
        case 'f': curr_state.flow_control = optarg[0]; break;
        case 'p': curr_state.parity = optarg[0]; break;
        case 's': curr_state.stop_bits = static_cast<unsigned char>(optarg[0]); break;
        default: usage("");
        }
    }

    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(pf, &t);
    pots = t;
    init_comm();

    fwrite(prompt, 1, sizeof prompt - 1, stderr);
    display_state();

    memset(&t, 0, sizeof t);
    tcgetattr(0, &t);
    sots = t;
    init_stdin(&t);

    // The four signals wait until their handler is in place, so none can end the run between
    // the console's switch and the handler with the console left in relay mode.
    sigset_t ends, old;
    sigemptyset(&ends);
    for (int sig : end_signals)
        sigaddset(&ends, sig);
    sigprocmask(SIG_BLOCK, &ends, &old);

    // Relay mode starts here: from now on every end goes through cleanup_termios.
    tcsetattr(0, TCSANOW, &t);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cleanup_termios;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : end_signals)
        sigaction(sig, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    mux_loop(pf);
    cleanup_termios(0);
}
