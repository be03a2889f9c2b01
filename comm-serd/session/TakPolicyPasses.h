#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "comm-serd/business/TakNodeStore.h"
#include "comm-serd/net/TakEventLoopThread.h"
#include "comm-serd/session/TakBaseSession.h"
#include "common/TakMutex.h"

class TakDbConn;
class TakDbResult;

// Policy distribution: pushes the console's pending policy rows to the online agents of each
// row's group, then marks the rows it handed out done one second later.
//
// Passes run on a thread of their own (tak-policy-time), never on the agents' pool, one at a
// time: a request made while a pass waits to start is that pass (it reads the pending rows when
// it starts), and passes start at least kPassSpacing apart, so a storm of requests costs a few
// passes. The one-second time-out of each pass runs there too.
//
// In a cluster (joinCluster) every node pushes to the agents it holds. A console call at a node
// counts in that node's row (comm_serd_node.policyAsks); every node looks at the other live
// nodes' counts every kAskPoll and runs a pass when one has moved. A node hands out each row
// once (its comm_serd_policy_node row) and, one second later, marks its own hand-out done; the
// row itself becomes done when every node has (TakPolicyStore::completeHandedOut, tried after
// each node's second and at each heartbeat, so a node that died mid-pass holds nothing up once
// it is dead).
class TakPolicyPasses : public std::enable_shared_from_this<TakPolicyPasses> {
public:
    // The security database's connection, or null.
    using Connection = std::function<std::shared_ptr<TakDbConn>()>;
    // The sessions whose agents reported one of the MAC addresses, in admission order.
    using SessionsWithMac = std::function<std::vector<std::shared_ptr<TakBaseSession>>(
        const std::vector<std::string>&)>;

    static constexpr std::chrono::milliseconds kPassSpacing{100};
    // The target named in the envelope of a push.
    static constexpr const char* kPolicyTarget = "taksecd";

    // Make it with std::make_shared; starts its thread.
    TakPolicyPasses(Connection connection, SessionsWithMac sessionsWithMac);
    // Joins the thread: a pass under way ends first, pending time-outs are dropped.
    ~TakPolicyPasses();
    TakPolicyPasses(const TakPolicyPasses&) = delete;
    TakPolicyPasses& operator=(const TakPolicyPasses&) = delete;

    // How often a node of a cluster looks at the other nodes' policy calls.
    static constexpr std::chrono::milliseconds kAskPoll{500};

    struct STCluster {
        std::string nodeId;
        int nodeTimeoutSeconds = 15;
        // The cluster's own connection (its heartbeats'): the calls counted and watched.
        std::shared_ptr<TakDbConn> watch;
    };

    // Asks for a pass (a console call) and returns at once.
    void policyNotify();
    // Makes the passes those of a node of a cluster (see above); once, before the console port
    // opens.
    void joinCluster(STCluster cluster);

private:
    // The queued pass, on the policy thread: now, or once kPassSpacing has passed since the
    // last one started.
    void startQueuedPass();
    // One pass (policy thread).
    void runPolicyPass();
    // Queues a pass unless one is queued (policy thread or any).
    void queuePass();
    // The time-out pass of the rows one pass handed to at least one session (in a cluster: of
    // every row the node handed out).
    void timeout(const std::set<int>& ids);
    // In a cluster (policy thread): the console's call counted for the other nodes to see.
    void countAsk();
    // In a cluster (policy thread): a pass when another node has taken a console call since the
    // last look; then the next look in kAskPoll.
    void watchAsks();
    // What a look read, weighed on the policy thread.
    void weighAsks(const std::optional<std::vector<TakNodeStore::STNode>>& asks);

    enum class ERowOutcome { Sent, NoSession, NoHost, Invalid };
    ERowOutcome sendPolicyRow(const std::shared_ptr<TakDbConn>& conn, TakDbResult& row,
                              std::set<int>& sentIds);

    // The cluster's part, touched on the policy thread only.
    struct STWatch {
        explicit STWatch(STCluster joined) : cluster(std::move(joined)) {}

        STCluster cluster;
        // Each other node's start and count, as last seen.
        std::map<std::string, std::pair<std::string, uint64_t>> seen;
        bool looked = false;   // a first look has set what counts as seen
        bool looking = false;  // a look is queued and has not come back
    };

    const Connection m_connection;
    const SessionsWithMac m_sessionsWithMac;
    TakMutex m_passMutex;                   // one pass at a time
    std::atomic<bool> m_passQueued{false};  // a pass is asked for and has not started
    std::atomic<bool> m_askQueued{false};   // a console call the other nodes have not been told of
    std::optional<STWatch> m_watch;         // policy thread only: set once in a cluster
    std::chrono::steady_clock::time_point m_nextPassAt;  // policy thread only
    // Runs the passes and their time-out timers.
    TakEventLoopThread m_loopThread{"tak-policy-time"};
};
