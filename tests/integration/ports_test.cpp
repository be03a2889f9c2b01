// Ports the daemon cannot have. A second daemon started beside a running one, on the same
// database with a spool of its own, whose agent port, console port or admin endpoint is the
// running daemon's: it exits with status 1 before it writes to the database, so the devices the
// running daemon has online stay online.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/TakDaemonProcess.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakTestAgents.h"
#include "support/TakTestKeys.h"

using namespace std::chrono_literals;

namespace {

int exitStatus(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

using SecondDaemonTest = TakDeviceTablesTest;

TEST_F(SecondDaemonTest, APortOfTheRunningDaemonEndsTheStartAndEveryRowStaysAsItWas) {
    auto first = takStartDaemon();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitForLog("devices marked offline at start-up:"));
    // The running daemon's devices, online (and one offline, which must stay so).
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            sec.exec("insert into asset_auth_record (id, macAddr, onlineState, authState) "
                     "values ('running-" +
                     std::to_string(i) + "', 'aa:00:00:00:00:0" + std::to_string(i) + "', " +
                     (i < 2 ? "1" : "0") + ", 1)"))
            << sec.error();
    }
    auto const rows = [this] {
        return sec.rows("select id, onlineState, authState from asset_auth_record order by id");
    };
    auto const before = rows();
    ASSERT_EQ(before.size(), 3u);

    struct Case {
        const char* name;
        TakDaemonProcess::ConfigValue taken;  // the running daemon's port, for the second
        std::string logs;                     // the ERROR record's text
        std::string says;                     // on standard error
    };
    std::string const admin = "127.0.0.1:" + std::to_string(first->adminPort());
    const std::vector<Case> cases = {
        {"agent port",
         {"IPInfo", "PORT", std::to_string(first->agentPort())},
         "cannot listen on port: " + std::to_string(first->agentPort()),
         "comm-serd: not started: the agent port ([IPInfo] PORT " +
             std::to_string(first->agentPort()) + ") cannot be opened\n"},
        {"console port",
         {"Rpc", "Port", std::to_string(first->rpcPort())},
         "rpc server cannot listen on port: " + std::to_string(first->rpcPort()),
         "comm-serd: not started: the console port ([Rpc] Port " +
             std::to_string(first->rpcPort()) + ") cannot be opened\n"},
        {"admin endpoint",
         {"Admin", "Listen", admin},
         "admin endpoint cannot listen ([Admin] Listen): 127.0.0.1",
         "comm-serd: not started: the admin endpoint ([Admin] Listen " + admin +
             ") cannot be opened: Address already in use\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakDaemonProcess::Options options;
        options.keyFile = takTestKeys().keyFile;
        options.config = {c.taken};
        TakDaemonProcess second(options);
        ASSERT_TRUE(second.start());
        EXPECT_EQ(exitStatus(second.waitForExit(30s)), 1) << second.standardOutput();
        EXPECT_EQ(second.standardError(), c.says);
        std::string const log = second.logText();
        EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_NE(log.find("\n" + c.logs), std::string::npos) << log;
        // It never reached the database: no connection, no offline reset, nothing stored.
        EXPECT_EQ(log.find("database connection"), std::string::npos) << log;
        EXPECT_EQ(log.find("devices marked offline"), std::string::npos) << log;
        EXPECT_EQ(rows(), before);
    }

    // The running daemon was not disturbed: it still takes agents and serves its console.
    EXPECT_TRUE(first->running());
    auto agent = takConnectedAgent(*first);
    ASSERT_NE(agent->sendDeviceInfo("aa:00:00:00:00:09"), 0u);
    ASSERT_TRUE(first->sendSignal(SIGTERM));
    EXPECT_EQ(exitStatus(first->waitForExit(30s)), 0) << first->standardError();
    EXPECT_EQ(sec.number("select count(*) from asset_auth_record where id like 'running-%' and "
                         "onlineState = 1"),
              2);
}

}  // namespace
