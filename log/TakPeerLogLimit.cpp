/*
 * Keeps one window per source in a map under one mutex and decides record by record whether a
 * peer's WARN or ERROR record is written. admit creates or restarts the window and counts it,
 * calling makeRoom when the map is full. takeEnded hands ended windows with suppressed records to
 * reportSuppressedPeers. peerSource strips the port from a peer's address, and TakLogPeerScope
 * keeps a per-thread peer for records made where none is at hand.
 */
#include "log/TakPeerLogLimit.h"

#include <algorithm>

#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

namespace TakNanolog {

namespace {

// A device's MAC address is the agent's text: only its start names the source.
constexpr size_t kMaxDeviceSourceBytes = 64;

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The source came from a peer, so it goes through TakPeerText; this plain WARN statement is not
// bounded itself.
void reportSuppressed(std::string_view source, uint64_t records, const PeerLogLimit::Settings& s) {
    TAK_LOG_WARN("log records of one peer suppressed, over its limit:"
                 << TakPeerText(source) << "records:" << records << "limit:" << s.recordsPerWindow
                 << "per seconds:" << static_cast<int64_t>(s.window.count()));
}

}  // namespace

// Setting recordsPerWindow to 0 turns the check off, and clearing the map drops any unreported
// counts.
void PeerLogLimit::configure(const Settings& settings) {
    TakLockGuard lock(m_mutex);
    m_settings = settings;
    m_windows.clear();
    m_enabled.store(settings.recordsPerWindow != 0, std::memory_order_relaxed);
}

PeerLogLimit::Settings PeerLogLimit::settings() {
    TakLockGuard lock(m_mutex);
    return m_settings;
}

bool PeerLogLimit::makeRoom(Clock::time_point now) {
    if (m_windows.size() < m_settings.maxSources) return true;
    // Scans at most once a second: if full at 10.2 s, calls before 11.2 s fail at once and new
    // sources share kOtherSources.
    if (now < m_nextRoom) return false;
    m_nextRoom = now + std::chrono::seconds(1);
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        // Windows still holding suppressed counts stay until those counts are reported.
        if (now - it->second.start >= m_settings.window && it->second.suppressed == 0) {
            it = m_windows.erase(it);
        } else {
            ++it;
        }
    }
    return m_windows.size() < m_settings.maxSources;
}

PeerLogLimit::Verdict PeerLogLimit::admit(std::string_view source, Clock::time_point now) {
    Verdict verdict;
    TakLockGuard lock(m_mutex);
    if (m_settings.recordsPerWindow == 0) return verdict;
    auto it = m_windows.find(source);
    if (it == m_windows.end()) {
        // The shared entry is added even when the map is full, so the map can hold maxSources plus
        // one.
        if (!makeRoom(now)) source = kOtherSources;
        it = m_windows.try_emplace(std::string(source), Window{now, 0, 0}).first;
    }
    Window& window = it->second;
    // With 5 per 60 s: records at 0 to 7 s pass 5 and suppress 3; a record at 61 s gets
    // suppressedBefore 3 and opens a new window as its first record.
    if (now - window.start >= m_settings.window) {
        verdict.suppressedBefore = window.suppressed;
        window = Window{now, 0, 0};
    }
    if (window.passed < m_settings.recordsPerWindow) {
        ++window.passed;
    } else {
        ++window.suppressed;
        verdict.pass = false;
    }
    return verdict;
}

std::vector<PeerLogLimit::Suppressed> PeerLogLimit::takeEnded(Clock::time_point now, bool all) {
    std::vector<Suppressed> ended;
    TakLockGuard lock(m_mutex);
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (!all && now - it->second.start < m_settings.window) {
            ++it;
            continue;
        }
        // Ended windows with nothing suppressed are dropped without a report.
        if (it->second.suppressed != 0) ended.push_back({it->first, it->second.suppressed});
        it = m_windows.erase(it);
    }
    return ended;
}

PeerLogLimit& peerLogLimit() {
    // Never destroyed: threads may log while the process ends.
    static PeerLogLimit& limit = *new PeerLogLimit;
    return limit;
}

namespace {

constexpr std::string_view kDevice = "device ";

// A view only: the text belongs to whoever opened the scope.
thread_local std::string_view t_scopePeer;

bool passes(std::string_view source) {
    PeerLogLimit& limit = peerLogLimit();
    PeerLogLimit::Verdict const verdict = limit.admit(source, PeerLogLimit::Clock::now());
    // Reported outside the limit's lock, before the record it lets through.
    if (verdict.suppressedBefore != 0) {
        reportSuppressed(source, verdict.suppressedBefore, limit.settings());
    }
    if (!verdict.pass) logCounters.suppressed.fetch_add(1, std::memory_order_relaxed);
    return verdict.pass;
}

}  // namespace

std::string devicePeer(std::string_view mac) {
    std::string peer(kDevice);
    peer.append(mac.substr(0, kMaxDeviceSourceBytes));
    return peer;
}

std::string_view peerSource(std::string_view peer) {
    if (peer.rfind(kDevice, 0) == 0) return peer;
    if (!peer.empty() && peer.front() == '[') {
        size_t const close = peer.find(']');
        return close == std::string_view::npos ? peer : peer.substr(1, close - 1);
    }
    size_t const colon = peer.rfind(':');
    if (colon == std::string_view::npos || !allDigits(peer.substr(colon + 1))) return peer;
    return peer.substr(0, colon);
}

bool peerRecordPasses(std::string_view peer) {
    // The relaxed flag only skips the lock; admit checks recordsPerWindow again under it.
    if (peer.empty() || !peerLogLimit().enabled()) return true;
    return passes(peerSource(peer));
}

// Saving the outer peer lets nested scopes restore it when they end.
TakLogPeerScope::TakLogPeerScope(std::string_view peer) : m_previous(t_scopePeer) {
    t_scopePeer = peer;
}

TakLogPeerScope::~TakLogPeerScope() { t_scopePeer = m_previous; }

std::string_view TakLogPeerScope::current() { return t_scopePeer; }

void reportSuppressedPeers(bool all) {
    PeerLogLimit& limit = peerLogLimit();
    if (!limit.enabled()) return;
    std::vector<PeerLogLimit::Suppressed> const ended =
        limit.takeEnded(PeerLogLimit::Clock::now(), all);
    if (ended.empty()) return;
    PeerLogLimit::Settings const settings = limit.settings();
    for (const auto& s : ended) reportSuppressed(s.source, s.records, settings);
}

}  // namespace TakNanolog
