#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// Writes one INFO record every interval while something happened in it, so that the log of a
// quiet level still says how many agents are online, how much was stored and what failed:
//
//   activity in the last 60 s: sessions: 298 (+ 12 connections) registered: 296 uploads: 4410
//   rows stored: 441000 lines skipped: 0 errors: 0 warnings: 3 database tasks queued: 7
//
// (the figures after "sessions" and "registered" are now; the others count the interval). An
// interval in which nothing changed writes nothing. Runs on a thread of its own, joined by
// stop() or the destructor.
class TakActivitySummary {
public:
    // What the summary compares between two looks, read from the figures of the layers.
    struct STActivity {
        int64_t sessions = 0;
        int64_t registered = 0;
        int64_t handshakesWaiting = 0;   // connections waiting for their key offer
        int64_t handshakesInFlight = 0;  // ... holding one, exchange not completed
        uint64_t connections = 0;
        uint64_t uploads = 0;
        uint64_t rowsStored = 0;
        uint64_t linesSkipped = 0;
        uint64_t errors = 0;
        uint64_t warnings = 0;
        int64_t queuedTasks = 0;
        int64_t spoolRecords = 0;  // kept in the spool and not yet stored
        int64_t spoolBytes = 0;

        static STActivity now();
    };

    explicit TakActivitySummary(std::chrono::seconds interval);
    ~TakActivitySummary();
    TakActivitySummary(const TakActivitySummary&) = delete;
    TakActivitySummary& operator=(const TakActivitySummary&) = delete;

    void start();
    void stop();

    // Whether anything an operator would want to hear of happened between the two looks.
    static bool changed(const STActivity& before, const STActivity& now);

private:
    void run();
    void report(const STActivity& before, const STActivity& now);

    const std::chrono::seconds m_interval;
    std::thread m_thread;
    TakMutex m_mutex;
    std::condition_variable m_cond;
    bool m_stopping TAK_GUARDED_BY(m_mutex) = false;
};
