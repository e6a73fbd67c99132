// linetap: an interactive terminal for one serial line.
#include "linetap.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

line_state curr_state;
int pf;
struct termios pots;
struct termios sots;

// Set once sots holds the console's settings; the handler reads it.
static volatile sig_atomic_t console_saved;
// The console's relay mode, and the flag that says it is built.
static struct termios rots;
static volatile sig_atomic_t relay_built;
volatile sig_atomic_t console_away;
volatile sig_atomic_t signal_key;
// Why standard output took no more, as the end reports it; empty while it takes everything.
static char output_failure[128];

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

// The kernel's speed codes for the speed bits of c_cflag. powerpc numbers the rates above 38400
// its own way.
#ifdef __powerpc__
static constexpr tcflag_t code_57600 = 0x10, code_115200 = 0x11;
#else
static constexpr tcflag_t code_57600 = 0x1001, code_115200 = 0x1002;
#endif
struct rate_code {
    int rate;
    tcflag_t code;
};
static constexpr rate_code rates[] = {
    {300, 0x7},   {1200, 0x9},  {2400, 0xb},         {4800, 0xc},           {9600, 0xd},
    {19200, 0xe}, {38400, 0xf}, {57600, code_57600}, {115200, code_115200},
};

// Where the C library's B constants are the kernel's codes, hold them to the table. A C library
// whose speed_t is the rate itself (glibc 2.42 on) takes the speed from the speed words.
static constexpr bool speed_is_rate = B9600 == 9600;
static_assert(speed_is_rate || (B300 == 0x7 && B1200 == 0x9 && B2400 == 0xb && B4800 == 0xc &&
                                B9600 == 0xd && B19200 == 0xe && B38400 == 0xf &&
                                B57600 == code_57600 && B115200 == code_115200),
              "speed codes");

// Through write_all, as every text: a console that a parent left non-blocking would make
// stdio drop what does not fit at once.
static void show_err(const char *text, size_t len) { write_all(2, text, len); }

void usage(const char *msg)
{
    show_err(msg, strlen(msg));
    show_err("\n", 1);
    show_err(usage_text, sizeof usage_text - 1);
    exit(1);
}

// Rates outside the speed codes (BOTHER in CBAUD or CIBAUD) live only in the speed words of
// the kernel's termios2 record, which tcgetattr and tcsetattr carry only where speed_t is the
// rate. <asm/termbits.h> cannot share a unit with <termios.h>, so the record is declared here,
// as the C library declares it for its own use. powerpc has no termios2 (its termios carries
// the rates), and alpha's puts c_cc before c_line. musl names neither request; on x86 they are
// the kernel's generic ones, and musl's ioctl takes them as an int.
#if !defined(TCGETS2) && (defined(__x86_64__) || defined(__i386__))
#define TCGETS2 static_cast<int>(_IOR('T', 0x2A, struct termios2))
#define TCSETS2 static_cast<int>(_IOW('T', 0x2B, struct termios2))
#endif
#if defined(TCGETS2) && !defined(__alpha__)
#define HAVE_TERMIOS2 1
struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
#ifdef __mips__
    cc_t c_cc[23];
#else
    cc_t c_cc[19];
#endif
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(CIBAUD == CBAUD << 16, "the input code lies above the output code");
static struct termios2 pots2;
static bool pots2_in_use; // the device's rates are free ones: pots2 is what comes back
#else
#define HAVE_TERMIOS2 0
#endif

// pots, and where it cannot hold the device's rates, pots2 too.
static void save_device()
{
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(pf, &t);
    pots = t;
#if HAVE_TERMIOS2
    const tcflag_t free_rate = CBAUDEX; // BOTHER: the rate is in the speed words
    if constexpr (!speed_is_rate)
        pots2_in_use =
            ((t.c_cflag & CBAUD) == free_rate || (t.c_cflag & CIBAUD) == free_rate << 16) &&
            ioctl(pf, TCGETS2, &pots2) == 0;
#endif
}

// Called from the handler: ioctl is one system call, as safe there as tcsetattr.
static void restore_device()
{
#if HAVE_TERMIOS2
    if (pots2_in_use) {
        ioctl(pf, TCSETS2, &pots2);
        return;
    }
#endif
    tcsetattr(pf, TCSANOW, &pots);
}

static const int end_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

// The other signals that can be caught and whose default ends the process (the real-time ones
// are added at run time). A fault's own signal (SIGSEGV and the like) is left to its default.
static const int fatal_signals[] = {
    SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The signals the C library keeps for itself (from 32 up to SIGRTMIN: two in glibc, three in
// musl) end the process by default, and its sigaction and sigprocmask refuse them; they are
// set through the kernel's own calls, with the kernel's record of an action, whose layout is
// the architecture's.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) ||        \
    defined(__powerpc__) || defined(__s390__) || defined(__riscv) || defined(__mips__)
#define KERNEL_ACTION 1
#ifdef __mips__
static const size_t kernel_signals = 128;
#else
static const size_t kernel_signals = 64;
#endif
// The kernel reads every member; the program sets the handler and the mask.
struct kernel_action {
#ifdef __mips__
    unsigned int flags;
    void (*handler)(int);
#else
    void (*handler)(int);
    unsigned long flags;
#ifndef __riscv
    void (*restorer)();
#endif
#endif
    unsigned long mask[kernel_signals / 8 / sizeof(long)];
};
#else
#define KERNEL_ACTION 0
#endif

static bool reserved(int sig) { return sig >= 32 && sig < SIGRTMIN; }

#if KERNEL_ACTION
static long kernel_sigaction(int sig, const kernel_action *act, kernel_action *old)
{
    return syscall(SYS_rt_sigaction, sig, act, old, sizeof act->mask);
}

static void kernel_sigmask(int how, const unsigned long (&mask)[kernel_signals / 8 / sizeof(long)])
{
    syscall(SYS_rt_sigprocmask, how, mask, nullptr, sizeof mask);
}

// The action the C library gave an end signal, restorer and all, for the reserved ones; the
// handler runs with every signal blocked, as the others block them first thing.
static void catch_reserved(int model)
{
    kernel_action k, was;
    if (kernel_sigaction(model, nullptr, &k) != 0)
        return;
    memset(k.mask, 0xff, sizeof k.mask);
    for (int sig = 32; reserved(sig); sig++)
        if (kernel_sigaction(sig, nullptr, &was) == 0 && was.handler != SIG_IGN)
            kernel_sigaction(sig, &k, nullptr);
}
#endif

static void block_all()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
#if KERNEL_ACTION
    kernel_action k;
    memset(k.mask, 0xff, sizeof k.mask);
    kernel_sigmask(SIG_BLOCK, k.mask); // and the reserved ones, which the C library leaves out
#endif
}

// Any signal but the four ends the run by itself once the terminals are back, so that the
// caller still sees which one it was. Called with every signal blocked.
static void pass_on(int sig)
{
    if (sig == 0)
        return;
    for (int end : end_signals)
        if (sig == end)
            return;
#if KERNEL_ACTION
    if (reserved(sig)) {
        kernel_action dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.handler = SIG_DFL;
        kernel_sigaction(sig, &dfl, nullptr);
        kill(getpid(), sig);
        const unsigned bits = 8 * sizeof dfl.mask[0], bit = static_cast<unsigned>(sig - 1);
        dfl.mask[bit / bits] |= 1UL << bit % bits;
        kernel_sigmask(SIG_UNBLOCK, dfl.mask);
        return;
    }
#endif
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

void cleanup_termios(int sig)
{
    // Once the console has its signal keys back, a Ctrl+\ or Ctrl+Z typed before _exit must
    // not end the run another way.
    block_all();
    drain_line(pf, false);
    tcflush(pf, TCIFLUSH);
    restore_device();
    // Before its settings were saved the console had not been changed either. In the
    // background the console is the shell's, in the shell's own mode (a line editor's): a job
    // that was stopped at the switch never changed it, and the shell puts its mode back after
    // any other stop. A console that is no controlling terminal has no foreground to ask.
    const pid_t front = tcgetpgrp(0);
    if (console_saved && (front < 0 || front == getpgrp())) {
        tcsetattr(0, TCSANOW, &sots);
        // Keys typed for the relay and not read were for the board, never for the shell that
        // reads next.
        if (front >= 0)
            tcflush(0, TCIFLUSH);
    }
    if (output_failure[0])
        show_err(output_failure, strlen(output_failure));
    pass_on(sig);
    _exit(output_failure[0] ? 1 : 0);
}

bool output_ends_run(int err)
{
    // A console that has hung up fails writes with EIO; its input ends the run the usual way.
    if (err == EIO && isatty(1))
        return false;
    snprintf(output_failure, sizeof output_failure, "Cannot write standard output: %s\n",
             strerror(err));
    return true;
}

bool console_ours()
{
    const pid_t front = tcgetpgrp(0);
    return front < 0 || front == getpgrp();
}

void console_back()
{
    console_away = 0;
    if (relay_built)
        tcsetattr(0, TCSANOW, &rots);
}

// After a stop the shell has put the console into its own mode: a continue puts relay mode
// back. Only in the foreground: in the background the call would stop the program again
// (SIGTTOU) inside the handler, before an end signal sent with the continue could act.
static void resume_relay(int)
{
    int saved = errno;
    // Continued in the background (bg), a read of the console would stop the program and, once
    // brought back, wait for keys the shell has taken: keys are read again after the fg.
    const pid_t front = tcgetpgrp(0);
    console_away = front >= 0 && front != getpgrp();
    if (relay_built && front == getpgrp())
        tcsetattr(0, TCSANOW, &rots);
    errno = saved;
}

void display_state()
{
    char text[sizeof BANNER_FORMAT + 16];
    int n =
        snprintf(text, sizeof text, BANNER_FORMAT, curr_state.baud, curr_state.data_bits,
                 curr_state.parity, curr_state.stop_bits, curr_state.flow_control, curr_state.echo);
    if (n > 0)
        show_err(text,
                 static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

static const rate_code *find_rate(int baud)
{
    for (const rate_code &r : rates)
        if (r.rate == baud)
            return &r;
    return nullptr;
}

// Each setting against what it may be, in the order the messages have always come: a refused
// one ends the run before anything is programmed. nullptr when all six are valid.
static const char *settings_error()
{
    const line_state &s = curr_state;
    if (!find_rate(s.baud))
        return "ERROR: Baud rate must be 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
    if (s.data_bits != '7' && s.data_bits != '8')
        return "ERROR: Only 7 or 8 databits are allowed";
    if (s.stop_bits != '1' && s.stop_bits != '2')
        return "ERROR: Stop bit must contain a value of 1 or 2";
    if (s.flow_control != 'n' && s.flow_control != 's' && s.flow_control != 'h')
        return "ERROR: Flow control must be either h for hardware, s for software or n for none";
    if (s.parity != 'n' && s.parity != 'e' && s.parity != 'o')
        return "Error: Parity must be set to n (none), e (even) or o (odd)";
    if (s.echo != 'r' && s.echo != 'l' && s.echo != 'n')
        return "Error: Echo type must be l (local), r (remote) or n (none)";
    return nullptr;
}

void init_comm()
{
    struct termios t;
    memset(&t, 0, sizeof t); // what stays when the device is no terminal
    tcgetattr(pf, &t);
    if (const char *why = settings_error())
        usage(why);

    t.c_lflag = 0;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_cflag = 0;
    const rate_code *r = find_rate(curr_state.baud);
    t.c_cflag |= r->code;
    t.c_cflag |= curr_state.data_bits == '7' ? CS7 : CS8;
    if (curr_state.stop_bits == '2')
        t.c_cflag |= CSTOPB;
    if (curr_state.flow_control == 's')
        t.c_iflag |= IXON | IXANY | IXOFF;
    else if (curr_state.flow_control == 'h')
        t.c_cflag |= CRTSCTS;
    t.c_cflag |= CLOCAL | CREAD;
    if (curr_state.parity != 'n') {
        t.c_iflag |= INPCK;
        t.c_cflag |= PARENB;
        if (curr_state.parity == 'o')
            t.c_cflag |= PARODD;
    }
    if (curr_state.echo == 'r')
        t.c_lflag |= ECHO | ECHONL | ECHOCTL;

    t.c_oflag = OPOST;
    t.c_cflag |= HUPCL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_iflag |= ICRNL;
    t.c_oflag |= ONLCR;

#if _HAVE_STRUCT_TERMIOS_C_OSPEED // mips has no speed words
    if constexpr (speed_is_rate) {
        t.c_ispeed = static_cast<speed_t>(r->rate);
        t.c_ospeed = static_cast<speed_t>(r->rate);
    }
#endif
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
// error (the device or the reader gone, a full disk) gives up, with false and errno.
bool write_all(int fd, const char *buf, size_t len)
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
            return false;
        }
    }
    return true;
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

// A standard descriptor left closed by the caller would be taken by the device: standard
// error would write the banner to the line, standard input would read the remote as keys.
static bool std_descriptors_open()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            return false;
    return true;
}

// The console as the device: its settings would be saved after the line's were put on it,
// and every end would leave it raw. Only a terminal on standard input is a console: a script's
// /dev/null there and as the device is no console at all.
static bool is_console(int fd)
{
    struct stat dev, in;
    if (isatty(0) && fstat(fd, &dev) == 0 && fstat(0, &in) == 0 && S_ISCHR(dev.st_mode) &&
        dev.st_rdev == in.st_rdev)
        return true;
    // A terminal tells its foreground group only to its own session (and to a pty's master,
    // which is no line either); /dev/tty has a number of its own.
    return tcgetpgrp(fd) >= 0;
}

// A parent may hand on a mask that blocks them; the run must still end by them.
static void unblock_end_signals()
{
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : end_signals)
        sigaddset(&ends, sig);
    sigprocmask(SIG_UNBLOCK, &ends, nullptr);
}

// Opens the device into pf; false when it cannot be this run's line.
static bool open_device(int argc, char *argv[])
{
    if (!std_descriptors_open())
        return false;
    // The device is the first argument, taken before getopt reads the options, as the usage
    // text puts it: whatever stands there is opened, an option too, and getopt later hands it
    // back as a stray argument. Non-blocking, so that a port without CLOCAL opens without
    // carrier and a stopped line never holds the relay in a write; not the controlling
    // terminal, whatever the session.
    pf = argc > 1 ? open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    // select cannot watch a descriptor beyond its set, and the console is no line.
    if (pf < 0 || pf >= FD_SETSIZE || is_console(pf))
        return false;
    // The line is one program's: the advisory lock picocom and tio take too. TIOCEXCL would
    // let root past and keep other tools from even opening the line. Only a terminal is a
    // line: two runs on /dev/null or a FIFO share nothing worth refusing.
    return !(isatty(pf) && flock(pf, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
}

// The options into curr_state; "" for one getopt does not know, nullptr when all are read.
static const char *parse_options(int argc, char *argv[])
{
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
        default: return "";
        }
    }
    return nullptr;
}

// The message that refuses the command line, or nullptr; no terminal is changed either way.
static const char *read_command_line(int argc, char *argv[])
{
    if (!open_device(argc, argv))
        return "Cannot open device";
    return parse_options(argc, argv);
}

static void install_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cleanup_termios;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : end_signals)
        sigaction(sig, &sa, nullptr);
    // One that the caller has set to be ignored stays ignored.
    struct sigaction was;
    for (int sig : fatal_signals)
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
#if KERNEL_ACTION
    catch_reserved(SIGTERM);
#endif
    // A continue may come at any call; restarting them spares each its own EINTR case.
    sa.sa_handler = resume_relay;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, nullptr);
}

// sots, and rots built from it; each flag is raised only once its record is whole, since the
// handlers read them.
static void save_console()
{
    // Started in the background, the console holds the shell's line-editing mode, not the
    // user's: tcdrain, checked as a change, stops the program (SIGTTOU) until it is brought to
    // the foreground, where the shell has given the console back its own settings.
    tcdrain(0);
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(0, &t);
    sots = t;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    console_saved = 1;
    init_stdin(&t);
    rots = t;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    relay_built = 1;
}

static void enter_relay_mode() { tcsetattr(0, TCSANOW, &rots); }

int main(int argc, char *argv[])
{
    unblock_end_signals();
    if (const char *why = read_command_line(argc, argv))
        usage(why);
    save_device();
    // From here on every end goes through cleanup_termios, which puts back what has been
    // changed: the prompt's write can block on a paused console while the line is programmed.
    install_handlers();
    init_comm();
    show_err(prompt, sizeof prompt - 1);
    display_state();
    save_console();
    // Relay mode starts here.
    enter_relay_mode();
    mux_loop(pf);
    // Nobody asked for this end: what is held still goes, as a close would let it.
    drain_line(pf, true);
    cleanup_termios(0);
}
