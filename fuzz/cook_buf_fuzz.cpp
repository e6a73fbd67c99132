// Fuzzes the keyboard filter and the menu behind it. The input is the typed byte stream; its
// last four bytes choose how it is split into reads. After every call of cook_buf the loop's
// flag must follow the escape mode, the menu state must be one the menu can be in, and the
// line settings must stay valid; and the same bytes split three ways (the fuzzer's split, one
// read per byte, reads of up to 1024) must have the same effects.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/menu_doubles.h"

#include "../src/menu.cpp"

using menu_doubles::Effect;
using menu_doubles::effects;

namespace
{

const int device = 7;

bool valid(const line_state &s)
{
    static const int rates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    bool rate = false;
    for (int r : rates)
        rate |= s.baud == r;
    return rate && strchr("78", s.data_bits) && strchr("neo", s.parity) &&
           strchr("12", s.stop_bits) && strchr("hsn", s.flow_control) && strchr("lrn", s.echo) &&
           s.data_bits && s.parity && s.stop_bits && s.flow_control && s.echo;
}

// Outside escape mode the state is 0; inside it is 0 (main menu), 2 to 7 (a submenu), or a
// key outside "0" to "9" less 48 (closing): -176 to -1 or 10 to 79.
bool state_ok()
{
    if (in_escape == 0)
        return help_state == 0;
    if (in_escape != 1)
        return false;
    return help_state == 0 || (help_state >= 2 && help_state <= 7) ||
           (help_state >= -176 && help_state <= -1) || (help_state >= 10 && help_state <= 79);
}

struct Outcome {
    std::vector<Effect> effects;
    int in_escape, help_state, menu_active;
    bool operator==(const Outcome &o) const
    {
        return effects == o.effects && in_escape == o.in_escape && help_state == o.help_state &&
               menu_active == o.menu_active;
    }
};

// Forwarded runs follow the reads; all else must not.
std::vector<Effect> joined(const std::vector<Effect> &in)
{
    std::vector<Effect> out;
    for (const Effect &e : in) {
        if (e.kind == 'w' && e.fd == device && !out.empty() && out.back().kind == 'w' &&
            out.back().fd == device)
            out.back().bytes += e.bytes;
        else
            out.push_back(e);
    }
    return out;
}

Outcome run(const std::string &keys, const std::vector<size_t> &sizes)
{
    in_escape = 0;
    help_state = 0;
    curr_state = line_state{9600, '8', 'n', '1', 'n', 'n'};
    pf = device;
    effects.clear();
    int menu_active = 0;
    size_t off = 0;
    try {
        for (size_t n : sizes) {
            // A buffer of exactly the read's size, so that any look past it is caught.
            std::unique_ptr<char[]> buf(new char[n]);
            memcpy(buf.get(), keys.data() + off, n);
            off += n;
            cook_buf(device, buf.get(), static_cast<int>(n), &menu_active);
            if (menu_active != in_escape || !state_ok() || !valid(curr_state)) {
                fprintf(stderr, "after %zu bytes: menu_active %d in_escape %d help_state %d\n", off,
                        menu_active, in_escape, help_state);
                abort();
            }
        }
    } catch (const menu_doubles::Ended &) {
    }
    return Outcome{joined(effects), in_escape, help_state, menu_active};
}

std::vector<size_t> split(size_t total, size_t most, std::minstd_rand *rnd)
{
    std::vector<size_t> sizes;
    while (total > 0) {
        size_t n = most;
        if (rnd)
            n = 1 + (*rnd)() % ((*rnd)() % 4 == 0 ? 1024 : 8);
        n = std::min(n, total);
        sizes.push_back(n);
        total -= n;
    }
    return sizes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::minstd_rand rnd(in.ConsumeIntegral<uint32_t>());
    std::string keys = in.ConsumeRemainingBytesAsString();
    Outcome mine = run(keys, split(keys.size(), 0, &rnd));
    Outcome bytewise = run(keys, split(keys.size(), 1, nullptr));
    Outcome whole = run(keys, split(keys.size(), 1024, nullptr));
    if (!(mine == bytewise) || !(whole == bytewise)) {
        fprintf(stderr, "the effects depend on the split of the reads\n");
        abort();
    }
    return 0;
}
