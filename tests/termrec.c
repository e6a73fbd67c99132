/* Test recorder, preloaded into linetap: logs every tcgetattr, tcsetattr and tcflush, with the
 * record passed, to the file named by LINETAP_TERMREC_OUT. A pty keeps neither CS7 nor PARENB,
 * so what the program asked for is only seen here. It is called from a signal handler too, so
 * it uses only async-signal-safe calls. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

struct line {
    char buf[1024];
    size_t len;
};

static void put(struct line *l, const char *s)
{
    size_t n = strlen(s);
    if (l->len + n < sizeof l->buf) {
        memcpy(l->buf + l->len, s, n);
        l->len += n;
    }
}

static void put_hex(struct line *l, unsigned long v)
{
    char tmp[24];
    int i = (int)sizeof tmp - 1;
    tmp[i] = '\0';
    do {
        tmp[--i] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v && i > 2);
    tmp[--i] = 'x';
    tmp[--i] = '0';
    put(l, tmp + i);
}

static void put_int(struct line *l, long v)
{
    char tmp[24];
    int i = (int)sizeof tmp - 1;
    int neg = v < 0;
    unsigned long u = neg ? (unsigned long)-v : (unsigned long)v;
    tmp[i] = '\0';
    do {
        tmp[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg)
        tmp[--i] = '-';
    put(l, tmp + i);
}

static void head(struct line *l, const char *call, int fd, int ret)
{
    char link[64] = "/proc/self/fd/";
    char path[256];
    ssize_t n;
    struct line num = {{0}, 0};
    put_int(&num, fd);
    num.buf[num.len] = '\0';
    strcat(link, num.buf);
    n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    put(l, call);
    put(l, " fd=");
    put_int(l, fd);
    put(l, " path=");
    put(l, n > 0 ? path : "?");
    put(l, " ret=");
    put_int(l, ret);
}

static void body(struct line *l, const struct termios *t)
{
    size_t i;
    put(l, " iflag=");
    put_hex(l, t->c_iflag);
    put(l, " oflag=");
    put_hex(l, t->c_oflag);
    put(l, " cflag=");
    put_hex(l, t->c_cflag);
    put(l, " lflag=");
    put_hex(l, t->c_lflag);
    put(l, " line=");
    put_int(l, t->c_line);
    put(l, " cc=");
    for (i = 0; i < NCCS; i++) {
        char two[3] = {"0123456789abcdef"[t->c_cc[i] >> 4], "0123456789abcdef"[t->c_cc[i] & 0xf],
                       0};
        put(l, two);
    }
    put(l, " ispeed=");
    put_hex(l, t->c_ispeed);
    put(l, " ospeed=");
    put_hex(l, t->c_ospeed);
}

static void emit(struct line *l)
{
    const char *out = getenv("LINETAP_TERMREC_OUT");
    int fd;
    put(l, "\n");
    if (!out)
        return;
    fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, l->buf, l->len) < 0) {
        /* nothing to be done from inside the recorded program */
    }
    close(fd);
}

static int (*real_tcgetattr)(int, struct termios *);
static int (*real_tcsetattr)(int, int, const struct termios *);
static int (*real_tcflush)(int, int);

/* dlsym is no call for a signal handler: look the three up before the program runs. */
__attribute__((constructor)) static void resolve(void)
{
    real_tcgetattr = (int (*)(int, struct termios *))dlsym(RTLD_NEXT, "tcgetattr");
    real_tcsetattr = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    real_tcflush = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
}

int tcgetattr(int fd, struct termios *t)
{
    int ret = real_tcgetattr(fd, t);
    struct line l = {{0}, 0};
    head(&l, "tcgetattr", fd, ret);
    if (ret == 0)
        body(&l, t);
    emit(&l);
    return ret;
}

int tcsetattr(int fd, int act, const struct termios *t)
{
    struct line l = {{0}, 0};
    int ret = real_tcsetattr(fd, act, t);
    head(&l, "tcsetattr", fd, ret);
    put(&l, " act=");
    put_int(&l, act);
    body(&l, t);
    emit(&l);
    return ret;
}

int tcflush(int fd, int queue)
{
    struct line l = {{0}, 0};
    int ret = real_tcflush(fd, queue);
    head(&l, "tcflush", fd, ret);
    put(&l, " queue=");
    put_int(&l, queue);
    emit(&l);
    return ret;
}
