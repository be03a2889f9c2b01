#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm-serd/spool/TakSpoolFormat.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// The audit database's write-ahead log: what agents upload is appended here, and made durable,
// before they are answered; the records are then handed on, in order, to whoever stores them
// (the sink), who reports each one back when it is stored for good. A daemon that dies at any
// moment finds at its next start every record it answered and did not store.
//
// On disk: a directory of its own, locked by one process at a time (LOCK), holding the spool's
// identity (IDENTITY: names the spool in the database's note of what it applied), segment files
// of frames (TakSpoolFormat), and quarantine/ for damaged or refused records.
//
// Threads: one spool thread (tak-spool) does all the file work: it writes what was appended in
// one write and one fdatasync for everything that arrived meanwhile (group commit), runs the
// callbacks of what became durable, reads durable records back and hands them to the sink
// while the bytes handed on and not yet stored stay within the window, and deletes segments
// wholly stored. append(), applied() and the limits may be called from any thread.
//
// Limits: the pending bytes (appended and not yet stored, in memory or on disk) are bounded by
// maxBytes. The spool never refuses a record: appenders ask overLimit() (also true while the
// disk refuses writes) and hold their producers back until whenBelowLimit() calls them. A
// per-owner count (one per agent session) lets one producer be held back alone.
//
// Lock: m_mutex guards what the spool thread shares with the callers; it is taken last
// (nothing is called while it is held: callbacks run after it is released).
class TakSpool {
public:
    using STRecord = TakSpoolFormat::STRecord;
    // Bytes of one owner's records appended and not yet stored (with kRecordCharge each).
    using OwnerBytes = std::shared_ptr<std::atomic<uint64_t>>;
    // Durable records, in order, a batch at a time (at most kBatchRecords, and about
    // kBatchBytes), on the spool thread. The sink must call applied() once for every record it
    // is given, in the order given, from any thread.
    using Sink = std::function<void(std::vector<STRecord>&& records)>;
    static constexpr size_t kBatchRecords = 128;
    static constexpr uint64_t kBatchBytes = 4ull << 20;

    struct STOptions {
        std::string dir;
        uint64_t maxBytes = 4ull << 30;
        uint64_t windowBytes = 256ull << 20;
        uint64_t segmentBytes = 64ull << 20;
    };
    // Each record also counts this much toward the limits: what the spool keeps in memory for
    // it while it waits, so that a flood of tiny records is bounded too.
    static constexpr uint64_t kRecordCharge = 256;

    // What opening the directory found.
    struct STRecovery {
        uint64_t records = 0;  // intact records to hand on (some may be stored already)
        uint64_t bytes = 0;
        uint64_t tornBytes = 0;          // a cut-off end of the last segment, discarded
        uint64_t quarantinedRanges = 0;  // damaged stretches moved to quarantine/
        uint64_t quarantinedBytes = 0;
        uint64_t missingRecords = 0;  // sequence numbers absent between segments
        bool newIdentity = false;     // the directory had no identity (or no segments left)
    };

    struct STPending {
        uint64_t records = 0;
        uint64_t bytes = 0;
    };

    // Creates the directory if needed and locks it; nothing else is read or written. Null,
    // with the reason in *error, when the directory cannot be made or locked, or another
    // process holds it.
    static std::shared_ptr<TakSpool> open(const STOptions& options, std::string* error);
    // Once, before start(): recovers the segments. A torn end of the last segment is cut off,
    // damage inside a segment is moved to quarantine/ (the segment is rewritten without it).
    // False, with the reason in *error, when the directory cannot be read or written.
    bool recover(std::string* error);
    // Stops the thread (as stop()) and unlocks the directory.
    ~TakSpool();
    TakSpool(const TakSpool&) = delete;
    TakSpool& operator=(const TakSpool&) = delete;

    const std::string& identity() const { return m_identity; }
    const std::string& dir() const { return m_dir; }
    const STRecovery& recovery() const { return m_recovery; }

    // Starts the spool thread: the records found at open go to the sink first, in order.
    void start(Sink sink);

    // Any thread. Appends a record (its sequence number and time are set here). onDurable
    // runs once, on the spool thread, when the record is on disk; it never runs for a record
    // that could not be written before the stop. owner, when given, counts the record until
    // it is stored.
    // Returns the record's sequence number.
    uint64_t append(TakSpoolFormat::EKind kind, int32_t type, std::string mac, std::string data,
                    OwnerBytes owner, std::function<void()> onDurable);
    // Any thread: a request that would append a record identical in effect to record seq joins
    // it instead, when seq is the last record appended and not yet stored: onDurable runs once
    // seq is durable (now, when it is already). False, and nothing done, otherwise.
    bool joinLast(uint64_t seq, std::function<void()> onDurable);
    // Any thread: the record seq, handed to the sink, is done with: stored (or found stored
    // already), or, when stored is false, given up on: it is copied to quarantine/ before this
    // returns (so before anything stored after it can be committed).
    void applied(uint64_t seq, bool stored);

    // Whether producers should hold back: the pending bytes are at maxBytes, or the disk has
    // refused a write and not yet taken one since.
    bool overLimit() const;
    // Calls fn once when !overLimit() and (owner is null or *owner < ownerLimit): at once on
    // this thread if that holds now, otherwise later on the spool thread. fn must be quick.
    void whenBelowLimit(OwnerBytes owner, uint64_t ownerLimit, std::function<void()> fn);

    // Waits until every record appended (or found at open) is stored, or the deadline has
    // passed; true when all are. Any thread but the spool thread.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // Writes what was appended (as far as the disk lets it), stops handing records on and
    // ends the thread. Records handed on may still be reported applied afterwards.
    void stop();
    // After stop(): deletes the segments wholly stored since. Not thread-safe with anything
    // but applied().
    void trimAfterStop();
    // Records and bytes appended (or found at open) and not yet stored.
    STPending pending() const;
    // Appended records the stop could not write (the disk refused them): never answered.
    uint64_t unwrittenAtStop() const { return m_unwrittenAtStop.load(); }

private:
    struct Segment {
        uint64_t firstSeq = 0;
        uint64_t size = 0;     // durable bytes
        uint64_t lastSeq = 0;  // 0 while empty
    };
    struct Unwritten {
        std::string frame;
        uint64_t seq = 0;
        std::function<void()> onDurable;
    };
    struct Owned {
        uint64_t seq = 0;
        uint64_t charge = 0;
        OwnerBytes owner;
    };
    struct InFlight {
        uint64_t seq = 0;
        uint64_t frameBytes = 0;
        uint64_t appendedMicros = 0;
        uint64_t segment = 0;  // first sequence number of its segment
        uint64_t offset = 0;
    };
    struct Waiter {
        OwnerBytes owner;
        uint64_t ownerLimit = 0;
        std::function<void()> fn;
    };

    explicit TakSpool(const STOptions& options);
    // open()'s work; false with *error.
    bool lock(std::string* error);
    bool readIdentity(bool haveSegments, std::string* error);
    bool recoverSegment(Segment& segment, bool last, uint64_t* expectedSeq, bool* afterDamage,
                        std::string* error);
    bool quarantine(const std::string& what, std::string_view bytes);

    void run();
    // Spool thread: writes and syncs the batch; false when the disk refused it (nothing of it
    // is left on disk then).
    bool writeBatch(const std::vector<Unwritten>& batch);
    bool openActiveSegment(uint64_t firstSeq);
    // Spool thread: hands durable records to the sink within the window.
    void pump();
    // Reads the frame at the cursor; false at the end of what is durable.
    bool readNext(STRecord* record, InFlight* where);
    // Spool thread: deletes segments wholly stored; true when a segment was deleted.
    bool trim();
    // Copies a record handed on to quarantine/ (any thread: it reads the segment file by its
    // name, which cannot go before the record is done with).
    void quarantineGivenUp(const InFlight& where);
    // The callbacks of waiters whose condition now holds.
    std::vector<std::function<void()>> takeReadyWaiters() TAK_REQUIRES(m_mutex);
    bool overLimitLocked() const TAK_REQUIRES(m_mutex);
    bool overBytesLocked() const TAK_REQUIRES(m_mutex);
    void publish() TAK_REQUIRES(m_mutex);

    const STOptions m_options;
    const std::string m_dir;
    std::string m_identity;
    STRecovery m_recovery;
    int m_lockFd = -1;

    // Spool thread only (and open() before it starts).
    std::map<uint64_t, Segment> m_segments;  // by first sequence number; the last is active
    int m_activeFd = -1;
    int m_readFd = -1;
    uint64_t m_readSegment = 0;  // segment of m_readFd
    uint64_t m_cursorSegment = 0;
    uint64_t m_cursorOffset = 0;
    Sink m_sink;
    bool m_diskFullReported = false;

    mutable TakMutex m_mutex;
    std::condition_variable m_cond;     // waits on m_mutex: wakes the spool thread
    std::condition_variable m_drained;  // waits on m_mutex: nothing pending any more
    std::thread m_thread;
    bool m_stopping TAK_GUARDED_BY(m_mutex) = false;
    bool m_wake TAK_GUARDED_BY(m_mutex) = false;
    uint64_t m_nextSeq TAK_GUARDED_BY(m_mutex) = 1;
    std::vector<Unwritten> m_unwritten TAK_GUARDED_BY(m_mutex);
    std::deque<Owned> m_owned TAK_GUARDED_BY(m_mutex);
    std::deque<InFlight> m_inFlight TAK_GUARDED_BY(m_mutex);
    uint64_t m_inFlightBytes TAK_GUARDED_BY(m_mutex) = 0;
    uint64_t m_appliedSeq TAK_GUARDED_BY(m_mutex) = 0;  // every record up to it is done
    uint64_t m_pendingRecords TAK_GUARDED_BY(m_mutex) = 0;
    uint64_t m_pendingBytes TAK_GUARDED_BY(m_mutex) = 0;
    bool m_diskFull TAK_GUARDED_BY(m_mutex) = false;
    bool m_overReported TAK_GUARDED_BY(m_mutex) = false;  // over maxBytes, said once
    std::vector<Waiter> m_waiters TAK_GUARDED_BY(m_mutex);
    std::atomic<uint64_t> m_unwrittenAtStop{0};
};
