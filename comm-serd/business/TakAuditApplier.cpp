#include "comm-serd/business/TakAuditApplier.h"

#include <cstdlib>
#include <utility>

#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/business/TakBsAuditInfo.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"
#include "comm-serd/db/TakDbResult.h"
#include "log/TakNanolog.h"

namespace {

const char* const kMarkSql =
    "insert into spool_applied (spoolId, appliedSeq) values (?, ?) "
    "on duplicate key update appliedSeq = values(appliedSeq)";

}  // namespace

TakAuditApplier::TakAuditApplier(std::shared_ptr<TakDbConn> conn, std::weak_ptr<TakSpool> spool,
                                 std::string spoolId)
    : m_conn(std::move(conn)), m_spool(std::move(spool)), m_spoolId(std::move(spoolId)) {}

void TakAuditApplier::take(TakSpool::STRecord&& record) {
    auto conn = m_conn.lock();
    auto spool = m_spool.lock();
    if (!conn || !spool) return;  // the daemon is going: the record stays for the next start
    uint64_t const seq = record.seq;
    STDbTaskInfo info;
    info.label = "spool";
    info.bytes = record.data.size() + record.mac.size();
    info.replaceable = true;  // kept in the spool
    std::weak_ptr<TakSpool> weakSpool = m_spool;
    info.finished = [weakSpool, seq](bool stored) {
        if (auto s = weakSpool.lock()) s->applied(seq, stored);
    };
    std::weak_ptr<TakDbConn> weakConn = conn;
    auto self = shared_from_this();
    conn->processReq(kTaskId, std::move(info), [self, weakConn, record = std::move(record)] {
        // The worker keeps its connection alive while a task runs.
        if (auto c = weakConn.lock()) (void)self->apply(*c, record);
    });
}

bool TakAuditApplier::apply(TakDbConn& conn, const TakSpool::STRecord& record) {
    if (!m_applied) {
        // A failure is logged by the connection; a lost connection reruns the task, and a
        // server that has no spool_applied table still gets the record (once, unless a loss
        // repeats it).
        auto result = conn.executeQuery("select appliedSeq from spool_applied where spoolId = '" +
                                        conn.escapeString(m_spoolId) + "'");
        if (result) {
            m_applied = result->rowCount() == 0
                            ? 0
                            : std::strtoull(result->getString("appliedSeq").c_str(), nullptr, 10);
        }
    }
    if (m_applied && record.seq <= *m_applied) {
        TAK_LOG_DEBUG("spool record stored before, skipped:" << record.seq);
        return false;
    }
    // Unknown until this record's transaction is known to be committed.
    m_applied.reset();

    TakDbPreStatement mark;
    mark.init(conn, kMarkSql).ignoreError();  // a failure shows in the execution
    std::string spoolId = m_spoolId;
    auto seq = static_cast<long long>(record.seq);
    mark.setParam(0, spoolId);
    mark.setParam(1, seq);
    TakStatus const marked = mark.executeUpdate();

    auto const type = static_cast<Tak::PolicyNotify::EAuditUpType>(record.type);
    if (record.kind == TakSpoolFormat::EKind::Reset) {
        TakBsAuditInfo::storeReset(conn, type, record.mac);
    } else {
        TakBsAuditInfo::storeUpload(conn, type, record.mac, record.data);
    }
    // The rows' commit (if they had one) took the mark with it; this commits the mark of a
    // record that stored no row.
    TakStatus const committed = mark.commit();
    if (marked.ok() && committed.ok()) m_applied = record.seq;
    return true;
}
