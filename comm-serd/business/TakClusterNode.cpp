#include "comm-serd/business/TakClusterNode.h"

#include <optional>
#include <vector>

#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakNodeStore.h"
#include "comm-serd/business/TakPolicyStore.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbTransaction.h"
#include "common/TakComUtil.h"
#include "common/TakLockGuard.h"
#include "common/TakUniqueLock.h"
#include "log/TakNanolog.h"

namespace {

// The batch key of the node's tasks: each runs in a transaction of its own.
constexpr const char* kNodeBatch = "comm_serd_node";
// The task id of the node's tasks: no session has it.
constexpr uint64_t kNodeTaskId = 0;

}  // namespace

TakClusterNode::TakClusterNode(STClusterSettings settings, std::shared_ptr<TakDbConn> security,
                               std::shared_ptr<TakDbConn> beats)
    : m_settings(std::move(settings)), m_security(std::move(security)), m_beats(std::move(beats)) {}

TakClusterNode::~TakClusterNode() { stop(); }

void TakClusterNode::queueStart() {
    if (!m_security) return;
    STDbTaskInfo task("comm_serd_node", 0, true);
    task.batch = kNodeBatch;
    m_security->processBatched(
        kNodeTaskId, std::move(task),
        [settings = m_settings](TakDbConn& conn, TakDbTransaction& transaction) {
            TakNodeStore store(conn);
            // Failures are logged by the connection; a lost connection runs the whole task again.
            if (!store.heartbeat(settings.nodeId, settings.advertise, true).ok()) return;
            uint64_t changed = 0;
            if (!store.resetOwnOffline(settings.nodeId, &changed).ok()) return;
            // What this node handed out in its earlier run is over; its rows may become done.
            if (!TakPolicyStore(conn).finishNodeHandOuts(settings.nodeId).ok()) return;
            // The device quota, made by the cluster's first node.
            if (!store.seedQuota().ok()) return;
            transaction.afterCommit([changed, node = settings.nodeId] {
                TAK_LOG_INFO("devices marked offline at start-up:" << changed << "node:" << node);
            });
        });
}

void TakClusterNode::start() {
    TakLockGuard lock(m_mutex);
    if (m_thread.joinable() || m_stopping) return;
    m_thread = std::thread([this] { run(); });
}

void TakClusterNode::stop() {
    {
        TakLockGuard lock(m_mutex);
        m_stopping = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void TakClusterNode::run() {
    TakComUtil::nameThisThread("tak-cluster");
    std::chrono::seconds const interval(m_settings.heartbeatSeconds);
    TakUniqueLock lock(m_mutex);
    auto next = std::chrono::steady_clock::now() + interval;
    while (!m_cond.wait_until(lock.native(), next,
                              [this]() TAK_REQUIRES(m_mutex) { return m_stopping; })) {
        next += interval;
        lock.unlock();
        (void)queueBeat();
        lock.lock();
    }
}

bool TakClusterNode::queueBeat() {
    if (!m_beats || m_state->queued.exchange(true)) return false;
    STDbTaskInfo task("comm_serd_node", 0, true);
    task.batch = kNodeBatch;
    // The next beat may be queued once this one has run (or was given up).
    task.finished = [state = m_state](bool) { state->queued = false; };
    m_beats->processBatched(
        kNodeTaskId, std::move(task),
        [settings = m_settings, state = m_state](TakDbConn& conn, TakDbTransaction& transaction) {
            beat(conn, transaction, settings, *state);
        });
    return true;
}

void TakClusterNode::beat(TakDbConn& conn, TakDbTransaction& transaction,
                          const STClusterSettings& settings, State& state) {
    TakNodeStore store(conn);
    std::optional<std::string> reapedBy;
    // Failures are logged by the connection; the next beat tries again.
    if (!store.heartbeat(settings.nodeId, settings.advertise, false, &reapedBy).ok()) return;
    if (reapedBy) {
        TAK_LOG_WARN("this node was declared dead by another node, which set its devices offline:"
                     << *reapedBy << "node:" << settings.nodeId
                     << "[Cluster] NodeTimeoutSeconds:" << settings.nodeTimeoutSeconds);
    }
    auto nodes = store.nodes(settings.nodeTimeoutSeconds);
    if (!nodes) return;
    int64_t live = 0;
    int64_t dead = 0;
    std::vector<std::string> toReap;
    for (const TakNodeStore::STNode& node : *nodes) {
        if (node.id == settings.nodeId) {
            ++live;  // this node, whose heartbeat was just written
            continue;
        }
        if (node.live) {
            ++live;
            state.seenDead.erase(node.id);
            continue;
        }
        ++dead;
        if (state.seenDead.insert(node.id).second) {
            TAK_LOG_WARN("cluster node not heard from within [Cluster] NodeTimeoutSeconds, dead:"
                         << node.id << "advertise:" << node.advertise
                         << "holds sessions:" << (node.holdsSessions ? "yes" : "no"));
        }
        if (node.holdsSessions && !node.reaped) toReap.push_back(node.id);
    }
    TakBsFigures& figures = TakBsFigures::instance();
    figures.clusterNodesLive.set(live);
    figures.clusterNodesDead.set(dead);
    // The policy rows every live node is done with (a node that died mid-hand-out held them),
    // and the hand-outs of rows that are over.
    TakPolicyStore policies(conn);
    // The device quota follows what the console changed in the registry directly.
    if (!policies.completeHandedOut(settings.nodeTimeoutSeconds, std::nullopt).ok() ||
        !policies.pruneHandOuts().ok() || !store.recountQuota().ok()) {
        return;  // logged; the transaction runs again, or the next beat tries again
    }
    for (const std::string& deadNode : toReap) {
        bool claimed = false;
        uint64_t offline = 0;
        if (!store.reap(deadNode, settings.nodeId, settings.nodeTimeoutSeconds, &claimed, &offline)
                 .ok()) {
            return;  // logged; the transaction runs again, or the next beat tries again
        }
        if (!claimed) continue;  // another node reaped it, or it came back
        transaction.afterCommit([deadNode, offline] {
            TakBsFigures::instance().clusterReapedRows.add(offline);
            TAK_LOG_INFO("cluster node reaped, the devices of its sessions set offline:"
                         << deadNode << "devices:" << offline);
        });
    }
}
