/*
 * Keeps one process-wide registry of rendering callbacks, filed by rank in a multimap, and prints
 * them in rank order into a single TakMetricsText. render() copies the callbacks under the mutex
 * and runs them after releasing it. The two histogram types file each observation into the first
 * bucket whose upper bound it does not exceed, or else the open last one, using relaxed counters
 * and no lock. The constructor declares the registry's own families at kRankProcess and kRankLog,
 * the first and last ERank values.
 */
#include "comm-serd/base/TakMetrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/TakCommandLine.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"

TakMetrics& TakMetrics::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakMetrics& metrics = *new TakMetrics;
    return metrics;
}

TakMetrics::TakMetrics() : m_start(std::chrono::system_clock::now()) {
    // renderProcess needs m_start, so its lambda captures this; renderLog reads only the logger's
    // globals and is static.
    declare(kRankProcess, [this](TakMetricsText& out) { renderProcess(out); });
    declare(kRankLog, [](TakMetricsText& out) { renderLog(out); });
}

void TakMetrics::Histogram::observe(uint64_t micros) {
    // A value equal to a bound counts in that bound's bucket. Example: 300 passes 100 and 250 and
    // stops at 500, so i = 2; 3000000 passes all 14 bounds, so i = 14, the open slot that buckets
    // has beyond kBoundsMicros.
    size_t i = 0;
    while (i < kBoundsMicros.size() && micros > kBoundsMicros[i]) ++i;
    buckets[i].add();
    count.add();
    sumMicros.add(micros);
}

void TakMetrics::Histogram::render(TakMetricsText& out, const std::string& name,
                                   const std::string& help,
                                   const TakMetricsText::Labels& labels) const {
    std::vector<uint64_t> counts;
    counts.reserve(buckets.size());
    // Buckets and sum are read one by one without a lock, so while other threads observe, the
    // figures need not come from one instant.
    for (const auto& bucket : buckets) counts.push_back(bucket.get());
    out.histogram(name, help, std::vector<uint64_t>(kBoundsMicros.begin(), kBoundsMicros.end()),
                  counts, sumMicros.get(), labels);
}

void TakMetrics::CountHistogram::observe(uint64_t n) {
    // The same scan on plain numbers: 0 and 1 go to i = 0, 7 goes to i = 3 (bound 10), and 600
    // goes to the open slot, i = 9.
    size_t i = 0;
    while (i < kBounds.size() && n > kBounds[i]) ++i;
    buckets[i].add();
    count.add();
    sum.add(n);
}

void TakMetrics::CountHistogram::render(TakMetricsText& out, const std::string& name,
                                        const std::string& help,
                                        const TakMetricsText::Labels& labels) const {
    std::vector<uint64_t> counts;
    counts.reserve(buckets.size());
    for (const auto& bucket : buckets) counts.push_back(bucket.get());
    out.countHistogram(name, help, std::vector<uint64_t>(kBounds.begin(), kBounds.end()), counts,
                       sum.get(), labels);
}

void TakMetrics::declare(int rank, Families families) {
    TakLockGuard lock(m_mutex);
    // A multimap places a new key after the equal keys already there, which keeps equal ranks in
    // declaration order.
    m_families.emplace(rank, std::move(families));
}

std::string TakMetrics::render() {
    // A family declared after this copy is taken first shows in the next render.
    std::vector<Families> families;
    {
        // The families run without the lock: they take their layer's own.
        TakLockGuard lock(m_mutex);
        for (const auto& [rank, f] : m_families) families.push_back(f);
    }
    TakMetricsText out;
    for (const auto& f : families) f(out);
    return out.text();
}

namespace {

// The process's own figures as /proc tells them; 0 where it does not.
struct ProcessFigures {
    double cpuSeconds = 0;
    int64_t residentBytes = 0;
    int64_t virtualBytes = 0;
    int64_t openFds = 0;
    int64_t maxFds = 0;

    static ProcessFigures read() {
        ProcessFigures f;
        long const ticks = sysconf(_SC_CLK_TCK);
        long const page = sysconf(_SC_PAGESIZE);
        std::ifstream stat("/proc/self/stat");
        std::string line;
        if (ticks > 0 && std::getline(stat, line)) {
            // After the command's name, which may hold spaces: state is field 3, utime and
            // stime are fields 14 and 15.
            size_t const close = line.rfind(')');
            if (close != std::string::npos) {
                std::istringstream fields(line.substr(close + 1));
                std::string skip;
                // Skips fields 3 to 13, eleven words, so the next two reads are utime and stime.
                for (int field = 3; field < 14 && fields >> skip; ++field) {
                }
                unsigned long long utime = 0;
                unsigned long long stime = 0;
                if (fields >> utime >> stime) {
                    // Example: 250 user and 50 system ticks at 100 per second give 3.0 seconds.
                    f.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
                }
            }
        }
        std::ifstream statm("/proc/self/statm");
        long long size = 0;
        long long resident = 0;
        // Both sizes are in pages: 2000 resident pages of 4096 bytes give 8192000 bytes.
        if (page > 0 && statm >> size >> resident) {
            f.virtualBytes = size * page;
            f.residentBytes = resident * page;
        }
        std::error_code ec;
        // The error_code forms do not throw: a failure ends the loop and keeps the count reached
        // so far.
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            ++f.openFds;
        }
        rlimit limit{};
        // An unlimited soft limit, or a failing call, leaves maxFds at 0.
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            f.maxFds = static_cast<int64_t>(limit.rlim_cur);
        }
        return f;
    }
};

}  // namespace

void TakMetrics::renderProcess(TakMetricsText& out) const {
    auto const since = std::chrono::duration_cast<std::chrono::seconds>(m_start.time_since_epoch());
    out.gauge("commserd_start_time_seconds", "When the daemon started, in seconds since the epoch.",
              since.count());
    // The same name twice makes one family with two labelled samples and the help from the first
    // call.
    out.gauge("commserd_listener_up", "1 while the listener takes connections.",
              agentListenerUp.get(), {{"listener", "agents"}});
    out.gauge("commserd_listener_up", "1 while the listener takes connections.",
              consoleListenerUp.get(), {{"listener", "console"}});
    out.gauge("commserd_build_info", "The daemon's version; always 1.", 1,
              {{"version", TakCommandLine::version()}});

    // The usual process figures, under their usual names.
    ProcessFigures const process = ProcessFigures::read();
    out.counterSeconds("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                       process.cpuSeconds);
    out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
              process.residentBytes);
    out.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
              process.virtualBytes);
    out.gauge("process_open_fds", "Number of open file descriptors.", process.openFds);
    out.gauge("process_max_fds", "Maximum number of open file descriptors.", process.maxFds);
    out.gauge("process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.", since.count());
}

void TakMetrics::renderLog(TakMetricsText& out) {
    // Each counter is loaded on its own, so the figures need not come from one instant.
    auto const& log = TakNanolog::logCounters;
    out.counter("commserd_log_records_written_total", "Log records written to the log file.",
                log.written.load(std::memory_order_relaxed));
    out.counter("commserd_log_echo_dropped_total",
                "Log records the console echo (standard output) could not print.",
                log.echoDropped.load(std::memory_order_relaxed));
    out.counter("commserd_log_records_dropped_total",
                "Log records dropped because the log file could not be written (disk full).",
                log.fileDropped.load(std::memory_order_relaxed));
    out.counter("commserd_log_records_total", "ERROR and WARN log records.",
                log.errors.load(std::memory_order_relaxed), {{"level", "error"}});
    out.counter("commserd_log_records_total", "ERROR and WARN log records.",
                log.warnings.load(std::memory_order_relaxed), {{"level", "warn"}});
    out.counter("commserd_log_records_suppressed_total",
                "ERROR and WARN log records not written: over their peer's limit per minute.",
                log.suppressed.load(std::memory_order_relaxed));
}
