// Shared declarations of linetap's three units.
//
// The state a run keeps. The signal handlers read only what a flag says is whole; each
// variable's meaning is where it is defined.
//
// linetap.cpp:
// variable          | written by                  | read by a handler     | guarded by
// pf                | main, before the handlers   | cleanup_termios       | set once
// pots (pots2)      | main, before the handlers   | cleanup_termios       | set once
// curr_state        | main; the menu, each key    | cleanup_termios (the  | none: the rate is
//                   |                             |   rate, in drain_line)|   one int
// sots              | save_console                | cleanup_termios       | console_saved
// rots              | save_console                | resume_relay,         | relay_built
//                   |                             |   key_or_signal       |
// console_saved,    | save_console, once its      | cleanup_termios,      | sig_atomic_t,
//   relay_built     |   record is whole           |   resume_relay        |   after a fence
// console_away      | the relay, resume_relay,    | key_or_signal         | sig_atomic_t
//                   |   key_or_signal             |                       |
// signal_key        | key_or_signal; the relay    | none                  | sig_atomic_t
//                   |   takes it                  |                       |
// output_failure    | output_ends_run, before the | cleanup_termios       | written before
//                   |   end that reads it         |                       |   the end
//
// mux.cpp:
// variable          | written by                  | read by a handler     | guarded by
// held, held_len    | hold, flush_held            | drain_line            | held_len set last
// held_busy         | flush_held                  | drain_line            | -
// shown, shown_len  | write_out, flush_shown      | drain_line            | shown_len set last
// shown_busy        | flush_shown                 | drain_line            | -
// shown_fd, line_fd | mux_loop, at its start      | drain_line            | set before the relay
// line_moved,       | line_moved_now,             | drain_line, for       | -
//   queue_looked,   |   queue_shrank              |   queue_shown         |
//   queue_look_at   |                             |                       |
// queue_shown       | queued                      | drain_line            | -
// dropping,         | hold, the loop, the drop    | no                    | -
//   keys_quiet      |   rule                      |                       |
// input_over,       | the loop, at the console's  | drain_line            | set before the loop
//   input_ended,    |   end                       |                       |   returns
//   keys_ended      |                             |                       |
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
// 0, or the key (0x03, 0x1c, 0x1a) that a SIGINT, SIGQUIT or SIGTSTP raised from the console
// stood for while relay mode was not back yet; the relay hands it on as typed.
extern volatile sig_atomic_t signal_key;
[[noreturn]] void usage(const char *msg);
[[noreturn]] void cleanup_termios(int sig);
void display_state();
void init_comm();
void init_stdin(struct termios *t);
bool write_all(int fd, const char *buf, size_t len);
// Whether a failed write to standard output ends the run; the end then says why, with status 1.
bool output_ends_run(int err);
// Whether the console is the program's: its foreground is this program's group, or it has no
// foreground to ask.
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
