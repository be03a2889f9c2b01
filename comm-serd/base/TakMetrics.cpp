#include "comm-serd/base/TakMetrics.h"

#include <utility>

#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"

TakMetrics& TakMetrics::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakMetrics& metrics = *new TakMetrics;
    return metrics;
}

TakMetrics::TakMetrics() : m_start(std::chrono::system_clock::now()) {
    declare(kRankProcess, [this](TakMetricsText& out) { renderProcess(out); });
    declare(kRankLog, [](TakMetricsText& out) { renderLog(out); });
}

void TakMetrics::Histogram::observe(uint64_t micros) {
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
    for (const auto& bucket : buckets) counts.push_back(bucket.get());
    out.histogram(name, help, std::vector<uint64_t>(kBoundsMicros.begin(), kBoundsMicros.end()),
                  counts, sumMicros.get(), labels);
}

void TakMetrics::declare(int rank, Families families) {
    TakLockGuard lock(m_mutex);
    m_families.emplace(rank, std::move(families));
}

std::string TakMetrics::render() {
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

void TakMetrics::renderProcess(TakMetricsText& out) const {
    auto const since = std::chrono::duration_cast<std::chrono::seconds>(m_start.time_since_epoch());
    out.gauge("commserd_start_time_seconds", "When the daemon started, in seconds since the epoch.",
              since.count());
    out.gauge("commserd_listener_up", "1 while the listener takes connections.",
              agentListenerUp.get(), {{"listener", "agents"}});
    out.gauge("commserd_listener_up", "1 while the listener takes connections.",
              consoleListenerUp.get(), {{"listener", "console"}});
}

void TakMetrics::renderLog(TakMetricsText& out) {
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
