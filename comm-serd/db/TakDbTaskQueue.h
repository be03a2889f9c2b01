#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm-serd/db/TakDbFigures.h"
#include "common/TakMutex.h"

// What a queued task stores: a label (its table, for the logs), the size of the data it
// carries (for the bound on queued bytes), and whether it may share a transaction with its
// neighbours in the queue (batch).
struct STDbTaskInfo {
    STDbTaskInfo() = default;
    STDbTaskInfo(std::string label_, uint64_t bytes_, bool replaceable_ = false)
        : label(std::move(label_)), bytes(bytes_), replaceable(replaceable_) {}

    std::string label;
    uint64_t bytes = 0;
    // Left unwritten at stop, the task loses nothing that was answered: its data is kept
    // elsewhere (the spool) or rebuilt at the next start (device state). Such tasks are logged
    // at WARN and do not make stop() report a loss.
    bool replaceable = false;
    // Runs on the worker once the task has run to its end (true) or was dropped after it ran
    // (false: refused as too large, or losing the connection every time); never for a task
    // removed by dropById or left at stop.
    std::function<void(bool stored)> finished;
    // The peer the task works for (an agent's address, or a device: see
    // TakNanolog::TakLogPeerScope), current on the worker while the task runs: the records of
    // its failed statements name it and count against its bound. Left empty, the connection
    // takes the peer current on the thread that queues the task.
    std::string peer;
    // Tasks with the same batch key that wait next to each other in the queue are taken
    // together (up to TakDbTaskQueue::kMaxBatchTasks and kMaxBatchBytes) and handed to the
    // runner as one batch (TakDbConn runs a batch in one transaction: see TakDbTransaction).
    // Empty: the task is taken alone and runs as it is.
    std::string batch;
};

// The task queue of one database connection and the worker thread that runs it: tasks in the
// order queued, one at a time (or a batch at a time: consecutive tasks that share a batch key,
// STDbTaskInfo::batch); the bytes they carry, against a bound that callers ask about; and the
// drain at stop, up to a deadline.
//
// The queue does not know how a task is run: its runner (the connection) runs each task, or
// each batch, to its end, rerunning it as the connection's rules say, and is called when the
// worker is idle (about every kIdleWait) to keep the connection open.
//
// A batch is taken from the queue at once, under the queue's lock: a task dropped (dropById)
// before that is never run; one taken into a batch runs to its end with it.
//
// Life: the worker holds what start() was given to keep alive (its connection) until it ends,
// so whoever lets go of the connection, the queue and its runner outlive the worker. The worker
// ends only in stop().
//
// m_mutex guards the queue, the stop state and the waiters; it is never held while a task or
// the runner runs, nor while a waiter is called.
class TakDbTaskQueue {
public:
    using Clock = std::chrono::steady_clock;
    // How long an idle worker waits for a task before it calls the runner's idle().
    static constexpr std::chrono::milliseconds kIdleWait{100};
    // Bounds on one batch: tasks, and the bytes they carry (STDbTaskInfo::bytes; the first task
    // is taken whatever its size).
    static constexpr size_t kMaxBatchTasks = 256;
    static constexpr uint64_t kMaxBatchBytes = 1024 * 1024;

    struct Task {
        uint64_t id = 0;
        STDbTaskInfo info;
        std::function<void()> fn;
        Clock::time_point queuedAt;
    };
    enum class EOutcome {
        Done,     // ran to its end
        Dropped,  // ran, and was given up (logged by the runner)
        NotRun,   // the stop deadline passed before it could run: left for stop() to report
    };
    class IRunner {
    public:
        virtual ~IRunner() = default;
        // Runs task to its end on the worker. May wait for the database with
        // stopDeadlinePassed(), and answer NotRun when that says the deadline has passed.
        virtual EOutcome runTask(Task& task) = 0;
        // Runs tasks that were taken together (one or more with the same batch key, in queue
        // order) and sets the outcome of each in outcomes (as long as tasks, all NotRun on
        // entry). A task left NotRun goes back to the queue with those after it. By default each
        // task runs on its own with runTask, until one is NotRun.
        virtual void runBatch(std::vector<Task>& tasks, std::vector<EOutcome>& outcomes);
        // The worker has nothing to run.
        virtual void idle() = 0;
        // The worker has just run a task.
        virtual void afterTask() {}
    };

    // name is the database's, for the records; figures are the connection's.
    TakDbTaskQueue(std::string name, TakDbFigures& figures);
    // A worker still running (its owner never called stop) is stopped first, dropping what is
    // queued.
    ~TakDbTaskQueue();
    TakDbTaskQueue(const TakDbTaskQueue&) = delete;
    TakDbTaskQueue& operator=(const TakDbTaskQueue&) = delete;

    // Starts the worker, once; nothing after a stop. The worker holds keepAlive until it ends.
    void start(IRunner& runner, std::shared_ptr<const void> keepAlive);
    // Whether the worker was started (and not yet joined by stop), and whether the calling
    // thread is the worker.
    bool started() const { return m_thread.joinable(); }
    bool onWorker() const;

    // Queues a task. Never blocks on the database. After the worker has ended the task is
    // logged and dropped.
    void push(uint64_t id, STDbTaskInfo info, std::function<void()> fn);
    // Queues a task that is of no use once the queue stops (a read for an operator): false, with
    // nothing queued or logged, once a stop has been asked for.
    [[nodiscard]] bool offer(uint64_t id, STDbTaskInfo info, std::function<void()> fn);
    // Drops every queued task with this id; a task already running runs to its end.
    void dropById(uint64_t id);
    size_t size();

    // Tells the worker to run what is queued until the queue is empty or the deadline has
    // passed, and end, without waiting for it.
    void requestStop(Clock::time_point deadline);
    // requestStop, then waits for the worker. What was not written is logged (at ERROR, or at
    // WARN for replaceable tasks), counted, and dropped. True when every task that is not
    // replaceable was written. Any thread but the worker.
    bool stop(Clock::time_point deadline);
    // Waits up to delay for a stop; true when the stop deadline has passed. For the runner,
    // while it waits for the database.
    bool stopDeadlinePassed(std::chrono::milliseconds delay);

    // The bound on queued bytes (no bound until set).
    void setMaxQueuedBytes(uint64_t bytes) { m_maxQueuedBytes.store(bytes); }
    uint64_t queuedBytes() const { return m_queuedBytes.load(); }
    bool overQueuedLimit() const { return m_queuedBytes.load() >= m_maxQueuedBytes.load(); }
    // Calls fn once the queued bytes are below the bound: at once on this thread when they are,
    // otherwise later on the thread that brings them below (the worker, or a caller of dropById
    // or stop). fn must be quick and must not call into this queue.
    void whenBelowQueuedLimit(std::function<void()> fn);

private:
    // Queues the task (taking info and fn) unless the worker has ended, or, with
    // refuseWhileStopping, a stop has begun; false (info and fn untouched) otherwise.
    bool enqueue(uint64_t id, STDbTaskInfo& info, std::function<void()>& fn,
                 bool refuseWhileStopping);
    void run(IRunner& runner, std::shared_ptr<const void> keepAlive);
    // Moves the next task, or the next batch, from the queue into taken (left empty when the
    // queue is).
    void takeNext(std::vector<Task>& taken) TAK_REQUIRES(m_mutex);
    // Copies the queue's figures into m_figures.
    void publish() TAK_REQUIRES(m_mutex);
    // Takes bytes off the queued count and calls the waiters once below the bound.
    void releaseBytes(uint64_t bytes);
    // Logs the tasks that were not written at stop, counted per label.
    void reportNotWritten(const std::deque<Task>& tasks);

    const std::string m_name;
    TakDbFigures& m_figures;

    std::thread m_thread;
    TakMutex m_mutex;
    std::condition_variable m_cond;  // waits on m_mutex
    std::deque<Task> m_tasks TAK_GUARDED_BY(m_mutex);
    bool m_stopping TAK_GUARDED_BY(m_mutex) = false;
    bool m_workerEnded TAK_GUARDED_BY(m_mutex) = false;
    Clock::time_point m_stopDeadline TAK_GUARDED_BY(m_mutex);

    // Queued bytes; m_queuedBytes changes under m_mutex.
    std::atomic<uint64_t> m_queuedBytes{0};
    std::atomic<uint64_t> m_maxQueuedBytes{UINT64_MAX};
    std::vector<std::function<void()>> m_belowLimitWaiters TAK_GUARDED_BY(m_mutex);
};
