/*
 * Runs queued tasks on worker threads that wait on one condition variable. commit queues a task
 * under the mutex and adds a thread, below the maximum, when idle workers do not outnumber the
 * queued tasks. A worker idle for maxIdle above the minimum moves its own std::thread to
 * m_finished and returns, since a thread cannot join itself; the next commit or stop joins it.
 * m_busyThreads and m_idleCond let drain wait for quiet, and m_stopped makes commit refuse tasks
 * until start.
 */
#include "comm-serd/base/TakThreadPool.h"

#include <algorithm>
#include <exception>

#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "common/TakSyncPoint.h"
#include "common/TakUniqueLock.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

TakThreadPool::TakThreadPool(size_t minThreads, size_t maxThreads,
                             std::chrono::milliseconds maxIdle)
    : m_minThreads(std::max<size_t>(minThreads, 1)),
      m_maxThreads(std::max(maxThreads, std::max<size_t>(minThreads, 1))),
      m_maxIdle(maxIdle) {}

TakThreadPool::~TakThreadPool() { stop(); }

void TakThreadPool::start(size_t startThreads) {
    TakLockGuard lock(m_mutex);
    if (m_running) return;
    m_running = true;
    // Clearing m_stopped is what lets commit accept tasks again. Example: startThreads 0 with a
    // minimum of 2 starts 2 threads.
    m_stopped = false;
    size_t const n = std::clamp(startThreads, m_minThreads, m_maxThreads);
    while (m_threads.size() < n) createThread();
}

void TakThreadPool::stop() {
    std::list<std::thread> threads;
    {
        TakLockGuard lock(m_mutex);
        m_running = false;
        m_stopped = true;
        m_tasks.clear();
        // The handles are taken out under the lock and joined after it is released, because each
        // worker must take the lock to see m_running false and return.
        threads.splice(threads.end(), m_threads);
        threads.splice(threads.end(), m_finished);
    }
    m_cond.notify_all();
    TAK_SYNC_POINT("TakThreadPool::stop:joining");
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

void TakThreadPool::createThread() { m_threads.emplace_back(&TakThreadPool::workerLoop, this); }

bool TakThreadPool::commit(Task task) {
    joinFinished();
    {
        TakLockGuard lock(m_mutex);
        // Restarting here would leave a thread that stop() no longer joins.
        if (m_stopped) return false;
        if (!m_running) {
            m_running = true;
            while (m_threads.size() < m_minThreads) createThread();
        }
        // Counted before the push: 2 idle with 2 already queued adds a thread for the new task,
        // while 3 idle with 2 queued does not.
        if (m_idleThreads <= m_tasks.size() && m_threads.size() < m_maxThreads) createThread();
        m_tasks.push_back(std::move(task));
    }
    m_cond.notify_one();
    return true;
}

void TakThreadPool::joinFinished() {
    std::list<std::thread> finished;
    {
        TakLockGuard lock(m_mutex);
        if (m_finished.empty()) return;
        finished.swap(m_finished);
    }
    for (auto& t : finished) {
        if (t.joinable()) t.join();
    }
}

void TakThreadPool::workerLoop() {
    TakComUtil::nameThisThread("tak-worker");
    TakUniqueLock lock(m_mutex);
    for (;;) {
        // A worker counts as idle for the whole wait, and commit compares this count against the
        // queue.
        ++m_idleThreads;
        // wait_for returns the predicate's value, so false means maxIdle passed with no task while
        // the pool was still running.
        bool const woken = m_cond.wait_for(
            lock.native(), m_maxIdle,
            [this]() TAK_REQUIRES(m_mutex) { return !m_running || !m_tasks.empty(); });
        --m_idleThreads;
        if (!m_running) return;
        if (!woken) {
            TAK_SYNC_POINT("TakThreadPool::workerLoop:idleTimeout");
            // Idle for the whole idle time: end this thread unless the pool is at its minimum.
            if (m_threads.size() <= m_minThreads) continue;
            auto self = std::find_if(m_threads.begin(), m_threads.end(), [](std::thread& t) {
                return t.get_id() == std::this_thread::get_id();
            });
            // Moving the handle to m_finished lets commit or stop join it once this thread has
            // returned.
            if (self != m_threads.end()) m_finished.splice(m_finished.end(), m_threads, self);
            return;
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        ++m_busyThreads;
        lock.unlock();
        try {
            if (task) task();
        } catch (const std::exception& e) {
            TAK_LOG_ERROR("worker task threw:" << TakPeerText(e.what()));
        } catch (...) {
            TAK_LOG_ERROR("worker task threw a non-standard exception");
        }
        task = nullptr;  // release what the task holds before taking the lock again
        lock.lock();
        --m_busyThreads;
        // Only the last busy worker, finding the queue empty, wakes drain.
        if (m_busyThreads == 0 && m_tasks.empty()) m_idleCond.notify_all();
    }
}

bool TakThreadPool::drain(std::chrono::steady_clock::time_point deadline) {
    TakUniqueLock lock(m_mutex);
    // The predicate is checked first, so an already idle pool returns true without waiting.
    return m_idleCond.wait_until(lock.native(), deadline, [this]() TAK_REQUIRES(m_mutex) {
        return m_tasks.empty() && m_busyThreads == 0;
    });
}

size_t TakThreadPool::threadCount() {
    TakLockGuard lock(m_mutex);
    return m_threads.size();
}
size_t TakThreadPool::queuedTaskCount() {
    TakLockGuard lock(m_mutex);
    return m_tasks.size();
}
