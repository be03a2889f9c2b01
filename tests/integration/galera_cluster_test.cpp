// The cluster of scripts/cluster.sh: three Galera nodes, three daemons, HAProxy in front of
// their agent ports. Agents registered through HAProxy are seen on every node; a node killed
// under the daemons leaves them working through the others, nothing lost and nothing doubled.
// Runs only where the test command says the cluster's tools are installed
// (TAK_TEST_CLUSTER=1: galera-4, mariadb-backup, haproxy).

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakEventually.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"
#include "support/TakTestShell.h"

namespace ComDefine = Tak::ComDefine;
namespace PolicyNotify = Tak::PolicyNotify;
using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

// A block of ports of its own (see scripts/cluster.sh for what lies where).
constexpr int kBasePort = 15400;
constexpr int kNodes = 3;
constexpr int kLines = 20;

int sqlPort(int node) { return kBasePort + 10 + node; }
int agentPort(int daemon) { return kBasePort + 50 + daemon; }
int adminPort(int daemon) { return kBasePort + 70 + daemon; }

std::string clusterDir() { return std::string(TAK_BINARY_DIR) + "/test-cluster"; }

std::string macOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "aa:00:00:33:%02x:%02x", i / 256, i % 256);
    return text;
}

// An upload whose lines carry its number in item1.
std::string uploadData(int id) {
    std::vector<std::vector<std::string>> lines;
    for (int k = 0; k < kLines; ++k) {
        lines.push_back({std::to_string(id * 100 + k), "cluster", "b", "c", "d"});
    }
    return TakAgentClient::systemLogData(lines);
}

// Waits for the answer (not the receipt) to request seq: the upload is kept in the spool.
bool awaitAnswer(TakAgentClient& agent, uint32_t seq, int timeoutMs = 30000) {
    MessageData message;
    for (;;) {
        if (!agent.receive(message, timeoutMs)) return false;
        if (message.ndatatype() == ComDefine::PackDataAsr && message.nseqid() == seq) return true;
    }
}

class GaleraClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* on = std::getenv("TAK_TEST_CLUSTER");
        if (on == nullptr || std::string(on) != "1") {
            GTEST_SKIP() << "TAK_TEST_CLUSTER is not 1 (the cluster's tools may be missing)";
        }
        (void)script("stop --clean");  // what an interrupted run left
        ASSERT_EQ(script("start"), 0) << m_output;
    }

    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(script("stop --clean"), 0) << m_output;
    }

    // Runs scripts/cluster.sh with the test's ports, folder, build and key; its exit status.
    int script(const std::string& args) {
        std::string const command =
            "TAK_CLUSTER_BASE_PORT=" + std::to_string(kBasePort) +
            " TAK_CLUSTER_DIR=" + TakTestShell::quote(clusterDir()) +
            " TAK_CLUSTER_BUILD=" + TakTestShell::quote(TAK_BINARY_DIR) +
            " TAK_CLUSTER_KEY_FILE=" + TakTestShell::quote(takTestKeys().keyFile.string()) + " " +
            TakTestShell::quote(std::string(TAK_SOURCE_DIR) + "/scripts/cluster.sh") + " " + args;
        m_output.clear();
        return TakTestShell::run(command, m_output, /*keepStderr=*/true);
    }

    static std::unique_ptr<TakAgentClient> agentAt(int port) {
        auto agent = std::make_unique<TakAgentClient>();
        agent->setServerPoint(takTestKeys().point);
        EXPECT_TRUE(agent->connect("127.0.0.1", port)) << "cannot connect to " << port;
        std::string error;
        EXPECT_TRUE(agent->handshake(&error)) << error;
        return agent;
    }

    // The value of one series of a daemon's /metrics, as text ("" when not served).
    static std::string metric(int daemon, const std::string& series) {
        std::string const token =
            TakTestShell::readFile(clusterDir() + "/keys/admin.token").substr(0, 64);
        httplib::Client client("127.0.0.1", adminPort(daemon));
        auto result = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
        if (!result || result->status != 200) return "";
        size_t const at = result->body.find("\n" + series + " ");
        if (at == std::string::npos) return "";
        size_t const value = at + 1 + series.size() + 1;
        return result->body.substr(value, result->body.find('\n', value) - value);
    }

    static long long onNode(int node, const std::string& database, const std::string& sql) {
        TakTestDb db(database, sqlPort(node));
        return db.number(sql);
    }

    std::string m_output;
};

TEST_F(GaleraClusterTest, AgentsThroughHaproxyAreOnEveryNodeAndALostNodeLosesNothing) {
    for (int node = 1; node <= kNodes; ++node) {
        EXPECT_EQ(onNode(node, "security_dev",
                         "select variable_value from "
                         "information_schema.global_status where "
                         "variable_name = 'wsrep_cluster_size'"),
                  kNodes);
    }

    // Agents through HAProxy, and one at daemon 2 itself (its first node is node 2).
    constexpr int kAgents = 6;
    std::vector<std::unique_ptr<TakAgentClient>> agents;
    for (int i = 0; i < kAgents; ++i) agents.push_back(agentAt(kBasePort));
    agents.push_back(agentAt(agentPort(2)));
    for (size_t i = 0; i < agents.size(); ++i) {
        ASSERT_NE(agents[i]->sendDeviceInfo(macOf(static_cast<int>(i))), 0u);
    }
    std::string const ours = "macAddr like 'aa:00:00:33:%'";
    for (int node = 1; node <= kNodes; ++node) {
        EXPECT_TRUE(takEventually(
            [&] {
                return onNode(node, "security_dev",
                              "select count(*) from asset_auth_record where onlineState = 1 "
                              "and " +
                                  ours) == static_cast<long long>(agents.size());
            },
            30s, 100ms))
            << "node " << node;
    }
    // HAProxy spread them (least connections): every daemon holds some.
    for (int daemon = 1; daemon <= 3; ++daemon) {
        std::string const registered = metric(daemon, "commserd_sessions{state=\"registered\"}");
        EXPECT_NE(registered, "") << "daemon " << daemon;
        EXPECT_NE(registered, "0") << "daemon " << daemon;
    }

    // Each agent uploads once; then node 2 is killed under the daemons and each uploads again.
    auto const uploadAll = [&](int round) {
        for (size_t i = 0; i < agents.size(); ++i) {
            uint32_t const seq = agents[i]->sendAuditUpload(
                PolicyNotify::auditUpType_kernelInfo, macOf(static_cast<int>(i)),
                uploadData(round * 100 + static_cast<int>(i)));
            ASSERT_NE(seq, 0u);
            ASSERT_TRUE(awaitAnswer(*agents[i], seq)) << "agent " << i << " round " << round;
        }
    };
    uploadAll(1);
    EXPECT_EQ(metric(2, "commserd_db_server{database=\"auditEvent_dev\",server=\"127.0.0.1:" +
                            std::to_string(sqlPort(2)) + "\"}"),
              "1");

    pid_t const node2 =
        static_cast<pid_t>(std::stol(TakTestShell::readFile(clusterDir() + "/galera-2/node.pid")));
    ASSERT_EQ(::kill(node2, SIGKILL), 0);
    uploadAll(2);

    // Every line once, on both nodes left.
    std::string const count = "select count(*) from systemLog_kernelInfo where " + ours;
    for (int node : {1, 3}) {
        EXPECT_TRUE(takEventually(
            [&] {
                return onNode(node, "auditEvent_dev", count) ==
                       2LL * static_cast<long long>(agents.size()) * kLines;
            },
            60s, 100ms))
            << "node " << node << ": " << onNode(node, "auditEvent_dev", count) << " rows";
        EXPECT_EQ(onNode(node, "auditEvent_dev",
                         "select count(*) from (select macAddr, item1 from systemLog_kernelInfo "
                         "where " +
                             ours + " group by macAddr, item1 having count(*) > 1) d"),
                  0)
            << "node " << node;
    }
    // Daemon 2 works on through the next node of its list (node 3), and is healthy.
    EXPECT_EQ(metric(2, "commserd_db_server{database=\"auditEvent_dev\",server=\"127.0.0.1:" +
                            std::to_string(sqlPort(3)) + "\"}"),
              "1");
    EXPECT_EQ(metric(2, "commserd_db_up{database=\"security_dev\"}"), "1");
}

}  // namespace
