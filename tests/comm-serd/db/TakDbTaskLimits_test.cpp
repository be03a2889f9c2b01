// Tasks that the server refuses or that bring the connection down, and the stop of a connection
// whose server is away. These tests run a MariaDB server of their own with a small
// max_allowed_packet, so the shared test server is never disturbed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/db/TakDbBatchInsert.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"
#include "comm-serd/db/TakDbResult.h"
#include "support/TakDbDrained.h"
#include "support/TakLogCapture.h"
#include "support/TakTestDb.h"
#include "support/TakTestMariaDb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTable = "systemLog_switchInfo";
constexpr uint64_t kMaxPacket = 1024 * 1024;

class TakDbTaskLimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = std::make_unique<TakTestMariaDb>(TakTestMariaDb::defaultBase("limits"),
                                                    "--max-allowed-packet=1M");
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override {
        if (!s_server->running()) {
            ASSERT_TRUE(s_server->start()) << s_server->output();
        }
        TakTestDb audit("auditEvent_dev", s_server->port());
        ASSERT_TRUE(audit.connected()) << audit.error();
        ASSERT_TRUE(audit.truncate({kTable}));
        m_conn = std::make_shared<TakDbConn>(g_strAuditDbName);
        ASSERT_TRUE(m_conn->connect(TakTestDb::settings(s_server->port())).ok());
        m_log.clear();
    }
    void TearDown() override {
        if (m_conn) (void)m_conn->stop(Clock::now());
    }

    // One row, as the system-log writer stores a line: one prepared execution, one commit.
    static void insertLine(TakDbConn& conn, const std::string& mac, const std::string& item) {
        TakDbPreStatement stmt;
        std::string sql = std::string("insert into ") + kTable + " values(null, ?, ?,?,?,?,? )";
        (void)stmt.init(conn, sql);
        std::string macCopy = mac;
        std::string text = item;
        long long first = 1;
        stmt.setParam(0, macCopy);
        stmt.setParam(1, first);
        for (unsigned int i = 2; i < 6; ++i) stmt.setParam(i, text);
        (void)stmt.executeUpdate();
    }

    long long rows(const std::string& mac) {
        TakTestDb audit("auditEvent_dev", s_server->port());
        return audit.number(std::string("select count(*) from ") + kTable + " where macAddr = '" +
                            mac + "'");
    }

    static std::unique_ptr<TakTestMariaDb> s_server;
    std::shared_ptr<TakDbConn> m_conn;
    TakLogCapture m_log;
};

std::unique_ptr<TakTestMariaDb> TakDbTaskLimitsTest::s_server;

TEST_F(TakDbTaskLimitsTest, TheServersPacketBoundIsKnownAndPreparedExecutionsAreMeasured) {
    EXPECT_EQ(m_conn->maxAllowedPacket(), kMaxPacket);
    std::promise<std::pair<bool, bool>> fits;
    m_conn->processReq(1, [c = m_conn.get(), &fits] {
        TakDbPreStatement stmt;
        std::string sql = std::string("insert into ") + kTable + " values(null, ?, ?,?,?,?,? )";
        EXPECT_TRUE(stmt.init(*c, sql).ok());
        std::string small(1000, 's');
        std::string big(kMaxPacket / 4, 'b');  // four of them do not fit
        long long first = 1;
        stmt.setParam(0, small);
        stmt.setParam(1, first);
        for (unsigned int i = 2; i < 6; ++i) stmt.setParam(i, small);
        bool const smallFits = stmt.fitsServerPacket();
        for (unsigned int i = 2; i < 6; ++i) stmt.setParam(i, big);
        fits.set_value({smallFits, stmt.fitsServerPacket()});
    });
    auto result = fits.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto const [smallFits, bigFits] = result.get();
    EXPECT_TRUE(smallFits);
    EXPECT_FALSE(bigFits);
}

TEST_F(TakDbTaskLimitsTest, ATaskTheServerRefusesAsTooLargeIsDroppedAndTheQueueGoesOn) {
    // The server refuses the packet (ER_NET_PACKET_TOO_LARGE) and drops the connection, often
    // before its answer arrives: the task is not run again (it would be refused again), and
    // what is queued behind it is stored.
    std::atomic<int> runs{0};
    // Whoever queued a task learns how it ended: dropped here, stored there.
    std::vector<bool> outcomes;  // written by the worker, read once it is drained
    STDbTaskInfo big{kTable, 2 * kMaxPacket};
    big.finished = [&outcomes](bool stored) { outcomes.push_back(stored); };
    m_conn->processReq(1, std::move(big), [c = m_conn.get(), &runs] {
        ++runs;
        insertLine(*c, "big", std::string(2 * kMaxPacket, 'x'));
    });
    STDbTaskInfo small{kTable, 10};
    small.finished = [&outcomes](bool stored) { outcomes.push_back(stored); };
    m_conn->processReq(2, std::move(small),
                       [c = m_conn.get()] { insertLine(*c, "after", "small"); });
    ASSERT_TRUE(takDbDrained(*m_conn, 20s));
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
    EXPECT_EQ(rows("after"), 1);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(rows("big"), 0);
    EXPECT_EQ(m_log.count("db task dropped, the server refused its data as too large:", kTable),
              1u);
    EXPECT_TRUE(m_log.contains("db task dropped, the server refused", " 2097152 "));
}

TEST_F(TakDbTaskLimitsTest, BatchesAreSplitToFitThePacketAndARowTooLargeAloneIsRefused) {
    // 30 rows of about 240 KB: four fit in one packet of 1 MiB, a batch of all of them would
    // make the server drop the connection. One row of 2 MiB cannot be sent at all.
    constexpr int kRows = 30;
    constexpr int kHuge = 17;
    std::vector<std::string> items;
    for (int i = 0; i < kRows; ++i) {
        items.push_back(std::string(60000, static_cast<char>('a' + i % 26)) + std::to_string(i));
    }
    items[kHuge] = std::string(2 * kMaxPacket, 'h');
    std::promise<std::vector<bool>> added;
    std::promise<uint64_t> stored;
    m_conn->processReq(1, STDbTaskInfo{kTable, 10 * kMaxPacket}, [&, c = m_conn.get()] {
        TakDbBatchInsert batch(*c, std::string("insert into ") + kTable + " values",
                               "(null, ?, ?,?,?,?,? )");
        std::vector<bool> fit;
        std::string mac = "split";  // bound by address, like the items
        if (batch.prepare(kRows).ok()) {
            for (int i = 0; i < kRows; ++i) {
                long long first = i;
                batch.setParam(0, mac);
                batch.setParam(1, first);
                for (unsigned int k = 2; k < 6; ++k) batch.setParam(k, items[i]);
                fit.push_back(batch.addRow());
            }
        }
        added.set_value(fit);
        uint64_t const rows = batch.flush();
        stored.set_value(rows != 0 && batch.commit().ok() ? rows : 0);
    });
    auto fit = added.get_future();
    auto count = stored.get_future();
    ASSERT_EQ(count.wait_for(60s), std::future_status::ready);
    std::vector<bool> expectedFit(kRows, true);
    expectedFit[kHuge] = false;
    EXPECT_EQ(fit.get(), expectedFit);
    EXPECT_EQ(count.get(), static_cast<uint64_t>(kRows - 1));
    TakTestDb audit("auditEvent_dev", s_server->port());
    auto const rowsStored = audit.rows(std::string("select item1, md5(item2), md5(item5) from ") +
                                       kTable + " where macAddr = 'split' order by id");
    ASSERT_EQ(rowsStored.size(), static_cast<size_t>(kRows - 1));
    size_t r = 0;
    for (int i = 0; i < kRows; ++i) {
        if (i == kHuge) continue;
        SCOPED_TRACE(i);
        auto const md5 = audit.scalar("select md5('" + items[i] + "')");
        EXPECT_EQ(rowsStored[r][0], std::to_string(i));
        EXPECT_EQ(rowsStored[r][1], md5);
        EXPECT_EQ(rowsStored[r][2], md5);
        ++r;
    }
    EXPECT_EQ(m_log.count("database connection lost:"), 0u);
    EXPECT_EQ(m_log.count("db task dropped"), 0u);
    EXPECT_EQ(m_log.count("mysql_stmt_"), 0u);
}

TEST_F(TakDbTaskLimitsTest, ATaskThatLosesTheConnectionEveryTimeIsDroppedAfterItsAttempts) {
    // The task kills its own connection each time it runs: after the bounded attempts it is
    // dropped with an ERROR naming it, and the queue goes on.
    std::atomic<int> runs{0};
    std::atomic<int> stored{0};
    std::atomic<int> dropped{0};
    STDbTaskInfo killer{"killer", 42};
    killer.finished = [&](bool ok) { ++(ok ? stored : dropped); };
    m_conn->processReq(1, std::move(killer), [c = m_conn.get(), &runs] {
        ++runs;
        (void)c->executeUpdate("kill connection connection_id()");
    });
    m_conn->processReq(2, STDbTaskInfo{kTable, 10},
                       [c = m_conn.get()] { insertLine(*c, "after-kill", "small"); });
    ASSERT_TRUE(takDbDrained(*m_conn, 30s));
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_EQ(stored.load(), 0);
    EXPECT_EQ(rows("after-kill"), 1);
    EXPECT_EQ(runs.load(), TakDbConn::kMaxTaskAttempts);
    EXPECT_EQ(m_log.count("db task dropped after attempts:", "killer"), 1u);
    EXPECT_TRUE(m_log.contains("db task dropped after attempts:", " 42 "));
}

// A batch that holds a task the server refuses as too large, or one that brings the connection
// down each time, is not dropped whole: after the batch's own runs (rolled back, nothing kept)
// its tasks run one at a time, so that only the task at fault is dropped and the others are
// stored once each.
TEST_F(TakDbTaskLimitsTest, ABatchWithATaskAtFaultRunsAgainOneTaskAtATime) {
    struct Case {
        const char* name;
        std::function<void(TakDbConn&)> fault;
        int faultRuns;  // how often the task at fault runs
        const char* record;
    };
    const Case cases[] = {
        {"too large",
         [](TakDbConn& c) { insertLine(c, "fault", std::string(2 * kMaxPacket, 'x')); }, 2,
         "db task dropped, the server refused its data as too large:"},
        {"kills the connection",
         [](TakDbConn& c) { (void)c.executeUpdate("kill connection connection_id()"); },
         2 * TakDbConn::kMaxTaskAttempts, "db task dropped after attempts:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakTestDb audit("auditEvent_dev", s_server->port());
        ASSERT_TRUE(audit.truncate({kTable}));
        m_log.clear();
        // The worker is held while the batch is queued behind it.
        std::promise<void> started;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        m_conn->processReq(1, [&started, released] {
            started.set_value();
            released.wait();
        });
        started.get_future().wait();

        std::vector<bool> outcomes;  // written by the worker, read once it is drained
        int faultRuns = 0;
        for (const char* what : {"before", "fault", "after"}) {
            STDbTaskInfo info{what, 10};
            info.batch = kTable;
            info.finished = [&outcomes](bool stored) { outcomes.push_back(stored); };
            bool const fault = std::string(what) == "fault";
            m_conn->processBatched(2, std::move(info),
                                   [&, fault, what](TakDbConn& conn, TakDbTransaction&) {
                                       if (!fault) return insertLine(conn, what, "small");
                                       ++faultRuns;
                                       c.fault(conn);
                                   });
        }
        release.set_value();
        ASSERT_TRUE(takDbDrained(*m_conn, 30s));
        EXPECT_EQ(outcomes, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(rows("before"), 1);
        EXPECT_EQ(rows("after"), 1);
        EXPECT_EQ(rows("fault"), 0);
        EXPECT_EQ(faultRuns, c.faultRuns);
        EXPECT_EQ(m_log.count("db batch not written together, its tasks run one at a time:"), 1u);
        EXPECT_EQ(m_log.count(c.record, "fault"), 1u);
    }
}

TEST_F(TakDbTaskLimitsTest, StopWithTheServerAwayReportsWhatWasNotWrittenPerTable) {
    ASSERT_TRUE(s_server->stop());
    for (int i = 0; i < 3; ++i) {
        m_conn->processReq(i, STDbTaskInfo{kTable, 100},
                           [c = m_conn.get()] { insertLine(*c, "never", "x"); });
    }
    m_conn->processReq(9, STDbTaskInfo{"secureLog_record", 7}, [] {});
    // Kept elsewhere: reported, but no loss; and never reported as finished.
    bool finished = false;
    STDbTaskInfo kept{"spool", 11, true};
    kept.finished = [&finished](bool) { finished = true; };
    m_conn->processReq(10, std::move(kept), [] {});
    auto const start = Clock::now();
    EXPECT_FALSE(m_conn->stop(Clock::now() + 1s));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(
        m_log.contains("db tasks left at stop, kept for the next start:", "tasks: 1 bytes: 11 "));
    EXPECT_EQ(m_log.count("db tasks not written at stop:", "spool"), 0u);
    EXPECT_EQ(m_log.count("db tasks not written at stop:", kTable), 1u);
    EXPECT_TRUE(m_log.contains("db tasks not written at stop:", "tasks: 3 bytes: 300 "));
    EXPECT_EQ(m_log.count("db tasks not written at stop:", "secureLog_record"), 1u);
    EXPECT_TRUE(m_log.contains("db tasks not written at stop:", "tasks: 1 bytes: 7 "));
    EXPECT_EQ(m_conn->queuedBytes(), 0u);
    m_conn.reset();
    ASSERT_TRUE(s_server->start()) << s_server->output();
    EXPECT_EQ(rows("never"), 0);
}

}  // namespace
