#include "comm-serd/db/TakDbConn.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "comm-serd/db/TakDbResult.h"
#include "common/TakLockGuard.h"
#include "common/TakSyncPoint.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
constexpr unsigned int kConnectTimeoutSec = 3;

// The connection whose task this thread is running (set by the worker around each task).
thread_local TakDbConn* t_taskConn = nullptr;

std::string errorText(MYSQL* mysql) {
    const char* text = mysql ? mysql_error(mysql) : nullptr;
    return text ? std::string(text) : std::string();
}

using TakNanolog::TakLogPeerScope;

// The words of a statement's text up to its first value, for statementKind: identifiers and
// keywords (a qualified name, `db`.`table`, is one word); reading stops at the first quoted text
// or number.
class StatementWords {
public:
    explicit StatementWords(std::string_view sql) : m_sql(sql) {}

    // Whether the text starts with a word, after white space.
    bool startsWithWord() const {
        size_t const first = m_sql.find_first_not_of(" \t\r\n");
        return first != std::string_view::npos && isWordChar(m_sql[first]) &&
               !(m_sql[first] >= '0' && m_sql[first] <= '9');
    }

    // The next word, or empty at the end or at the first value.
    std::string next() {
        while (m_at < m_sql.size()) {
            char const c = m_sql[m_at];
            if (c == '\'' || c == '"' || (c >= '0' && c <= '9')) return {};
            if (c == '`' || isWordChar(c)) {
                std::string word;
                while (part(word) && m_at < m_sql.size() && m_sql[m_at] == '.') {
                    word.push_back('.');
                    ++m_at;
                }
                return word;
            }
            ++m_at;
        }
        return {};
    }

    static bool isWordChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '$';
    }

private:
    // Appends one part of a name at m_at (plain or between backquotes); false when there is
    // none.
    bool part(std::string& word) {
        if (m_at < m_sql.size() && m_sql[m_at] == '`') {
            size_t const close = m_sql.find('`', m_at + 1);
            if (close == std::string_view::npos) return false;
            word.append(m_sql.substr(m_at + 1, close - m_at - 1));
            m_at = close + 1;
            return true;
        }
        size_t const start = m_at;
        while (m_at < m_sql.size() && isWordChar(m_sql[m_at])) ++m_at;
        word.append(m_sql.substr(start, m_at - start));
        return m_at > start;
    }

    std::string_view m_sql;
    size_t m_at = 0;
};

std::string lowerCase(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A table name as the log shows it: identifier characters only, at most 64 of them.
std::string tableName(std::string_view word) {
    std::string out;
    for (char c : word.substr(0, 64)) {
        if (StatementWords::isWordChar(c) || c == '.') out.push_back(c);
    }
    return out;
}

}  // namespace

std::string TakDbConn::statementKind(std::string_view sql) {
    StatementWords words(sql);
    if (!words.startsWithWord()) return "-";
    std::string const verb = lowerCase(std::string_view(words.next()).substr(0, 16));
    if (verb.empty() ||
        !std::all_of(verb.begin(), verb.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        return "-";
    }
    // The word that comes before the table: "into" for insert and replace, "from" for select
    // and delete; update names its table at once.
    std::string_view const before = verb == "insert" || verb == "replace"  ? "into"
                                    : verb == "select" || verb == "delete" ? "from"
                                                                           : "";
    if (verb != "update" && before.empty()) return verb;
    std::string word = words.next();
    if (!before.empty()) {
        while (!word.empty() && lowerCase(word) != before) word = words.next();
        word = words.next();
    }
    std::string const table = tableName(word);
    if (table.empty()) return verb;
    return before.empty() ? verb + " " + table : verb + " " + std::string(before) + " " + table;
}

TakNanolog::TakNanoLogLine& operator<<(TakNanolog::TakNanoLogLine& record, const STDbFailure& f) {
    record << "db:" << f.db << "task:" << (f.task.empty() ? std::string_view("-") : f.task)
           << "statement:" << std::string_view(f.statement) << "error:" << f.err
           << TakPeerText(f.error) << "peer:";
    if (f.peer.empty()) return record << "-";
    return record << TakPeerText(f.peer);
}

STDbFailure TakDbConn::failure(std::string_view sql, unsigned int err,
                               std::string_view error) const {
    STDbFailure f;
    f.db = m_dbName;
    if (inTask()) f.task = m_taskLabel;
    f.statement = statementKind(sql);
    f.err = err;
    f.error = error;
    f.peer = TakLogPeerScope::current();
    return f;
}

void TakDbConn::logFailedStatement(std::string_view sql) {
    TAK_LOG_DEBUG("failed statement:" << TakPeerText(sql));
}

TakDbConn::TakDbConn(std::string dbName, std::string charset, const std::string& figuresName)
    : m_dbName(std::move(dbName)),
      m_charset(std::move(charset)),
      m_figures(TakDbFigures::of(figuresName.empty() ? m_dbName : figuresName)),
      m_queue(m_dbName, m_figures) {
    TakLockGuard lock(m_escapeMutex);
    if (mysql_init(&m_escapeHandle) != nullptr) {
        // Escape as the live connection does: same character set (see openHandle for the
        // NO_BACKSLASH_ESCAPES mode).
        if (const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_name(m_charset.c_str())) {
            m_escapeHandle.charset = cs;
        }
        m_escapeReady = true;
    }
}

TakDbConn::~TakDbConn() {
    TAK_LOG_DEBUG("dbconn is break");
    // The worker holds a reference until it ends: a worker that still runs here belongs to a
    // connection that no shared_ptr owned.
    if (m_queue.started()) (void)m_queue.stop(Clock::now());
    if (m_mysql) mysql_close(m_mysql);
    {
        TakLockGuard lock(m_escapeMutex);
        if (m_escapeReady) mysql_close(&m_escapeHandle);
    }
}

// ---- opening ------------------------------------------------------------------------------

TakStatus TakDbConn::connect(const STDbSettings& settings) {
    TakStatus status;
    bool charsetRefused = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
        useSettings(settings);
        status = openHandle(&charsetRefused);
        if (!status.ok() && !m_lossReported) {
            m_lossReported = true;  // the first success logs the recovery
            m_lostSince = Clock::now();
        }
    }
    if (charsetRefused) {
        std::fprintf(stderr, "Failed to set character set: %s\n", status.message().c_str());
    } else if (status.code() == TakStatus::ECode::Failed) {
        TAK_LOG_ERROR("mysql_init failed");
    } else if (!status.ok()) {
        TAK_LOG_ERROR("mysql_real_connect failed: " << status.message());
    } else {
        TAK_LOG_INFO("database connection open:" << m_dbName << "server:" << serverInUse());
    }
    startWorker();
    return status;
}

void TakDbConn::start(const STDbSettings& settings) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
        useSettings(settings);
    }
    startWorker();
}

void TakDbConn::useSettings(const STDbSettings& settings) {
    m_settings = settings;
    m_servers = settings.serverList();
    m_server = 0;
    m_unreachableLogged.assign(m_servers.size(), false);
    m_figures.setServer(m_servers.front().text());
}

std::string TakDbConn::serverInUse() {
    std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
    return m_servers.empty() ? std::string() : m_servers[m_server].text();
}

TakStatus TakDbConn::openHandle(bool* charsetRefused) {
    // One round over the servers, from the one in use (or the one after the server lost).
    size_t const count = m_servers.size();
    std::string errors;
    TakStatus status = TakStatus::failed("no database server");
    for (size_t k = 0; k < count; ++k) {
        size_t const index = (m_server + k) % count;
        const STDbServer& server = m_servers[index];
        status = openOn(server, charsetRefused);
        if (status.ok()) {
            m_server = index;
            m_unreachableLogged.assign(count, false);
            m_figures.setServer(server.text());
            return status;
        }
        if (*charsetRefused || count == 1) return status;  // not a matter of the server
        if (!m_unreachableLogged[index]) {
            // Once per server until a connection is open again.
            m_unreachableLogged[index] = true;
            TAK_LOG_WARN("database server not usable, the next is tried:"
                         << m_dbName << "server:" << server.text()
                         << "error:" << TakPeerText(status.message()));
        }
        if (!errors.empty()) errors += "; ";
        errors += server.text() + ": " + status.message();
    }
    // The next round starts again where this one started.
    return status.code() == TakStatus::ECode::Refused ? TakStatus::refused(std::move(errors))
                                                      : TakStatus::failed(std::move(errors));
}

TakStatus TakDbConn::openOn(const STDbServer& server, bool* charsetRefused) {
    m_connected = false;
    m_figures.up.set(0);
    if (m_mysql) {
        mysql_close(m_mysql);
        m_mysql = nullptr;
    }
    if (mysql_init(&m_handle) == nullptr) return TakStatus::failed("mysql_init failed");
    m_mysql = &m_handle;
    unsigned int timeout = kConnectTimeoutSec;
    mysql_options(m_mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // This client library refuses mysql_set_character_set before connecting; the option is
    // the way to give the character set.
    if (mysql_options(m_mysql, MYSQL_SET_CHARSET_NAME, m_charset.c_str()) != 0) {
        std::string error = errorText(m_mysql);
        *charsetRefused = true;
        mysql_close(m_mysql);
        m_mysql = nullptr;
        return TakStatus::failed(std::move(error));
    }
    const STDbSettings& s = m_settings;
    if (mysql_real_connect(m_mysql, server.host.c_str(), s.user.c_str(), s.password.c_str(),
                           m_dbName.c_str(), server.port, nullptr, 0) == nullptr) {
        std::string error = errorText(m_mysql);
        if (mysql_errno(m_mysql) == CR_CANT_READ_CHARSET) {
            *charsetRefused = true;
            mysql_close(m_mysql);
            m_mysql = nullptr;
            return TakStatus::failed(std::move(error));
        }
        return TakStatus::refused(std::move(error));
    }
    if (mysql_autocommit(m_mysql, 0) != 0) {
        std::string error = errorText(m_mysql);
        // Never leave a session with autocommit on: start over with a fresh, closed handle.
        mysql_close(m_mysql);
        m_mysql = mysql_init(&m_handle);
        return TakStatus::refused(std::move(error));
    }
    bool const noBackslashEscapes =
        (m_mysql->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
    {
        TakLockGuard lock(m_escapeMutex);
        if (m_escapeReady) {
            if (noBackslashEscapes) {
                m_escapeHandle.server_status |= SERVER_STATUS_NO_BACKSLASH_ESCAPES;
            } else {
                m_escapeHandle.server_status &= ~SERVER_STATUS_NO_BACKSLASH_ESCAPES;
            }
        }
    }
    readMaxAllowedPacket();
    if (TakStatus cluster = joinClusterReads(); !cluster.ok()) {
        // Not a server to work on now; the handle is closed and the next one tried.
        mysql_close(m_mysql);
        m_mysql = mysql_init(&m_handle);
        return cluster;
    }
    ++m_generation;
    m_connected = true;
    m_figures.up.set(1);
    return TakStatus::success();
}

namespace {

// The first column of the first row of a query's answer; false when the query failed.
bool queryValue(MYSQL* mysql, std::string_view query, std::string* value) {
    if (mysql_real_query(mysql, query.data(), query.size()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(mysql);
    if (res == nullptr) return mysql_errno(mysql) == 0;
    MYSQL_ROW row = mysql_fetch_row(res);
    value->clear();
    if (row != nullptr && mysql_num_fields(res) > 0 && row[mysql_num_fields(res) - 1] != nullptr) {
        *value = row[mysql_num_fields(res) - 1];
    }
    mysql_free_result(res);
    return true;
}

}  // namespace

TakStatus TakDbConn::joinClusterReads() {
    // A server without Galera (or one that has no such variable) is used as it is.
    std::string on;
    m_galera = queryValue(m_mysql, "select @@wsrep_on", &on) && (on == "1" || on == "ON");
    if (!m_galera) return TakStatus::success();
    // A node that is not part of the cluster's primary component refuses every statement.
    std::string ready;
    if (!queryValue(m_mysql, "show status like 'wsrep_ready'", &ready) || ready != "ON") {
        return TakStatus::refused("Galera node not ready (wsrep_ready " +
                                  (ready.empty() ? std::string("unknown") : ready) + ")");
    }
    // Every read of this session waits until the node has applied what the cluster committed
    // before it: a row another node wrote just before is seen here.
    static constexpr std::string_view kSyncWait = "set session wsrep_sync_wait = 1";
    if (mysql_real_query(m_mysql, kSyncWait.data(), kSyncWait.size()) != 0) {
        return TakStatus::refused("cannot set wsrep_sync_wait: " + errorText(m_mysql));
    }
    return TakStatus::success();
}

void TakDbConn::readMaxAllowedPacket() {
    static constexpr std::string_view kQuery = "select @@max_allowed_packet";
    uint64_t value = 0;
    if (mysql_real_query(m_mysql, kQuery.data(), kQuery.size()) == 0) {
        if (MYSQL_RES* res = mysql_store_result(m_mysql)) {
            MYSQL_ROW row = mysql_fetch_row(res);
            if (row != nullptr && row[0] != nullptr) value = std::strtoull(row[0], nullptr, 10);
            mysql_free_result(res);
        }
    }
    // A failure here shows again with the first statement; the bound then stays unknown.
    m_maxAllowedPacket = value;
}

bool TakDbConn::reconnectLocked() {
    bool charsetRefused = false;
    if (!openHandle(&charsetRefused).ok()) return false;
    if (m_lossReported) {
        m_lossReported = false;
        m_figures.reconnects.add();
        auto const ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lostSince);
        TAK_LOG_INFO("database connection back:" << m_dbName
                                                 << "after ms:" << static_cast<int64_t>(ms.count())
                                                 << "server:" << m_servers[m_server].text());
    } else if (m_generation.load() == 1) {
        TAK_LOG_INFO("database connection open:" << m_dbName
                                                 << "server:" << m_servers[m_server].text());
    }
    return true;
}

// ---- failures -----------------------------------------------------------------------------

bool TakDbConn::isLossError(unsigned int err) {
    switch (err) {
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case ER_SERVER_SHUTDOWN:
        case ER_CONNECTION_KILLED:
            return true;
        default:
            return false;
    }
}

bool TakDbConn::isConflict(unsigned int err) { return err == ER_LOCK_DEADLOCK; }

bool TakDbConn::lostConnection(unsigned int err) const {
    return isLossError(err) || (m_galera && err == ER_UNKNOWN_COM_ERROR);
}

TakStatus TakDbConn::failureStatus(unsigned int err, const std::string& error) const {
    return lostConnection(err) ? TakStatus::notConnected(error) : statusOf(err, error);
}

bool TakDbConn::markConflict() {
    if (!inTask()) return false;
    m_taskLost = true;
    m_taskConflict = true;
    return true;
}

bool TakDbConn::isPacketTooLarge(unsigned int err) {
    return err == ER_NET_PACKET_TOO_LARGE || err == CR_NET_PACKET_TOO_LARGE;
}

TakStatus TakDbConn::statusOf(unsigned int err, const std::string& error) {
    if (isLossError(err)) return TakStatus::notConnected(error);
    // Server errors are numbered below the client's (CR_MIN_ERROR); 0 is no error number at all.
    if ((err != 0 && err < CR_MIN_ERROR) || isPacketTooLarge(err)) return TakStatus::refused(error);
    return TakStatus::failed(error);
}

bool TakDbConn::inTask() const { return t_taskConn == this; }

bool TakDbConn::commitDeferred() const { return inTask() && m_transaction != nullptr; }

TakDbConn* TakDbConn::currentTaskConn() { return t_taskConn; }

void TakDbConn::markLost(const char* error) {
    m_connected = false;
    m_figures.up.set(0);
    if (inTask()) m_taskLost = true;
    if (m_lossReported) return;
    m_lossReported = true;
    m_lostSince = Clock::now();
    std::string const left = m_servers.empty() ? std::string("-") : m_servers[m_server].text();
    // The next attempt starts with the next server of the list (the same one when it is alone).
    if (!m_servers.empty()) m_server = (m_server + 1) % m_servers.size();
    TAK_LOG_WARN("database connection lost:" << m_dbName << "server:" << left
                                             << std::string(error ? error : ""));
}

TakDbConn::EGate TakDbConn::beforeStatement(bool* reconnected) {
    if (inTask()) {
        if (m_taskLost || !m_connected) {
            m_taskLost = true;
            return EGate::Quiet;
        }
        return EGate::Run;
    }
    if (!m_connected) {
        *reconnected = true;
        if (!reconnectLocked()) return EGate::Down;
    }
    return EGate::Run;
}

TakDbConn::EAfterFailure TakDbConn::afterFailure(unsigned int err, const char* error,
                                                 bool* reconnected) {
    // The server refuses the statement and, for a packet too large, drops the connection: that
    // is no outage, and a rerun of the task would be refused again.
    if (isPacketTooLarge(err) && inTask()) m_taskRefused = true;
    if (isConflict(err) && markConflict()) return EAfterFailure::Quiet;
    if (!lostConnection(err)) return EAfterFailure::Report;
    markLost(error);
    if (inTask()) return EAfterFailure::Quiet;
    if (*reconnected) return EAfterFailure::Report;
    *reconnected = true;
    return reconnectLocked() ? EAfterFailure::Retry : EAfterFailure::Report;
}

TakStatus TakDbConn::gateOpen(bool* reconnected, const std::string& sql) {
    switch (beforeStatement(reconnected)) {
        case EGate::Quiet:
            return TakStatus::notConnected("the connection was lost during the task");
        case EGate::Down: {
            std::string error = lastError();
            TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                               "mysql_real_query failed:" << failure(
                                   sql, m_mysql ? mysql_errno(m_mysql) : 0, error));
            logFailedStatement(sql);
            return TakStatus::notConnected(std::move(error));
        }
        case EGate::Run:
            break;
    }
    return TakStatus::success();
}

void TakDbConn::noteFailedPacket(uint64_t bytes) {
    uint64_t const max = m_maxAllowedPacket.load();
    if (inTask() && max != 0 && bytes > max) m_taskRefused = true;
}

TakDbConn::EAfterFailure TakDbConn::failed(ECall call, const std::string& sql, bool* reconnected,
                                           TakStatus* status) {
    noteFailedPacket(sql.size());
    std::string const error = errorText(m_mysql);
    unsigned int const err = mysql_errno(m_mysql);
    *status = failureStatus(err, error);
    auto const next = afterFailure(err, error.c_str(), reconnected);
    if (next != EAfterFailure::Report) return next;
    std::string_view const peer = TakLogPeerScope::current();
    switch (call) {
        case ECall::Query:
            TAK_LOG_PEER_ERROR(peer, "mysql_real_query failed:" << failure(sql, err, error));
            break;
        case ECall::StoreResult:
            TAK_LOG_PEER_ERROR(peer, "mysql_store_result failed:" << failure(sql, err, error));
            break;
        case ECall::Commit:
            TAK_LOG_PEER_ERROR(peer, "mysql_commit failed:" << failure(sql, err, error));
            break;
    }
    logFailedStatement(sql);
    return next;
}

std::string TakDbConn::lastError() {
    return m_mysql ? errorText(m_mysql) : std::string("no connection handle");
}

void TakDbConn::noteCommit() {
    if (inTask()) ++m_taskCommits;
}

// ---- direct statements --------------------------------------------------------------------

std::shared_ptr<TakDbResult> TakDbConn::executeQuery(std::string sql) {
    std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
    bool reconnected = false;
    if (!gateOpen(&reconnected, sql).ok()) return nullptr;
    TakStatus status;
    for (;;) {
        if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) {
            if (failed(ECall::Query, sql, &reconnected, &status) == EAfterFailure::Retry) continue;
            return nullptr;
        }
        MYSQL_RES* res = mysql_store_result(m_mysql);
        if (res == nullptr && mysql_errno(m_mysql) != 0) {
            // The rows could not be read.
            if (failed(ECall::StoreResult, sql, &reconnected, &status) == EAfterFailure::Retry)
                continue;
            return nullptr;
        }
        auto result = std::make_shared<TakDbResult>(res);
        // Commit after the rows are read: this ends the transaction the query opened, so the
        // next query sees what other connections committed meanwhile. (Inside a batch the
        // transaction goes on: the batch commits it.)
        if (!commitDeferred() && mysql_commit(m_mysql) != 0) {
            std::string const error = errorText(m_mysql);
            unsigned int const err = mysql_errno(m_mysql);
            if (lostConnection(err)) {
                markLost(error.c_str());
            } else {
                TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                                   "mysql_commit failed:" << failure(sql, err, error));
                logFailedStatement(sql);
            }
        }
        if (res == nullptr) {
            TAK_LOG_PEER_ERROR(TakLogPeerScope::current(),
                               "mysql_store_result failed:" << failure(sql, mysql_errno(m_mysql),
                                                                       errorText(m_mysql)));
            logFailedStatement(sql);
            return nullptr;
        }
        return result;
    }
}

TakStatus TakDbConn::executeUpdate(std::string sql, uint64_t* changed) {
    std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
    bool reconnected = false;
    if (TakStatus gate = gateOpen(&reconnected, sql); !gate.ok()) return gate;
    TakStatus status;
    for (;;) {
        if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) {
            if (failed(ECall::Query, sql, &reconnected, &status) == EAfterFailure::Retry) continue;
            return status;
        }
        // A statement that yields rows after all: read them, or the handle stays out of step.
        if (mysql_field_count(m_mysql) != 0) mysql_free_result(mysql_store_result(m_mysql));
        my_ulonglong const affected = mysql_affected_rows(m_mysql);
        if (!commitDeferred()) {
            if (mysql_commit(m_mysql) != 0) {
                if (failed(ECall::Commit, sql, &reconnected, &status) == EAfterFailure::Retry)
                    continue;
                return status;
            }
            noteCommit();
        }
        if (changed) {
            *changed =
                affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<uint64_t>(affected);
        }
        return TakStatus::success();
    }
}

TakStatus TakDbConn::commit() {
    static const std::string kWhat = "commit";
    std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
    bool reconnected = true;  // a retry on a new connection would commit nothing
    if (!m_connected && !inTask()) {
        std::string error = lastError();
        TAK_LOG_PEER_ERROR(
            TakLogPeerScope::current(),
            "mysql_commit failed:" << failure(kWhat, m_mysql ? mysql_errno(m_mysql) : 0, error));
        return TakStatus::notConnected(std::move(error));
    }
    if (TakStatus gate = gateOpen(&reconnected, kWhat); !gate.ok()) return gate;
    if (commitDeferred()) return TakStatus::success();  // the batch commits
    if (mysql_commit(m_mysql) != 0) {
        TakStatus status;
        (void)failed(ECall::Commit, kWhat, &reconnected, &status);
        return status;
    }
    noteCommit();
    return TakStatus::success();
}

std::string TakDbConn::escapeString(const std::string& value) {
    std::string out(value.size() * 2 + 1, '\0');
    unsigned long length = 0;
    {
        TakLockGuard lock(m_escapeMutex);
        if (m_escapeReady) {
            length = mysql_real_escape_string(&m_escapeHandle, out.data(), value.data(),
                                              static_cast<unsigned long>(value.size()));
        } else {
            length = mysql_escape_string(out.data(), value.data(),
                                         static_cast<unsigned long>(value.size()));
        }
    }
    out.resize(std::min<size_t>(length, out.size()));
    return out;
}

// ---- the task queue -----------------------------------------------------------------------

void TakDbConn::processReq(uint64_t id, const std::function<void()>&& task) {
    processReq(id, STDbTaskInfo{}, task);
}

void TakDbConn::processReq(uint64_t id, STDbTaskInfo info, std::function<void()> task) {
    if (info.peer.empty()) info.peer = std::string(TakLogPeerScope::current());
    m_queue.push(id, std::move(info), std::move(task));
}

std::function<void()> TakDbConn::onThis(std::function<void(TakDbConn&)> task) {
    // Only the worker runs tasks, and only while it holds its connection.
    return [this, task = std::move(task)] { task(*this); };
}

void TakDbConn::processReq(uint64_t id, STDbTaskInfo info, std::function<void(TakDbConn&)> task) {
    processReq(id, std::move(info), onThis(std::move(task)));
}

void TakDbConn::processBatched(uint64_t id, STDbTaskInfo info,
                               std::function<void(TakDbConn&, TakDbTransaction&)> task) {
    if (info.batch.empty()) info.batch = info.label.empty() ? std::string("-") : info.label;
    // Only the worker runs tasks, and a batched one only inside its batch's transaction.
    processReq(id, std::move(info), [this, task = std::move(task)] {
        std::lock_guard<std::recursive_mutex> lock(m_dbMutex);  // held already: the worker's
        if (m_transaction != nullptr && inTask()) {
            task(*this, *m_transaction);
        } else {
            TAK_LOG_ERROR("db batched task run outside a transaction, not run:" << m_dbName);
        }
    });
}

bool TakDbConn::offerReq(uint64_t id, STDbTaskInfo info, std::function<void(TakDbConn&)> task) {
    if (info.peer.empty()) info.peer = std::string(TakLogPeerScope::current());
    return m_queue.offer(id, std::move(info), onThis(std::move(task)));
}

void TakDbConn::stopTaskById(uint64_t id) { m_queue.dropById(id); }

TakStatus TakDbConn::sycProcessReq(const std::function<void()>&& task, int timeout) {
    // The caller runs the closure itself: it would wait for it to end in any case (the closure
    // may refer to its locals), so a thread of its own would only hold the handle lock for it.
    auto const start = Clock::now();
    {
        // Recursive: from one of this connection's tasks the worker holds it already.
        std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
        try {
            if (task) task();
        } catch (const std::exception& e) {
            TAK_LOG_ERROR("db task failed:" << TakPeerText(e.what()));
        } catch (...) {
            TAK_LOG_ERROR("db task failed");
        }
    }
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (took <= std::chrono::milliseconds(timeout)) {
        TAK_LOG_DEBUG("Req ready");
        return TakStatus::success();
    }
    TAK_LOG_DEBUG("Timeout ");
    return TakStatus::timedOut("took ms: " + std::to_string(took.count()) +
                               ", allowed: " + std::to_string(timeout));
}

// ---- the worker ---------------------------------------------------------------------------

void TakDbConn::startWorker() {
    // The worker holds the connection until it ends (see stop()).
    m_queue.start(*this, shared_from_this());
}

void TakDbConn::requestStop(Clock::time_point deadline) { m_queue.requestStop(deadline); }

bool TakDbConn::stop(Clock::time_point deadline) { return m_queue.stop(deadline); }

void TakDbConn::idle() {
    if (m_connected) {
        m_backoff = std::chrono::milliseconds(0);
        pingIfIdle();
        return;
    }
    auto const now = Clock::now();
    if (now < m_nextAttempt) return;
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
        ok = m_connected || reconnectLocked();
    }
    if (ok) {
        m_backoff = std::chrono::milliseconds(0);
        return;
    }
    m_backoff = m_backoff.count() == 0 ? kFirstBackoff : std::min(m_backoff * 2, kMaxBackoff);
    m_nextAttempt = now + m_backoff;
}

void TakDbConn::pingIfIdle() {
    auto const now = Clock::now();
    if (now < m_nextPing) return;
    m_nextPing = now + kPingInterval;
    std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
    if (!m_connected || m_mysql == nullptr) return;
    if (mysql_ping(m_mysql) == 0) return;
    // The server has gone (or the connection is otherwise unusable): reconnect in the
    // background from now on.
    std::string const error = errorText(m_mysql);
    markLost(error.c_str());
}

void TakDbConn::afterTask() {
    m_nextPing = Clock::now() + kPingInterval;  // the task has just used the connection
}

bool TakDbConn::waitAfterConflict(int conflictsInARow) {
    if (conflictsInARow >= kMaxConflictReruns) return false;
    // Up to 5 ms after the first conflict, doubling to at most 200 ms, drawn evenly.
    thread_local std::minstd_rand random(std::random_device{}());
    int const ceiling = std::min(200, 5 << std::min(conflictsInARow - 1, 6));
    std::chrono::milliseconds const delay(std::uniform_int_distribution<int>(1, ceiling)(random));
    return !m_queue.stopDeadlinePassed(delay);
}

bool TakDbConn::waitForConnection() {
    // With back-off, without the handle lock.
    auto delay = kFirstBackoff;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
            if (m_connected || reconnectLocked()) return true;
        }
        TAK_SYNC_POINT("TakDbConn::runTask:waitForConnection");
        if (m_queue.stopDeadlinePassed(delay)) return false;
        delay = std::min(delay * 2, kMaxBackoff);
    }
}

void TakDbConn::runGuarded(Task& task) {
    try {
        TakLogPeerScope peer(task.info.peer);
        task.fn();
    } catch (const std::exception& e) {
        TAK_LOG_PEER_ERROR(task.info.peer,
                           "db task failed:" << TakPeerText(e.what()) << "task:" << task.info.label
                                             << "peer:" << TakPeerText(task.info.peer));
    } catch (...) {
        TAK_LOG_PEER_ERROR(task.info.peer, "db task failed"
                                               << "task:" << task.info.label
                                               << "peer:" << TakPeerText(task.info.peer));
    }
}

TakDbTaskQueue::EOutcome TakDbConn::runTask(Task& task) {
    int conflicts = 0;
    for (int attempt = 1;; ++attempt) {
        TAK_SYNC_POINT("TakDbConn::runTask:start");
        if (!waitForConnection()) return TakDbTaskQueue::EOutcome::NotRun;

        bool lost = false;
        bool ran = false;
        bool refused = false;
        bool conflict = false;
        int commitsBeforeLoss = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
            if (m_connected) {
                ran = true;
                (void)takeRunFlags();
                m_taskCommits = 0;
                m_taskLabel = task.info.label;
                t_taskConn = this;
                runGuarded(task);
                t_taskConn = nullptr;
                STRunFlags const flags = takeRunFlags();
                lost = flags.lost;
                refused = flags.refused;
                conflict = flags.conflict;
                commitsBeforeLoss = m_taskCommits;
                // Undo whatever the cut-off transaction left on the handle.
                // Nothing to report when that fails: the connection is gone already.
                if (lost && m_mysql) (void)mysql_rollback(m_mysql);
            } else {
                lost = true;  // a direct call found the connection gone meanwhile
                --attempt;    // the task did not run
            }
        }
        if (!lost) {
            if (attempt > 1) TAK_LOG_DEBUG("db task done after reconnect:" << m_dbName);
            return TakDbTaskQueue::EOutcome::Done;
        }
        if (conflict && !refused) {
            --attempt;  // not the task's fault
            // Not an outage: the connection stays open and the task runs again shortly.
            TAK_LOG_WARN("db task rolled back by the server to resolve a conflict, run again:"
                         << m_dbName << task.info.label << "attempt:" << ++conflicts);
            if (!waitAfterConflict(conflicts)) {
                reportDropped(task, false, conflicts);
                return TakDbTaskQueue::EOutcome::Dropped;
            }
            m_figures.taskReruns.add();
            continue;
        }
        if (refused || attempt >= kMaxTaskAttempts) {
            reportDropped(task, refused, attempt);
            return TakDbTaskQueue::EOutcome::Dropped;
        }
        if (ran) m_figures.taskReruns.add();
        if (commitsBeforeLoss > 0) {
            TAK_LOG_WARN("db task lost its connection after commits:"
                         << commitsBeforeLoss << "its rerun repeats them:" << m_dbName);
        }
    }
}

TakDbConn::STRunFlags TakDbConn::takeRunFlags() {
    STRunFlags const flags{m_taskLost, m_taskRefused, m_taskConflict};
    m_taskLost = false;
    m_taskRefused = false;
    m_taskConflict = false;
    return flags;
}

void TakDbConn::reportDropped(const Task& task, bool refused, int attempts) {
    m_figures.tasksDropped.add();
    if (refused) {
        TAK_LOG_PEER_ERROR(task.info.peer,
                           "db task dropped, the server refused its data as too large:"
                               << m_dbName << task.info.label << "bytes:" << task.info.bytes
                               << "max_allowed_packet:" << m_maxAllowedPacket.load()
                               << "peer:" << TakPeerText(task.info.peer));
    } else {
        TAK_LOG_PEER_ERROR(task.info.peer, "db task dropped after attempts:"
                                               << attempts << m_dbName << task.info.label
                                               << "bytes:" << task.info.bytes
                                               << "peer:" << TakPeerText(task.info.peer));
    }
}

void TakDbConn::runBatch(std::vector<Task>& tasks,
                         std::vector<TakDbTaskQueue::EOutcome>& outcomes) {
    using EOutcome = TakDbTaskQueue::EOutcome;
    auto const outcomeOf = [](ETransactionEnd end) {
        return end == ETransactionEnd::Done     ? EOutcome::Done
               : end == ETransactionEnd::NotRun ? EOutcome::NotRun
                                                : EOutcome::Dropped;
    };
    ETransactionEnd const together = runTransaction(tasks.data(), tasks.size());
    if (together != ETransactionEnd::Split) {
        std::fill(outcomes.begin(), outcomes.end(), outcomeOf(together));
        return;
    }
    TAK_LOG_WARN("db batch not written together, its tasks run one at a time:"
                 << m_dbName << tasks.front().info.batch << "tasks:" << tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
        outcomes[i] = outcomeOf(runTransaction(&tasks[i], 1));
        if (outcomes[i] == EOutcome::NotRun) return;  // this one and those after it wait
    }
}

bool TakDbConn::commitTransaction() {
    static const std::string kWhat = "commit";
    if (m_taskLost || !m_connected) {
        m_taskLost = true;
        return false;
    }
    if (mysql_commit(m_mysql) == 0) return true;
    // A lost connection or a conflict marks the batch to run again; anything else is logged.
    bool reconnected = true;  // a retry on a new connection would commit nothing
    TakStatus status;
    (void)failed(ECall::Commit, kWhat, &reconnected, &status);
    return false;
}

TakDbConn::ETransactionEnd TakDbConn::runTransaction(Task* tasks, size_t count) {
    Task& first = tasks[0];
    int conflicts = 0;
    for (int attempt = 1;; ++attempt) {
        TAK_SYNC_POINT("TakDbConn::runTask:start");
        if (!waitForConnection()) return ETransactionEnd::NotRun;

        bool lost = false;
        bool ran = false;
        bool refused = false;
        bool conflict = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_dbMutex);
            if (m_connected) {
                ran = true;
                TakDbTransaction transaction;
                (void)takeRunFlags();
                m_taskCommits = 0;
                m_transaction = &transaction;
                t_taskConn = this;
                for (size_t i = 0; i < count && !m_taskLost; ++i) {
                    // Once the connection is lost the tasks after would fail quietly: the whole
                    // batch runs again.
                    TAK_SYNC_POINT("TakDbConn::runBatch:task");
                    m_taskLabel = tasks[i].info.label;
                    transaction.setPeer(tasks[i].info.peer);
                    runGuarded(tasks[i]);
                }
                m_transaction = nullptr;
                bool const committed = commitTransaction();
                t_taskConn = nullptr;
                STRunFlags const flags = takeRunFlags();
                lost = flags.lost;
                refused = flags.refused;
                conflict = flags.conflict;
                // Undo whatever the cut-off or failed transaction left on the handle. Nothing to
                // report when that fails: the connection is gone already.
                if (!committed && m_mysql) (void)mysql_rollback(m_mysql);
                transaction.ended(committed);
            } else {
                lost = true;  // a direct call found the connection gone meanwhile
                --attempt;    // the batch did not run
            }
        }
        if (!lost) {
            if (attempt > 1) TAK_LOG_DEBUG("db batch done after reconnect:" << m_dbName);
            return ETransactionEnd::Done;
        }
        if (conflict && !refused) {
            --attempt;  // not the batch's fault
            // Not an outage: the connection stays open and the batch runs again shortly.
            TAK_LOG_WARN("db task rolled back by the server to resolve a conflict, run again:"
                         << m_dbName << first.info.label << "attempt:" << ++conflicts
                         << "tasks:" << count);
            if (!waitAfterConflict(conflicts)) {
                if (count > 1) return ETransactionEnd::Split;
                reportDropped(first, false, conflicts);
                return ETransactionEnd::Dropped;
            }
            m_figures.taskReruns.add(count);
            continue;
        }
        if (refused || attempt >= kMaxTaskAttempts) {
            if (count > 1) return ETransactionEnd::Split;
            reportDropped(first, refused, attempt);
            return ETransactionEnd::Dropped;
        }
        if (ran) m_figures.taskReruns.add(count);
    }
}
