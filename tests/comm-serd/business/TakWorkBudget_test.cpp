/*
 * Tests TakWorkBudget. Each charge adds bytes to a shared total and returns a handle; the bytes
 * are given back when the handle's last copy goes. whenBelow runs a callback at once while under
 * the bound, or queues it to run once when the total next drops below. A handle keeps its budget
 * alive after the owner's pointer is gone, and charges from several threads add up exactly.
 */
#include "comm-serd/business/TakWorkBudget.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(TakWorkBudgetTest, ChargesAreGivenBackWhenTheirLastHandleGoesAndWaitersRunOnceBelow) {
    auto budget = std::make_shared<TakWorkBudget>(100);
    int resumed = 0;
    budget->whenBelow([&] { ++resumed; });
    EXPECT_EQ(resumed, 1) << "below the bound: at once";

    auto first = budget->charge(60);
    auto second = budget->charge(40);
    // 60 + 40 reaches the bound of 100, which already counts as over, so the next two waiters are
    // queued.
    EXPECT_TRUE(budget->over());
    budget->whenBelow([&] { ++resumed; });
    budget->whenBelow([&] { ++resumed; });
    EXPECT_EQ(resumed, 1);

    // A task copied around (a rerun, a queue) keeps its charge until its last copy goes.
    std::function<void()> task = [charge = first] {};
    std::function<void()> copy = task;
    first.reset();
    task = nullptr;
    EXPECT_TRUE(budget->over());
    copy = nullptr;
    // 40 of 100 is below the bound, so both queued waiters run now.
    EXPECT_EQ(budget->bytes(), 40u);
    EXPECT_EQ(resumed, 3) << "both waiters, once each";
    second.reset();
    EXPECT_EQ(budget->bytes(), 0u);
    // No waiters are queued any more, so the drop to zero resumes nothing.
    EXPECT_EQ(resumed, 3);
}

TEST(TakWorkBudgetTest, AChargeOutlivesTheBudgetsOwner) {
    auto budget = std::make_shared<TakWorkBudget>(10);
    std::weak_ptr<TakWorkBudget> weak = budget;
    auto charge = budget->charge(20);
    bool resumed = false;
    budget->whenBelow([&] { resumed = true; });
    budget.reset();  // the session went; its task has not run yet
    // The outstanding charge still holds the budget.
    EXPECT_FALSE(weak.expired());
    charge.reset();
    // Releasing the last charge drops 20 of bound 10 to zero, which runs the waiter and then frees
    // the budget.
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(weak.expired());
}

TEST(TakWorkBudgetTest, ChargesFromManyThreadsAddUp) {
    // A bound of 2^30 keeps the budget from ever going over, so only the byte count is tested.
    auto budget = std::make_shared<TakWorkBudget>(1u << 30);
    std::vector<std::vector<TakWorkBudget::Charge>> kept(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&budget, &held = kept[t]] {
            for (int i = 0; i < 1000; ++i) held.push_back(budget->charge(3));
            // Each thread keeps 500 of its 1000 charges of 3 bytes: 4 × 500 × 3 = 6000 bytes
            // outstanding.
            held.resize(500);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(budget->bytes(), 4u * 500 * 3);
    kept.clear();
    EXPECT_EQ(budget->bytes(), 0u);
}

}  // namespace
