/*
 * Builds the statement that deletes one device's rows of an audit table and runs it, either
 * committed on its own or left for the caller's transaction.
 */
#include "comm-serd/business/TakAuditStore.h"

#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"

TakAuditStore::TakAuditStore(TakDbConn& conn) : m_conn(conn) {}

std::string TakAuditStore::resetSql(const std::string& table, const std::string& mac) {
    return "DELETE FROM " + table + " WHERE id > 0 AND macAddr = '" + m_conn.escapeString(mac) +
           "'";
}

TakStatus TakAuditStore::runReset(const std::string& resetSql, bool commit) {
    TakDbPreStatement stmt;
    // A failed preparation is what the execution then reports.
    stmt.init(m_conn, resetSql).ignoreError();
    if (commit) return stmt.executeAndCommit();
    TakStatus status = stmt.executeUpdate();
    // The update is left to the caller's later commit, which makes it durable together with its
    // other work.
    stmt.committedElsewhere();
    return status;
}
