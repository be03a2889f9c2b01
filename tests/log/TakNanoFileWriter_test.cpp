#include "log/TakNanoFileWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TakLogState.h"
#include "support/TakSmallDisk.h"
#include "support/TakTempDir.h"

namespace fs = std::filesystem;
using TakNanolog::FileWriter;
using TakNanolog::LogLevel;
using TakNanolog::TakNanoLogLine;

namespace {

constexpr uint32_t kFiveMiB = 5 * 1024 * 1024;

TakNanoLogLine record(std::string const& text, LogLevel level = LogLevel::INFO) {
    TakNanoLogLine r(level, __FILE__, "writer", 1);
    r << text;
    return r;
}

std::set<std::string> names(fs::path const& dir) {
    std::set<std::string> out;
    for (auto const& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
    return out;
}

// Log files old0.log.1.txt (oldest) ... oldN-1.log.1.txt, a second apart, all older than now.
void makeOldFiles(fs::path const& dir, int count, std::string const& prefix = "old") {
    auto const base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < count; ++i) {
        fs::path const file = dir / (prefix + std::to_string(i) + ".log.1.txt");
        std::ofstream(file) << i;
        fs::last_write_time(file, base + std::chrono::seconds(i));
    }
}

class TakNanoFileWriterTest : public testing::Test {
protected:
    void SetUp() override { TakLogState::setWriterConfig(0, 10, 30); }

    TakLogState m_state;
    TakTempDir m_dir;
};

}  // namespace

TEST_F(TakNanoFileWriterTest, RollsToTheNextNumberOncePastTheRollSize) {
    FileWriter writer(m_dir.dirWithSlash(), "20261208_211337.log", kFiveMiB);
    std::string const first = m_dir.dirWithSlash() + "20261208_211337.log.1.txt";
    EXPECT_EQ(writer.currentFileName(), first);
    EXPECT_TRUE(fs::exists(first));

    std::string const text(1000, 'r');
    uint64_t lastSize = 0;
    int written = 0;
    while (writer.currentFileName() == first && written < 10000) {
        TakNanoLogLine r = record(text);
        lastSize = r.getLineLogInfo().size();
        writer.write(r);
        ++written;
    }
    std::string const second = m_dir.dirWithSlash() + "20261208_211337.log.2.txt";
    ASSERT_EQ(writer.currentFileName(), second);
    // The first file ends with the record that took it past 5 MiB.
    uint64_t const firstSize = fs::file_size(first);
    EXPECT_GT(firstSize, kFiveMiB);
    EXPECT_LE(firstSize - lastSize, kFiveMiB);
    EXPECT_EQ(firstSize, lastSize * written);
    EXPECT_EQ(fs::file_size(second), 0u);

    TakNanoLogLine next = record("into the second");
    writer.write(next);
    writer.flushIfDue();
    EXPECT_GT(fs::file_size(second), 0u);
}

TEST_F(TakNanoFileWriterTest, CleanUpKeepsTheNewestLogFilesAndTouchesNothingElse) {
    makeOldFiles(m_dir.path(), 31);
    // Files that are no log files of the daemon stay, however old: an operator's notes, an
    // archive, a file named almost like a log file.
    for (const char* foreign : {"notes", "audit.log", "old.log.1.txt.gz", "x.log.N.txt"}) {
        std::ofstream(m_dir.path() / foreign) << "x";
        fs::last_write_time(m_dir.path() / foreign,
                            fs::file_time_type::clock::now() - std::chrono::hours(30));
    }
    fs::create_directory(m_dir.path() / "archive");
    std::ofstream(m_dir.path() / "archive" / "inside") << "x";
    fs::last_write_time(m_dir.path() / "archive",
                        fs::file_time_type::clock::now() - std::chrono::hours(10));

    ASSERT_TRUE(FileWriter::deleteLogFile(m_dir.dirWithSlash(), 30));
    std::set<std::string> const left = names(m_dir.path());
    EXPECT_EQ(left.size(), 35u);  // 30 log files, the four others and the subdirectory
    EXPECT_FALSE(left.count("old0.log.1.txt"));
    EXPECT_TRUE(left.count("old1.log.1.txt"));
    EXPECT_TRUE(left.count("notes"));
    EXPECT_TRUE(left.count("audit.log"));
    EXPECT_TRUE(left.count("old.log.1.txt.gz"));
    EXPECT_TRUE(left.count("x.log.N.txt"));
    EXPECT_TRUE(left.count("archive"));
    EXPECT_TRUE(fs::exists(m_dir.path() / "archive" / "inside"));
}

TEST_F(TakNanoFileWriterTest, ANewFileCountsAmongTheKeptOnesEvenWithinTheSameSecond) {
    // Files written a moment ago share the new log file's second: the exact time decides. Their
    // times are set 10 ms apart, the newest 50 ms ago (file times advance in steps of a few
    // milliseconds: the new file is still the newest).
    auto const now = fs::file_time_type::clock::now();
    for (int i = 0; i < 30; ++i) {
        fs::path const file = m_dir.path() / ("recent" + std::to_string(i) + ".log.1.txt");
        std::ofstream(file) << i;
        fs::last_write_time(file, now - std::chrono::milliseconds(50 + 10 * (29 - i)));
    }
    FileWriter writer(m_dir.dirWithSlash(), "now.log", kFiveMiB);
    std::set<std::string> const left = names(m_dir.path());
    EXPECT_EQ(left.size(), 30u);
    EXPECT_TRUE(left.count("now.log.1.txt"));
    EXPECT_FALSE(left.count("recent0.log.1.txt"));
    EXPECT_TRUE(left.count("recent1.log.1.txt"));
}

TEST_F(TakNanoFileWriterTest, ThirtyFilesAreKeptAcrossRolls) {
    makeOldFiles(m_dir.path(), 40);
    FileWriter writer(m_dir.dirWithSlash(), "roll.log", 100);
    for (int i = 0; i < 5; ++i) {
        TakNanoLogLine r = record(std::string(200, 'x'));
        writer.write(r);
    }
    std::set<std::string> const left = names(m_dir.path());
    EXPECT_EQ(left.size(), 30u);
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(left.count("roll.log." + std::to_string(i) + ".txt")) << i;
    }
    EXPECT_TRUE(left.count("old39.log.1.txt"));
    EXPECT_TRUE(left.count("old16.log.1.txt"));
    EXPECT_FALSE(left.count("old15.log.1.txt"));
}

// The first file holds the daemon's start-up record: however many files follow it, rolls delete
// older files of earlier runs and this run's later ones, never the first.
TEST_F(TakNanoFileWriterTest, FirstFileOfTheRunIsKeptWhateverTheRollsAfterIt) {
    TakLogState::setWriterConfig(0, 10, 3);
    makeOldFiles(m_dir.path(), 5);
    // Files rolled within the same few milliseconds would share their time: each file closed
    // is given a time of its own, a second apart in the order of their numbers.
    auto const writeAndAge = [this](FileWriter& writer, std::string const& stem, int records,
                                    fs::file_time_type base) {
        for (int i = 0; i < records; ++i) {
            TakNanoLogLine r = record(std::string(200, 'x'));
            writer.write(r);
            std::string const current = fs::path(writer.currentFileName()).filename();
            for (auto const& entry : fs::directory_iterator(m_dir.path())) {
                std::string const name = entry.path().filename();
                if (name.rfind(stem, 0) != 0 || name == current) continue;
                int const number = std::stoi(name.substr(stem.size()));
                fs::last_write_time(entry.path(), base + std::chrono::seconds(number));
            }
        }
    };
    auto const now = fs::file_time_type::clock::now();

    {
        FileWriter writer(m_dir.dirWithSlash(), "run.log", 100);
        TakNanoLogLine startup = record("comm-serd starting");
        writer.write(startup);
        writeAndAge(writer, "run.log.", 20, now - std::chrono::minutes(50));
        ASSERT_EQ(writer.currentFileName(), m_dir.dirWithSlash() + "run.log.22.txt");
        // The three newest, and the first beside them with its record.
        EXPECT_EQ(names(m_dir.path()), (std::set<std::string>{"run.log.1.txt", "run.log.20.txt",
                                                              "run.log.21.txt", "run.log.22.txt"}));
        EXPECT_NE(TakTempDir::readFile(m_dir.path() / "run.log.1.txt").find("comm-serd starting"),
                  std::string::npos);
    }
    fs::last_write_time(m_dir.path() / "run.log.22.txt", now - std::chrono::minutes(45));

    // An earlier run's first file is no longer kept: only the running writer's own.
    FileWriter next(m_dir.dirWithSlash(), "next.log", 100);
    writeAndAge(next, "next.log.", 5, now - std::chrono::minutes(40));
    EXPECT_EQ(names(m_dir.path()), (std::set<std::string>{"next.log.1.txt", "next.log.4.txt",
                                                          "next.log.5.txt", "next.log.6.txt"}));
}

TEST_F(TakNanoFileWriterTest, CleanUpOfAMissingDirectoryFailsWithoutThrowing) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(FileWriter::deleteLogFile((m_dir.path() / "missing/").string(), 30));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be listed"), std::string::npos);
}

TEST_F(TakNanoFileWriterTest, FlushesByThresholdAndAtOnceForErrors) {
    // A long interval: only the size threshold and ERROR records flush.
    TakLogState::setWriterConfig(3600, 1, 30);
    FileWriter writer(m_dir.dirWithSlash(), "flush.log", kFiveMiB);
    std::string const file = writer.currentFileName();

    TakNanoLogLine info = record("buffered");
    writer.write(info);
    writer.flushIfDue();
    EXPECT_EQ(fs::file_size(file), 0u);

    TakNanoLogLine error = record("at once", LogLevel::ERROR);
    writer.write(error);
    uint64_t const afterError = fs::file_size(file);
    EXPECT_GT(afterError, 0u);

    TakNanoLogLine small = record("small");
    writer.write(small);
    EXPECT_EQ(fs::file_size(file), afterError);
    TakNanoLogLine big = record(std::string(1100, 'k'));  // the 1 KiB threshold is reached
    writer.write(big);
    EXPECT_GT(fs::file_size(file), afterError + 1100);
}

TEST_F(TakNanoFileWriterTest, IntervalZeroFlushesWhenAsked) {
    FileWriter writer(m_dir.dirWithSlash(), "interval.log", kFiveMiB);
    TakNanoLogLine info = record("soon");
    writer.write(info);
    writer.flushIfDue();
    EXPECT_GT(fs::file_size(writer.currentFileName()), 0u);
}

TEST_F(TakNanoFileWriterTest, FileThatCannotBeOpenedIsReportedAndRetried) {
    // A directory in the place of the log file makes the open fail.
    fs::path const blocked = m_dir.path() / "retry.log.1.txt";
    fs::create_directory(blocked);

    testing::internal::CaptureStderr();
    // No interval between attempts: every write retries.
    FileWriter writer(m_dir.dirWithSlash(), "retry.log", kFiveMiB, std::chrono::milliseconds(0));
    EXPECT_FALSE(writer.isOpen());
    TakNanoLogLine lost = record("lost");
    writer.write(lost);
    writer.write(lost);  // a retry that fails again is not reported again
    std::string const reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("log file cannot be opened: " + blocked.string()), std::string::npos)
        << reported;
    EXPECT_EQ(reported.find("cannot be opened"), reported.rfind("cannot be opened")) << reported;

    fs::remove(blocked);
    testing::internal::CaptureStderr();
    TakNanoLogLine kept = record("kept");
    writer.write(kept);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("log file opened"), std::string::npos);
    // The retry opens the same number: no gap in the file names.
    ASSERT_TRUE(writer.isOpen());
    EXPECT_EQ(writer.currentFileName(), blocked.string());
    writer.close();
    std::string const text = TakTempDir::readFile(blocked);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

// The log directory vanishes under an open file, and the writer notices when it has caught up
// or when it rolls: the directory and the file come back under the same name and the buffered
// records go there, none dropped.
TEST_F(TakNanoFileWriterTest, RemovedDirectoryIsCreatedAgainWithTheBufferedRecords) {
    struct Case {
        char const* name;
        uint32_t rollBytes;
        std::string trigger;  // written after the removal; empty: the writer catches up
        char const* nextFile;
    };
    for (Case const& c : {Case{"caught up", kFiveMiB, "", "gone.log.1.txt"},
                          Case{"roll", 200, std::string(300, 'g'), "gone.log.2.txt"}}) {
        SCOPED_TRACE(c.name);
        fs::path const dir = m_dir.path() / c.name / "logs";
        fs::create_directories(dir);
        uint64_t const droppedBefore = TakNanolog::logCounters.fileDropped.load();
        FileWriter writer(dir.string() + "/", "gone.log", c.rollBytes, std::chrono::hours(1));
        TakNanoLogLine before = record("buffered before the removal");
        writer.write(before);
        fs::remove_all(dir);

        testing::internal::CaptureStderr();
        if (c.trigger.empty()) {
            writer.flushIfDue();
        } else {
            TakNanoLogLine trigger = record(c.trigger);
            writer.write(trigger);
        }
        std::string const reported = testing::internal::GetCapturedStderr();
        EXPECT_NE(reported.find("log file was removed, created again: " +
                                (dir / "gone.log.1.txt").string()),
                  std::string::npos)
            << reported;
        ASSERT_TRUE(writer.isOpen());
        EXPECT_EQ(writer.currentFileName(), (dir / c.nextFile).string());
        TakNanoLogLine after = record("after the removal");
        writer.write(after);
        writer.close();

        std::string const first = TakTempDir::readFile(dir / "gone.log.1.txt");
        EXPECT_NE(first.find("buffered before the removal"), std::string::npos) << first;
        if (!c.trigger.empty()) {
            EXPECT_NE(first.find(c.trigger), std::string::npos);
        }
        EXPECT_NE(TakTempDir::readFile(dir / c.nextFile).find("after the removal"),
                  std::string::npos);
        EXPECT_EQ(TakNanolog::logCounters.fileDropped.load(), droppedBefore);
    }
}

// A directory that cannot be made again (a file has taken its name): the records are dropped and
// counted, each write retrying (no interval here), until the retry creates the directory; the
// file then starts with an INFO record saying how many were lost.
TEST_F(TakNanoFileWriterTest, DirectoryThatCannotBeMadeDropsRecordsUntilItCan) {
    fs::path const dir = m_dir.path() / "logs";
    fs::create_directory(dir);
    FileWriter writer(dir.string() + "/", "blocked.log", kFiveMiB, std::chrono::milliseconds(0));
    fs::remove_all(dir);
    std::ofstream(dir) << "not a directory";
    uint64_t const droppedBefore = TakNanolog::logCounters.fileDropped.load();

    testing::internal::CaptureStderr();
    for (char const* text : {"lost one", "lost two", "lost three"}) {
        TakNanoLogLine r = record(text);
        writer.write(r);
        writer.flushIfDue();
        EXPECT_FALSE(writer.isOpen());
    }
    std::string const reported = testing::internal::GetCapturedStderr();
    std::string const file = (dir / "blocked.log.1.txt").string();
    EXPECT_NE(reported.find("log file cannot be opened: " + file + ": Not a directory"),
              std::string::npos)
        << reported;
    EXPECT_EQ(reported.find("cannot be"), reported.rfind("cannot be")) << "reported once";
    EXPECT_EQ(writer.unreportedDrops(), 3u);
    EXPECT_EQ(TakNanolog::logCounters.fileDropped.load() - droppedBefore, 3u);

    fs::remove(dir);
    testing::internal::CaptureStderr();
    TakNanoLogLine back = record("back");
    writer.write(back);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("log file opened: " + file),
              std::string::npos);
    ASSERT_TRUE(writer.isOpen());
    EXPECT_EQ(writer.unreportedDrops(), 0u);
    writer.close();
    std::string const text = TakTempDir::readFile(file);
    EXPECT_EQ(text.find("lost"), std::string::npos) << text;
    // The first record of the file is the note, then comes the record that found it writable.
    std::string const firstRecord = text.substr(0, text.find("\n\n") + 2);
    EXPECT_NE(firstRecord.find("][INFO]["), std::string::npos) << text;
    EXPECT_NE(
        firstRecord.find("\nlog records dropped while the log file could not be written: 3 \n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("back", firstRecord.size()), std::string::npos) << text;
}

// A write that fails (ENOSPC from /dev/full) drops what was buffered. Until the retry interval
// has passed the writer makes no attempt: records are dropped and counted, even with a good file
// back in place. A roll (SIGHUP) opens the next file, which starts with the count.
TEST_F(TakNanoFileWriterTest, FailedWriteDropsRecordsWithoutRetryingBeforeItsTime) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::path const first = m_dir.path() / "full.log.1.txt";
    fs::create_symlink("/dev/full", first);
    uint64_t const droppedBefore = TakNanolog::logCounters.fileDropped.load();
    uint64_t const writtenBefore = TakNanolog::logCounters.written.load();
    FileWriter writer(m_dir.dirWithSlash(), "full.log", kFiveMiB, std::chrono::hours(1));
    ASSERT_TRUE(writer.isOpen());

    testing::internal::CaptureStderr();
    TakNanoLogLine a = record("buffered a");
    TakNanoLogLine b = record("buffered b");
    TakNanoLogLine error = record("flushed at once", LogLevel::ERROR);
    writer.write(a);
    writer.write(b);
    writer.write(error);
    std::string const reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("log file cannot be written: " + first.string() +
                            ": No space left on device"),
              std::string::npos)
        << reported;
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(writer.unreportedDrops(), 3u);

    fs::remove(first);
    std::ofstream(first).close();
    for (int i = 0; i < 5; ++i) {
        TakNanoLogLine r = record("while failing", i % 2 ? LogLevel::ERROR : LogLevel::INFO);
        writer.write(r);
        writer.flushIfDue();
    }
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(fs::file_size(first), 0u) << "retried before its time";
    EXPECT_EQ(writer.unreportedDrops(), 8u);
    EXPECT_EQ(TakNanolog::logCounters.fileDropped.load() - droppedBefore, 8u);

    writer.roll_file();
    ASSERT_TRUE(writer.isOpen());
    TakNanoLogLine after = record("after the roll");
    writer.write(after);
    writer.close();
    std::string const text = TakTempDir::readFile(m_dir.path() / "full.log.2.txt");
    EXPECT_EQ(text.rfind("[", 0), 0u) << text;
    EXPECT_LT(text.find("log records dropped while the log file could not be written: 8 \n"),
              text.find("after the roll"))
        << text;
    EXPECT_EQ(text.find("while failing"), std::string::npos);
    EXPECT_EQ(TakNanolog::logCounters.written.load() - writtenBefore, 2u) << "the note and one";
}

// A full file system (a small tmpfs): the write that meets it leaves half a record in the file.
// The records that did not reach the file are counted, whole or half, and once there is room the
// file goes on after a line break with the count, so every record header starts a line.
TEST_F(TakNanoFileWriterTest, FullFileSystemDropsRecordsAndGoesOnOnANewLine) {
    TakSmallDisk const disk(m_dir.path() / "small", "64k");
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    fs::path const& mountPoint = disk.dir();

    uint64_t const droppedBefore = TakNanolog::logCounters.fileDropped.load();
    FileWriter writer(mountPoint.string() + "/", "tmpfs.log", kFiveMiB,
                      std::chrono::milliseconds(0));
    std::string const file = writer.currentFileName();
    int submitted = 0;
    auto const submit = [&](LogLevel level) {
        // Longer than a page: one of them is cut wherever the file's last page ends.
        TakNanoLogLine r =
            record("payload-" + std::to_string(submitted++) + "-" + std::string(5000, 'p') + "-end",
                   level);
        writer.write(r);
    };
    TakNanoLogLine small = record("a short first record");
    writer.write(small);
    writer.flushIfDue();
    ASSERT_GT(fs::file_size(file), 0u);

    disk.fill();  // the rest of the file system
    testing::internal::CaptureStderr();
    submit(LogLevel::ERROR);
    EXPECT_FALSE(writer.isOpen());
    for (int i = 0; i < 3; ++i) submit(i % 2 ? LogLevel::ERROR : LogLevel::INFO);
    writer.flushIfDue();
    std::string const reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("log file cannot be written: " + file + ": No space left on device"),
              std::string::npos)
        << reported;
    std::string const cut = TakTempDir::readFile(file);
    ASSERT_NE(cut.back(), '\n') << "the first failing write left no half record";
    uint64_t const dropped = writer.unreportedDrops();
    EXPECT_EQ(dropped, 4u);
    EXPECT_EQ(TakNanolog::logCounters.fileDropped.load() - droppedBefore, dropped);

    disk.empty();
    writer.flushIfDue();  // the writer has caught up: its time to retry has come
    ASSERT_TRUE(writer.isOpen());
    submit(LogLevel::INFO);
    writer.close();

    std::string const text = TakTempDir::readFile(file);
    ASSERT_EQ(text.substr(0, cut.size()), cut) << "written from the end of the file";
    EXPECT_EQ(text[cut.size()], '\n');
    std::smatch note;
    ASSERT_TRUE(std::regex_search(
        text, note,
        std::regex(R"(\n\[[^\]\n]*\]\[INFO\]\[[^\n]*\]\n)"
                   R"(log records dropped while the log file could not be written: (\d+) \n\n)")))
        << text;
    EXPECT_EQ(static_cast<size_t>(note.position(0)), cut.size());
    EXPECT_EQ(std::stoull(note[1].str()), dropped);
    EXPECT_NE(text.find("payload-4-", static_cast<size_t>(note.position(0))), std::string::npos);
    // Every record header starts a line: the short record, the half one, the note, the last one.
    std::regex const header(R"(\[\d{4}-\d\d-\d\d [^\]\n]*\]\[(INFO|ERROR)\]\[)");
    size_t headers = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), header), end; it != end; ++it) {
        size_t const start = static_cast<size_t>(it->position());
        EXPECT_TRUE(start == 0 || text[start - 1] == '\n') << text.substr(start, 80);
        ++headers;
    }
    EXPECT_EQ(headers, 4u);
}
