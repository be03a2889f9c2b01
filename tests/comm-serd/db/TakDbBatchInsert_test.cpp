#include "comm-serd/db/TakDbBatchInsert.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TakDbTestFixture.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"

namespace {

// One row of the scratch table as the tests bind it; an empty optional is left unbound.
struct Input {
    std::string k;
    std::optional<std::string> v;
    std::optional<int> n;
    std::optional<long long> big;
};

class TakDbBatchInsertTest : public TakDbOpenConnFixture {
protected:
    static std::string head() { return std::string("insert into ") + kTable + " values"; }
    static constexpr const char* kRow = "(null, ?, ?, ?, ?, null)";

    // Runs fn as a task of the connection's worker, as the audit tasks run, and waits for it.
    void inTask(std::function<void(TakDbConn&)> fn) {
        std::promise<void> done;
        m_conn->processReq(1, [&] {
            fn(*m_conn);
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    template <typename Statement>
    static void bind(Statement& stmt, Input& in) {
        stmt.setParam(0, in.k);
        if (in.v) stmt.setParam(1, *in.v);
        if (in.n) stmt.setParam(2, *in.n);
        if (in.big) stmt.setParam(3, *in.big);
    }

    // Prepares the batch for the inputs and adds them all; false when one of them fails.
    static bool prepareAndAdd(TakDbBatchInsert& batch, std::vector<Input>& inputs) {
        if (!batch.prepare(static_cast<int>(inputs.size())).ok()) return false;
        for (Input& in : inputs) {
            bind(batch, in);
            if (!batch.addRow()) return false;
        }
        return true;
    }

    // The table's rows without their ids, in insertion order.
    std::vector<TakTestDb::Row> stored() {
        return m_db.rows(std::string("select k, v, n, big, b from ") + kTable + " order by id");
    }
};

std::vector<Input> variedInputs(int count) {
    std::vector<Input> out;
    for (int i = 0; i < count; ++i) {
        Input in;
        in.k = "row-" + std::to_string(i) + (i % 7 == 0 ? "'); drop table x; --\\" : "");
        if (i % 5 != 1) in.v = (i % 3 == 0) ? std::string("before\0after", 12) : "v'\"\\" + in.k;
        if (i % 4 != 2) in.n = (i % 2 == 0 ? -1 : 1) * i * 1000003;
        if (i % 6 != 3) in.big = (i % 2 == 0 ? 1LL : -1LL) * ((1LL << 62) + i);
        if (i % 11 == 0) in.v = "";
        out.push_back(in);
    }
    return out;
}

TEST_F(TakDbBatchInsertTest, RowsOfSeveralBatchesAreStoredInOrderAsTheOneRowStatementStoresThem) {
    // More rows than one batch holds, and a last batch that is not full.
    std::vector<Input> inputs = variedInputs(2 * TakDbBatchInsert::kMaxRows + 37);

    // The one-row statement, once per row.
    inTask([&](TakDbConn& conn) {
        TakDbPreStatement stmt;
        ASSERT_TRUE(stmt.init(conn, head() + kRow).ok());
        for (Input& in : inputs) {
            for (unsigned int i = 0; i < 4; ++i) stmt.setNull(i);
            bind(stmt, in);
            ASSERT_TRUE(stmt.executeUpdate().ok());
        }
        ASSERT_TRUE(stmt.commit().ok());
    });
    std::vector<TakTestDb::Row> const expected = stored();
    ASSERT_EQ(expected.size(), inputs.size());
    EXPECT_EQ(expected[3][1], "before");  // sent up to its NUL byte
    EXPECT_EQ(expected[1][1], std::nullopt);
    ASSERT_TRUE(m_db.truncate({kTable}));

    uint64_t storedBeforeCommit = 0;
    long long visibleBeforeCommit = -1;
    inTask([&](TakDbConn& conn) {
        TakDbBatchInsert batch(conn, head(), kRow);
        ASSERT_TRUE(prepareAndAdd(batch, inputs));
        // A value past the row's placeholders is dropped, as the statement drops it.
        batch.setParam(4, inputs[0].k);
        storedBeforeCommit = batch.flush();
        visibleBeforeCommit = rowsWhere("1");
        ASSERT_TRUE(batch.commit().ok());
    });
    EXPECT_EQ(storedBeforeCommit, inputs.size());
    EXPECT_EQ(visibleBeforeCommit, 0);  // one commit, at the end
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(m_log.count("index too large: ", " 4 "), 1u);
    EXPECT_EQ(m_log.count("mysql_stmt_"), 0u);
}

TEST_F(TakDbBatchInsertTest, ARowTheServerRefusesCostsOnlyThatRow) {
    // k is VARCHAR(255): the server refuses a longer value (strict mode), and with it the whole
    // multi-row statement that holds it.
    std::vector<Input> inputs = variedInputs(TakDbBatchInsert::kMaxRows + 50);
    inputs[60].k = std::string(300, 'x');
    inputs[130].k = std::string(256, 'y');
    uint64_t storedRows = 0;
    inTask([&](TakDbConn& conn) {
        TakDbBatchInsert batch(conn, head(), kRow);
        ASSERT_TRUE(prepareAndAdd(batch, inputs));
        storedRows = batch.flush();
        ASSERT_TRUE(batch.commit().ok());
    });
    EXPECT_EQ(storedRows, inputs.size() - 2);
    auto const rows = stored();
    ASSERT_EQ(rows.size(), inputs.size() - 2);
    size_t r = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (i == 60 || i == 130) continue;
        EXPECT_EQ(rows[r++][0], inputs[i].k) << i;
    }
    // Each refused row is logged as a failed execution of the one-row statement.
    EXPECT_EQ(m_log.count("mysql_stmt_execute failed: ", "Data too long"), 2u);
    EXPECT_EQ(m_log.count("mysql_stmt_execute failed: ", "statement: insert into db_layer_test"),
              2u);
    EXPECT_EQ(m_log.count("failed statement: " + head() + kRow + " "), 2u);
    EXPECT_EQ(m_log.count("failed statement: ", "),("), 0u);
}

TEST_F(TakDbBatchInsertTest, AStatementThatCannotBePreparedIsReportedAsTheOneRowStatement) {
    TakStatus status;
    inTask([&](TakDbConn& conn) {
        TakDbBatchInsert batch(conn, "insert into no_such_table values", "(null, ?)");
        status = batch.prepare(50);
    });
    EXPECT_EQ(status.code(), TakStatus::ECode::Refused);
    EXPECT_EQ(m_log.count("mysql_stmt_prepare failed:", "statement: insert into no_such_table"),
              1u);
    EXPECT_EQ(m_log.count("mysql_stmt_prepare failed:"), 1u);
    EXPECT_EQ(m_log.count("failed statement: insert into no_such_table values(null, ?) "), 1u);
}

}  // namespace
