/*
 * Tests the work pool behind TakThreadManager: a fixed count of one thread per hardware thread, a
 * packet's handler run and the packet then let go, empty and null work accepted, and work still
 * running after earlier work throws. Each test queues with addWork or addPacket and expects drain
 * to return true within 10 s.
 */
#include "comm-serd/TakThreadManager.h"

#include "common/TakComUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/TakNanolog.h"
#include "support/TakLogState.h"

using namespace std::chrono_literals;

namespace {}  // namespace

TEST(TakThreadManagerTest, PoolHasHardwareConcurrencyThreadsFromTheStart) {
    auto manager = std::make_shared<TakThreadManager>();
    EXPECT_EQ(manager->pool().minThreads(), 1u);
    EXPECT_EQ(manager->pool().maxThreads(), TakComUtil::hardwareThreads());
    EXPECT_EQ(manager->pool().threadCount(), TakComUtil::hardwareThreads());

    // Under load it never grows past the hardware threads.
    std::promise<void> release;
    // All 50 tasks wait on one shared future, so the pool is saturated and the rest queue while
    // threadCount is read; each task holds a copy of the same shared state.
    std::shared_future<void> const released = release.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        manager->addWork([&done, released] {
            released.wait();
            ++done;
        });
    }
    EXPECT_EQ(manager->pool().threadCount(), TakComUtil::hardwareThreads());
    release.set_value();
    ASSERT_TRUE(manager->drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(done.load(), 50);
}

TEST(TakThreadManagerTest, PacketRunsItsHandlerWithItsMessageAndIsReleasedAfterwards) {
    auto manager = std::make_shared<TakThreadManager>();
    std::atomic<int> calls{0};
    auto packet = std::make_shared<STLogPacket>();
    // A default STLogPacket is expected to carry a null message, so one counted call shows the
    // handler ran once with the packet's own message.
    packet->handler = [&calls](std::shared_ptr<Tak::Business::MessageData> message) {
        if (message == nullptr) ++calls;
    };
    // The weak pointer does not keep the packet alive; after the move only the queued task holds
    // it.
    std::weak_ptr<STLogPacket> const watch = packet;
    manager->addPacket(std::move(packet));
    // The pool is idle once the task has run and let go of what it held.
    ASSERT_TRUE(manager->drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(calls.load(), 1);
    // The task kept the packet alive until it ran, and not longer.
    EXPECT_TRUE(watch.expired());
}

TEST(TakThreadManagerTest, EmptyHandlerNullPacketAndEmptyWorkAreAccepted) {
    auto manager = std::make_shared<TakThreadManager>();
    // A default packet has an empty handler; it, the null packet and the null work must all be
    // accepted without keeping the real task after them from running.
    manager->addPacket(std::make_shared<STLogPacket>());
    manager->addPacket(nullptr);
    manager->addWork(nullptr);
    std::atomic<bool> ran{false};
    manager->addWork([&] { ran.store(true); });
    ASSERT_TRUE(manager->drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(ran.load());
}

TEST(TakThreadManagerTest, ThrowingWorkIsLoggedAndLaterWorkStillRuns) {
    TakLogState state;
    std::mutex mutex;
    std::vector<std::string> errors;
    TakNanolog::m_callback = [&](std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (text.find("[ERROR]") != std::string::npos) errors.push_back(text);
    };
    auto manager = std::make_shared<TakThreadManager>();
    std::atomic<int> ran{0};
    // More throwing tasks than threads, so the 20 counting tasks behind them run only if the pool
    // keeps serving after throws.
    for (size_t i = 0; i < 2 * TakComUtil::hardwareThreads(); ++i) {
        manager->addWork([] { throw std::logic_error("bad packet"); });
    }
    for (int i = 0; i < 20; ++i) manager->addWork([&] { ++ran; });
    ASSERT_TRUE(manager->drain(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(ran.load(), 20);
    manager.reset();
    TakNanolog::m_callback = nullptr;
    // One ERROR line is expected per throwing task, and the first carries the exception's message.
    EXPECT_EQ(errors.size(), 2 * TakComUtil::hardwareThreads());
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("bad packet"), std::string::npos);
}
