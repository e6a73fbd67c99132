// Every reading of /proc the tests and the bench make, parsed here once: process states and
// ids, run time, wake-ups, status and io fields, descriptors, the running binary.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness
{

// The fields of /proc/PID/stat that the checks read.
struct ProcStat {
    char state = '?'; // R, S, T, Z...
    pid_t ppid = 0, pgrp = 0, session = 0;
};
// nullopt once the process is gone.
std::optional<ProcStat> proc_stat(pid_t pid);
// Its state letter, '?' once it is gone.
char proc_state(pid_t pid);
// The processes of a session, by the session id in their stat.
std::vector<pid_t> session_members(pid_t sid);
// /proc/PID/task/TID for each of its threads; none once it is gone.
std::vector<std::string> task_dirs(pid_t pid);
// A thread's run time in nanoseconds, from TASK/schedstat: finer than utime's ticks.
long long run_time_ns(const std::string &task_dir);
// A "key: value" line's number in a /proc file (status, io); 0 when the file or key is absent.
long proc_field(const std::string &path, const std::string &key);
// The same in /proc/PID/file.
long proc_field(pid_t pid, const std::string &file, const std::string &key);
// A signal mask of /proc/PID/status (SigBlk, SigPnd...): bit N-1 for signal N; 0 once it is gone.
unsigned long long proc_sigmask(pid_t pid, const std::string &key);
// The path that opens a process's descriptor again, and what it points to ("" when closed).
std::string fd_path(pid_t pid, int fd);
std::string fd_target(pid_t pid, int fd);
// The running test binary's own path.
std::string self_exe();

} // namespace harness
