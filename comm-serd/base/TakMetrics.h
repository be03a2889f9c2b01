#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm-serd/base/TakMetricsText.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// The registry of the daemon's figures for operators: one for the whole process, reached with
// TakMetrics::instance(). It knows how a figure counts and how the figures are printed, not
// which figures there are: each layer keeps its own figures beside its code (TakNetFigures,
// TakSessionFigures, TakBsFigures, TakDbFigures, TakSpoolFigures, TakAdminFigures) and declares
// their families here once, with the place they take in the text (ERank). render() prints what
// is declared, in that order. The registry's own families are the process's: its start time,
// the listeners (set by start-up) and the logger's counts.
//
// Counters and gauges are relaxed atomics: adding to one costs an atomic add and takes no lock.
// A layer's figures are made once and never destroyed (the threads that count may outlive every
// other static), so a reference to them stays valid for the life of the process.
class TakMetrics {
public:
    struct Counter {
        std::atomic<uint64_t> value{0};
        void add(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
        uint64_t get() const { return value.load(std::memory_order_relaxed); }
    };
    struct Gauge {
        std::atomic<int64_t> value{0};
        void add(int64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
        void sub(int64_t n = 1) { value.fetch_sub(n, std::memory_order_relaxed); }
        void set(int64_t v) { value.store(v, std::memory_order_relaxed); }
        int64_t get() const { return value.load(std::memory_order_relaxed); }
    };

    // Observations in fixed buckets of microseconds (upper bounds, the last one open).
    struct Histogram {
        static constexpr std::array<uint64_t, 14> kBoundsMicros = {
            100,   250,   500,    1000,   2500,   5000,    10000,
            25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
        std::array<Counter, kBoundsMicros.size() + 1> buckets;  // not cumulative
        Counter count;
        Counter sumMicros;
        void observe(uint64_t micros);
        // Adds the histogram to out, in seconds.
        void render(TakMetricsText& out, const std::string& name, const std::string& help,
                    const TakMetricsText::Labels& labels = {}) const;
    };

    // Observations of a number (how many of something one event carried) in fixed buckets
    // (upper bounds, the last one open).
    struct CountHistogram {
        static constexpr std::array<uint64_t, 9> kBounds = {1, 2, 5, 10, 20, 50, 100, 200, 500};
        std::array<Counter, kBounds.size() + 1> buckets;  // not cumulative
        Counter count;
        Counter sum;
        void observe(uint64_t n);
        void render(TakMetricsText& out, const std::string& name, const std::string& help,
                    const TakMetricsText::Labels& labels = {}) const;
    };

    // The place of a layer's families in the text, first to last.
    enum ERank : int {
        kRankProcess = 100,    // start time, listeners (this registry)
        kRankSessions = 200,   // sessions, handshakes, frames (session)
        kRankNet = 250,        // bytes (net)
        kRankFrames = 300,     // refused and partial frames (session)
        kRankBusiness = 400,   // registrations, devices, uploads (business)
        kRankDatabases = 500,  // connections and their queues (db)
        kRankSpool = 600,      // the audit spool (spool)
        kRankPolicies = 700,   // policy passes, host queries (session)
        kRankConsole = 750,    // console calls (console)
        kRankAdmin = 800,      // the admin endpoint (admin)
        kRankLog = 900,        // log records (this registry)
    };
    // Adds a layer's families to the text it is given.
    using Families = std::function<void(TakMetricsText&)>;

    static TakMetrics& instance();

    // Declares families, printed at rank (equal ranks in the order declared). Once per layer,
    // when its figures are made.
    void declare(int rank, Families families);
    // Every declared family, in the Prometheus text format.
    std::string render();

    // ---- the listeners (set by start-up) ----
    Gauge agentListenerUp;
    Gauge consoleListenerUp;

    TakMetrics(const TakMetrics&) = delete;
    TakMetrics& operator=(const TakMetrics&) = delete;

private:
    TakMetrics();
    void renderProcess(TakMetricsText& out) const;
    static void renderLog(TakMetricsText& out);

    const std::chrono::system_clock::time_point m_start;
    TakMutex m_mutex;  // guards the declarations (not the figures)
    std::multimap<int, Families> m_families TAK_GUARDED_BY(m_mutex);
};
