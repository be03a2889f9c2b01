/*
 * Exercises TakSpool, a spool kept in a directory. Records are appended, reported durable through
 * a callback, handed on in batches to a sink, and trimmed once the sink reports them applied.
 * Collector is the sink and Durable counts the durable callbacks. openSpool opens and recovers a
 * spool, writeRecords fills segments, and replay reopens a spool and returns what recovery hands
 * on. Most tests damage segment files and check what recovery replays, quarantines and counts.
 * Others cover numbering across a restart, joinLast, the directory lock, the hand-over window with
 * per-owner charges, and a full disk. Each spool is stopped before the Collector it calls into is
 * destroyed.
 */
#include "comm-serd/spool/TakSpool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/TakSmallDisk.h"
#include "support/TakSyncPointCounter.h"
#include "support/TakTempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using TakSpoolFormat::EKind;

// What a spool hands on, and a way to wait for it.
class Collector {
public:
    // Records are reported applied at once unless hold is set.
    explicit Collector(bool hold = false) : m_hold(hold) {}

    // The spool holds this sink, so the lambda captures a weak_ptr; a shared_ptr capture would
    // make the spool own itself. Once the spool has gone, applied is simply not called.
    TakSpool::Sink sink(const std::shared_ptr<TakSpool>& spool) {
        std::weak_ptr<TakSpool> weak = spool;
        return [this, weak](std::vector<TakSpool::STRecord>&& records) {
            std::vector<uint64_t> seqs;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_batches.push_back(records.size());
                for (auto& record : records) {
                    seqs.push_back(record.seq);
                    m_records.push_back(std::move(record));
                }
            }
            // Waiters are woken and applied is called only after m_mutex is released, so the spool
            // never runs while this lock is held.
            m_cond.notify_all();
            if (!m_hold) {
                if (auto spool = weak.lock()) {
                    for (uint64_t seq : seqs) spool->applied(seq, true);
                }
            }
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns false after 20 seconds instead of hanging the test.
        return m_cond.wait_for(lock, 20s, [&] { return m_records.size() >= count; });
    }
    std::vector<uint64_t> seqs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<uint64_t> out;
        for (const auto& r : m_records) out.push_back(r.seq);
        return out;
    }
    std::vector<size_t> batches() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }
    std::vector<std::string> data() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& r : m_records) out.push_back(r.data);
        return out;
    }

private:
    const bool m_hold;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<TakSpool::STRecord> m_records;
    std::vector<size_t> m_batches;  // records per hand-over
};

// Counts durable callbacks.
class Durable {
public:
    std::function<void()> callback() {
        return [this] {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_count;
            }
            m_cond.notify_all();
        };
    }
    bool waitFor(int count, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_count >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count = 0;
};

// The defaults are 64 MiB segments and a 256 MiB window. Both open and recover must succeed. A
// failure is recorded as a test failure and a null spool is returned.
std::shared_ptr<TakSpool> openSpool(const std::string& dir, uint64_t segmentBytes = 64 << 20,
                                    uint64_t windowBytes = 256 << 20) {
    TakSpool::STOptions options;
    options.dir = dir;
    options.segmentBytes = segmentBytes;
    options.windowBytes = windowBytes;
    std::string error;
    auto spool = TakSpool::open(options, &error);
    EXPECT_TRUE(spool) << error;
    if (spool) {
        EXPECT_TRUE(spool->recover(&error)) << error;
    }
    return spool;
}

// Payloads differ only in their number, so records 1 to 9 share one frame size, which lets
// frameSize(1) stand for each of them.
std::string payload(int i) { return "record " + std::to_string(i) + std::string(40, 'x'); }

// Appends count records one by one, each durable before the next (so that the segment limit
// decides where each goes), without handing any on.
void writeRecords(const std::string& dir, int count, uint64_t segmentBytes) {
    auto spool = openSpool(dir, segmentBytes);
    ASSERT_TRUE(spool);
    // The sink holds records, so nothing is applied and every record stays in its segment for the
    // test to damage.
    Collector held(true);
    spool->start(held.sink(spool));
    Durable durable;
    for (int i = 1; i <= count; ++i) {
        spool->append(EKind::Upload, 505, "aa:01", payload(i), nullptr, durable.callback());
        ASSERT_TRUE(durable.waitFor(i));
    }
    spool->stop();
}

std::vector<fs::path> segments(const std::string& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".seg") out.push_back(entry.path());
    }
    // Names are zero-padded first sequences, so sorting by name puts segments in sequence order.
    std::sort(out.begin(), out.end());
    return out;
}

// This is built with the same mac and payload that writeRecords uses, and the tests take the
// result as the on-disk size of record i.
size_t frameSize(int i) {
    TakSpool::STRecord r;
    r.mac = "aa:01";
    r.data = payload(i);
    return TakSpoolFormat::frameBytes(r);
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t s = from; s <= to; ++s) out.push_back(s);
    return out;
}

// Opens the damaged spool again and returns what it hands on (and leaves it unstored).
std::vector<uint64_t> replay(const std::string& dir, TakSpool::STRecovery* found = nullptr) {
    auto spool = openSpool(dir);
    if (!spool) return {};
    // The recovery figures are copied before start, and they describe what opening the damaged
    // directory found.
    if (found) *found = spool->recovery();
    Collector collector(true);
    spool->start(collector.sink(spool));
    // Waits for as many records as recovery reported, then checks below that they came in one
    // batch.
    EXPECT_TRUE(collector.waitFor(spool->recovery().records));
    spool->stop();
    // What was found at start is handed on together.
    if (spool->recovery().records != 0) {
        EXPECT_EQ(collector.batches(), std::vector<size_t>{spool->recovery().records});
    }
    return collector.seqs();
}

// Flips bit 4 of the byte at offset at in place, so the file keeps its size.
void flipByte(const fs::path& file, uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x10));
}

size_t quarantined(const std::string& dir) {
    fs::path const q = fs::path(dir) / "quarantine";
    if (!fs::exists(q)) return 0;
    // Counts the entries in the quarantine subdirectory, which is 0 when the directory does not
    // exist.
    return static_cast<size_t>(std::distance(fs::directory_iterator(q), fs::directory_iterator()));
}

TEST(TakSpoolTest, ATornLastRecordIsDiscardedAtEveryCut) {
    // Five records in one segment; the last is cut at each of its offsets, as a crash while it
    // was written leaves it. It was never durable, so never answered: it goes; the rest stay.
    size_t const last = frameSize(5);
    // A cut of 0 removes the whole fifth frame and leaves 0 torn bytes. A cut of last-1 leaves all
    // of it but one byte.
    for (size_t cut = 0; cut < last; ++cut) {
        TakTempDir dir("tak-spool");
        writeRecords(dir.path().string(), 5, 64 << 20);
        auto const files = segments(dir.path().string());
        ASSERT_EQ(files.size(), 1u);
        uint64_t const size = fs::file_size(files[0]);
        // Keeps record 4's end plus the first cut bytes of record 5.
        fs::resize_file(files[0], size - last + cut);
        TakSpool::STRecovery found;
        EXPECT_EQ(replay(dir.path().string(), &found), range(1, 4)) << "cut at " << cut;
        EXPECT_EQ(found.tornBytes, cut);
        EXPECT_EQ(found.quarantinedRanges, 0u);
        EXPECT_EQ(fs::file_size(files[0]), size - last) << "the torn end is cut off";
    }
}

TEST(TakSpoolTest, DamageIsQuarantinedAndEverythingElseReplayed) {
    struct Case {
        const char* name;
        // Changes the spool of records 1..9, three to a segment.
        std::function<void(const std::vector<fs::path>&)> damage;
        std::vector<uint64_t> replayed;
        size_t quarantinedFiles;
        uint64_t missing;
    };
    size_t const frame = frameSize(1);
    // With 3*frame segments, files[0] holds 1 to 3, files[1] holds 4 to 6 and files[2] holds 7 to
    // 9. frame+20 and frame+1 in files[1] fall inside seq 5, and 2*frame+30 falls inside the third
    // record of its file. Damage in the last segment counts as a torn end and is dropped, not
    // quarantined. An emptied or removed middle segment counts its three records as missing.
    std::vector<Case> const cases = {
        {"intact", [](const auto&) {}, range(1, 9), 0, 0},
        {"a flipped byte in a middle record",
         [&](const auto& files) { flipByte(files[1], frame + 20); },
         {1, 2, 3, 4, 6, 7, 8, 9},
         1,
         0},
        {"a flipped byte in a middle record's length",
         [&](const auto& files) { flipByte(files[1], frame + 1); },
         {1, 2, 3, 4, 6, 7, 8, 9},
         1,
         0},
        {"a flipped byte in the last record of a segment before the last",
         [&](const auto& files) { flipByte(files[0], 2 * frame + 30); },
         {1, 2, 4, 5, 6, 7, 8, 9},
         1,
         0},
        {"a flipped byte in the very last record (a torn end)",
         [&](const auto& files) { flipByte(files[2], 2 * frame + 30); }, range(1, 8), 0, 0},
        {"a segment before the last cut short",
         [&](const auto& files) { fs::resize_file(files[0], 2 * frame + 5); },
         {1, 2, 4, 5, 6, 7, 8, 9},
         1,
         0},
        {"an empty segment before the last",
         [&](const auto& files) { fs::resize_file(files[1], 0); },
         {1, 2, 3, 7, 8, 9},
         0,
         3},
        {"a missing segment",
         [&](const auto& files) { fs::remove(files[1]); },
         {1, 2, 3, 7, 8, 9},
         0,
         3},
        {"an empty last segment", [&](const auto& files) { fs::resize_file(files[2], 0); },
         range(1, 6), 0, 0},
    };
    // Each case starts from a fresh directory of nine records.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakTempDir dir("tak-spool");
        std::string const path = dir.path().string();
        writeRecords(path, 9, 3 * frame);
        auto const files = segments(path);
        ASSERT_EQ(files.size(), 3u);
        c.damage(files);
        TakSpool::STRecovery found;
        std::vector<uint64_t> const seqs = replay(path, &found);
        EXPECT_EQ(seqs, c.replayed);
        EXPECT_EQ(quarantined(path), c.quarantinedFiles);
        EXPECT_EQ(found.missingRecords, c.missing);
        // Recovered once, the spool is clean: a second opening finds the same and no damage.
        TakSpool::STRecovery again;
        // The first recovery moved damage to quarantine or cut it off, so a second opening replays
        // the same sequences and finds nothing more.
        EXPECT_EQ(replay(path, &again), seqs);
        EXPECT_EQ(again.quarantinedRanges, 0u);
        EXPECT_EQ(again.tornBytes, 0u);
    }
}

TEST(TakSpoolTest, StoredSegmentsGoAndNumberingGoesOnAfterARestart) {
    TakTempDir dir("tak-spool");
    std::string const path = dir.path().string();
    size_t const frame = frameSize(1);
    std::string identity;
    {
        // Segments of two frames spread the six records over three segments: 1 and 2, 3 and 4,
        // then 5 and 6.
        auto spool = openSpool(path, 2 * frame);
        identity = spool->identity();
        Collector collector;
        spool->start(collector.sink(spool));
        Durable durable;
        for (int i = 1; i <= 6; ++i) {
            spool->append(EKind::Upload, 505, "aa:01", payload(i), nullptr, durable.callback());
            ASSERT_TRUE(durable.waitFor(i));
        }
        ASSERT_TRUE(collector.waitFor(6));
        spool->stop();
        // All six records are applied, so the segments behind the active one can go.
        spool->trimAfterStop();
        EXPECT_EQ(spool->pending().records, 0u);
        // Only the active segment is left: it keeps the numbering.
        EXPECT_EQ(segments(path).size(), 1u);
    }
    auto spool = openSpool(path);
    EXPECT_EQ(spool->identity(), identity);
    EXPECT_FALSE(spool->recovery().newIdentity);
    Collector collector;
    spool->start(collector.sink(spool));
    Durable durable;
    spool->append(EKind::Reset, 506, "aa:01", "", nullptr, durable.callback());
    // The records stored in the segment kept are handed on again (whoever stores them knows
    // they are); the new one follows them, under a number never used before.
    ASSERT_TRUE(collector.waitFor(3));
    // Records 5 and 6 come from the kept segment, and the new record gets 7 even though the
    // earlier segments were removed.
    EXPECT_EQ(collector.seqs(), range(5, 7));
    spool->stop();  // before the collector goes: the spool thread calls into it
}

TEST(TakSpoolTest, ARequestJoinsTheLastRecordOnlyWhileNothingFollowsItAndItIsNotStored) {
    TakTempDir dir("tak-spool");
    auto spool = openSpool(dir.path().string());
    Collector held(true);
    spool->start(held.sink(spool));
    Durable durable;
    // append returns the sequence number given to the record.
    uint64_t const first =
        spool->append(EKind::Reset, 505, "aa:01", "", nullptr, durable.callback());
    // Joined: answered with the record it joined, once that is durable.
    EXPECT_TRUE(spool->joinLast(first, durable.callback()));
    ASSERT_TRUE(durable.waitFor(2));
    EXPECT_TRUE(spool->joinLast(first, durable.callback()));  // durable already: at once
    EXPECT_EQ(durable.count(), 3);
    uint64_t const second = spool->append(EKind::Reset, 505, "aa:01", "", nullptr, nullptr);
    EXPECT_FALSE(spool->joinLast(first, nullptr)) << "something came after it";
    ASSERT_TRUE(held.waitFor(2));
    // Records are stored only when reported applied, and a joinLast after that is refused.
    spool->applied(first, true);
    spool->applied(second, true);
    EXPECT_FALSE(spool->joinLast(second, nullptr)) << "stored already";
    EXPECT_EQ(held.seqs(), (std::vector<uint64_t>{first, second}));
    spool->stop();
}

TEST(TakSpoolTest, ASecondProcessCannotUseTheDirectory) {
    TakTempDir dir("tak-spool");
    auto first = openSpool(dir.path().string());
    ASSERT_TRUE(first);
    TakSpool::STOptions options;
    options.dir = dir.path().string();
    std::string error;
    // The lock is held by the open spool even within the same process, and the error names the
    // holder's pid.
    EXPECT_FALSE(TakSpool::open(options, &error));
    EXPECT_NE(error.find("is in use by another process (pid " + std::to_string(getpid())),
              std::string::npos)
        << error;
    // Destroying the first spool releases the directory.
    first.reset();
    EXPECT_TRUE(TakSpool::open(options, &error)) << error;
}

TEST(TakSpoolTest, TheWindowBoundsWhatIsHandedOnAndOwnersAreHeldBackAlone) {
    TakTempDir dir("tak-spool");
    size_t const frame = frameSize(1);
    // Room for two records at a time in the window.
    auto spool = openSpool(dir.path().string(), 64 << 20, 2 * frame);
    Collector held(true);
    spool->start(held.sink(spool));
    auto busy = std::make_shared<std::atomic<uint64_t>>(0);
    auto other = std::make_shared<std::atomic<uint64_t>>(0);
    Durable durable;
    for (int i = 1; i <= 5; ++i) {
        // All five records are charged to busy as they are appended.
        spool->append(EKind::Upload, 505, "aa:01", payload(i), busy, durable.callback());
    }
    ASSERT_TRUE(durable.waitFor(5));
    // Only two frames fit in the window, so two records are handed on at first.
    ASSERT_TRUE(held.waitFor(2));
    // A record is charged its frame bytes plus kRecordCharge, so five records put 5*charge on
    // busy.
    uint64_t const charge = frame + TakSpool::kRecordCharge;
    EXPECT_EQ(busy->load(), 5 * charge);
    EXPECT_EQ(spool->pending().records, 5u);

    // The busy owner is over a bound of three records; the other is not held back.
    bool busyResumed = false;
    bool otherResumed = false;
    std::mutex mutex;
    std::condition_variable cond;
    // busy is at 5 charges against a bound of 3, so this callback waits. other is at 0, so its
    // callback runs before whenBelowLimit returns, as the next check shows.
    spool->whenBelowLimit(busy, 3 * charge, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        busyResumed = true;
        cond.notify_all();
    });
    spool->whenBelowLimit(other, 3 * charge, [&] { otherResumed = true; });
    EXPECT_TRUE(otherResumed);
    EXPECT_FALSE(busyResumed);

    spool->applied(1, true);
    ASSERT_TRUE(held.waitFor(3));  // the window took the next
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(busyResumed) << "four records still wait";
    }
    // With records 1, 2 and 3 settled, busy drops to 2 charges, below the bound of 3, which
    // releases the waiting callback.
    spool->applied(2, true);
    spool->applied(3, false);  // given up: kept in quarantine
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cond.wait_for(lock, 20s, [&] { return busyResumed; }));
    }
    EXPECT_EQ(busy->load(), 2 * charge);
    ASSERT_TRUE(held.waitFor(5));
    EXPECT_EQ(held.seqs(), range(1, 5));
    spool->applied(4, true);
    spool->applied(5, true);
    spool->stop();
    spool->trimAfterStop();
    EXPECT_EQ(spool->pending().records, 0u);
    EXPECT_EQ(busy->load(), 0u);
    // A record given up with false is written to quarantine as a whole frame, in a file named by
    // its zero-padded sequence.
    fs::path const kept = dir.path() / "quarantine" / "00000000000000000003.rec";
    ASSERT_TRUE(fs::exists(kept));
    TakSpool::STRecord record;
    EXPECT_EQ(TakSpoolFormat::parse(TakTempDir::readFile(kept), &record, nullptr),
              TakSpoolFormat::EParse::Record);
    EXPECT_EQ(record.data, payload(3));
}

TEST(TakSpoolTest, AFullDiskHoldsRecordsUnansweredUntilItTakesThemAgain) {
    TakTempDir dir("tak-spool");
    // Creates a 1 MiB filesystem. The test is skipped where one cannot be mounted.
    TakSmallDisk disk(dir.path(), "1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    fs::path const spoolDir = dir.path() / "spool";
    auto spool = openSpool(spoolDir.string());
    ASSERT_TRUE(spool);
    Collector collector;
    spool->start(collector.sink(spool));
    disk.fill();
    // Counts hits on the named sync point, which the spool reaches when a write is refused.
    TakSyncPointCounter refusals("TakSpool::run:refused");
    Durable durable;
    for (int i = 1; i <= 3; ++i) {
        spool->append(EKind::Upload, 505, "aa:01", payload(i), nullptr, durable.callback());
    }
    // Refused: not durable, so not answered, and producers are told to hold back.
    ASSERT_TRUE(refusals.waitFor(1));
    EXPECT_TRUE(spool->overLimit());
    EXPECT_EQ(durable.count(), 0);
    std::mutex mutex;
    std::condition_variable cond;
    bool below = false;
    // With a null owner and a bound of 0, the callback is expected once overLimit clears, as
    // checked below.
    spool->whenBelowLimit(nullptr, 0, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        below = true;
        cond.notify_all();
    });
    // Once space is freed, the three refused records become durable and are handed on in append
    // order.
    disk.empty();
    ASSERT_TRUE(durable.waitFor(3));
    ASSERT_TRUE(collector.waitFor(3));
    EXPECT_EQ(collector.data(), (std::vector<std::string>{payload(1), payload(2), payload(3)}));
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cond.wait_for(lock, 20s, [&] { return below; }));
    }
    EXPECT_FALSE(spool->overLimit());
    spool->stop();  // before the collector goes: the spool thread calls into it
}

}  // namespace
