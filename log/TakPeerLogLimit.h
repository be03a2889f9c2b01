#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

namespace TakNanolog {

// Bounds the WARN and ERROR records that one peer can make the daemon write, so that a peer
// that repeats what is refused cannot fill the log directory and have the rotation delete what
// the operator needs.
//
// A source is a peer's address without its port (every connection from one host counts
// together), or a device's MAC address where the records are about its stored uploads and the
// address is no longer known (see peerSource). Each source has a window of `window` that starts
// with its first record: the first recordsPerWindow records of the window are written, the others
// are not built at all and only counted. Once the window has ended, the count of the suppressed
// ones is reported in one WARN record: by the next record of that source that is let through (just
// before it), or by the log writer, which looks every second for windows that ended (and for
// all of them when it stops).
//
// Cost: a record that the level keeps and that names a source takes one mutex for a lookup in
// an ordered map (a leaf lock: nothing else is taken or called under it); other records do not
// touch it. At most maxSources sources are followed at a time; when that many have a window
// that has not ended, new sources share one window ("(other peers)").
//
// Off (recordsPerWindow 0) until the daemon's logging front end (TakLog::initLog) sets it, so
// that tools and tests see every record.
class PeerLogLimit {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        uint32_t recordsPerWindow = 0;  // 0: no bound
        std::chrono::seconds window{60};
        size_t maxSources = 4096;
    };
    struct Verdict {
        bool pass = true;
        // Records of the source suppressed in its window that ended just now, not reported yet:
        // the caller reports them before its own record.
        uint64_t suppressedBefore = 0;
    };
    struct Suppressed {
        std::string source;
        uint64_t records = 0;
    };

    static constexpr std::string_view kOtherSources = "(other peers)";

    // Replaces the settings and forgets every window (unreported counts included).
    void configure(const Settings& settings) TAK_EXCLUDES(m_mutex);
    Settings settings() TAK_EXCLUDES(m_mutex);
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }

    // One record of source at now: whether it is written.
    Verdict admit(std::string_view source, Clock::time_point now) TAK_EXCLUDES(m_mutex);
    // Forgets the windows that have ended by now (every window with all) and returns those
    // that suppressed records, with their counts.
    std::vector<Suppressed> takeEnded(Clock::time_point now, bool all) TAK_EXCLUDES(m_mutex);

private:
    struct Window {
        Clock::time_point start;
        uint32_t passed = 0;
        uint64_t suppressed = 0;
    };
    // Room for one more source: drops ended windows that have nothing to report, at most once
    // a second. False when the map is still full.
    bool makeRoom(Clock::time_point now) TAK_REQUIRES(m_mutex);

    TakMutex m_mutex;
    Settings m_settings TAK_GUARDED_BY(m_mutex);
    std::map<std::string, Window, std::less<>> m_windows TAK_GUARDED_BY(m_mutex);
    Clock::time_point m_nextRoom TAK_GUARDED_BY(m_mutex);
    std::atomic<bool> m_enabled{false};
};

// The process's bound on records per peer.
PeerLogLimit& peerLogLimit();

// A peer as the bounded statements name it: its address as the daemon writes it
// ("10.1.2.3:40022", "::1:40022", "[::1]:40022"), or, where only the device is known (records
// about its stored uploads), devicePeer(mac): "device " and the MAC address's first 64 bytes.
std::string devicePeer(std::string_view mac);
// A peer's source: an address without its port, so that every connection from one host counts
// together; a device as it is.
std::string_view peerSource(std::string_view peer);

// For the TAK_LOG_PEER_* statements (log/TakPeerLog.h): whether a record of this peer is
// written; it reports the suppressed records of the source's window that ended first. An empty
// peer is none: always written.
bool peerRecordPasses(std::string_view peer);

// The peer whose work the thread is doing, for records made deep down where no peer is at hand
// (a statement that failed): set for the length of a scope, innermost first. The session sets
// it around each request of its agent, the database worker around each task (to the peer that
// was current where the task was queued), the audit applier around each stored upload (its
// device). The text must outlive the scope.
class TakLogPeerScope {
public:
    explicit TakLogPeerScope(std::string_view peer);
    ~TakLogPeerScope();
    TakLogPeerScope(const TakLogPeerScope&) = delete;
    TakLogPeerScope& operator=(const TakLogPeerScope&) = delete;

    // The innermost scope's peer on this thread; empty outside every scope.
    static std::string_view current();

private:
    std::string_view m_previous;
};

// Reports the suppressed records of the windows that have ended (of all windows with all), one
// WARN record per source. The log writer calls it.
void reportSuppressedPeers(bool all);

}  // namespace TakNanolog
