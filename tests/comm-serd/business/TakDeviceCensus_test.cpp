#include "comm-serd/business/TakDeviceCensus.h"

#include <gtest/gtest.h>

#include <optional>

#include "comm-serd/business/TakBsFigures.h"

namespace {

using Clock = TakDeviceCensus::Clock;
using namespace std::chrono_literals;

TEST(TakDeviceCensusTest, TheCountIsReadOnceThenFollowsTheDaemonsChangesUntilItIsReadAgain) {
    TakDeviceCensus census(100, 0);
    int reads = 0;
    std::optional<int> stored = 7;
    auto const count = [&] {
        ++reads;
        return stored;
    };
    auto const t0 = Clock::now();
    EXPECT_EQ(census.authorized(count, t0), 7);
    census.changed(+1);
    census.changed(+1);
    census.changed(-1);
    EXPECT_EQ(census.authorized(count, t0 + 1s), 8);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(TakBsFigures::instance().devicesAuthorized.get(), 8);

    // The console's own writes to the table are seen at the next count.
    stored = 42;
    EXPECT_EQ(census.authorized(count, t0 + TakDeviceCensus::kRecount), 42);
    EXPECT_EQ(reads, 2);
    // A count that fails keeps the figure it had.
    stored = std::nullopt;
    EXPECT_EQ(census.authorized(count, t0 + 3 * TakDeviceCensus::kRecount), 42);
    // ... and tries again at the next registration.
    stored = 5;
    EXPECT_EQ(census.authorized(count, t0 + 3 * TakDeviceCensus::kRecount + 1ms), 5);
    EXPECT_EQ(reads, 4);
    census.changed(-10);
    EXPECT_EQ(census.authorized(count, t0 + 3 * TakDeviceCensus::kRecount + 2ms), 0);
}

TEST(TakDeviceCensusTest, ChangesBeforeTheFirstCountAreLeftToIt) {
    TakDeviceCensus census(100, 0);
    census.changed(+1);
    EXPECT_EQ(census.authorized([] { return std::optional<int>(3); }, Clock::now()), 3);
    EXPECT_EQ(census.authorized([] { return std::optional<int>(); }, Clock::now()), 3);
    TakDeviceCensus never(100, 0);
    EXPECT_EQ(never.authorized([] { return std::optional<int>(); }, Clock::now()), 0);
}

TEST(TakDeviceCensusTest, NewDevicesArePacedEvenlyOverTheMinute) {
    TakDeviceCensus unbounded(100, 0);
    TakDeviceCensus census(100, 6);  // one place every 10 s, six at most
    auto const t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(unbounded.takeNewDevice(t0));

    for (int i = 0; i < 6; ++i) EXPECT_TRUE(census.takeNewDevice(t0)) << i;
    EXPECT_FALSE(census.takeNewDevice(t0));
    EXPECT_FALSE(census.takeNewDevice(t0 + 9s));
    EXPECT_TRUE(census.takeNewDevice(t0 + 10s));
    EXPECT_FALSE(census.takeNewDevice(t0 + 11s));
    // A quiet hour does not save up more than a minute's worth.
    auto const later = t0 + 1h;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(census.takeNewDevice(later)) << i;
    EXPECT_FALSE(census.takeNewDevice(later));

    // One record a minute about the refusals, with the count of those not recorded.
    EXPECT_EQ(census.refusedOverRate(later), 0u);
    EXPECT_FALSE(census.refusedOverRate(later + 1s));
    EXPECT_FALSE(census.refusedOverRate(later + 59s));
    EXPECT_EQ(census.refusedOverRate(later + 60s), 2u);
}

}  // namespace
