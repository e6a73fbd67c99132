// Shared declarations of linetap's three units.
//
// The state a run keeps. linetap.cpp: pf, the device; pots (and pots2, where the device's rates
// need the kernel's termios2 record), the device's settings as found, put back at every end;
// curr_state, the six settings, which every menu key applies to the device again; sots, the
// console's settings as found, and console_saved once it holds them; rots, the console's relay
// mode, and relay_built once it is whole. The signal handlers read only what a flag says is
// whole: cleanup_termios reads pf, pots or pots2, sots once console_saved is set, curr_state's
// rate (to size the wait for a stalled line) and, through drain_line, the rows below marked so;
// resume_relay reads rots once relay_built is set, and sets console_away.
//
// mux.cpp (each one's meaning where it is defined):
// variable                 | written by                 | read by a handler | guarded by
// held, held_len           | hold, flush_held           | drain_line        | held_len set last
// held_busy                | flush_held                 | drain_line        | -
// shown, shown_len         | write_out, flush_shown     | drain_line        | shown_len set last
// shown_busy               | flush_shown                | drain_line        | -
// shown_fd, line_fd        | mux_loop, at its start     | drain_line        | set before the relay
// line_moved, queue_looked | line_moved_now,            | drain_line, for   | -
//   queue_look_at          |   queue_shrank             |   queue_shown     |
// queue_shown              | queued                     | drain_line        | -
// dropping, keys_quiet     | hold, the loop, drop rule  | no                | -
// input_over, input_ended, | the loop, at the console's | drain_line        | set before the loop
//   keys_ended             |   end                      |                   |   returns
#pragma once

#include <csignal>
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
// Set by a continue in the background: keys are not read until one in the foreground.
extern volatile sig_atomic_t console_away;
// 0, or the key (0x03, 0x1c or 0x1a) that a SIGINT, SIGQUIT or SIGTSTP the kernel raised from
// the console stood for while relay mode was not back yet.
extern volatile sig_atomic_t signal_key;
[[noreturn]] void usage(const char *msg);
[[noreturn]] void cleanup_termios(int sig);
void display_state();
void init_comm();
void init_stdin(struct termios *t);
bool write_all(int fd, const char *buf, size_t len);
// Whether a failed write to standard output ends the run; the end then says why, with status 1.
bool output_ends_run(int err);
// Whether the console's foreground is this program's (or the console has none to ask).
bool console_ours();
// The console is the program's again (a fg that sent no continue): relay mode goes back on.
void console_back();

// mux.cpp
void mux_loop(int fd);
void write_line(int fd, const char *buf, size_t len);
// Bytes for standard output, behind the board's that wait for a paused console; false and
// errno when it takes no more.
bool write_out(const char *buf, size_t len);
void drain_line(int fd, bool patient);

// menu.cpp
void cook_buf(int fd, char *buf, int len, int *menu_active);
