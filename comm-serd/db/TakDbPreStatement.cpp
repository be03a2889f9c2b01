/*
 * Wraps a MySQL prepared statement on a TakDbConn and holds the connection's recursive handle lock
 * from preparation until destruction. init() goes through prepareOn(), which asks the connection's
 * gate (beforeStatement) whether to run, fail quietly or report a down connection; after a failed
 * preparation, afterFailure decides between retrying, failing quietly and returning a status. The
 * setters fill a MYSQL_BIND array sized by the server's placeholder count. execute() prepares
 * again when the connection's generation has changed, then binds, executes and records the pending
 * work. Commits go through commitNow(), which the destructor also calls and which skips the real
 * commit inside a batched task.
 */
#include "comm-serd/db/TakDbPreStatement.h"

#include <cstring>

#include "comm-serd/db/TakDbConn.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

namespace {

// Gives an empty string when there is no statement or the client returns no text.
std::string stmtErrorText(MYSQL_STMT* stmt) {
    const char* text = stmt ? mysql_stmt_error(stmt) : nullptr;
    return text ? std::string(text) : std::string();
}

using TakNanolog::TakLogPeerScope;

}  // namespace

TakDbPreStatement::~TakDbPreStatement() {
    // A failed commit is logged by commitNow; a destructor has no one to tell.
    if (m_stmt && m_mysql && m_needCommit && !m_quiet) (void)commitNow();
    // The statement is closed while the handle lock is still held, because closing it talks
    // through the connection's handle.
    closeStatement();
    m_bind.reset();
    if (m_lock.owns_lock()) m_lock.unlock();
    m_owner = nullptr;
    // The mutex belongs to the connection, so it is unlocked before the last reference that might
    // destroy the connection is dropped.
    m_keepAlive.reset();
}

void TakDbPreStatement::closeStatement() {
    if (m_stmt) mysql_stmt_close(m_stmt);
    m_stmt = nullptr;
    // Clearing m_mysql makes prepared() false and makes commitNow() refuse until a later
    // preparation succeeds.
    m_mysql = nullptr;
}

TakStatus TakDbPreStatement::init(TakDbConn& conn, const std::string& sql) {
    // The result is kept so that executeUpdate() can return the preparation's failure instead of
    // its own later one.
    m_prepareStatus = prepareOn(conn, sql);
    return m_prepareStatus;
}

TakStatus TakDbPreStatement::prepareOn(TakDbConn& conn, const std::string& sql) {
    closeStatement();
    m_sql = sql;
    m_quiet = false;
    m_needPrepare = false;
    m_pendingExec = false;
    m_needCommit = false;
    // The lock and the keep-alive reference change only when init() moves to another connection; a
    // second init() on the same connection keeps the lock it already holds. Because the mutex is
    // recursive, a thread that already holds it through another live statement can take it again.
    if (m_owner != &conn) {
        if (m_lock.owns_lock()) m_lock.unlock();
        m_lock = {};
        m_keepAlive.reset();
        m_owner = &conn;
        m_lock = std::unique_lock<std::recursive_mutex>(conn.m_dbMutex);
        // Inside one of the connection's tasks the worker keeps it alive, and the statement
        // must never hold the last reference there (the worker would be joined on itself).
        if (TakDbConn::currentTaskConn() != &conn) m_keepAlive = conn.weak_from_this().lock();
    }
    bool reconnected = false;
    switch (m_owner->beforeStatement(&reconnected)) {
        case TakDbConn::EGate::Quiet:
            m_quiet = true;
            return TakStatus::notConnected("the connection was lost during the task");
        case TakDbConn::EGate::Down: {
            std::string error = m_owner->lastError();
            TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                               "mysql_stmt_prepare failed:" << m_owner->failure(m_sql, 0, error));
            TakDbConn::logFailedStatement(m_sql);
            // With m_needPrepare set, execute() tries to prepare once more instead of failing with
            // "no m_stmt".
            m_needPrepare = true;
            return TakStatus::notConnected(std::move(error));
        }
        case TakDbConn::EGate::Run:
            break;
    }
    for (;;) {
        unsigned int err = 0;
        std::string error;
        if (prepare(&err, &error)) return TakStatus::success();
        // No statement handle: executeUpdate reports it.
        if (m_stmt == nullptr) return TakStatus::failed("mysql_stmt_init failed");
        auto const next = m_owner->afterFailure(err, error.c_str(), &reconnected);
        // Retry means the connection was reopened: the statement made on the failed handle is
        // closed, and the loop prepares again on the new one. The same reconnected flag goes to
        // every gate and afterFailure call of this preparation.
        if (next == TakDbConn::EAfterFailure::Retry) {
            closeStatement();
            continue;
        }
        if (next == TakDbConn::EAfterFailure::Quiet) {
            m_quiet = true;
            return TakStatus::notConnected(error);
        }
        // A failure caused by a lost connection is prepared again by the next execute(); any other
        // failure is not.
        if (m_owner->lostConnection(err)) m_needPrepare = true;
        TakStatus status = m_owner->failureStatus(err, error);
        // A refusal is not logged when the caller turned refusal reports off; the status is
        // returned either way.
        if (reported(status, err)) {
            TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                               "mysql_stmt_prepare failed:" << m_owner->failure(m_sql, err, error));
            TakDbConn::logFailedStatement(m_sql);
        }
        return status;
    }
}

bool TakDbPreStatement::prepare(unsigned int* err, std::string* error) {
    closeStatement();
    // Reads the connection's current handle, which is guarded by the lock this statement holds.
    // Without a handle, preparation fails with err 0 and an empty error.
    MYSQL* const handle = m_owner ? m_owner->m_mysql : nullptr;  // under the handle lock
    if (handle == nullptr) return false;
    m_stmt = mysql_stmt_init(handle);
    if (m_stmt == nullptr) return false;
    if (mysql_stmt_prepare(m_stmt, m_sql.data(), m_sql.size()) != 0) {
        *err = mysql_stmt_errno(m_stmt);
        *error = stmtErrorText(m_stmt);
        return false;
    }
    // m_mysql is set only after a successful preparation, so prepared() and commitNow() see only a
    // statement that is actually ready.
    m_mysql = handle;
    // The recorded generation lets execute() and commitNow() notice that the connection has been
    // reopened since.
    m_generation = m_owner->m_generation.load();
    m_needPrepare = false;
    m_prepareStatus = TakStatus::success();
    m_needCommit = true;
    unsigned long const count = mysql_stmt_param_count(m_stmt);
    // For example, the first preparation of a statement with three placeholders allocates three
    // slots that bind NULL. A re-preparation after a reconnect finds a count of 3 again and keeps
    // the values the caller already bound.
    if (count != m_paramCount || (count != 0 && !m_bind)) {
        // A re-preparation of the same text keeps the bindings already made.
        m_paramCount = count;
        m_bind.reset();
        if (count != 0) {
            m_bind = std::make_unique<MYSQL_BIND[]>(count);  // zero-filled
            for (unsigned long i = 0; i < count; ++i) m_bind[i].buffer_type = MYSQL_TYPE_NULL;
        }
    }
    return true;
}

MYSQL_BIND* TakDbPreStatement::slot(unsigned int index) {
    if (m_quiet) return nullptr;
    if (index >= m_paramCount) {
        TAK_LOG_ERROR("index too large: " << index);
        return nullptr;
    }
    // The slot is cleared before each bind, so that fields left by an earlier binding of another
    // type do not carry over.
    m_bind[index] = MYSQL_BIND{};
    return &m_bind[index];
}

void TakDbPreStatement::setParam(unsigned int index, std::string& value) {
    MYSQL_BIND* bind = slot(index);
    if (bind == nullptr) return;
    // This client library refuses MYSQL_TYPE_VARCHAR as a bind type.
    bind->buffer_type = MYSQL_TYPE_STRING;
    // The bind points into the caller's string and copies nothing. The length stops at the first
    // NUL, so "ab\0cd" sends 2 bytes.
    bind->buffer = value.data();
    bind->buffer_length = static_cast<unsigned long>(std::strlen(value.c_str()));
}

void TakDbPreStatement::setNull(unsigned int index) {
    MYSQL_BIND* bind = slot(index);
    if (bind == nullptr) return;
    bind->buffer_type = MYSQL_TYPE_NULL;
}

void TakDbPreStatement::setParam(unsigned int index, int& value) {
    MYSQL_BIND* bind = slot(index);
    if (bind == nullptr) return;
    bind->buffer_type = MYSQL_TYPE_LONG;
    // Only the address is stored, so the value read at execution is whatever the variable holds at
    // that moment.
    bind->buffer = &value;
}

void TakDbPreStatement::setParam(unsigned int index, long long& value) {
    MYSQL_BIND* bind = slot(index);
    if (bind == nullptr) return;
    bind->buffer_type = MYSQL_TYPE_LONGLONG;
    bind->buffer = &value;
}

TakStatus TakDbPreStatement::executeUpdate() {
    TakStatus status = execute();
    // After a failed preparation the execution fails too (and logs it): the preparation's
    // failure says why.
    if (!status.ok() && !m_prepareStatus.ok()) return m_prepareStatus;
    return status;
}

TakStatus TakDbPreStatement::executeAndCommit() {
    // The commit runs only after a successful execution; otherwise the execution's status is
    // returned and nothing is committed.
    if (TakStatus executed = executeUpdate(); !executed.ok()) return executed;
    return commit();
}

TakStatus TakDbPreStatement::execute() {
    if (m_quiet) return TakStatus::notConnected("the connection was lost during the task");
    // Either init() was never called, or the preparation got no statement handle for a reason
    // other than a lost connection.
    if (m_stmt == nullptr && !m_needPrepare) {
        TAK_LOG_ERROR("no m_stmt");
        return TakStatus::failed("no m_stmt");
    }
    bool reconnected = false;
    switch (m_owner->beforeStatement(&reconnected)) {
        case TakDbConn::EGate::Quiet:
            m_quiet = true;
            return TakStatus::notConnected("the connection was lost during the task");
        case TakDbConn::EGate::Down: {
            std::string error = m_owner->lastError();
            TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                               "mysql_stmt_execute failed:" << m_owner->failure(m_sql, 0, error));
            TakDbConn::logFailedStatement(m_sql);
            return TakStatus::notConnected(std::move(error));
        }
        case TakDbConn::EGate::Run:
            break;
    }
    for (;;) {
        // Prepared on a session that has been replaced by a reconnect (or not prepared because
        // the connection was down): prepare again, unless executions of it would be lost.
        bool const stale =
            (m_mysql && m_generation != m_owner->m_generation.load()) || m_needPrepare;
        if (stale) {
            // Earlier executions sat in the old session's uncommitted transaction. Preparing again
            // would hide their loss, so the call fails and both flags are cleared, which stops the
            // destructor from committing.
            if (m_pendingExec) {
                TAK_LOG_PEER_ERROR(
                    TakLogPeerScope::current(),
                    "mysql_stmt_execute failed:" << m_owner->failure(
                        m_sql, 0, "the connection was reopened; earlier executions lost"));
                m_pendingExec = false;
                m_needCommit = false;
                return TakStatus::notConnected(
                    "the connection was reopened; earlier executions lost");
            }
            unsigned int err = 0;
            std::string error;
            if (!prepare(&err, &error)) {
                TAK_LOG_PEER_ERROR(
                    TakLogPeerScope::current(),
                    "mysql_stmt_prepare failed:" << m_owner->failure(m_sql, err, error));
                TakDbConn::logFailedStatement(m_sql);
                return m_owner->failureStatus(err, error);
            }
        }
        // Binding happens before every execution, because the caller may have rebound values since
        // the last one. With no placeholders, the array pointer is null.
        if (mysql_stmt_bind_param(m_stmt, m_bind.get()) != 0) {
            std::string error = stmtErrorText(m_stmt);
            TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                               "mysql_stmt_bind_param failed:" << m_owner->failure(
                                   m_sql, mysql_stmt_errno(m_stmt), error));
            return TakStatus::failed(std::move(error));
        }
        if (mysql_stmt_execute(m_stmt) == 0) {
            // Once something has executed, a later reconnect must not be papered over by preparing
            // again, because the work would be lost.
            m_pendingExec = true;
            m_needCommit = true;
            return TakStatus::success();
        }
        unsigned int const err = mysql_stmt_errno(m_stmt);
        std::string const error = stmtErrorText(m_stmt);
        // Only a prepared statement hands its failure to the connection, together with the
        // estimated packet size, for the connection's failure handling.
        if (m_mysql) {
            m_owner->noteFailedPacket(executePacketBytes());
            bool const hadPending = m_pendingExec;
            auto const next = m_owner->afterFailure(err, error.c_str(), &reconnected);
            if (next == TakDbConn::EAfterFailure::Quiet) {
                m_quiet = true;
                return TakStatus::notConnected(error);
            }
            // A retry is taken only when nothing has executed since the last commit. On the next
            // pass the stale check prepares again if the generation moved.
            if (next == TakDbConn::EAfterFailure::Retry && !hadPending) continue;
        }
        TakStatus status = m_owner->failureStatus(err, error);
        if (reported(status, err)) {
            TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                               "mysql_stmt_execute failed:" << m_owner->failure(m_sql, err, error));
            TakDbConn::logFailedStatement(m_sql);
        }
        return status;
    }
}

bool TakDbPreStatement::reported(const TakStatus& status, unsigned int err) const {
    // Every failure is logged except a refusal while refusal reports are off; a packet-too-large
    // error is logged even then.
    return m_reportRefusals || status.code() != TakStatus::ECode::Refused ||
           TakDbConn::isPacketTooLarge(err);
}

uint64_t TakDbPreStatement::packetBytes(uint64_t params, uint64_t valueBytes) {
    // Command, statement id, flags, iteration count, null bitmap, then the values.
    return 16 + (params + 7) / 8 + valueBytes;
}

uint64_t TakDbPreStatement::valueBytes(enum_field_types type, unsigned long length) {
    // Each value's type (2 bytes), then the value; text carries a length prefix of at most 9
    // bytes.
    switch (type) {
        case MYSQL_TYPE_LONG:
            return 2 + 4;
        case MYSQL_TYPE_LONGLONG:
            return 2 + 8;
        case MYSQL_TYPE_NULL:
            return 2;
        default:
            // Text and every type not listed count their buffer_length plus the largest possible
            // length prefix, so the estimate never comes out under the real size for text.
            return 2 + 9 + static_cast<uint64_t>(length);
    }
}

uint64_t TakDbPreStatement::executePacketBytes() const {
    uint64_t values = 0;
    // Whenever m_paramCount is non-zero, prepare() has allocated m_bind with that many entries.
    for (unsigned long i = 0; i < m_paramCount; ++i) {
        values += valueBytes(m_bind[i].buffer_type, m_bind[i].buffer_length);
    }
    return packetBytes(m_paramCount, values);
}

bool TakDbPreStatement::fitsServerPacket() const {
    uint64_t const max = m_owner ? m_owner->maxAllowedPacket() : 0;
    // With no owner, or a server limit that is still unknown (0), every execution is taken to fit.
    return max == 0 || executePacketBytes() <= max;
}

TakStatus TakDbPreStatement::commit() { return commitNow(); }

void TakDbPreStatement::committedElsewhere() {
    m_pendingExec = false;
    m_needCommit = false;
}

TakStatus TakDbPreStatement::commitNow() {
    if (m_quiet) return TakStatus::notConnected("the connection was lost during the task");
    if (m_mysql == nullptr) return TakStatus::failed("the statement is not prepared");
    // The connection is gone when it is down, or when executions were made on an older generation,
    // because their transaction ended with that session.
    bool const gone = !m_owner->m_connected.load() ||
                      (m_pendingExec && m_generation != m_owner->m_generation.load());
    if (gone) {
        // Inside a worker task the task is marked lost so it runs again, and the statement turns
        // quiet. Outside one, the loss is logged only if something was executed.
        if (m_owner->inTask()) {
            m_owner->m_taskLost = true;  // the task runs again
            m_quiet = true;
        } else if (m_pendingExec) {
            TAK_LOG_PEER_ERROR(
                TakLogPeerScope::current(),
                "mysql_commit failed:" << m_owner->failure(m_sql, 0, "the connection was lost"));
        }
        m_pendingExec = false;
        m_needCommit = false;
        return TakStatus::notConnected("the connection was lost");
    }
    if (m_owner->commitDeferred()) {
        // Inside a batched task: the batch's transaction commits after its last task.
        m_pendingExec = false;
        m_needCommit = false;
        return TakStatus::success();
    }
    if (mysql_commit(m_mysql) == 0) {
        // The connection is told of a commit only when something was actually executed since the
        // previous one.
        if (m_pendingExec) m_owner->noteCommit();
        m_pendingExec = false;
        m_needCommit = false;
        return TakStatus::success();
    }
    unsigned int const err = mysql_errno(m_mysql);
    std::string const error = mysql_error(m_mysql) ? mysql_error(m_mysql) : "";
    // Both flags are cleared before the failure is examined, so that the destructor does not try
    // the same commit again.
    m_needCommit = false;
    bool const hadPending = m_pendingExec;
    m_pendingExec = false;
    // A commit is never retried on a reopened connection (its transaction went with the old
    // one): only a lost or rolled-back task is told apart, and runs again.
    bool noReconnect = true;
    if (m_owner->afterFailure(err, error.c_str(), &noReconnect) ==
        TakDbConn::EAfterFailure::Quiet) {
        m_quiet = true;
        return TakStatus::notConnected(error);
    }
    // A lost connection with nothing pending is not logged, because no work was lost; every other
    // commit failure is.
    if (hadPending || !m_owner->lostConnection(err)) {
        TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                           "mysql_commit failed:" << m_owner->failure(m_sql, err, error));
    }
    return m_owner->failureStatus(err, error);
}
