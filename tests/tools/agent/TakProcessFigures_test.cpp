// CPU time and memory read from /proc: the fields counted after a command name that holds
// spaces and parentheses, and a process that is not there.
#include "agent/TakProcessFigures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(TakProcessFiguresTest, StatFieldsAreCountedAfterTheCommandName) {
    // utime 250 and stime 150 ticks are fields 14 and 15.
    std::string const rest = " S 1 2 3 4 5 6 7 8 9 10 250 150 11 12 20 0 1 0\n";
    struct Case {
        std::string stat;
        std::optional<double> seconds;
    };
    const std::vector<Case> cases = {
        {"1234 (comm-serd)" + rest, 4.0},
        {"1234 (a) b (c) d)" + rest, 4.0},  // a name may hold ") " itself
        {"1234 (x y z)" + rest, 4.0},
        {"1234 (comm-serd) S 1 2 3", std::nullopt},  // cut short
        {"1234 (comm-serd) S 1 2 3 4 5 6 7 8 9 10 ab 150", std::nullopt},
        {"no parenthesis", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(TakProcessFigures::cpuSecondsOfStat(c.stat, 100), c.seconds);
    }
}

TEST(TakProcessFiguresTest, StatusFieldsInKiB) {
    std::string const status =
        "Name:\tcomm-serd\nVmHWM:\t   41316 kB\nVmRSS:\t   40428 kB\nThreads:\t12\n";
    EXPECT_EQ(TakProcessFigures::kiBOfStatus(status, "VmRSS"), 40428);
    EXPECT_EQ(TakProcessFigures::kiBOfStatus(status, "VmHWM"), 41316);
    EXPECT_EQ(TakProcessFigures::kiBOfStatus(status, "VmSwap"), std::nullopt);
    EXPECT_EQ(TakProcessFigures::kiBOfStatus(status, "Vm"), std::nullopt);
}

TEST(TakProcessFiguresTest, ThisProcessIsThereAndAFreePidIsNot) {
    EXPECT_GT(TakProcessFigures::statusKiB(::getpid(), "VmRSS").value_or(0), 0);
    EXPECT_TRUE(TakProcessFigures::cpuSeconds(::getpid()));
    EXPECT_GE(TakProcessFigures::ownCpuSeconds(), 0);
    EXPECT_FALSE(TakProcessFigures::cpuSeconds(INT_MAX));
    EXPECT_FALSE(TakProcessFigures::statusKiB(INT_MAX, "VmRSS"));
}

}  // namespace
