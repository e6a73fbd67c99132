// Every reading of /proc the tests and the bench make, parsed here once. A process may end
// between two reads: each reading then gives what a gone process has (nothing, '?', 0).
#include "procfs.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace harness
{

// One line is read and parsed whole, so all the fields come from the same reading. A failed open
// and a failed read both end in getline failing, which covers a process that ends in between.
std::optional<ProcStat> proc_stat(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return std::nullopt;
    size_t paren = line.rfind(')'); // the name may hold blanks and parentheses
    // The state letter stands two places after the parenthesis, behind a blank; substr would throw
    // if that start lay past the end of the line.
    if (paren == std::string::npos || paren + 2 >= line.size())
        return std::nullopt;
    ProcStat s;
    // From "42 (a) b) S 1 40 39" the stream starts at "S", giving ppid 1, pgrp 40 and session 39.
    std::istringstream ws(line.substr(paren + 2));
    long ppid = 0, pgrp = 0, session = 0;
    ws >> s.state >> ppid >> pgrp >> session;
    s.ppid = static_cast<pid_t>(ppid);
    s.pgrp = static_cast<pid_t>(pgrp);
    s.session = static_cast<pid_t>(session);
    return s;
}

char proc_state(pid_t pid)
{
    std::optional<ProcStat> s = proc_stat(pid);
    return s ? s->state : '?';
}

std::vector<pid_t> session_members(pid_t sid)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        pid_t pid = static_cast<pid_t>(atol(e->d_name));
        // The process may have ended since readdir named it, so an empty result is skipped.
        std::optional<ProcStat> s = proc_stat(pid);
        if (s && s->session == sid)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::vector<std::string> task_dirs(pid_t pid)
{
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    // Leaves out "." and "..", which are no threads.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(dir + "/" + e->d_name);
    closedir(d);
    return out;
}

long long run_time_ns(const std::string &task_dir)
{
    std::ifstream f(task_dir + "/schedstat");
    long long ns = 0;
    return f >> ns ? ns : 0;
}

// The colon must follow the key at once, so "VmR" does not match "VmRSS:". atol skips the blanks
// and stops at the unit: "VmRSS:  1234 kB" gives 1234.
long proc_field(const std::string &path, const std::string &key)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':')
            return atol(line.c_str() + key.size() + 1);
    return 0;
}

long proc_field(pid_t pid, const std::string &file, const std::string &key)
{
    return proc_field("/proc/" + std::to_string(pid) + "/" + file, key);
}

// Masks are hexadecimal without a prefix, so proc_field's decimal atol would misread them.
// "SigBlk: 0000000000004000" gives 0x4000, bit 14, which is signal 15, SIGTERM.
unsigned long long proc_sigmask(pid_t pid, const std::string &key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':')
            return strtoull(line.c_str() + key.size() + 1, nullptr, 16);
    return 0;
}

std::string fd_path(pid_t pid, int fd)
{
    return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
}

std::string fd_target(pid_t pid, int fd)
{
    char to[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink(fd_path(pid, fd).c_str(), to, sizeof to - 1);
    return n > 0 ? std::string(to, static_cast<size_t>(n)) : "";
}

std::string self_exe()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // Unlike the readings of other processes, a failure here throws, as no empty value could stand
    // for the path.
    if (n <= 0)
        throw std::runtime_error("readlink /proc/self/exe");
    return std::string(self, static_cast<size_t>(n));
}

} // namespace harness
