/*
 * Counts the bytes that sessions hold in incomplete frames and keeps their total within maxBytes.
 * Each session enters once and gets a move-only Entry; update() reports its held and announced
 * bytes, and clear() removes it. When the bound is exceeded, rebalance() lets the sessions whose
 * frames miss the least keep reading. It pauses the others through their Pause callback and
 * resumes them as room frees. The held and paused figures are published after every change, under
 * the lock.
 */
#include "comm-serd/session/TakPartialFrames.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"

TakPartialFrames::TakPartialFrames(uint64_t maxBytes, TakSessionFigures& metrics)
    : m_maxBytes(maxBytes), m_metrics(metrics) {}

// The moved-from entry is left with no owner and id 0, so its update() and clear() do nothing.
TakPartialFrames::Entry::Entry(Entry&& other) noexcept
    : m_owner(std::move(other.m_owner)), m_id(std::exchange(other.m_id, 0)) {}

TakPartialFrames::Entry& TakPartialFrames::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        // This entry's own registration leaves first, so assigning over a live entry does not
        // leave its bytes counted.
        clear();
        m_owner = std::move(other.m_owner);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void TakPartialFrames::Entry::update(uint64_t held, uint64_t announced) {
    if (m_owner) m_owner->update(m_id, held, announced);
}

void TakPartialFrames::Entry::clear() {
    if (!m_owner) return;
    m_owner->leave(m_id);
    m_owner.reset();
    m_id = 0;
}

TakPartialFrames::Entry TakPartialFrames::enter(Pause pause) {
    TakLockGuard lock(m_mutex);
    uint64_t const id = m_nextId++;
    m_entries.emplace(id, Holder{std::move(pause)});
    // The Entry keeps this object alive by shared_ptr; shared_from_this needs this object to be
    // owned by one.
    return Entry(shared_from_this(), id);
}

uint64_t TakPartialFrames::heldBytes() {
    TakLockGuard lock(m_mutex);
    return m_held;
}

size_t TakPartialFrames::pausedCount() {
    TakLockGuard lock(m_mutex);
    return m_paused;
}

void TakPartialFrames::update(uint64_t id, uint64_t held, uint64_t announced) {
    TakLockGuard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    Holder& holder = it->second;
    // The old bound is kept so that a fall can give paused sessions another chance to read.
    uint64_t const before = bound();
    // The holder's old share is taken out and its new one put in; missing bytes are summed only
    // for holders that read.
    m_held -= holder.held;
    if (!holder.paused) m_missingReading -= holder.missing();
    holder.announced = announced;
    holder.held = announced == 0 ? 0 : held;
    m_held += holder.held;
    if (!holder.paused) m_missingReading += holder.missing();
    // A paused session whose frame was completed by the chunk it was in holds nothing now.
    if (announced == 0) setPaused(holder, false);
    uint64_t const after = bound();
    // Rebalancing runs when the bound is exceeded, or when it fell while any session is paused.
    if (after > m_maxBytes || (m_paused > 0 && after < before)) rebalance();
    publish();
}

void TakPartialFrames::leave(uint64_t id) {
    TakLockGuard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    Holder& holder = it->second;
    m_held -= holder.held;
    if (holder.paused) {
        // Its pause callback is not called.
        --m_paused;  // a session that leaves is not told to read again
    } else {
        m_missingReading -= holder.missing();
    }
    m_entries.erase(it);
    // The freed bytes may let paused sessions read again.
    if (m_paused > 0) rebalance();
    publish();
}

void TakPartialFrames::rebalance() {
    // The holders, those whose frames miss the least first (the older entry first among equals).
    std::vector<std::pair<uint64_t, Holder*>> order;
    for (auto& [id, holder] : m_entries) {
        if (holder.announced != 0) order.emplace_back(holder.missing(), &holder);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Example: maxBytes 100, held 60, and missing 10, 20 and 40 in sorted order. The first two
    // read (room 70, then 90); the third would reach 130 and is paused.
    uint64_t room = m_held;
    bool pausedNow = false;
    for (auto& [missing, holder] : order) {
        bool const reads = room + missing <= m_maxBytes;
        if (reads) room += missing;
        // The warning is written only when a holder is newly paused, and at most as often as
        // m_pauseLog allows.
        pausedNow = pausedNow || (!reads && !holder->paused);
        setPaused(*holder, !reads);
    }
    if (!pausedNow) return;
    auto const unlogged = m_pauseLog.due();
    if (!unlogged) return;
    TAK_LOG_WARN(
        "incomplete frames at [Limits] MaxPartialFrameBytes, reading paused for the "
        "sessions whose frames miss the most:"
        << "held bytes:" << m_held << "bound:" << m_maxBytes
        << "sessions paused:" << static_cast<uint64_t>(m_paused)
        << "times not logged since the last record:" << *unlogged);
}

void TakPartialFrames::setPaused(Holder& holder, bool paused) {
    if (holder.paused == paused) return;
    holder.paused = paused;
    if (paused) {
        m_missingReading -= holder.missing();
        ++m_paused;
        m_metrics.partialFramePauses.add();
    } else {
        m_missingReading += holder.missing();
        --m_paused;
    }
    // The callback runs under m_mutex.
    if (holder.pause) holder.pause(paused);
}

void TakPartialFrames::publish() {
    m_metrics.partialFrameBytes.set(static_cast<int64_t>(m_held));
    m_metrics.partialFramesPaused.set(static_cast<int64_t>(m_paused));
}
