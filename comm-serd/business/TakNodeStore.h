#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comm-serd/db/TakStatus.h"

class TakDbConn;

// The statements on the daemon's own tables of a cluster, in security_dev: the nodes
// (comm_serd_node: each node's id, the address of its console service, its start and latest
// heartbeat) and where each session lives (comm_serd_session: the MAC address and the id its
// registration wrote into asset_auth_record, and the node that holds the session).
//
// Every time is the database server's clock (UTC_TIMESTAMP(6)), never the daemon's: the nodes'
// own clocks do not matter. A node is live while its heartbeat is at most timeoutSeconds old.
//
// Like TakDeviceStore, a store is made for one piece of work on the connection handed in: a
// task of the security connection's worker (inside a batched task nothing commits until the
// batch's transaction does), or a thread that may use the connection directly (the console's
// list of live nodes). Every text is escaped for that connection. Failures are logged by the
// connection; the statuses tell the caller what happened.
class TakNodeStore {
public:
    struct STNode {
        std::string id;
        std::string advertise;  // HOST:PORT of its console service
        bool live = false;      // heartbeat at most timeoutSeconds old
        bool reaped = false;    // a live node has set the devices of its sessions offline
        bool holdsSessions = false;
        std::string startedAt;    // read by otherNodesPolicyAsks: its run, as the database wrote it
        uint64_t policyAsks = 0;  // read by otherNodesPolicyAsks: console policy calls this run
    };

    // The database server's clock, which every time of these tables is written by, and the
    // condition that a node (alias n) is live by it.
    static constexpr const char* kNow = "UTC_TIMESTAMP(6)";
    static std::string liveSql(int timeoutSeconds);

    explicit TakNodeStore(TakDbConn& conn);

    // ---- the statement texts (a test checks their escaping) ----
    std::string heartbeatSql(const std::string& nodeId, const std::string& advertise,
                             bool starting);
    std::string recordSessionSql(const std::string& mac, const std::string& registrationId,
                                 const std::string& nodeId);
    std::string removeSessionsSql(const std::map<std::string, std::string>& rows);
    std::string holdersSql(const std::string& mac, int timeoutSeconds);

    // ---- a node's own row ----
    // Writes the node's row with its heartbeat now; starting: its start time too, and clears
    // reapedBy (a node that comes back is live again). Without starting, *reapedBy (when given)
    // receives who declared the node dead meanwhile, if anyone did (and it is cleared too).
    TakStatus heartbeat(const std::string& nodeId, const std::string& advertise, bool starting,
                        std::optional<std::string>* reapedBy = nullptr);
    // Every node, by id, with whether it is live; none when they could not be read.
    std::optional<std::vector<STNode>> nodes(int timeoutSeconds);

    // ---- the console's policy calls ----
    // The node has taken a policy call (its count is set to 0 at its start).
    TakStatus countPolicyAsk(const std::string& nodeId);
    // The live nodes but nodeId, with their start and their count (which the other nodes watch
    // to run a pass when a console asks one of them for one; a new run counts from 0); none when
    // they could not be read.
    std::optional<std::vector<STNode>> otherNodesPolicyAsks(const std::string& nodeId,
                                                            int timeoutSeconds);

    // ---- sessions ----
    // The device's session lives on this node: the row of this registration, replacing any
    // other of the MAC address (an older registration, here or on another node).
    TakStatus recordSession(const std::string& mac, const std::string& registrationId,
                            const std::string& nodeId);
    // The rows of these registrations (MAC -> registration id) go: their session has closed.
    TakStatus removeSessions(const std::map<std::string, std::string>& rows);

    // The live nodes that hold a session of the device's current registration (the session row
    // whose registration id is the one in asset_auth_record), by id; none when they could not be
    // read. STNode::holdsSessions is true for each.
    std::optional<std::vector<STNode>> holders(const std::string& mac, int timeoutSeconds);

    // ---- the device limit across nodes ----
    // comm_serd_quota's row 'authorized': the authorized devices as the nodes count them. Every
    // first admission of a device takes a place in it in the registration's transaction, so two
    // nodes admitting at once write the same row and one of them runs again (a certification
    // conflict on Galera, a row lock on one server) and sees the other's place taken.
    //
    // Made with the registry's count when it is missing (a node's start).
    TakStatus seedQuota();
    // Takes one place for a device admitted for the first time: *taken while fewer than limit
    // are taken (a missing row is made first, from the registry's count).
    TakStatus takeQuotaPlace(int limit, bool* taken);
    // The registry's count again (the console may authorize, revoke or delete rows directly):
    // set unless a place was taken since the count was read, in which case the next recount
    // sets it; nothing is written when it agrees. *counted receives the count when it was set.
    TakStatus recountQuota(std::optional<int>* counted = nullptr);

    // ---- start-up and death ----
    // The devices whose sessions this node held (their current registration is one of its
    // session rows) go offline, and its session rows go. *changed receives the devices that
    // were online.
    TakStatus resetOwnOffline(const std::string& nodeId, uint64_t* changed);
    // Claims the dead node for reaper, once: only while its heartbeat is older than
    // timeoutSeconds and no node has reaped it since it started. When *claimed, the devices
    // whose current registration is one of its session rows go offline (*offline receives how
    // many were online) and its session rows go. A device that registered again since, here or
    // on another node, has a new registration id and stays as it is.
    TakStatus reap(const std::string& deadNode, const std::string& reaper, int timeoutSeconds,
                   bool* claimed, uint64_t* offline);

private:
    TakDbConn& m_conn;
};
