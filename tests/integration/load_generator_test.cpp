// The load generator against the built daemon: many asynchronous agents on a few threads
// register (tak-agent-sim load and its report), register again when the daemon is restarted
// under them, and answer host queries and policy pushes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Tak.ComDefine.pb.h"
#include "agent/TakLoadEngine.h"
#include "notifyService.h"
#include "support/TakDaemonProcess.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakEventually.h"
#include "support/TakTempDir.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"
#include "support/TakTestShell.h"

using namespace std::chrono_literals;

namespace {

// Each test gets its own daemon, started after asset_business_config is emptied, so policy rows
// left by an earlier test cannot be pushed to this test's agents. The daemon sits in a unique_ptr
// so a test can stop it and put a restarted one in its place.
class LoadGeneratorTest : public TakDeviceTablesTest {
protected:
    void SetUp() override {
        TakDeviceTablesTest::SetUp();
        // An ASSERT inside SetUp only returns from SetUp. If the base set-up skipped the test or
        // failed fatally, this check keeps the table and the daemon from being touched.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db.truncate({"asset_business_config"}));
        daemon = takStartDaemon();
        ASSERT_TRUE(daemon);
    }

    // Agents of the engine that check the tests' key offer.
    TakLoadEngine::Settings settings(int agents, const std::string& prefix) const {
        // Engine agents connect on loopback to the daemon's agent port and check the daemon's key
        // against the tests' public point. Two threads carry all the agents, and the MAC prefix
        // keeps each test's rows apart for onlineRows.
        TakLoadEngine::Settings s;
        s.agent.server = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                 static_cast<uint16_t>(daemon->agentPort()));
        s.agent.serverPoint = takTestKeys().point;
        s.agents = agents;
        s.threads = 2;
        s.macPrefix = prefix;
        return s;
    }

    // A row counts only if it is both online and authorized. The prefix is pasted into the LIKE
    // pattern as it stands, and the callers' prefixes hold no quote or wildcard.
    long long onlineRows(const std::string& prefix) {
        return db.number("select count(*) from asset_auth_record where macAddr like '" + prefix +
                         "%' and onlineState = 1 and authState = 1");
    }

    // A reference to the base fixture's sec connection, so every query here reads the security
    // database.
    TakTestDb& db = sec;
    std::unique_ptr<TakDaemonProcess> daemon;
};

// The report's "key: value" lines (a key given twice keeps its last value).
std::map<std::string, std::string> reportOf(const std::string& output) {
    // The line is split at its first ": ", so "daemon pid: 4242" gives the key "daemon pid" and
    // the value "4242". Lines without ": " are dropped.
    std::map<std::string, std::string> report;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto const colon = line.find(": ");
        if (colon != std::string::npos) report[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return report;
}

// The generator runs as a separate tak-agent-sim process with 200 agents on 2 threads and rate 0.
// The test reads its report from a stdout pipe, and the generator writes the ready file once every
// agent is registered.
TEST_F(LoadGeneratorTest, TwoHundredAgentsOnTwoThreadsRegisterAndTheReportSaysSo) {
    TakTempDir dir("tak-load");
    std::string const ready = dir.file("ready");
    // The tests' public key as tak-keygen writes it for the agents.
    std::string const pointFile = dir.file("scert-pub.hex");
    {
        std::ofstream out(pointFile);
        // Each byte becomes two hex digits, high nibble first, so 0xa7 is written as "a7".
        for (unsigned char byte : takTestKeys().point) {
            out << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
        }
    }
    TakDaemonProcess::Options options;
    options.program = std::string(TAK_BIN_DIR) + "/tak-agent-sim";
    options.arguments = {"--port",
                         std::to_string(daemon->agentPort()),
                         "--server-key",
                         pointFile,
                         "load",
                         "--agents",
                         "200",
                         "--threads",
                         "2",
                         "--rate",
                         "0",
                         "--mac-prefix",
                         "lg1-",
                         "--daemon-pid",
                         std::to_string(daemon->pid()),
                         "--ready-file",
                         ready};
    options.stdoutToPipe = true;
    TakDaemonProcess generator(options);
    ASSERT_TRUE(generator.start());
    // Waits on the piped stdout for the generator's "all registered: " line; if that never comes,
    // its stderr is shown.
    ASSERT_TRUE(generator.waitForOutput("all registered: ", 120s)) << generator.standardError();
    EXPECT_EQ(TakTempDir::readFile(ready), "all registered\n");
    // Every receipt is for a device the daemon writes: the rows follow.
    EXPECT_TRUE(takEventually([&] { return onlineRows("lg1-") == 200; }, 30s, 50ms))
        << onlineRows("lg1-") << " rows online";
    EXPECT_EQ(db.number("select count(*) from asset_auth_record where macAddr = 'lg1-000199'"), 1);

    // Held until told to stop; then the report, and every session ends.
    ASSERT_TRUE(generator.sendSignal(SIGTERM));
    // After SIGTERM the generator prints its report and exits. Its exit status is checked only
    // after the remaining output has been read, so a failure can show the report.
    auto const status = generator.waitForExit(30s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(generator.readStandardOutput(true));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << generator.standardOutput();
    auto report = reportOf(generator.standardOutput());
    EXPECT_EQ(report["agents"], "200");
    EXPECT_EQ(report["threads"], "2");
    EXPECT_EQ(report["connected"], "200");
    EXPECT_EQ(report["registered"], "200");
    EXPECT_EQ(report["failed"], "0");
    EXPECT_EQ(report["daemon pid"], std::to_string(daemon->pid()));
    // An absent key is inserted by operator[] as an empty string, and std::stod throws on that. A
    // missing figure therefore fails the test rather than passing silently.
    double const p50 = std::stod(report["registration p50 ms"]);
    double const p99 = std::stod(report["registration p99 ms"]);
    double const max = std::stod(report["registration max ms"]);
    EXPECT_GT(p50, 0);
    EXPECT_LE(p50, p99);
    EXPECT_LE(p99, max);
    EXPECT_GT(std::stod(report["generator cpu per agent ms"]), 0);
    EXPECT_GT(std::stod(report["daemon cpu s"]), 0);
    EXPECT_GT(std::stol(report["daemon rss before kB"]), 0);
    EXPECT_GT(std::stol(report["daemon rss registered kB"]), 0);
    // Only the presence of this key is checked, not its value.
    EXPECT_NE(report.count("daemon rss per session kB"), 0u);
    // The generator has exited, so its sessions have to end and every lg1- row has to go offline.
    EXPECT_TRUE(takEventually([&] { return onlineRows("lg1-") == 0; }, 30s, 50ms))
        << "the sessions did not end with the generator";
}

// The daemon is stopped first so that its port refuses connections. coreutils timeout would exit
// with 124 on expiry, so the expected status 1 comes from the generator itself, which reports the
// shared reason once with its count of 3.
TEST_F(LoadGeneratorTest, AgentsThatCannotConnectFailWithTheirReasonAndTheExitStatusSaysSo) {
    int const port = daemon->agentPort();
    ASSERT_TRUE(daemon->sendSignal(SIGTERM));
    ASSERT_TRUE(daemon->waitForExit(60s));
    TakTempDir dir("tak-load");
    std::string out;
    int const status = TakTestShell::run(
        "timeout 120 " + TakTestShell::quote(std::string(TAK_BIN_DIR) + "/tak-agent-sim") +
            " --port " + std::to_string(port) +
            " load --agents 3 --rate 0 --threads 1 --ready-file " +
            TakTestShell::quote(dir.file("ready")),
        out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(TakTempDir::readFile(dir.file("ready")), "not all registered: 3 failed\n");
    auto report = reportOf(out);
    EXPECT_EQ(report["registered"], "0") << out;
    EXPECT_EQ(report["failed"], "3");
    EXPECT_EQ(report["failure"], "cannot connect: Connection refused (3)");
    EXPECT_EQ(report["all registered after s"], "never");
}

TEST_F(LoadGeneratorTest, ReconnectingAgentsRegisterAgainWhenTheDaemonIsRestarted) {
    // Retries start at 50 ms and are capped at 500 ms, so agents reconnect soon after the
    // restarted daemon listens.
    TakLoadEngine::Settings s = settings(100, "lg2-");
    s.agent.reconnect = true;
    s.agent.backoffFirst = 50ms;
    s.agent.backoffMax = 500ms;
    TakLoadEngine engine(s);
    engine.start();
    ASSERT_TRUE(engine.waitUntil([](const auto& c) { return c.registeredNow == 100; }, 60s))
        << engine.counts().registeredNow << " registered";

    int const port = daemon->agentPort();
    ASSERT_TRUE(daemon->sendSignal(SIGTERM));
    ASSERT_TRUE(daemon->waitForExit(60s));
    // Every connection is lost and refused while the daemon is away.
    ASSERT_TRUE(
        engine.waitUntil([](const auto& c) { return c.lost == 100 && c.failedAttempts > 0; }, 30s));
    EXPECT_EQ(engine.counts().registeredNow, 0);

    // The daemon is restarted with the same key file and the old port, so the agents' key check
    // and their target endpoint both still hold.
    TakDaemonProcess::Options options;
    options.keyFile = takTestKeys().keyFile;
    options.config = {{"IPInfo", "PORT", std::to_string(port)}};
    daemon = std::make_unique<TakDaemonProcess>(options);
    ASSERT_TRUE(daemon->start());
    // One recovery stands for the single outage above ending, which the test waits for.
    ASSERT_TRUE(engine.waitUntil([](const auto& c) { return c.recoveries == 1; }, 60s))
        << engine.counts().registeredNow << " registered again";
    auto const c = engine.counts();
    // registered stays at 100 while reregistrations also reaches 100: every agent registered again
    // exactly once, and the re-registrations are counted apart from first registrations.
    EXPECT_EQ(c.registered, 100);
    EXPECT_EQ(c.registeredNow, 100);
    EXPECT_EQ(c.reregistrations, 100);
    EXPECT_EQ(c.failed, 0);
    EXPECT_EQ(engine.reregistrationMs().size(), 100u);
    ASSERT_TRUE(engine.lastOutage());
    EXPECT_TRUE(takEventually([&] { return onlineRows("lg2-") == 100; }, 30s, 50ms))
        << onlineRows("lg2-") << " rows online";
}

TEST_F(LoadGeneratorTest, HostQueriesAndPolicyPushesReachTheAgents) {
    TakLoadEngine::Settings s = settings(20, "lg3-");
    // From these figures the daemon reports CPU 37, memory 4/16 = 0.25 and disk 100/500 = 0.2, as
    // the checks below expect.
    s.agent.figures = {37, 16, 4, 500, 100};
    s.agent.policyError = "not here";
    TakLoadEngine engine(s);
    engine.start();
    ASSERT_TRUE(engine.waitUntil([](const auto& c) { return c.registered == 20; }, 60s));
    ASSERT_TRUE(takEventually([&] { return onlineRows("lg3-") == 20; }, 30s, 50ms));

    TakTestConsole console(daemon->rpcPort());
    tak::rpc::notify::STHostInfo info;
    // Only lg3-000007 is asked for its host information, so exactly one host query reaches the
    // engine.
    console->getDeviceHostInfo(info, "lg3-000007");
    EXPECT_DOUBLE_EQ(info.fCpuUse, 37);
    EXPECT_DOUBLE_EQ(info.fMemoryUse, 0.25);
    EXPECT_DOUBLE_EQ(info.fDiskUse, 0.2);
    EXPECT_TRUE(engine.waitUntil([](const auto& c) { return c.hostQueries == 1; }, 10s));

    ASSERT_TRUE(
        db.exec("update asset_auth_record set group_id = 'lg3' where macAddr like 'lg3-%'"));
    // A policy row for group lg3 with processState 0. notifyPolicy makes the daemon push it to all
    // 20 agents of that group.
    ASSERT_TRUE(
        db.exec("insert into asset_business_config (group_id, dataType, protoData, "
                "processState) values ('lg3', " +
                std::to_string(Tak::ComDefine::reinforce_SetReforceMode) + ", 'p', 0)"));
    console->notifyPolicy();
    ASSERT_TRUE(engine.waitUntil([](const auto& c) { return c.policyPushes == 20; }, 30s))
        << engine.counts().policyPushes << " pushes";
    EXPECT_EQ(engine.policyArrivals().size(), 20u);
    // The agents answered with their error, which the daemon keeps on the row.
    EXPECT_TRUE(takEventually(
        [&] {
            // Each agent answers the push with policyError. The daemon then sets processState to 3
            // and stores the error text on the row.
            return db.scalar(
                       "select processState from asset_business_config where group_id = "
                       "'lg3'") == "3";
        },
        10s, 20ms));
    EXPECT_EQ(
        db.scalar("select processErrorInfo from asset_business_config where group_id = 'lg3'"),
        "not here");
}

// The request stream: every request is acknowledged by its receipt, in order, whatever the
// window, and the sessions stay registered through it.
TEST_F(LoadGeneratorTest, RequestStreamsAreReceiptedWholeAndTheSessionsStay) {
    // window is how many requests may be awaiting their receipt at once. The cases run from
    // strictly one at a time up to a window of 64, which is larger than the case's 30 requests.
    struct Case {
        int agents, requests, bytes, window;
    };
    int run = 0;
    for (Case const c : {Case{1, 50, 0, 1}, Case{8, 200, 256, 8}, Case{3, 30, 4096, 64}}) {
        SCOPED_TRACE("agents " + std::to_string(c.agents) + ", window " + std::to_string(c.window));
        // The run counter gives each case its own MAC prefix, so agents of different cases never
        // register under the same MAC.
        TakLoadEngine::Settings s = settings(c.agents, "lg4-" + std::to_string(run++) + "-");
        s.agent.requests = c.requests;
        s.agent.requestBytes = c.bytes;
        s.agent.requestWindow = c.window;
        TakLoadEngine engine(s);
        engine.start();
        ASSERT_TRUE(
            engine.waitUntil([&](const auto& k) { return k.requestStreamsDone == c.agents; }, 60s))
            << engine.counts().requestsReceipted << " receipts";
        auto const counts = engine.counts();
        // Every request of every agent has its receipt; with 8 agents of 200 requests that is
        // 1600.
        EXPECT_EQ(counts.requestsReceipted, static_cast<uint64_t>(c.agents) * c.requests);
        EXPECT_EQ(counts.registeredNow, c.agents);
        // No session was lost during the streams, so the receipts all came within the agents'
        // first registered sessions.
        EXPECT_EQ(counts.lost, 0);
    }
}

}  // namespace
