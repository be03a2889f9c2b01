// New devices held for approval ([Limits] NewDevices = hold): a device the registry does not know
// is written unauthorized and sent away, once; approved through the console it is admitted at its
// next registration; a known device registers as it always did. A value the key cannot take stops
// the start with status 78.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"
#include "support/TakTestShell.h"

using namespace std::chrono_literals;

namespace {

const std::string kConsole = std::string(TAK_BIN_DIR) + "/tak-console";

class DeviceApprovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(sec.connected()) << sec.error();
        ASSERT_TRUE(sec.truncate({"asset_auth_record"})) << sec.error();
    }

    // A series of /metrics, or none.
    std::optional<double> metric(const std::string& series) {
        httplib::Client admin("127.0.0.1", daemon->adminPort());
        auto res = admin.Get("/metrics");
        if (!res) return std::nullopt;
        size_t const at = res->body.find("\n" + series + " ");
        if (at == std::string::npos) return std::nullopt;
        return std::stod(res->body.substr(at + series.size() + 2));
    }

    long long rows(const std::string& where) {
        return sec.number("select count(*) from asset_auth_record where " + where);
    }

    // An agent that registers mac and is sent away: the daemon closes its session once the
    // registration's row is written.
    bool sentAway(const std::string& mac) {
        auto agent = takConnectedAgent(*daemon);
        EXPECT_NE(agent->sendDeviceInfo(mac, "host-" + mac), 0u);
        return agent->waitClosed(10000);
    }
    // An agent that registers mac and is admitted: its row goes online and its session stays.
    std::unique_ptr<TakAgentClient> admitted(const std::string& mac) {
        auto agent = takConnectedAgent(*daemon);
        EXPECT_NE(agent->sendDeviceInfo(mac, "host-" + mac), 0u);
        EXPECT_TRUE(takEventually([&] {
            return rows("macAddr = '" + mac + "' and onlineState = 1 and authState = 1") == 1;
        }));
        EXPECT_FALSE(agent->waitClosed(0));
        return agent;
    }

    std::string outcome(const char* name) {
        return "commserd_registrations_total{outcome=\"" + std::string(name) + "\"}";
    }

    TakTestDb sec{"security_dev"};
    std::unique_ptr<TakDaemonProcess> daemon;
};

TEST_F(DeviceApprovalTest, ANewDeviceIsHeldUntilTheConsoleApprovesItAndAKnownOneIsNot) {
    daemon = takStartDaemon({{"Limits", "NewDevices", "hold"}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->waitForLog("devices marked offline at start-up:"));
    ASSERT_TRUE(sec.exec(
        "insert into asset_auth_record (id, macAddr, hostName, onlineState, authState) values "
        "('known', 'aa:00:00:00:71:99', 'known', 0, 1)"));
    std::string const mac = "aa:00:00:00:71:01";

    // First seen: written unauthorized, the session closed, counted and logged once.
    ASSERT_TRUE(sentAway(mac));
    EXPECT_EQ(rows("macAddr = '" + mac + "' and authState = 0 and hostName = 'host-" + mac + "'"),
              1);
    EXPECT_TRUE(takEventually([&] { return metric(outcome("held")) == 1; }));
    EXPECT_TRUE(daemon->waitForLog("new device held for approval: " + mac + " peer: 127.0.0.1:"));
    EXPECT_TRUE(
        takEventually([&] { return rows("macAddr = '" + mac + "' and onlineState = 0") == 1; }));
    // Back before it is approved: sent away again, as a device the registry does not authorize,
    // and not held a second time.
    ASSERT_TRUE(sentAway(mac));
    EXPECT_TRUE(daemon->waitForLog("device not authorized, refused: " + mac));
    EXPECT_EQ(metric(outcome("held")), 1);
    EXPECT_EQ(metric(outcome("admitted")), 0);

    // A device the registry knows and authorizes registers as always.
    auto const known = admitted("aa:00:00:00:71:99");

    // The operator finds it among the unauthorized devices and approves it.
    std::string const admin = " --admin 127.0.0.1:" + std::to_string(daemon->adminPort()) + " ";
    std::string out;
    ASSERT_EQ(TakTestShell::run(kConsole + admin + "--unauthorized devices", out), 0) << out;
    EXPECT_EQ(out.find("aa:00:00:00:71:99"), std::string::npos) << out;
    EXPECT_NE(out.find(mac + "  host-" + mac), std::string::npos) << out;
    EXPECT_NE(out.find("\n1 device\n"), std::string::npos) << out;
    ASSERT_EQ(TakTestShell::run(kConsole + " --port " + std::to_string(daemon->rpcPort()) +
                                    " auth " + mac + " on",
                                out, true),
              0)
        << out;

    // Its next registration is admitted.
    auto const approved = admitted(mac);
    EXPECT_TRUE(takEventually([&] { return metric(outcome("admitted")) == 2; }));
    EXPECT_EQ(metric(outcome("held")), 1);
    ASSERT_EQ(TakTestShell::run(kConsole + admin + "--unauthorized devices", out), 0) << out;
    EXPECT_NE(out.find("\n0 devices\n"), std::string::npos) << out;
    // One record of the hold for the device's one arrival as a new device.
    std::string const log = daemon->logText();
    std::string const held = "new device held for approval:";
    EXPECT_EQ(log.find(held), log.rfind(held)) << log;
}

TEST(DeviceApprovalConfigTest, AValueNewDevicesCannotTakeStopsTheStartWithStatus78) {
    for (const std::string value : {"approve", "", "hold now"}) {
        SCOPED_TRACE(value);
        TakDaemonProcess::Options options;
        options.config = {{"Limits", "NewDevices", value}};
        TakDaemonProcess daemon(options);
        ASSERT_TRUE(daemon.start());
        std::optional<int> const status = daemon.waitForExit(10s);
        ASSERT_TRUE(status.has_value()) << "the daemon runs on a value it misreads";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 78) << *status;
        std::string const errors = daemon.standardError();
        EXPECT_NE(errors.find(daemon.configFile().string() + ": [Limits] NewDevices = \"" + value +
                              "\": expected admit or hold\n"),
                  std::string::npos)
            << errors;
        EXPECT_TRUE(daemon.logFiles().empty());
    }
}

}  // namespace
