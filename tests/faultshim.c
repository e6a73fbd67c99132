/* Fault injector, preloaded into linetap beside the recorder: makes write return short counts,
 * EINTR and EAGAIN, and select and read fail with EINTR or EAGAIN, each at a fixed interval of
 * its own, as a loaded system or a signal would. Only the standard descriptors 0 and 1 and
 * character devices (the serial line) are touched, so the recorder's log stays whole.
 *
 * LINETAP_FAULTS holds five intervals, "short eintr eagain select read": every Nth write is
 * cut short, gets EINTR or EAGAIN; every Nth select or pselect gets EINTR; every Nth read gets
 * EINTR (and every 2N+1th EAGAIN). 0 switches a fault off. At _exit the counts of injected
 * faults go to the file named by LINETAP_FAULTS_OUT as "short=N eintr=N eagain=N select=N
 * read=N".
 *
 * LINETAP_FAULTS_RAISE=SIG sends the program that signal right after its first tcsetattr on
 * descriptor 0, the switch of the console: the moment before its handlers are in place.
 * LINETAP_FAULTS_RAISE_LAST=SIG sends it right after the second, the console's restore: the
 * moment its signal keys work again and the program has not yet exited.
 *
 * LINETAP_FAULTS_PACE="BYTES MS" makes the line a slow far end: each write to it takes at most
 * BYTES, and after each write that took some it refuses (EAGAIN) for MS milliseconds.
 * LINETAP_FAULTS_QUEUE="RATE" makes the line a UART's: a 4 KiB output queue that drains RATE
 * bytes a second, that TIOCOUTQ reports, and that refuses writes (EAGAIN) until fewer than 256
 * bytes wait, as a driver reports room only then.
 * LINETAP_FAULTS_RAISE_WRITE="SIG N" sends SIG right after the Nth write to the line that took
 * bytes, before the program has seen what it returned.
 *
 * LINETAP_FAULTS_STDOUT_EIO makes every write to standard output fail with EIO, as a file on a
 * failing disk does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_read_chk)(int, void *, size_t, size_t);
static int (*real_select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
static int (*real_pselect)(int, fd_set *, fd_set *, fd_set *, const struct timespec *,
                           const sigset_t *);
static void (*real_exit)(int);
static int (*real_tcsetattr)(int, int, const struct termios *);

enum { SHORT, W_EINTR, W_EAGAIN, SELECT, READ, KINDS };
static unsigned long every[KINDS];
static unsigned long injected[KINDS];
static unsigned long writes, selects, reads;

__attribute__((constructor)) static void resolve(void)
{
    const char *intervals = getenv("LINETAP_FAULTS");
    int i;
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    real_read_chk = (ssize_t(*)(int, void *, size_t, size_t))dlsym(RTLD_NEXT, "__read_chk");
    real_select =
        (int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *))dlsym(RTLD_NEXT, "select");
    real_pselect = (int (*)(int, fd_set *, fd_set *, fd_set *, const struct timespec *,
                            const sigset_t *))dlsym(RTLD_NEXT, "pselect");
    real_exit = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
    real_tcsetattr = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    for (i = 0; intervals && i < KINDS; i++) {
        char *end;
        every[i] = strtoul(intervals, &end, 10);
        if (end == intervals)
            break;
        intervals = end;
    }
}

static int watched(int fd)
{
    struct stat st;
    if (fd == 0 || fd == 1)
        return 1;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

static int due(unsigned long n, int kind) { return every[kind] > 1 && n % every[kind] == 0; }

/* The serial line: a character device above the standard descriptors. */
static int line(int fd)
{
    struct stat st;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

static long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The UART's queue of LINETAP_FAULTS_QUEUE, drained up to now; -1 without one. */
static long uart_queue;
static long uart_since;
static long uart_drain(void)
{
    const char *rate = getenv("LINETAP_FAULTS_QUEUE");
    long r, now, gone;
    if (!rate)
        return -1;
    r = atol(rate);
    now = now_ms();
    gone = r > 0 ? (now - uart_since) * r / 1000 : 0;
    if (gone > 0) {
        uart_queue = uart_queue > gone ? uart_queue - gone : 0;
        uart_since += gone * 1000 / r;
    }
    if (uart_queue == 0)
        uart_since = now;
    return uart_queue;
}

static ssize_t paced_write(int fd, const void *buf, size_t len)
{
    static long ready_at;
    static unsigned long took;
    const char *pace = getenv("LINETAP_FAULTS_PACE");
    const char *raise_at = getenv("LINETAP_FAULTS_RAISE_WRITE");
    ssize_t n;
    long queue = line(fd) ? uart_drain() : -1;
    if (queue >= 0) {
        if (queue >= 256) {
            errno = EAGAIN;
            return -1;
        }
        if (len > (size_t)(4096 - queue))
            len = (size_t)(4096 - queue);
        n = real_write(fd, buf, len);
        if (n > 0)
            uart_queue += n;
    } else if (pace && line(fd)) {
        char *end;
        unsigned long bytes = strtoul(pace, &end, 10);
        long ms = strtol(end, NULL, 10);
        if (now_ms() < ready_at) {
            errno = EAGAIN;
            return -1;
        }
        if (bytes > 0 && len > bytes)
            len = bytes;
        n = real_write(fd, buf, len);
        if (n > 0)
            ready_at = now_ms() + ms;
    } else {
        n = real_write(fd, buf, len);
    }
    if (raise_at && n > 0 && line(fd)) {
        char *end;
        int sig = (int)strtol(raise_at, &end, 10);
        if (++took == strtoul(end, NULL, 10))
            kill(getpid(), sig);
    }
    return n;
}

ssize_t write(int fd, const void *buf, size_t len)
{
    if (fd == 1 && getenv("LINETAP_FAULTS_STDOUT_EIO")) {
        errno = EIO;
        return -1;
    }
    if (watched(fd)) {
        unsigned long n = ++writes;
        if (due(n, W_EINTR)) {
            injected[W_EINTR]++;
            errno = EINTR;
            return -1;
        }
        if (due(n, W_EAGAIN)) {
            injected[W_EAGAIN]++;
            errno = EAGAIN;
            return -1;
        }
        if (due(n, SHORT) && len > 1) {
            injected[SHORT]++;
            len /= 2;
        }
    }
    return paced_write(fd, buf, len);
}

/* A read fault takes nothing from the descriptor: the bytes stay for the retry. */
static int read_fault(int fd)
{
    unsigned long n;
    if (!watched(fd))
        return 0;
    n = ++reads;
    if (due(n, READ)) {
        injected[READ]++;
        errno = EINTR;
        return 1;
    }
    if (every[READ] > 1 && n % (2 * every[READ] + 1) == 0) {
        injected[READ]++;
        errno = EAGAIN;
        return 1;
    }
    return 0;
}

ssize_t read(int fd, void *buf, size_t len)
{
    if (read_fault(fd))
        return -1;
    return real_read(fd, buf, len);
}

ssize_t __read_chk(int fd, void *buf, size_t len, size_t buflen)
{
    if (read_fault(fd))
        return -1;
    return real_read_chk(fd, buf, len, buflen);
}

/* The sets are left as given, all asked-for bits still on: a program that read on their
 * account after the failure would be caught blocking or taking the wrong path. */
int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *t)
{
    if (due(++selects, SELECT)) {
        injected[SELECT]++;
        errno = EINTR;
        return -1;
    }
    return real_select(nfds, r, w, e, t);
}

int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *t,
            const sigset_t *mask)
{
    if (due(++selects, SELECT)) {
        injected[SELECT]++;
        errno = EINTR;
        return -1;
    }
    return real_pselect(nfds, r, w, e, t, mask);
}

int ioctl(int fd, unsigned long req, ...)
{
    static int (*real_ioctl)(int, unsigned long, ...);
    va_list ap;
    void *arg;
    va_start(ap, req);
    arg = va_arg(ap, void *);
    va_end(ap);
    if (!real_ioctl)
        real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (req == TIOCOUTQ && line(fd) && getenv("LINETAP_FAULTS_QUEUE")) {
        *(int *)arg = (int)uart_drain();
        return 0;
    }
    return real_ioctl(fd, req, arg);
}

int tcsetattr(int fd, int act, const struct termios *t)
{
    static int console_calls;
    int ret = real_tcsetattr(fd, act, t);
    const char *sig = getenv("LINETAP_FAULTS_RAISE");
    const char *last = getenv("LINETAP_FAULTS_RAISE_LAST");
    if (fd == 0 && ++console_calls == 1 && sig)
        kill(getpid(), atoi(sig));
    if (fd == 0 && console_calls == 2 && last)
        kill(getpid(), atoi(last));
    return ret;
}

static void put_count(char *line, size_t *len, const char *name, unsigned long v)
{
    char tmp[24];
    int i = (int)sizeof tmp;
    size_t n = strlen(name);
    memcpy(line + *len, name, n);
    *len += n;
    do {
        tmp[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    memcpy(line + *len, tmp + i, sizeof tmp - (size_t)i);
    *len += sizeof tmp - (size_t)i;
}

/* Called from the program's signal handler too: only async-signal-safe calls. */
void _exit(int status)
{
    const char *out = getenv("LINETAP_FAULTS_OUT");
    if (out) {
        char line[160];
        size_t len = 0;
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        put_count(line, &len, "short=", injected[SHORT]);
        put_count(line, &len, " eintr=", injected[W_EINTR]);
        put_count(line, &len, " eagain=", injected[W_EAGAIN]);
        put_count(line, &len, " select=", injected[SELECT]);
        put_count(line, &len, " read=", injected[READ]);
        line[len++] = '\n';
        if (fd >= 0) {
            if (real_write(fd, line, len) < 0) {
                /* nothing to be done on the way out */
            }
            close(fd);
        }
    }
    real_exit(status);
    for (;;) {
    }
}
