/*
 * Runs a TakEventLoop on its own named thread; the handler posted before run() fires only once the
 * loop serves handlers, so start's wait ends then, and stop asks the loop to end before joining.
 */
#include "comm-serd/net/TakEventLoopThread.h"

#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "common/TakUniqueLock.h"

TakEventLoopThread::~TakEventLoopThread() { stop(true); }

void TakEventLoopThread::start(bool waitStarted) {
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] {
        TakComUtil::nameThisThread(m_name.c_str());
        m_loop->post([this] {
            TakLockGuard lock(m_mutex);
            m_started = true;
            m_cond.notify_all();
        });
        m_loop->run();
    });
    if (waitStarted) {
        TakUniqueLock lock(m_mutex);
        m_cond.wait(lock.native(), [this]() TAK_REQUIRES(m_mutex) { return m_started; });
    }
}

void TakEventLoopThread::stop(bool waitStopped) {
    if (!m_thread.joinable()) return;
    m_loop->stop();
    // Joining from the loop thread itself would wait on itself forever, so there the thread is
    // left running.
    if (waitStopped && std::this_thread::get_id() != m_thread.get_id()) m_thread.join();
}
