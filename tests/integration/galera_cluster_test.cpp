// The cluster of scripts/cluster.sh: three Galera nodes, three daemons (node-1..3, daemon j on
// Galera node j first), HAProxy in front of their agent ports. Agents registered through HAProxy
// spread over the daemons and are seen on every Galera node; the console reaches a device from
// any daemon (host figures, revoke); a policy asked of one daemon reaches its group on all of
// them; a daemon killed outright has its devices reaped and its agents come back through HAProxy
// with no answered upload lost; a Galera node killed under the daemons leaves them working
// through the others, nothing lost and nothing doubled.
// The cluster is started once for the program (the tests run in their order, each starting again
// what an earlier one killed) and stopped at its end; a failed run keeps its data and logs.
// Runs only where the test command says the cluster's tools are installed
// (TAK_TEST_CLUSTER=1: galera-4, mariadb-backup, haproxy, socat).

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakEventually.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"
#include "support/TakTestPolicies.h"
#include "support/TakTestShell.h"

namespace ComDefine = Tak::ComDefine;
namespace PolicyNotify = Tak::PolicyNotify;
using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

// A block of ports of its own (see scripts/cluster.sh for what lies where; scripts/test.sh stops
// a cluster a crashed run left on them).
constexpr int kBasePort = 15400;
constexpr int kNodes = 3;
constexpr int kDaemons = 3;
constexpr int kLines = 20;
// A Galera node killed outright holds up every commit of the others, heartbeats included, until
// the group has evicted it (evs.suspect_timeout, 5 s, more on a loaded machine): a live daemon's
// heartbeat is then that much older than usual, and the time-out stays well above it.
constexpr int kHeartbeatSeconds = 1;
constexpr int kNodeTimeoutSeconds = 12;

int sqlPort(int node) { return kBasePort + 10 + node; }
int agentPort(int daemon) { return kBasePort + 50 + daemon; }
int consolePort(int daemon) { return kBasePort + 60 + daemon; }
int adminPort(int daemon) { return kBasePort + 70 + daemon; }

std::string clusterDir() { return std::string(TAK_BINARY_DIR) + "/test-cluster"; }

bool clusterWanted() {
    const char* on = std::getenv("TAK_TEST_CLUSTER");
    return on != nullptr && std::string(on) == "1";
}

// Runs scripts/cluster.sh with the test's ports, folder, build, key and cluster timing; its exit
// status, and what it printed in output.
int script(const std::string& args, std::string& output) {
    std::string const command =
        "TAK_CLUSTER_BASE_PORT=" + std::to_string(kBasePort) +
        " TAK_CLUSTER_DIR=" + TakTestShell::quote(clusterDir()) +
        " TAK_CLUSTER_BUILD=" + TakTestShell::quote(TAK_BINARY_DIR) +
        " TAK_CLUSTER_KEY_FILE=" + TakTestShell::quote(takTestKeys().keyFile.string()) +
        " TAK_CLUSTER_HEARTBEAT_SECONDS=" + std::to_string(kHeartbeatSeconds) +
        " TAK_CLUSTER_NODE_TIMEOUT_SECONDS=" + std::to_string(kNodeTimeoutSeconds) + " " +
        TakTestShell::quote(std::string(TAK_SOURCE_DIR) + "/scripts/cluster.sh") + " " + args;
    output.clear();
    return TakTestShell::run(command, output, /*keepStderr=*/true);
}

std::string macOf(const std::string& prefix, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s:%02x:%02x", prefix.c_str(), i / 256, i % 256);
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

// An agent connected to port that has done its handshake, or none (HAProxy may take a
// connection for a daemon that has just ended, and drop it).
std::unique_ptr<TakAgentClient> tryAgent(int port) {
    auto agent = std::make_unique<TakAgentClient>();
    agent->setServerPoint(takTestKeys().point);
    if (!agent->connect("127.0.0.1", port) || !agent->handshake()) return nullptr;
    return agent;
}

// An admin endpoint's page, with the cluster's token ("" when not served).
std::string adminPage(int daemon, const std::string& path) {
    std::string const token =
        TakTestShell::readFile(clusterDir() + "/keys/admin.token").substr(0, 64);
    httplib::Client client("127.0.0.1", adminPort(daemon));
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    auto result = client.Get(path, {{"Authorization", "Bearer " + token}});
    if (!result || result->status != 200) return "";
    return result->body;
}

// The value of one series of a daemon's /metrics, or none.
std::optional<double> metric(int daemon, const std::string& series) {
    std::string const body = adminPage(daemon, "/metrics");
    size_t const at = body.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(body.substr(at + 1 + series.size() + 1));
}

std::optional<double> forwarded(int daemon, const std::string& method) {
    return metric(daemon,
                  "commserd_console_forwarded_total{method=\"" + method + "\",result=\"ok\"}");
}

long long onNode(int node, const std::string& database, const std::string& sql) {
    TakTestDb db(database, sqlPort(node));
    return db.number(sql);
}

pid_t pidIn(const std::string& file) {
    return static_cast<pid_t>(std::stol(TakTestShell::readFile(clusterDir() + "/" + file)));
}

// True once the process has ended: no such process, or one that has ended and that its parent
// (not this program: the script that started it has ended) has not reaped yet.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat;
    try {
        stat = TakTestShell::readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::runtime_error&) {
        return true;  // reaped meanwhile
    }
    size_t const name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
}

// The policy pushes the agent receives up to and with the one of policy last (none more after a
// push takes longer than 15 s), by policy id.
std::vector<uint32_t> pushesUntil(TakAgentClient& agent, int last) {
    std::vector<uint32_t> ids;
    MessageData push;
    PolicyNotify::BusinessPolicyDown down;
    while (takReceivePolicyPush(agent, push, down, 15000)) {
        ids.push_back(down.nid());
        if (down.nid() == static_cast<uint32_t>(last)) break;
    }
    return ids;
}

// A device of the test: its agent and the daemon that holds its session.
struct Device {
    std::string mac;
    std::unique_ptr<TakAgentClient> agent;
    int daemon = 0;
};

class GaleraClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!clusterWanted()) return;
        std::string output;
        (void)script("stop --clean", output);  // what an interrupted run left
        s_up = script("start", s_startOutput) == 0;
    }

    static void TearDownTestSuite() {
        if (!clusterWanted()) return;
        std::string output;
        // A failed run keeps the data and the logs to be looked at (the next run removes them).
        EXPECT_EQ(script(s_failed ? "stop" : "stop --clean", output), 0) << output;
        if (s_failed)
            std::cout << "the cluster's data and logs are kept in " << clusterDir() << "\n";
    }

    void SetUp() override {
        if (!clusterWanted()) {
            GTEST_SKIP() << "TAK_TEST_CLUSTER is not 1 (the cluster's tools may be missing)";
        }
        ASSERT_TRUE(s_up) << s_startOutput;
        // What an earlier test killed starts again (and HAProxy has taken it back); what runs is
        // left alone.
        std::string output;
        ASSERT_EQ(script("start", output), 0) << output;
        // The test's own reads wait for what the cluster has committed anywhere.
        sec = std::make_unique<TakTestDb>("security_dev", sqlPort(1));
        ASSERT_TRUE(sec->connected()) << sec->error();
        ASSERT_TRUE(sec->exec("set session wsrep_sync_wait = 1")) << sec->error();
        audit = std::make_unique<TakTestDb>("auditEvent_dev", sqlPort(1));
        ASSERT_TRUE(audit->connected()) << audit->error();
        ASSERT_TRUE(audit->exec("set session wsrep_sync_wait = 1")) << audit->error();
    }

    void TearDown() override {
        if (HasFailure()) s_failed = true;
    }

    // An agent registered under mac through HAProxy (connected again until a daemon takes it),
    // once the daemon that took it has recorded the session with this registration's row online
    // and its registry knows the session by the MAC.
    Device registered(const std::string& mac) {
        Device device{mac, nullptr, 0};
        std::string const where = " where macAddr = '" + mac + "'";
        std::string const before =
            sec->scalar("select id from asset_auth_record" + where).value_or("");
        EXPECT_TRUE(takEventually(
            [&] {
                auto agent = tryAgent(kBasePort);
                if (!agent) return false;
                uint32_t const seq = agent->sendDeviceInfo(mac);
                MessageData ack;
                if (seq == 0 || !agent->receive(ack) || ack.nseqid() != seq) return false;
                device.agent = std::move(agent);
                return true;
            },
            30s, 200ms))
            << mac << " not registered through HAProxy";
        if (!device.agent) return device;
        EXPECT_TRUE(takEventually(
            [&] {
                auto node = sec->scalar(
                    "select s.nodeId from comm_serd_session s join asset_auth_record a on "
                    "a.macAddr = s.macAddr and a.id = s.registrationId where s.macAddr = '" +
                    mac + "' and a.onlineState = 1 and a.id <> '" + before + "'");
                if (!node || node->rfind("node-", 0) != 0) return false;
                device.daemon = std::stoi(node->substr(5));
                return true;
            },
            30s, 50ms))
            << mac << ": no session recorded";
        EXPECT_TRUE(takEventually(
            [&] {
                return device.daemon > 0 &&
                       adminPage(device.daemon, "/sessions").find("{\"mac\":\"" + mac + "\"") !=
                           std::string::npos;
            },
            10s, 50ms))
            << mac << " not in the sessions of daemon " << device.daemon;
        return device;
    }

    std::vector<Device> registeredDevices(const std::string& prefix, int count) {
        std::vector<Device> devices;
        for (int i = 0; i < count; ++i) devices.push_back(registered(macOf(prefix, i)));
        return devices;
    }

    // How many of the devices each daemon holds (index: the daemon).
    static std::array<int, kDaemons + 1> heldPerDaemon(const std::vector<Device>& devices) {
        std::array<int, kDaemons + 1> held{};
        for (const Device& device : devices) ++held.at(device.daemon);
        return held;
    }

    long long onlineState(const std::string& mac) {
        return sec->number("select onlineState from asset_auth_record where macAddr = '" + mac +
                           "'");
    }

    static inline bool s_up = false;
    static inline bool s_failed = false;
    static inline std::string s_startOutput;
    std::unique_ptr<TakTestDb> sec;
    std::unique_ptr<TakTestDb> audit;
};

TEST_F(GaleraClusterTest, AgentsSpreadOverTheDaemonsAndTheConsoleReachesTheirDevicesFromAnyDaemon) {
    std::vector<Device> devices = registeredDevices("aa:00:00:31", 9);
    ASSERT_FALSE(HasFailure());
    // HAProxy spread them (least connections): every daemon holds some, as it says itself.
    auto const held = heldPerDaemon(devices);
    for (int daemon = 1; daemon <= kDaemons; ++daemon) {
        EXPECT_GT(held[daemon], 0) << "daemon " << daemon;
        EXPECT_TRUE(takEventually([&] {
            return metric(daemon, "commserd_sessions{state=\"registered\"}") == held[daemon];
        })) << "daemon "
            << daemon;
    }
    ASSERT_FALSE(HasFailure());
    auto const heldBy = [&](int daemon) -> Device& {
        for (Device& device : devices) {
            if (device.daemon == daemon) return device;
        }
        throw std::logic_error("no device on daemon " + std::to_string(daemon));
    };

    // Daemon 1 asked for the figures of a host on daemon 2: they are that agent's, within the
    // host query's second.
    {
        Device& onTwo = heldBy(2);
        TakTestConsole console(consolePort(1));
        std::thread agentSide = takAnswerNextHostQuery(*onTwo.agent, 37);
        tak::rpc::notify::STHostInfo info;
        auto const start = std::chrono::steady_clock::now();
        console->getDeviceHostInfo(info, onTwo.mac);
        auto const took = std::chrono::steady_clock::now() - start;
        agentSide.join();
        EXPECT_LT(took, 1s);
        EXPECT_DOUBLE_EQ(info.fCpuUse, 37);
        EXPECT_DOUBLE_EQ(info.fMemoryUse, 0.25);
        EXPECT_DOUBLE_EQ(info.fDiskUse, 0.25);
        EXPECT_EQ(forwarded(1, "getDeviceHostInfo"), 1);
    }

    // Daemon 1 asked to revoke a host on daemon 3: daemon 3 closes its session, the row says so.
    {
        Device& onThree = heldBy(3);
        TakTestConsole console(consolePort(1));
        EXPECT_EQ(console->authDevice(onThree.mac, false),
                  tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
        EXPECT_TRUE(onThree.agent->waitClosed(10000));
        EXPECT_EQ(sec->number("select authState from asset_auth_record where macAddr = '" +
                              onThree.mac + "'"),
                  0);
        EXPECT_TRUE(takEventually(
            [&] {
                return sec->number("select count(*) from comm_serd_session where macAddr = '" +
                                   onThree.mac + "'") == 0 &&
                       onlineState(onThree.mac) == 0;
            },
            20s, 50ms));
        EXPECT_EQ(forwarded(1, "authDevice"), 1);
        for (const Device& device : devices) {
            if (device.mac != onThree.mac) {
                EXPECT_EQ(onlineState(device.mac), 1) << device.mac;
            }
        }
    }
}

TEST_F(GaleraClusterTest, APolicyAskedOfOneDaemonReachesItsGroupOnEveryDaemonOnce) {
    std::vector<Device> devices = registeredDevices("aa:00:00:32", 9);
    ASSERT_FALSE(HasFailure());
    // All but the last in group ga, over every daemon; the last in gb.
    std::vector<Device*> members;
    std::array<int, kDaemons + 1> spread{};
    for (size_t i = 0; i < devices.size(); ++i) {
        bool const member = i + 1 < devices.size();
        ASSERT_TRUE(sec->exec("update asset_auth_record set group_id = '" +
                              std::string(member ? "ga" : "gb") + "' where macAddr = '" +
                              devices[i].mac + "'"));
        if (member) {
            members.push_back(&devices[i]);
            ++spread.at(devices[i].daemon);
        }
    }
    for (int daemon = 1; daemon <= kDaemons; ++daemon) {
        ASSERT_GT(spread[daemon], 0) << "no member of the group on daemon " << daemon;
    }
    auto const state = [&](int policy) { return takPolicyState(*sec, policy); };

    // Asked at daemon 2: every member gets it, the row is done once every daemon is.
    int const policy = takAddPolicy(*sec, "ga", ComDefine::reinforce_SetReforceMode, "p");
    TakTestConsole(consolePort(2))->notifyPolicy();
    EXPECT_TRUE(takEventually([&] { return state(policy) == 2; }, 30s, 50ms)) << state(policy);
    // A second row asked at daemon 3 ends what each member receives: the first came only once.
    int const marker = takAddPolicy(*sec, "ga", ComDefine::reinforce_SetReforceMode, "marker");
    TakTestConsole(consolePort(3))->notifyPolicy();
    std::vector<uint32_t> const both = {static_cast<uint32_t>(policy),
                                        static_cast<uint32_t>(marker)};
    for (Device* member : members) {
        EXPECT_EQ(pushesUntil(*member->agent, marker), both)
            << member->mac << " on daemon " << member->daemon;
    }
    EXPECT_TRUE(takEventually([&] { return state(marker) == 2; }, 30s, 50ms)) << state(marker);

    // Asked at daemon 1, refused by one agent on daemon 3: the row fails for good, with its text.
    int const failing = takAddPolicy(*sec, "ga", ComDefine::reinforce_SetReforceMode, "bad");
    TakTestConsole(consolePort(1))->notifyPolicy();
    Device* refuser = nullptr;
    MessageData refused;
    for (Device* member : members) {
        MessageData push;
        PolicyNotify::BusinessPolicyDown down;
        ASSERT_TRUE(takReceivePolicyPush(*member->agent, push, down, 15000)) << member->mac;
        EXPECT_EQ(down.nid(), static_cast<uint32_t>(failing)) << member->mac;
        if (refuser == nullptr && member->daemon == 3) {
            refuser = member;
            refused = push;
        }
    }
    ASSERT_NE(refuser, nullptr);
    ASSERT_TRUE(refuser->agent->sendPolicyError(refused, failing, "refused on node-3"));
    EXPECT_TRUE(takEventually([&] { return state(failing) == 3; }, 30s, 50ms)) << state(failing);
    // Every daemon's hand-out is over (they go at the heartbeats after): still failed.
    EXPECT_TRUE(takEventually(
        [&] {
            return sec->number("select count(*) from comm_serd_policy_node where policyId = " +
                               std::to_string(failing)) == 0;
        },
        30s, 100ms));
    EXPECT_EQ(state(failing), 3);
    EXPECT_EQ(sec->scalar("select processErrorInfo from asset_business_config where id = " +
                          std::to_string(failing)),
              std::string("refused on node-3"));

    // The device of the other group received none of them: its first push is its own group's.
    int const other = takAddPolicy(*sec, "gb", ComDefine::reinforce_SetReforceMode, "gb");
    TakTestConsole(consolePort(2))->notifyPolicy();
    EXPECT_EQ(pushesUntil(*devices.back().agent, other),
              std::vector<uint32_t>{static_cast<uint32_t>(other)});
}

TEST_F(GaleraClusterTest, AKilledDaemonsAgentsComeBackThroughHaproxyAndNoAnsweredUploadIsLost) {
    std::vector<Device> devices = registeredDevices("aa:00:00:34", 9);
    ASSERT_FALSE(HasFailure());
    auto const held = heldPerDaemon(devices);
    ASSERT_GT(held[2], 0);
    ASSERT_GT(held[1] + held[3], 0);
    int next = 0;
    std::vector<int> answered;
    auto const upload = [&](Device& device) {
        int const id = next++;
        uint32_t const seq = device.agent->sendAuditUpload(PolicyNotify::auditUpType_kernelInfo,
                                                           device.mac, uploadData(id));
        if (seq == 0 || !awaitAnswer(*device.agent, seq)) return false;
        answered.push_back(id);
        return true;
    };
    // Each uploads, daemon 2's agents twice: the last answered just before daemon 2 ends, in
    // its spool and perhaps not stored yet.
    for (Device& device : devices) ASSERT_TRUE(upload(device)) << device.mac;
    for (Device& device : devices) {
        if (device.daemon == 2) {
            ASSERT_TRUE(upload(device)) << device.mac;
        }
    }

    pid_t const daemon2 = pidIn("daemon-2/comm-serd.pid");
    ASSERT_EQ(::kill(daemon2, SIGKILL), 0);
    EXPECT_TRUE(takEventually([&] { return ended(daemon2); }, 10s));
    std::vector<Device*> moved;
    for (Device& device : devices) {
        if (device.daemon != 2) continue;
        EXPECT_TRUE(device.agent->waitClosed(10000)) << device.mac;
        moved.push_back(&device);
    }
    // The others upload on meanwhile.
    for (Device& device : devices) {
        if (device.daemon != 2) {
            ASSERT_TRUE(upload(device)) << device.mac;
        }
    }
    // Once another daemon has found daemon 2 dead, its devices are offline, the others not.
    EXPECT_TRUE(takEventually(
        [&] {
            for (Device* device : moved) {
                if (onlineState(device->mac) != 0) return false;
            }
            return true;
        },
        std::chrono::seconds(kNodeTimeoutSeconds + 30), 100ms));
    for (const Device& device : devices) {
        if (device.daemon != 2) {
            EXPECT_EQ(onlineState(device.mac), 1) << device.mac;
        }
    }
    auto const reaper = sec->scalar("select reapedBy from comm_serd_node where nodeId = 'node-2'");
    EXPECT_TRUE(reaper == "node-1" || reaper == "node-3") << reaper.value_or("NULL");

    // Its agents connect again through HAProxy: the other daemons take them, online again.
    for (Device* device : moved) {
        *device = registered(device->mac);
        EXPECT_TRUE(device->daemon == 1 || device->daemon == 3)
            << device->mac << " on daemon " << device->daemon;
    }
    ASSERT_FALSE(HasFailure());
    for (Device& device : devices) ASSERT_TRUE(upload(device)) << device.mac;

    // Daemon 2 started again stores what its spool held: every answered upload is stored, once;
    // its start leaves the devices that moved online.
    std::string output;
    ASSERT_EQ(script("start", output), 0) << output;
    std::string const ours = "macAddr like 'aa:00:00:34:%'";
    long long const expected = static_cast<long long>(answered.size()) * kLines;
    EXPECT_TRUE(takEventually(
        [&] {
            return audit->number("select count(*) from systemLog_kernelInfo where " + ours) ==
                   expected;
        },
        60s, 100ms))
        << audit->number("select count(*) from systemLog_kernelInfo where " + ours) << " of "
        << expected << " rows";
    EXPECT_EQ(audit->number("select count(*) from (select macAddr, item1 from systemLog_kernelInfo "
                            "where " +
                            ours + " group by macAddr, item1 having count(*) > 1) d"),
              0);
    for (const Device& device : devices) EXPECT_EQ(onlineState(device.mac), 1) << device.mac;
}

TEST_F(GaleraClusterTest, AGaleraNodeKilledUnderIngestLosesNothing) {
    for (int node = 1; node <= kNodes; ++node) {
        EXPECT_EQ(onNode(node, "security_dev",
                         "select variable_value from information_schema.global_status where "
                         "variable_name = 'wsrep_cluster_size'"),
                  kNodes);
    }

    // Agents through HAProxy, and one at daemon 2 itself (its first node is node 2).
    constexpr int kAgents = 6;
    std::string const prefix = "aa:00:00:33";
    std::vector<std::unique_ptr<TakAgentClient>> agents;
    for (int i = 0; i < kAgents; ++i) agents.push_back(tryAgent(kBasePort));
    agents.push_back(tryAgent(agentPort(2)));
    for (size_t i = 0; i < agents.size(); ++i) {
        ASSERT_TRUE(agents[i]) << "agent " << i << " not connected";
        ASSERT_NE(agents[i]->sendDeviceInfo(macOf(prefix, static_cast<int>(i))), 0u);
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

    // Each agent uploads once; then node 2 is killed under the daemons and each uploads again.
    auto const uploadAll = [&](int round) {
        for (size_t i = 0; i < agents.size(); ++i) {
            uint32_t const seq = agents[i]->sendAuditUpload(
                PolicyNotify::auditUpType_kernelInfo, macOf(prefix, static_cast<int>(i)),
                uploadData(round * 100 + static_cast<int>(i)));
            ASSERT_NE(seq, 0u);
            ASSERT_TRUE(awaitAnswer(*agents[i], seq)) << "agent " << i << " round " << round;
        }
    };
    uploadAll(1);
    EXPECT_EQ(metric(2, "commserd_db_server{database=\"auditEvent_dev\",server=\"127.0.0.1:" +
                            std::to_string(sqlPort(2)) + "\"}"),
              1);

    ASSERT_EQ(::kill(pidIn("galera-2/node.pid"), SIGKILL), 0);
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
              1);
    EXPECT_EQ(metric(2, "commserd_db_up{database=\"security_dev\"}"), 1);

    // The commits the dead node held up delayed every daemon's heartbeat: none was taken for dead
    // for it. Each has written two heartbeats since the rows above were stored, and looked for
    // dead nodes with them.
    std::string const since = sec->scalar("select UTC_TIMESTAMP(6)").value_or("");
    EXPECT_TRUE(takEventually(
        [&] {
            return sec->number("select count(*) from comm_serd_node where heartbeat >= '" + since +
                               "' + INTERVAL " + std::to_string(2 * kHeartbeatSeconds) +
                               " SECOND") == kDaemons;
        },
        30s, 100ms));
    EXPECT_EQ(sec->number("select count(*) from comm_serd_node where reapedBy is not null"), 0);
    EXPECT_EQ(
        sec->number("select count(*) from asset_auth_record where onlineState = 1 and " + ours),
        static_cast<long long>(agents.size()));
}

}  // namespace
