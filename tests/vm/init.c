// The guest's /init for the real-driver tier: it runs nothing but the program under test, on a
// console pty of its own, and drives that pty for the host over the guest console port.
//
// Host to guest, one command a line:
//   load PATH [PARAMS]      finit_module                  -> @ok load | @fail load ERRNO
//   unload NAME             delete_module, in a child      -> @unloaded NAME RC T
//   spawn ARG...            /linetap ARG... on a new pty   -> @pid PID
//   w HEX                   bytes to the console master    -> @wrote T
//   src CH N SKIPHEX        N pattern bytes (0..255 cycled, the listed bytes left out) to CH
//   sink CH N               count and CRC-32 the next N bytes of CH instead of forwarding them
//   sum CH                  -> @sum CH COUNT CRC
//   stat PATH               TCGETS2 and TIOCMGET on PATH
//                           -> @stat IFLAG OFLAG CFLAG LFLAG ISPEED OSPEED MCTRL OUTQ INQ
//   cstat                   the same for the program's console pty
//   setcflag PATH CFLAG     opens PATH, sets its record (raw, CFLAG), closes it
//   board PATH              opens PATH raw as channel b, closed at its first error
//   bw HEX                  bytes to the board
//   mon PATH                forwards the usbmon text of PATH as @u lines
//   mark                    -> @mark T CPU READS (the child's run time in us, its read calls)
//   sync                    drains usbmon, then -> @sync
//   kill SIG                signal to the child
//   conmode                 the console's c_lflag as the program left it -> @conmode LFLAG
//   chip NAME               starts /chips NAME, the USB serial chip; its lines are forwarded
//                           as they come (@ctl ..., @chip ...)       -> @chippid PID
//   chipw LINE              LINE to the chip's standard input
//   chipkill                ends the chip, which unplugs it          -> @chipend STATUS T
// Guest to host: @o HEX (console output), @b HEX (board output), @exit STATUS T CPU SAME READS
// (SAME: the console's record is what it was before the spawn), @dev +|- NAME T, @bclosed T,
// @ready.
// T is CLOCK_MONOTONIC in microseconds.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "guest.h"

struct k_termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
_Static_assert(sizeof(struct k_termios2) == 44, "termios2");
#define K_TCGETS2 0x802c542aUL

enum { CH_M, CH_B, CH_N };

static int ctl = -1;        // the guest console port, to the host
static int master = -1;     // the console pty of the program under test
static int slave_keep = -1; // held open so its record can be read after the child ends
static struct termios before;
static pid_t child;
static int board = -1;
static int mon = -1;
static int ino = -1;
static pid_t unloader;
static pid_t chip_pid;
static int chip_in = -1, chip_out = -1;
static char unload_name[64];

static struct {
    long long want, count;
    uint32_t crc;
    int on;
} sink[CH_N];

static struct {
    long long left, i;
    unsigned char skip[256];
    unsigned char buf[4096];
    size_t len, off;
} src[CH_N];

static uint32_t crc32_add(uint32_t crc, const unsigned char *p, size_t n)
{
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

static size_t unhex(const char *s, unsigned char *out, size_t max)
{
    size_t n = 0;
    while (s[0] && s[1] && n < max) {
        unsigned v;
        if (sscanf(s, "%2x", &v) != 1)
            break;
        out[n++] = (unsigned char)v;
        s += 2;
    }
    return n;
}

static int ch_fd(int ch) { return ch == CH_M ? master : board; }

static const char *ch_tag(int ch) { return ch == CH_M ? "o" : "b"; }

static void incoming(int ch, const unsigned char *p, size_t n)
{
    if (sink[ch].on) {
        long long room = sink[ch].want - sink[ch].count;
        size_t k = (long long)n < room ? n : (size_t)room;
        sink[ch].crc = crc32_add(sink[ch].crc, p, k);
        sink[ch].count += (long long)k;
        p += k;
        n -= k;
        if (sink[ch].count == sink[ch].want) {
            sink[ch].on = 0;
            say("@sum %s %lld %08x", ch_tag(ch), sink[ch].count, sink[ch].crc);
        }
    }
    if (n > 0) {
        char head[4];
        snprintf(head, sizeof head, "@%s", ch_tag(ch));
        say_hex(head, p, n);
    }
}

// Fills the source's buffer from the pattern and writes what the descriptor takes.
static void feed(int ch)
{
    int fd = ch_fd(ch);
    if (fd < 0)
        return;
    for (;;) {
        if (src[ch].off == src[ch].len) {
            src[ch].off = src[ch].len = 0;
            while (src[ch].left > 0 && src[ch].len < sizeof src[ch].buf) {
                unsigned char b = (unsigned char)(src[ch].i++ & 255);
                if (src[ch].skip[b])
                    continue;
                src[ch].buf[src[ch].len++] = b;
                src[ch].left--;
            }
            if (src[ch].len == 0)
                return;
        }
        ssize_t w = write(fd, src[ch].buf + src[ch].off, src[ch].len - src[ch].off);
        if (w <= 0)
            return;
        src[ch].off += (size_t)w;
    }
}

static int pending(int ch) { return src[ch].left > 0 || src[ch].off < src[ch].len; }

// Read calls so far: a loop that spins on a lost device keeps calling read.
static long long child_reads(void)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/io", (int)child);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const char *p = strstr(buf, "syscr:");
    return p ? strtoll(p + 6, NULL, 10) : -1;
}

static long long child_cpu_us(void)
{
    char path[64], buf[128];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)child);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    return strtoll(buf, NULL, 10) / 1000;
}

static void do_spawn(char **argv)
{
    if (master >= 0)
        close(master);
    if (slave_keep >= 0)
        close(slave_keep);
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    grantpt(master);
    unlockpt(master);
    const char *name = ptsname(master);
    slave_keep = open(name, O_RDWR | O_NOCTTY);
    // A user's terminal as a shell leaves it, but with XON/XOFF off so that every byte but the
    // menu key can be typed through.
    struct termios t;
    tcgetattr(slave_keep, &t);
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF);
    tcsetattr(slave_keep, TCSANOW, &t);
    tcgetattr(slave_keep, &before);
    memset(sink, 0, sizeof sink);
    memset(src, 0, sizeof src);
    child = fork();
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        setsid();
        int s = open(name, O_RDWR);
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        for (int fd = 3; fd < 64; fd++)
            close(fd);
        char *env[] = {"PATH=/", "LC_ALL=C", NULL};
        execve("/linetap", argv, env);
        _exit(127);
    }
    say("@pid %d", (int)child);
}

static int same_record(const struct termios *a, const struct termios *b)
{
    return a->c_iflag == b->c_iflag && a->c_oflag == b->c_oflag && a->c_cflag == b->c_cflag &&
           a->c_lflag == b->c_lflag && memcmp(a->c_cc, b->c_cc, sizeof a->c_cc) == 0;
}

static void reap(void)
{
    int status;
    struct rusage ru;
    pid_t p;
    // Read while the child is a zombie still: wait4 takes its /proc entry away.
    long long reads = child > 0 ? child_reads() : -1;
    while ((p = wait4(-1, &status, WNOHANG, &ru)) > 0) {
        long long t = now_us();
        if (p == child) {
            // What the child wrote last is read before its end is told.
            unsigned char buf[4096];
            ssize_t n;
            while (master >= 0 && (n = read(master, buf, sizeof buf)) > 0)
                incoming(CH_M, buf, (size_t)n);
            struct termios after;
            memset(&after, 0, sizeof after);
            tcgetattr(slave_keep, &after);
            long long cpu = (long long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
                            ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
            say("@exit %d %lld %lld %d %lld", status, t, cpu, same_record(&before, &after), reads);
            child = 0;
        } else if (p == chip_pid) {
            say("@chipend %d %lld", status, t);
            chip_pid = 0;
        } else if (p == unloader) {
            say("@unloaded %s %d %lld", unload_name, WEXITSTATUS(status), t);
            unloader = 0;
        }
    }
}

static void stat_fd(int fd)
{
    struct k_termios2 t;
    int m = 0;
    memset(&t, 0, sizeof t);
    ioctl(fd, K_TCGETS2, &t);
    ioctl(fd, TIOCMGET, &m);
    int outq = -1, inq = -1;
    ioctl(fd, TIOCOUTQ, &outq);
    ioctl(fd, TIOCINQ, &inq);
    say("@stat %x %x %x %x %u %u %x %d %d", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_ispeed,
        t.c_ospeed, m, outq, inq);
}

static void do_stat(const char *path)
{
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        say("@fail stat %d", errno);
        return;
    }
    stat_fd(fd);
    close(fd);
}

static void do_setcflag(const char *path, unsigned cflag)
{
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        say("@fail setcflag %d", errno);
        return;
    }
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag = cflag;
    tcsetattr(fd, TCSANOW, &t);
    close(fd);
    say("@ok setcflag");
}

static void drain_mon(void)
{
    static char acc[8192];
    static size_t have;
    for (;;) {
        struct pollfd p = {mon, POLLIN, 0};
        if (mon < 0 || poll(&p, 1, 0) <= 0)
            return;
        ssize_t n = read(mon, acc + have, sizeof acc - have - 1);
        if (n <= 0)
            return;
        have += (size_t)n;
        char *start = acc, *nl;
        while ((nl = memchr(start, '\n', (size_t)(acc + have - start))) != NULL) {
            *nl = 0;
            say("@u %s", start);
            start = nl + 1;
        }
        have = (size_t)(acc + have - start);
        memmove(acc, start, have);
        if (have == sizeof acc - 1)
            have = 0;
    }
}

static void forward(char *line)
{
    size_t n = strlen(line);
    line[n] = '\n';
    send_all(line, n + 1);
}

// The chip's lines are the protocol's already.
static void drain_chip(void)
{
    static struct lines from_chip;
    if (read_lines(chip_out, &from_chip, forward) <= 0) {
        close(chip_out);
        chip_out = -1;
    }
}

static void start_chip(char *name)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) {
        say("@fail chip %d", errno);
        return;
    }
    chip_pid = fork();
    if (chip_pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd = 3; fd < 64; fd++)
            close(fd);
        char *argv[] = {"chips", name, NULL};
        char *env[] = {NULL};
        execve("/chips", argv, env);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (chip_in >= 0)
        close(chip_in);
    if (chip_out >= 0)
        close(chip_out);
    chip_in = in[1];
    chip_out = out[0];
    say("@chippid %d", (int)chip_pid);
}

static void command(char *line)
{
    char *argv[32];
    int argc = 0;
    for (char *tok = strtok(line, " "); tok && argc < 31; tok = strtok(NULL, " "))
        argv[argc++] = tok;
    argv[argc] = NULL;
    if (argc == 0)
        return;
    const char *c = argv[0];
    if (!strcmp(c, "load") && argc >= 2) {
        int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
        long rc = fd < 0 ? -1 : syscall(SYS_finit_module, fd, argc > 2 ? argv[2] : "", 0);
        int e = errno;
        if (fd >= 0)
            close(fd);
        if (rc == 0 || e == EEXIST)
            say("@ok load");
        else
            say("@fail load %d", e);
    } else if (!strcmp(c, "unload") && argc == 2) {
        snprintf(unload_name, sizeof unload_name, "%s", argv[1]);
        unloader = fork();
        if (unloader == 0) {
            // A copy of the board's descriptor here would keep the gadget from going.
            for (int fd = 0; fd < 64; fd++)
                close(fd);
            _exit(syscall(SYS_delete_module, argv[1], 0) == 0 ? 0 : errno);
        }
    } else if (!strcmp(c, "spawn") && argc >= 2) {
        argv[0] = "linetap";
        do_spawn(argv);
    } else if (!strcmp(c, "w") && argc == 2) {
        unsigned char buf[2048];
        size_t n = unhex(argv[1], buf, sizeof buf);
        size_t off = 0;
        while (off < n) {
            ssize_t w = write(master, buf + off, n - off);
            if (w > 0)
                off += (size_t)w;
            else if (w < 0 && errno == EAGAIN) {
                struct pollfd p = {master, POLLOUT, 0};
                poll(&p, 1, 100);
            } else
                break;
        }
        say("@wrote %lld", now_us());
    } else if (!strcmp(c, "src") && argc >= 3) {
        int ch = argv[1][0] == 'b' ? CH_B : CH_M;
        src[ch].left = atoll(argv[2]);
        src[ch].i = 0;
        src[ch].len = src[ch].off = 0;
        memset(src[ch].skip, 0, sizeof src[ch].skip);
        if (argc > 3) {
            unsigned char skip[256];
            size_t n = unhex(argv[3], skip, sizeof skip);
            for (size_t i = 0; i < n; i++)
                src[ch].skip[skip[i]] = 1;
        }
        feed(ch);
    } else if (!strcmp(c, "sink") && argc == 3) {
        int ch = argv[1][0] == 'b' ? CH_B : CH_M;
        sink[ch].want = atoll(argv[2]);
        sink[ch].count = 0;
        sink[ch].crc = 0;
        sink[ch].on = sink[ch].want > 0;
    } else if (!strcmp(c, "sum") && argc == 2) {
        int ch = argv[1][0] == 'b' ? CH_B : CH_M;
        say("@sum %s %lld %08x", ch_tag(ch), sink[ch].count, sink[ch].crc);
    } else if (!strcmp(c, "stat") && argc == 2) {
        do_stat(argv[1]);
    } else if (!strcmp(c, "cstat") && slave_keep >= 0) {
        stat_fd(slave_keep);
    } else if (!strcmp(c, "setcflag") && argc == 3) {
        do_setcflag(argv[1], (unsigned)strtoul(argv[2], NULL, 16));
    } else if (!strcmp(c, "board") && argc == 2) {
        if (board >= 0)
            close(board);
        board = open(argv[1], O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (board < 0) {
            say("@fail board %d", errno);
            return;
        }
        set_raw(board);
        say("@ok board");
    } else if (!strcmp(c, "bw") && argc == 2) {
        unsigned char buf[2048];
        size_t n = unhex(argv[1], buf, sizeof buf);
        if (board >= 0 && write(board, buf, n) < 0)
            say("@fail bw %d", errno);
    } else if (!strcmp(c, "mon") && argc == 2) {
        mon = open(argv[1], O_RDONLY | O_NONBLOCK);
        if (mon < 0)
            say("@fail mon %d", errno);
        else
            say("@ok mon");
    } else if (!strcmp(c, "mark")) {
        say("@mark %lld %lld %lld", now_us(), child_cpu_us(), child_reads());
    } else if (!strcmp(c, "sync")) {
        drain_mon();
        say("@sync");
    } else if (!strcmp(c, "chip") && argc == 2) {
        start_chip(argv[1]);
    } else if (!strcmp(c, "chipw") && argc >= 2 && chip_in >= 0) {
        char buf[256];
        size_t n = 0;
        for (int i = 1; i < argc && n < sizeof buf - 2; i++)
            n += (size_t)snprintf(buf + n, sizeof buf - n, i > 1 ? " %s" : "%s", argv[i]);
        buf[n++] = '\n';
        if (write(chip_in, buf, n) < 0)
            say("@fail chipw %d", errno);
    } else if (!strcmp(c, "chipkill")) {
        if (chip_pid > 0)
            kill(chip_pid, SIGTERM);
    } else if (!strcmp(c, "conmode")) {
        struct termios t;
        memset(&t, 0, sizeof t);
        tcgetattr(slave_keep, &t);
        say("@conmode %x", t.c_lflag);
    } else if (!strcmp(c, "kill") && argc == 2) {
        if (child > 0)
            kill(child, atoi(argv[1]));
    } else {
        say("@fail unknown %s", c);
    }
}

static void watch_dev(void)
{
    char buf[4096] __attribute__((aligned(8)));
    ssize_t n = read(ino, buf, sizeof buf);
    long long t = now_us();
    for (char *p = buf; n > 0 && p < buf + n;) {
        struct inotify_event *e = (struct inotify_event *)p;
        if (e->len > 0 && (e->mask & (IN_CREATE | IN_DELETE)))
            say("@dev %c %s %lld", (e->mask & IN_CREATE) ? '+' : '-', e->name, t);
        p += sizeof *e + e->len;
    }
}

int main(void)
{
    guest_mounts();
    mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
    ctl = open_ctl();
    if (ctl < 0)
        return 1;

    ino = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(ino, "/dev", IN_CREATE | IN_DELETE);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    int sfd = signalfd(-1, &chld, SFD_NONBLOCK);

    say("@ready");
    static struct lines from_host;
    for (;;) {
        struct pollfd p[7] = {
            {ctl, POLLIN, 0},
            {sfd, POLLIN, 0},
            {ino, POLLIN, 0},
            {master, (short)(POLLIN | (pending(CH_M) ? POLLOUT : 0)), 0},
            {board, (short)(POLLIN | (pending(CH_B) ? POLLOUT : 0)), 0},
            {mon, POLLIN, 0},
            {chip_out, POLLIN, 0},
        };
        if (poll(p, 7, -1) < 0)
            continue;
        if (p[1].revents) {
            struct signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) > 0)
                ;
            reap();
        }
        if (p[2].revents)
            watch_dev();
        unsigned char buf[4096];
        if (p[3].revents & POLLIN) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                incoming(CH_M, buf, (size_t)n);
        }
        if (p[3].revents & POLLOUT)
            feed(CH_M);
        if (p[4].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = read(board, buf, sizeof buf);
            if (n > 0) {
                incoming(CH_B, buf, (size_t)n);
            } else if (n == 0 || errno != EAGAIN) {
                // The gadget cannot go while its port is held.
                close(board);
                board = -1;
                src[CH_B].left = 0;
                src[CH_B].len = src[CH_B].off = 0;
                say("@bclosed %lld", now_us());
            }
        }
        if (board >= 0 && (p[4].revents & POLLOUT))
            feed(CH_B);
        if (p[5].revents & POLLIN)
            drain_mon();
        if (p[6].revents & (POLLIN | POLLHUP))
            drain_chip();
        if (p[0].revents & POLLIN)
            read_lines(ctl, &from_host, command);
    }
}
