/*
 * Line-based output and input over raw descriptors, plus the mounts and control port a guest needs
 * at start. Messages are formatted whole in a local buffer and go through send_all and write_all
 * to guest_out, which is standard output until open_ctl succeeds and points it at the port. That
 * port is non-blocking, so write_all waits out a full one.
 */
#define _GNU_SOURCE
#include "guest.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int guest_out = 1;
int guest_out_lost_exits;

long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Returns 0 only once all n bytes are written, resuming after short writes and EINTR. On EAGAIN it
// polls for up to 100 ms and tries again, so a peer that stops reading holds the caller here.
int write_all(int fd, const void *buf, size_t n)
{
    const char *p = buf;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
        } else if (w < 0 && errno == EAGAIN) {
            struct pollfd p1 = {fd, POLLOUT, 0};
            poll(&p1, 1, 100);
        } else if (w < 0 && errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

void send_all(const char *p, size_t n)
{
    if (write_all(guest_out, p, n) < 0 && guest_out_lost_exits)
        exit(1);
}

void say(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the untruncated length; the cap of 510 leaves room for the newline, so a
    // cut message still ends its line.
    if ((size_t)n > sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    send_all(line, (size_t)n);
}

void say_hex(const char *head, const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    char line[2 * 1024 + 64];
    while (n > 0) {
        // Long data is split, each line repeating head: 1500 bytes give one line of 1024 and one
        // of 476.
        size_t k = n > 1024 ? 1024 : n;
        size_t o = (size_t)snprintf(line, 48, "%s ", head);
        for (size_t i = 0; i < k; i++) {
            line[o++] = digits[p[i] >> 4];
            line[o++] = digits[p[i] & 15];
        }
        line[o++] = '\n';
        send_all(line, o);
        p += k;
        n -= k;
    }
}

void set_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL;
        tcsetattr(fd, TCSANOW, &t);
    }
}

// Passes each complete line to take without its LF or CRLF and keeps an unfinished tail in l for
// the next call. The pointer is into l->buf, which the memmove below overwrites, so take must copy
// what it keeps. Returns read's result, 0 or less meaning no new data.
ssize_t read_lines(int fd, struct lines *l, void (*take)(char *line))
{
    ssize_t n = read(fd, l->buf + l->have, sizeof l->buf - 1 - l->have);
    if (n <= 0)
        return n;
    l->have += (size_t)n;
    char *start = l->buf, *nl;
    while ((nl = memchr(start, '\n', (size_t)(l->buf + l->have - start))) != NULL) {
        *nl = 0;
        if (nl > start && nl[-1] == '\r')
            nl[-1] = 0;
        take(start);
        start = nl + 1;
    }
    l->have = (size_t)(l->buf + l->have - start);
    memmove(l->buf, start, l->have);
    // A line longer than the buffer is dropped.
    if (l->have == sizeof l->buf - 1)
        l->have = 0;
    return n;
}

void guest_mounts(void)
{
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    // Must follow the devtmpfs mount, which would hide a directory made earlier.
    mkdir("/dev/pts", 0755);
    mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666");
    // The kernel gave no descriptors (the image has no console node): the first three opens
    // must not become a child's standard streams by chance.
    int fd;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd < 3)
        ;
}

// A virtio port appears a while after its driver has loaded, and its node a little before the
// port opens (ENXIO).
int open_ctl(void)
{
    const char *path = getenv("linetap_ctl");
    const char *mods = getenv("linetap_ctl_modules");
    if (!path)
        path = "/dev/ttyS0";
    if (mods) {
        char list[512];
        snprintf(list, sizeof list, "%s", mods);
        // Modules load in list order, so a dependency must come first; a failed load is ignored.
        for (char *m = strtok(list, ","); m; m = strtok(NULL, ",")) {
            int fd = open(m, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                syscall(SYS_finit_module, fd, "", 0);
                close(fd);
            }
        }
    }
    int fd = -1;
    // Up to 3000 tries 10 ms apart, about 30 seconds; other errors end the wait at once.
    for (int i = 0; i < 3000; i++) {
        fd = open(path, O_RDWR | O_NOCTTY);
        if (fd >= 0 || (errno != ENOENT && errno != ENXIO))
            break;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    if (fd < 0)
        return -1;
    set_raw(fd);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    guest_out = fd;
    return fd;
}
