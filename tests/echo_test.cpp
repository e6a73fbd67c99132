// Echo, l, r or n: what the console shows of the keys typed, what the device sends back to the
// remote system, and the two records that make it so, from the command line and after the
// menu's Set Echo Settings. The console's echo is chosen once, at start-up; a choice in the menu
// reaches the device alone.
#include "harness.h"
#include "texts.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

const std::string T = "\x14"; // Ctrl+T

const tcflag_t echo_bits = 0x248; // ECHO|ECHONL|ECHOCTL, in c_lflag
const size_t kept = 17;           // VINTR to VEOL2: the control characters the kernel keeps

// A terminal far from a shell's and from what linetap applies: break raises a signal, no line
// editing but signals on, the newline echoed alone, a short read time-out, odd control
// characters.
termios odd_terminal()
{
    termios t{};
    t.c_iflag = 0x2 | 0x4 | 0x40 | 0x800 | 0x1000 | 0x2000;
    t.c_oflag = 0x1 | 0x4 | 0x8 | 0x10;
    t.c_cflag = 0x9 | 0x30 | 0x40 | 0x80 | 0x800;
    t.c_lflag = 0x1 | 0x20 | 0x40 | 0x80 | 0x100 | 0x400;
    for (int i = 0; i < 17; i++)
        t.c_cc[i] = static_cast<cc_t>(i + 1);
    t.c_cc[5] = 9; // VTIME
    t.c_cc[6] = 0; // VMIN
    return t;
}

// The odd terminal as a device whose input runs at another speed (CIBAUD 4800, output 1200).
termios odd_device()
{
    termios t = odd_terminal();
    t.c_cflag |= 0xcu << 16;
    return t;
}

// The console the program starts on, and its relay mode with the echo bits left out.
struct Console {
    bool odd; // else the harness's cooked console
    std::string found;
    tcflag_t iflag, lflag; // relay mode; the other words stay as found
    std::string cc;        // the kept control characters in relay mode
    // Enter (CR) as the device sends it on, and as the console echoes it: made NL by ICRNL, then
    // CR NL by ONLCR; or, with no ICRNL, a CR sent as it is and echoed as a control character.
    std::string enter_sent, enter_shown;
};

const Console cooked{
    false,
    "iflag=0x6502 (BRKINT|ICRNL|IXON|IMAXBEL|IUTF8) oflag=0x5 (OPOST|ONLCR) cflag=0x4bf (B38400|CS8|CREAD|HUPCL) lflag=0x8a3b (ISIG|ICANON|ECHO|ECHOE|ECHOK|ECHOCTL|ECHOKE|IEXTEN)",
    0x6501, // IGNBRK|ICRNL|IXON|IMAXBEL|IUTF8
    0x8830, // ECHOE|ECHOK|ECHOKE|IEXTEN
    "03 1c 7f 15 04 00 01 00 11 13 1a 00 12 0f 17 16 00 ",
    "\r\n",
    "\r\n"};
const Console odd{
    true,
    "iflag=0x3846 (BRKINT|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL) oflag=0x1d (OPOST|ONLCR|OCRNL|ONOCR) cflag=0x8f9 (B1200|CS8|CSTOPB|CREAD|CLOCAL) lflag=0x5e1 (ISIG|ECHOK|ECHONL|NOFLSH|TOSTOP|ECHOPRT)",
    0x3845, // IGNBRK|IGNPAR|INLCR|IXANY|IXOFF|IMAXBEL
    0x5a0,  // ECHOK|NOFLSH|TOSTOP|ECHOPRT
    "01 02 03 04 05 00 01 08 09 0a 0b 0c 0d 0e 0f 10 11 ",
    "\r",
    "^M"};

// The line's other five settings, the record they give the device with no echo, and whether
// the device starts as the odd terminal (else as a fresh pty).
struct Line {
    const char *b, *d, *p, *s, *f;
    int rate;
    tcflag_t iflag, oflag, cflag;
    bool odd;
};

const Line plain{"9600", "8", "n", "1", "n", 9600,
                 0x100, // ICRNL
                 0x5,   // OPOST|ONLCR
                 0xcbd, // B9600|CS8|CREAD|HUPCL|CLOCAL
                 false};
const Line busy{"57600", "7", "e", "2", "s", 57600,
                0x1d10, // INPCK|ICRNL|IXON|IXANY|IXOFF
                0x5,    // OPOST|ONLCR
                0x1de1, // B57600|CS7|CSTOPB|CREAD|PARENB|HUPCL|CLOCAL
                true};

// A row: the echo given with -e, the keys chosen at the menu's screen 7 after it (one visit
// each), the console and the line. All it must do follows from these.
struct Row {
    const char *what;
    char start;
    std::string chosen;
    const Console *console = &cooked;
    const Line *line = &plain;

    bool local() const { return start == 'l'; }
    char in_force(size_t visits) const { return visits == 0 ? start : chosen[visits - 1]; }
    char last() const { return in_force(chosen.size()); }
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

// What the console shows of typed bytes when it echoes them: control characters other than
// tab and newline as a caret and a letter.
std::string shown(const std::string &typed)
{
    std::string s;
    for (char c : typed)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
            s += std::string("^") + static_cast<char>(c ^ 0x40);
        else
            s += c;
    return s;
}

std::string lflag_of(const termios &t)
{
    std::string f = flags(t);
    return f.substr(f.find("lflag="));
}

termios console_record(const Row &r, const termios &found)
{
    termios t = found;
    t.c_iflag = r.console->iflag;
    t.c_lflag = r.console->lflag | (r.local() ? echo_bits : 0);
    return t;
}

termios device_record(const Row &r, char echo)
{
    termios t{};
    t.c_iflag = r.line->iflag;
    t.c_oflag = r.line->oflag;
    t.c_cflag = r.line->cflag;
    t.c_lflag = echo == 'r' ? echo_bits : 0;
    return t;
}

// Each record the program applied to the device, with the one it read from it just before.
struct Write {
    termios read, applied;
    int act;
};

std::vector<Write> device_writes(const Session &s)
{
    std::vector<Write> w;
    termios read{};
    for (const Call &c : s.calls_on(s.dev_path()))
        if (c.name == "tcgetattr")
            read = c.rec;
        else if (c.name == "tcsetattr")
            w.push_back({read, c.rec, c.act});
    return w;
}

// One record applied to the device: the row's flag words for the echo in force, VMIN 1 and
// VTIME 0, every other control character and the line discipline as the device had them at
// the start, the speed words as just read (or, built on glibc 2.42's headers, the rate).
void expect_device_record(const Row &r, char echo, const Write &w, const termios &found)
{
    EXPECT_EQ(w.act, 0) << "TCSANOW";
    EXPECT_EQ(flags(w.applied), flags(device_record(r, echo))) << "echo " << echo;
    termios cc = found;
    cc.c_cc[VTIME] = 0;
    cc.c_cc[VMIN] = 1;
    EXPECT_EQ(control_chars(w.applied), control_chars(cc));
    EXPECT_EQ(w.applied.c_line, found.c_line);
    const speed_t rate = static_cast<speed_t>(r.line->rate);
    if (w.applied.c_ispeed != rate || w.applied.c_ospeed != rate) {
        EXPECT_EQ(w.applied.c_ispeed, w.read.c_ispeed);
        EXPECT_EQ(w.applied.c_ospeed, w.read.c_ospeed);
    }
}

class EchoSetting : public ::testing::TestWithParam<Row>
{
};

TEST_P(EchoSetting, OnEachStreamAndInBothRecords)
{
    const Row &r = GetParam();
    Options o;
    o.args = line_args("{dev}", r.line->b, r.line->d, r.line->p, r.line->s, r.line->f,
                       std::string(1, r.start));
    if (r.console->odd)
        o.console_termios = odd_terminal();
    if (r.line->odd)
        o.device_termios = odd_device();
    o.stdout_to_pty = true; // the console's echo and the program's output in one ordered stream
    Session s(o);
    ASSERT_TRUE(s.wait_ready()) << s.err().now();
    const std::string start_err = prompt + banner(r.line->rate, r.line->d[0], r.line->p[0],
                                                  r.line->s[0], r.line->f[0], r.start);
    EXPECT_EQ(s.err().wait(start_err.size()), start_err);

    // Start-up: the console in relay mode over what it was, echoing only for "l"; the device
    // echoing only for "r". The recorder shows the records asked for; the terminals read back
    // what they kept (all a static binary, which nothing preloaded reaches, lets us see).
    const termios con_found = s.console_before();
    const termios dev_found = s.device_before();
    EXPECT_EQ(line_flags(con_found), r.console->found) << "the test's premise";
    if (r.line->odd) {
        EXPECT_EQ(dev_found.c_cflag & 0x100f0000u, 0xc0000u) << "the test's premise: CIBAUD";
    }
    const termios con_want = console_record(r, con_found);
    if (preload_reaches()) {
        std::vector<Call> gets, sets;
        for (const Call &call : s.calls_on(s.con_path())) {
            EXPECT_EQ(call.fd, 0) << call.name;
            (call.name == "tcgetattr" ? gets : sets).push_back(call);
        }
        ASSERT_EQ(gets.size(), 1u);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(differences(con_found, gets[0].rec), "") << "what the program read";
        const termios &t = sets[0].rec;
        EXPECT_EQ(sets[0].ret, 0);
        EXPECT_EQ(sets[0].act, 0) << "TCSANOW";
        EXPECT_EQ(line_flags(t), line_flags(con_want));
        // The input speed bits are copied as found, whichever way the C library wrote them.
        EXPECT_EQ(t.c_cflag & 0x100f0000u, gets[0].rec.c_cflag & 0x100f0000u) << "CIBAUD";
        EXPECT_EQ(control_chars(t, kept), r.console->cc);
        for (int i = 17; i < NCCS; i++)
            EXPECT_EQ(t.c_cc[i], gets[0].rec.c_cc[i]) << i;
        EXPECT_EQ(t.c_line, gets[0].rec.c_line);
        EXPECT_EQ(t.c_ispeed, gets[0].rec.c_ispeed);
        EXPECT_EQ(t.c_ospeed, gets[0].rec.c_ospeed);

        std::vector<Write> writes = device_writes(s);
        ASSERT_EQ(writes.size(), 1u);
        expect_device_record(r, r.start, writes[0], dev_found);
    }
    const termios con_live = get_termios(s.con_slave());
    EXPECT_EQ(line_flags(con_live), line_flags(con_want));
    EXPECT_EQ(control_chars(con_live, kept), r.console->cc);
    EXPECT_EQ(lflag_of(get_termios(s.dev_slave())), lflag_of(device_record(r, r.start)));

    // The menu: each choice reprograms the device at once, and the console not at all. Three
    // records a visit: after the item, the handler's, after the key.
    // Keys are typed once the whole leaving text is out: the console's echo of a key typed
    // while a text is written may land between two of its lines.
    const std::string leaving = crnl(LEAVING);
    std::string menu;
    for (size_t i = 0; i < r.chosen.size(); i++) {
        const char key = r.chosen[i];
        SCOPED_TRACE(std::string("choice ") + key);
        s.type(T + "7" + key);
        menu += crnl(MAIN + ECHO_ + LEAVING);
        ASSERT_TRUE(
            s.out().until([&](const std::string &d) { return count(d, leaving) >= i + 1; }));
        if (preload_reaches()) {
            const size_t n = 1 + 3 * (i + 1);
            ASSERT_TRUE(s.wait_for([&] { return s.sets_on(s.dev_path()).size() >= n; },
                                   "the device's records after the choice"));
            std::vector<Write> writes = device_writes(s);
            ASSERT_EQ(writes.size(), n);
            expect_device_record(r, r.in_force(i), writes[n - 3], dev_found);
            expect_device_record(r, key, writes[n - 2], dev_found);
            expect_device_record(r, key, writes[n - 1], dev_found);
        }
        EXPECT_EQ(lflag_of(get_termios(s.dev_slave())), lflag_of(device_record(r, key)));
        EXPECT_EQ(differences(con_live, get_termios(s.con_slave())), "") << "the console";
    }
    if (!r.chosen.empty()) {
        // The banner shows the setting in force.
        s.type(T + "1");
        menu += crnl(MAIN + LEAVING);
        const std::string status = start_err + banner(r.line->rate, r.line->d[0], r.line->p[0],
                                                      r.line->s[0], r.line->f[0], r.last());
        EXPECT_EQ(s.err().wait(status.size()), status);
        ASSERT_TRUE(s.out().until(
            [&](const std::string &d) { return count(d, leaving) == r.chosen.size() + 1; }));
    }
    if (preload_reaches()) {
        int console_sets = 0;
        for (const Call &k : s.calls())
            console_sets += k.name == "tcsetattr" && k.fd == 0;
        EXPECT_EQ(console_sets, 1) << "only start-up sets the console";
    }

    // Typed keys reach the device unchanged but for Enter, and the console echoes them as they
    // arrive, so before anything written later. The remote's bytes are echoed by the device as they
    // arrive, so before what is typed afterwards; the device's ICRNL makes the CR a NL, which the
    // console's ONLCR shows as CR NL and the device's echo sends back as CR NL.
    const std::string typed = "ab\x01\r", from_remote = "cd\r\x02";
    const std::string sent = "ab\x01" + r.console->enter_sent;
    s.type(typed);
    ASSERT_TRUE(s.device().until([&](const std::string &d) { return count(d, sent) == 1; }))
        << hex(s.device().now());
    s.remote(from_remote);
    ASSERT_TRUE(s.out().until([](const std::string &d) { return count(d, "cd\r\n\x02") == 1; }))
        << hex(s.out().now());
    const std::string out = s.out().now(); // the echo of what is typed next may follow
    s.type("#");
    ASSERT_TRUE(s.device().until([](const std::string &d) { return count(d, "#") == 1; }))
        << hex(s.device().now());
    const std::string back = r.last() == 'r' ? crnl(shown("cd\n\x02")) : "";
    EXPECT_EQ(hex(s.device().now()), hex(sent + back + "#")) << "no menu key on the device";

    const std::string tail =
        (r.local() ? shown("ab\x01") + r.console->enter_shown : "") + "cd\r\n\x02";
    if (!r.local()) {
        EXPECT_EQ(hex(out), hex(menu + tail));
    } else {
        // The menu's keys are echoed as they are read, among the screens.
        const size_t at = out.rfind(leaving);
        const size_t from = at == std::string::npos ? 0 : at + leaving.size();
        EXPECT_EQ(hex(out.substr(from)), hex(tail));
        EXPECT_EQ(count(out, "^T"), r.chosen.empty() ? 0 : r.chosen.size() + 1) << hex(out);
        EXPECT_EQ(count(out, leaving), r.chosen.empty() ? 0 : r.chosen.size() + 1);
    }
}

// What a row must show follows from two letters. The -e setting alone decides the console's
// echo: ECHO|ECHONL|ECHOCTL in its record, the typed keys shown, Ctrl+T as ^T. The setting in
// force after the last choice alone decides the device's: the same bits in its record, the
// remote's bytes sent back, and the banner.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Echo, EchoSetting, ::testing::Values(
    // From the command line, on a shell's console and on an odd one (with a busy line from an
    // odd device): "r" and "n" give the console the same record, "l" and "n" the device.
    Row{"cooked l", 'l', ""}, Row{"cooked r", 'r', ""}, Row{"cooked n", 'n', ""},
    Row{"odd l", 'l', "", &odd, &busy}, Row{"odd r", 'r', "", &odd, &busy},
    Row{"odd n", 'n', "", &odd, &busy},
    // Then chosen in the menu: the device follows, the console keeps its start-up echo.
    Row{"l then r", 'l', "r"}, Row{"l then n", 'l', "n"}, Row{"r then l", 'r', "l"},
    Row{"n then l", 'n', "l"}, Row{"r then n", 'r', "n"}, Row{"n then r", 'n', "r"},
    // Every key of the echo submenu in one run.
    Row{"n then l n r", 'n', "lnr"}),
    [](const ::testing::TestParamInfo<Row> &i) { return test_name(i.param.what); });
// clang-format on

} // namespace
