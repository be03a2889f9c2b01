/*
 * Runs a database connection's tasks on one worker thread. Callers queue tasks with push or offer,
 * and run() takes the next task or batch under m_mutex, hands it to the runner with the lock
 * released, finishes what ran and puts what was not run back at the front. The bytes that queued
 * tasks carry are counted in m_queuedBytes and given back by releaseBytes, which also calls the
 * below-limit waiters. requestStop sets m_stopping and a deadline that run() and
 * stopDeadlinePassed both watch. stop() then joins the worker, marks it ended so enqueue refuses,
 * and reports and drops what is left.
 */
#include "comm-serd/db/TakDbTaskQueue.h"

#include <algorithm>
#include <map>

#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "common/TakUniqueLock.h"
#include "log/TakNanolog.h"

TakDbTaskQueue::TakDbTaskQueue(std::string name, TakDbFigures& figures)
    : m_name(std::move(name)), m_figures(figures) {}

TakDbTaskQueue::~TakDbTaskQueue() {
    // The worker holds its runner alive until it ends: a worker that still runs here belongs to
    // an owner that never stopped it, and was given nothing to keep alive.
    if (m_thread.joinable()) (void)stop(Clock::now());
}

void TakDbTaskQueue::start(IRunner& runner, std::shared_ptr<const void> keepAlive) {
    // A second start while the worker runs does nothing. After stop() has joined, m_stopping stays
    // true, so the check below refuses a restart.
    if (m_thread.joinable()) return;
    {
        TakLockGuard lock(m_mutex);
        if (m_stopping) return;
    }
    // runner is passed by reference and must outlive the worker; keepAlive is moved into the
    // thread, which holds it until run() returns.
    m_thread = std::thread(&TakDbTaskQueue::run, this, std::ref(runner), std::move(keepAlive));
}

bool TakDbTaskQueue::onWorker() const {
    return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
}

bool TakDbTaskQueue::enqueue(uint64_t id, STDbTaskInfo& info, std::function<void()>& fn,
                             bool refuseWhileStopping) {
    {
        TakLockGuard lock(m_mutex);
        // push passes false for refuseWhileStopping, so during a stop's drain it still queues
        // tasks the worker may run before the deadline; only m_workerEnded, set in stop() after
        // the join, refuses it.
        if (m_workerEnded || (refuseWhileStopping && m_stopping)) return false;
        // Bytes are counted under the same lock that queues the task, so overQueuedLimit and
        // whenBelowQueuedLimit see them at once.
        m_queuedBytes += info.bytes;
        m_tasks.push_back(Task{id, std::move(info), std::move(fn), Clock::now()});
        publish();
    }
    m_cond.notify_one();
    return true;
}

void TakDbTaskQueue::push(uint64_t id, STDbTaskInfo info, std::function<void()> fn) {
    // When enqueue refuses, info and fn are left untouched, so the log below can still read
    // info.label and info.bytes.
    if (enqueue(id, info, fn, false)) return;
    m_figures.tasksDropped.add();
    TAK_LOG_ERROR("db task after stop not written:" << m_name << info.label
                                                    << "bytes:" << info.bytes);
}

bool TakDbTaskQueue::offer(uint64_t id, STDbTaskInfo info, std::function<void()> fn) {
    return enqueue(id, info, fn, true);
}

void TakDbTaskQueue::dropById(uint64_t id) {
    std::vector<Task> dropped;  // destroyed after the lock is released
    uint64_t bytes = 0;
    {
        TakLockGuard lock(m_mutex);
        for (auto it = m_tasks.begin(); it != m_tasks.end();) {
            if (it->id == id) {
                bytes += it->info.bytes;
                dropped.push_back(std::move(*it));
                it = m_tasks.erase(it);
            } else {
                ++it;
            }
        }
        publish();
    }
    // releaseBytes takes m_mutex itself and calls waiters that must run unlocked, so it comes
    // after the lock is released. Example: two queued tasks with this id carrying 300 and 200
    // bytes give back 500.
    if (bytes != 0) releaseBytes(bytes);
    m_cond.notify_one();
}

size_t TakDbTaskQueue::size() {
    TakLockGuard lock(m_mutex);
    return m_tasks.size();
}

void TakDbTaskQueue::publish() {
    m_figures.queuedTasks.set(static_cast<int64_t>(m_tasks.size()));
    m_figures.queuedBytes.set(static_cast<int64_t>(m_queuedBytes.load()));
}

void TakDbTaskQueue::whenBelowQueuedLimit(std::function<void()> fn) {
    if (!fn) return;
    {
        TakLockGuard lock(m_mutex);
        // releaseBytes swaps the waiters out under this same lock, so fn is either queued before a
        // release takes the list or called here; it cannot fall in between.
        if (m_queuedBytes.load() >= m_maxQueuedBytes.load()) {
            m_belowLimitWaiters.push_back(std::move(fn));
            return;
        }
    }
    // Called on this thread without m_mutex held.
    fn();
}

void TakDbTaskQueue::releaseBytes(uint64_t bytes) {
    std::vector<std::function<void()>> waiters;
    {
        TakLockGuard lock(m_mutex);
        // Clamped, so a release larger than the count leaves 0 instead of wrapping the unsigned
        // total.
        m_queuedBytes -= std::min(bytes, m_queuedBytes.load());
        publish();
        // The whole list is taken and called outside the lock, so each waiter runs once.
        if (m_queuedBytes.load() < m_maxQueuedBytes.load()) waiters.swap(m_belowLimitWaiters);
    }
    for (auto& waiter : waiters) waiter();
}

void TakDbTaskQueue::requestStop(Clock::time_point deadline) {
    {
        TakLockGuard lock(m_mutex);
        // m_stopping is never reset, so from here on offer and start() refuse.
        m_stopping = true;
        m_stopDeadline = deadline;
    }
    m_cond.notify_all();
}

bool TakDbTaskQueue::stop(Clock::time_point deadline) {
    // A thread cannot join itself: std::thread::join would throw resource_deadlock_would_occur.
    if (onWorker()) {
        TAK_LOG_ERROR("db connection stop called by its own task:" << m_name);
        return false;
    }
    requestStop(deadline);
    if (m_thread.joinable()) m_thread.join();
    std::deque<Task> left;
    {
        TakLockGuard lock(m_mutex);
        // Set only after the join, so no task can arrive unseen; from here enqueue refuses and
        // push logs the drop.
        m_workerEnded = true;
        left.swap(m_tasks);
        publish();
    }
    m_figures.tasksDropped.add(left.size());
    uint64_t bytes = 0;
    bool lost = false;
    for (const Task& task : left) {
        bytes += task.info.bytes;
        // Example: leftover A (replaceable, 100 bytes) and B (not replaceable, 50 bytes) give
        // bytes 150 and lost true, so stop returns false.
        lost = lost || !task.info.replaceable;
    }
    if (!left.empty()) reportNotWritten(left);
    // Called even with nothing left, so the figures are published and any waiters below the bound
    // are called.
    releaseBytes(bytes);
    return !lost;
}

void TakDbTaskQueue::reportNotWritten(const std::deque<Task>& tasks) {
    // Per label and whether it is replaceable: tasks, bytes.
    std::map<std::pair<std::string, bool>, std::pair<uint64_t, uint64_t>> perLabel;
    for (const Task& task : tasks) {
        // Empty labels are counted under "-", and one label gives two entries when its tasks
        // differ in replaceable; the map orders the log lines by label.
        auto& [count, bytes] =
            perLabel[{task.info.label.empty() ? "-" : task.info.label, task.info.replaceable}];
        ++count;
        bytes += task.info.bytes;
    }
    for (const auto& [key, figures] : perLabel) {
        if (key.second) {
            TAK_LOG_WARN("db tasks left at stop, kept for the next start:"
                         << m_name << key.first << "tasks:" << figures.first
                         << "bytes:" << figures.second);
        } else {
            TAK_LOG_ERROR("db tasks not written at stop:" << m_name << key.first
                                                          << "tasks:" << figures.first
                                                          << "bytes:" << figures.second);
        }
    }
}

bool TakDbTaskQueue::stopDeadlinePassed(std::chrono::milliseconds delay) {
    TakUniqueLock lock(m_mutex);
    // passed is both the wait predicate and the answer, so a spurious wakeup or a notify for a new
    // task returns only at the deadline or when the wait times out.
    auto const passed = [this]() TAK_REQUIRES(m_mutex) {
        return m_stopping && Clock::now() >= m_stopDeadline;
    };
    if (passed()) return true;
    auto const until = Clock::now() + delay;
    // During a stop the wait ends at the earlier of delay and the deadline. Example: with the
    // deadline 30 ms away and delay 100 ms, it waits 30 ms and returns true.
    m_cond.wait_until(lock.native(), m_stopping ? std::min(until, m_stopDeadline) : until, passed);
    return passed();
}

void TakDbTaskQueue::IRunner::runBatch(std::vector<Task>& tasks, std::vector<EOutcome>& outcomes) {
    for (size_t i = 0; i < tasks.size(); ++i) {
        outcomes[i] = runTask(tasks[i]);
        // Leaves the NotRun task and those after it NotRun, so run() puts them back in the queue.
        if (outcomes[i] == EOutcome::NotRun) return;
    }
}

void TakDbTaskQueue::takeNext(std::vector<Task>& taken) {
    if (m_tasks.empty()) return;
    uint64_t bytes = m_tasks.front().info.bytes;
    // key refers into the front task and is read only before the pops below.
    std::string const& key = m_tasks.front().info.batch;
    size_t count = 1;
    if (!key.empty()) {
        // The first task is taken whatever its size; only the ones after it count against
        // kMaxBatchBytes. Example: key x with 600, 300 and 200 KiB: adding the third would make
        // 1100 KiB, which is over 1024 KiB, so two are taken.
        while (count < m_tasks.size() && count < kMaxBatchTasks &&
               m_tasks[count].info.batch == key &&
               bytes + m_tasks[count].info.bytes <= kMaxBatchBytes) {
            bytes += m_tasks[count].info.bytes;
            ++count;
        }
    }
    taken.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        taken.push_back(std::move(m_tasks.front()));
        m_tasks.pop_front();
    }
    publish();
}

void TakDbTaskQueue::run(IRunner& runner, std::shared_ptr<const void> keepAlive) {
    TakComUtil::nameThisThread("tak-db");
    for (;;) {
        std::vector<Task> taken;
        {
            TakUniqueLock lock(m_mutex);
            auto const idleUntil = Clock::now() + kIdleWait;
            // Waits at most kIdleWait. Falling out with an empty queue leaves taken empty, and the
            // loop then calls runner.idle().
            while (m_tasks.empty() && !m_stopping && Clock::now() < idleUntil) {
                m_cond.wait_until(lock.native(), idleUntil);
            }
            // During a stop the worker keeps taking tasks until the queue is empty or the deadline
            // passes; whatever is left is for stop() to report.
            if (m_stopping && (m_tasks.empty() || Clock::now() >= m_stopDeadline)) break;
            takeNext(taken);
        }
        if (taken.empty() || !taken.front().fn) {
            // Nothing to run (a task queued without a function only gives its bytes back).
            if (!taken.empty() && taken.front().info.bytes != 0) {
                releaseBytes(taken.front().info.bytes);
            }
            runner.idle();
            continue;
        }
        std::vector<EOutcome> outcomes(taken.size(), EOutcome::NotRun);
        // A task with no batch key goes to runTask directly.
        if (taken.front().info.batch.empty()) {
            outcomes.front() = runner.runTask(taken.front());
        } else {
            runner.runBatch(taken, outcomes);
        }
        // The tasks that ran end in queue order; the first one left NotRun and those after it
        // go back to the front of the queue.
        size_t const ran = static_cast<size_t>(
            std::find(outcomes.begin(), outcomes.end(), EOutcome::NotRun) - outcomes.begin());
        auto const now = Clock::now();
        uint64_t bytes = 0;
        // Example: outcomes Done, Dropped, NotRun, NotRun give ran 2. The first two call finished
        // (true, then false), and the last two go back to the queue.
        for (size_t i = 0; i < ran; ++i) {
            Task& task = taken[i];
            // The time observed runs from queuing to the end of the run, so the wait in the queue
            // is included, in microseconds.
            m_figures.taskSeconds.observe(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - task.queuedAt)
                    .count()));
            if (task.info.finished) task.info.finished(outcomes[i] == EOutcome::Done);
            bytes += task.info.bytes;
            task = Task{};  // what the task held goes before its bytes are released
        }
        if (ran < taken.size()) {
            // The stop deadline passed while the database was away: stop() reports them.
            TakLockGuard lock(m_mutex);
            // Pushed from the last back to the first, so they keep their queue order at the front.
            for (size_t i = taken.size(); i > ran; --i) m_tasks.push_front(std::move(taken[i - 1]));
            publish();
        }
        if (bytes != 0) releaseBytes(bytes);
        // A NotRun means the deadline has passed: the worker ends without calling afterTask.
        if (ran < taken.size()) break;
        runner.afterTask();
    }
    // keepAlive goes with this frame; stop() is joining meanwhile, from a thread that holds
    // its own reference.
    (void)keepAlive;
}
