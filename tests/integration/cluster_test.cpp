// Two daemons as two nodes of a cluster on the one test database ([Cluster] Advertise set on
// each): every node records the sessions it holds; a node killed outright has its devices set
// offline by the other within NodeTimeoutSeconds, the other's devices staying online; started
// again, it is live again and its start touches none of the other node's devices.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"

using namespace std::chrono_literals;

namespace {

// Long enough that a live node busy on a loaded machine (sanitizers) is never taken for dead.
constexpr int kNodeTimeoutSeconds = 6;

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(sec.connected()) << sec.error();
        ASSERT_TRUE(sec.truncate({"asset_auth_record", "comm_serd_node", "comm_serd_session"}))
            << sec.error();
    }

    static std::unique_ptr<TakDaemonProcess> startNode(const std::string& id, int advertisePort) {
        return takStartDaemon(
            {{"Cluster", "NodeId", id},
             {"Cluster", "Advertise", "127.0.0.1:" + std::to_string(advertisePort)},
             {"Cluster", "HeartbeatSeconds", "1"},
             {"Cluster", "NodeTimeoutSeconds", std::to_string(kNodeTimeoutSeconds)}});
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
    long long held(const std::string& node) {
        return sec.number("select count(*) from comm_serd_session where nodeId = '" + node + "'");
    }

    TakTestDb sec{"security_dev"};
    std::vector<std::unique_ptr<TakAgentClient>> agents;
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

}  // namespace
