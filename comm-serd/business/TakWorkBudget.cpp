/*
 * Counts queued bytes under one mutex. Each charge returns a shared_ptr whose deleter calls
 * release; release subtracts the bytes and, once the total is under the limit, takes every waiting
 * callback and runs it after unlocking.
 */
#include "comm-serd/business/TakWorkBudget.h"

#include "common/TakLockGuard.h"

TakWorkBudget::TakWorkBudget(uint64_t limit) : m_limit(limit) {}

TakWorkBudget::Charge TakWorkBudget::charge(uint64_t bytes) {
    {
        TakLockGuard lock(m_mutex);
        // Charging never refuses: the total may go past the limit, and over() is what lets the
        // producer hold back.
        m_bytes += bytes;
    }
    // The handle keeps the budget alive: a task may outlive the session that queued it.
    return Charge(static_cast<void*>(this),
                  [self = shared_from_this(), bytes](void*) { self->release(bytes); });
}

uint64_t TakWorkBudget::bytes() {
    TakLockGuard lock(m_mutex);
    return m_bytes;
}

bool TakWorkBudget::over() {
    TakLockGuard lock(m_mutex);
    return m_bytes >= m_limit;
}

void TakWorkBudget::whenBelow(std::function<void()> fn) {
    {
        TakLockGuard lock(m_mutex);
        if (m_bytes >= m_limit) {
            m_waiting.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void TakWorkBudget::release(uint64_t bytes) {
    std::vector<std::function<void()>> ready;
    {
        TakLockGuard lock(m_mutex);
        m_bytes -= bytes;
        // Swapping takes the whole queue at once, so each callback runs once. Example: with limit
        // 100 and 120 bytes queued, releasing 30 leaves 90, and every waiter runs.
        if (m_bytes < m_limit) ready.swap(m_waiting);
    }
    for (auto& fn : ready) fn();
}
