// Which build the end-to-end suites run against, from the environment; a variant that was not
// built here ends the test binary as skipped before any test runs.
#include "variant.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace harness
{

static std::string env_or_die(const char *name)
{
    const char *v = getenv(name);
    if (!v || !*v) {
        fprintf(stderr, "%s is not set: run the tests through ctest\n", name);
        abort();
    }
    return v;
}

static std::string existing(const char *name)
{
    std::string path = env_or_die(name);
    if (access(path.c_str(), F_OK) != 0)
        throw std::runtime_error(std::string(name) + "=" + path + ": " + strerror(errno) +
                                 ": build it first, or point " + name + " at a built one");
    return path;
}

std::string binary() { return existing("LINETAP_BIN"); }
std::string recorder() { return existing("LINETAP_TERMREC"); }
std::string fault_shim() { return env_or_die("LINETAP_FAULTSHIM"); }
bool preload_reaches() { return getenv("LINETAP_NO_PRELOAD") == nullptr; }

std::vector<std::string> exec_prefix()
{
    std::vector<std::string> words;
    std::istringstream in(getenv("LINETAP_EXEC") ? getenv("LINETAP_EXEC") : "");
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::vector<std::string> command()
{
    std::vector<std::string> c = exec_prefix();
    c.push_back(binary());
    return c;
}

// A variant whose binary or emulator is not there was not built here: ctest reports it as
// skipped (SKIP_RETURN_CODE), with the reason, before any test runs. Of the prefix only its
// command is a file; the rest are its options (a loader's --library-path and its folders).
static const bool variant_present = [] {
    const char *bin = getenv("LINETAP_BIN");
    std::vector<std::string> need, prefix = exec_prefix();
    if (!prefix.empty())
        need.push_back(prefix.front());
    if (bin && *bin)
        need.push_back(bin);
    for (const std::string &p : need)
        if (access(p.c_str(), X_OK) != 0) {
            printf("skipped: %s is not there (build its preset; tools/deps installs qemu-user)\n",
                   p.c_str());
            exit(77);
        }
    return true;
}();

} // namespace harness
