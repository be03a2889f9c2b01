#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

class TakDbConn;
class TakDbTransaction;

// [Cluster]: this node among the daemons that share one database (a Galera cluster).
struct STClusterSettings {
    // Empty: the daemon runs alone, as one node, and nothing below is used.
    std::string nodeId;
    std::string advertise;  // HOST:PORT where the other nodes reach this node's console service
    int heartbeatSeconds = 3;
    int nodeTimeoutSeconds = 15;

    bool enabled() const { return !nodeId.empty(); }
};

// A node of a cluster keeps its row in comm_serd_node (TakNodeStore) and watches the others:
//
// - At start (queueStart, the security connection's first task, before any registration): the
//   node's row with its start and heartbeat, reapedBy cleared; the devices whose sessions this
//   node held in its earlier run go offline, and those session rows go; its policy hand-outs of
//   that run are over; the device quota is made if no node has made it. The other nodes'
//   devices are not touched.
// - Every heartbeatSeconds (a thread of its own queues a beat on the beats' own connection; no
//   beat is queued while the last has not run): the heartbeat; the nodes, live and
//   dead (commserd_cluster_nodes); each node seen dead for the first time is logged at WARN; and
//   each dead node that still holds session rows is reaped, once across the cluster
//   (TakNodeStore::reap): the devices of its sessions go offline (INFO with the count,
//   commserd_cluster_reaped_rows_total). A node that finds that it was itself declared dead
//   (it could not write its heartbeat for nodeTimeoutSeconds) logs it at WARN. The policy rows
//   that every live node is done handing out become done (TakPolicyStore::completeHandedOut:
//   a node that died while handing a row out holds it up until it is dead), and the hand-outs
//   of rows that are over go. The device quota is counted again (TakNodeStore::recountQuota).
//
// A beat runs in one transaction of its own: a conflict with another node (Galera's
// certification, a deadlock on one server) rolls it back and runs it again whole, and the claim
// in it keeps two nodes from reaping the same node twice.
//
// Threads: start() and stop() from the owner's thread; the beats run on the security worker and
// keep their state (the nodes seen dead) in a State that only they touch.
class TakClusterNode {
public:
    // security: the connection the registrations run on (the start's reset runs there, ahead
    // of them). beats: a connection of the beats' own to the same database, so that a heartbeat
    // never waits behind a storm of registrations (a node whose heartbeat waited longer than
    // nodeTimeoutSeconds would be declared dead while it serves its agents).
    TakClusterNode(STClusterSettings settings, std::shared_ptr<TakDbConn> security,
                   std::shared_ptr<TakDbConn> beats);
    ~TakClusterNode();
    TakClusterNode(const TakClusterNode&) = delete;
    TakClusterNode& operator=(const TakClusterNode&) = delete;

    const STClusterSettings& settings() const { return m_settings; }

    // Queues the node's start (see above); INFO with the count of devices set offline.
    void queueStart();
    // Starts the thread that queues a beat every heartbeatSeconds.
    void start();
    // Ends the thread (a beat already queued still runs). Idempotent.
    void stop();
    // Queues one beat now, unless one is queued and has not run yet: false then.
    bool queueBeat();

private:
    // What the beats keep between them; touched by the beats only (the security worker).
    struct State {
        std::set<std::string> seenDead;
        std::atomic<bool> queued{false};
    };

    static void beat(TakDbConn& conn, TakDbTransaction& transaction,
                     const STClusterSettings& settings, State& state);
    void run();

    const STClusterSettings m_settings;
    const std::shared_ptr<TakDbConn> m_security;
    const std::shared_ptr<TakDbConn> m_beats;
    const std::shared_ptr<State> m_state = std::make_shared<State>();
    std::thread m_thread;
    TakMutex m_mutex;
    std::condition_variable m_cond;
    bool m_stopping TAK_GUARDED_BY(m_mutex) = false;
};
