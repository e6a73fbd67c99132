// The ends of a connected run, for every suite: the signals that end it in order, one name per
// signal for the cases, the sequence every end goes through, and the moments an end signal may
// meet, each with what an end there must leave.
#pragma once

#include "harness.h"

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace harness
{

// The signals that end a run in order: both terminals back, exit status 0.
extern const std::vector<int> end_signals;

// A signal's name as the cases carry it: "HUP", "RTMIN_0" (from SIGRTMIN up), "RESERVED_32"
// (those the C library keeps for itself); 0, the menu's exit item, is "menu_exit".
std::string signal_name(int sig);
// The case name of a test whose parameter is a signal.
struct SignalCase {
    template <class Info> std::string operator()(const Info &i) const
    {
        return test_name(signal_name(i.param));
    }
};

// What the end sequence has to work with.
struct EndCheck {
    bool console_terminal = true; // standard input is the console (not a file)
    bool console_there = true;    // the console's master is still open at the end
    bool device_there = true;     // the device's likewise
    // The program had saved the console's record: not while start-up output was blocked, nor
    // stopped in the background before its switch, where the console stays as others left it.
    bool console_saved = true;
    int keys_left = 0; // unread keys the console holds afterwards; -1: not told
};

// What every end does, in order: unread device input dropped (tcflush TCIFLUSH), the device's
// start-up record put back, then the console's, and what the console holds unread dropped;
// and the terminals hold those records afterwards. Without the recorder, the records read back.
void expect_end_sequence(const Session &r, const EndCheck &e = EndCheck());

// A run on its way to a moment: what it has set going, for the checks after the end.
struct Stage;

// A moment an end signal may meet: how to bring the program there, how the signal comes, and
// what an end there must leave.
struct Moment {
    const char *what;
    bool sweep; // also run 50 times, at random points of the moment, in the load suite
    char flow;  // the line's flow control, -f: 'n', or 's' for a line the remote can stop
    void (*prepare)(Options &o, int sig); // before the start; may be null
    void (*bring)(Stage &s);              // once started
    enum class Send { kill, kill_then_continue, by_itself } send;
    // What the end leaves: the exit status; standard output exactly, after a prefix of what
    // the remote sent where it sent a flood; standard error exactly the prompt and the banner,
    // where it is a pipe; the device's bytes exactly, where the remote sends nothing after the
    // end (given back its own record, the device echoes what comes); the unread bytes left on
    // the device and in the console (-1: not told, as a flood goes on); and the end sequence.
    // The console's record afterwards is the start-up one, or the shell's where the shell
    // changed it meanwhile.
    int status;
    std::string out;
    bool err_checked;
    bool device_checked;
    int device_unread;
    EndCheck end;
    std::chrono::milliseconds limit;
};

extern const std::vector<Moment> moments;
const Moment &moment(const std::string &what);
// The case name of a test whose parameter is (moment, signal).
struct MomentCase {
    template <class Info> std::string operator()(const Info &i) const
    {
        return test_name(std::string(moments[std::get<0>(i.param)].what) + "_" +
                         signal_name(std::get<1>(i.param)));
    }
};

// One run: brings the program to the moment, at a point drawn from seed (0: the first point,
// at once), ends it with sig (0: the menu's exit) or by send when given, and checks what the
// moment says the end leaves.
void end_at(const Moment &m, int sig, unsigned seed,
            const std::function<void(Session &)> &send = nullptr);

} // namespace harness
