// linetap: an interactive terminal for one serial line.
#include "linetap.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// The prompt, the banner and the usage text: through write_all, as every text, since a
// console that a parent left non-blocking would make stdio drop what does not fit at once.
static void write_stderr(const char *text, size_t len) { write_all(2, text, len); }

void usage(const char *msg)
{
    write_stderr(msg, strlen(msg));
    write_stderr("\n", 1);
    write_stderr(usage_text, sizeof usage_text - 1);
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
// The signals a console in the shell's mode raises for a key.
static const int key_signals[] = {SIGINT, SIGQUIT, SIGTSTP};

// The other signals that can be caught and whose default ends the process, below 32; from 32
// up, every one. A fault's own signal (SIGSEGV and the like) is left to its default.
static const int fatal_signals[] = {
    SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

static bool listed(int sig, const int *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == sig)
            return true;
    return false;
}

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
// The kernel reads and writes every member; the program sets the handler and the mask.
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

static long kernel_sigaction(int sig, const kernel_action *act, kernel_action *old)
{
    return syscall(SYS_rt_sigaction, sig, act, old, sizeof act->mask);
}
#else
#define KERNEL_ACTION 0
#endif

static bool reserved(int sig) { return sig >= 32 && sig < SIGRTMIN; }

// Gives sig the action sa; one that the caller set to be ignored stays so where unless_ignored
// says (false then). The reserved signals take the record the C library made for SIGCONT,
// restorer and all, and run their handler with every signal blocked, as the others block them
// first thing.
static bool set_action(int sig, const struct sigaction &sa, bool unless_ignored)
{
#if KERNEL_ACTION
    if (reserved(sig)) {
        kernel_action k, was;
        if (kernel_sigaction(sig, nullptr, &was) != 0 ||
            (unless_ignored && was.handler == SIG_IGN) ||
            kernel_sigaction(SIGCONT, nullptr, &k) != 0)
            return false;
        k.handler = sa.sa_handler;
        using flags_t = decltype(k.flags); // mips's are an int, before the handler
        k.flags = (k.flags & ~static_cast<flags_t>(SA_RESTART)) | static_cast<flags_t>(sa.sa_flags);
        memset(k.mask, 0xff, sizeof k.mask);
        return kernel_sigaction(sig, &k, nullptr) == 0;
    }
#endif
    struct sigaction was;
    if (sigaction(sig, nullptr, &was) != 0 || (unless_ignored && was.sa_handler == SIG_IGN))
        return false;
    return sigaction(sig, &sa, nullptr) == 0;
}

// Blocks or unblocks the n signals listed, or with none listed, every signal, the reserved ones
// too, in one call: then no signal finds some blocked and others not.
static void set_mask(int how, const int *sigs, size_t n)
{
#if KERNEL_ACTION
    unsigned long mask[kernel_signals / 8 / sizeof(long)];
    const unsigned bits = 8 * sizeof mask[0];
    memset(mask, n ? 0 : 0xff, sizeof mask);
    for (size_t i = 0; i < n; i++) {
        const unsigned bit = static_cast<unsigned>(sigs[i] - 1);
        mask[bit / bits] |= 1UL << bit % bits;
    }
    syscall(SYS_rt_sigprocmask, how, mask, nullptr, sizeof mask);
#else
    sigset_t set;
    sigemptyset(&set);
    if (!n)
        sigfillset(&set);
    for (size_t i = 0; i < n; i++)
        sigaddset(&set, sigs[i]);
    sigprocmask(how, &set, nullptr);
#endif
}

static struct sigaction action(void (*handler)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sa;
}

// Any signal but the four ends the run by itself once the terminals are back, so that the
// caller still sees which one it was. Called with every signal blocked: it comes once its
// default is back and it is let through.
static void pass_on(int sig)
{
    if (sig == 0 || listed(sig, end_signals, sizeof end_signals / sizeof *end_signals))
        return;
    set_action(sig, action(SIG_DFL, 0), false);
    kill(getpid(), sig);
    set_mask(SIG_UNBLOCK, &sig, 1);
}

// A paste that the terminal is still writing at the end would go on into the shell, which
// would run it: the console's input is dropped while it keeps coming, until it has been quiet
// for a fifth of a second, and for three seconds at most. Still in relay mode, the console
// reports every byte, not only whole lines.
static const int typing_quiet_ms = 200, typing_bound_ms = 3000;

// How long to wait for the next key, elapsed_ms after the dropping began; 0: no longer.
static int typing_wait_ms(long long elapsed_ms)
{
    const long long left = typing_bound_ms - elapsed_ms;
    return left <= 0 ? 0 : left < typing_quiet_ms ? static_cast<int>(left) : typing_quiet_ms;
}

static void drop_typing()
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    struct pollfd p = {0, POLLIN, 0};
    for (;;) {
        // No terminal (a file) or one that has hung up: nothing more will be typed.
        if (tcflush(0, TCIFLUSH) != 0)
            return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int wait = typing_wait_ms(static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 +
                                        (now.tv_nsec - start.tv_nsec) / 1000000);
        if (wait == 0 || poll(&p, 1, wait) <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return;
        // Dropped in batches: a flood that never pauses costs little until the bound.
        const struct timespec batch = {0, 10000000L};
        nanosleep(&batch, nullptr);
    }
}

// The end's message must never hold the end, which runs with every signal blocked: a console
// paused with Ctrl+S, or a reader of standard error that has stopped, takes of it only what it
// has room for now. A terminal is written through a description of its own that does not
// wait, so that the shell's keeps its flags; anything else only once it reports room, and the
// message is shorter than a pipe's atomic write.
static void write_end_message(const char *text, size_t len)
{
    int fd = 2, own = -1;
    if (isatty(2)) {
        own = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0)
            fd = own;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    while (len > 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLOUT)) {
        const ssize_t n = write(fd, text, len);
        if (n <= 0)
            break;
        text += n;
        len -= static_cast<size_t>(n);
    }
    if (own >= 0)
        close(own);
}

void cleanup_termios(int sig)
{
    // Once the console has its signal keys back, a Ctrl+\ or Ctrl+Z typed before _exit must
    // not end the run another way.
    set_mask(SIG_BLOCK, nullptr, 0);
    drain_line(pf, false);
    tcflush(pf, TCIFLUSH);
    restore_device();
    // Before its settings were saved the console had not been changed either. In the
    // background the console is the shell's, in the shell's own mode (a line editor's): a job
    // that was stopped at the switch never changed it, and the shell puts its mode back after
    // any other stop.
    if (console_saved && console_ours()) {
        drop_typing();
        tcsetattr(0, TCSANOW, &sots);
        // Keys typed for the relay and not read were for the board, never for the shell that
        // reads next; with or without a controlling terminal.
        tcflush(0, TCIFLUSH);
    }
    if (output_failure[0])
        write_end_message(output_failure, strlen(output_failure));
    pass_on(sig);
    _exit(output_failure[0] ? 1 : 0);
}

// Whether fd is a terminal that has hung up: it reports the hang-up, or fails every request
// with EIO.
static bool hung_up(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP))
        return true;
    errno = 0;
    return tcgetpgrp(fd) < 0 && errno == EIO;
}

bool output_ends_run(int err)
{
    // A console that has hung up fails writes with EIO; its input ends the run the usual way,
    // whether or not a SIGHUP came. A file that fails with EIO has lost the board's bytes, and a
    // terminal that an orphaned background job may not write to (TOSTOP) takes none of them.
    if (err == EIO && hung_up(1))
        return false;
    snprintf(output_failure, sizeof output_failure, "Cannot write standard output: %s\n",
             strerror(err));
    return true;
}

bool console_ours()
{
    // A console that is no controlling terminal (setsid) has no foreground to ask.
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
    // Without a controlling terminal no shell stopped the program, nor took the console
    // meanwhile: whatever mode it is in now is not the relay's to undo.
    const pid_t front = tcgetpgrp(0);
    if (front == getpgrp())
        console_back();
    else
        console_away = front >= 0;
    errno = saved;
}

// Just after a fg of a job that runs, the console is still in the shell's mode until the relay
// looks at it again: a Ctrl+C, Ctrl+\ or Ctrl+Z typed there comes as the kernel's signal
// (SI_KERNEL), and was a key for the board. Sent by a process, the signal is what it always was.
static void key_or_signal(int sig, siginfo_t *info, void *);

static struct sigaction key_action()
{
    struct sigaction sa = action(nullptr, SA_SIGINFO | SA_RESTART);
    sa.sa_sigaction = key_or_signal;
    return sa;
}

static void key_or_signal(int sig, siginfo_t *info, void *)
{
    const int saved = errno;
    if (info && info->si_code == SI_KERNEL && console_away) {
        signal_key = sig == SIGINT ? 0x03 : sig == SIGQUIT ? 0x1c : 0x1a;
        console_back();
    } else if (sig == SIGTSTP) {
        // A stop asked for by another process (kill -TSTP) stops the program as the default
        // would, for as long as it lasts: the continue's handler runs before this goes on.
        set_action(SIGTSTP, action(SIG_DFL, 0), false);
        kill(getpid(), SIGTSTP); // pending: blocked while its handler runs
        set_mask(SIG_UNBLOCK, &sig, 1);
        set_mask(SIG_BLOCK, &sig, 1);
        set_action(SIGTSTP, key_action(), false);
    } else {
        cleanup_termios(sig);
    }
    errno = saved;
}

void display_state()
{
    char text[sizeof BANNER_FORMAT + 16];
    int n =
        snprintf(text, sizeof text, BANNER_FORMAT, curr_state.baud, curr_state.data_bits,
                 curr_state.parity, curr_state.stop_bits, curr_state.flow_control, curr_state.echo);
    if (n > 0)
        write_stderr(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                : sizeof text - 1);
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
    set_mask(SIG_UNBLOCK, end_signals, sizeof end_signals / sizeof *end_signals);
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

// What each signal does for the run. One that the caller set to be ignored stays ignored:
// nohup's SIGHUP, the SIGINT and SIGQUIT of a script's background job.
static void install_handlers()
{
    // A continue may come at any call; restarting them spares each its own EINTR case. First:
    // the reserved signals take the C library's record from it.
    set_action(SIGCONT, action(resume_relay, SA_RESTART), false);
    const struct sigaction end = action(cleanup_termios, 0), key = key_action();
    for (int sig = 1; sig <= SIGRTMAX; sig++) {
        if (listed(sig, key_signals, sizeof key_signals / sizeof *key_signals))
            set_action(sig, key, true);
        else if (listed(sig, end_signals, sizeof end_signals / sizeof *end_signals) ||
                 listed(sig, fatal_signals, sizeof fatal_signals / sizeof *fatal_signals) ||
                 sig >= 32)
            set_action(sig, end, true);
    }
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
    write_stderr(prompt, sizeof prompt - 1);
    display_state();
    save_console();
    // Relay mode starts here.
    enter_relay_mode();
    mux_loop(pf);
    // Nobody asked for this end: what is held still goes, as a close would let it.
    drain_line(pf, true);
    cleanup_termios(0);
}
