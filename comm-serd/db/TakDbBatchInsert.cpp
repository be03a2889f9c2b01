/*
 * Gathers rows of one table and writes them as multi-row prepared statements. setParam fills
 * m_open for the current row, and addRow moves it into m_pending after checking it against
 * max_allowed_packet. flush then executes the pending rows with the statement for exactly that
 * many rows, cached in m_statements by row count, and falls back to the one-row statement row by
 * row. commit commits once through the last statement that executed. After a NotConnected, m_lost
 * stops every later prepare, execution and row.
 */
#include "comm-serd/db/TakDbBatchInsert.h"

#include <algorithm>
#include <cstring>

#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

TakDbBatchInsert::TakDbBatchInsert(TakDbConn& conn, std::string head, std::string row)
    : m_conn(conn), m_head(std::move(head)), m_row(std::move(row)) {
    // For example, "(null, ?, ?)" gives 2 values per row.
    m_params = static_cast<unsigned int>(std::count(m_row.begin(), m_row.end(), '?'));
    m_open.resize(m_params);
}

TakDbBatchInsert::~TakDbBatchInsert() {
    // What was executed and not committed is left to the transaction's owner: the worker rolls
    // back a task that lost its connection, and the next commit on the connection takes the rest.
    for (auto& entry : m_statements) entry.second->committedElsewhere();
}

TakStatus TakDbBatchInsert::prepare(int rows) {
    // 0 or a negative count prepares the one-row statement, and 500 prepares 100 rows.
    int const first = std::clamp(rows, 1, kMaxRows);
    if (first > 1) {
        if (statement(first) != nullptr) return TakStatus::success();
        // On a lost connection the one-row statement would fail the same way, so it is not tried.
        if (m_lost) return m_failure;
        // The one-row statement says what is wrong, as it always has; when it can be prepared
        // after all, the rows go one by one.
        m_maxRows = 1;
    }
    if (statement(1) == nullptr) return m_failure;
    return TakStatus::success();
}

TakDbPreStatement* TakDbBatchInsert::statement(int rows) {
    auto it = m_statements.find(rows);
    // A statement that failed to prepare stays in the map unprepared, so later calls for that row
    // count return null without asking the server again.
    if (it != m_statements.end()) return it->second->prepared() ? it->second.get() : nullptr;
    std::string sql = m_head + m_row;
    // For rows 3 and row "(?,?)" the text is head + "(?,?),(?,?),(?,?)".
    sql.reserve(m_head.size() + static_cast<size_t>(rows) * (m_row.size() + 1));
    for (int i = 1; i < rows; ++i) {
        sql += ',';
        sql += m_row;
    }
    auto stmt = std::make_unique<TakDbPreStatement>();
    // A refused multi-row statement is not reported: the one-row statement is tried instead.
    stmt->setReportRefusals(rows == 1);
    TakStatus status = stmt->init(m_conn, sql);
    TakDbPreStatement* const made = stmt.get();
    m_statements.emplace(rows, std::move(stmt));
    if (status.ok()) return made;
    if (status.code() == TakStatus::ECode::NotConnected) m_lost = true;
    m_failure = std::move(status);
    return nullptr;
}

TakDbBatchInsert::Value* TakDbBatchInsert::slot(unsigned int index) {
    if (index >= m_params) {
        TAK_LOG_ERROR("index too large: " << index);
        return nullptr;
    }
    return &m_open[index];
}

void TakDbBatchInsert::setParam(unsigned int index, std::string& value) {
    if (Value* v = slot(index)) {
        v->type = MYSQL_TYPE_STRING;
        v->text = &value;
        // The length stops at the first NUL: "ab", NUL, "c" sends 2 bytes.
        v->length = static_cast<unsigned long>(std::strlen(value.c_str()));
    }
}

void TakDbBatchInsert::setParam(unsigned int index, int& value) {
    if (Value* v = slot(index)) {
        v->type = MYSQL_TYPE_LONG;
        v->number32 = value;
    }
}

void TakDbBatchInsert::setParam(unsigned int index, long long& value) {
    if (Value* v = slot(index)) {
        v->type = MYSQL_TYPE_LONGLONG;
        v->number64 = value;
    }
}

bool TakDbBatchInsert::fits(int count, uint64_t valueBytes) const {
    uint64_t const max = m_conn.maxAllowedPacket();
    // A bound of 0 means the server's value could not be read, and every packet passes.
    return max == 0 || TakDbPreStatement::packetBytes(static_cast<uint64_t>(count) * m_params,
                                                      valueBytes) <= max;
}

bool TakDbBatchInsert::addRow() {
    uint64_t rowBytes = 0;
    for (const Value& v : m_open) rowBytes += TakDbPreStatement::valueBytes(v.type, v.length);
    bool const alone = fits(1, rowBytes);
    if (alone) {
        // Guards the division when the row has no placeholders.
        int const pendingRows = m_params == 0 ? 0 : static_cast<int>(m_pending.size() / m_params);
        // When the new row would push the pending batch past the bound, the batch is executed
        // first and the row starts the next one.
        if (pendingRows != 0 && !fits(pendingRows + 1, m_pendingBytes + rowBytes)) flush();
        m_pending.insert(m_pending.end(), m_open.begin(), m_open.end());
        m_pendingBytes += rowBytes;
        // A full batch (100 rows, or 1 after the multi-row statement failed) is executed at once.
        if (m_params != 0 && static_cast<int>(m_pending.size() / m_params) >= m_maxRows) flush();
    }
    // The row's values are cleared whether or not it was kept, so unbound placeholders of the next
    // row are NULL.
    std::fill(m_open.begin(), m_open.end(), Value{});
    return alone;
}

uint64_t TakDbBatchInsert::flush() {
    if (!m_pending.empty() && !m_lost && m_params != 0) {
        execute(static_cast<int>(m_pending.size() / m_params));
    }
    // Pending rows are discarded even when nothing was executed because the connection was lost;
    // the task's rerun adds them again.
    m_pending.clear();
    m_pendingBytes = 0;
    return m_stored;
}

TakStatus TakDbBatchInsert::commit() {
    flush();
    // m_lastExecuted stays null until some execution succeeds.
    if (m_lastExecuted == nullptr) return TakStatus::success();  // nothing to commit
    // One commit for every statement's executions; a lost connection fails it (and the task
    // runs again).
    TakStatus status = m_lastExecuted->commit();
    for (auto& entry : m_statements) entry.second->committedElsewhere();
    return status;
}

void TakDbBatchInsert::bind(TakDbPreStatement& stmt, size_t firstRow, int count) {
    unsigned int index = 0;
    // Row r of the batch covers m_pending[r*m_params .. r*m_params+m_params-1]; with m_params 3,
    // firstRow 2 and count 1, values 6 to 8 go to placeholders 0 to 2.
    for (size_t i = firstRow * m_params; i < (firstRow + count) * m_params; ++i, ++index) {
        Value& v = m_pending[i];
        switch (v.type) {
            case MYSQL_TYPE_STRING:
                stmt.setParam(index, *v.text);
                break;
            case MYSQL_TYPE_LONG:
                stmt.setParam(index, v.number32);
                break;
            case MYSQL_TYPE_LONGLONG:
                stmt.setParam(index, v.number64);
                break;
            default:
                stmt.setNull(index);
                break;
        }
    }
}

void TakDbBatchInsert::execute(int count) {
    // A single pending row goes straight to the one-row statement.
    TakDbPreStatement* stmt = count > 1 ? statement(count) : nullptr;
    if (stmt == nullptr) {
        if (m_lost) return;
        // From now on addRow executes every row as soon as it is added.
        if (count > 1) m_maxRows = 1;  // the multi-row statement cannot be prepared
        executeRowByRow(count);
        return;
    }
    bind(*stmt, 0, count);
    TakStatus const status = stmt->executeUpdate();
    if (status.ok()) {
        m_stored += static_cast<uint64_t>(count);
        m_lastExecuted = stmt;
        return;
    }
    if (status.code() == TakStatus::ECode::NotConnected) {
        m_lost = true;
        return;
    }
    TAK_LOG_DEBUG("batch refused, its rows stored one by one:" << m_head << "rows:" << count
                                                               << TakPeerText(status.message()));
    // m_stored counts only the rows that succeed in executeRowByRow.
    executeRowByRow(count);
}

void TakDbBatchInsert::executeRowByRow(int count) {
    TakDbPreStatement* stmt = statement(1);
    if (stmt == nullptr) return;  // logged by the statement
    // The loop stops at the first lost connection, and the rows after it are not sent.
    for (int r = 0; r < count && !m_lost; ++r) {
        bind(*stmt, static_cast<size_t>(r), 1);
        TakStatus const status = stmt->executeUpdate();
        if (status.ok()) {
            ++m_stored;
            m_lastExecuted = stmt;
        } else if (status.code() == TakStatus::ECode::NotConnected) {
            m_lost = true;
        }
        // Any other failure is logged by the statement; that row is not stored.
    }
}
