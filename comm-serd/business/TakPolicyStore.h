#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm-serd/db/TakStatus.h"

class TakDbConn;
class TakDbResult;

// The statements on the console's policies (security_dev.asset_business_config): the pending
// rows of a policy pass and the changes of a row's processState (0 pending, 1 handed out,
// 2 done, 3 failed, with processErrorInfo); in a cluster, each node's hand-out of a row.
//
// A store is made for one piece of work on the connection handed in, which must outlive it
// (a policy pass, its time-out, a task of the security worker). Failures are logged by the
// connection or the statement; the statuses tell the caller what happened.
class TakPolicyStore {
public:
    explicit TakPolicyStore(TakDbConn& conn);

    // The pending rows (processState 0), standing on the first; empty when they could not be
    // read.
    std::shared_ptr<TakDbResult> pendingRows();
    // A pending row whose dataType is no command fails with "invalid dataType".
    TakStatus markInvalid(int id);
    // A pending row was offered to its group's agents: handed out (1). A row an agent has
    // already failed (3) stays as it is.
    TakStatus markHandedOut(int id);
    // One second after it was handed out: done (2), unless an agent has failed it meanwhile.
    TakStatus markDone(int id);
    // An agent reported an error for the policy: failed (3) with the agent's text (bound as a
    // parameter, never spliced); committed. Only a row handed out (1) or done (2) takes it: a
    // pending row was pushed to nobody, and a failed one keeps its first error.
    TakStatus saveError(int id, const std::string& errorText);

    // ---- in a cluster: each node hands a row out to the agents it holds ----
    // (comm_serd_policy_node: a row per policy and node; nodes live by comm_serd_node's
    // heartbeats, as TakNodeStore reads them.)
    //
    // The rows nodeId has to offer: the pending ones, and those another node has handed out
    // that nodeId has not. A row left handed out by a daemon without a cluster (no node's row)
    // is not offered again, as a daemon alone does not offer it again.
    std::shared_ptr<TakDbResult> rowsToHandOut(const std::string& nodeId);
    // nodeId offers the row to `sessions` of its sessions now; a row offered again (the console
    // set it pending again) starts over.
    TakStatus recordHandOut(int id, const std::string& nodeId, int sessions);
    // nodeId's one second after its hand-out has passed.
    TakStatus markNodeDone(int id, const std::string& nodeId);
    // A node starting: the hand-outs of its earlier run are over (*changed: how many were not).
    TakStatus finishNodeHandOuts(const std::string& nodeId, uint64_t* changed = nullptr);
    // The handed-out rows (all of them, or the one of id) that every node has done with become
    // done (2): no live node has its hand-out under way, or lacks one while it was running when
    // the row was first handed out; and some node had a session to offer it to (a row no
    // session took stays handed out, as with a daemon alone). A dead node holds nothing up.
    // *completed receives how many rows became done.
    TakStatus completeHandedOut(int nodeTimeoutSeconds, std::optional<int> id,
                                uint64_t* completed = nullptr);
    // The hand-out rows of policies done, failed or deleted go.
    TakStatus pruneHandOuts();

private:
    TakDbConn& m_conn;
};
