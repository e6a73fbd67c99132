// The edge between the suites' records, in x86's numbering (x86_termios.h), and this
// architecture's: each flag, field, speed code and control character is carried by its name.
#define X86_TERMIOS_EDGE
#include "x86_termios.h"

#include <cstddef>

// The kernel's, which the C library does not name.
#ifndef BOTHER
#ifdef __powerpc__
#define BOTHER 00037
#define CIBAUD 077600000
#else
#define BOTHER 0010000
#define CIBAUD 002003600000
#endif
#endif

namespace
{

enum Kind { IFLAG, OFLAG, CFLAG, LFLAG, CC, SPEED, ACT, MASK };

struct Name {
    const char *name;
    unsigned long here, x86;
};

// The names as this architecture has them; masks (CBAUD, CRDLY...) and those that are 0 carry
// no bit of their own.
#define X(name, x86) {#name, (unsigned long)(name), (unsigned long)(x86)},
const Name names[] = {X86_TERMIOS_NAMES(X)};
#undef X

const Name *find(const char *name)
{
    for (const Name &n : names) {
        const char *a = n.name, *b = name;
        while (*a && *a == *b)
            a++, b++;
        if (*a == *b)
            return &n;
    }
    return nullptr;
}

unsigned long here_of(const char *name) { return find(name)->here; }
unsigned long x86_of(const char *name) { return find(name)->x86; }

// A field's single bits and its multi-bit values under their masks.
struct Field {
    const char *mask; // nullptr: single bits
    const char *const *values;
};

const char *const iflags[] = {"IGNBRK", "BRKINT",  "IGNPAR", "PARMRK", "INPCK", "ISTRIP",
                              "INLCR",  "IGNCR",   "ICRNL",  "IUCLC",  "IXON",  "IXANY",
                              "IXOFF",  "IMAXBEL", "IUTF8",  nullptr};
const char *const oflags[] = {"OPOST",  "OLCUC", "ONLCR", "OCRNL", "ONOCR",
                              "ONLRET", "OFILL", "OFDEL", nullptr};
const char *const nl[] = {"NL1", nullptr};
const char *const cr[] = {"CR1", "CR2", "CR3", nullptr};
const char *const tab[] = {"TAB1", "TAB2", "TAB3", nullptr};
const char *const bs[] = {"BS1", nullptr};
const char *const vt[] = {"VT1", nullptr};
const char *const ff[] = {"FF1", nullptr};
const char *const cflags[] = {"CSTOPB", "CREAD",  "PARENB",  "PARODD", "HUPCL",
                              "CLOCAL", "CMSPAR", "CRTSCTS", nullptr};
const char *const csize[] = {"CS6", "CS7", "CS8", nullptr};
const char *const lflags[] = {"ISIG",   "ICANON", "XCASE",  "ECHO",    "ECHOE",   "ECHOK",
                              "ECHONL", "NOFLSH", "TOSTOP", "ECHOCTL", "ECHOPRT", "ECHOKE",
                              "FLUSHO", "PENDIN", "IEXTEN", "EXTPROC", nullptr};
const char *const ccs[] = {"VINTR",    "VQUIT",    "VERASE",  "VKILL",  "VEOF",  "VTIME",
                           "VMIN",     "VSWTC",    "VSTART",  "VSTOP",  "VSUSP", "VEOL",
                           "VREPRINT", "VDISCARD", "VWERASE", "VLNEXT", "VEOL2", nullptr};
const char *const speeds[] = {
    "B0",       "B50",      "B75",      "B110",     "B134",     "B150",     "B200",
    "B300",     "B600",     "B1200",    "B1800",    "B2400",    "B4800",    "B9600",
    "B19200",   "B38400",   "BOTHER",   "B57600",   "B115200",  "B230400",  "B460800",
    "B500000",  "B576000",  "B921600",  "B1000000", "B1152000", "B1500000", "B2000000",
    "B2500000", "B3000000", "B3500000", "B4000000", nullptr};

const Field ifield[] = {{nullptr, iflags}};
const Field ofield[] = {{nullptr, oflags}, {"NLDLY", nl}, {"CRDLY", cr}, {"TABDLY", tab},
                        {"BSDLY", bs},     {"VTDLY", vt}, {"FFDLY", ff}};
const Field cfield[] = {{nullptr, cflags}, {"CSIZE", csize}};
const Field lfield[] = {{nullptr, lflags}};

// to_x86: from this architecture's numbering to x86's, else back.
template <size_t N> unsigned long carry(unsigned long v, const Field (&fields)[N], bool to_x86)
{
    unsigned long out = 0;
    for (const Field &f : fields) {
        const unsigned long mask = f.mask ? (to_x86 ? here_of(f.mask) : x86_of(f.mask)) : 0;
        for (const char *const *n = f.values; *n; n++) {
            const unsigned long from = to_x86 ? here_of(*n) : x86_of(*n);
            const unsigned long to = to_x86 ? x86_of(*n) : here_of(*n);
            if (f.mask ? (v & mask) == from : (v & from) != 0)
                out |= to;
        }
    }
    return out;
}

unsigned long speed(unsigned long code, bool to_x86)
{
    for (const char *const *n = speeds; *n; n++)
        if ((to_x86 ? here_of(*n) : x86_of(*n)) == code)
            return to_x86 ? x86_of(*n) : here_of(*n);
    return to_x86 ? x86_of("BOTHER") : here_of("BOTHER");
}

unsigned long cflag(unsigned long v, bool to_x86)
{
    const unsigned long cbaud = to_x86 ? here_of("CBAUD") : x86_of("CBAUD");
    // Linux keeps the input speed code at bit 16 (IBSHIFT) on every architecture.
    return carry(v, cfield, to_x86) | speed(v & cbaud, to_x86) |
           speed((v >> 16) & cbaud, to_x86) << 16;
}

void cc(const cc_t *from, cc_t *to, bool to_x86)
{
    for (const char *const *n = ccs; *n; n++) {
        const size_t h = here_of(*n), x = x86_of(*n);
        to[to_x86 ? x : h] = from[to_x86 ? h : x];
    }
}

} // namespace

extern "C" int linetap_get_speeds2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed);

extern "C" int x86_tcgetattr(int fd, struct termios *t)
{
    struct termios n;
    if (tcgetattr(fd, &n) != 0)
        return -1;
    *t = termios{};
    t->c_iflag = static_cast<tcflag_t>(carry(n.c_iflag, ifield, true));
    t->c_oflag = static_cast<tcflag_t>(carry(n.c_oflag, ofield, true));
    t->c_cflag = static_cast<tcflag_t>(cflag(n.c_cflag, true));
    t->c_lflag = static_cast<tcflag_t>(carry(n.c_lflag, lfield, true));
    t->c_line = n.c_line;
    cc(n.c_cc, t->c_cc, true);
#if _HAVE_STRUCT_TERMIOS_C_ISPEED
    // As x86's C library before 2.42 fills them: the output code of c_cflag.
    t->c_ispeed = t->c_ospeed = t->c_cflag & x86_of("CBAUD");
#endif
    return 0;
}

extern "C" int x86_tcsetattr(int fd, int act, const struct termios *t)
{
    struct termios n {
    };
    n.c_iflag = static_cast<tcflag_t>(carry(t->c_iflag, ifield, false));
    n.c_oflag = static_cast<tcflag_t>(carry(t->c_oflag, ofield, false));
    n.c_cflag = static_cast<tcflag_t>(cflag(t->c_cflag, false));
    n.c_lflag = static_cast<tcflag_t>(carry(t->c_lflag, lfield, false));
    n.c_line = t->c_line;
    cc(t->c_cc, n.c_cc, false);
#if _HAVE_STRUCT_TERMIOS_C_ISPEED
    n.c_ispeed = n.c_ospeed = n.c_cflag & here_of("CBAUD");
#endif
    const int acts[] = {TCSANOW, TCSADRAIN, TCSAFLUSH};
    return tcsetattr(fd, act >= 0 && act < 3 ? acts[act] : act, &n);
}

// As x86's C library before 2.42: the code goes into c_cflag, and into the word.
extern "C" int x86_cfsetospeed(struct termios *t, speed_t code)
{
    t->c_cflag = static_cast<tcflag_t>((t->c_cflag & ~x86_of("CBAUD")) | code);
#if _HAVE_STRUCT_TERMIOS_C_ISPEED
    t->c_ospeed = code;
#endif
    return 0;
}

extern "C" int x86_cfsetispeed(struct termios *t, speed_t code)
{
    if (code)
        t->c_cflag = static_cast<tcflag_t>((t->c_cflag & ~x86_of("CBAUD")) | code);
#if _HAVE_STRUCT_TERMIOS_C_ISPEED
    t->c_ispeed = code;
#endif
    return 0;
}

extern "C" int x86_get_speeds2(int fd, unsigned *cf, unsigned *ispeed, unsigned *ospeed)
{
    if (linetap_get_speeds2(fd, cf, ispeed, ospeed) != 0)
        return -1;
    *cf = static_cast<unsigned>(cflag(*cf, true));
    return 0;
}
