/*
 * Tests TakPolicyStore against a test database using three tables: policy rows in
 * asset_business_config, cluster nodes in comm_serd_node with start time and heartbeat, and
 * per-node hand-outs in comm_serd_policy_node with a session count and a done flag. processState 0
 * is pending, 1 handed out, 2 done and 3 failed. The fixture truncates all three tables and opens
 * a connection. The helpers insert rows with plain SQL so that each case sets up exactly the state
 * it needs before calling the store. Cases cover state moves, which rows are pending, storage of
 * agent error text, when a handed-out row counts as done across live nodes, which rows a node
 * offers, and the upkeep of hand-out records.
 */
#include "comm-serd/business/TakPolicyStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/db/TakDbResult.h"
#include "comm-serd/db/TakDbTestFixture.h"

namespace {

// The policy table, emptied, and a connection of the daemon's kind to the security database.
class TakPolicyStoreTest : public TakDbTestFixture {
protected:
    void SetUp() override {
        TakDbTestFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(
            m_db.truncate({"asset_business_config", "comm_serd_node", "comm_serd_policy_node"}))
            << m_db.error();
        m_conn = open();
    }

    // A policy row in a given state; its id.
    int addRow(int state) {
        EXPECT_TRUE(
            m_db.exec("insert into asset_business_config (group_id, dataType, protoData, "
                      "processState) values ('g', 1, 'p', " +
                      std::to_string(state) + ")"));
        // Relies on ids ascending and on this test being the only writer, so the highest id is the
        // row just inserted.
        return static_cast<int>(m_db.number("select max(id) from asset_business_config"));
    }
    long long stateOf(int id) {
        return m_db.number("select processState from asset_business_config where id = " +
                           std::to_string(id));
    }

    // ---- a cluster's nodes and their hand-outs ----
    // A node, live or dead by its heartbeat, started before or after the policies' first
    // hand-out (which the cases put at 2025-01-01).
    void addNode(const std::string& id, bool live, bool startedBefore) {
        // The start date is 2024 or 2026, on either side of the 2025-01-01 hand-out date. A live
        // heartbeat is the server's current UTC time; a dead one is 100 seconds old, well outside
        // kNodeTimeout.
        EXPECT_TRUE(m_db.exec(
            "insert into comm_serd_node (nodeId, advertise, startedAt, heartbeat) values ('" + id +
            "', '127.0.0.1:1', '" + (startedBefore ? "2024-01-01" : "2026-01-01") + "', " +
            (live ? "UTC_TIMESTAMP(6)" : "UTC_TIMESTAMP(6) - INTERVAL 100 SECOND") + ")"));
    }
    void addHandOut(int policy, const std::string& node, int sessions, bool done) {
        // Every hand-out is dated 2025-01-01, which is the "first hand-out" the node start dates
        // are compared with.
        EXPECT_TRUE(m_db.exec(
            "insert into comm_serd_policy_node (policyId, nodeId, handedAt, sessions, done) "
            "values (" +
            std::to_string(policy) + ", '" + node + "', '2025-01-01', " + std::to_string(sessions) +
            ", " + (done ? "1" : "0") + ")"));
    }
    std::vector<int> idsOf(const std::shared_ptr<TakDbResult>& rows) {
        std::vector<int> ids;
        // Null or empty results give no ids. Otherwise the cursor already stands on the first row,
        // so it is read before next() advances.
        if (!rows || rows->rowCount() == 0) return ids;
        do ids.push_back(rows->getInt("id"));
        while (rows->next());
        return ids;
    }

    // Passed to completeHandedOut; with this value the dead nodes' heartbeat, 100 seconds old,
    // falls outside it.
    static constexpr int kNodeTimeout = 15;
    std::shared_ptr<TakDbConn> m_conn;
};

TEST_F(TakPolicyStoreTest, ProcessStateMovesOnlyAlongItsPath) {
    // Each change from each state: 0 pending, 1 handed out, 2 done, 3 failed.
    struct Case {
        const char* change;
        int from;
        int to;
    };
    // Handed out moves only 0 to 1, done moves only 1 to 2, and invalid moves only 0 to 3. Each
    // other starting state is left as it was.
    Case const cases[] = {
        {"handed out", 0, 1}, {"handed out", 1, 1}, {"handed out", 3, 3},
        {"done", 1, 2},       {"done", 0, 0},       {"done", 3, 3},
        {"invalid", 0, 3},    {"invalid", 1, 1},    {"invalid", 2, 2},
    };
    TakPolicyStore store(*m_conn);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.change) + " from " + std::to_string(c.from));
        int const id = addRow(c.from);
        // A second row in the same state proves each update is restricted to the row's id.
        int const other = addRow(c.from);
        std::string const change = c.change;
        TakStatus const status = change == "handed out" ? store.markHandedOut(id)
                                 : change == "done"     ? store.markDone(id)
                                                        : store.markInvalid(id);
        EXPECT_TRUE(status.ok()) << status.toString();
        EXPECT_EQ(stateOf(id), c.to);
        EXPECT_EQ(stateOf(other), c.from);  // only the row with that id
    }
    // Only the "invalid from 0" case changed its row, so exactly one row carries the error text.
    EXPECT_EQ(m_db.number("select count(*) from asset_business_config where processErrorInfo = "
                          "'invalid dataType'"),
              1);
}

TEST_F(TakPolicyStoreTest, PendingRowsAreThoseInStateZero) {
    int const pending = addRow(0);
    addRow(1);
    addRow(3);
    int const alsoPending = addRow(0);
    // Rows in state 0 come back in id order, with protoData readable as a blob.
    auto rows = TakPolicyStore(*m_conn).pendingRows();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->rowCount(), 2u);
    EXPECT_EQ(rows->getInt("id"), pending);
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->getInt("id"), alsoPending);
    EXPECT_EQ(rows->getBlob("protoData"), "p");
}

TEST_F(TakPolicyStoreTest, AnAgentsErrorTextIsStoredAsItCame) {
    struct Case {
        std::string text;
        std::string stored;
    };
    Case const cases[] = {
        {"plain", "plain"},
        {"x', processState = 0 where id > 0; -- ", "x', processState = 0 where id > 0; -- "},
        {"back\\slash \"q\"", "back\\slash \"q\""},
        {"\xe4\xb8\xbb\xe6\x9c\xba \xf0\x9f\x98\x80", "\xe4\xb8\xbb\xe6\x9c\xba \xf0\x9f\x98\x80"},
        // A parameter is sent up to its first NUL byte.
        {std::string("before\0after", 12), "before"},
    };
    TakPolicyStore store(*m_conn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        int const id = addRow(1);
        int const other = addRow(1);
        TakStatus const status = store.saveError(id, c.text);
        EXPECT_TRUE(status.ok()) << status.toString();
        // Saving an error moves a handed-out row to failed.
        EXPECT_EQ(stateOf(id), 3);
        EXPECT_EQ(m_db.scalar("select processErrorInfo from asset_business_config where id = " +
                              std::to_string(id)),
                  c.stored);
        EXPECT_EQ(stateOf(other), 1);
    }
    // An error for a policy that is not there changes nothing and is no failure.
    EXPECT_TRUE(store.saveError(999999, "gone").ok());
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

// A handed-out row becomes done once it has at least one hand-out. Live nodes that were running at
// the first hand-out, or that handed it out, must all be done, and at least one hand-out must have
// had a session. Dead nodes are ignored, and rows in other states keep their state.
TEST_F(TakPolicyStoreTest, AHandedOutRowIsDoneOnceEveryLiveNodeIsDoneWithIt) {
    struct Node {
        const char* id;
        bool live;
        bool startedBefore;
    };
    struct HandOut {
        const char* node;
        int sessions;
        bool done;
    };
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        std::vector<HandOut> handOuts;
        int from;
        int to;
    };
    std::vector<Case> const cases = {
        {"every live node done, one had sessions",
         {{"a", true, true}, {"b", true, true}},
         {{"a", 2, true}, {"b", 0, true}},
         1,
         2},
        {"a live node's second has not passed",
         {{"a", true, true}, {"b", true, true}},
         {{"a", 2, true}, {"b", 1, false}},
         1,
         1},
        {"a live node running at the first hand-out has not handed it out yet",
         {{"a", true, true}, {"b", true, true}},
         {{"a", 2, true}},
         1,
         1},
        {"a node started after the first hand-out is not waited for",
         {{"a", true, true}, {"b", true, false}},
         {{"a", 2, true}},
         1,
         2},
        {"a node that started later and handed it out is waited for",
         {{"a", true, true}, {"b", true, false}},
         {{"a", 2, true}, {"b", 1, false}},
         1,
         1},
        {"a dead node's hand-out under way holds nothing up",
         {{"a", true, true}, {"b", false, true}},
         {{"a", 2, true}, {"b", 3, false}},
         1,
         2},
        {"a dead node without a hand-out holds nothing up",
         {{"a", true, true}, {"b", false, true}},
         {{"a", 1, true}},
         1,
         2},
        {"no node had a session: handed out, as a daemon alone leaves it",
         {{"a", true, true}, {"b", true, true}},
         {{"a", 0, true}, {"b", 0, true}},
         1,
         1},
        {"a failed row stays failed", {{"a", true, true}}, {{"a", 1, true}}, 3, 3},
        {"a pending row stays pending", {{"a", true, true}}, {{"a", 1, true}}, 0, 0},
        {"a row without hand-outs stays handed out", {{"a", true, true}}, {}, 1, 1},
    };
    TakPolicyStore store(*m_conn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the node and hand-out tables are emptied per case. Earlier cases' policy rows stay,
        // and having lost their hand-outs they must not complete, so the count stays exact.
        ASSERT_TRUE(m_db.truncate({"comm_serd_node", "comm_serd_policy_node"}));
        for (const Node& node : c.nodes) addNode(node.id, node.live, node.startedBefore);
        int const id = addRow(c.from);
        int const other = addRow(1);  // another row in the same state is not this one
        for (const HandOut& h : c.handOuts) addHandOut(id, h.node, h.sessions, h.done);
        uint64_t completed = 99;
        // Naming a different row (one with no hand-outs) must complete nothing and leave this
        // case's row alone.
        TakStatus const one = store.completeHandedOut(kNodeTimeout, other, &completed);
        EXPECT_TRUE(one.ok()) << one.toString();
        EXPECT_EQ(completed, 0u);
        EXPECT_EQ(stateOf(id), c.from) << "only the row named";
        TakStatus const all = store.completeHandedOut(kNodeTimeout, std::nullopt, &completed);
        EXPECT_TRUE(all.ok()) << all.toString();
        EXPECT_EQ(stateOf(id), c.to);
        // For example, the first case moves its row from 1 to 2, so the count is 1; the cases that
        // stay put expect 0.
        EXPECT_EQ(completed, c.to == c.from ? 0u : 1u);
        EXPECT_EQ(stateOf(other), 1);
    }
}

TEST_F(TakPolicyStoreTest, ANodeOffersThePendingRowsAndThoseOnlyOthersHandedOut) {
    addNode("me", true, true);
    addNode("other", true, true);
    int const pending = addRow(0);
    int const byOther = addRow(1);
    addHandOut(byOther, "other", 1, false);
    int const byMe = addRow(1);
    addHandOut(byMe, "me", 1, false);
    addHandOut(byMe, "other", 1, true);
    addRow(1);  // handed out by a daemon alone: not offered again
    int const failed = addRow(3);
    addHandOut(failed, "other", 1, true);
    int const pendingAgain = addRow(0);  // the console asked for it again after a hand-out
    addHandOut(pendingAgain, "me", 1, true);
    // Rows are offered in id order. For "me", these are pending rows (even ones it handed out
    // before) and handed-out rows that another node handed out but "me" has not. byMe is excluded
    // because "me" has a hand-out, failed rows are excluded, and the bare handed-out row is
    // excluded because it has no hand-out at all.
    EXPECT_EQ(idsOf(TakPolicyStore(*m_conn).rowsToHandOut("me")),
              (std::vector<int>{pending, byOther, pendingAgain}));
    // An unknown node, with a quote in its name, has handed out nothing, so both byOther and byMe
    // are offered to it.
    EXPECT_EQ(idsOf(TakPolicyStore(*m_conn).rowsToHandOut("o'ther")),
              (std::vector<int>{pending, byOther, byMe, pendingAgain}));
}

TEST_F(TakPolicyStoreTest, ANodesHandOutStartsOverAndEndsAtItsSecondItsRestartOrTheRowsEnd) {
    TakPolicyStore store(*m_conn);
    auto handOut = [&](int id, const std::string& node) {
        return m_db.scalar(
            "select concat(sessions, '/', done) from comm_serd_policy_node where "
            "policyId = " +
            std::to_string(id) + " and nodeId = '" + m_db.escape(node) + "'");
    };
    int const id = addRow(1);
    // The shown value is "sessions/done", so recording three sessions gives "3/0".
    ASSERT_TRUE(store.recordHandOut(id, "n'1", 3).ok());
    EXPECT_EQ(handOut(id, "n'1"), "3/0");
    ASSERT_TRUE(store.markNodeDone(id, "n'1").ok());
    EXPECT_EQ(handOut(id, "n'1"), "3/1");
    // Offered again (the console set the row pending again): under way again.
    ASSERT_TRUE(store.recordHandOut(id, "n'1", 1).ok());
    EXPECT_EQ(handOut(id, "n'1"), "1/0");
    int const second = addRow(1);
    ASSERT_TRUE(store.recordHandOut(second, "n'1", 0).ok());
    ASSERT_TRUE(store.recordHandOut(second, "n2", 0).ok());
    uint64_t finished = 0;
    ASSERT_TRUE(store.finishNodeHandOuts("n'1", &finished).ok());
    // Both of n'1's open hand-outs (on id and on second) are marked done, giving the count of 2;
    // n2's stays open.
    EXPECT_EQ(finished, 2u);
    EXPECT_EQ(handOut(second, "n2"), "0/0") << "another node's stays under way";

    // The hand-outs of rows done, failed or deleted go; those of rows still out stay.
    int const done = addRow(2);
    int const failed = addRow(3);
    int const pending = addRow(0);
    for (int row : {done, failed, pending, 999999})
        ASSERT_TRUE(store.recordHandOut(row, "n2", 1).ok());
    // Hand-outs are dropped for rows in state 2 or 3 and for ids with no row, and kept for states
    // 0 and 1. That leaves n'1 on id, n'1 and n2 on second, and n2 on pending: 4 in all.
    ASSERT_TRUE(store.pruneHandOuts().ok());
    EXPECT_EQ(m_db.number("select count(*) from comm_serd_policy_node where policyId in (" +
                          std::to_string(done) + ", " + std::to_string(failed) + ", 999999)"),
              0);
    EXPECT_EQ(m_db.number("select count(*) from comm_serd_policy_node where policyId in (" +
                          std::to_string(id) + ", " + std::to_string(second) + ", " +
                          std::to_string(pending) + ")"),
              4);
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

}  // namespace
