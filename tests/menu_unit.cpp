// The escape menu in process: the keyboard filter, the dispatcher and the six submenus, with
// everything the menu calls in the other units replaced by recording doubles. The unit is
// included whole so that its private state can be set and checked between keys.
#include "menu.cpp"

#include "harness.h"

#include <gtest/gtest.h>

#include "texts.h"

#include "menu_doubles.h"

#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{

// A number that only has to differ from descriptor 1: the doubles record writes and open nothing,
// so no descriptor 7 needs to exist.
const int dev = 7;

// What the menu did, in order, from the doubles' record. The trace has one letter per outside
// call: O a write to descriptor 1, D a write to the device, X a write anywhere else, E the
// status banner, I init_comm, C cleanup_termios.
struct Record {
    // Looking up a missing descriptor with [] adds an empty entry. The checks for stray writes
    // count on this: once both 1 and the device have been looked up, the map holds at least two
    // entries.
    std::map<int, std::vector<std::string>> writes; // one entry per write call
    std::string trace;
    std::string err;
    // Copies taken at the time of each call. curr_state itself shows only the last value, so these
    // are what tells a call made before a setting changed from one made after.
    std::vector<line_state> applied; // curr_state as each init_comm call found it
    bool ended = false;
};

// Covers everything since the last reset(), not just the last chunk: feed() rebuilds it from the
// whole list of effects, which grows until reset() clears it.
Record rec;

Record summary()
{
    Record r;
    for (const menu_doubles::Effect &e : menu_doubles::effects) {
        switch (e.kind) {
        case 'w':
            r.writes[e.fd].push_back(e.bytes);
            r.trace += e.fd == 1 ? 'O' : e.fd == dev ? 'D' : 'X';
            break;
        case 'b':
            // The double for the banner produces no text, so a fixed marker stands for it. The
            // expected err strings count markers; the text itself is checked by the tests of the
            // real binary.
            r.err += "[banner]";
            r.trace += 'E';
            break;
        case 'i':
            r.applied.push_back(e.state);
            r.trace += 'I';
            break;
        case 'x':
            r.ended = true;
            r.trace += 'C';
            break;
        }
    }
    return r;
}

} // namespace

// Beside line_state, so that gtest and std::vector find them.
static bool operator==(const line_state &a, const line_state &b)
{
    // Compares field by field, unlike the memcmp in menu_doubles::Effect, so padding between
    // fields cannot make equal states differ. A field added to line_state must be added here too,
    // or the tests will not notice a change in it.
    return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
           a.stop_bits == b.stop_bits && a.flow_control == b.flow_control && a.echo == b.echo;
}

// Lets gtest print a readable state when a comparison fails; start, for example, prints as {9600
// 8n1 flow n echo n}.
static std::ostream &operator<<(std::ostream &o, const line_state &s)
{
    return o << "{" << s.baud << " " << s.data_bits << s.parity << s.stop_bits << " flow "
             << s.flow_control << " echo " << s.echo << "}";
}

namespace
{

// A std::string, so that T + "9" joins two strings. Written inside one literal, the 9 would be
// read as a further digit of the hex escape.
const std::string T = "\x14"; // Ctrl+T

const line_state start{9600, '8', 'n', '1', 'n', 'n'};

// The caller's flag that cook_buf gets by pointer. It lives outside feed() because it must keep
// its value from one chunk to the next, as in_escape and help_state do.
int menu_active;

// Must run before each independent sequence. The menu keeps its state in globals, and a sequence
// may stop with the menu open: after "8" in the main menu in_escape is still 1 and help_state is
// 8.
void reset(const line_state &s = start)
{
    in_escape = 0;
    help_state = 0;
    menu_active = 0;
    curr_state = s;
    pf = dev;
    // summary() reads the list from its beginning, so effects left from an earlier sequence would
    // show up in the next record.
    menu_doubles::effects.clear();
    rec = Record();
}

// Hands one chunk to the filter as the relay loop would; false when the chunk ended the run.
bool feed(const std::string &chunk)
{
    // cook_buf takes a pointer to writable bytes, so it gets a copy of the chunk. The copy is
    // compared with the chunk afterwards to show that the filter only reads it.
    std::vector<char> buf(chunk.begin(), chunk.end());
    bool returned = false;
    // The double of cleanup_termios throws where the real function would end the process. The
    // exception leaves cook_buf at that point, so the rest of the chunk stays unhandled, just as
    // after a real exit.
    try {
        cook_buf(dev, buf.data(), static_cast<int>(buf.size()), &menu_active);
        returned = true;
    } catch (const menu_doubles::Ended &) {
    }
    // Taken after the catch, so that a run that ended also has its record, with the C of the
    // ending call as the last letter of the trace.
    rec = summary();
    EXPECT_EQ(std::string(buf.begin(), buf.end()), chunk) << "the filter changed its buffer";
    return returned;
}

// Stops at the chunk that ends the run, as no process would be left to read the next one. In the
// road "8 ends" the chunk "more" is therefore not fed.
bool feed_all(const std::vector<std::string> &chunks)
{
    for (const std::string &c : chunks)
        if (!feed(c))
            return false;
    return true;
}

TEST(Texts, CopiesHaveTheirStatedLengths)
{
    // Guards the copies above: each screen's length is part of the requirement.
    EXPECT_EQ(MAIN.size(), 210u);
    EXPECT_EQ(BAUD.size(), 156u);
    EXPECT_EQ(DATA.size(), 109u);
    EXPECT_EQ(PARITY.size(), 110u);
    EXPECT_EQ(STOP.size(), 108u);
    EXPECT_EQ(FLOW.size(), 169u);
    // ECHO is a macro of termios.h, hence the underscore in the name of this text.
    EXPECT_EQ(ECHO_.size(), 202u);
    EXPECT_EQ(INVALID.size(), 16u);
    EXPECT_EQ(LEAVING.size(), 16u);
}

// ---- Every road through the menu's state table.

struct Road {
    const char *what;
    // Each element is one call of cook_buf, that is, one read of the keyboard. {T, "9"} and {T +
    // "9"} are the same keys in two reads and in one.
    std::vector<std::string> chunks;
    // Compared call by call: a screen sent in two pieces would fail even if the joined bytes were
    // right.
    std::vector<std::string> out; // write calls on descriptor 1
    // Also call by call. Relayed bytes go out as one write per run, so "hello" is one entry, while
    // keys forwarded from the open menu go one at a time, so "000" is three.
    std::vector<std::string> dev; // write calls on the device
    // Gives the order across descriptors, which the two lists above cannot. For Ctrl+T and "1" it
    // is OEOI: main screen, banner, leaving text, init_comm.
    std::string trace;
    std::string err;
    // 1 while the menu is open. It also stays 1 after the exit item, because the exception leaves
    // cook_buf before the menu is closed.
    int in_escape;
    // 0 is the main menu; otherwise it is the last key minus 48, the code of '0', with the key
    // taken as a signed char. "2" gives 2, a submenu; "a" gives 97 - 48 = 49; 0x80 gives -128 - 48
    // = -176. Outside the submenus and the exit item, a value other than 0 means that the next key
    // closes the menu and is dropped.
    int help_state;
    int menu_active;
    bool ended;
};

class Roads : public ::testing::TestWithParam<Road>
{
};

TEST_P(Roads, ExactEffects)
{
    const Road &r = GetParam();
    reset();
    // The checks below see the sum of the chunks, because rec is cumulative.
    bool returned = feed_all(r.chunks);
    EXPECT_EQ(rec.writes[1], r.out);
    EXPECT_EQ(rec.writes[dev], r.dev);
    EXPECT_EQ(rec.trace, r.trace);
    EXPECT_EQ(rec.err, r.err);
    EXPECT_EQ(in_escape, r.in_escape);
    EXPECT_EQ(help_state, r.help_state);
    EXPECT_EQ(menu_active, r.menu_active);
    EXPECT_EQ(rec.ended, r.ended);
    // The end is seen in two ways, by the exception and by the recorded call, and both must agree
    // with the table.
    EXPECT_EQ(!returned, r.ended);
    // The two lookups above have made sure that entries 1 and dev exist, even for a road without
    // writes, so a third entry can only be another descriptor.
    EXPECT_EQ(rec.writes.size(), size_t{2}) << "a write to some other descriptor";
    // No road here chooses a setting, so every call of init_comm found the start state.
    for (const line_state &s : rec.applied)
        EXPECT_EQ(s, start);
    // This also holds for the roads with a valid submenu key: "2e" picks 9600 and "38" picks eight
    // data bits, which start already has.
    EXPECT_EQ(curr_state, start);
}

// Cycles through the byte values without 0x14, the key that would open the menu and split the run.
std::string all_but_menu_key(size_t n)
{
    std::string s;
    // Bounded by the length reached, not by i, since each round of 256 values adds only 255 bytes.
    // For n = 1024 that is four rounds, 1020 bytes, and then the bytes 0 to 3.
    for (size_t i = 0; s.size() < n; i++)
        if (static_cast<char>(i) != '\x14')
            s += static_cast<char>(i);
    return s;
}

// Built from a count and a character: a "\0" literal would convert to an empty string, and the
// road would feed no key at all.
const std::string nul(1, '\0');
const std::string big = all_but_menu_key(1024);

// clang-format off
INSTANTIATE_TEST_SUITE_P(Menu, Roads, ::testing::Values(
    // Relaying.
    Road{"ordinary bytes in one write", {"hello"}, {}, {"hello"}, "D", "", 0, 0, 0, false},
    Road{"NUL bytes are data", {std::string("a\0b\0", 4)}, {}, {std::string("a\0b\0", 4)}, "D", "", 0, 0, 0, false},
    Road{"1024 bytes without the menu key in one write", {big}, {}, {big}, "D", "", 0, 0, 0, false},
    Road{"the run before Ctrl+T goes first", {"ab" + T}, {MAIN}, {"ab"}, "DO", "", 1, 0, 1, false},
    Road{"Ctrl+T splits runs", {"ab" + T + "9" + "cd"}, {MAIN, LEAVING}, {"ab", "cd"}, "DOOID", "", 0, 0, 0, false},
    Road{"Ctrl+T ending a chunk opens for the next", {T, "9"}, {MAIN, LEAVING}, {}, "OOI", "", 0, 0, 0, false},
    Road{"the menu opens again after leaving", {T + "9" + T + "9"}, {MAIN, LEAVING, MAIN, LEAVING}, {}, "OOIOOI", "", 0, 0, 0, false},
    // Main menu items.
    Road{"1 shows the banner then leaves", {T + "1"}, {MAIN, LEAVING}, {}, "OEOI", "[banner]", 0, 0, 0, false},
    Road{"1 then bytes relay again", {T + "1", "xy"}, {MAIN, LEAVING}, {"xy"}, "OEOID", "[banner]", 0, 0, 0, false},
    Road{"2 opens the bit rate submenu", {T + "2"}, {MAIN, BAUD}, {}, "OOI", "", 1, 2, 1, false},
    Road{"3 opens the data bits submenu", {T + "3"}, {MAIN, DATA}, {}, "OOI", "", 1, 3, 1, false},
    Road{"4 opens the parity submenu", {T + "4"}, {MAIN, PARITY}, {}, "OOI", "", 1, 4, 1, false},
    Road{"5 opens the stop bits submenu", {T + "5"}, {MAIN, STOP}, {}, "OOI", "", 1, 5, 1, false},
    Road{"6 opens the flow control submenu", {T + "6"}, {MAIN, FLOW}, {}, "OOI", "", 1, 6, 1, false},
    Road{"7 opens the echo submenu", {T + "7"}, {MAIN, ECHO_}, {}, "OOI", "", 1, 7, 1, false},
    Road{"9 leaves", {T + "9"}, {MAIN, LEAVING}, {}, "OOI", "", 0, 0, 0, false},
    Road{"9 then two bytes in one write", {T, "9ab"}, {MAIN, LEAVING}, {"ab"}, "OOID", "", 0, 0, 0, false},
    // Keys that are no item.
    Road{"0 is forwarded and the menu stays", {T + "0"}, {MAIN}, {"0"}, "ODI", "", 1, 0, 1, false},
    Road{"forwarded keys go one per write", {T + "0009"}, {MAIN, LEAVING}, {"0", "0", "0"}, "ODIDIDIOI", "", 0, 0, 0, false},
    Road{"a letter is forwarded and the menu is closing", {T + "a"}, {MAIN}, {"a"}, "ODI", "", 1, 49, 1, false},
    Road{"the key after a letter closes and is dropped", {T + "a", "1"}, {MAIN, LEAVING}, {"a"}, "ODIOI", "", 0, 0, 0, false},
    Road{"bytes after the closing key relay", {T + "a" + "1" + "bc"}, {MAIN, LEAVING}, {"a", "bc"}, "ODIOID", "", 0, 0, 0, false},
    Road{"a byte below 0 closes", {T + "!" + "2"}, {MAIN, LEAVING}, {"!"}, "ODIOI", "", 0, 0, 0, false},
    Road{"Ctrl+T twice forwards one 0x14", {T + T}, {MAIN}, {T}, "ODI", "", 1, -28, 1, false},
    Road{"after Ctrl+T twice 1 is dropped", {T + T + "1"}, {MAIN, LEAVING}, {T}, "ODIOI", "", 0, 0, 0, false},
    Road{"after Ctrl+T twice Ctrl+T is dropped", {T + T, T}, {MAIN, LEAVING}, {T}, "ODIOI", "", 0, 0, 0, false},
    Road{"a fourth Ctrl+T opens the menu again", {T + T + T + T}, {MAIN, LEAVING, MAIN}, {T}, "ODIOIO", "", 1, 0, 1, false},
    Road{"0x80 gives a negative state", {T + "\x80"}, {MAIN}, {"\x80"}, "ODI", "", 1, -176, 1, false},
    Road{"0xff gives a negative state", {T + "\xff"}, {MAIN}, {"\xff"}, "ODI", "", 1, -49, 1, false},
    Road{"after 0x80 the next key closes", {T + "\x80", "9"}, {MAIN, LEAVING}, {"\x80"}, "ODIOI", "", 0, 0, 0, false},
    Road{"NUL in the main menu is forwarded", {T, nul}, {MAIN}, {nul}, "ODI", "", 1, -48, 1, false},
    // Submenus.
    Road{"a submenu takes one key", {T + "2e"}, {MAIN, BAUD, LEAVING}, {}, "OOIIOI", "", 0, 0, 0, false},
    Road{"the submenu key in the next chunk", {T + "2", "e" + std::string("x")}, {MAIN, BAUD, LEAVING}, {"x"}, "OOIIOID", "", 0, 0, 0, false},
    Road{"Enter at a prompt is invalid", {T + "2\n"}, {MAIN, BAUD, INVALID, LEAVING}, {}, "OOIOOI", "", 0, 0, 0, false},
    Road{"CR at a prompt is invalid", {T + "3\r"}, {MAIN, DATA, INVALID, LEAVING}, {}, "OOIOOI", "", 0, 0, 0, false},
    Road{"Ctrl+T at a prompt is invalid", {T + "4" + T}, {MAIN, PARITY, INVALID, LEAVING}, {}, "OOIOOI", "", 0, 0, 0, false},
    Road{"Ctrl+T at a prompt does not reopen", {T + "4" + T + "x"}, {MAIN, PARITY, INVALID, LEAVING}, {"x"}, "OOIOOID", "", 0, 0, 0, false},
    Road{"NUL at a prompt is invalid", {T + "6", nul}, {MAIN, FLOW, INVALID, LEAVING}, {}, "OOIOOI", "", 0, 0, 0, false},
    // Each invalid key of each submenu: Submenus.EveryByte below.
    Road{"the key after an invalid one relays", {T + "2A" + "b"}, {MAIN, BAUD, INVALID, LEAVING}, {"b"}, "OOIOOID", "", 0, 0, 0, false},
    // The exit item.
    Road{"8 ends: nothing after it is handled", {"ab" + T + "8" + "xyz" + T + "1", "more"}, {MAIN, "\n"}, {"ab"}, "DOOC", "", 1, 8, 1, true},
    Road{"8 in a chunk of its own", {T, "8"}, {MAIN, "\n"}, {}, "OOC", "", 1, 8, 1, true},
    Road{"8 in the data bits submenu is a value", {T + "3" + "8"}, {MAIN, DATA, LEAVING}, {}, "OOIIOI", "", 0, 0, 0, false},
    Road{"8 after a letter only closes", {T + "q" + "8"}, {MAIN, LEAVING}, {"q"}, "ODIOI", "", 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<Road> &i) { return harness::test_name(i.param.what); });
// clang-format on

// ---- Each submenu against every byte: a valid key changes its own field only.

struct Submenu {
    const char *what;
    char item; // its main-menu key
    const std::string *screen;
    // Any byte that is not a key of this map is expected to be refused. For the bit rate, with
    // nine valid keys, that makes 247 refused bytes.
    std::map<char, line_state> valid; // key and the state it leads to from start
};

// The bit rate is the one submenu whose key differs from the value stored: 'a' stands for 300, 'i'
// for 115200. In the other five the field takes the key character itself.
line_state with_baud(int b)
{
    line_state s = start;
    s.baud = b;
    return s;
}
// The field holds the digit as a character, '7', not the number 7.
line_state with_data(unsigned char c)
{
    line_state s = start;
    s.data_bits = c;
    return s;
}
line_state with_parity(char c)
{
    line_state s = start;
    s.parity = c;
    return s;
}
line_state with_stop(unsigned char c)
{
    line_state s = start;
    s.stop_bits = c;
    return s;
}
line_state with_flow(char c)
{
    line_state s = start;
    s.flow_control = c;
    return s;
}
line_state with_echo(char c)
{
    line_state s = start;
    s.echo = c;
    return s;
}

class Submenus : public ::testing::TestWithParam<Submenu>
{
};

TEST_P(Submenus, EveryByte)
{
    const Submenu &m = GetParam();
    // The counter is an int because a char cannot reach 256, and the loop would not end.
    for (int b = 0; b < 256; b++) {
        char key = static_cast<char>(b);
        SCOPED_TRACE("key 0x" + harness::hex(std::string(1, key)));
        // Each byte starts from the same state, so a valid key cannot affect the expectations for
        // the next one.
        reset();
        // False would mean that the key ended the run. That matters for '8', which is the exit
        // item in the main menu but a plain value or an invalid key in a submenu.
        ASSERT_TRUE(feed(T + m.item + key));
        auto v = m.valid.find(key);
        EXPECT_TRUE(rec.writes[dev].empty());
        EXPECT_EQ(rec.err, "");
        EXPECT_EQ(in_escape, 0);
        EXPECT_EQ(help_state, 0);
        EXPECT_EQ(menu_active, 0);
        if (v != m.valid.end()) {
            EXPECT_EQ(curr_state, v->second);
            EXPECT_EQ(rec.writes[1], (std::vector<std::string>{MAIN, *m.screen, LEAVING}));
            // The filter after the item, the handler, the filter after the key.
            ASSERT_EQ(rec.applied.size(), 3u);
            // The first call follows the item key, before a value was chosen, so it still finds
            // the old state. The new value must be in place by the handler's own call, the second.
            EXPECT_EQ(rec.applied[0], start);
            EXPECT_EQ(rec.applied[1], v->second);
            EXPECT_EQ(rec.applied[2], v->second);
            EXPECT_EQ(rec.trace, "OOIIOI");
        } else {
            EXPECT_EQ(curr_state, start);
            EXPECT_EQ(rec.writes[1], (std::vector<std::string>{MAIN, *m.screen, INVALID, LEAVING}));
            // A refused key gives two calls, not three, as the handler applies nothing. The count
            // also tells a refused key from a valid one that leaves the state as it was, such as
            // 'e' for 9600.
            EXPECT_EQ(rec.applied, (std::vector<line_state>{start, start}));
            EXPECT_EQ(rec.trace, "OOIOOI");
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Menu, Submenus, ::testing::Values(
    Submenu{"bit_rate", '2', &BAUD, {
        {'a', with_baud(300)}, {'b', with_baud(1200)}, {'c', with_baud(2400)},
        {'d', with_baud(4800)}, {'e', with_baud(9600)}, {'f', with_baud(19200)},
        {'g', with_baud(38400)}, {'h', with_baud(57600)}, {'i', with_baud(115200)}}},
    Submenu{"data_bits", '3', &DATA, {{'7', with_data('7')}, {'8', with_data('8')}}},
    Submenu{"parity", '4', &PARITY, {{'n', with_parity('n')}, {'e', with_parity('e')}, {'o', with_parity('o')}}},
    Submenu{"stop_bits", '5', &STOP, {{'1', with_stop('1')}, {'2', with_stop('2')}}},
    Submenu{"flow_control", '6', &FLOW, {{'h', with_flow('h')}, {'s', with_flow('s')}, {'n', with_flow('n')}}},
    Submenu{"echo", '7', &ECHO_, {{'l', with_echo('l')}, {'r', with_echo('r')}, {'n', with_echo('n')}}}),
    [](const ::testing::TestParamInfo<Submenu> &i) { return std::string(i.param.what); });
// clang-format on

TEST(Submenus, ChoicesFromAnotherStateChangeOnlyTheirField)
{
    // From a state where every field differs from the default one above.
    const line_state other{300, '7', 'o', '2', 'h', 'l'};
    // The keys are a main menu item and then a value: "2i" opens the bit rate submenu and picks
    // 115200.
    struct Choice {
        std::string keys;
        line_state want;
    };
    // Takes a pointer to a member and starts from a fresh copy of other, so each expected state
    // differs from other in the one named field. A handler that put back a default in another
    // field would fail the comparison.
    auto set = [&](auto field, auto value) {
        line_state s = other;
        s.*field = value;
        return s;
    };
    const std::vector<Choice> choices{
        {"2i", set(&line_state::baud, 115200)},
        {"38", set(&line_state::data_bits, static_cast<unsigned char>('8'))},
        {"4e", set(&line_state::parity, 'e')},
        {"51", set(&line_state::stop_bits, static_cast<unsigned char>('1'))},
        {"6s", set(&line_state::flow_control, 's')},
        {"7r", set(&line_state::echo, 'r')},
    };
    for (const Choice &c : choices) {
        SCOPED_TRACE(c.keys);
        reset(other);
        ASSERT_TRUE(feed(T + c.keys));
        EXPECT_EQ(curr_state, c.want);
        ASSERT_EQ(rec.applied.size(), 3u);
        // The middle call is the handler's own, the first one that may see the new value.
        EXPECT_EQ(rec.applied[1], c.want);
    }
}

// ---- The filter's effects do not depend on how the keys are split into reads.

struct Outcome {
    // Joined, because the number of device writes does depend on the reads: "hello" is one write
    // when read whole and five when read byte by byte.
    std::string dev;              // all bytes to the device
    // Kept as separate calls, since a screen must go out in one write however the keys arrive.
    std::vector<std::string> out; // write calls on descriptor 1
    std::string err;
    std::string trace; // with runs of device writes merged
    std::vector<line_state> applied;
    line_state state;
    int in_escape, help_state, menu_active;
    bool ended;
};

std::string merge_runs(const std::string &trace)
{
    std::string t;
    for (char c : trace)
        if (!(c == 'D' && !t.empty() && t.back() == 'D'))
            t += c;
    return t;
}

// Feeds the chunks, checking the state invariants after every call; the run ends at "8".
Outcome run(const std::vector<std::string> &chunks)
{
    // Makes the runs independent of each other, so that two outcomes can be compared.
    reset();
    for (const std::string &c : chunks) {
        // Leaves before the checks below, which describe a filter that goes on. After the exit
        // item help_state is 8, a digit's state outside the submenus, and they would fail.
        if (!feed(c))
            break;
        EXPECT_EQ(menu_active, in_escape);
        EXPECT_TRUE(in_escape == 0 || in_escape == 1) << in_escape;
        if (!in_escape) {
            EXPECT_EQ(help_state, 0);
        } else if (help_state != 0) {
            // Only the last key of the chunk can have left a state other than the main menu.
            int last = static_cast<signed char>(c.back());
            // Chunks must not be empty, because their last byte is read here. For example, a chunk
            // ending in Ctrl+T that was pressed in the main menu must leave 20 - 48 = -28.
            EXPECT_EQ(help_state, last - 48);
            bool submenu = help_state >= 2 && help_state <= 7;
            bool digit = last >= '0' && last <= '9';
            // Of the digits only 2 to 7 can leave a state other than 0 here: 0 keeps the main
            // menu, 1 and 9 close it, and 8 has ended the run.
            EXPECT_TRUE(submenu || !digit) << "help_state " << help_state;
        }
    }
    Outcome o;
    for (const std::string &w : rec.writes[dev])
        o.dev += w;
    o.out = rec.writes[1];
    o.err = rec.err;
    o.trace = merge_runs(rec.trace);
    o.applied = rec.applied;
    o.state = curr_state;
    o.in_escape = in_escape;
    o.help_state = help_state;
    o.menu_active = menu_active;
    o.ended = rec.ended;
    // Both entries exist by now because of the lookups above, so the subtraction cannot wrap below
    // zero, and anything left over is a write to another descriptor.
    EXPECT_EQ(rec.writes.size() - rec.writes.count(1) - rec.writes.count(dev), 0u);
    return o;
}

// Uses EXPECT throughout, so one failure lists each field that differs, under the name of the
// split that caused it.
void expect_same(const Outcome &a, const Outcome &b, const std::string &how)
{
    SCOPED_TRACE(how);
    EXPECT_EQ(a.dev, b.dev);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.applied, b.applied);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.in_escape, b.in_escape);
    EXPECT_EQ(a.help_state, b.help_state);
    EXPECT_EQ(a.menu_active, b.menu_active);
    EXPECT_EQ(a.ended, b.ended);
}

std::string random_keys(std::mt19937 &g)
{
    // Holds the letters that are valid in some submenu, so that random keys often make a real
    // choice, and three capitals that are valid in none.
    static const std::string letters = "abcdefghilnorsEAH";
    // The length starts at 1: the splits below read the first key, and run() reads the last byte
    // of each chunk.
    std::uniform_int_distribution<int> len(1, 40), kind(0, 99), byte(0, 255), digit(0, 9);
    std::uniform_int_distribution<size_t> letter(0, letters.size() - 1);
    std::string s;
    for (int n = len(g); n > 0; n--) {
        // Of 100 draws about 25 are Ctrl+T, 30 a digit, 25 a letter and 20 any byte. Evenly drawn
        // bytes would seldom open the menu, with one chance in 256 per key.
        int k = kind(g);
        if (k < 25)
            s += T;
        else if (k < 55)
            s += static_cast<char>('0' + digit(g));
        else if (k < 80)
            s += letters[letter(g)];
        else
            s += static_cast<char>(byte(g));
    }
    return s;
}

TEST(ChunkIndependence, WholeSingleBytesAndRandomSplitsAgree)
{
    // Counted over 3 x 700 = 2100 sequences, each run five times: whole, byte by byte and in three
    // random splits.
    int ended = 0, open_at_end = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        // The generator's numbers are fixed by the standard but the distributions' results are
        // not, so another standard library may draw other keys for the same seed. The trace below
        // prints the keys themselves, which is enough to repeat a failure.
        std::mt19937 g(seed);
        for (int i = 0; i < 700; i++) {
            std::string keys = random_keys(g);
            SCOPED_TRACE("seed " + std::to_string(seed) + " keys " + harness::hex(keys));
            Outcome whole = run({keys});
            std::vector<std::string> bytes;
            for (char c : keys)
                bytes.push_back(std::string(1, c));
            expect_same(whole, run(bytes), "single bytes");
            // Cuts before a byte with a chance of 0.3, which makes chunks of about three bytes:
            // long enough to hold Ctrl+T, an item and a value, short enough to part them often.
            std::bernoulli_distribution cut(0.3);
            for (int split = 0; split < 3; split++) {
                // The first key goes in before the loop, and each new chunk gets a byte in the
                // step that opens it, so no chunk is empty.
                std::vector<std::string> chunks{std::string(1, keys[0])};
                for (size_t j = 1; j < keys.size(); j++) {
                    if (cut(g))
                        chunks.emplace_back();
                    chunks.back() += keys[j];
                }
                expect_same(whole, run(chunks), "split " + std::to_string(split));
            }
            // Stops at the first sequence that fails, so that its report is not buried under those
            // of the sequences after it.
            if (HasFailure())
                return;
            ended += whole.ended;
            // An exit leaves in_escape at 1 as well, so ended runs must be taken out or they would
            // be counted twice.
            open_at_end += whole.in_escape && !whole.ended;
        }
    }
    // The sequences must reach the interesting ends, or the property says little.
    EXPECT_GT(ended, 100);
    EXPECT_GT(open_at_end, 100);
}

} // namespace
