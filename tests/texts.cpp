// The texts of tests/texts, read from the copy built in (texts.inc), so that a test binary needs
// no source tree: the VM tier's guests carry none.
#include "texts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char file[] =
#include "texts.inc"
    ;

// The line NAME "TEXT" with its escapes undone; a name the file lacks or an escape it does not
// allow stops the program, so that no test compares with a text that is not there.
std::string text(const char *name)
{
    const size_t len = strlen(name);
    for (const char *line = file, *end; *line; line = *end ? end + 1 : end) {
        end = strchr(line, '\n');
        if (!end)
            end = line + strlen(line);
        if (strncmp(line, name, len) != 0 || strncmp(line + len, " \"", 2) != 0 ||
            end < line + len + 3 || end[-1] != '"')
            continue;
        std::string s;
        for (const char *c = line + len + 2; c < end - 1; c++) {
            if (*c != '\\') {
                s += *c;
                continue;
            }
            c++;
            if (*c == 'n')
                s += '\n';
            else if (*c == 't')
                s += '\t';
            else if (*c == '\\')
                s += '\\';
            else {
                fprintf(stderr, "tests/texts: %s: the escape \\%c is not allowed\n", name, *c);
                abort();
            }
        }
        return s;
    }
    fprintf(stderr, "tests/texts has no text %s\n", name);
    abort();
}

} // namespace

// Made before any other unit's namespace-scope objects, so that tables built from the texts
// (a suite's rows) find them whole.
#define EARLY __attribute__((init_priority(200)))

namespace harness
{

const std::string usage_text EARLY = text("usage");
const std::string prompt EARLY = text("prompt");
const std::string cannot_open EARLY = text("cannot_open");
const std::string bad_rate EARLY = text("bad_rate");
const std::string bad_data EARLY = text("bad_data");
const std::string bad_stop EARLY = text("bad_stop");
const std::string bad_flow EARLY = text("bad_flow");
const std::string bad_parity EARLY = text("bad_parity");
const std::string bad_echo EARLY = text("bad_echo");

// The banner's line with %d replaced by the rate and each %c by the next setting's key.
std::string banner(int baud, char data, char parity, char stop, char flow, char echo)
{
    static const std::string format = text("banner");
    const char keys[] = {data, parity, stop, flow, echo};
    size_t next = 0;
    std::string s;
    for (size_t i = 0; i < format.size(); i++) {
        if (format.compare(i, 2, "%d") == 0) {
            s += std::to_string(baud);
            i++;
        } else if (format.compare(i, 2, "%c") == 0 && next < sizeof keys) {
            s += keys[next++];
            i++;
        } else {
            s += format[i];
        }
    }
    return s;
}

} // namespace harness

const std::string MAIN EARLY = text("main_menu");
const std::string BAUD EARLY = text("baud_menu");
const std::string DATA EARLY = text("data_menu");
const std::string PARITY EARLY = text("parity_menu");
const std::string STOP EARLY = text("stop_menu");
const std::string FLOW EARLY = text("flow_menu");
const std::string ECHO_ EARLY = text("echo_menu");
const std::string INVALID EARLY = text("invalid");
const std::string LEAVING EARLY = text("leaving");
