/*
 * Builds the SQL for the console's policy rows (asset_business_config) and for each node's
 * hand-out rows (comm_serd_policy_node), and runs it on the connection handed in. Every state
 * change carries the state it expects in its where clause, so a row only moves 0 to 1 to 2, or to
 * 3, and a change that finds the row in another state affects no row. Ids are spliced as decimal
 * numbers and node ids go through escapeString; only saveError binds parameters. In a cluster,
 * rowsToHandOut, recordHandOut and markNodeDone work per node, completeHandedOut turns the policy
 * row done once no live node holds it up, and pruneHandOuts clears the rows left over.
 */
#include "comm-serd/business/TakPolicyStore.h"

#include "comm-serd/business/TakNodeStore.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbPreStatement.h"
#include "comm-serd/db/TakDbResult.h"

TakPolicyStore::TakPolicyStore(TakDbConn& conn) : m_conn(conn) {}

std::shared_ptr<TakDbResult> TakPolicyStore::pendingRows() {
    return m_conn.executeQuery("select * from asset_business_config where processState = 0");
}

// The processState = 0 test means a row already handed out or failed keeps its state and its error
// text.
TakStatus TakPolicyStore::markInvalid(int id) {
    return m_conn.executeUpdate(
        "update asset_business_config set processErrorInfo = 'invalid dataType', "
        "processState = 3 where id = " +
        std::to_string(id) + " and processState = 0");
}

TakStatus TakPolicyStore::markHandedOut(int id) {
    return m_conn.executeUpdate("update asset_business_config set processState = 1 where id = " +
                                std::to_string(id) + " and processState = 0");
}

// Requires processState 1, so a row that saveError has meanwhile set to 3 matches nothing and
// stays failed.
TakStatus TakPolicyStore::markDone(int id) {
    return m_conn.executeUpdate("update asset_business_config set processState = 2 where id = " +
                                std::to_string(id) + " and processState = 1");
}

TakStatus TakPolicyStore::saveError(int id, const std::string& errorText) {
    TakDbPreStatement stmt;
    // A failed preparation is what the execution then reports.
    stmt.init(m_conn,
              "update asset_business_config set processErrorInfo = ? ,processState = ?  where id = "
              "? and processState in (1, 2);")
        .ignoreError();
    // Copies are bound because setParam takes non-const references and binds by address; they must
    // live until executeAndCommit returns, which they do as locals of this call.
    std::string text = errorText;
    int state = 3;
    int policyId = id;
    stmt.setParam(0, text);
    stmt.setParam(1, state);
    stmt.setParam(2, policyId);
    return stmt.executeAndCommit();
}

// Example: policy 7 is in state 1 with a hand-out row only for node A. Node B gets it, node A does
// not. A state-1 row with no hand-out row at all is not offered to anyone. Ordering by id offers
// the lowest ids first.
std::shared_ptr<TakDbResult> TakPolicyStore::rowsToHandOut(const std::string& nodeId) {
    std::string const node = m_conn.escapeString(nodeId);
    return m_conn.executeQuery(
        "select c.* from asset_business_config c where (c.processState = 0 or (c.processState = "
        "1 and exists (select 1 from comm_serd_policy_node h where h.policyId = c.id) and not "
        "exists (select 1 from comm_serd_policy_node h where h.policyId = c.id and h.nodeId = '" +
        node + "'))) order by c.id");
}

// When the insert hits a duplicate key, the existing row gets the new handedAt and sessions and
// done goes back to 0. TakNodeStore::kNow is spliced as SQL text, not as a quoted value.
TakStatus TakPolicyStore::recordHandOut(int id, const std::string& nodeId, int sessions) {
    return m_conn.executeUpdate(
        "insert into comm_serd_policy_node (policyId, nodeId, handedAt, sessions, done) values "
        "(" +
        std::to_string(id) + ", '" + m_conn.escapeString(nodeId) + "', " + TakNodeStore::kNow +
        ", " + std::to_string(sessions) +
        ", 0) on duplicate key update handedAt = values(handedAt), sessions = "
        "values(sessions), done = 0");
}

// Sets done whatever its current value; with no hand-out row for this policy and node it changes
// nothing.
TakStatus TakPolicyStore::markNodeDone(int id, const std::string& nodeId) {
    return m_conn.executeUpdate(
        "update comm_serd_policy_node set done = 1 where policyId = " + std::to_string(id) +
        " and nodeId = '" + m_conn.escapeString(nodeId) + "'");
}

// The done = 0 test makes *changed count only the hand-outs still open, not those already over.
TakStatus TakPolicyStore::finishNodeHandOuts(const std::string& nodeId, uint64_t* changed) {
    return m_conn.executeUpdate("update comm_serd_policy_node set done = 1 where nodeId = '" +
                                    m_conn.escapeString(nodeId) + "' and done = 0",
                                changed);
}

TakStatus TakPolicyStore::completeHandedOut(int nodeTimeoutSeconds, std::optional<int> id,
                                            uint64_t* completed) {
    // A live node holds the row up while its own hand-out is under way, or while it has none
    // though it was running when the row was first handed out (it is about to run its pass).
    return m_conn.executeUpdate(
        "update asset_business_config c set c.processState = 2 where c.processState = 1" +
            (id ? " and c.id = " + std::to_string(*id) : std::string()) +
            " and exists (select 1 from comm_serd_policy_node h where h.policyId = c.id and "
            "h.sessions > 0) and not exists (select 1 from comm_serd_node n where " +
            TakNodeStore::liveSql(nodeTimeoutSeconds) +
            " and (exists (select 1 from comm_serd_policy_node h where h.policyId = c.id and "
            "h.nodeId = n.nodeId and h.done = 0) or (not exists (select 1 from "
            "comm_serd_policy_node h where h.policyId = c.id and h.nodeId = n.nodeId) and "
            "n.startedAt <= (select min(h.handedAt) from comm_serd_policy_node h where "
            "h.policyId = c.id))))",
        completed);
}

// The left join leaves c.id null for a hand-out whose policy row has been deleted, so those go
// along with the done and failed ones.
TakStatus TakPolicyStore::pruneHandOuts() {
    return m_conn.executeUpdate(
        "delete h from comm_serd_policy_node h left join asset_business_config c on c.id = "
        "h.policyId where c.id is null or c.processState in (2, 3)");
}
