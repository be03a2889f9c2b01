// Two daemons as two nodes of a cluster on the one test database ([Cluster] Advertise set on
// each): every node records the sessions it holds; a node killed outright has its devices set
// offline by the other within NodeTimeoutSeconds, the other's devices staying online; started
// again, it is live again and its start touches none of the other node's devices. A policy the
// console asks one node for reaches the group's agents on every node, once, and its row is done
// when every live node is done handing it out.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakHeldPort.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestDb.h"
#include "support/TakTestPolicies.h"

using namespace std::chrono_literals;
using Tak::Business::MessageData;
using Tak::PolicyNotify::BusinessPolicyDown;
namespace ComDefine = Tak::ComDefine;

namespace {

// Long enough that a live node busy on a loaded machine (sanitizers) is never taken for dead.
constexpr int kNodeTimeoutSeconds = 6;

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(sec.connected()) << sec.error();
        ASSERT_TRUE(sec.truncate({"asset_auth_record", "asset_business_config", "comm_serd_node",
                                  "comm_serd_session", "comm_serd_policy_node", "comm_serd_quota"}))
            << sec.error();
    }

    static std::unique_ptr<TakDaemonProcess> startNode(
        const std::string& id, int advertisePort,
        std::vector<TakDaemonProcess::ConfigValue> more = {}) {
        more.insert(more.end(),
                    {{"Cluster", "NodeId", id},
                     {"Cluster", "Advertise", "127.0.0.1:" + std::to_string(advertisePort)},
                     {"Cluster", "HeartbeatSeconds", "1"},
                     {"Cluster", "NodeTimeoutSeconds", std::to_string(kNodeTimeoutSeconds)}});
        return takStartDaemon(std::move(more));
    }

    // Agents on the daemon, one per MAC address, each registered.
    void registerAgents(const TakDaemonProcess& daemon, const std::vector<std::string>& macs) {
        for (const std::string& mac : macs) {
            auto agent = takConnectedAgent(daemon);
            ASSERT_TRUE(agent);
            ASSERT_NE(agent->sendDeviceInfo(mac), 0u);
            agents.push_back(std::move(agent));
        }
    }
    bool allOnline(const std::vector<std::string>& macs, int state) {
        for (const std::string& mac : macs) {
            if (sec.number("select onlineState from asset_auth_record where macAddr = '" + mac +
                           "'") != state) {
                return false;
            }
        }
        return true;
    }
    // Both nodes started, each watching the other's policy calls.
    void startBoth() {
        one = startNode("node-1", 17401);
        ASSERT_TRUE(one);
        two = startNode("node-2", 17402);
        ASSERT_TRUE(two);
        ASSERT_TRUE(two->waitForLog("policy calls at the other cluster nodes watched"));
        ASSERT_TRUE(one->waitForLog("policy calls at the other cluster nodes watched"));
    }
    // The policy pushes the agent receives until none comes within timeoutMs, by policy id.
    static std::vector<uint32_t> pushesTo(TakAgentClient& agent, int timeoutMs) {
        std::vector<uint32_t> ids;
        MessageData push;
        BusinessPolicyDown down;
        while (takReceivePolicyPush(agent, push, down, timeoutMs)) ids.push_back(down.nid());
        return ids;
    }
    long long handOuts(int policy, const std::string& node, const std::string& where = "") {
        return sec.number("select count(*) from comm_serd_policy_node where policyId = " +
                          std::to_string(policy) + " and nodeId = '" + node + "'" + where);
    }
    bool nodeDead(const std::string& node) {
        return sec.number("select count(*) from comm_serd_node where nodeId = '" + node +
                          "' and heartbeat < UTC_TIMESTAMP(6) - INTERVAL " +
                          std::to_string(kNodeTimeoutSeconds) + " SECOND") == 1;
    }

    long long held(const std::string& node) {
        return sec.number("select count(*) from comm_serd_session where nodeId = '" + node + "'");
    }

    TakTestDb sec{"security_dev"};
    std::vector<std::unique_ptr<TakAgentClient>> agents;
    std::unique_ptr<TakDaemonProcess> one;
    std::unique_ptr<TakDaemonProcess> two;
};

TEST_F(ClusterTest, AKilledNodesDevicesGoOfflineThroughTheOtherAndItsRestartTouchesOnlyItsOwn) {
    auto one = startNode("node-1", 17401);
    ASSERT_TRUE(one);
    auto two = startNode("node-2", 17402);
    ASSERT_TRUE(two);
    std::vector<std::string> const onOne = {"c1:00:00:00:00:01", "c1:00:00:00:00:02"};
    std::vector<std::string> const onTwo = {"c2:00:00:00:00:01", "c2:00:00:00:00:02"};
    registerAgents(*one, onOne);
    registerAgents(*two, onTwo);
    ASSERT_TRUE(takEventually([&] { return allOnline(onOne, 1) && allOnline(onTwo, 1); }, 20s));
    ASSERT_TRUE(takEventually([&] { return held("node-1") == 2 && held("node-2") == 2; }, 20s));
    EXPECT_EQ(sec.number("select count(*) from comm_serd_node where advertise in "
                         "('127.0.0.1:17401', '127.0.0.1:17402') and reapedBy is null"),
              2);

    // Killed: no offline update, no stop. The other node sets its devices offline, once it has
    // not heard from it for NodeTimeoutSeconds.
    ASSERT_TRUE(one->sendSignal(SIGKILL));
    ASSERT_TRUE(one->waitForExit(10s).has_value());
    ASSERT_TRUE(takEventually([&] { return allOnline(onOne, 0); }, 30s));
    EXPECT_TRUE(allOnline(onTwo, 1));
    EXPECT_EQ(held("node-1"), 0);
    EXPECT_EQ(held("node-2"), 2);
    EXPECT_EQ(sec.scalar("select reapedBy from comm_serd_node where nodeId = 'node-1'"), "node-2");
    EXPECT_TRUE(
        two->waitForLog("cluster node reaped, the devices of its sessions set offline: "
                        "node-1  devices: 2"));
    EXPECT_TRUE(two->waitForLog("dead: node-1"));

    // Started again (and killed again at once, its agents reconnecting to it in between): its
    // start takes back only what it held, the other node's devices stay online.
    auto again = startNode("node-1", 17401);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->waitForLog("devices marked offline at start-up: 0 node: node-1"));
    EXPECT_EQ(sec.scalar("select reapedBy from comm_serd_node where nodeId = 'node-1'"),
              std::nullopt);
    registerAgents(*again, {onOne[0]});
    ASSERT_TRUE(takEventually([&] { return allOnline({onOne[0]}, 1); }, 20s));
    ASSERT_TRUE(takEventually([&] { return held("node-1") == 1; }, 20s));
    EXPECT_TRUE(allOnline(onTwo, 1));
    ASSERT_TRUE(again->sendSignal(SIGKILL));
    ASSERT_TRUE(again->waitForExit(10s).has_value());
    auto third = startNode("node-1", 17401);
    ASSERT_TRUE(third);
    // Its own device goes offline, by its start or by the other node if that was quicker; the
    // other node's devices are not touched by the start.
    ASSERT_TRUE(takEventually([&] { return allOnline({onOne[0]}, 0); }, 30s));
    ASSERT_TRUE(third->waitForLog("devices marked offline at start-up:"));
    EXPECT_TRUE(allOnline(onTwo, 1));
    EXPECT_EQ(held("node-2"), 2);
    EXPECT_EQ(held("node-1"), 0);
}

TEST_F(ClusterTest, TwoNodesRegisteringDevicesAtOnceLoseNone) {
    // Each node's registrations run on its own connection to the one database, at the same time
    // as the other's: their transactions meet, and none may be dropped for it.
    auto one = startNode("node-1", 17401);
    ASSERT_TRUE(one);
    auto two = startNode("node-2", 17402);
    ASSERT_TRUE(two);
    constexpr int kPerNode = 30;
    std::vector<std::string> onOne;
    std::vector<std::string> onTwo;
    std::vector<std::unique_ptr<TakAgentClient>> first;
    std::vector<std::unique_ptr<TakAgentClient>> second;
    for (int i = 0; i < kPerNode; ++i) {
        onOne.push_back("c3:00:00:00:01:" + std::to_string(10 + i));
        onTwo.push_back("c3:00:00:00:02:" + std::to_string(10 + i));
        first.push_back(takConnectedAgent(*one));
        second.push_back(takConnectedAgent(*two));
        ASSERT_TRUE(first.back() && second.back());
    }
    // Every agent connected first, then the registrations sent in turns to the two nodes.
    for (int i = 0; i < kPerNode; ++i) {
        ASSERT_NE(first[i]->sendDeviceInfo(onOne[i]), 0u);
        ASSERT_NE(second[i]->sendDeviceInfo(onTwo[i]), 0u);
    }
    EXPECT_TRUE(takEventually([&] { return allOnline(onOne, 1) && allOnline(onTwo, 1); }, 60s));
    EXPECT_TRUE(takEventually(
        [&] { return held("node-1") == kPerNode && held("node-2") == kPerNode; }, 60s));
    for (const auto* node : {one.get(), two.get()}) {
        EXPECT_EQ(node->logText().find("db task dropped"), std::string::npos) << node->logText();
    }
}

TEST_F(ClusterTest, TwoNodesAdmittingNewDevicesAtOnceStopAtTheDeviceLimit) {
    // Each node alone would admit up to the limit by its own count: together, twice as many.
    constexpr int kLimit = 10;
    constexpr int kPerNode = 12;
    std::vector<TakDaemonProcess::ConfigValue> const limit = {
        {"Limits", "DeviceLimit", std::to_string(kLimit)}};
    auto one = startNode("node-1", 17401, limit);
    ASSERT_TRUE(one);
    auto two = startNode("node-2", 17402, limit);
    ASSERT_TRUE(two);
    // Both started: the quota is made (from an empty registry).
    ASSERT_TRUE(
        takEventually([&] { return sec.number("select used from comm_serd_quota") == 0; }, 20s));
    std::vector<std::unique_ptr<TakAgentClient>> first;
    std::vector<std::unique_ptr<TakAgentClient>> second;
    for (int i = 0; i < kPerNode; ++i) {
        first.push_back(takConnectedAgent(*one));
        second.push_back(takConnectedAgent(*two));
        ASSERT_TRUE(first.back() && second.back());
    }
    for (int i = 0; i < kPerNode; ++i) {
        ASSERT_NE(first[i]->sendDeviceInfo("c7:00:00:00:01:" + std::to_string(10 + i)), 0u);
        ASSERT_NE(second[i]->sendDeviceInfo("c7:00:00:00:02:" + std::to_string(10 + i)), 0u);
    }
    // Every registration decided: a row each, admitted or recorded as refused.
    ASSERT_TRUE(takEventually(
        [&] {
            return sec.number(
                       "select count(*) from asset_auth_record where macAddr like "
                       "'c7:%'") == 2 * kPerNode;
        },
        60s));
    EXPECT_EQ(sec.number("select count(*) from asset_auth_record where authState = 1"), kLimit);
    EXPECT_EQ(sec.number("select used from comm_serd_quota"), kLimit);
    // The heartbeats' recount agrees with the registry, and follows the console's changes.
    ASSERT_TRUE(sec.exec("delete from asset_auth_record where authState = 1 limit 3"));
    EXPECT_TRUE(takEventually(
        [&] { return sec.number("select used from comm_serd_quota") == kLimit - 3; }, 20s));
    for (const auto* node : {one.get(), two.get()}) {
        EXPECT_EQ(node->logText().find("db task dropped"), std::string::npos) << node->logText();
    }
}

TEST_F(ClusterTest, ANodeThatCannotWriteItsHeartbeatIsNotHealthy) {
    // No database answers (connections refused): a lone daemon reports its two connections, a
    // node also its heartbeats' own, whose absence gets it taken for dead.
    TakHeldPort noDatabase(TakHeldPort::EMode::BoundOnly);
    std::vector<TakDaemonProcess::ConfigValue> const away = {
        {"Database", "Host", "127.0.0.1"}, {"Database", "Port", std::to_string(noDatabase.port())}};
    auto node = startNode("node-1", 17401, away);
    ASSERT_TRUE(node);
    auto alone = takStartDaemon(away);
    ASSERT_TRUE(alone);
    auto const health = [](const TakDaemonProcess& daemon) {
        httplib::Client client("127.0.0.1", daemon.adminPort());
        auto result = client.Get("/healthz");
        return result ? std::to_string(result->status) + " " + result->body : std::string();
    };
    std::string const line =
        "database security_dev/cluster is not connected: no heartbeat is written, and the other "
        "nodes take this node for dead after [Cluster] NodeTimeoutSeconds (" +
        std::to_string(kNodeTimeoutSeconds) + " s)\n";
    std::string const nodeHealth = health(*node);
    EXPECT_EQ(nodeHealth.rfind("503 ", 0), 0u) << nodeHealth;
    EXPECT_NE(nodeHealth.find("database security_dev is not connected"), std::string::npos);
    EXPECT_NE(nodeHealth.find(line), std::string::npos) << nodeHealth;
    std::string const aloneHealth = health(*alone);
    EXPECT_EQ(aloneHealth.rfind("503 ", 0), 0u) << aloneHealth;
    EXPECT_EQ(aloneHealth.find("/cluster"), std::string::npos) << aloneHealth;
}

TEST_F(ClusterTest, APolicyAskedOfOneNodeReachesTheGroupOnEveryNodeOnceAndEndsDone) {
    startBoth();
    auto onOneA = takHostInGroup(sec, *one, "c4:00:00:00:01:01", "g1");
    auto onOneB = takHostInGroup(sec, *one, "c4:00:00:00:01:02", "g1");
    auto onTwo = takHostInGroup(sec, *two, "c4:00:00:00:02:01", "g1");
    auto otherGroup = takHostInGroup(sec, *two, "c4:00:00:00:02:02", "g2");
    ASSERT_TRUE(onOneA && onOneB && onTwo && otherGroup);
    int const policy = takAddPolicy(sec, "g1", ComDefine::reinforce_SetReforceMode, "p");

    TakTestConsole console(one->rpcPort());
    console->notifyPolicy();
    // Every agent of the group, on either node, gets it once; the other group's agent not.
    for (auto* agent : {onOneA.get(), onOneB.get(), onTwo.get()})
        EXPECT_EQ(pushesTo(*agent, 2000), std::vector<uint32_t>{static_cast<uint32_t>(policy)});
    EXPECT_TRUE(pushesTo(*otherGroup, 300).empty());
    ASSERT_TRUE(takEventually([&] { return takPolicyState(sec, policy) == 2; }, 20s));

    // Asked again, at the other node: the row is done, nobody gets it again.
    TakTestConsole(two->rpcPort())->notifyPolicy();
    int const marker = takAddPolicy(sec, "g1", ComDefine::reinforce_SetReforceMode, "next");
    TakTestConsole(two->rpcPort())->notifyPolicy();
    for (auto* agent : {onOneA.get(), onOneB.get(), onTwo.get()})
        EXPECT_EQ(pushesTo(*agent, 2000), std::vector<uint32_t>{static_cast<uint32_t>(marker)});
    ASSERT_TRUE(takEventually([&] { return takPolicyState(sec, marker) == 2; }, 20s));
    EXPECT_EQ(takPolicyState(sec, policy), 2);
    // The hand-outs of rows that are over go at the next heartbeats.
    EXPECT_TRUE(takEventually(
        [&] { return sec.number("select count(*) from comm_serd_policy_node") == 0; }, 20s));
}

TEST_F(ClusterTest, AnAgentsErrorOnTheOtherNodeFailsThePolicyForGood) {
    startBoth();
    auto onOne = takHostInGroup(sec, *one, "c5:00:00:00:01:01", "g1");
    auto onTwo = takHostInGroup(sec, *two, "c5:00:00:00:02:01", "g1");
    ASSERT_TRUE(onOne && onTwo);
    int const policy = takAddPolicy(sec, "g1", ComDefine::reinforce_SetReforceMode, "bad");
    TakTestConsole(one->rpcPort())->notifyPolicy();
    MessageData push;
    BusinessPolicyDown down;
    ASSERT_TRUE(takReceivePolicyPush(*onTwo, push, down));
    ASSERT_TRUE(onTwo->sendPolicyError(push, down.nid(), "refused on two"));
    ASSERT_TRUE(takReceivePolicyPush(*onOne, push, down));
    ASSERT_TRUE(takEventually([&] { return takPolicyState(sec, policy) == 3; }, 20s));
    // Both nodes' seconds pass, and heartbeats: it stays failed with the agent's text.
    ASSERT_TRUE(takEventually(
        [&] { return sec.number("select count(*) from comm_serd_policy_node") == 0; }, 20s));
    EXPECT_EQ(takPolicyState(sec, policy), 3);
    EXPECT_EQ(sec.scalar("select processErrorInfo from asset_business_config where id = " +
                         std::to_string(policy)),
              std::string("refused on two"));
}

TEST_F(ClusterTest, ANodeThatCannotHandAPolicyOutHoldsItUpOnlyUntilItIsDead) {
    startBoth();
    auto onOne = takHostInGroup(sec, *one, "c6:00:00:00:01:01", "g1");
    auto onTwo = takHostInGroup(sec, *two, "c6:00:00:00:02:01", "g1");
    ASSERT_TRUE(onOne && onTwo);
    // Node 2 is live by its last heartbeat but does nothing: it never hands the row out.
    ASSERT_TRUE(two->sendSignal(SIGSTOP));
    int const policy = takAddPolicy(sec, "g1", ComDefine::reinforce_SetReforceMode, "p");
    TakTestConsole(one->rpcPort())->notifyPolicy();
    MessageData push;
    BusinessPolicyDown down;
    ASSERT_TRUE(takReceivePolicyPush(*onOne, push, down));
    // Node 1's second has passed: the row waits for node 2 while node 2 counts as live.
    ASSERT_TRUE(
        takEventually([&] { return handOuts(policy, "node-1", " and done = 1") == 1; }, 20s));
    long long const stateThen = takPolicyState(sec, policy);
    EXPECT_TRUE(stateThen == 1 || nodeDead("node-2"))
        << "done while a live node had not handed it out";
    EXPECT_EQ(handOuts(policy, "node-2"), 0);
    // Dead (no heartbeat within NodeTimeoutSeconds), it holds nothing up.
    ASSERT_TRUE(two->sendSignal(SIGKILL));
    ASSERT_TRUE(two->waitForExit(10s).has_value());
    ASSERT_TRUE(takEventually([&] { return takPolicyState(sec, policy) == 2; }, 30s));
    EXPECT_TRUE(nodeDead("node-2"));
}

}  // namespace
