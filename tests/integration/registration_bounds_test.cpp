// Registrations an agent cannot use against the others: the MAC addresses one session may
// register, repeated registrations of one MAC merged while one waits, the pace of first-time
// registrations, the authorized count kept without a scan and its warning near the device limit.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakSanitizers.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

std::string macOf(int prefix, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", prefix, (n >> 24) & 0xff,
                  (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff, 0x5a);
    return text;
}

class RegistrationBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(sec.connected()) << sec.error();
        (void)sec.exec("UNLOCK TABLES");
        ASSERT_TRUE(sec.truncate({"asset_auth_record"})) << sec.error();
    }

    void TearDown() override {
        daemon.reset();
        if (TakTestDb::available()) (void)sec.exec("UNLOCK TABLES");
    }

    void startDaemon(std::vector<TakDaemonProcess::ConfigValue> config = {}) {
        daemon = takStartDaemon(std::move(config));
        ASSERT_TRUE(daemon);
    }

    std::unique_ptr<TakAgentClient> agent() { return takConnectedAgent(*daemon); }

    std::optional<double> metric(const std::string& series) { return takMetric(*daemon, series); }

    long long rows(const std::string& where) {
        return sec.number("select count(*) from asset_auth_record where " + where);
    }

    bool online(const std::string& mac) {
        return rows("macAddr = '" + mac + "' and onlineState = 1") == 1;
    }

    TakTestDb sec{"security_dev"};
    std::unique_ptr<TakDaemonProcess> daemon;
};

TEST_F(RegistrationBoundsTest, AFloodOfMacsFromOneSessionCostsEightRowsAndHoldsNoOneUp) {
    TAK_SKIP_UNDER_THREAD_SANITIZER();
    // One session registers 20 000 distinct MAC addresses as fast as it can. Only the first
    // eight are written; the rest cost a parse each. A fresh agent meanwhile registers at once,
    // and the daemon's memory hardly moves.
    startDaemon();
    constexpr int kMacs = 20000;
    auto flood = agent();
    std::unique_ptr<TakAgentClient> fresh;
    long const before = daemon->statusField("VmRSS");
    for (int i = 0; i < kMacs; ++i) {
        ASSERT_NE(flood->sendDeviceInfo(macOf(0xa1, i), "flood"), 0u);
        if (i == kMacs / 2) {
            // Half-way through, a genuine agent.
            fresh = agent();
            auto const sent = std::chrono::steady_clock::now();
            ASSERT_NE(fresh->sendDeviceInfo("aa:00:00:00:50:01", "genuine"), 0u);
            ASSERT_TRUE(takEventually([&] { return online("aa:00:00:00:50:01"); }, 30s, 5ms));
            auto const took = std::chrono::steady_clock::now() - sent;
            std::cout << "a fresh agent registered in "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms during the flood" << std::endl;
            EXPECT_LT(took, 1s);
        }
    }
    // Every registration was read: the refusals are counted.
    ASSERT_TRUE(takEventually(
        [&] {
            return metric("commserd_registrations_total{outcome=\"macs_per_session\"}")
                       .value_or(0) == kMacs - 8;
        },
        60s, 50ms));
    long const after = daemon->statusField("VmRSS");
    std::cout << "VmRSS " << before << " kB before the flood, " << after << " kB after"
              << std::endl;
    if (TakDaemonProcess::memoryFiguresMean()) {
        EXPECT_LT(after - before, 64 * 1024);
    }
    EXPECT_TRUE(takEventually([&] { return rows("hostName = 'flood' and onlineState = 1") == 8; }));
    EXPECT_EQ(rows("hostName = 'flood'"), 8);
    // One record for the session, however many it sent.
    std::string const log = daemon->logText();
    std::string const warning =
        "registration refused, the session has registered as many MAC addresses as it may:";
    size_t const first = log.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);

    // Its close puts its eight rows offline (one statement) and says what it refused.
    flood->close();
    EXPECT_TRUE(takEventually([&] { return rows("hostName = 'flood' and onlineState = 0") == 8; }));
    EXPECT_TRUE(
        daemon->waitForLog("registrations of further MAC addresses refused on this "
                           "session: " +
                           std::to_string(kMacs - 8)));
    EXPECT_TRUE(online("aa:00:00:00:50:01"));
}

TEST_F(RegistrationBoundsTest, RepeatedRegistrationsOfOneMacWaitingAreMergedIntoTheLatest) {
    // While the registry is locked, one session registers the same two MAC addresses 500
    // times each: once the lock goes, a few registrations are written, and the rows hold what
    // the last ones said.
    startDaemon();
    auto a = agent();
    // The first registration runs and takes the lock's wait; the others queue behind it.
    ASSERT_TRUE(sec.exec("LOCK TABLES asset_auth_record WRITE"));
    constexpr int kRepeats = 500;
    for (int i = 1; i <= kRepeats; ++i) {
        ASSERT_NE(a->sendDeviceInfo("aa:00:00:00:51:01", "first-" + std::to_string(i)), 0u);
        ASSERT_NE(a->sendDeviceInfo("aa:00:00:00:51:02", "second-" + std::to_string(i)), 0u);
    }
    // Every one of them was handled before the lock goes.
    ASSERT_TRUE(takEventually(
        [&] {
            return metric("commserd_registrations_merged_total").value_or(0) >= 2 * kRepeats - 4;
        },
        30s, 20ms));
    ASSERT_TRUE(sec.exec("UNLOCK TABLES"));
    std::string const last = std::to_string(kRepeats);
    EXPECT_TRUE(takEventually([&] {
        return rows("macAddr = 'aa:00:00:00:51:01' and hostName = 'first-" + last + "'") == 1 &&
               rows("macAddr = 'aa:00:00:00:51:02' and hostName = 'second-" + last + "'") == 1;
    }));
    // The counts follow the commit that made the rows visible.
    double merged = 0;
    double admitted = 0;
    EXPECT_TRUE(takEventually([&] {
        merged = metric("commserd_registrations_merged_total").value_or(0);
        admitted = metric("commserd_registrations_total{outcome=\"admitted\"}").value_or(0);
        return merged + admitted == 2 * kRepeats;
    }));
    std::cout << 2 * kRepeats << " registrations: " << admitted << " written, " << merged
              << " merged" << std::endl;
    EXPECT_LE(admitted, 4);
}

TEST_F(RegistrationBoundsTest, FirstTimeRegistrationsArePacedAndKnownDevicesAreNot) {
    // Three new devices a minute: the fourth new one in the same minute is sent away without a
    // row, while a device the registry knows is admitted as always.
    startDaemon({{"Limits", "NewDevicesPerMinute", "3"}});
    ASSERT_TRUE(sec.exec(
        "insert into asset_auth_record (id, macAddr, hostName, onlineState, authState) values "
        "('known', 'aa:00:00:00:52:99', 'known', 0, 1)"));
    std::vector<std::unique_ptr<TakAgentClient>> admitted;
    for (int i = 1; i <= 3; ++i) {
        admitted.push_back(agent());
        std::string const mac = "aa:00:00:00:52:0" + std::to_string(i);
        ASSERT_NE(admitted.back()->sendDeviceInfo(mac), 0u);
        ASSERT_TRUE(takEventually([&] { return online(mac); }));
    }
    auto refused = agent();
    ASSERT_NE(refused->sendDeviceInfo("aa:00:00:00:52:04"), 0u);
    EXPECT_TRUE(refused->waitClosed(10000));
    EXPECT_EQ(rows("macAddr = 'aa:00:00:00:52:04'"), 0);
    EXPECT_EQ(metric("commserd_registrations_total{outcome=\"over_rate\"}"), 1);
    EXPECT_TRUE(daemon->waitForLog("new device refused, new devices per minute at their limit: 3"));

    auto known = agent();
    ASSERT_NE(known->sendDeviceInfo("aa:00:00:00:52:99"), 0u);
    EXPECT_TRUE(takEventually([&] { return online("aa:00:00:00:52:99"); }));
    EXPECT_FALSE(known->waitClosed(0));
}

TEST_F(RegistrationBoundsTest, TheAuthorizedCountFollowsTheDaemonsWritesAndWarnsNearTheLimit) {
    // A registry of ten with eight authorized: the ninth device passes 90 % (a WARN), the
    // tenth fills the registry, so that an eleventh is refused: the count read at the first
    // registration follows the daemon's own admissions.
    startDaemon({{"Limits", "DeviceLimit", "10"}});
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(
            sec.exec("insert into asset_auth_record (id, macAddr, hostName, onlineState, "
                     "authState) values ('old-" +
                     std::to_string(i) + "', '" + macOf(0xb0, i) + "', 'old', 0, 1)"));
    }
    auto ninth = agent();
    ASSERT_NE(ninth->sendDeviceInfo("aa:00:00:00:53:09"), 0u);
    ASSERT_TRUE(takEventually([&] { return online("aa:00:00:00:53:09"); }));
    EXPECT_TRUE(
        daemon->waitForLog("authorized devices have passed 90% of the device limit: 9 limit: 10"));
    EXPECT_TRUE(takEventually([&] { return metric("commserd_devices_authorized") == 9; }));
    EXPECT_EQ(metric("commserd_device_limit"), 10);

    auto tenth = agent();
    ASSERT_NE(tenth->sendDeviceInfo("aa:00:00:00:53:10"), 0u);
    ASSERT_TRUE(takEventually([&] { return online("aa:00:00:00:53:10"); }));
    EXPECT_TRUE(takEventually([&] { return metric("commserd_devices_authorized") == 10; }));

    auto eleventh = agent();
    ASSERT_NE(eleventh->sendDeviceInfo("aa:00:00:00:53:11"), 0u);
    EXPECT_TRUE(eleventh->waitClosed(10000));
    EXPECT_EQ(rows("macAddr = 'aa:00:00:00:53:11' and authState = 0"), 1);
    EXPECT_EQ(rows("authState = 1"), 10);
}

TEST_F(RegistrationBoundsTest, ASessionWhoseSecurityWorkIsOverItsBoundIsNotReadUntilItFalls) {
    // The registry is locked, so registrations wait. Past the session's bound, or the
    // connection's, the daemon stops reading from the session: a frame sent then gets no
    // receipt until the work is done. A session without work waiting is read as usual.
    struct Case {
        const char* what;
        TakDaemonProcess::ConfigValue bound;
    };
    Case const cases[] = {
        {"the session's bound", {"Limits", "MaxSessionQueuedBytes", "4096"}},
        {"the connection's bound", {"Limits", "MaxQueuedBytes", "4096"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startDaemon({c.bound});
        auto a = agent();
        auto b = agent();
        ASSERT_TRUE(sec.exec("LOCK TABLES asset_auth_record WRITE"));
        // Four registrations take the session past either bound (each counts 1 KiB more).
        for (int i = 0; i < 4; ++i) ASSERT_NE(a->sendDeviceInfo(macOf(0xc0, i)), 0u);
        ASSERT_TRUE(daemon->waitForLog("security work waits, reading paused:"));
        int receipts = 0;
        MessageData message;
        while (receipts < 4 && a->receive(message, 10000)) {
            if (message.ndatatype() == ComDefine::PackDataAck) ++receipts;
        }
        ASSERT_EQ(receipts, 4);
        uint32_t const probe = a->sendDeviceInfo(macOf(0xc0, 0), "probe");
        ASSERT_NE(probe, 0u);
        EXPECT_FALSE(a->receive(message, 300)) << "read while over the bound";
        // Another session is read.
        uint32_t const other = b->sendDeviceInfo("aa:00:00:00:54:01");
        ASSERT_TRUE(b->receive(message));
        EXPECT_EQ(message.nseqid(), other);

        ASSERT_TRUE(sec.exec("UNLOCK TABLES"));
        ASSERT_TRUE(a->receive(message, 10000));
        EXPECT_EQ(message.ndatatype(), ComDefine::PackDataAck);
        EXPECT_EQ(message.nseqid(), probe);
        EXPECT_TRUE(takEventually([&] {
            return rows("macAddr = '" + macOf(0xc0, 0) + "' and hostName = 'probe'") == 1 &&
                   online("aa:00:00:00:54:01");
        }));
        a.reset();
        b.reset();
        daemon.reset();
        ASSERT_TRUE(sec.truncate({"asset_auth_record"}));
    }
}

}  // namespace
