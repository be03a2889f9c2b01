// The task queue and its worker on their own, with a runner that needs no database: the order
// of tasks, the bytes they hold against the bound, what a stop writes, reports and refuses.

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
class FakeRunner : public TakDbTaskQueue::IRunner {
public:
    TakDbTaskQueue* queue = nullptr;
    // Tasks with these labels wait for the database until the stop deadline passes.
    std::string awayFor;
    // Tasks with this label are given up after they ran.
    std::string dropLabel;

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
    };
    const Case cases[] = {
        {"kept elsewhere", true, true, "db tasks left at stop, kept for the next start:"},
        {"lost", false, false, "db tasks not written at stop:"},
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
            q.push(7, STDbTaskInfo("rows", 10, c.replaceable), [&ran] { ran = true; });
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
