/*
 * Checks that TakSecLogRows parses a serialized audit content message and binds each record's
 * fields onto a statement in the secure-log table's column order. It also checks that the full
 * insert text equals its head plus its per-row part, and that bytes which don't parse yield no
 * records.
 */
#include "comm-serd/business/TakSecLogRows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TakBindingRecorder.h"

namespace {

using Row = std::vector<std::string>;

using Recorder = TakBindingRecorder<int>;

TEST(TakSecLogRowsTest, EveryRecordBindsItsFieldsInTheTablesColumnOrder) {
    Tak::SecureLog::AuditContentAsr content;
    for (int i = 1; i <= 3; ++i) {
        auto* record = content.add_arrauditcontent();
        record->set_nprocessed(0);
        record->set_ntype(10 * i);
        record->set_struser("user" + std::to_string(i));
        record->set_nresult(i % 2);
        record->set_ntime(1700000000 + i);
        record->set_nop(7);
        record->set_strsummary("sum'" + std::to_string(i));
        record->set_strdesc("desc\\" + std::to_string(i));
        record->set_nsubtype(9);
    }
    // A record that lacks fields still binds every placeholder (absent ones read 0 or "").
    content.add_arrauditcontent()->set_struser("bare");

    TakSecLogRows rows(content.SerializePartialAsString());
    ASSERT_EQ(rows.recordCount(), 4);
    EXPECT_STREQ(TakSecLogRows::kInsertSql,
                 "insert into secureLog_record values(null, ?, ?, ?, ?,?, ?, ?, ?)");
    // What the batches are made of: the same statement, in two.
    EXPECT_EQ(std::string(TakSecLogRows::kInsertHead) + TakSecLogRows::kRowSql,
              TakSecLogRows::kInsertSql);
    std::string mac = "aa:01";
    // The recorder reports the values bound for the latest record; one recorder is reused across
    // all records.
    Recorder stmt;
    // Columns: MAC, time, type, user, result, the type again, summary, description. The op,
    // subtype and processed fields are not bound. Quotes and backslashes pass through unescaped
    // because they are bound values.
    std::vector<Row> const expected = {
        {"aa:01", "1700000001", "10", "user1", "1", "10", "sum'1", "desc\\1"},
        {"aa:01", "1700000002", "20", "user2", "0", "20", "sum'2", "desc\\2"},
        {"aa:01", "1700000003", "30", "user3", "1", "30", "sum'3", "desc\\3"},
        {"aa:01", "0", "0", "bare", "0", "0", "", ""},
    };
    for (int i = 0; i < rows.recordCount(); ++i) {
        rows.bindRecord(i, stmt, mac);
        EXPECT_EQ(stmt.row(), expected[static_cast<size_t>(i)]) << i;
    }
    // Bytes that don't parse as the message give zero records rather than a partial list.
    EXPECT_EQ(TakSecLogRows(std::string("\xff\xff\xff", 3)).recordCount(), 0);
}

}  // namespace
