/*
 * Holds the audit spool's gauges, counters and fsync histogram in one object that is created once
 * and never destroyed. Building that object registers a callback with TakMetrics at the spool's
 * rank. The namespace-scope constant below builds it at program start. Each time the callback
 * runs, render reads every figure and writes it as metrics text, turning the stored append time of
 * the oldest pending record into an age in seconds.
 */
#include "comm-serd/spool/TakSpoolFigures.h"

#include <algorithm>
#include <chrono>

namespace {
// Declared when the program starts, so that /metrics shows them before the first upload.
[[maybe_unused]] const bool kDeclared = (TakSpoolFigures::instance(), true);
}  // namespace

// A function-local static is initialised on the first call, and only once even when several
// threads call together. The object lives on the heap and is never deleted, so no destructor runs
// at exit.
TakSpoolFigures& TakSpoolFigures::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakSpoolFigures& figures = *new TakSpoolFigures;
    return figures;
}

TakSpoolFigures::TakSpoolFigures() {
    // The callback captures this. That is sound only because the object is never destroyed.
    TakMetrics::instance().declare(TakMetrics::kRankSpool,
                                   [this](TakMetricsText& out) { render(out); });
}

void TakSpoolFigures::render(TakMetricsText& out) const {
    out.gauge("commserd_spool_pending_records",
              "Uploads and resets kept in the spool and not yet stored in the database.",
              pendingRecords.get());
    out.gauge("commserd_spool_pending_bytes", "Bytes of the spool's records not yet stored.",
              pendingBytes.get());
    int64_t const oldest = oldestPendingMicros.get();
    int64_t const nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    // Example: a record appended 5 500 000 µs ago reports 5, because integer division truncates. A
    // wall clock stepped back below the stored time gives a negative age, which is clamped to 0. A
    // stored 0 means there is no pending record.
    out.gauge("commserd_spool_oldest_pending_seconds",
              "Age of the oldest record in the spool not yet stored (0: none).",
              oldest == 0 ? 0 : std::max<int64_t>(0, (nowMicros - oldest) / 1000000));
    out.gauge("commserd_spool_disk_full",
              "1 while the spool's disk refuses writes (uploads wait unanswered).", diskFull.get());
    out.gauge("commserd_spool_over_bound",
              "1 while the spool's bytes not yet stored are at [Spool] MaxBytes (uploading agents "
              "are held back).",
              overBound.get());
    out.counter("commserd_spool_appended_total", "Uploads and resets appended to the spool.",
                appended.get());
    out.counter("commserd_spool_replayed_total",
                "Records found in the spool at start, to be stored.", replayed.get());
    out.counter("commserd_spool_quarantined_total",
                "Damaged stretches and refused records moved to the spool's quarantine.",
                quarantined.get());
    fsync.render(out, "commserd_spool_fsync_seconds",
                 "Time of one fdatasync of the spool (one per group of records).");
}
