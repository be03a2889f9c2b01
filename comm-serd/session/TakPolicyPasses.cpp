#include "comm-serd/session/TakPolicyPasses.h"

#include "Tak.Business.pb.h"
#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/business/TakDeviceStore.h"
#include "comm-serd/business/TakNodeStore.h"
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
    // In a cluster the other nodes are told by the pass that serves this call.
    m_askQueued = true;
    if (m_passQueued.exchange(true)) {
        TakSessionFigures::instance().policyPassesMerged.add();
        return;
    }
    queuePass();
}

void TakPolicyPasses::queuePass() {
    std::weak_ptr<TakPolicyPasses> weakSelf = weak_from_this();
    m_loopThread.loop().runInLoop([weakSelf] {
        if (auto self = weakSelf.lock()) self->startQueuedPass();
    });
}

void TakPolicyPasses::joinCluster(STCluster cluster) {
    std::weak_ptr<TakPolicyPasses> weakSelf = weak_from_this();
    m_loopThread.loop().runInLoop([weakSelf, cluster = std::move(cluster)]() mutable {
        auto self = weakSelf.lock();
        if (!self || self->m_watch) return;
        self->m_watch.emplace(std::move(cluster));
        self->watchAsks();
    });
}

void TakPolicyPasses::countAsk() {
    const STCluster& cluster = m_watch->cluster;
    if (!cluster.watch) return;
    // On the cluster connection's worker, which waits for the server while it is away: the
    // count is not lost, and the policy thread never waits for it. Of no use once the node
    // stops (its connection stopped): then nothing is queued.
    (void)cluster.watch->offerReq(0, STDbTaskInfo("comm_serd_node", 0, true),
                                  [node = cluster.nodeId](TakDbConn& conn) {
                                      // A failure is logged by the connection; the other nodes
                                      // then see the next call.
                                      TakNodeStore(conn).countPolicyAsk(node).ignoreError();
                                  });
}

void TakPolicyPasses::watchAsks() {
    std::weak_ptr<TakPolicyPasses> weakSelf = weak_from_this();
    m_loopThread.loop().setTimer(static_cast<uint32_t>(kAskPoll.count()), [weakSelf](TakTimerID) {
        if (auto self = weakSelf.lock()) self->watchAsks();
    });
    const STCluster& cluster = m_watch->cluster;
    if (!cluster.watch || m_watch->looking) return;  // the last look has not come back yet
    m_watch->looking = true;
    // Read on the cluster connection's worker (no storm of registrations in front of it),
    // weighed back here.
    bool const queued = cluster.watch->offerReq(
        0, STDbTaskInfo("comm_serd_node", 0, true),
        [weakSelf, node = cluster.nodeId, timeout = cluster.nodeTimeoutSeconds](TakDbConn& conn) {
            auto asks = TakNodeStore(conn).otherNodesPolicyAsks(node, timeout);
            auto self = weakSelf.lock();
            if (!self) return;
            self->m_loopThread.loop().runInLoop([weakSelf, asks = std::move(asks)] {
                if (auto self = weakSelf.lock()) self->weighAsks(asks);
            });
        });
    if (!queued) m_watch->looking = false;
}

void TakPolicyPasses::weighAsks(const std::optional<std::vector<TakNodeStore::STNode>>& asks) {
    STWatch& watch = *m_watch;
    watch.looking = false;
    if (!asks) return;  // logged by the connection; the next look reads them again
    bool asked = false;
    for (const TakNodeStore::STNode& node : *asks) {
        auto const seen = watch.seen.find(node.id);
        if (seen == watch.seen.end()) {
            // A node first seen: what it counted before this node's first look is old.
            asked = asked || (watch.looked && node.policyAsks > 0);
        } else if (seen->second.first != node.startedAt) {
            asked = asked || node.policyAsks > 0;  // started again: its count began at 0
        } else {
            asked = asked || node.policyAsks > seen->second.second;
        }
        watch.seen[node.id] = {node.startedAt, node.policyAsks};
    }
    if (!watch.looked) {
        TAK_LOG_INFO("policy calls at the other cluster nodes watched, live nodes:"
                     << static_cast<uint64_t>(asks->size()));
    }
    watch.looked = true;
    if (!asked) return;
    TakSessionFigures::instance().policyPassesForNodes.add();
    if (!m_passQueued.exchange(true)) queuePass();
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
    if (m_watch && m_askQueued.exchange(false)) countAsk();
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
    auto rows = m_watch ? TakPolicyStore(*conn).rowsToHandOut(m_watch->cluster.nodeId)
                        : TakPolicyStore(*conn).pendingRows();
    if (!rows || rows->rowCount() == 0) return;

    // The rows whose second runs from this pass: alone, those sent to a session; in a cluster,
    // every row this node handed out (its hand-out ends whatever it pushed).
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
    // A row other nodes have handed out (in a cluster) is this node's to finish, with or
    // without a host to offer it to.
    bool const othersHandedOut = m_watch && row.getInt("processState") == 1;
    if (!hosts && !othersHandedOut) return ERowOutcome::NoHost;  // stays pending

    std::vector<std::shared_ptr<TakBaseSession>> sessions;
    if (hosts && !hosts->empty()) sessions = m_sessionsWithMac(*hosts);

    // Handed out before it is pushed: an agent's error may come back at once, and counts only
    // for a row handed out. Only a pending row is handed out: an error an agent already
    // reported (3) stays. A failure is logged by the connection: the row stays pending, the
    // pushes still go, and the next pass offers it again.
    TakPolicyStore(*conn).markHandedOut(id).ignoreError();
    if (m_watch) {
        // This node's hand-out, whatever it finds to push to; its second runs whatever it
        // pushed. A failure is logged by the connection: the next pass offers the row again.
        TakPolicyStore(*conn)
            .recordHandOut(id, m_watch->cluster.nodeId, static_cast<int>(sessions.size()))
            .ignoreError();
        sentIds.insert(id);
    }
    if (!hosts) return ERowOutcome::NoHost;

    bool sent = false;
    if (!sessions.empty()) {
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

        for (const auto& session : sessions) {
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
        if (m_watch) {
            // Done here; done everywhere once every node is (or, for a node that dies, at a
            // heartbeat after its death).
            if (policies.markNodeDone(id, m_watch->cluster.nodeId).ok())
                policies.completeHandedOut(m_watch->cluster.nodeTimeoutSeconds, id).ignoreError();
            continue;
        }
        // A failure is logged by the connection: the row stays handed out; the others go on.
        policies.markDone(id).ignoreError();
    }
}
