// Shared declarations of linetap's three units.
#pragma once

#include <cstddef>
#include <termios.h>

// The six line settings; the character settings hold the very character the user typed.
struct line_state {
    int baud;
    unsigned char data_bits;
    char parity;
    unsigned char stop_bits;
    char flow_control;
    char echo;
};

// linetap.cpp
extern line_state curr_state;
extern int pf;
extern struct termios pots;
extern struct termios sots;
[[noreturn]] void usage(const char *msg);
[[noreturn]] void cleanup_termios(int sig);
void display_state();
void init_comm();
void init_stdin(struct termios *t);
void write_all(int fd, const char *buf, size_t len);

// mux.cpp
void mux_loop(int fd);
void write_line(int fd, const char *buf, size_t len);
void drain_line(int fd, bool patient);

// menu.cpp
void cook_buf(int fd, char *buf, int len, int *menu_active);
