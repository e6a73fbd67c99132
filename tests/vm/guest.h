// What the guests' programs (init.c, suite_init.c, chips.c) share: the line to the host, one
// message a line, the commands it brings, and the guest's first mounts. Compiled into each.
#pragma once
#include <stddef.h>
#include <sys/types.h>

// Where say() and send_all() write: the guest console port, or a pipe to the init.
extern int guest_out;
// Set: a message that cannot be written ends the process (the init that reads it is gone).
extern int guest_out_lost_exits;

long long now_us(void); // CLOCK_MONOTONIC
// Writes all of it, waiting while a non-blocking descriptor is full; -1 on an error.
int write_all(int fd, const void *p, size_t n);
void send_all(const char *p, size_t n);
// One line, in one write when it fits in the pipe at once.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "HEAD HEX" lines of at most 1024 bytes each.
void say_hex(const char *head, const unsigned char *p, size_t n);
void set_raw(int fd); // raw, and CLOCAL: no carrier to wait for

// The commands from the host, one a line (a CR before the newline is dropped).
struct lines {
    char buf[8192];
    size_t have;
};
// Reads once from fd and hands each whole line to take; returns what read() returned.
ssize_t read_lines(int fd, struct lines *l, void (*take)(char *line));

// /proc, /sys, /dev and /dev/pts, and descriptors 0 to 2 taken by /dev/null.
void guest_mounts(void);
// The channel to the host, raw and non-blocking: the guest console port, or where the kernel
// command line puts it (linetap_ctl=PATH), after the modules its driver needs
// (linetap_ctl_modules=A.ko,B.ko). Sets guest_out; -1 when it cannot be opened.
int open_ctl(void);
