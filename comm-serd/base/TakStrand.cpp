/*
 * Keeps a strand's tasks in a deque under a mutex, with a flag saying a batch is queued or
 * running. post appends the task and queues runBatch on the pool only when the flag was clear, so
 * at most one batch runs at a time, which keeps the tasks in order.
 */
#include "comm-serd/base/TakStrand.h"

#include <exception>
#include <utility>

#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

TakStrand::TakStrand(std::shared_ptr<ITakThreadManager> pool) : m_pool(std::move(pool)) {}

void TakStrand::post(std::function<void()> task) {
    if (!task) return;
    {
        TakLockGuard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        if (m_scheduled) return;
        m_scheduled = true;
    }
    // Queued outside the lock; shared_from_this needs the strand to be owned by a shared_ptr.
    m_pool->addWork([self = shared_from_this()] { self->runBatch(); });
}

size_t TakStrand::pendingCount() {
    TakLockGuard lock(m_mutex);
    return m_tasks.size();
}

void TakStrand::runBatch() {
    for (int i = 0; i < kBatch; ++i) {
        std::function<void()> task;
        {
            TakLockGuard lock(m_mutex);
            if (m_tasks.empty()) {
                // The flag is cleared in the same locked step that finds the queue empty, so a
                // post just after sees it clear and schedules a new batch.
                m_scheduled = false;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            TAK_LOG_ERROR("worker task threw:" << TakPeerText(e.what()));
        } catch (...) {
            TAK_LOG_ERROR("worker task threw a non-standard exception");
        }
    }
    {
        // Example: with 10 tasks queued, a batch runs 8 and requeues itself for the last 2.
        TakLockGuard lock(m_mutex);
        if (m_tasks.empty()) {
            m_scheduled = false;
            return;
        }
    }
    // More is waiting: go to the back of the pool's queue, behind the other agents.
    m_pool->addWork([self = shared_from_this()] { self->runBatch(); });
}
