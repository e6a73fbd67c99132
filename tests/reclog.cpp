// The recorder's log read back as Calls, and the filters the checks need; a line the recorder
// is still writing waits for the next read.
#include "reclog.h"

#include <fstream>
#include <sstream>

namespace harness
{

// stoul throws when the value does not start with a hex digit, and read_calls lets that exception
// through to its caller.
static unsigned long field_hex(const std::string &v) { return std::stoul(v, nullptr, 16); }

// Each call reads the log again from its start and keeps no position, so a line left out once is
// picked up whole later. A log that cannot be opened gives no calls.
std::vector<Call> read_calls(const std::string &log)
{
    std::vector<Call> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // A line with no newline yet is one the recorder is still writing: read it next time.
        if (in.eof())
            break;
        // The first word is the call's name; the others are key=value pairs in any order, and a
        // key not known here is ignored.
        std::istringstream ws(line);
        Call c;
        ws >> c.name;
        std::string tok;
        while (ws >> tok) {
            size_t eq = tok.find('=');
            if (eq == std::string::npos)
                continue;
            // Splitting at the first '=' keeps later ones in the value: "path=/tmp/a=b" gives
            // "/tmp/a=b". Numbers such as fd and ret are decimal, flags and speeds hexadecimal. In
            // cc two hex digits make one entry: "0311" sets c_cc[0] to 3 and c_cc[1] to 0x11, and
            // entries not given stay 0.
            std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
            if (k == "fd")
                c.fd = std::stoi(v);
            else if (k == "path")
                c.path = v;
            else if (k == "ret")
                c.ret = std::stoi(v);
            else if (k == "act")
                c.act = std::stoi(v);
            else if (k == "queue")
                c.queue = std::stoi(v);
            else if (k == "iflag") {
                c.rec.c_iflag = static_cast<tcflag_t>(field_hex(v));
                // The iflag field alone marks the call as carrying a record, so a line without it
                // leaves has_record false.
                c.has_record = true;
            } else if (k == "oflag")
                c.rec.c_oflag = static_cast<tcflag_t>(field_hex(v));
            else if (k == "cflag")
                c.rec.c_cflag = static_cast<tcflag_t>(field_hex(v));
            else if (k == "lflag")
                c.rec.c_lflag = static_cast<tcflag_t>(field_hex(v));
            else if (k == "line")
                c.rec.c_line = static_cast<cc_t>(std::stoi(v));
#if _HAVE_STRUCT_TERMIOS_C_ISPEED // mips's C library has no speed words
            else if (k == "ispeed")
                c.rec.c_ispeed = static_cast<speed_t>(field_hex(v));
            else if (k == "ospeed")
                c.rec.c_ospeed = static_cast<speed_t>(field_hex(v));
#endif
            else if (k == "cc")
                for (size_t i = 0; i < NCCS && 2 * i + 1 < v.size(); i++)
                    c.rec.c_cc[i] = static_cast<cc_t>(std::stoi(v.substr(2 * i, 2), nullptr, 16));
        }
        out.push_back(c);
    }
    return out;
}

// Paths are compared as text, so another name for the same terminal does not match.
std::vector<Call> calls_on(const std::vector<Call> &calls, const std::string &path)
{
    std::vector<Call> out;
    for (const Call &c : calls)
        if (c.path == path)
            out.push_back(c);
    return out;
}

std::vector<Call> named(const std::vector<Call> &calls, const std::string &name)
{
    std::vector<Call> out;
    for (const Call &c : calls)
        if (c.name == name)
            out.push_back(c);
    return out;
}

// Failed calls are kept too, since ret is not looked at; a check that needs success must test it.
std::vector<Call> sets_of(const std::vector<Call> &calls) { return named(calls, "tcsetattr"); }

} // namespace harness
