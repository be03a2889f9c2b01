/*
 * Turns an agent's audit uploads and reset requests into stored rows. Each request is parsed,
 * checked for a known table and for the session's own MAC, and then handed to keep, which appends
 * it to the spool or, without one, queues a task on the audit connection. The static storeUpload
 * and storeReset run inside worker tasks. storeSecLog and storeSystemLog bind each record or line
 * into a batch insert and return an STStored, which is counted only once committed. The Answer
 * travels by reference with the request, and processRequest runs whatever keep did not take. close
 * sets m_closed and takes m_dbConn under m_mutex, so later requests and connection lookups get
 * nothing.
 */
#include "comm-serd/business/TakBsAuditInfo.h"

#include <chrono>

#include "comm-serd/business/TakAuditStore.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakSecLogRows.h"
#include "comm-serd/business/TakSystemLogRows.h"
#include "comm-serd/db/TakDbBatchInsert.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

using Tak::PolicyNotify::EAuditUpType;

namespace {

// Counts an upload's bytes as waiting for as long as its task exists (run or dropped).
class WaitingUpload {
public:
    // The gauge rises here and falls in the destructor, so the bytes count for as long as this
    // object lives. In queueDirectly that is until the task's lambda, which holds the only shared
    // pointer to it, is destroyed.
    WaitingUpload(std::shared_ptr<std::atomic<uint64_t>> gauge, uint64_t bytes)
        : m_gauge(std::move(gauge)), m_bytes(bytes) {
        if (m_gauge) *m_gauge += m_bytes;
    }
    ~WaitingUpload() {
        if (m_gauge) *m_gauge -= m_bytes;
    }
    // A copy would lower the gauge a second time for a single raise.
    WaitingUpload(const WaitingUpload&) = delete;
    WaitingUpload& operator=(const WaitingUpload&) = delete;

private:
    std::shared_ptr<std::atomic<uint64_t>> m_gauge;
    uint64_t m_bytes;
};

}  // namespace

TakBsAuditInfo::TakBsAuditInfo(uint64_t id, std::string peerAddr,
                               std::map<EAuditUpType, std::string> tableNames,
                               std::shared_ptr<TakDbConn> db,
                               std::shared_ptr<TakReportedMacs> ownMacs,
                               std::shared_ptr<std::atomic<uint64_t>> waitingBytes,
                               std::shared_ptr<TakSpool> spool)
    : m_peerAddr(std::move(peerAddr)),
      m_tableNames(std::move(tableNames)),
      m_ownMacs(std::move(ownMacs)),
      m_waitingBytes(std::move(waitingBytes)),
      m_spool(std::move(spool)) {
    // m_id and m_dbConn belong to the base class, so they are assigned in the body instead of the
    // initializer list.
    m_id = id;
    m_dbConn = std::move(db);
    // processBs has no one to answer, so its handlers pass an empty Answer; appending or queueing
    // then runs nothing when the request is stored.
    m_handlers[Tak::ComDefine::policy_auditUp] = [this](const std::string& data) {
        Answer none;
        processAuditUpload(data, none);
    };
    m_handlers[Tak::ComDefine::policy_auditReset] = [this](const std::string& data) {
        Answer none;
        processReset(data, none);
    };
}

TakBsAuditInfo::~TakBsAuditInfo() = default;

void TakBsAuditInfo::processBs(const Tak::Business::Businessdata& bs) { runHandler(bs); }

// The answer is passed by reference down to keep, which either moves it into the spool or runs it,
// and then leaves it null. It is still set after the switch for an unknown command, a type with no
// table, a foreign MAC, an empty log or a closed session.
void TakBsAuditInfo::processRequest(const Tak::Business::Businessdata& bs, Answer answer) {
    switch (bs.moduledata().ncommandid()) {
        case Tak::ComDefine::policy_auditUp:
            if (answer) {
                // Its latency is its answer's, whenever that comes.
                answer = [answer = std::move(answer), start = std::chrono::steady_clock::now()] {
                    auto const took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start);
                    TakBsFigures::instance().uploadAnswer.observe(
                        static_cast<uint64_t>(took.count()));
                    answer();
                };
            }
            processAuditUpload(bs.moduledata().commanddata(), answer);
            break;
        case Tak::ComDefine::policy_auditReset:
            processReset(bs.moduledata().commanddata(), answer);
            break;
        default:
            break;
    }
    // Whatever was not kept for later is answered now.
    if (answer) answer();
}

// The pointer stays valid for the service's lifetime, because m_tableNames is const and never
// changes.
const std::string* TakBsAuditInfo::tableOf(EAuditUpType type) const {
    auto it = m_tableNames.find(type);
    return it == m_tableNames.end() ? nullptr : &it->second;
}

// m_closed is read under m_mutex, the same lock close() sets it under.
bool TakBsAuditInfo::closed() {
    TakLockGuard lock(m_mutex);
    if (m_closed) TAK_LOG_DEBUG("audit request after close dropped, session:" << m_id);
    return m_closed;
}

// closed() is checked first, so a closed session is not counted as having no database. The pointer
// is copied under the lock so that close() letting go of m_dbConn cannot free the connection while
// it is in use. Resets count in uploadsNoDatabase too.
std::shared_ptr<TakDbConn> TakBsAuditInfo::connection() {
    std::shared_ptr<TakDbConn> conn;
    if (closed()) return nullptr;
    {
        TakLockGuard lock(m_mutex);
        conn = m_dbConn;
    }
    if (!conn) {
        TakBsFigures::instance().uploadsNoDatabase.add();
        reportNoDatabase(g_strAuditDbName);
    }
    return conn;
}

bool TakBsAuditInfo::ownMac(const char* what, const std::string& mac) {
    // With m_ownMacs null, every MAC counts as foreign. The uploadsForeignMac figure also counts
    // rejected resets.
    if (m_ownMacs && m_ownMacs->contains(mac)) return true;
    TAK_LOG_PEER_WARN(m_peerAddr, what << "dropped, the MAC is not this session's device: peer:"
                                       << m_peerAddr << "mac:" << TakPeerText(mac));
    TakBsFigures::instance().uploadsForeignMac.add();
    return false;
}

void TakBsAuditInfo::processAuditUpload(const std::string& data, Answer& answer) {
    // A missing type reads as auditUpType_unkonw, which has no table.
    Tak::PolicyNotify::AuditContentUpReq request;
    // The checks below run in order: type, then MAC, then empty log. Each early return leaves the
    // answer set, so processRequest answers it.
    request.ParsePartialFromString(data);
    const std::string* table = tableOf(request.ntype());
    if (table == nullptr) {
        TAK_LOG_PEER_WARN(m_peerAddr, "audit upload skipped, its type has no table:"
                                          << static_cast<int>(request.ntype())
                                          << "mac:" << TakPeerText(request.strmac())
                                          << "peer:" << m_peerAddr);
        TakBsFigures::instance().uploadsUnknownType.add();
        return;
    }
    if (!ownMac("audit upload", request.strmac())) return;
    if (request.bylogdata().empty()) {
        TAK_LOG_DEBUG("log size is empty");
        return;  // nothing to store, nothing to keep
    }
    // The log bytes are moved out of the parsed request instead of copied. The table's uploads
    // figure rises only when keep took the request.
    if (keep(TakSpoolFormat::EKind::Upload, request.ntype(), *table, request.strmac(),
             std::move(*request.mutable_bylogdata()), answer)) {
        TakBsFigures::instance().table(*table).uploads.add();
    }
}

void TakBsAuditInfo::processReset(const std::string& data, Answer& answer) {
    Tak::PolicyNotify::AuditLogResetReq request;
    request.ParsePartialFromString(data);
    const std::string* table = tableOf(request.ntype());
    if (table == nullptr) {
        TAK_LOG_PEER_WARN(m_peerAddr, "audit reset skipped, its type has no table:"
                                          << static_cast<int>(request.ntype())
                                          << "mac:" << TakPeerText(request.strmac())
                                          << "peer:" << m_peerAddr);
        return;
    }
    if (!ownMac("audit reset", request.strmac())) return;
    TAK_LOG_DEBUG("processReset:" << *table);
    // A reset carries no data, so an empty string is kept.
    if (keep(TakSpoolFormat::EKind::Reset, request.ntype(), *table, request.strmac(), std::string(),
             answer)) {
        TakBsFigures::instance().table(*table).resets.add();
    }
}

bool TakBsAuditInfo::keep(TakSpoolFormat::EKind kind, EAuditUpType type, const std::string& table,
                          const std::string& mac, std::string data, Answer& answer) {
    // A closed session stores nothing, so false leaves the answer to processRequest.
    if (closed()) return false;
    if (!m_spool) return queueDirectly(kind, type, table, mac, std::move(data), answer);
    bool const reset = kind == TakSpoolFormat::EKind::Reset;
    // The same reset again, with nothing appended since (by any session) and the first not yet
    // stored: it would delete nothing the first does not, so it joins the first.
    if (reset && m_lastReset && m_lastReset->type == type && m_lastReset->mac == mac &&
        m_spool->joinLast(m_lastReset->seq, answer)) {
        // Cleared so processRequest does not answer it a second time.
        answer = nullptr;
        TakBsFigures::instance().resetsMerged.add();
        return true;
    }
    uint64_t const seq =
        m_spool->append(kind, type, mac, std::move(data), m_waitingBytes, std::move(answer));
    // A moved-from std::function is in a valid but unspecified state, so it is nulled to keep
    // processRequest from running it.
    answer = nullptr;
    if (reset) {
        m_lastReset = LastReset{type, mac, seq};
    } else {
        // An upload kept after a reset may add rows that a later reset must delete, so that later
        // reset cannot join the earlier one.
        m_lastReset.reset();
    }
    return true;
}

bool TakBsAuditInfo::queueDirectly(TakSpoolFormat::EKind kind, EAuditUpType type,
                                   const std::string& table, const std::string& mac,
                                   std::string data, Answer& answer) {
    auto conn = connection();
    if (!conn) return false;
    // Shared with the task's lambda, so the waiting bytes stay counted until the task is run or
    // dropped.
    auto waiting = std::make_shared<WaitingUpload>(m_waitingBytes, data.size());
    // Queued under task id m_id, so close()'s stopTaskById drops these tasks while they are still
    // waiting.
    conn->processReq(m_id, STDbTaskInfo{table, data.size()},
                     [kind, type, mac, data = std::move(data), waiting](TakDbConn& c) {
                         if (kind == TakSpoolFormat::EKind::Reset) {
                             storeReset(c, type, mac);
                         } else {
                             storeUpload(c, type, mac, data);
                         }
                     });
    // Answered once queued, as there is nothing to keep it in.
    if (answer) answer();
    answer = nullptr;
    return true;
}

void TakBsAuditInfo::STStored::count() const {
    // A default STStored (unknown type, failed prepare or failed commit) has no figures and counts
    // nothing.
    if (figures == nullptr) return;
    figures->rowsStored.add(rows);
    for (size_t r = 0; r < skipped.size(); ++r) figures->linesSkipped[r].add(skipped[r]);
}

TakBsAuditInfo::STStored TakBsAuditInfo::storeUpload(TakDbConn& conn, EAuditUpType type,
                                                     const std::string& mac,
                                                     const std::string& logdata, bool commit) {
    // The server-wide table list is used because a static member has no session map.
    const auto& tables = takAuditTableNames();
    auto it = tables.find(type);
    // An unknown type returns an STStored with no figures, so the caller counts nothing.
    if (it == tables.end()) return {};
    TakBsFigures::STTableFigures& figures = TakBsFigures::instance().table(it->second);
    STStored const stored = type == Tak::PolicyNotify::auditUpType_secLog
                                ? storeSecLog(conn, figures, mac, logdata)
                                : storeSystemLog(conn, it->second, figures, mac, logdata);
    // Without commit, the applier counts the result after its own commit of the whole batch.
    if (!commit) return stored;
    // One commit for the whole upload; counted once durable (a task that lost its connection
    // runs again and counts then).
    if (stored.rows != 0 && !conn.commit().ok()) return {};
    stored.count();
    return {};
}

void TakBsAuditInfo::storeReset(TakDbConn& conn, EAuditUpType type, const std::string& mac,
                                bool commit) {
    const auto& tables = takAuditTableNames();
    auto it = tables.find(type);
    if (it == tables.end()) return;
    TakAuditStore store(conn);
    // Not ok: logged by the statement; a lost connection reruns the task. A reset the server
    // refused deleted nothing: the device's rows stay, as they would without the request.
    store.runReset(store.resetSql(it->second, mac), commit).ignoreError();
}

TakBsAuditInfo::STStored TakBsAuditInfo::storeSecLog(TakDbConn& conn,
                                                     TakBsFigures::STTableFigures& figures,
                                                     const std::string& mac,
                                                     const std::string& logdata) {
    // With no records, the empty STStored leaves figures null and nothing is counted.
    TakSecLogRows rows(logdata);
    if (rows.recordCount() == 0) return {};

    std::string macText = mac;  // bound by address, as the records' texts: alive until the end
    TakDbBatchInsert batch(conn, TakSecLogRows::kInsertHead, TakSecLogRows::kRowSql);
    // The batch is sized for every record. A failed prepare returns an empty STStored, so not even
    // skipped records are counted.
    if (!batch.prepare(rows.recordCount()).ok()) return {};  // logged by the statement
    int tooLarge = 0;
    for (int i = 0; i < rows.recordCount(); ++i) {
        rows.bindRecord(i, batch, macText);
        // addRow returning false is the case the warning below reports: a row larger than the
        // server's max_allowed_packet.
        if (!batch.addRow()) ++tooLarge;
    }
    // A failed record (logged) does not stop the others: it does not end the transaction.
    uint64_t const stored = batch.flush();
    if (tooLarge != 0) {
        TAK_LOG_PEER_WARN(
            TakNanolog::devicePeer(mac),
            "security-log records skipped, larger than the server's max_allowed_packet:"
                << "secureLog_record"
                << "records skipped:" << tooLarge << "mac:" << TakPeerText(mac));
    }
    STStored out;
    out.figures = &figures;
    out.rows = stored;
    out.skipped[TakBsFigures::kSkipTooLarge] = static_cast<uint64_t>(tooLarge);
    return out;
}

TakBsAuditInfo::STStored TakBsAuditInfo::storeSystemLog(TakDbConn& conn, const std::string& table,
                                                        TakBsFigures::STTableFigures& figures,
                                                        const std::string& mac,
                                                        const std::string& logdata) {
    STStored out;
    // figures is set first, so the early returns for an empty or item-less upload still count what
    // they skipped.
    out.figures = &figures;
    TakSystemLogRows rows(logdata);
    int const lines = rows.lineCount();
    if (lines == 0) {
        TAK_LOG_DEBUG("log size is empty");
        return out;
    }
    TAK_LOG_DEBUG(table << lines);

    if (rows.itemCount() == 0) {
        TAK_LOG_PEER_WARN(TakNanolog::devicePeer(mac),
                          "system-log upload skipped, its first line has no item:"
                              << table << "lines skipped:" << lines << "mac:" << TakPeerText(mac));
        // Example: an upload of 40 lines whose first line has no item gives skipped[kSkipNoItems]
        // = 40 and rows = 0.
        out.skipped[TakBsFigures::kSkipNoItems] = static_cast<uint64_t>(lines);
        return out;
    }
    std::string macText = mac;  // bound by address, as the lines' items: alive until the end
    TakDbBatchInsert batch(conn, TakSystemLogRows::insertHead(table), rows.rowSql());
    // Here, unlike the returns above, the empty STStored counts nothing at all.
    if (!batch.prepare(lines).ok()) return {};  // logged by the statement
    int tooLarge = 0;
    for (int i = 0; i < lines; ++i) {
        // Lines that bindLine does not judge Store are tallied in rows.counts(), not here.
        if (rows.bindLine(i, batch, macText) != TakSystemLogRows::Verdict::Store) continue;
        if (!batch.addRow()) ++tooLarge;
    }
    uint64_t const stored = batch.flush();
    const TakSystemLogRows::Counts& counts = rows.counts();
    if (counts.badFirstItem != 0) {
        TAK_LOG_PEER_WARN(TakNanolog::devicePeer(mac),
                          "system-log lines skipped, first item not a 64-bit decimal number:"
                              << table << "lines skipped:" << counts.badFirstItem
                              << "mac:" << TakPeerText(mac));
    }
    if (counts.tooShort != 0) {
        TAK_LOG_PEER_WARN(TakNanolog::devicePeer(mac),
                          "system-log lines skipped, fewer items than the first line:"
                              << table << "lines skipped:" << counts.tooShort
                              << "mac:" << TakPeerText(mac));
    }
    if (tooLarge != 0) {
        TAK_LOG_PEER_WARN(TakNanolog::devicePeer(mac),
                          "system-log lines skipped, larger than the server's max_allowed_packet:"
                              << table << "lines skipped:" << tooLarge
                              << "mac:" << TakPeerText(mac));
    }
    // Surplus lines are stored, and are only logged here, not added to skipped.
    if (counts.surplus != 0) {
        TAK_LOG_PEER_WARN(
            TakNanolog::devicePeer(mac),
            "system-log lines stored without their items beyond the first line's count:"
                << table << "lines:" << counts.surplus << "mac:" << TakPeerText(mac));
    }
    out.rows = stored;
    out.skipped[TakBsFigures::kSkipBadFirstItem] = static_cast<uint64_t>(counts.badFirstItem);
    out.skipped[TakBsFigures::kSkipTooFewItems] = static_cast<uint64_t>(counts.tooShort);
    out.skipped[TakBsFigures::kSkipTooLarge] = static_cast<uint64_t>(tooLarge);
    return out;
}

void TakBsAuditInfo::close() {
    std::shared_ptr<TakDbConn> conn;
    {
        // The flag is set and the connection taken under one lock, so any later connection() sees
        // the service closed or the pointer empty.
        TakLockGuard lock(m_mutex);
        m_closed = true;
        conn = std::move(m_dbConn);
        m_dbConn.reset();
    }
    // Runs outside the lock. Only tasks queued under m_id are stopped; spool records use the
    // applier's own task id and survive the session's close.
    if (conn) conn->stopTaskById(m_id);
    TAK_LOG_DEBUG("close");
}
