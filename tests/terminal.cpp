// Terminals as the checks see them: a pty pair made for a test, its record read back and
// compared field by field with the bits named, its speeds through termios2, its unread bytes.
#include "terminal.h"

#include "bytes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace harness
{

// Hands two open descriptors to the caller, who must close both. The null arguments leave the new
// terminal with the system's default settings and window size. path is assigned last, so a throw
// leaves it as it was.
void open_pty(int &master, int &slave, std::string &path)
{
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty: " + std::string(strerror(errno)));
    // Without close-on-exec, a program started by a test would inherit these ends, and a leftover
    // slave would keep the master from seeing the terminal close.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    path = name;
}

termios get_termios(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        throw std::runtime_error("tcgetattr: " + std::string(strerror(errno)));
    return t;
}

termios cooked_console()
{
    // Zeroing matters because differences compares every field, including c_line and the control
    // characters not listed below.
    termios t{};
    t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = 0xf | CS8 | CREAD | HUPCL; // 0xf: the kernel's code for 38400
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    // Filled by position, so the order must follow the platform's V* index constants.
    const cc_t cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22};
    memcpy(t.c_cc, cc, sizeof cc);
    // These calls come after the c_cflag assignment, which would otherwise overwrite the speed
    // bits they store there. They also fill the separate speed words where the C library has them.
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

// The Linux values of the flag bits (the generic layout the suites compare against), so that a
// message names them beside the hex. A field of several bits is named by its value.
struct bit_name {
    const char *name;
    // A row applies when (word & mask) == value. Rows of one multi-bit field share a mask, so at
    // most one of them matches. No row has value 0, so a field holding 0 (CS5, for one) prints
    // nothing.
    unsigned long mask, value;
};
static const bit_name iflag_names[] = {
    {"IGNBRK", 0x1, 0x1},      {"BRKINT", 0x2, 0x2},        {"IGNPAR", 0x4, 0x4},
    {"PARMRK", 0x8, 0x8},      {"INPCK", 0x10, 0x10},       {"ISTRIP", 0x20, 0x20},
    {"INLCR", 0x40, 0x40},     {"IGNCR", 0x80, 0x80},       {"ICRNL", 0x100, 0x100},
    {"IUCLC", 0x200, 0x200},   {"IXON", 0x400, 0x400},      {"IXANY", 0x800, 0x800},
    {"IXOFF", 0x1000, 0x1000}, {"IMAXBEL", 0x2000, 0x2000}, {"IUTF8", 0x4000, 0x4000},
};
static const bit_name oflag_names[] = {
    {"OPOST", 0x1, 0x1},     {"OLCUC", 0x2, 0x2},      {"ONLCR", 0x4, 0x4},
    {"OCRNL", 0x8, 0x8},     {"ONOCR", 0x10, 0x10},    {"ONLRET", 0x20, 0x20},
    {"OFILL", 0x40, 0x40},   {"OFDEL", 0x80, 0x80},    {"NL1", 0x100, 0x100},
    {"CR1", 0x600, 0x200},   {"CR2", 0x600, 0x400},    {"CR3", 0x600, 0x600},
    {"TAB1", 0x1800, 0x800}, {"TAB2", 0x1800, 0x1000}, {"TAB3", 0x1800, 0x1800},
    {"BS1", 0x2000, 0x2000}, {"VT1", 0x4000, 0x4000},  {"FF1", 0x8000, 0x8000},
};
// The speed mask includes 0x1000, which keeps extended codes apart from BOTHER: 0x1cb2 & 0x100f is
// 0x1002, giving B115200|CS8|CREAD|HUPCL|CLOCAL.
static const bit_name cflag_names[] = {
    {"B300", 0x100f, 0x7},
    {"B1200", 0x100f, 0x9},
    {"B2400", 0x100f, 0xb},
    {"B4800", 0x100f, 0xc},
    {"B9600", 0x100f, 0xd},
    {"B19200", 0x100f, 0xe},
    {"B38400", 0x100f, 0xf},
    {"BOTHER", 0x100f, 0x1000},
    {"B57600", 0x100f, 0x1001},
    {"B115200", 0x100f, 0x1002},
    {"CS6", 0x30, 0x10},
    {"CS7", 0x30, 0x20},
    {"CS8", 0x30, 0x30},
    {"CSTOPB", 0x40, 0x40},
    {"CREAD", 0x80, 0x80},
    {"PARENB", 0x100, 0x100},
    {"PARODD", 0x200, 0x200},
    {"HUPCL", 0x400, 0x400},
    {"CLOCAL", 0x800, 0x800},
    {"CMSPAR", 0x40000000, 0x40000000},
    {"CRTSCTS", 0x80000000, 0x80000000},
};
static const bit_name lflag_names[] = {
    {"ISIG", 0x1, 0x1},         {"ICANON", 0x2, 0x2},
    {"XCASE", 0x4, 0x4},        {"ECHO", 0x8, 0x8},
    {"ECHOE", 0x10, 0x10},      {"ECHOK", 0x20, 0x20},
    {"ECHONL", 0x40, 0x40},     {"NOFLSH", 0x80, 0x80},
    {"TOSTOP", 0x100, 0x100},   {"ECHOCTL", 0x200, 0x200},
    {"ECHOPRT", 0x400, 0x400},  {"ECHOKE", 0x800, 0x800},
    {"FLUSHO", 0x1000, 0x1000}, {"PENDIN", 0x4000, 0x4000},
    {"IEXTEN", 0x8000, 0x8000}, {"EXTPROC", 0x10000, 0x10000},
};

// The names of the bits set in a word, and in hex what no name covers (a speed code outside
// the table, the input speed); "" for 0.
template <size_t N> static std::string names(unsigned long word, const bit_name (&table)[N])
{
    std::string s;
    unsigned long named = 0;
    for (const bit_name &b : table)
        if ((word & b.mask) == b.value) {
            s += s.empty() ? "" : "|";
            s += b.name;
            // Marks the whole field as covered, so only bits outside every matched field reach the
            // hex remainder. With cflag 0xba, CS8 and CREAD match, speed code 0xa has no row, and
            // the result is "CS8|CREAD|0xa".
            named |= b.mask;
        }
    if (unsigned long rest = word & ~named) {
        char b[24];
        snprintf(b, sizeof b, "%s0x%lx", s.empty() ? "" : "|", rest);
        s += b;
    }
    return s;
}

// Gives "iflag=0x500 (ICRNL|IXON)", or just "oflag=0x0" when name returns nothing.
static std::string word(const char *label, unsigned long w, std::string (*name)(unsigned long))
{
    char b[32];
    snprintf(b, sizeof b, "%s=0x%lx", label, w);
    std::string n = name(w);
    return n.empty() ? b : std::string(b) + " (" + n + ")";
}

// names is a template on the table's length, so these wrappers give the four tables one function
// type that word and differences can take as a pointer.
static std::string iflag_of(unsigned long w) { return names(w, iflag_names); }
static std::string oflag_of(unsigned long w) { return names(w, oflag_names); }
static std::string cflag_of(unsigned long w) { return names(w, cflag_names); }
static std::string lflag_of(unsigned long w) { return names(w, lflag_names); }

std::string flags(const termios &t)
{
    return word("iflag", t.c_iflag, iflag_of) + " " + word("oflag", t.c_oflag, oflag_of) + " " +
           word("cflag", t.c_cflag, cflag_of) + " " + word("lflag", t.c_lflag, lflag_of);
}

// Defined in a C unit and declared by hand here. The linker matches names only, so a changed
// parameter list must be changed in both places.
extern "C" int linetap_get_speeds2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed);
extern "C" int linetap_set_speeds2(int fd, unsigned ispeed, unsigned ospeed);

Speeds2 get_speeds2(int fd)
{
    Speeds2 s;
    if (linetap_get_speeds2(fd, &s.cflag, &s.ispeed, &s.ospeed) != 0)
        throw std::runtime_error("TCGETS2: " + std::string(strerror(errno)));
    return s;
}

// The C helper reads the current record first and changes only the speeds, so flags and control
// characters survive.
void set_speeds2(int fd, unsigned ispeed, unsigned ospeed)
{
    if (linetap_set_speeds2(fd, ispeed, ospeed) != 0)
        throw std::runtime_error("TCSETS2: " + std::string(strerror(errno)));
}

std::string line_flags(const termios &t)
{
    termios u = t;
    // The input speed field is the output field shifted up by 16 bits. For 0xd0cbd both hold 0xd,
    // so 0xcbd is printed; for 0xf0cbd they differ, and the input speed stays visible as 0xf0000.
    const tcflag_t cbaud = 0x100f, cibaud = 0x100f0000;
    if ((u.c_cflag & cibaud) == (u.c_cflag & cbaud) << 16)
        u.c_cflag &= ~cibaud;
    return flags(u);
}

// A speed word holds the kernel's code (glibc before 2.42) or the rate itself (from 2.42 on).
[[maybe_unused]] static unsigned long rate_of(unsigned long speed)
{
    // Indexes 0 to 15 serve codes 0 to 0xf, and 16 to 30 serve 0x1001 to 0x100f, so 0x1002 gives
    // index 17, 115200. No nonzero rate listed here falls within either code range, so 0xd and
    // 9600 both come out as 9600.
    static const unsigned long rates[] = {
        0,       50,      75,      110,     134,     150,     200,    300,
        600,     1200,    1800,    2400,    4800,    9600,    19200,  38400,
        57600,   115200,  230400,  460800,  500000,  576000,  921600, 1000000,
        1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    if (speed <= 0xf)
        return rates[speed];
    if (speed >= 0x1001 && speed <= 0x100f)
        return rates[speed - 0x1001 + 16];
    return speed;
}

std::string differences(const termios &want, const termios &got)
{
    std::string d;
    // Appends one entry per mismatch, each ending in "; ", and nothing for equal values, which
    // keeps the result empty for matching records. Fields without named bits omit the last
    // argument.
    auto field = [&d](const std::string &name, unsigned long w, unsigned long g,
                      std::string (*named)(unsigned long) = nullptr) {
        if (w != g) {
            char b[96];
            snprintf(b, sizeof b, "%s: want 0x%lx, got 0x%lx", name.c_str(), w, g);
            d += b;
            if (named)
                d += " (want " + named(w) + ", got " + named(g) + ")";
            d += "; ";
        }
    };
    // Records read through different C libraries differ in form only: CIBAUD 0 or the output
    // code, speed words as codes or rates.
    auto cflag = [](const termios &t) {
        // Each side is reduced separately, so 0xcbd equals 0xd0cbd, while an input speed that
        // really differs is still reported.
        const tcflag_t cbaud = 0x100f, cibaud = 0x100f0000;
        tcflag_t c = t.c_cflag;
        return (c & cibaud) == (c & cbaud) << 16 ? c & ~cibaud : c;
    };
    field("c_iflag", want.c_iflag, got.c_iflag, iflag_of);
    field("c_oflag", want.c_oflag, got.c_oflag, oflag_of);
    field("c_cflag", cflag(want), cflag(got), cflag_of);
    field("c_lflag", want.c_lflag, got.c_lflag, lflag_of);
    field("c_line", want.c_line, got.c_line);
    for (size_t i = 0; i < NCCS; i++)
        field("c_cc[" + std::to_string(i) + "]", want.c_cc[i], got.c_cc[i]);
#if _HAVE_STRUCT_TERMIOS_C_ISPEED // mips's C library keeps the rates in c_cflag alone
    // The rates are compared as numbers but printed in hex like every other field: 9600 appears as
    // 0x2580.
    field("c_ispeed (rate)", rate_of(want.c_ispeed), rate_of(got.c_ispeed));
    field("c_ospeed (rate)", rate_of(want.c_ospeed), rate_of(got.c_ospeed));
#endif
    return d;
}

// On Linux, a terminal in canonical mode counts only finished lines, so a partly typed line is not
// included.
int pending(int fd)
{
    int have = -1;
    return ioctl(fd, FIONREAD, &have) == 0 ? have : -1;
}

// A failed query gives -1, which is below any n from 0 up, so it is retried until the limit. The
// caller must compare the result with n, since a timeout returns the last count, possibly -1. The
// count is read before the clock, so even a zero limit makes one query.
int wait_pending(int fd, int n, ms limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    int have;
    while ((have = pending(fd)) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return have;
}

std::string control_chars(const termios &t, size_t n)
{
    // The explicit length keeps zero bytes, which are common among control characters, and the
    // minimum stops a large n from reading past c_cc.
    return hex(std::string(reinterpret_cast<const char *>(t.c_cc), std::min<size_t>(n, NCCS)));
}

} // namespace harness
