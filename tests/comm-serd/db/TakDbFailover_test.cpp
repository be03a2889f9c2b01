// A connection given several database servers moves to the next when its server goes away,
// and runs the work it held there. These tests run two MariaDB servers of their own (the shared
// test server is never disturbed); the servers hold no data in common, so where a row landed
// tells which server took it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbFigures.h"
#include "comm-serd/db/TakDbManager.h"
#include "comm-serd/db/TakDbPreStatement.h"
#include "comm-serd/db/TakDbResult.h"
#include "support/TakDbDrained.h"
#include "support/TakLogCapture.h"
#include "support/TakTestDb.h"
#include "support/TakTestMariaDb.h"
#include "support/TakTestShell.h"
#include "support/TakTestUpload.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kLogTable = kTakTestLogTable;
constexpr const char* kGaleraProvider = "/usr/lib/galera/libgalera_smm.so";

class TakDbFailoverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_a = std::make_unique<TakTestMariaDb>(TakTestMariaDb::defaultBase("failover-a"));
        s_b = std::make_unique<TakTestMariaDb>(TakTestMariaDb::defaultBase("failover-b"));
    }
    static void TearDownTestSuite() {
        s_a.reset();
        s_b.reset();
    }

    void SetUp() override {
        for (TakTestMariaDb* server : {s_a.get(), s_b.get()}) {
            if (!server->running()) {
                ASSERT_TRUE(server->start()) << server->output();
            }
            TakTestDb audit("auditEvent_dev", server->port());
            ASSERT_TRUE(audit.connected()) << audit.error();
            ASSERT_TRUE(audit.truncate({kLogTable}));
        }
        m_log.clear();
    }

    static STDbServer server(const TakTestMariaDb& s) { return {"127.0.0.1", s.port()}; }

    // The manager as the factory builds it from [Database] Host = A, B.
    static std::shared_ptr<TakDbManager> managerOf(const std::vector<STDbServer>& servers) {
        STDbSettings settings{servers.front().host, servers.front().port, kTakDbDefaultUser,
                              kTakDbDefaultPassword, servers};
        return std::make_shared<TakDbManager>(settings, kTakDbDefaultMaxQueuedBytes);
    }

    static long long rows(const TakTestMariaDb& s, const std::string& where = "1") {
        TakTestDb audit("auditEvent_dev", s.port());
        return audit.number(std::string("select count(*) from ") + kLogTable + " where " + where);
    }

    // The port of the server a direct statement of conn reaches.
    static long long portReached(TakDbConn& conn) {
        auto res = conn.executeQuery("select @@port as p");
        return res ? res->getInt("p") : -1;
    }

    static std::unique_ptr<TakTestMariaDb> s_a;
    static std::unique_ptr<TakTestMariaDb> s_b;
    TakLogCapture m_log;
};

std::unique_ptr<TakTestMariaDb> TakDbFailoverTest::s_a;
std::unique_ptr<TakTestMariaDb> TakDbFailoverTest::s_b;

TEST_F(TakDbFailoverTest, WorkQueuedOnAServerThatStopsIsStoredOnceOnTheNext) {
    auto manager = managerOf({server(*s_a), server(*s_b)});
    ASSERT_EQ(manager->init(), TakStatus::success());
    auto audit = manager->getDBConn(g_strAuditDbName);
    auto security = manager->getDBConn(g_strSecurityDbName);
    EXPECT_EQ(audit->serverInUse(), server(*s_a).text());
    EXPECT_EQ(m_log.count("database connection open: ", "server: " + server(*s_a).text()), 2u);

    // An upload is cut off by A's end before its commit; more wait behind it.
    std::promise<void> executed;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int runs = 0;  // the worker's alone
    audit->processReq(1, [&, conn = audit.get()] {
        takStoreTestUpload(*conn, "cut", 3, [&] {
            if (++runs == 1) {
                executed.set_value();
                released.wait();  // A goes away here, before the commit
            }
        });
    });
    constexpr int kUploads = 10;
    constexpr int kLines = 4;
    for (int u = 0; u < kUploads; ++u) {
        std::string const mac = "mac-" + std::to_string(u);
        audit->processReq(100 + u,
                          [conn = audit.get(), mac] { takStoreTestUpload(*conn, mac, kLines); });
    }
    executed.get_future().wait();
    ASSERT_TRUE(s_a->stop());
    release.set_value();

    ASSERT_TRUE(takDbDrained(*audit, 60s)) << rows(*s_b) << " rows on B";
    EXPECT_EQ(runs, 2);  // the cut-off upload ran again, whole
    EXPECT_EQ(rows(*s_b, "macAddr = 'cut'"), 3);
    for (int u = 0; u < kUploads; ++u) {
        EXPECT_EQ(rows(*s_b, "macAddr = 'mac-" + std::to_string(u) + "'"), kLines) << u;
    }
    EXPECT_EQ(rows(*s_b), 3 + kUploads * kLines);  // each once
    EXPECT_EQ(audit->serverInUse(), server(*s_b).text());
    EXPECT_EQ(TakDbFigures::of(g_strAuditDbName).server(), server(*s_b).text());
    // The server left, once; the server now used.
    EXPECT_EQ(m_log.count("database connection lost: " + g_strAuditDbName,
                          "server: " + server(*s_a).text()),
              1u);
    EXPECT_EQ(m_log.count("database connection back:", g_strAuditDbName), 1u);
    EXPECT_EQ(m_log.count("database connection back:", "server: " + server(*s_b).text()),
              m_log.count("database connection back:"));
    EXPECT_EQ(m_log.count("db task dropped"), 0u);

    // The idle security connection may not have noticed yet: its next direct statement finds
    // its server gone and runs on B.
    EXPECT_EQ(portReached(*security), s_b->port());
    EXPECT_EQ(security->serverInUse(), server(*s_b).text());
}

TEST_F(TakDbFailoverTest, AServerDownAtStartIsPassedOverAndTheListWrapsAround) {
    ASSERT_TRUE(s_a->stop());
    auto manager = managerOf({server(*s_a), server(*s_b)});
    ASSERT_EQ(manager->init(), TakStatus::success());
    auto audit = manager->getDBConn(g_strAuditDbName);
    EXPECT_EQ(portReached(*audit), s_b->port());
    // A is named once per connection, not at every attempt.
    EXPECT_EQ(m_log.count("database server not usable, the next is tried: " + g_strAuditDbName,
                          "server: " + server(*s_a).text()),
              1u);
    EXPECT_EQ(m_log.count("mysql_real_connect failed"), 0u);

    // A is back and B goes: the connection returns to the start of the list.
    ASSERT_TRUE(s_a->start()) << s_a->output();
    ASSERT_TRUE(s_b->stop());
    audit->processReq(1, [conn = audit.get()] { takStoreTestUpload(*conn, "wrapped", 2); });
    ASSERT_TRUE(takDbDrained(*audit, 60s));
    EXPECT_EQ(rows(*s_a, "macAddr = 'wrapped'"), 2);
    EXPECT_EQ(audit->serverInUse(), server(*s_a).text());
    EXPECT_EQ(m_log.count("database connection lost: " + g_strAuditDbName,
                          "server: " + server(*s_b).text()),
              1u);

    // Both down: work waits, and is stored once either returns.
    ASSERT_TRUE(s_a->stop());
    audit->processReq(2, [conn = audit.get()] { takStoreTestUpload(*conn, "waited", 2); });
    EXPECT_EQ(portReached(*audit), -1);
    ASSERT_TRUE(s_b->start()) << s_b->output();
    ASSERT_TRUE(takDbDrained(*audit, 60s));
    EXPECT_EQ(rows(*s_b, "macAddr = 'waited'"), 2);
}

TEST_F(TakDbFailoverTest, AGaleraNodesReadsWaitForTheClusterAndANodeThatLeavesItIsLeft) {
    // A one-node Galera cluster of its own (Debian's galera-4), beside the plain server A.
    if (!std::filesystem::exists(kGaleraProvider)) GTEST_SKIP() << "no " << kGaleraProvider;
    unsigned int const groupPort = TakTestMariaDb::freePort();
    TakTestMariaDb galera(
        TakTestMariaDb::defaultBase("failover-galera"),
        "--wsrep-on=ON --wsrep-provider=" + std::string(kGaleraProvider) +
            " "
            "--wsrep-cluster-address=gcomm:// --wsrep-node-address=127.0.0.1 --binlog-format=ROW "
            "--innodb-autoinc-lock-mode=2 --wsrep-provider-options=gmcast.listen_addr=tcp://"
            "127.0.0.1:" +
            std::to_string(groupPort) + ";gcache.size=16M");
    // A node that left its cluster in an earlier run may not start a new one from its data.
    std::filesystem::remove_all(galera.base() + "/data");
    ASSERT_TRUE(galera.start()) << galera.output();

    struct Case {
        const char* what;
        unsigned int port;
        int wsrepOn;
        int syncWait;
    };
    const Case cases[] = {
        {"plain server: as it is", s_a->port(), 0, 0},
        {"Galera node: reads wait", galera.port(), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = std::make_shared<TakDbConn>(g_strAuditDbName);
        ASSERT_TRUE(conn->connect(TakTestDb::settings(c.port)).ok());
        auto res = conn->executeQuery("select @@session.wsrep_sync_wait as w, @@wsrep_on as o");
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->getInt("o"), c.wsrepOn);
        EXPECT_EQ(res->getInt("w"), c.syncWait);
        // Work goes through as on any server.
        conn->processReq(1, [conn = conn.get()] { takStoreTestUpload(*conn, "galera", 2); });
        ASSERT_TRUE(takDbDrained(*conn, 30s));
        TakTestDb audit("auditEvent_dev", c.port);
        EXPECT_EQ(audit.number(std::string("select count(*) from ") + kLogTable +
                               " where macAddr = 'galera'"),
                  2);
        ASSERT_TRUE(audit.truncate({kLogTable}));
        (void)conn->stop(std::chrono::steady_clock::now());
    }

    // The node leaves its cluster under a connection listing it first and A after it: its
    // statements are refused from then on (ER_UNKNOWN_COM_ERROR), and the connection moves to A
    // with its task.
    STDbSettings settings = TakTestDb::settings(galera.port());
    settings.servers = {{"127.0.0.1", galera.port()}, server(*s_a)};
    auto conn = std::make_shared<TakDbConn>(g_strAuditDbName);
    ASSERT_TRUE(conn->connect(settings).ok());
    ASSERT_EQ(conn->serverInUse(), "127.0.0.1:" + std::to_string(galera.port()));
    std::string out;
    ASSERT_EQ(
        TakTestShell::run(TakTestShell::quote(std::string(TAK_SOURCE_DIR) + "/scripts/mariadb.sh") +
                              " sql " + TakTestShell::quote(galera.base()) +
                              " -e \"set global wsrep_cluster_address = ''\"",
                          out),
        0);
    conn->processReq(2, [conn = conn.get()] { takStoreTestUpload(*conn, "left", 2); });
    ASSERT_TRUE(takDbDrained(*conn, 30s));
    EXPECT_EQ(rows(*s_a, "macAddr = 'left'"), 2);
    EXPECT_EQ(conn->serverInUse(), server(*s_a).text());
    EXPECT_EQ(m_log.count("database connection lost: " + g_strAuditDbName,
                          "server: 127.0.0.1:" + std::to_string(galera.port())),
              1u);
    EXPECT_EQ(m_log.count("db task dropped"), 0u);
    (void)conn->stop(std::chrono::steady_clock::now());
    ASSERT_TRUE(galera.stop());
}

}  // namespace
