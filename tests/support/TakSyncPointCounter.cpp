/*
 * Counts hits of a named sync point through a callback registered with TakSyncPoint for this
 * object's lifetime, and lets tests wait for a total or for the next hit.
 */
#include "support/TakSyncPointCounter.h"

#include <gtest/gtest.h>

#include "common/TakSyncPoint.h"

TakSyncPointCounter::TakSyncPointCounter(std::string name, std::function<void()> action)
    : m_name(std::move(name)), m_action(std::move(action)) {
#ifndef TAK_SYNC_POINTS
    // Without sync points built in, the callback is never called, so the test is marked failed up
    // front; the callback is still registered.
    ADD_FAILURE() << "this test waits on the sync point " << m_name
                  << ": build with -DTAK_SYNC_POINTS=ON";
#endif
    // The callback captures this, so the destructor clears it before the object goes; the optional
    // action runs after the count is published and outside the lock.
    TakSyncPoint::instance().setCallback(m_name, [this] {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_cond.notify_all();
        if (m_action) m_action();
    });
}

TakSyncPointCounter::~TakSyncPointCounter() { TakSyncPoint::instance().clearCallback(m_name); }

int TakSyncPointCounter::count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

bool TakSyncPointCounter::waitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_count >= n; });
}

bool TakSyncPointCounter::waitForNext(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // next is fixed from the count at call time, so a hit from before the call does not satisfy
    // it: with a count of 3, the wait returns once the fourth hit lands.
    int const next = m_count + 1;
    return m_cond.wait_for(lock, timeout, [&] { return m_count >= next; });
}
