// The relay between the console and the device.
#include "linetap.h"

#include <cerrno>
#include <sys/select.h>
#include <unistd.h>

// An interrupted or empty non-blocking read is no end of input.
static bool ended(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

void mux_loop(int fd)
{
    char buf[1024];
    ssize_t n = 0;
    int done = 0;
    int menu_active = 0;
    fd_set watched;

    while (!done) {
        FD_ZERO(&watched);
        FD_SET(0, &watched);
        // While the menu is open the device is not read; left in the set, its pending
        // input would wake the loop at once, over and over.
        if (!menu_active)
            FD_SET(fd, &watched);
        if (select(fd + 1, &watched, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!menu_active && FD_ISSET(fd, &watched)) {
            n = read(fd, buf, sizeof buf);
            if (n > 0)
                write_all(1, buf, static_cast<size_t>(n));
            else if (ended(n))
                done = 1;
        }
        if (FD_ISSET(0, &watched)) {
            n = read(0, buf, sizeof buf);
            if (n > 0)
                cook_buf(fd, buf, static_cast<int>(n), &menu_active);
            else if (ended(n))
                done = 1;
        }
    }
}
