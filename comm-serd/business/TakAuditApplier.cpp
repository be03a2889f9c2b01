#include "comm-serd/business/TakAuditApplier.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/business/TakBsAuditInfo.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"
#include "comm-serd/db/TakDbResult.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLogLimit.h"

namespace {

const char* const kMarkSql =
    "insert into spool_applied (spoolId, appliedSeq) values (?, ?) "
    "on duplicate key update appliedSeq = values(appliedSeq)";

}  // namespace

TakAuditApplier::TakAuditApplier(std::shared_ptr<TakDbConn> conn, std::weak_ptr<TakSpool> spool,
                                 std::string spoolId)
    : m_conn(std::move(conn)), m_spool(std::move(spool)), m_spoolId(std::move(spoolId)) {}

void TakAuditApplier::take(std::vector<TakSpool::STRecord>&& records) {
    auto conn = m_conn.lock();
    auto spool = m_spool.lock();
    if (!conn || !spool || records.empty()) return;  // going: the records stay for the next start
    STDbTaskInfo info;
    info.label = "spool";
    std::vector<uint64_t> seqs;
    for (const auto& record : records) {
        info.bytes += record.data.size() + record.mac.size();
        seqs.push_back(record.seq);
    }
    info.replaceable = true;  // kept in the spool
    std::weak_ptr<TakSpool> weakSpool = m_spool;
    info.finished = [weakSpool, seqs = std::move(seqs)](bool stored) {
        auto s = weakSpool.lock();
        if (!s) return;
        for (uint64_t seq : seqs) s->applied(seq, stored);
    };
    auto self = shared_from_this();
    conn->processReq(kTaskId, std::move(info), [self, records = std::move(records)](TakDbConn& c) {
        self->apply(c, records);
    });
}

void TakAuditApplier::apply(TakDbConn& conn, const std::vector<TakSpool::STRecord>& records) {
    if (!m_applied) {
        // A failure is logged by the connection; a lost connection reruns the task, and a
        // server that has no spool_applied table still gets the records (once, unless a loss
        // repeats them).
        auto result = conn.executeQuery("select appliedSeq from spool_applied where spoolId = '" +
                                        conn.escapeString(m_spoolId) + "'");
        if (result) {
            m_applied = result->rowCount() == 0
                            ? 0
                            : std::strtoull(result->getString("appliedSeq").c_str(), nullptr, 10);
        }
    }
    std::optional<uint64_t> const before = m_applied;
    // Unknown until this transaction is known to be committed.
    m_applied.reset();

    std::vector<TakBsAuditInfo::STStored> stored;
    uint64_t last = 0;
    for (const auto& record : records) {
        if (before && record.seq <= *before) {
            TAK_LOG_DEBUG("spool record stored before, skipped:" << record.seq);
            continue;
        }
        auto const type = static_cast<Tak::PolicyNotify::EAuditUpType>(record.type);
        // The records of this upload, its failed statements among them, are its device's: its
        // agent's address is not kept in the spool.
        std::string const device = TakNanolog::devicePeer(record.mac);
        TakNanolog::TakLogPeerScope peer(device);
        if (record.kind == TakSpoolFormat::EKind::Reset) {
            TakBsAuditInfo::storeReset(conn, type, record.mac, false);
        } else {
            stored.push_back(
                TakBsAuditInfo::storeUpload(conn, type, record.mac, record.data, false));
        }
        last = record.seq;
    }
    if (last == 0) {
        m_applied = before;
        return;
    }
    TakDbPreStatement mark;
    mark.init(conn, kMarkSql).ignoreError();  // a failure shows in the execution
    std::string spoolId = m_spoolId;
    auto seq = static_cast<long long>(last);
    mark.setParam(0, spoolId);
    mark.setParam(1, seq);
    TakStatus const marked = mark.executeUpdate();
    // The rows and the mark, durable together.
    TakStatus const committed = conn.commit();
    mark.committedElsewhere();
    if (!committed.ok()) return;  // logged; a lost connection runs the task again
    if (marked.ok()) m_applied = last;
    for (const auto& figures : stored) figures.count();
}
