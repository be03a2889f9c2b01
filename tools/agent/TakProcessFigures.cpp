/*
 * Reads a process's CPU time and memory from the Linux /proc text files, and this process's own
 * CPU time from getrusage. The pid-based methods read /proc/PID/stat or /proc/PID/status whole
 * through readProc and return nothing when the file cannot be opened. They then hand the text to
 * the parsers cpuSecondsOfStat and kiBOfStatus, which work on strings alone, so they can be run on
 * sample text. ownCpuSeconds needs no file.
 */
#include "TakProcessFigures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Reads the whole file into a string, and returns nothing when it cannot be opened, as after the
// process has exited.
std::optional<std::string> readProc(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<double> TakProcessFigures::cpuSeconds(pid_t pid) {
    auto const stat = readProc(pid, "stat");
    if (!stat) return std::nullopt;
    // Stat times are counted in clock ticks, and sysconf gives the ticks per second. If sysconf
    // fails it returns -1, and the parser then returns nothing.
    return cpuSecondsOfStat(*stat, ::sysconf(_SC_CLK_TCK));
}

std::optional<long> TakProcessFigures::statusKiB(pid_t pid, const std::string& field) {
    auto const status = readProc(pid, "status");
    if (!status) return std::nullopt;
    return kiBOfStatus(*status, field);
}

double TakProcessFigures::ownCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<double> TakProcessFigures::cpuSecondsOfStat(const std::string& stat,
                                                          long ticksPerSecond) {
    // "PID (COMM) STATE ..." : the fields after the last ')' start with the third.
    auto const close = stat.rfind(')');
    // rfind, not find: the command name may itself hold ')', so only the last one ends it.
    if (close == std::string::npos || ticksPerSecond <= 0) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The first token after ')' is field 3, so number always matches the field's position; fields
    // 14 and 15 are the user and system ticks. For example, with 100 ticks per second, utime 250
    // and stime 50 give 3.0 seconds. A short or non-numeric stat gives nothing.
    for (int number = 3; number <= 15; ++number) {
        if (!(fields >> field)) return std::nullopt;
        try {
            if (number == 14) utime = std::stoull(field);
            if (number == 15) stime = std::stoull(field);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(ticksPerSecond);
}

std::optional<long> TakProcessFigures::kiBOfStatus(const std::string& status,
                                                   const std::string& field) {
    std::istringstream lines(status);
    std::string line;
    std::string const key = field + ":";
    while (std::getline(lines, line)) {
        // The key includes the colon and must start the line, so a field name such as "Vm" does
        // not match a "VmRSS:" line.
        if (line.compare(0, key.size(), key) != 0) continue;
        std::istringstream value(line.substr(key.size()));
        long kib = 0;
        // operator>> skips the whitespace and stops before " kB". The first matching line decides:
        // if it has no number, the result is nothing.
        if (value >> kib) return kib;
        return std::nullopt;
    }
    return std::nullopt;
}
