/*
 * Tests that a TakStrand runs its posted tasks one at a time and in posting order on a pool it
 * shares with other strands. A small ITakThreadManager adapter backed by a TakThreadPool is handed
 * to each strand, and every test posts closures to it. Each test then waits for the result on a
 * promise or on the pool's drain, with a ten-second deadline. The cases check that two strands on
 * one pool do not wait for each other, that a task which throws does not stop the tasks after it,
 * and that draining the pool also finishes the work strands still hold.
 */
#include "comm-serd/base/TakStrand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "comm-serd/ITakThreadManager.h"
#include "comm-serd/base/TakThreadPool.h"

using namespace std::chrono_literals;

namespace {

// The strand's pool as the daemon's thread manager hands it over: a few workers of this layer's
// own pool.
class Pool : public ITakThreadManager {
public:
    Pool() { m_pool.start(4); }
    ~Pool() override { m_pool.stop(); }
    void addPacket(std::shared_ptr<STLogPacket> packet) override {
        // A packet with no handler is dropped. The lambda holds its own shared_ptr, so the packet
        // stays alive until a worker runs the handler.
        if (packet && packet->handler) addWork([packet] { packet->handler(packet->message); });
    }
    void addWork(std::function<void()> work) override { (void)m_pool.commit(std::move(work)); }
    bool drain(std::chrono::steady_clock::time_point deadline) override {
        return m_pool.drain(deadline);
    }

private:
    // The bounds are 1 to 4 threads with a 60-second idle time-out. The constructor then starts
    // all four threads.
    TakThreadPool m_pool{1, 4, std::chrono::seconds(60)};
};

TEST(TakStrandTest, TasksOfOneStrandRunOneAtATimeInOrderAndStrandsRunSideBySide) {
    auto pool = std::make_shared<Pool>();
    auto first = std::make_shared<TakStrand>(pool);
    auto second = std::make_shared<TakStrand>(pool);

    // The first strand's head task waits until the second strand has run: strands do not wait
    // for each other.
    std::promise<void> secondRan;
    auto secondRanFuture = secondRan.get_future().share();
    std::mutex mutex;
    std::vector<int> order;  // guarded by mutex
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    constexpr int kTasks = 200;
    // This head task blocks the first strand until the second strand's task fulfils the promise.
    // If that task could not run while this one blocks, the first strand would stay held for the
    // full ten seconds.
    first->post([secondRanFuture] { (void)secondRanFuture.wait_for(10s); });
    for (int i = 0; i < kTasks; ++i) {
        first->post([&, i] {
            // running counts the tasks inside this body at once. Any value above 1 means two tasks
            // of the same strand overlapped, and overlap records it.
            if (++running > 1) ++overlap;
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            --running;
        });
    }
    second->post([&secondRan] { secondRan.set_value(); });

    // Queued behind the others on the first strand: once it has run, they all have.
    std::promise<void> firstDone;
    first->post([&firstDone] { firstDone.set_value(); });
    ASSERT_EQ(firstDone.get_future().wait_for(10s), std::future_status::ready);
    // firstDone only shows that the last task was called. Draining lets the pool finish its
    // remaining work before pendingCount is read.
    ASSERT_TRUE(pool->drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(overlap.load(), 0);
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(first->pendingCount(), 0u);
}

TEST(TakStrandTest, ATaskThatThrowsDoesNotStopTheStrand) {
    auto pool = std::make_shared<Pool>();
    auto strand = std::make_shared<TakStrand>(pool);
    std::atomic<bool> after{false};
    // The exception is raised on a pool worker, and the next assertion shows that the task queued
    // behind it still runs.
    strand->post([] { throw std::runtime_error("boom"); });
    strand->post([&after] { after = true; });
    ASSERT_TRUE(pool->drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(after.load());
}

TEST(TakStrandTest, ThePoolDrainsWhatStrandsHold) {
    auto pool = std::make_shared<Pool>();
    auto strand = std::make_shared<TakStrand>(pool);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) strand->post([&ran] { ++ran; });
    EXPECT_TRUE(pool->drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(ran.load(), 100);
}

}  // namespace
