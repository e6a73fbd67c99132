/* The kernel's termios2 records for the tests: <asm/termbits.h> cannot share a unit with the
 * C library's <termios.h>, so this unit includes only the kernel's. powerpc has no termios2:
 * its termios carries the free rates itself. */
#include <asm/termbits.h>
#include <sys/ioctl.h>

#ifndef TCGETS2
#define termios2 termios
#define TCGETS2 TCGETS
#define TCSETS2 TCSETS
#endif

int linetap_get_speeds2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    *cflag = t.c_cflag;
    *ispeed = t.c_ispeed;
    *ospeed = t.c_ospeed;
    return 0;
}

/* Both rates as free numbers (BOTHER), the rest of the record as it is. */
int linetap_set_speeds2(int fd, unsigned ispeed, unsigned ospeed)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    t.c_cflag &= ~(tcflag_t)(CBAUD | CIBAUD);
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = ispeed;
    t.c_ospeed = ospeed;
    return ioctl(fd, TCSETS2, &t);
}
