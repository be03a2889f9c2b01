// The console's calls at any node of a cluster: two daemons as two nodes on the one test database,
// each advertising its own console port. A host query at the node that does not hold the device
// is answered by the node that does, within the query's second; a revoke at one node closes the
// device's session on the other; a device no live node can answer for gives NaN shares at once.
// Plain and with the console port's mutual TLS (each node showing its server certificate).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakHeldPort.h"
#include "support/TakSanitizers.h"
#include "support/TakTempDir.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"
#include "support/TakTestTls.h"

using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

// Long enough that a live node busy on a loaded machine is never taken for dead.
constexpr int kNodeTimeoutSeconds = 6;

class ClusterConsoleTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TakTempDir>();
        s_tls = std::make_unique<TakTestTls>(s_dir->path());
    }
    static void TearDownTestSuite() {
        s_tls.reset();
        s_dir.reset();
    }

    void SetUp() override {
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(s_tls->ok()) << s_tls->error();
        ASSERT_TRUE(sec.connected()) << sec.error();
        ASSERT_TRUE(sec.truncate({"asset_auth_record", "comm_serd_node", "comm_serd_session"}))
            << sec.error();
        nodes[0] = startNode("node-1");
        ASSERT_TRUE(nodes[0]);
        nodes[1] = startNode("node-2");
        ASSERT_TRUE(nodes[1]);
    }

    bool tls() const { return GetParam(); }

    // A node whose [Cluster] Advertise is its own console port.
    std::unique_ptr<TakDaemonProcess> startNode(const std::string& id) {
        TakDaemonProcess::Options options;
        options.keyFile = takTestKeys().keyFile;
        options.config = {{"Cluster", "NodeId", id},
                          {"Cluster", "HeartbeatSeconds", "1"},
                          {"Cluster", "NodeTimeoutSeconds", std::to_string(kNodeTimeoutSeconds)}};
        if (tls()) {
            for (auto& value : s_tls->daemonConfig()) options.config.push_back(value);
        }
        auto daemon = std::make_unique<TakDaemonProcess>(options);
        daemon->addConfig(
            {"Cluster", "Advertise", "127.0.0.1:" + std::to_string(daemon->rpcPort())});
        if (!daemon->start() || !daemon->waitForOutput("\nserver listen on port:") ||
            !daemon->waitForOutput("rpc server listen on port:")) {
            ADD_FAILURE() << "node " << id << " did not start:\n" << daemon->standardOutput();
            return nullptr;
        }
        return daemon;
    }

    std::unique_ptr<TakTestConsole> console(int node) {
        int const port = nodes[node]->rpcPort();
        if (!tls()) return std::make_unique<TakTestConsole>(port);
        TakTestConsole::STTls files;
        files.certificate = s_tls->file("console.crt");
        files.key = s_tls->file("console.key");
        files.ca = s_tls->file("ca.crt");
        return std::make_unique<TakTestConsole>(port, files);
    }

    // An agent registered at the node, once the node has recorded that it holds the session and
    // its registry finds the session by the MAC.
    std::unique_ptr<TakAgentClient> registered(int node, const std::string& mac) {
        auto agent = takConnectedAgent(*nodes[node]);
        uint32_t const seq = agent->sendDeviceInfo(mac);
        MessageData ack;
        EXPECT_TRUE(agent->receive(ack));
        EXPECT_EQ(ack.nseqid(), seq);
        std::string const id = "node-" + std::to_string(node + 1);
        EXPECT_TRUE(takEventually([&] {
            return sec.number(
                       "select count(*) from comm_serd_session s join asset_auth_record a on "
                       "a.macAddr = s.macAddr and a.id = s.registrationId where s.macAddr = '" +
                       mac + "' and s.nodeId = '" + id + "' and a.onlineState = 1") == 1;
        }));
        // The node's registry knows the session by its MAC (which may follow the row's commit).
        EXPECT_TRUE(takEventually([&] {
            auto sessions = takAdminGet(*nodes[node], "/sessions");
            return sessions && sessions->body.find("{\"mac\":\"" + mac + "\"") != std::string::npos;
        }));
        return agent;
    }

    // commserd_console_forwarded_total of the node for method and result (-1: not served).
    double forwarded(int node, const std::string& method, const std::string& result) {
        return takMetric(*nodes[node], "commserd_console_forwarded_total{method=\"" + method +
                                           "\",result=\"" + result + "\"}")
            .value_or(-1);
    }

    static inline std::unique_ptr<TakTempDir> s_dir;
    static inline std::unique_ptr<TakTestTls> s_tls;
    TakTestDb sec{"security_dev"};
    std::unique_ptr<TakDaemonProcess> nodes[2];
};

TEST_P(ClusterConsoleTest, HostFiguresComeFromTheNodeThatHoldsTheDeviceWithinASecond) {
    TAK_SKIP_UNDER_THREAD_SANITIZER();
    struct Case {
        int askAt;
        int heldBy;
        const char* mac;
    };
    // Passed on both ways, and answered at home as before.
    const Case cases[] = {
        {0, 1, "c5:00:00:00:00:01"}, {1, 0, "c5:00:00:00:00:02"}, {1, 1, "c5:00:00:00:00:03"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        auto agent = registered(c.heldBy, c.mac);
        auto asking = console(c.askAt);
        int const cpu = 30 + c.askAt * 2 + c.heldBy;
        std::thread agentSide = takAnswerNextHostQuery(*agent, cpu);
        tak::rpc::notify::STHostInfo info;
        auto const start = std::chrono::steady_clock::now();
        (*asking)->getDeviceHostInfo(info, c.mac);
        auto const took = std::chrono::steady_clock::now() - start;
        agentSide.join();
        EXPECT_LT(took, 1s);
        EXPECT_DOUBLE_EQ(info.fCpuUse, cpu);
        EXPECT_DOUBLE_EQ(info.fMemoryUse, 0.25);
        EXPECT_DOUBLE_EQ(info.fDiskUse, 0.25);
    }
    // One call passed on by each node; the one answered at home was not.
    for (int node : {0, 1}) {
        EXPECT_EQ(forwarded(node, "getDeviceHostInfo", "ok"), 1) << node;
        EXPECT_EQ(forwarded(node, "getDeviceHostInfo", "failed"), 0) << node;
    }
}

TEST_P(ClusterConsoleTest, AHostNoLiveNodeAnswersForGivesNaNWithinASecond) {
    auto agent = registered(1, "c5:00:00:00:00:11");
    // A live node that takes no calls: its address is a port of the test's own, bound and never
    // listened on (a connection to it is refused, and no other program can take it meanwhile).
    TakHeldPort const nowhere(TakHeldPort::EMode::BoundOnly);
    ASSERT_GT(nowhere.port(), 0);
    ASSERT_TRUE(
        sec.exec("insert into comm_serd_node (nodeId, advertise, startedAt, heartbeat) "
                 "values ('node-mute', '127.0.0.1:" +
                 std::to_string(nowhere.port()) +
                 "', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) + INTERVAL 1 HOUR)"));
    struct Case {
        const char* what;
        const char* mac;
        std::string sql;      // run before the query
        const char* warning;  // what node 1 logs, or nothing
        std::chrono::milliseconds within;
    };
    const Case cases[] = {
        {"a device nobody registered", "c5:00:00:00:00:99", "", nullptr, 500ms},
        // The device's row names a node that does not take calls.
        {"held by a node that takes no calls", "c5:00:00:00:00:11",
         "update comm_serd_session set nodeId = 'node-mute' where macAddr = "
         "'c5:00:00:00:00:11'",
         "console call not passed on to the node that holds the device: node-mute", 500ms},
        // The agent does not answer its node, which gives up after its own second: node 1 answers
        // NaN by then, whether the other node's NaN or its own time-out came first.
        {"held by a node whose agent does not answer", "c5:00:00:00:00:11",
         "update comm_serd_session set nodeId = 'node-2' where macAddr = "
         "'c5:00:00:00:00:11'",
         nullptr, 1500ms},
    };
    auto asking = console(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.sql.empty()) {
            ASSERT_TRUE(sec.exec(c.sql));
        }
        tak::rpc::notify::STHostInfo info;
        auto const start = std::chrono::steady_clock::now();
        (*asking)->getDeviceHostInfo(info, c.mac);
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, c.within);
        EXPECT_TRUE(std::isnan(info.fMemoryUse));
        EXPECT_TRUE(std::isnan(info.fDiskUse));
        if (c.warning) {
            EXPECT_TRUE(nodes[0]->waitForLog(c.warning));
        }
    }
    EXPECT_EQ(forwarded(0, "getDeviceHostInfo", "failed"), 1);
    EXPECT_TRUE(nodes[0]->running());
    EXPECT_TRUE(nodes[1]->running());
}

TEST_P(ClusterConsoleTest, ARevokeAtOneNodeClosesTheSessionOnTheNodeThatHoldsIt) {
    auto onTwo = registered(1, "c5:00:00:00:00:21");
    auto stays = registered(1, "c5:00:00:00:00:22");
    auto asking = console(0);
    EXPECT_EQ((*asking)->authDevice("c5:00:00:00:00:21", false),
              tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
    EXPECT_TRUE(onTwo->waitClosed(5000));
    EXPECT_TRUE(nodes[1]->waitForLog("close session:"));
    EXPECT_EQ(sec.number("select authState from asset_auth_record where macAddr = "
                         "'c5:00:00:00:00:21'"),
              0);
    // Its session row goes with the session; the other device of that node keeps its own.
    EXPECT_TRUE(takEventually([&] {
        return sec.number(
                   "select count(*) from comm_serd_session where macAddr = "
                   "'c5:00:00:00:00:21'") == 0;
    }));
    // The node's other device is still served: its figures come through node 1.
    std::thread agentSide = takAnswerNextHostQuery(*stays, 42);
    tak::rpc::notify::STHostInfo info;
    (*asking)->getDeviceHostInfo(info, "c5:00:00:00:00:22");
    agentSide.join();
    EXPECT_DOUBLE_EQ(info.fCpuUse, 42);
    EXPECT_EQ(forwarded(0, "authDevice", "ok"), 1);
    EXPECT_EQ(forwarded(1, "authDevice", "ok"), 0);
}

TEST_P(ClusterConsoleTest, FiguresHostQueryLatencyAtHomeAndPassedOn) {
    TAK_SKIP_UNDER_THREAD_SANITIZER();
    auto agent = registered(1, "c5:00:00:00:00:31");
    TakHostFiguresAnswerer const agentSide(*agent);
    constexpr int kCalls = 500;
    // At the node that holds the device, then at the other node.
    for (int node : {1, 0}) {
        std::vector<double> ms;
        auto asking = console(node);
        for (int i = 0; i < kCalls; ++i) {
            tak::rpc::notify::STHostInfo info;
            auto const start = std::chrono::steady_clock::now();
            (*asking)->getDeviceHostInfo(info, "c5:00:00:00:00:31");
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            ASSERT_DOUBLE_EQ(info.fCpuUse, 5);
        }
        std::sort(ms.begin(), ms.end());
        std::string const where = node == 1 ? "at_home" : "passed_on";
        std::cout << "getDeviceHostInfo " << where << (tls() ? " (TLS)" : "") << " over " << kCalls
                  << " calls: median " << ms[kCalls / 2] << " ms, p99 " << ms[kCalls * 99 / 100]
                  << " ms" << std::endl;
        RecordProperty("hostinfo_" + where + "_median_ms", std::to_string(ms[kCalls / 2]));
        RecordProperty("hostinfo_" + where + "_p99_ms", std::to_string(ms[kCalls * 99 / 100]));
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClusterConsoleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
