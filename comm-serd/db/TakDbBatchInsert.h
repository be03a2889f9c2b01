#pragma once

#include <mysql.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/db/TakStatus.h"

class TakDbConn;
class TakDbPreStatement;

// Inserts rows into one table with multi-row prepared statements, in the order they are added,
// and commits them once: the same rows as one execution of the one-row statement per row, with a
// round trip per batch instead of one per row.
//
//   TakDbBatchInsert batch(conn, "insert into t values", "(null, ?, ?)");
//   if (!batch.prepare(expectedRows).ok()) ...;   // logged as the one-row statement logs it
//   for (...) {
//       batch.setParam(0, text);     // the row's values, as on a TakDbPreStatement
//       batch.setParam(1, number);
//       if (!batch.addRow()) ...;    // alone larger than the server's max_allowed_packet
//   }
//   if (batch.flush() != 0 && !batch.commit().ok()) ...;
//
// Values: text is kept by address (the string must stay alive and unchanged until flush() or
// commit() has returned) and sent up to its first NUL byte; numbers are copied by setParam. A
// placeholder of a row that is not bound is sent as NULL.
//
// Batches hold up to kMaxRows rows, and fewer when their execution packet would not fit the
// server's max_allowed_packet; a row that does not fit alone is refused by addRow and never
// sent. A batch the server refuses (a value it will not take, in strict mode) is executed again
// row by row with the one-row statement, so only the rows the server refuses are lost, each
// logged as that statement logs a failed execution ("mysql_stmt_execute failed: ").
//
// A lost connection (inside a worker task) stops it: nothing more is sent and commit() fails
// with NotConnected; the worker then runs the task again from its start.
//
// Like a TakDbPreStatement, make, use and destroy it inside one task. Its statements hold the
// connection's handle lock while it lives; its destruction neither executes nor commits.
class TakDbBatchInsert {
public:
    static constexpr int kMaxRows = 100;

    // head: the statement up to its rows ("insert into t values"); row: one row's values with
    // their placeholders ("(null, ?, ?)"). head + row is the one-row statement.
    TakDbBatchInsert(TakDbConn& conn, std::string head, std::string row);
    ~TakDbBatchInsert();
    TakDbBatchInsert(const TakDbBatchInsert&) = delete;
    TakDbBatchInsert& operator=(const TakDbBatchInsert&) = delete;

    // Prepares the statement of the first batch, for rows rows (at most kMaxRows). Ok, or the
    // failure of the one-row statement, logged as that statement logs it; after a failure
    // nothing is stored.
    TakStatus prepare(int rows);

    // The values of the row being added; an index at or past the row's placeholders is logged
    // ("index too large: ") and dropped.
    void setParam(unsigned int index, std::string& value);
    void setParam(unsigned int index, int& value);
    void setParam(unsigned int index, long long& value);
    // Ends the row being added; the next setParam starts another. False when the row alone
    // would be larger than the server's max_allowed_packet: it is dropped. A full batch is
    // executed.
    bool addRow();

    // Executes the rows added and not yet executed. Returns the rows stored so far (executed,
    // not yet committed).
    uint64_t flush();
    // flush(), then one commit for everything stored: Ok once it is durable.
    TakStatus commit();

private:
    struct Value {
        // MYSQL_TYPE_NULL, MYSQL_TYPE_STRING (text), MYSQL_TYPE_LONG or MYSQL_TYPE_LONGLONG.
        enum_field_types type = MYSQL_TYPE_NULL;
        std::string* text = nullptr;
        unsigned long length = 0;  // of the text up to its first NUL
        int number32 = 0;
        long long number64 = 0;
    };

    // The statement for batches of rows rows, prepared on first use (quietly unless rows is 1).
    // Null when it cannot be prepared.
    TakDbPreStatement* statement(int rows);
    // Executes the count pending rows as one batch, or row by row when the server refuses the
    // batch.
    void execute(int count);
    void executeRowByRow(int count);
    void bind(TakDbPreStatement& stmt, size_t firstRow, int count);
    // The execution packet of count rows with these value bytes fits the server's bound.
    bool fits(int count, uint64_t valueBytes) const;
    Value* slot(unsigned int index);

    TakDbConn& m_conn;
    const std::string m_head;
    const std::string m_row;
    unsigned int m_params = 0;                                       // placeholders per row
    std::map<int, std::unique_ptr<TakDbPreStatement>> m_statements;  // by rows
    std::vector<Value> m_open;                                       // the row being added
    std::vector<Value> m_pending;  // rows added, not yet executed, m_params values each
    uint64_t m_pendingBytes = 0;   // their values' bytes in an execution packet
    int m_maxRows = kMaxRows;      // 1 once the multi-row statement cannot be prepared
    uint64_t m_stored = 0;
    TakStatus m_failure;  // of the latest statement that could not be prepared
    bool m_lost = false;  // the connection was lost: nothing more is sent
    TakDbPreStatement* m_lastExecuted = nullptr;  // commits for all
};
