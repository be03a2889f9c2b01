#include "comm-serd/session/TakPolicyPasses.h"

#include "Tak.Business.pb.h"
#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/business/TakDeviceStore.h"
#include "comm-serd/business/TakPolicyStore.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/db/TakDbResult.h"
#include "comm-serd/session/TakSessionFigures.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

namespace ComDefine = Tak::ComDefine;

TakPolicyPasses::TakPolicyPasses(Connection connection, SessionsWithMac sessionsWithMac)
    : m_connection(std::move(connection)), m_sessionsWithMac(std::move(sessionsWithMac)) {
    m_loopThread.start(true);
}

TakPolicyPasses::~TakPolicyPasses() { m_loopThread.stop(true); }

void TakPolicyPasses::policyNotify() {
    TAK_LOG_DEBUG("notify policy");
    if (m_passQueued.exchange(true)) {
        TakSessionFigures::instance().policyPassesMerged.add();
        return;
    }
    std::weak_ptr<TakPolicyPasses> weakSelf = weak_from_this();
    m_loopThread.loop().runInLoop([weakSelf] {
        if (auto self = weakSelf.lock()) self->startQueuedPass();
    });
}

void TakPolicyPasses::startQueuedPass() {
    auto const now = std::chrono::steady_clock::now();
    if (now < m_nextPassAt) {
        auto const wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_nextPassAt - now).count() + 1;
        std::weak_ptr<TakPolicyPasses> weakSelf = weak_from_this();
        m_loopThread.loop().setTimer(static_cast<uint32_t>(wait), [weakSelf](TakTimerID) {
            if (auto self = weakSelf.lock()) self->startQueuedPass();
        });
        return;
    }
    m_nextPassAt = now + kPassSpacing;
    // From here on a request asks for the next pass: rows written meanwhile are not in this
    // one's look.
    m_passQueued = false;
    runPolicyPass();
}

void TakPolicyPasses::runPolicyPass() {
    // Two passes at the same time would both offer the same pending row.
    TakLockGuard passLock(m_passMutex);
    TakSessionFigures& metrics = TakSessionFigures::instance();
    metrics.policyPasses.add();
    auto conn = m_connection();
    if (!conn) {
        TAK_LOG_ERROR("policy pass: no connection to database" << g_strSecurityDbName);
        return;
    }
    auto rows = TakPolicyStore(*conn).pendingRows();
    if (!rows || rows->rowCount() == 0) return;

    std::set<int> sentIds;
    do {
        switch (sendPolicyRow(conn, *rows, sentIds)) {
            case ERowOutcome::Sent:
                metrics.policyRowsSent.add();
                break;
            case ERowOutcome::NoSession:
                metrics.policyRowsNoSession.add();
                break;
            case ERowOutcome::NoHost:
                metrics.policyRowsNoHost.add();
                break;
            case ERowOutcome::Invalid:
                metrics.policyRowsInvalid.add();
                break;
        }
    } while (rows->next());

    if (sentIds.empty()) return;
    std::weak_ptr<TakPolicyPasses> weakSelf = weak_from_this();
    m_loopThread.loop().setTimer(1000, [weakSelf, sentIds](TakTimerID) {
        if (auto self = weakSelf.lock()) self->timeout(sentIds);
    });
}

TakPolicyPasses::ERowOutcome TakPolicyPasses::sendPolicyRow(const std::shared_ptr<TakDbConn>& conn,
                                                            TakDbResult& row,
                                                            std::set<int>& sentIds) {
    if (row.isNull("id") || row.isNull("group_id") || row.isNull("dataType")) {
        TAK_LOG_ERROR("policy row skipped: id, group_id or dataType is NULL; id:"
                      << TakPeerText(row.getString("id")));
        return ERowOutcome::Invalid;
    }
    int const id = row.getInt("id");
    int const dataType = row.getInt("dataType");
    std::string const group = row.getString("group_id");
    TAK_LOG_DEBUG("process DataType:" << dataType);
    std::string const protoData = row.getBlob("protoData");
    TAK_LOG_DEBUG("blob data :" << static_cast<uint64_t>(protoData.size()));

    if (!ComDefine::ECmdType_IsValid(dataType)) {
        // Such a command cannot be placed in the message; the console learns why from the row.
        TAK_LOG_ERROR("policy row" << id << "has an invalid dataType" << dataType);
        // A failure is logged by the connection: the row stays pending, and the next pass
        // reports it again.
        TakPolicyStore(*conn).markInvalid(id).ignoreError();
        return ERowOutcome::Invalid;
    }

    auto hosts = TakDeviceStore(*conn).onlineMacsOfGroup(group);
    if (!hosts) return ERowOutcome::NoHost;  // stays pending

    // Handed out before it is pushed: an agent's error may come back at once, and counts only
    // for a row handed out. Only a pending row is handed out: an error an agent already
    // reported (3) stays. A failure is logged by the connection: the row stays pending, the
    // pushes still go, and the next pass offers it again.
    TakPolicyStore(*conn).markHandedOut(id).ignoreError();

    bool sent = false;
    std::vector<std::string> const& macs = *hosts;

    if (!macs.empty()) {
        Tak::PolicyNotify::BusinessPolicyDown down;
        down.set_nid(static_cast<uint32_t>(id));
        auto* policy = down.mutable_bsdata();
        policy->set_nmoduletype(ComDefine::Module_Policy);
        policy->mutable_moduledata()->set_ncommandid(static_cast<ComDefine::ECmdType>(dataType));
        policy->mutable_moduledata()->set_commanddata(protoData);
        Tak::Business::Businessdata business;
        business.set_nmoduletype(ComDefine::Module_Policy);
        business.mutable_moduledata()->set_ncommandid(ComDefine::policy_notify);
        business.mutable_moduledata()->set_commanddata(down.SerializeAsString());
        std::string const businessBytes = business.SerializeAsString();

        for (const auto& session : m_sessionsWithMac(macs)) {
            auto head = session->buildReqMsgHead(kPolicyTarget);
            head->set_bybusinessdata(businessBytes);
            // Before it is sent: the agent's error may come back at once.
            session->notePolicyPush(head->nseqid(), id);
            session->writeBody(head->SerializeAsString());
            sentIds.insert(id);
            sent = true;
        }
    }
    return sent ? ERowOutcome::Sent : ERowOutcome::NoSession;
}

void TakPolicyPasses::timeout(const std::set<int>& ids) {
    TAK_LOG_DEBUG("timeout");
    auto conn = m_connection();
    if (!conn) {
        TAK_LOG_ERROR("policy time-out: no connection to database" << g_strSecurityDbName);
        return;
    }
    TakPolicyStore policies(*conn);
    for (int id : ids) {
        // A failure is logged by the connection: the row stays handed out; the others go on.
        policies.markDone(id).ignoreError();
    }
}
