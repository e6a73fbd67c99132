// A USB serial chip for the real-driver tier: a configfs gadget on the dummy controller with one
// FunctionFS function, which this process serves as a CP210x, a CH340/CH341 or a PL2303 would,
// so that the kernel's own cp210x, ch341 or pl2303 driver binds to it.
//
//   chips CHIP              CHIP: cp210x, ch341 or pl2303
//
// The far side of the chip's line is a pty: what the driver sends on bulk out comes out of its
// master, and what is written to its slave goes to the driver on bulk in. Every control request
// the function sees is told on standard output, before it is answered:
//   @ctl TYPE REQ VALUE INDEX LENGTH HEX     (HEX: the data out, or the answer in)
// and also @chip pty PATH, @chip up, @chip ev NAME (FunctionFS events), @chip sync IN OUT
// (the bytes carried so far on bulk in and bulk out).
// Standard input takes "ms BITS" (the modem lines the chip reports: CTS 1, DSR 2, RI 4, DCD 8),
// told on the interrupt endpoint where the chip has one, and "sync". The chip is unplugged by
// ending this process: FunctionFS then takes the gadget off the controller.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guest.h"

enum { CP210X, CH341, PL2303 };

static const struct chip {
    const char *name;
    const char *vendor, *product, *bcd;
} chips[] = {
    {"cp210x", "0x10c4", "0xea60", "0x0100"},
    {"ch341", "0x1a86", "0x7523", "0x0254"},
    // The gadget stack always reports bcdUSB 2.00; with bcdDevice 3.00 the driver takes the
    // chip for its TA type.
    {"pl2303", "0x067b", "0x2303", "0x0300"},
};

#define GADGET "/cfg/usb_gadget/linetap"

static int kind;
static int ep0 = -1, ep_in = -1, ep_out = -1, ep_int = -1, ptm = -1;

// What the chip holds: the last data of each request that sets something, for the requests
// that read it back.
static unsigned char regs[256];                                // ch341's and pl2303's registers
static unsigned char cp_baud[4];                               // cp210x SET_BAUDRATE
static uint16_t cp_line = 0x0800;                              // cp210x SET_LINE_CTL
static unsigned char cp_flow[16];                              // cp210x SET_FLOW
static uint16_t cp_mhs;                                        // cp210x SET_MHS, the lines as set
static unsigned char pl_line[7] = {0x80, 0x25, 0, 0, 0, 0, 8}; // pl2303 SET_LINE_REQUEST
static unsigned modem = 1 | 2 | 8;                             // CTS DSR DCD

static pthread_mutex_t int_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t int_cond = PTHREAD_COND_INITIALIZER;
static int int_pending;
// Bytes carried each way, for the tier's diagnostics.
static long long bytes_in, bytes_out;
static int out_state, out_errno; // bulk out: 1 in read, 2 writing to the pty; the last error

static void put(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, value, strlen(value)) < 0) {
        say("@chip fail %s %d", path, errno);
        exit(1);
    }
    close(fd);
}

static void gadget(void)
{
    const struct chip *c = &chips[kind];
    mkdir("/cfg", 0755);
    mount("none", "/cfg", "configfs", 0, NULL); // EBUSY after the first plug
    mkdir(GADGET, 0755);
    // A gadget still on the controller takes no new IDs.
    int fd = open(GADGET "/UDC", O_WRONLY);
    if (fd >= 0) {
        if (write(fd, "\n", 1) < 0 && errno != ENODEV)
            say("@chip note unbind %d", errno);
        close(fd);
    }
    put(GADGET "/idVendor", c->vendor);
    put(GADGET "/idProduct", c->product);
    put(GADGET "/bcdDevice", c->bcd);
    put(GADGET "/bcdUSB", "0x0200");
    mkdir(GADGET "/strings/0x409", 0755);
    put(GADGET "/strings/0x409/product", c->name);
    mkdir(GADGET "/configs/c.1", 0755);
    mkdir(GADGET "/functions/ffs.chip", 0755);
    if (symlink(GADGET "/functions/ffs.chip", GADGET "/configs/c.1/ffs.chip") < 0 &&
        errno != EEXIST) {
        say("@chip fail link %d", errno);
        exit(1);
    }
    mkdir("/ffs", 0755);
    mount("chip", "/ffs", "functionfs", 0, NULL);
}

#define LE16(x) ((x)&0xff), ((x) >> 8)
#define LE32(x) ((x)&0xff), (((x) >> 8) & 0xff), (((x) >> 16) & 0xff), ((x) >> 24)

static void descriptors(void)
{
    // One vendor interface with bulk in, bulk out and interrupt in, at full and high speed.
    // Each chip's requests reach the function whatever their recipient: cp210x reads its part
    // number from the device, ch341 and pl2303 send all their vendor requests there.
#define INTF 9, USB_DT_INTERFACE, 0, 0, 3, 0xff, 0, 0, 1
#define EP(addr, attr, size, interval) 7, USB_DT_ENDPOINT, addr, attr, LE16(size), interval
    static const unsigned char d[] = {
        LE32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2),
        LE32(20 + 2 * (9 + 3 * 7)),
        LE32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP),
        LE32(4),
        LE32(4),
        INTF,
        EP(0x81, USB_ENDPOINT_XFER_BULK, 64, 0),
        EP(0x02, USB_ENDPOINT_XFER_BULK, 64, 0),
        EP(0x83, USB_ENDPOINT_XFER_INT, 16, 1),
        INTF,
        EP(0x81, USB_ENDPOINT_XFER_BULK, 512, 0),
        EP(0x02, USB_ENDPOINT_XFER_BULK, 512, 0),
        EP(0x83, USB_ENDPOINT_XFER_INT, 16, 4),
    };
    _Static_assert(sizeof d == 20 + 2 * (9 + 3 * 7), "descriptor length");
    static const unsigned char s[] = {
        LE32(FUNCTIONFS_STRINGS_MAGIC),
        LE32(16 + 2 + 5),
        LE32(1),
        LE32(1),
        LE16(0x0409),
        'c',
        'h',
        'i',
        'p',
        0,
    };
    _Static_assert(sizeof s == 16 + 2 + 5, "strings length");
    ep0 = open("/ffs/ep0", O_RDWR);
    if (ep0 < 0 || write(ep0, d, sizeof d) < 0 || write(ep0, s, sizeof s) < 0) {
        say("@chip fail ep0 %d", errno);
        exit(1);
    }
    ep_in = open("/ffs/ep1", O_RDWR);
    ep_out = open("/ffs/ep2", O_RDWR);
    ep_int = open("/ffs/ep3", O_RDWR);
    if (ep_in < 0 || ep_out < 0 || ep_int < 0) {
        say("@chip fail ep %d", errno);
        exit(1);
    }
}

static void line_pty(void)
{
    ptm = posix_openpt(O_RDWR | O_NOCTTY);
    if (ptm < 0 || grantpt(ptm) < 0 || unlockpt(ptm) < 0) {
        say("@chip fail pty %d", errno);
        exit(1);
    }
    // Held open here, so that the master never reads the slave's hangup while the tier's side
    // comes and goes.
    int slave = open(ptsname(ptm), O_RDWR | O_NOCTTY);
    set_raw(slave);
    say("@chip pty %s", ptsname(ptm));
}

static void plug(void)
{
    DIR *d = opendir("/sys/class/udc");
    struct dirent *e;
    char udc[256] = "";
    while (d && (e = readdir(d)) != NULL)
        if (e->d_name[0] != '.')
            snprintf(udc, sizeof udc, "%s", e->d_name);
    if (d)
        closedir(d);
    if (!udc[0]) {
        say("@chip fail udc");
        exit(1);
    }
    put(GADGET "/UDC", udc);
    say("@chip up");
}

static void *bulk_out(void *arg)
{
    (void)arg;
    unsigned char buf[512];
    for (;;) {
        __atomic_store_n(&out_state, 1, __ATOMIC_RELAXED);
        ssize_t n = read(ep_out, buf, sizeof buf);
        if (n < 0)
            __atomic_store_n(&out_errno, errno, __ATOMIC_RELAXED);
        __atomic_store_n(&out_state, 2, __ATOMIC_RELAXED);
        if (n > 0) {
            write_all(ptm, buf, (size_t)n);
            __atomic_add_fetch(&bytes_out, n, __ATOMIC_RELAXED);
        } else if (n < 0 && errno != EINTR)
            usleep(10000); // the function is off the bus: wait for it to come back
    }
    return NULL;
}

static void *bulk_in(void *arg)
{
    (void)arg;
    unsigned char buf[512];
    for (;;) {
        ssize_t n = read(ptm, buf, sizeof buf);
        if (n > 0) {
            write_all(ep_in, buf, (size_t)n);
            __atomic_add_fetch(&bytes_in, n, __ATOMIC_RELAXED);
        } else if (n < 0 && errno != EINTR)
            usleep(10000);
    }
    return NULL;
}

// One status packet a change: the driver polls the endpoint all the time it is open, and a
// packet queued before it opens waits for it.
static void *interrupt_in(void *arg)
{
    (void)arg;
    for (;;) {
        pthread_mutex_lock(&int_lock);
        while (!int_pending)
            pthread_cond_wait(&int_cond, &int_lock);
        int_pending = 0;
        unsigned m = modem;
        pthread_mutex_unlock(&int_lock);
        unsigned char p[10] = {0};
        size_t n = 0;
        if (kind == CH341) {
            // Its modem status register, inverted, in the third byte.
            p[2] = (unsigned char)~m;
            n = 4;
        } else if (kind == PL2303) {
            // The UART state in the ninth byte: DCD 0x01, DSR 0x02, RI 0x08, CTS 0x80.
            p[8] = (unsigned char)((m & 8 ? 0x01 : 0) | (m & 2 ? 0x02 : 0) | (m & 4 ? 0x08 : 0) |
                                   (m & 1 ? 0x80 : 0));
            n = 10;
        }
        if (n)
            write_all(ep_int, p, n);
    }
    return NULL;
}

static void set_modem(unsigned m)
{
    pthread_mutex_lock(&int_lock);
    modem = m;
    // ch341 reads the same bits back from register 0x06.
    regs[0x06] = (unsigned char)~m;
    int_pending = 1;
    pthread_cond_signal(&int_cond);
    pthread_mutex_unlock(&int_lock);
}

static size_t answer_cp210x(const struct usb_ctrlrequest *r, unsigned char *a)
{
    switch (r->bRequest) {
    case 0xff: // VENDOR_SPECIFIC
        if (r->wValue == 0x370b) {
            a[0] = 0x02; // GET_PARTNUM: a CP2102
            return 1;
        }
        return 0;
    case 0x04: // GET_LINE_CTL
        a[0] = (unsigned char)cp_line;
        a[1] = (unsigned char)(cp_line >> 8);
        return 2;
    case 0x1d: // GET_BAUDRATE
        memcpy(a, cp_baud, 4);
        return 4;
    case 0x14: // GET_FLOW
        memcpy(a, cp_flow, 16);
        return 16;
    case 0x08: // GET_MDMSTS: DTR 0x01 RTS 0x02 CTS 0x10 DSR 0x20 RI 0x40 DCD 0x80
        a[0] = (unsigned char)((cp_mhs & 3) | (modem & 1 ? 0x10 : 0) | (modem & 2 ? 0x20 : 0) |
                               (modem & 4 ? 0x40 : 0) | (modem & 8 ? 0x80 : 0));
        return 1;
    }
    return 0;
}

static void took_cp210x(const struct usb_ctrlrequest *r, const unsigned char *d, size_t n)
{
    switch (r->bRequest) {
    case 0x03: cp_line = r->wValue; break;
    case 0x1e:
        if (n == 4)
            memcpy(cp_baud, d, 4);
        break;
    case 0x13:
        if (n == 16)
            memcpy(cp_flow, d, 16);
        break;
    case 0x07: // SET_MHS: the high byte says which of the low byte's lines to set
        cp_mhs = (uint16_t)((cp_mhs & ~(r->wValue >> 8)) | (r->wValue & (r->wValue >> 8)));
        break;
    }
}

static size_t answer_ch341(const struct usb_ctrlrequest *r, unsigned char *a)
{
    switch (r->bRequest) {
    case 0x5f: // version
        a[0] = 0x31;
        a[1] = 0x00;
        return 2;
    case 0x95: // read a pair of registers
        a[0] = regs[r->wValue & 0xff];
        a[1] = regs[r->wValue >> 8];
        return 2;
    }
    return 0;
}

static void took_ch341(const struct usb_ctrlrequest *r)
{
    if (r->bRequest == 0x9a) { // write a pair of registers
        regs[r->wValue & 0xff] = (unsigned char)r->wIndex;
        regs[r->wValue >> 8] = (unsigned char)(r->wIndex >> 8);
    }
}

static size_t answer_pl2303(const struct usb_ctrlrequest *r, unsigned char *a)
{
    if (r->bRequestType == 0xc0 && r->bRequest == 0x01) { // vendor read of register v & 0x7f
        a[0] = regs[r->wValue & 0x7f];
        return 1;
    }
    if (r->bRequestType == 0xa1 && r->bRequest == 0x21) { // GET_LINE_REQUEST
        memcpy(a, pl_line, 7);
        return 7;
    }
    return 0;
}

static void took_pl2303(const struct usb_ctrlrequest *r, const unsigned char *d, size_t n)
{
    if (r->bRequestType == 0x40 && r->bRequest == 0x01)
        regs[r->wValue & 0x7f] = (unsigned char)r->wIndex;
    else if (r->bRequestType == 0x21 && r->bRequest == 0x20 && n == 7)
        memcpy(pl_line, d, 7);
}

static void tell(const struct usb_ctrlrequest *r, const unsigned char *d, size_t n)
{
    char hex[2 * 256 + 1];
    for (size_t i = 0; i < n && i < 256; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    hex[2 * (n < 256 ? n : 256)] = 0;
    say("@ctl %02x %02x %04x %04x %u %s", r->bRequestType, r->bRequest, r->wValue, r->wIndex,
        r->wLength, hex);
}

// Every request is told before it is answered, and this loop reads standard input only between
// requests: "sync" therefore answers after every request the driver has had completed.
static void setup(const struct usb_ctrlrequest *r)
{
    unsigned char a[4096];
    size_t len = r->wLength < sizeof a ? r->wLength : sizeof a;
    if (r->bRequestType & USB_DIR_IN) {
        memset(a, 0, len);
        size_t n = kind == CP210X  ? answer_cp210x(r, a)
                   : kind == CH341 ? answer_ch341(r, a)
                                   : answer_pl2303(r, a);
        // Reads the chip has no answer for get zeros, as long as asked.
        if (n == 0 || n > len)
            n = len;
        tell(r, a, n);
        write_all(ep0, a, n);
        return;
    }
    ssize_t n = read(ep0, a, len);
    if (n < 0)
        n = 0;
    if (kind == CP210X)
        took_cp210x(r, a, (size_t)n);
    else if (kind == CH341)
        took_ch341(r);
    else
        took_pl2303(r, a, (size_t)n);
    tell(r, a, (size_t)n);
}

static void ep0_event(void)
{
    static const char *names[] = {"bind",  "unbind",  "enable", "disable",
                                  "setup", "suspend", "resume"};
    struct usb_functionfs_event e;
    ssize_t n = read(ep0, &e, sizeof e);
    if (n < (ssize_t)sizeof e)
        return;
    if (e.type == FUNCTIONFS_SETUP) {
        setup(&e.u.setup);
        return;
    }
    say("@chip ev %s", e.type < 7 ? names[e.type] : "?");
    if (e.type == FUNCTIONFS_ENABLE)
        set_modem(modem);
}

static void command(char *line)
{
    if (!strncmp(line, "ms ", 3))
        set_modem((unsigned)strtoul(line + 3, NULL, 16));
    else if (!strcmp(line, "sync"))
        say("@chip sync %lld %lld %d %d", __atomic_load_n(&bytes_in, __ATOMIC_RELAXED),
            __atomic_load_n(&bytes_out, __ATOMIC_RELAXED),
            __atomic_load_n(&out_state, __ATOMIC_RELAXED),
            __atomic_load_n(&out_errno, __ATOMIC_RELAXED));
}

int main(int argc, char **argv)
{
    for (kind = 0; argc == 2 && kind < 3 && strcmp(argv[1], chips[kind].name); kind++)
        ;
    if (argc != 2 || kind == 3) {
        fprintf(stderr, "usage: chips cp210x|ch341|pl2303\n");
        return 2;
    }
    // Standard output is the init's pipe: once the init is gone, so is the chip.
    guest_out_lost_exits = 1;
    regs[0x06] = (unsigned char)~modem;
    gadget();
    descriptors();
    line_pty();
    pthread_t t;
    pthread_create(&t, NULL, bulk_out, NULL);
    pthread_create(&t, NULL, bulk_in, NULL);
    pthread_create(&t, NULL, interrupt_in, NULL);
    plug();
    static struct lines from_init;
    for (;;) {
        struct pollfd p[2] = {{ep0, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[0].revents & POLLIN)
            ep0_event();
        if ((p[1].revents & (POLLIN | POLLHUP)) && read_lines(0, &from_init, command) <= 0)
            return 0;
    }
}
