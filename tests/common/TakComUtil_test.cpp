#include "common/TakComUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <unordered_set>

#include "support/TakTempDir.h"

namespace fs = std::filesystem;

TEST(TakComUtilTest, UuidIsLowerCaseHexAndNeverRepeats) {
    // Registration rows are keyed by these: a repeat would replace another device's row. Enough
    // of them that identifiers of 32 random bits would repeat (about 5 repeats expected).
    std::unordered_set<std::string> seen;
    constexpr int kIds = 200000;
    seen.reserve(kIds);
    for (int i = 0; i < kIds; ++i) {
        std::string const id = TakComUtil::generateUUID();
        if (i < 100) {
            EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kIds));
}

TEST(TakComUtilTest, ModifyTimeInWholeSecondsAndZeroWhenUnknown) {
    EXPECT_EQ(TakComUtil::getFilemodifyTime(""), 0);
    TakTempDir dir;
    EXPECT_EQ(TakComUtil::getFilemodifyTime((dir.path() / "missing").string()), 0);

    fs::path const file = dir.writeFile("file", "x");
    timespec const times[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(TakComUtil::getFilemodifyTime(file.string()), 1700000000);
}
