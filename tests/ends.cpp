#include "ends.h"

#include "flood.h"
#include "harness.h"
#include "texts.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <thread>

namespace harness
{

const std::vector<int> end_signals = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

std::string signal_name(int sig)
{
    if (sig == 0)
        return "menu_exit";
    if (sig >= 32 && sig < SIGRTMIN)
        return "RESERVED_" + std::to_string(sig);
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return "RTMIN_" + std::to_string(sig - SIGRTMIN);
    const char *name = sigabbrev_np(sig);
    return name ? name : std::to_string(sig);
}

namespace
{

// The record a terminal had before the program changed it, as the recorder saw it read.
const Call *first_read(const std::vector<Call> &calls, const std::function<bool(const Call &)> &on)
{
    for (const Call &c : calls)
        if (c.name == "tcgetattr" && c.has_record && on(c))
            return &c;
    return nullptr;
}

} // namespace

void expect_end_sequence(const Session &r, const EndCheck &e)
{
    if (e.keys_left >= 0) {
        EXPECT_EQ(pending(r.con_slave()), e.keys_left) << "unread keys in the console afterwards";
    }
    if (preload_reaches()) {
        std::vector<Call> calls = r.calls();
        const Call *pots = first_read(calls, [&](const Call &c) { return c.path == r.dev_path(); });
        ASSERT_TRUE(pots) << "the program never read the device's record";
        const Call *sots = nullptr;
        if (e.console_saved) {
            for (const Call &k : calls)
                if (!sots && k.name == "tcgetattr" && k.fd == 0)
                    sots = &k;
            ASSERT_TRUE(sots) << "the program never read the console's record";
            EXPECT_EQ(sots->has_record, e.console_terminal);
            if (sots->has_record) {
                EXPECT_EQ(differences(r.console_before(), sots->rec), "")
                    << "the console as the program found it";
            }
        }
        // The last calls: the device's input dropped and its record put back; then, where the
        // console is the program's, what it is still being typed dropped while it comes, its
        // record put back and what it holds unread dropped.
        size_t at = calls.size();
        while (at > 0 && !(calls[at - 1].name == "tcsetattr" && calls[at - 1].fd == pots->fd))
            at--;
        ASSERT_GE(at, 2u) << "the device's record never put back";
        const Call &flush = calls[at - 2], &dev = calls[at - 1];
        EXPECT_EQ(flush.name, "tcflush");
        EXPECT_EQ(flush.fd, pots->fd);
        EXPECT_EQ(flush.queue, 0) << "TCIFLUSH: the device's unread input";
        EXPECT_EQ(dev.path, r.dev_path());
        EXPECT_EQ(dev.act, 0) << "TCSANOW";
        EXPECT_EQ(differences(pots->rec, dev.rec), "") << "the device's start-up record given back";
        const std::vector<Call> console(calls.begin() + static_cast<long>(at), calls.end());
        auto flushes_keys = [](const Call &c) {
            return c.name == "tcflush" && c.fd == 0 && c.queue == 0;
        };
        if (e.console_saved) {
            ASSERT_GE(console.size(), 3u) << "the console's end";
            for (size_t i = 0; i + 2 < console.size(); i++)
                EXPECT_TRUE(flushes_keys(console[i]))
                    << "TCIFLUSH while the keys come: " << console[i].name;
            const Call &con = console[console.size() - 2];
            EXPECT_EQ(con.name, "tcsetattr");
            EXPECT_EQ(con.fd, 0);
            EXPECT_EQ(con.act, 0) << "TCSANOW";
            if (sots->has_record) {
                EXPECT_EQ(differences(sots->rec, con.rec), "")
                    << "the console's start-up record given back";
            }
            EXPECT_TRUE(flushes_keys(console.back())) << "TCIFLUSH: what the console holds unread";
        } else {
            EXPECT_EQ(console.size(), 0u) << "the console is left alone";
        }
        if (e.device_there) {
            EXPECT_EQ(differences(pots->rec, get_termios(r.dev_slave())), "")
                << "the device afterwards";
        }
    }
    if (e.device_there) {
        EXPECT_EQ(differences(r.device_before(), get_termios(r.dev_slave())), "")
            << "the device afterwards";
    }
    if (e.console_saved && e.console_there) {
        EXPECT_EQ(differences(r.console_before(), get_termios(r.con_slave())), "")
            << "the console afterwards";
        if (e.console_terminal)
            expect_console_restored(r);
    }
}

struct Stage {
    Session &r;
    std::mt19937 rnd;
    bool exact; // the first point of the moment, with no random wait before the signal
    std::optional<flood::Pump> remote, console;
    std::string out_flood;                // a prefix of it (sent over and over) may pass first
    std::string out;                      // then standard output holds exactly these bytes
    std::optional<termios> shell_console; // the console's record the shell set meanwhile
};

namespace
{

const std::string T = "\x14"; // Ctrl+T

void started(Stage &s) { ASSERT_TRUE(s.r.wait_ready()); }

void paused_console(Options &o, int)
{
    // Ctrl+S: the console takes no output, so the prompt's write blocks.
    o.setup = [](int, int con) { tcflow(con, TCOOFF); };
    o.stderr_to_pty = true;
}

void prompt_blocked(Stage &s)
{
    ASSERT_TRUE(s.r.wait_device_programmed());
    // The sweep also lands between the line's programming and the blocked write.
    if (s.exact || s.rnd() % 2) {
        ASSERT_TRUE(s.r.wait_state('S')) << "blocked in the prompt's write";
    }
}

void raised_at_the_switch(Options &o, int sig)
{
    o.preload = flood::shim();
    o.env = {"LINETAP_FAULTS_RAISE=" + std::to_string(sig)};
}

void quit_after_the_restore(Options &o, int)
{
    // Ctrl+\ typed the moment the console has its signal keys back.
    o.preload = flood::shim();
    o.env = {"LINETAP_FAULTS_RAISE_LAST=" + std::to_string(SIGQUIT)};
}

void blocked_ends(Options &o, int) { o.blocked = end_signals; }

void in_the_background(Options &o, int) { o.job = Options::Job::background; }

void as_a_job(Options &o, int) { o.job = Options::Job::foreground; }

void busy(Stage &s)
{
    ASSERT_TRUE(s.r.wait_ready());
    const unsigned seed = s.rnd();
    s.out_flood = flood::bytes(1 << 15, seed);
    s.remote.emplace(s.r.dev_master(), s.out_flood, true);
    s.console.emplace(s.r.con_master(), flood::bytes(1 << 15, seed + 1, true), true);
    size_t some = s.exact ? 0 : s.rnd() % (1u << 16);
    ASSERT_TRUE(s.r.out().until([&](const std::string &got) { return got.size() > some; }, 60s));
}

void menu_open(Stage &s)
{
    ASSERT_TRUE(s.r.wait_ready());
    // The remote sends while the menu opens; once it is open, what the remote sends waits
    // unread in the device.
    s.out_flood = flood::bytes(2000, s.rnd());
    s.remote.emplace(s.r.dev_master(), s.out_flood);
    const std::pair<std::string, std::string> roads[] = {
        {T, MAIN}, {T + "2", MAIN + BAUD}, {T + "4", MAIN + PARITY}, {T + "7", MAIN + ECHO_}};
    const auto &road = roads[s.exact ? 0 : s.rnd() % 4];
    s.r.type(road.first);
    s.out = road.second;
    const std::string &screen = road.second;
    ASSERT_TRUE(s.r.out().until(
        [&](const std::string &got) {
            return got.size() >= screen.size() &&
                   got.compare(got.size() - screen.size(), screen.size(), screen) == 0;
        },
        20s));
    ASSERT_TRUE(s.r.wait_for([&] { return s.remote->done(); }, "the remote's bytes sent"));
    const std::string held = "not yet read";
    s.r.remote(held);
    const size_t shown = s.r.out().now().size() - screen.size();
    const int unread = static_cast<int>(s.out_flood.size() - shown + held.size());
    ASSERT_EQ(wait_pending(s.r.dev_slave(), unread), unread) << "the device's unread input";
}

void stopped_at_the_switch(Stage &s)
{
    ASSERT_TRUE(s.r.wait_state('T', 20s)) << "stopped by SIGTTOU";
    // A line typed for the shell meanwhile is the shell's: the end leaves it in the console.
    s.r.type("ls\n");
    ASSERT_EQ(wait_pending(s.r.con_slave(), 3), 3);
}

// The shell's line editor's mode (bash: -icrnl -icanon -echo).
termios shells_mode(const termios &from)
{
    termios editor = from;
    editor.c_iflag &= ~tcflag_t(ICRNL);
    editor.c_lflag &= ~tcflag_t(ICANON | ECHO);
    editor.c_cc[VMIN] = 1;
    editor.c_cc[VTIME] = 0;
    return editor;
}

void shell_edits_meanwhile(Stage &s)
{
    ASSERT_TRUE(s.r.wait_state('T', 20s)) << "stopped by SIGTTOU";
    // The shell's line editor takes the console into its own mode (bash: -icrnl -icanon
    // -echo): a record put back now would become the shell's own.
    termios editor = shells_mode(get_termios(s.r.con_slave()));
    ASSERT_EQ(tcsetattr(s.r.con_slave(), TCSANOW, &editor), 0);
    s.shell_console = editor;
}

void stopped_with_the_shell_in_front(Stage &s)
{
    ASSERT_TRUE(s.r.wait_ready());
    kill(s.r.pid(), SIGSTOP);
    ASSERT_TRUE(s.r.wait_state('T'));
    ASSERT_TRUE(s.r.console_to(false));
    const termios editor = shells_mode(cooked_console());
    ASSERT_EQ(tcsetattr(s.r.con_slave(), TCSANOW, &editor), 0);
    s.shell_console = editor;
    s.r.type("ls\n");
    ASSERT_EQ(wait_pending(s.r.con_slave(), 3), 3);
}

void stopped_and_continued(Stage &s)
{
    ASSERT_TRUE(s.r.wait_ready());
    s.out_flood = flood::bytes(1 << 15, s.rnd());
    s.remote.emplace(s.r.dev_master(), s.out_flood, true);
    kill(s.r.pid(), SIGSTOP);
    ASSERT_TRUE(s.r.wait_state('T', 20s));
    termios cooked = cooked_console();
    tcsetattr(s.r.con_slave(), TCSANOW, &cooked); // the shell takes the console back
    kill(s.r.pid(), SIGCONT);
}

void no_controlling_terminal(Options &o, int) { o.no_ctty = true; }

void stopped_with_keys_typed(Stage &s)
{
    ASSERT_TRUE(s.r.wait_ready());
    kill(s.r.pid(), SIGSTOP);
    ASSERT_TRUE(s.r.wait_state('T'));
    // Typed for the board, never read: a shell that reads the console next must not run them.
    s.r.type("echo typed for the board\n");
    ASSERT_EQ(wait_pending(s.r.con_slave(), 25), 25);
}

void line_stopped(Stage &s)
{
    ASSERT_TRUE(s.r.wait_ready());
    ASSERT_TRUE(s.r.stop_line());
    // The menu's answer shows that the keys before it have been read: they are held.
    s.r.type(flood::keys(1 + s.rnd() % 4000, s.rnd()) + T + "9");
    ASSERT_TRUE(s.r.out().starts(MAIN + LEAVING, 10s)) << "the menu answers on a stopped line";
    // More keys on their way while the signal comes, up to past the bound of what is held;
    // without signal keys, which the console given back could still take from its queue.
    s.r.type(flood::bytes(s.rnd() % 3000, s.rnd(), true));
}

void held_full(Stage &s)
{
    ASSERT_TRUE(s.r.wait_ready());
    ASSERT_TRUE(s.r.stop_line());
    s.r.type(flood::keys(4097 + s.rnd() % 3000, s.rnd()));
}

using Send = Moment::Send;
const EndCheck whole; // the whole sequence, no key left
const EndCheck typing_goes_on{true, true, true, true, -1};
const EndCheck device_only{true, true, true, false, 0}; // the console was never the program's
// and the shell's line stays in it (or the program had saved its record, but the console is
// the shell's at the end)
const EndCheck shells_line{true, true, true, false, 3};

} // namespace

// Each moment is run once with every end signal, at its first point (signals_test). Those
// marked for the sweep are run 50 times with every end signal, at random points (load_test;
// held_full with the menu's exit too): seven of the fourteen, 29 sweeps, about 90 s on two cores.
// Left out of the sweep: the moments whose point is fixed (the fault shim sends the signal, or
// nothing races there: idle, a blocked mask, a stop with keys typed or the shell in front) and the
// shell's mode in the background, whose timing is the background stop's, which the sweep runs.
const std::vector<Moment> moments = {
    // what, sweep, flow, prepare, bring, send,
    //     status, out, err_checked, device_checked, device_unread, end, limit
    // Relaying, idle.
    {"relaying", false, 'n', nullptr, started, Send::kill, 0, "", true, true, 0, whole, 30s},
    // Floods both ways, at a random point of them.
    {"busy", true, 'n', nullptr, busy, Send::kill, 0, "", true, false, -1, typing_goes_on, 30s},
    // The main menu or a submenu open (out: its screen); the device's input not yet read is
    // dropped.
    {"menu_open", true, 'n', nullptr, menu_open, Send::kill, 0, "", true, true, 0, whole, 30s},
    // The prompt's write blocked on a paused console, the line already programmed.
    {"startup_blocked", true, 'n', paused_console, prompt_blocked, Send::kill, 0, "", false, true,
     0, device_only, 30s},
    // The fault shim sends it the moment the console is in relay mode.
    {"at_the_switch", false, 'n', raised_at_the_switch, nullptr, Send::by_itself, 0, "", true, true,
     0, whole, 30s},
    // And a Ctrl+\ right after the console's restore must not turn the end into a kill.
    {"quit_after_the_restore", false, 'n', quit_after_the_restore, started, Send::kill, 0, "", true,
     true, 0, whole, 30s},
    // Started with the end signals blocked in the mask it inherits.
    {"blocked_by_the_parent", false, 'n', blocked_ends, started, Send::kill, 0, "", true, true, 0,
     whole, 30s},
    // `linetap ... &`: stopped at the switch by SIGTTOU; `kill %1` sends it with SIGCONT.
    {"stopped_in_the_background", true, 'n', in_the_background, stopped_at_the_switch,
     Send::kill_then_continue, 0, "", true, true, 0, shells_line, 30s},
    // The same while the shell's line editor has the console in its own mode.
    {"background_in_the_shells_mode", false, 'n', in_the_background, shell_edits_meanwhile,
     Send::kill_then_continue, 0, "", true, true, 0, device_only, 30s},
    // Stopped after the switch, the shell in front in its own mode with a line typed for it;
    // `kill %1`: the end leaves the console to the shell, mode and line.
    {"stopped_with_the_shell_in_front", false, 'n', as_a_job, stopped_with_the_shell_in_front,
     Send::kill_then_continue, 0, "", true, true, 0, shells_line, 30s},
    // Just continued after a stop, the remote sending.
    {"stopped_and_continued", true, 'n', as_a_job, stopped_and_continued, Send::kill, 0, "", true,
     false, -1, whole, 30s},
    // `setsid -w linetap ...`: the console is no controlling terminal; keys typed while it is
    // stopped are still there at the end, which a continue brings.
    {"without_a_controlling_terminal", false, 'n', no_controlling_terminal, stopped_with_keys_typed,
     Send::kill_then_continue, 0, "", true, true, 0, whole, 30s},
    // The remote's XOFF holds typed keys back, more on their way: the end must not wait for a
    // line that takes nothing (it gives up after half a second) and sends nothing.
    {"line_stopped", true, 's', nullptr, line_stopped, Send::kill, 0, MAIN + LEAVING, true, true, 0,
     whole, 20s},
    // A paste beyond the bound of what is held, into a stopped line.
    {"held_full", true, 's', nullptr, held_full, Send::kill, 0, "", true, true, 0, whole, 20s},
};

const Moment &moment(const std::string &what)
{
    for (const Moment &m : moments)
        if (what == m.what)
            return m;
    throw std::invalid_argument("no moment " + what);
}

namespace
{

bool repeats(const std::string &got, const std::string &pattern)
{
    for (size_t i = 0; i < got.size(); i++)
        if (pattern.empty() || got[i] != pattern[i % pattern.size()])
            return false;
    return true;
}

// got is a prefix of the flood (sent over and over), then exactly then.
void expect_flood_then(const std::string &got, const std::string &flood, const std::string &then,
                       const char *what)
{
    if (flood.empty()) {
        EXPECT_EQ(hex(got), hex(then)) << what;
        return;
    }
    const bool ends =
        got.size() >= then.size() && got.compare(got.size() - then.size(), then.size(), then) == 0;
    EXPECT_TRUE(ends) << what << " ends with [" << hex(then)
                      << "]: " << flood::first_difference(got, then);
    if (ends) {
        const std::string passed = got.substr(0, got.size() - then.size());
        EXPECT_TRUE(repeats(passed, flood))
            << what << ": what passed before the end is the flood's start, "
            << flood::first_difference(passed, flood);
    }
}

} // namespace

void end_at(const Moment &m, int sig, unsigned seed, const std::function<void(Session &)> &send)
{
    Options o;
    o.args = line_args("{dev}", "9600", "8", "n", "1", std::string(1, m.flow));
    if (m.prepare)
        m.prepare(o, sig);
    Session r(o);
    Stage s{r, std::mt19937(seed), seed == 0, {}, {}, "", m.out, {}};
    if (m.bring)
        m.bring(s);
    if (::testing::Test::HasFatalFailure())
        return;
    if (!s.exact)
        std::this_thread::sleep_for(std::chrono::microseconds(s.rnd() % 15000));
    if (send)
        send(r);
    else if (sig == 0)
        r.type(T + "8");
    else if (m.send != Send::by_itself)
        kill(r.pid(), sig);
    if (!send && m.send == Send::kill_then_continue)
        kill(r.pid(), SIGCONT);
    // Keys still come while the end begins, and then stop: a paste that never pauses holds every
    // end for the whole of the console's discard (ends_test's PasteAtTheEnd has that bound).
    if (s.console) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.exact ? 100 : s.rnd() % 400));
        s.console->stop();
    }
    // The sweep's runs share the machine ten at a time; one run alone ends well within 10 s.
    EXPECT_EQ(r.wait_exit(s.exact ? std::min(m.limit, std::chrono::milliseconds(10s)) : m.limit),
              m.status);
    if (s.remote)
        s.remote->stop();
    if (s.console)
        s.console->stop();

    // The menu's exit shows the main menu and ends its line.
    expect_flood_then(r.out().all(), s.out_flood, s.out + (sig == 0 ? MAIN + "\n" : ""),
                      "standard output");
    if (m.err_checked) {
        EXPECT_EQ(r.err().all(), prompt + banner(9600, '8', 'n', '1', m.flow, 'n'))
            << "standard error: nothing after the start-up texts";
    }
    if (m.device_checked) {
        EXPECT_TRUE(
            r.wait_for([&] { return pending(r.dev_master()) == 0; }, "the device's bytes read"));
        EXPECT_EQ(hex(r.device().now()), "") << "the device";
    }
    if (m.device_unread >= 0) {
        EXPECT_EQ(pending(r.dev_slave()), m.device_unread) << "the device's unread input";
    }
    if (!m.end.console_saved) {
        EXPECT_EQ(
            differences(s.shell_console.value_or(r.console_before()), get_termios(r.con_slave())),
            "")
            << "the console as the shell had it";
    }
    expect_end_sequence(r, m.end);
}

} // namespace harness
