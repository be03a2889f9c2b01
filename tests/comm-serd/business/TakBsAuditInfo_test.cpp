/*
 * Tests TakBsAuditInfo, which receives policy audit uploads and resets wrapped in Businessdata for
 * one session's device. The tests without a database check what gets dropped before any storing,
 * and with which log lines. Dropped requests include those whose type has no table, those that
 * arrive after close, and those for a MAC the session has not reported. A missing connection is
 * logged once. The fixture tests, skipped unless a test database is configured, first store the
 * same data through a one-row prepared statement under a reference MAC. They then require the
 * service's rows under "aa:01" to match, including uploads larger than a batch and values the
 * server refuses. Process-wide TakBsFigures counters are checked as before/after differences.
 */
#include "comm-serd/business/TakBsAuditInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tak.SecureLog.pb.h"
#include "Tak.SystemLog.pb.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakSecLogRows.h"
#include "comm-serd/business/TakSystemLogRows.h"
#include "comm-serd/db/TakDbBatchInsert.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"
#include "support/TakBindingRecorder.h"
#include "support/TakDbDrained.h"
#include "support/TakLogCapture.h"
#include "support/TakTestDb.h"

namespace {

namespace PolicyNotify = Tak::PolicyNotify;

// Builds an audit upload for MAC "aa:01", the MAC ownMacs reports. The AuditContentUpReq is
// serialized into the command data of a policy_auditUp module message, and logData defaults to
// empty.
Tak::Business::Businessdata upload(PolicyNotify::EAuditUpType type,
                                   const std::string& logData = "") {
    PolicyNotify::AuditContentUpReq request;
    request.set_ntype(type);
    request.set_strmac("aa:01");
    request.set_bylogdata(logData);
    Tak::Business::Businessdata bs;
    bs.set_nmoduletype(Tak::ComDefine::Module_Policy);
    bs.mutable_moduledata()->set_ncommandid(Tak::ComDefine::policy_auditUp);
    bs.mutable_moduledata()->set_commanddata(request.SerializeAsString());
    return bs;
}

// Builds a policy_auditReset message the same way, with a type and a MAC but no log data.
Tak::Business::Businessdata reset(PolicyNotify::EAuditUpType type) {
    PolicyNotify::AuditLogResetReq request;
    request.set_ntype(type);
    request.set_strmac("aa:01");
    Tak::Business::Businessdata bs;
    bs.set_nmoduletype(Tak::ComDefine::Module_Policy);
    bs.mutable_moduledata()->set_ncommandid(Tak::ComDefine::policy_auditReset);
    bs.mutable_moduledata()->set_commanddata(request.SerializeAsString());
    return bs;
}

// The session's own device, as reported in its device information.
std::shared_ptr<TakReportedMacs> ownMacs() {
    // The set is shared, so a test can add a MAC later and the service sees it on the next
    // request.
    auto macs = std::make_shared<TakReportedMacs>();
    macs->add("aa:01");
    return macs;
}

TEST(TakBsAuditInfoTest, WithoutADatabaseItsWorkIsSkippedAndReportedOnce) {
    TakLogCapture log;
    // With a null connection, every request that gets past the earlier checks reaches the
    // missing-database path.
    TakBsAuditInfo service(5, "peer", takAuditTableNames(), nullptr, ownMacs());
    service.processBs(upload(PolicyNotify::auditUpType_secLog));
    service.processBs(upload(PolicyNotify::auditUpType_kernelInfo));
    service.processBs(reset(PolicyNotify::auditUpType_switchInfo));
    // Three requests reach the database step, yet the missing connection is logged only once.
    EXPECT_EQ(log.count("no connection to database", "auditEvent_dev"), 1u);
}

TEST(TakBsAuditInfoTest, RequestsWithoutTableAreSkippedBeforeAnythingElse) {
    TakLogCapture log;
    TakBsAuditInfo service(6, "peer", takAuditTableNames(), nullptr, ownMacs());
    service.processBs(upload(PolicyNotify::auditUpType_count));
    service.processBs(upload(PolicyNotify::auditUpType_unkonw));
    service.processBs(reset(PolicyNotify::auditUpType_count));
    // A request without its command data has no type either.
    Tak::Business::Businessdata empty;
    empty.mutable_moduledata()->set_ncommandid(Tak::ComDefine::policy_auditUp);
    service.processBs(empty);
    EXPECT_EQ(log.count("audit upload skipped, its type has no table:"), 3u);
    EXPECT_EQ(log.count("audit reset skipped, its type has no table:"), 1u);
    // Skipping for a missing table happens before the connection is looked at, so nothing reaches
    // the database step.
    EXPECT_EQ(log.count("no connection to database"), 0u);
}

TEST(TakBsAuditInfoTest, RequestsAfterCloseAreDropped) {
    TakLogCapture log;
    TakBsAuditInfo service(7, "peer", takAuditTableNames(), nullptr, ownMacs());
    // Closing first means both requests are dropped, and the close itself is logged once.
    service.close();
    service.processBs(upload(PolicyNotify::auditUpType_kernelInfo, "1 a b c d\n"));
    service.processBs(reset(PolicyNotify::auditUpType_kernelInfo));
    EXPECT_EQ(log.count("TakBsAuditInfo.cpp:close:"), 1u);
    EXPECT_EQ(log.count("audit request after close dropped"), 2u);
    EXPECT_EQ(log.count("no connection to database"), 0u);
}

TEST(TakBsAuditInfoTest, UploadsAndResetsForAnotherDeviceAreDroppedAndNamed) {
    TakLogCapture log;
    auto macs = std::make_shared<TakReportedMacs>();
    // The MAC set starts empty. The peer string given here reappears in the drop log line.
    TakBsAuditInfo service(8, "10.0.0.9:4711", takAuditTableNames(), nullptr, macs);
    // Nothing reported yet: the session speaks for no device.
    service.processBs(upload(PolicyNotify::auditUpType_kernelInfo));
    service.processBs(reset(PolicyNotify::auditUpType_kernelInfo));
    // The drop line names both the peer and the request's MAC, in this exact form.
    EXPECT_EQ(log.count("audit upload dropped, the MAC is not this session's device:",
                        "peer: 10.0.0.9:4711  mac: aa:01 "),
              1u);
    EXPECT_EQ(log.count("audit reset dropped, the MAC is not this session's device:"), 1u);
    EXPECT_EQ(log.count("no connection to database"), 0u);
    // Once reported, the same requests go on (here to the missing database).
    macs->add("aa:01");
    service.processBs(reset(PolicyNotify::auditUpType_kernelInfo));
    EXPECT_EQ(log.count("no connection to database"), 1u);
}

// ---- storing, against the audit database ---------------------------------------------------

using Line = std::vector<std::string>;

// Each Line becomes one logcontent entry whose items keep their order. The message is returned
// serialized, as an upload's log data.
std::string systemLog(const std::vector<Line>& lines) {
    Tak::SystemLog::SystemLogContentAsr content;
    for (const Line& line : lines) {
        auto* out = content.add_logcontent();
        for (const std::string& item : line) out->add_stritem(item);
    }
    return content.SerializeAsString();
}

// One security-log record. Each field is copied into the AuditContentAsr field of the same
// meaning.
struct Record {
    int time;
    int type;
    std::string user;
    int result;
    std::string summary;
    std::string desc;
};

std::string secureLog(const std::vector<Record>& records) {
    Tak::SecureLog::AuditContentAsr content;
    for (const Record& r : records) {
        auto* out = content.add_arrauditcontent();
        out->set_ntime(r.time);
        out->set_ntype(r.type);
        out->set_struser(r.user);
        out->set_nresult(r.result);
        out->set_strsummary(r.summary);
        out->set_strdesc(r.desc);
    }
    return content.SerializePartialAsString();
}

// Reference rows are written under kReferenceMac, so they never mix with the service's rows, which
// go under "aa:01".
constexpr const char* kSystemTable = "systemLog_kernelInfo";
constexpr const char* kSecTable = "secureLog_record";
constexpr const char* kReferenceMac = "ref:00";

class TakBsAuditInfoDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without TAK_TEST_DB_PORT, every test of this fixture is skipped instead of failing.
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(m_audit.connected()) << m_audit.error();
        // Both tables are emptied, so the per-MAC comparisons see only this test's rows.
        ASSERT_TRUE(m_audit.truncate({kSystemTable, kSecTable})) << m_audit.error();
        m_conn = std::make_shared<TakDbConn>(g_strAuditDbName);
        ASSERT_TRUE(m_conn->connect(TakTestDb::settings()).ok());
        m_service =
            std::make_unique<TakBsAuditInfo>(9, "peer", takAuditTableNames(), m_conn, ownMacs());
        // The log is cleared so that setup's own lines do not count in the tests' expectations.
        m_log.clear();
    }
    void TearDown() override {
        m_service.reset();
        if (m_conn) (void)m_conn->stop(std::chrono::steady_clock::now());
    }

    // What one execution of the one-row statement per line stores, in one transaction: the way
    // uploads were stored before batches.
    void storeLineByLine(const std::string& logData) {
        TakSystemLogRows rows(logData);
        ASSERT_GT(rows.itemCount(), 0);
        TakDbPreStatement stmt;
        ASSERT_TRUE(stmt.init(*m_conn, rows.insertSql(kSystemTable)).ok());
        std::string mac = kReferenceMac;
        for (int i = 0; i < rows.lineCount(); ++i) {
            // A line whose verdict is not Store is not executed. An execution error is ignored, so
            // one refused line does not stop the rest before the single commit.
            if (rows.bindLine(i, stmt, mac) != TakSystemLogRows::Verdict::Store) continue;
            stmt.executeUpdate().ignoreError();  // what it refuses is not stored
        }
        ASSERT_TRUE(stmt.commit().ok());
    }
    void storeRecordByRecord(const std::string& logData) {
        TakSecLogRows rows(logData);
        TakDbPreStatement stmt;
        ASSERT_TRUE(stmt.init(*m_conn, TakSecLogRows::kInsertSql).ok());
        std::string mac = kReferenceMac;
        for (int i = 0; i < rows.recordCount(); ++i) {
            // Records get no verdict: every record is bound and executed.
            rows.bindRecord(i, stmt, mac);
            stmt.executeUpdate().ignoreError();
        }
        ASSERT_TRUE(stmt.commit().ok());
    }

    // Ordering by id keeps insertion order, so the comparisons check order as well as content.
    std::vector<TakTestDb::Row> systemRows(const std::string& mac) {
        return m_audit.rows(std::string("select item1, item2, item3, item4, item5 from ") +
                            kSystemTable + " where macAddr = '" + mac + "' order by id");
    }
    std::vector<TakTestDb::Row> secRows(const std::string& mac) {
        return m_audit.rows(std::string("select logTime, logType, userName, result, auditType, "
                                        "summary, description from ") +
                            kSecTable + " where macAddr = '" + mac + "' order by id");
    }

    TakLogCapture m_log;
    TakTestDb m_audit{"auditEvent_dev"};
    std::shared_ptr<TakDbConn> m_conn;
    std::unique_ptr<TakBsAuditInfo> m_service;
};

// Lines with every kind of item, n of them; line i is built by make(i).
std::vector<Line> lines(int n, const std::function<Line(int)>& make) {
    std::vector<Line> out;
    for (int i = 0; i < n; ++i) out.push_back(make(i));
    return out;
}

TEST_F(TakBsAuditInfoDbTest, UploadsLargerThanABatchStoreWhatTheOneRowStatementStores) {
    // n is one batch's row limit, and every case has more lines than that, so an upload spans
    // several batch statements.
    int const n = TakDbBatchInsert::kMaxRows;
    struct Case {
        const char* what;
        std::vector<Line> lines;
    };
    // The length argument keeps the bytes after the embedded NUL, making this a 4-byte string.
    std::string const nul("a\0b", 4);
    Case const cases[] = {
        {"plain lines", lines(2 * n + 50,
                              [](int i) {
                                  return Line{std::to_string(1700000000 + i), "kernel", "host",
                                              "warning", "message " + std::to_string(i)};
                              })},
        {"empty items and NUL bytes",
         lines(n + 30,
               [&](int i) {
                   // Items are empty, a lone NUL, or carry NUL bytes in the middle, to show that
                   // these bytes are stored exactly as the one-row statement stores them.
                   return Line{std::to_string(i), "", i % 2 ? std::string("x\0y", 3) : "",
                               std::string(1, '\0'), nul + std::to_string(i)};
               })},
        {"hostile quotes", lines(n + 1,
                                 [](int i) {
                                     // Quotes, backslashes, backticks and SQL text must come back
                                     // byte for byte as the reference stored them.
                                     return Line{"-" + std::to_string(i), "o'neil", "back\\slash\\",
                                                 "\"quoted\" `tick`",
                                                 "x'); delete from systemLog_kernelInfo; -- " +
                                                     std::to_string(i)};
                                 })},
        {"surplus items, too few items, bad first items",
         lines(3 * n + 7,
               [](int i) {
                   std::string const id = std::to_string(i);
                   // Lines cycle through seven shapes: 1 has a '+' and surplus items, 2 has too
                   // few items, 3 has a non-numeric first item, and 4 has 2^63, one past the
                   // largest signed 64-bit value. Shape 5 is empty, and the rest are plain.
                   // TakSystemLogRows decides each verdict, and the test only compares outcomes.
                   switch (i % 7) {
                       case 1:
                           return Line{"+" + id, "a", "b", "c", "d", "surplus", "more"};
                       case 2:
                           return Line{id, "short", "short"};
                       case 3:
                           return Line{id + "x", "bad", "bad", "bad", "bad"};
                       case 4:
                           return Line{"9223372036854775808", "big", "big", "big", "big"};
                       case 5:
                           return Line{};
                       default:
                           return Line{id, "a" + id, "b", "c", "d"};
                   }
               })},
    };
    auto& figures = TakBsFigures::instance().table(kSystemTable);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_audit.truncate({kSystemTable}));
        std::string const data = systemLog(c.lines);
        storeLineByLine(data);
        auto const expected = systemRows(kReferenceMac);
        // Even after skipped lines, the reference must have stored more than one batch's worth, or
        // the case would not exercise batching.
        ASSERT_GT(expected.size(), static_cast<size_t>(n));

        // A second TakSystemLogRows over the same data, bound into a recorder, yields the counts
        // of bad first items and short lines that the figures must grow by.
        TakSystemLogRows decided(data);
        std::string mac;
        TakBindingRecorder<long long> ignored;
        for (int i = 0; i < decided.lineCount(); ++i) (void)decided.bindLine(i, ignored, mac);
        // The figures are process-wide counters, so only their growth during this upload is
        // compared.
        uint64_t const storedBefore = figures.rowsStored.get();
        uint64_t const badBefore = figures.linesSkipped[TakBsFigures::kSkipBadFirstItem].get();
        uint64_t const shortBefore = figures.linesSkipped[TakBsFigures::kSkipTooFewItems].get();

        m_service->processBs(upload(PolicyNotify::auditUpType_kernelInfo, data));
        // The upload's storing runs on the connection's worker, and takDbDrained waits up to 30
        // seconds for it to finish.
        ASSERT_TRUE(takDbDrained(*m_conn, std::chrono::seconds(30)));
        // The service's rows must equal the reference rows column by column and in the same order.
        EXPECT_EQ(systemRows("aa:01"), expected);
        EXPECT_EQ(figures.rowsStored.get() - storedBefore, expected.size());
        EXPECT_EQ(figures.linesSkipped[TakBsFigures::kSkipBadFirstItem].get() - badBefore,
                  static_cast<uint64_t>(decided.counts().badFirstItem));
        EXPECT_EQ(figures.linesSkipped[TakBsFigures::kSkipTooFewItems].get() - shortBefore,
                  static_cast<uint64_t>(decided.counts().tooShort));
    }
    // These hold across all the cases above. No line with "index too large: " and no "mysql_stmt_"
    // failure may have been logged.
    EXPECT_EQ(m_log.count("index too large: "), 0u);
    EXPECT_EQ(m_log.count("mysql_stmt_"), 0u);

    // Security-log records likewise.
    std::vector<Record> records;
    for (int i = 0; i < 2 * n + 3; ++i) {
        // Records vary over types -4 to 4 and negative results. Users are empty or hold a quote
        // and a backslash, summaries are 8 bytes with an embedded NUL except every fourth, and
        // descriptions carry quotes and SQL text.
        records.push_back({1700000000 + i, i % 9 - 4, i % 3 ? "o'neil\\" : "", -i,
                           i % 4 ? std::string("sum\0mary", 8) : "summary",
                           "desc \"" + std::to_string(i) + "\" ');--"});
    }
    std::string const data = secureLog(records);
    storeRecordByRecord(data);
    auto const expected = secRows(kReferenceMac);
    // The reference must have stored every record.
    ASSERT_EQ(expected.size(), records.size());
    m_service->processBs(upload(PolicyNotify::auditUpType_secLog, data));
    ASSERT_TRUE(takDbDrained(*m_conn, std::chrono::seconds(30)));
    EXPECT_EQ(secRows("aa:01"), expected);
}

TEST_F(TakBsAuditInfoDbTest, ALineOrRecordTheServerRefusesCostsOnlyItself) {
    // A TEXT column holds 65535 bytes: in strict mode the server refuses a longer value, and
    // the whole multi-row statement with it.
    std::string const tooLong(70000, 'L');
    std::vector<Line> content = lines(TakDbBatchInsert::kMaxRows + 20, [](int i) {
        return Line{std::to_string(i), "a", "b", "c", "d"};
    });
    // Index 2 is the third item, the item3 column.
    content[42][2] = tooLong;
    auto& figures = TakBsFigures::instance().table(kSystemTable);
    uint64_t const storedBefore = figures.rowsStored.get();
    m_service->processBs(upload(PolicyNotify::auditUpType_kernelInfo, systemLog(content)));

    std::vector<Record> records;
    for (int i = 0; i < 30; ++i) records.push_back({i, 1, "u", 0, "s" + std::to_string(i), ""});
    // Two records are made too long, one in its description and one in its user name.
    records[29].desc = tooLong;
    records[3].user = tooLong;
    m_service->processBs(upload(PolicyNotify::auditUpType_secLog, secureLog(records)));
    ASSERT_TRUE(takDbDrained(*m_conn, std::chrono::seconds(30)));

    auto const stored = m_audit.rows(std::string("select item1 from ") + kSystemTable +
                                     " where macAddr = 'aa:01' order by id");
    ASSERT_EQ(stored.size(), content.size() - 1);
    for (size_t i = 0, r = 0; i < content.size(); ++i) {
        if (i != 42) {
            EXPECT_EQ(stored[r++][0], content[i][0]);
        }
    }
    // rowsStored grows only by the rows actually written, not by the refused line.
    EXPECT_EQ(figures.rowsStored.get() - storedBefore, content.size() - 1);
    auto const summaries = m_audit.rows(std::string("select summary from ") + kSecTable +
                                        " where macAddr = 'aa:01' order by id");
    ASSERT_EQ(summaries.size(), records.size() - 2);
    for (size_t i = 0, r = 0; i < records.size(); ++i) {
        if (i != 3 && i != 29) {
            EXPECT_EQ(summaries[r++][0], records[i].summary);
        }
    }
    // Each refused one is logged as the one-row statement's failed execution.
    EXPECT_EQ(m_log.count("mysql_stmt_execute failed: ", "Data too long"), 3u);
    // "),(" separates row tuples in a multi-row VALUES list. No failure line may contain it.
    EXPECT_EQ(m_log.count("mysql_stmt_execute failed: ", "),("), 0u);
}

}  // namespace
