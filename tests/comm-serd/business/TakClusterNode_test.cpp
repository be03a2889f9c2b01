#include "comm-serd/business/TakClusterNode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/business/TakBsDeviceInfo.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakNodeStore.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "support/TakDbDrained.h"
#include "support/TakDeviceInfoMessage.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakLogCapture.h"

using namespace std::chrono_literals;

namespace {

constexpr int kTimeout = 15;

TEST(TakNodeStoreTest, StatementsKeepEveryTextInsideItsQuotes) {
    // Escaping works on a connection that has never connected.
    auto conn = std::make_shared<TakDbConn>(g_strSecurityDbName);
    TakNodeStore store(*conn);
    EXPECT_EQ(store.heartbeatSql("n'1", "10.0.0.1:7400\\", false),
              "insert into comm_serd_node (nodeId, advertise, startedAt, heartbeat, reapedBy) "
              "values ('n\\'1', '10.0.0.1:7400\\\\', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), NULL) on "
              "duplicate key update advertise = values(advertise), heartbeat = "
              "values(heartbeat), reapedBy = NULL");
    EXPECT_EQ(store.recordSessionSql("aa'; delete from comm_serd_session; -- ", "id'", "n"),
              "replace into comm_serd_session (macAddr, registrationId, nodeId, since) values "
              "('aa\\'; delete from comm_serd_session; -- ', 'id\\'', 'n', UTC_TIMESTAMP(6))");
    EXPECT_EQ(store.removeSessionsSql({{"a'", "1"}, {"b", "2'"}}),
              "delete from comm_serd_session where (macAddr = 'a\\'' and registrationId = '1') "
              "or (macAddr = 'b' and registrationId = '2\\'')");
    EXPECT_EQ(store.holdersSql("m' or '1'='1", 15),
              "select distinct n.nodeId, n.advertise from comm_serd_session s join "
              "asset_auth_record a on a.macAddr = s.macAddr and a.id = s.registrationId join "
              "comm_serd_node n on n.nodeId = s.nodeId where s.macAddr = 'm\\' or \\'1\\'=\\'1' "
              "and n.heartbeat >= UTC_TIMESTAMP(6) - INTERVAL 15 SECOND order by n.nodeId");
}

// The device table and the cluster's tables, emptied; connections of the daemon's kind.
class TakClusterDbTest : public TakDeviceTablesTest {
protected:
    void SetUp() override {
        TakDeviceTablesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sec.truncate({"comm_serd_node", "comm_serd_session", "comm_serd_quota"}))
            << sec.error();
    }
    void TearDown() override {
        for (auto& conn : m_conns) (void)conn->stop(std::chrono::steady_clock::now() + 10s);
    }

    std::shared_ptr<TakDbConn> connection() {
        auto conn = std::make_shared<TakDbConn>(g_strSecurityDbName);
        EXPECT_TRUE(conn->connect(TakTestDb::settings()).ok());
        m_conns.push_back(conn);
        return conn;
    }
    // A node whose latest heartbeat was this long ago by the server's clock.
    void node(const std::string& id, int secondsAgo, const std::string& reapedBy = "") {
        std::string const when =
            "UTC_TIMESTAMP(6) - INTERVAL " + std::to_string(secondsAgo) + " SECOND";
        ASSERT_TRUE(sec.exec(
            "insert into comm_serd_node (nodeId, advertise, startedAt, heartbeat, reapedBy) "
            "values ('" +
            id + "', '127.0.0.1:7400', " + when + ", " + when + ", " +
            (reapedBy.empty() ? std::string("NULL") : "'" + reapedBy + "'") + ")"))
            << sec.error();
    }
    // The device's row, written by the registration with this id.
    void device(const std::string& mac, const std::string& id, int online) {
        ASSERT_TRUE(
            sec.exec("insert into asset_auth_record (id, macAddr, onlineState, authState) "
                     "values ('" +
                     id + "', '" + mac + "', " + std::to_string(online) + ", 1)"))
            << sec.error();
    }
    // The record that a node holds the session of this registration.
    void session(const std::string& mac, const std::string& id, const std::string& node) {
        ASSERT_TRUE(
            sec.exec("insert into comm_serd_session (macAddr, registrationId, nodeId, "
                     "since) values ('" +
                     mac + "', '" + id + "', '" + node + "', UTC_TIMESTAMP(6))"))
            << sec.error();
    }
    long long online(const std::string& mac) {
        return sec.number("select onlineState from asset_auth_record where macAddr = '" + mac +
                          "'");
    }
    // "node/registration" of the MAC's session records, in order, joined by spaces.
    std::string sessions(const std::string& mac) {
        std::string out;
        for (const auto& row : sec.rows("select nodeId, registrationId from comm_serd_session "
                                        "where macAddr = '" +
                                        mac + "' order by 1, 2")) {
            out +=
                (out.empty() ? "" : " ") + row[0].value_or("NULL") + "/" + row[1].value_or("NULL");
        }
        return out;
    }
    std::optional<std::string> reapedBy(const std::string& id) {
        return sec.scalar("select reapedBy from comm_serd_node where nodeId = '" + id + "'");
    }

    static STClusterSettings settings(const std::string& id) {
        return STClusterSettings{id, "127.0.0.1:7400", 3, kTimeout};
    }

    TakLogCapture m_log;
    std::vector<std::shared_ptr<TakDbConn>> m_conns;
};

TEST_F(TakClusterDbTest, ABeatReapsEachDeadNodeOnceAndOnlyTheDevicesItsSessionsStillHold) {
    node("dead", 60);
    node("gone", 60, "other");  // reaped by another node already
    node("live", 0);
    struct Case {
        const char* mac;
        const char* deviceId;   // the registration that wrote the device's row
        const char* sessionId;  // the registration of the session record
        const char* holder;     // the node the record names
        int before;
        int after;
        bool recordKept;
    };
    Case const cases[] = {
        // A dead node's device goes offline, its record goes.
        {"d1", "r1", "r1", "dead", 1, 0, false},
        // Registered again since (on another node, which has not recorded it yet): the row's id
        // is no longer the dead node's, the device stays online.
        {"d2", "r2-new", "r2-old", "dead", 1, 1, false},
        // Already offline: nothing to count.
        {"d3", "r3", "r3", "dead", 0, 0, false},
        // A live node's device and record are not touched.
        {"d4", "r4", "r4", "live", 1, 1, true},
        // A node reaped before is not reaped again.
        {"d5", "r5", "r5", "gone", 1, 1, true},
    };
    for (const Case& c : cases) {
        device(c.mac, c.deviceId, c.before);
        session(c.mac, c.sessionId, c.holder);
    }
    auto conn = connection();
    TakClusterNode me(settings("me"), conn, conn);
    TakBsFigures& figures = TakBsFigures::instance();
    uint64_t const reapedBefore = figures.clusterReapedRows.get();

    for (int beat = 0; beat < 2; ++beat) {
        SCOPED_TRACE(beat);
        ASSERT_TRUE(me.queueBeat());
        ASSERT_TRUE(takDbDrained(*conn, 30s));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.mac);
            EXPECT_EQ(online(c.mac), c.after);
            EXPECT_EQ(sessions(c.mac),
                      c.recordKept ? std::string(c.holder) + "/" + c.sessionId : "");
        }
        EXPECT_EQ(reapedBy("dead"), "me");
        EXPECT_EQ(reapedBy("gone"), "other");
        EXPECT_EQ(reapedBy("live"), std::nullopt);
        // Once: the second beat finds nothing more to do.
        EXPECT_EQ(figures.clusterReapedRows.get() - reapedBefore, 1u);
        EXPECT_EQ(
            m_log.count("cluster node reaped, the devices of its sessions set offline:", "dead"),
            1u);
        EXPECT_EQ(m_log.count("NodeTimeoutSeconds, dead: dead "), 1u);
        EXPECT_EQ(m_log.count("NodeTimeoutSeconds, dead: gone "), 1u);
        EXPECT_EQ(m_log.count("NodeTimeoutSeconds, dead: live "), 0u);
        EXPECT_EQ(figures.clusterNodesLive.get(), 2);  // me and live
        EXPECT_EQ(figures.clusterNodesDead.get(), 2);
    }
    // The beat wrote this node's row by the server's clock.
    EXPECT_EQ(sec.number("select count(*) from comm_serd_node where nodeId = 'me' and heartbeat "
                         ">= UTC_TIMESTAMP(6) - INTERVAL 5 SECOND and reapedBy is null"),
              1);
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

TEST_F(TakClusterDbTest, TwoNodesBeatingAtOnceReapADeadNodeOnce) {
    constexpr int kRounds = 5;
    constexpr int kDevices = 20;
    auto connA = connection();
    auto connB = connection();
    TakClusterNode a(settings("a"), connA, connA);
    TakClusterNode b(settings("b"), connB, connB);
    TakBsFigures& figures = TakBsFigures::instance();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sec.truncate({"asset_auth_record", "comm_serd_node", "comm_serd_session"}));
        node("dead", 60);
        for (int i = 0; i < kDevices; ++i) {
            std::string const mac = "m" + std::to_string(i);
            device(mac, "r" + std::to_string(i), 1);
            session(mac, "r" + std::to_string(i), "dead");
        }
        uint64_t const before = figures.clusterReapedRows.get();
        ASSERT_TRUE(a.queueBeat());
        ASSERT_TRUE(b.queueBeat());
        ASSERT_TRUE(takDbDrained(*connA, 30s));
        ASSERT_TRUE(takDbDrained(*connB, 30s));
        EXPECT_EQ(figures.clusterReapedRows.get() - before, static_cast<uint64_t>(kDevices));
        std::optional<std::string> const reaper = reapedBy("dead");
        EXPECT_TRUE(reaper == "a" || reaper == "b") << reaper.value_or("NULL");
        EXPECT_EQ(sec.number("select count(*) from asset_auth_record where onlineState = 1"), 0);
        EXPECT_EQ(sec.number("select count(*) from comm_serd_session"), 0);
        EXPECT_EQ(m_log.count("cluster node reaped, the devices of its sessions set offline:"),
                  static_cast<size_t>(round + 1));
    }
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

TEST_F(TakClusterDbTest, TheStartSetsOfflineOnlyTheDevicesOfItsOwnSessions) {
    node("me", 600, "other");  // its earlier run, declared dead since
    node("other", 0);
    struct Case {
        const char* mac;
        const char* deviceId;
        const char* sessionId;  // empty: no record
        const char* holder;
        int after;
        bool recordKept;
    };
    Case const cases[] = {
        {"m1", "r1", "r1", "me", 0, false},          // held here: offline
        {"m2", "r2", "r2", "other", 1, true},        // held by another node: kept
        {"m3", "r3-new", "r3-old", "me", 1, false},  // registered again since: kept online
        {"m4", "r4", "", "", 1, false},              // no record of where it lives
    };
    for (const Case& c : cases) {
        device(c.mac, c.deviceId, 1);
        if (*c.sessionId) session(c.mac, c.sessionId, c.holder);
    }
    auto conn = connection();
    TakClusterNode me(settings("me"), conn, conn);
    me.queueStart();
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(online(c.mac), c.after);
        EXPECT_EQ(sessions(c.mac), c.recordKept ? std::string(c.holder) + "/" + c.sessionId : "");
    }
    // Live again: its heartbeat is now, and no node counts it as reaped.
    EXPECT_EQ(sec.number("select count(*) from comm_serd_node where nodeId = 'me' and heartbeat "
                         ">= UTC_TIMESTAMP(6) - INTERVAL 5 SECOND and startedAt = heartbeat and "
                         "reapedBy is null"),
              1);
    EXPECT_EQ(m_log.count("devices marked offline at start-up: 1 node: me "), 1u);
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

TEST_F(TakClusterDbTest, ARegistrationRecordsItsSessionAndItsOfflineUpdateRemovesOnlyThat) {
    auto conn = connection();
    auto const service = [&](uint64_t id, const std::string& nodeId) {
        STRegistrationLimits limits;
        limits.nodeId = nodeId;
        return std::make_unique<TakBsDeviceInfo>(id, TakBsDeviceInfo::CloseSession{},
                                                 "10.0.0.1:4711", conn, nullptr, limits);
    };
    auto const deviceId = [&](const std::string& mac) {
        return sec.scalar("select id from asset_auth_record where macAddr = '" + mac + "'")
            .value_or("none");
    };

    // The agent registers through node n1, then again through n2 (its old connection to n1 not
    // closed yet): the record follows the newest registration.
    auto first = service(1, "n1");
    first->processBs(takDeviceInfoMessage("aa:01"));
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    EXPECT_EQ(sessions("aa:01"), "n1/" + deviceId("aa:01"));
    auto second = service(2, "n2");
    second->processBs(takDeviceInfoMessage("aa:01"));
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    std::string const newest = deviceId("aa:01");
    EXPECT_EQ(sessions("aa:01"), "n2/" + newest);

    // The old connection closes: the device stays online, held by n2.
    first->close();
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    EXPECT_EQ(online("aa:01"), 1);
    EXPECT_EQ(sessions("aa:01"), "n2/" + newest);
    // The newest closes: offline, and no node holds it.
    second->close();
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    EXPECT_EQ(online("aa:01"), 0);
    EXPECT_EQ(sessions("aa:01"), "");

    // Without a node id (one node) nothing is recorded.
    auto alone = service(3, "");
    alone->processBs(takDeviceInfoMessage("aa:02"));
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    EXPECT_EQ(online("aa:02"), 1);
    EXPECT_EQ(sec.number("select count(*) from comm_serd_session"), 0);
    alone->close();
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    EXPECT_EQ(online("aa:02"), 0);
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

TEST_F(TakClusterDbTest, TheHolderOfADeviceIsTheLiveNodeOfItsCurrentRegistration) {
    node("live", 0);
    node("dead", kTimeout + 60);
    device("m:1", "r1", 1);
    session("m:1", "r1", "live");
    device("m:2", "r2", 1);
    session("m:2", "r2", "dead");
    // The device registered again (r3) since the session record of r3old was written.
    device("m:3", "r3", 1);
    session("m:3", "r3old", "live");
    device("m:4", "r4", 0);  // no node holds it
    auto conn = connection();
    TakNodeStore store(*conn);
    struct Case {
        const char* mac;
        const char* holder;  // empty: none
    };
    const Case cases[] = {{"m:1", "live"}, {"m:2", ""}, {"m:3", ""}, {"m:4", ""}, {"m:5", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        auto holders = store.holders(c.mac, kTimeout);
        ASSERT_TRUE(holders);
        if (*c.holder == '\0') {
            EXPECT_TRUE(holders->empty());
            continue;
        }
        ASSERT_EQ(holders->size(), 1u);
        EXPECT_EQ(holders->front().id, c.holder);
        EXPECT_EQ(holders->front().advertise, "127.0.0.1:7400");
    }
}

TEST_F(TakClusterDbTest, TheDeviceQuotaIsMadeFromTheRegistryTakenToItsLimitAndCountedAgain) {
    auto conn = connection();
    TakNodeStore store(*conn);
    auto used = [this] {
        return sec.number("select used from comm_serd_quota where name = 'authorized'");
    };
    // Made from the registry's authorized devices by the first start; a second start keeps it.
    device("q1", "r1", 1);
    device("q2", "r2", 0);
    ASSERT_TRUE(
        sec.exec("insert into asset_auth_record (id, macAddr, onlineState, authState) "
                 "values ('r3', 'q3', 1, 0)"));
    ASSERT_TRUE(store.seedQuota().ok());
    EXPECT_EQ(used(), 2);
    // Without the row a place is taken from the registry's count.
    bool taken = false;
    ASSERT_TRUE(sec.exec("delete from comm_serd_quota"));
    ASSERT_TRUE(store.takeQuotaPlace(10, &taken).ok());
    EXPECT_TRUE(taken);
    EXPECT_EQ(used(), 3);
    ASSERT_TRUE(sec.exec("delete from comm_serd_quota"));
    ASSERT_TRUE(store.takeQuotaPlace(2, &taken).ok());
    EXPECT_FALSE(taken) << "the registry alone is at the limit";
    EXPECT_EQ(used(), 2);
    ASSERT_TRUE(sec.exec("update comm_serd_quota set used = 3"));
    ASSERT_TRUE(store.seedQuota().ok());
    EXPECT_EQ(used(), 3);

    // Places up to the limit, none past it.
    for (int expected : {4, 5}) {
        ASSERT_TRUE(store.takeQuotaPlace(5, &taken).ok());
        EXPECT_TRUE(taken);
        EXPECT_EQ(used(), expected);
    }
    ASSERT_TRUE(store.takeQuotaPlace(5, &taken).ok());
    EXPECT_FALSE(taken);
    EXPECT_EQ(used(), 5);

    // Counted again: the registry's figure (the console revoked and deleted rows directly).
    std::optional<int> counted;
    ASSERT_TRUE(store.recountQuota(&counted).ok());
    EXPECT_EQ(counted, 2);
    EXPECT_EQ(used(), 2);

    // A place taken between the count and its write is not overwritten: the recount that read
    // before it leaves the row, and the next one counts again.
    auto other = connection();
    std::optional<int> late = 99;
    bool took = false;
    STDbTaskInfo task("comm_serd_quota", 0);
    task.batch = "quota";
    // One transaction (a task of the connection's worker): its first read fixes what it sees,
    // then another connection takes a place and commits, then the recount.
    conn->processBatched(0, std::move(task), [&](TakDbConn& c, TakDbTransaction&) {
        (void)c.executeQuery("select used from comm_serd_quota");
        (void)TakNodeStore(*other).takeQuotaPlace(10, &took);
        (void)TakNodeStore(c).recountQuota(&late);
    });
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    EXPECT_TRUE(took);
    EXPECT_EQ(late, std::nullopt);
    EXPECT_EQ(used(), 3);
    ASSERT_TRUE(store.recountQuota(&counted).ok());
    EXPECT_EQ(counted, 2);

    // A recount that agrees writes nothing (a write would meet the other nodes' admissions).
    ASSERT_TRUE(sec.exec("update comm_serd_quota set countedAt = '2020-01-01'"));
    ASSERT_TRUE(store.recountQuota(&counted).ok());
    EXPECT_EQ(counted, std::nullopt);
    EXPECT_EQ(sec.scalar("select countedAt from comm_serd_quota"), "2020-01-01 00:00:00.000000");

    // Without its row a recount makes it.
    ASSERT_TRUE(sec.exec("delete from comm_serd_quota"));
    ASSERT_TRUE(store.recountQuota().ok());
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

}  // namespace
