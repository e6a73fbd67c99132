/* Test recorder, preloaded into linetap: logs every tcgetattr, tcsetattr and tcflush, with the
 * record passed, to the file named by LINETAP_TERMREC_OUT. A pty keeps neither CS7 nor PARENB,
 * so what the program asked for is only seen here. It is called from a signal handler too, so
 * it uses only async-signal-safe calls.
 *
 * The log has one numbering on every architecture, Linux's on x86: built for another one (and
 * run under qemu-user), the recorder translates each flag, field, speed code and control
 * character by its name, so that the tests keep their literal values. */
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

/* A record as it is logged. */
struct logged {
    unsigned long iflag, oflag, cflag, lflag, ispeed, ospeed;
    unsigned char line, cc[32];
};

#if defined(__x86_64__) || defined(__i386__)
static int x86_act(int act) { return act; }

static void same_speeds(int fd, const struct termios *t, struct logged *x)
{
    (void)fd;
    (void)t;
    (void)x;
}

static void seen_speeds(int fd, const struct termios *t, const struct logged *x)
{
    (void)fd;
    (void)t;
    (void)x;
}

static struct logged as_x86(const struct termios *t)
{
    struct logged x;
    size_t i;
    memset(&x, 0, sizeof x);
    x.iflag = t->c_iflag;
    x.oflag = t->c_oflag;
    x.cflag = t->c_cflag;
    x.lflag = t->c_lflag;
    x.line = t->c_line;
    for (i = 0; i < NCCS && i < sizeof x.cc; i++)
        x.cc[i] = t->c_cc[i];
    x.ispeed = t->c_ispeed;
    x.ospeed = t->c_ospeed;
    return x;
}
#else
_Static_assert(B9600 == 0xd, "the translation reads the speed codes from the B constants");

struct bits {
    tcflag_t mask, here; /* here: the value of the field under mask on this architecture */
    tcflag_t x86;
};

static const struct bits iflag_bits[] = {
    {IGNBRK, IGNBRK, 0x1},  {BRKINT, BRKINT, 0x2},      {IGNPAR, IGNPAR, 0x4},
    {PARMRK, PARMRK, 0x8},  {INPCK, INPCK, 0x10},       {ISTRIP, ISTRIP, 0x20},
    {INLCR, INLCR, 0x40},   {IGNCR, IGNCR, 0x80},       {ICRNL, ICRNL, 0x100},
    {IUCLC, IUCLC, 0x200},  {IXON, IXON, 0x400},        {IXANY, IXANY, 0x800},
    {IXOFF, IXOFF, 0x1000}, {IMAXBEL, IMAXBEL, 0x2000}, {IUTF8, IUTF8, 0x4000},
};
static const struct bits oflag_bits[] = {
    {OPOST, OPOST, 0x1},   {OLCUC, OLCUC, 0x2},    {ONLCR, ONLCR, 0x4},    {OCRNL, OCRNL, 0x8},
    {ONOCR, ONOCR, 0x10},  {ONLRET, ONLRET, 0x20}, {OFILL, OFILL, 0x40},   {OFDEL, OFDEL, 0x80},
    {NLDLY, NL1, 0x100},   {CRDLY, CR1, 0x200},    {CRDLY, CR2, 0x400},    {CRDLY, CR3, 0x600},
    {TABDLY, TAB1, 0x800}, {TABDLY, TAB2, 0x1000}, {TABDLY, TAB3, 0x1800}, {BSDLY, BS1, 0x2000},
    {VTDLY, VT1, 0x4000},  {FFDLY, FF1, 0x8000},
};
static const struct bits cflag_bits[] = {
    {CSIZE, CS6, 0x10},
    {CSIZE, CS7, 0x20},
    {CSIZE, CS8, 0x30},
    {CSTOPB, CSTOPB, 0x40},
    {CREAD, CREAD, 0x80},
    {PARENB, PARENB, 0x100},
    {PARODD, PARODD, 0x200},
    {HUPCL, HUPCL, 0x400},
    {CLOCAL, CLOCAL, 0x800},
    {CMSPAR, CMSPAR, 0x40000000},
    {CRTSCTS, CRTSCTS, 0x80000000},
};
static const struct bits lflag_bits[] = {
    {ISIG, ISIG, 0x1},           {ICANON, ICANON, 0x2},     {XCASE, XCASE, 0x4},
    {ECHO, ECHO, 0x8},           {ECHOE, ECHOE, 0x10},      {ECHOK, ECHOK, 0x20},
    {ECHONL, ECHONL, 0x40},      {NOFLSH, NOFLSH, 0x80},    {TOSTOP, TOSTOP, 0x100},
    {ECHOCTL, ECHOCTL, 0x200},   {ECHOPRT, ECHOPRT, 0x400}, {ECHOKE, ECHOKE, 0x800},
    {FLUSHO, FLUSHO, 0x1000},    {PENDIN, PENDIN, 0x4000},  {IEXTEN, IEXTEN, 0x8000},
    {EXTPROC, EXTPROC, 0x10000},
};
/* x86's c_cc index of each control character, by name. */
static const struct {
    int here, x86;
} cc_index[] = {
    {VINTR, 0},     {VQUIT, 1},     {VERASE, 2},   {VKILL, 3},   {VEOF, 4},   {VTIME, 5},
    {VMIN, 6},      {VSWTC, 7},     {VSTART, 8},   {VSTOP, 9},   {VSUSP, 10}, {VEOL, 11},
    {VREPRINT, 12}, {VDISCARD, 13}, {VWERASE, 14}, {VLNEXT, 15}, {VEOL2, 16},
};
/* The speed codes above 38400, in x86's order from 0x1001; those up to 38400 are the same. */
static const speed_t high_speeds[] = {
    B57600,   B115200,  B230400,  B460800,  B500000,  B576000,  B921600,  B1000000,
    B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

static tcflag_t translate(tcflag_t v, const struct bits *b, size_t n)
{
    tcflag_t out = 0;
    size_t i;
    for (i = 0; i < n; i++)
        if ((v & b[i].mask) == b[i].here)
            out |= b[i].x86;
    return out;
}

static tcflag_t speed_x86(tcflag_t code)
{
    size_t i;
    if (code <= B38400)
        return code;
    for (i = 0; i < sizeof high_speeds / sizeof high_speeds[0]; i++)
        if (code == high_speeds[i])
            return (tcflag_t)(0x1001 + i);
    return 0x1000; /* BOTHER */
}

#define TRANSLATE(v, table) translate(v, table, sizeof table / sizeof table[0])

static struct logged as_x86(const struct termios *t)
{
    struct logged x;
    size_t i;
    memset(&x, 0, sizeof x);
    x.iflag = TRANSLATE(t->c_iflag, iflag_bits);
    x.oflag = TRANSLATE(t->c_oflag, oflag_bits);
    /* Linux keeps the input speed code at bit 16 (IBSHIFT) on every architecture. */
    x.cflag = TRANSLATE(t->c_cflag, cflag_bits) | speed_x86(t->c_cflag & CBAUD) |
              (unsigned long)speed_x86((t->c_cflag >> 16) & CBAUD) << 16;
    x.lflag = TRANSLATE(t->c_lflag, lflag_bits);
    x.line = t->c_line;
    for (i = 0; i < sizeof cc_index / sizeof cc_index[0]; i++)
        x.cc[cc_index[i].x86] = t->c_cc[cc_index[i].here];
#if _HAVE_STRUCT_TERMIOS_C_OSPEED && !defined(__powerpc__)
    x.ispeed = speed_x86(t->c_ispeed);
    x.ospeed = speed_x86(t->c_ospeed);
#else
    x.ispeed = x.ospeed = speed_x86(t->c_cflag & CBAUD);
#endif
    return x;
}

static int x86_act(int act)
{
    return act == TCSANOW ? 0 : act == TCSADRAIN ? 1 : act == TCSAFLUSH ? 2 : act;
}

/* mips has no speed words; powerpc's carry the kernel's rates (qemu-user leaves them unset),
 * and the kernel takes the speed from c_cflag. So a record read is logged with the words that
 * x86's C library reports (the output code of c_cflag), and a record applied with the words of
 * the record read that it was made from: the same record, or else the same words, or else the
 * last one read from that descriptor. */
#if !_HAVE_STRUCT_TERMIOS_C_OSPEED || defined(__powerpc__)
static struct {
    int fd;
    struct termios rec;
    unsigned long ispeed, ospeed;
} reads[16];
static unsigned nreads;

static void seen_speeds(int fd, const struct termios *t, const struct logged *x)
{
    unsigned i = nreads++ % (sizeof reads / sizeof reads[0]);
    reads[i].fd = fd;
    reads[i].rec = *t;
    reads[i].ispeed = x->ispeed;
    reads[i].ospeed = x->ospeed;
}

static int words_match(const struct termios *a, const struct termios *b)
{
#if _HAVE_STRUCT_TERMIOS_C_OSPEED
    return a->c_ispeed == b->c_ispeed && a->c_ospeed == b->c_ospeed;
#else
    (void)a;
    (void)b;
    return 0;
#endif
}

static void same_speeds(int fd, const struct termios *t, struct logged *x)
{
    unsigned n = nreads < sizeof reads / sizeof reads[0] ? nreads : sizeof reads / sizeof reads[0];
    int pass, found = -1;
    unsigned k;
    for (pass = 0; pass < 3 && found < 0; pass++)
        for (k = 0; k < n && found < 0; k++) {
            unsigned i = (nreads - 1 - k) % (sizeof reads / sizeof reads[0]);
            if (reads[i].fd != fd)
                continue;
            if (pass == 2 || (pass == 0 && memcmp(&reads[i].rec, t, sizeof *t) == 0) ||
                (pass == 1 && words_match(&reads[i].rec, t)))
                found = (int)i;
        }
    if (found >= 0) {
        x->ispeed = reads[found].ispeed;
        x->ospeed = reads[found].ospeed;
    }
}
#else
static void seen_speeds(int fd, const struct termios *t, const struct logged *x)
{
    (void)fd;
    (void)t;
    (void)x;
}

static void same_speeds(int fd, const struct termios *t, struct logged *x)
{
    (void)fd;
    (void)t;
    (void)x;
}
#endif
#endif

static void body(struct line *l, const struct logged *r)
{
    size_t i;
    struct logged x = *r;
    put(l, " iflag=");
    put_hex(l, x.iflag);
    put(l, " oflag=");
    put_hex(l, x.oflag);
    put(l, " cflag=");
    put_hex(l, x.cflag);
    put(l, " lflag=");
    put_hex(l, x.lflag);
    put(l, " line=");
    put_int(l, x.line);
    put(l, " cc=");
    for (i = 0; i < sizeof x.cc; i++) {
        char two[3] = {"0123456789abcdef"[x.cc[i] >> 4], "0123456789abcdef"[x.cc[i] & 0xf], 0};
        put(l, two);
    }
    put(l, " ispeed=");
    put_hex(l, x.ispeed);
    put(l, " ospeed=");
    put_hex(l, x.ospeed);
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
    if (ret == 0) {
        struct logged x = as_x86(t);
        seen_speeds(fd, t, &x);
        body(&l, &x);
    }
    emit(&l);
    return ret;
}

int tcsetattr(int fd, int act, const struct termios *t)
{
    struct line l = {{0}, 0};
    struct logged x;
    int ret = real_tcsetattr(fd, act, t);
    head(&l, "tcsetattr", fd, ret);
    put(&l, " act=");
    put_int(&l, x86_act(act));
    x = as_x86(t);
    same_speeds(fd, t, &x);
    body(&l, &x);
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
