#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// CPU time and memory of a process, as Linux shows them in /proc: for the load generator's
// report on the daemon (by its pid) and on itself.
class TakProcessFigures {
public:
    // User plus system CPU time in seconds (utime + stime of /proc/PID/stat); nothing when the
    // process is not there.
    static std::optional<double> cpuSeconds(pid_t pid);
    // A "kB" field of /proc/PID/status ("VmRSS", "VmHWM"); nothing when the process or the field
    // is not there.
    static std::optional<long> statusKiB(pid_t pid, const std::string& field);
    // This process's own user plus system CPU time (getrusage), all threads.
    static double ownCpuSeconds();

    // The CPU seconds in the text of a /proc/PID/stat file: fields 14 and 15, counted after the
    // command name in parentheses, which may itself hold spaces and parentheses.
    static std::optional<double> cpuSecondsOfStat(const std::string& stat, long ticksPerSecond);
    // The value of a "kB" field in the text of a /proc/PID/status file.
    static std::optional<long> kiBOfStatus(const std::string& status, const std::string& field);
};
