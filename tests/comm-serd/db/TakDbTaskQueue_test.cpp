// The task queue and its worker on their own, with a runner that needs no database: the order
// of tasks, the batches they are taken in, the bytes they hold against the bound, what a stop
// writes, reports and refuses.

#include "comm-serd/db/TakDbTaskQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/TakLogCapture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs tasks as they are; a task may be held back (the database away) until the stop deadline.
// Records the labels of each batch it is handed.
class FakeRunner : public TakDbTaskQueue::IRunner {
public:
    TakDbTaskQueue* queue = nullptr;
    // Tasks with these labels wait for the database until the stop deadline passes.
    std::string awayFor;
    // Tasks with this label are given up after they ran.
    std::string dropLabel;
    // The labels of each batch, in the order handed over (the worker's; read once it stopped).
    std::vector<std::vector<std::string>> batches;

    void runBatch(std::vector<TakDbTaskQueue::Task>& tasks,
                  std::vector<TakDbTaskQueue::EOutcome>& outcomes) override {
        std::vector<std::string> labels;
        for (const auto& task : tasks) labels.push_back(task.info.label);
        batches.push_back(labels);
        IRunner::runBatch(tasks, outcomes);
    }

    TakDbTaskQueue::EOutcome runTask(TakDbTaskQueue::Task& task) override {
        if (!awayFor.empty() && task.info.label == awayFor) {
            while (!queue->stopDeadlinePassed(10ms)) {
            }
            return TakDbTaskQueue::EOutcome::NotRun;
        }
        task.fn();
        return task.info.label == dropLabel ? TakDbTaskQueue::EOutcome::Dropped
                                            : TakDbTaskQueue::EOutcome::Done;
    }
    void idle() override {}
};

class TakDbTaskQueueTest : public ::testing::Test {
protected:
    void SetUp() override { runner.queue = &queue; }
    void TearDown() override { (void)queue.stop(Clock::now()); }

    // A task that waits for gate before it ends: holds the worker while the test queues more.
    void holdWorker(std::shared_future<void> gate, std::promise<void>& started) {
        queue.push(0, STDbTaskInfo("hold", 0), [gate, &started] {
            started.set_value();
            gate.wait();
        });
    }

    TakDbFigures& figures = TakDbFigures::of("queue_test");
    TakDbTaskQueue queue{"queue_test", figures};
    FakeRunner runner;
    std::shared_ptr<int> keepAlive = std::make_shared<int>(0);
};

TEST_F(TakDbTaskQueueTest, TasksRunInOrderAndADropByIdReleasesItsBytesToTheWaiters) {
    queue.setMaxQueuedBytes(100);
    queue.start(runner, keepAlive);
    std::promise<void> open;
    std::promise<void> started;
    holdWorker(open.get_future().share(), started);
    started.get_future().wait();

    std::mutex mutex;
    std::vector<int> ran;
    auto task = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(n);
        };
    };
    queue.push(1, STDbTaskInfo("a", 40), task(1));
    queue.push(2, STDbTaskInfo("b", 70), task(2));
    queue.push(1, STDbTaskInfo("c", 10), task(3));
    queue.push(3, STDbTaskInfo("d", 5), task(4));
    EXPECT_TRUE(queue.overQueuedLimit());
    EXPECT_EQ(queue.queuedBytes(), 125u);

    std::promise<void> below;
    queue.whenBelowQueuedLimit([&] { below.set_value(); });
    queue.dropById(1);  // 50 bytes go: below the bound, on this thread
    EXPECT_EQ(below.get_future().wait_for(0s), std::future_status::ready);
    EXPECT_EQ(queue.queuedBytes(), 75u);
    EXPECT_EQ(queue.size(), 2u);

    open.set_value();
    EXPECT_TRUE(queue.stop(Clock::now() + 60s));
    EXPECT_EQ(ran, (std::vector<int>{2, 4}));
    EXPECT_EQ(queue.queuedBytes(), 0u);
}

// A task with a batch key.
STDbTaskInfo batched(const std::string& label, const std::string& key, uint64_t bytes = 1) {
    STDbTaskInfo info(label, bytes);
    info.batch = key;
    return info;
}

// The tasks queued while the worker was busy are handed over as batches: the consecutive tasks of
// one key together, in queue order; a task of another key or of none ends a batch; a task
// dropped by its id before is not among them and does not split its neighbours apart.
TEST_F(TakDbTaskQueueTest, ConsecutiveTasksOfOneBatchKeyAreTakenTogetherInQueueOrder) {
    queue.start(runner, keepAlive);
    std::promise<void> open;
    std::promise<void> started;
    holdWorker(open.get_future().share(), started);
    started.get_future().wait();

    std::mutex mutex;
    std::vector<std::string> ran;
    auto const push = [&](uint64_t id, STDbTaskInfo info) {
        std::string const label = info.label;
        queue.push(id, std::move(info), [&, label] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(label);
        });
    };
    push(1, batched("a1", "rows"));
    push(2, batched("a2", "rows"));
    push(9, batched("gone", "rows"));  // its session closes before the batch is taken
    push(3, batched("a3", "rows"));
    push(4, STDbTaskInfo("alone", 1));
    push(5, batched("b1", "rows"));
    push(6, batched("c1", "other"));
    push(7, batched("c2", "other"));
    push(8, batched("b2", "rows"));
    queue.dropById(9);

    open.set_value();
    EXPECT_TRUE(queue.stop(Clock::now() + 60s));
    EXPECT_EQ(runner.batches, (std::vector<std::vector<std::string>>{
                                  {"a1", "a2", "a3"}, {"b1"}, {"c1", "c2"}, {"b2"}}));
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "a3", "alone", "b1", "c1", "c2", "b2"}));
}

// A batch ends at kMaxBatchTasks tasks, or before the task that would take its bytes past
// kMaxBatchBytes; a task larger than that on its own still goes, alone.
TEST_F(TakDbTaskQueueTest, ABatchKeepsToItsBoundsOfTasksAndBytes) {
    constexpr uint64_t kHalf = TakDbTaskQueue::kMaxBatchBytes / 2;
    struct Case {
        const char* name;
        std::vector<uint64_t> bytes;  // of each task, in queue order
        std::vector<size_t> batchSizes;
    };
    std::vector<uint64_t> many(TakDbTaskQueue::kMaxBatchTasks + 3, 1);
    const Case cases[] = {
        {"tasks", many, {TakDbTaskQueue::kMaxBatchTasks, 3}},
        {"bytes", {kHalf, kHalf, 1, 2, kHalf * 2 - 3, 1}, {2, 3, 1}},
        {"one larger than the bound", {1, kHalf * 4, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakDbTaskQueue q{"queue_test", figures};
        FakeRunner r;
        r.queue = &q;
        q.start(r, keepAlive);
        std::promise<void> open;
        std::promise<void> started;
        std::shared_future<void> gate = open.get_future().share();
        q.push(0, STDbTaskInfo("hold", 0), [gate, &started] {
            started.set_value();
            gate.wait();
        });
        started.get_future().wait();
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            q.push(i + 1, batched("t" + std::to_string(i), "rows", c.bytes[i]), [] {});
        }
        open.set_value();
        EXPECT_TRUE(q.stop(Clock::now() + 60s));
        std::vector<size_t> sizes;
        for (const auto& batch : r.batches) sizes.push_back(batch.size());
        EXPECT_EQ(sizes, c.batchSizes);
        EXPECT_EQ(q.queuedBytes(), 0u);
    }
}

TEST_F(TakDbTaskQueueTest, FinishedTellsWhetherTheTaskWasStoredOrGivenUp) {
    runner.dropLabel = "refused";
    queue.start(runner, keepAlive);
    std::promise<bool> stored;
    std::promise<bool> refused;
    STDbTaskInfo good("good", 1);
    good.finished = [&](bool ok) { stored.set_value(ok); };
    STDbTaskInfo bad("refused", 1);
    bad.finished = [&](bool ok) { refused.set_value(ok); };
    queue.push(1, std::move(good), [] {});
    queue.push(2, std::move(bad), [] {});
    EXPECT_TRUE(stored.get_future().get());
    EXPECT_FALSE(refused.get_future().get());
}

// What a stop leaves: the task the worker could not run before the deadline and those behind it
// are reported per label, at WARN when replaceable and at ERROR otherwise; stop says whether
// anything that is not replaceable was lost, and a task queued afterwards is refused.
TEST_F(TakDbTaskQueueTest, AStopReportsWhatTheDeadlineLeftAndRefusesLaterTasks) {
    struct Case {
        const char* name;
        bool replaceable;
        bool stopSaysAllWritten;
        const char* record;
        const char* batch;  // the tasks' batch key
    };
    const Case cases[] = {
        {"kept elsewhere", true, true, "db tasks left at stop, kept for the next start:", ""},
        {"lost", false, false, "db tasks not written at stop:", ""},
        {"a batch", false, false, "db tasks not written at stop:", "rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakLogCapture log;
        TakDbTaskQueue q{"queue_test", figures};
        FakeRunner away;
        away.queue = &q;
        away.awayFor = "rows";
        q.start(away, keepAlive);
        bool ran = false;
        for (int i = 0; i < 3; ++i) {
            STDbTaskInfo info("rows", 10, c.replaceable);
            info.batch = c.batch;
            q.push(7, std::move(info), [&ran] { ran = true; });
        }
        EXPECT_EQ(q.stop(Clock::now() + 50ms), c.stopSaysAllWritten);
        EXPECT_FALSE(ran);
        EXPECT_EQ(q.size(), 0u);
        EXPECT_EQ(q.queuedBytes(), 0u);
        EXPECT_TRUE(log.contains(std::string(c.record))) << log.text();
        EXPECT_TRUE(log.contains("tasks: 3 bytes: 30")) << log.text();

        q.push(8, STDbTaskInfo("late", 4), [&ran] { ran = true; });
        EXPECT_FALSE(ran);
        EXPECT_TRUE(log.contains("db task after stop not written:")) << log.text();
    }
}

TEST_F(TakDbTaskQueueTest, AnOfferIsTakenUntilAStopIsAskedForAndThenRefusedQuietly) {
    TakLogCapture log;
    queue.start(runner, keepAlive);
    std::promise<void> ran;
    EXPECT_TRUE(queue.offer(1, STDbTaskInfo("read", 0, true), [&ran] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);

    // Refused from the moment the stop is asked for, before the worker has ended, and after.
    std::promise<void> gateOpen;
    std::shared_future<void> gate = gateOpen.get_future().share();
    std::promise<void> started;
    holdWorker(gate, started);
    started.get_future().wait();
    queue.requestStop(Clock::now() + 10s);
    bool late = false;
    EXPECT_FALSE(queue.offer(2, STDbTaskInfo("read", 0, true), [&late] { late = true; }));
    gateOpen.set_value();
    EXPECT_TRUE(queue.stop(Clock::now() + 10s));
    EXPECT_FALSE(queue.offer(3, STDbTaskInfo("read", 0, true), [&late] { late = true; }));
    EXPECT_FALSE(late);
    EXPECT_EQ(log.count("db task after stop not written"), 0u);
    EXPECT_EQ(log.count("db tasks left at stop"), 0u);
}

}  // namespace
