#pragma once

#include "comm-serd/base/TakMetrics.h"

// The audit spool's figures: what it keeps and has not yet stored, its disk, its fsyncs.
struct TakSpoolFigures {
    TakMetrics::Gauge pendingRecords;       // appended (or found at start) and not yet stored
    TakMetrics::Gauge pendingBytes;         // ... their bytes on disk
    TakMetrics::Gauge oldestPendingMicros;  // when the oldest of them was appended (0: none)
    TakMetrics::Gauge diskFull;             // 1 while the spool's disk refuses writes
    TakMetrics::Gauge overBound;            // 1 while the spool is at [Spool] MaxBytes
    TakMetrics::Counter appended;           // records appended
    TakMetrics::Counter replayed;           // records found at start, to be stored
    TakMetrics::Counter quarantined;        // damaged stretches and refused records set aside
    TakMetrics::Histogram fsync;            // time of one fdatasync of the spool

    static TakSpoolFigures& instance();

private:
    TakSpoolFigures();
    void render(TakMetricsText& out) const;
};
