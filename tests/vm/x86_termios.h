// The suites' own numbering on mips and powerpc, whose termios is not x86's: the tests' literal
// values, their flag names and the recorder's log are all x86's (Linux's numbering on x86), so
// the records the suites hold are in it too. Put before every unit of the suites (-include):
// <termios.h> first, then x86's values in place of this architecture's, and the calls that take
// or give a record through versions that translate at the system's edge (x86_termios.cpp).
// The build writes the #define of each name of the list below (guest_suites.cmake).
#pragma once
#include <sys/ioctl.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif
int x86_tcgetattr(int fd, struct termios *t);
int x86_tcsetattr(int fd, int act, const struct termios *t);
int x86_cfsetispeed(struct termios *t, speed_t code);
int x86_cfsetospeed(struct termios *t, speed_t code);
int x86_get_speeds2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed);
#ifdef __cplusplus
}
#endif
#ifndef X86_TERMIOS_EDGE
#define tcgetattr x86_tcgetattr
#define tcsetattr x86_tcsetattr
#define cfsetispeed x86_cfsetispeed
#define cfsetospeed x86_cfsetospeed
#define linetap_get_speeds2 x86_get_speeds2
#endif

// Each name with its value on x86.
// clang-format off
#define X86_TERMIOS_NAMES(X)                                                                  \
    X(IGNBRK, 0x1) X(BRKINT, 0x2) X(IGNPAR, 0x4) X(PARMRK, 0x8) X(INPCK, 0x10)                 \
    X(ISTRIP, 0x20) X(INLCR, 0x40) X(IGNCR, 0x80) X(ICRNL, 0x100) X(IUCLC, 0x200)              \
    X(IXON, 0x400) X(IXANY, 0x800) X(IXOFF, 0x1000) X(IMAXBEL, 0x2000) X(IUTF8, 0x4000)        \
    X(OPOST, 0x1) X(OLCUC, 0x2) X(ONLCR, 0x4) X(OCRNL, 0x8) X(ONOCR, 0x10) X(ONLRET, 0x20)     \
    X(OFILL, 0x40) X(OFDEL, 0x80) X(NLDLY, 0x100) X(NL0, 0x0) X(NL1, 0x100) X(CRDLY, 0x600)    \
    X(CR0, 0x0) X(CR1, 0x200) X(CR2, 0x400) X(CR3, 0x600) X(TABDLY, 0x1800) X(TAB0, 0x0)       \
    X(TAB1, 0x800) X(TAB2, 0x1000) X(TAB3, 0x1800) X(BSDLY, 0x2000) X(BS0, 0x0)                \
    X(BS1, 0x2000) X(VTDLY, 0x4000) X(VT0, 0x0) X(VT1, 0x4000) X(FFDLY, 0x8000) X(FF0, 0x0)    \
    X(FF1, 0x8000) X(CBAUD, 0x100f) X(B0, 0x0) X(B50, 0x1) X(B75, 0x2) X(B110, 0x3)            \
    X(B134, 0x4) X(B150, 0x5) X(B200, 0x6) X(B300, 0x7) X(B600, 0x8) X(B1200, 0x9)             \
    X(B1800, 0xa) X(B2400, 0xb) X(B4800, 0xc) X(B9600, 0xd) X(B19200, 0xe) X(B38400, 0xf)      \
    X(CSIZE, 0x30) X(CS5, 0x0) X(CS6, 0x10) X(CS7, 0x20) X(CS8, 0x30) X(CSTOPB, 0x40)          \
    X(CREAD, 0x80) X(PARENB, 0x100) X(PARODD, 0x200) X(HUPCL, 0x400) X(CLOCAL, 0x800)          \
    X(CBAUDEX, 0x1000) X(BOTHER, 0x1000) X(B57600, 0x1001) X(B115200, 0x1002)                  \
    X(B230400, 0x1003) X(B460800, 0x1004) X(B500000, 0x1005) X(B576000, 0x1006)                \
    X(B921600, 0x1007) X(B1000000, 0x1008) X(B1152000, 0x1009) X(B1500000, 0x100a)             \
    X(B2000000, 0x100b) X(B2500000, 0x100c) X(B3000000, 0x100d) X(B3500000, 0x100e)            \
    X(B4000000, 0x100f) X(CIBAUD, 0x100f0000) X(CMSPAR, 0x40000000) X(CRTSCTS, 0x80000000)     \
    X(ISIG, 0x1) X(ICANON, 0x2) X(XCASE, 0x4) X(ECHO, 0x8) X(ECHOE, 0x10) X(ECHOK, 0x20)       \
    X(ECHONL, 0x40) X(NOFLSH, 0x80) X(TOSTOP, 0x100) X(ECHOCTL, 0x200) X(ECHOPRT, 0x400)       \
    X(ECHOKE, 0x800) X(FLUSHO, 0x1000) X(PENDIN, 0x4000) X(IEXTEN, 0x8000)                     \
    X(EXTPROC, 0x10000) X(VINTR, 0) X(VQUIT, 1) X(VERASE, 2) X(VKILL, 3) X(VEOF, 4)            \
    X(VTIME, 5) X(VMIN, 6) X(VSWTC, 7) X(VSTART, 8) X(VSTOP, 9) X(VSUSP, 10) X(VEOL, 11)       \
    X(VREPRINT, 12) X(VDISCARD, 13) X(VWERASE, 14) X(VLNEXT, 15) X(VEOL2, 16) X(TCSANOW, 0)    \
    X(TCSADRAIN, 1) X(TCSAFLUSH, 2)
// clang-format on
