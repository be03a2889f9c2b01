/*
 * Tests TakDeviceInventory::read against a seeded registry table. The fixture inserts seven
 * devices that cover each online and authorized combination along with hostile texts, adds one row
 * of NULLs, and then opens a connection of the daemon's kind. read takes a connection, a filter, a
 * deadline, a page callback and a page size, and returns an STRead holding the outcome, a reason
 * and a row count. The tests check that each matching row arrives once, in MAC order, at any page
 * size; that values pass unchanged, with NULLs left absent; and that a locked, missing, down or
 * stopping connection ends the read with a reason.
 */
#include "comm-serd/business/TakDeviceInventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakLogCapture.h"
#include "support/TakTestMariaDb.h"

using namespace std::chrono_literals;

namespace {

using Clock = TakDeviceInventory::Clock;
using EOutcome = TakDeviceInventory::EOutcome;

// The registry seeded with devices of every state, and a connection of the daemon's kind.
class TakDeviceInventoryTest : public TakDeviceTablesTest {
protected:
    // One registry row; online and auth are written to the onlineState and authState columns,
    // where 1 means set.
    struct Seed {
        std::string mac;
        std::string hostName;
        int online;
        int auth;
    };

    void SetUp() override {
        TakDeviceTablesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const Seed& s : m_seeds) {
            // Every text goes through sec.escape, so the MAC containing a quote is stored as its
            // own bytes; each row's id is "id-" followed by its MAC.
            ASSERT_TRUE(sec.exec(
                "insert into asset_auth_record (id, macAddr, hostName, localIpAddr, netIpAddr, "
                "onlineState, authState, update_time, group_id) values ('id-" +
                sec.escape(s.mac) + "', '" + sec.escape(s.mac) + "', '" + sec.escape(s.hostName) +
                "', '10.0.0.1', '10.0.0.1:4711', " + std::to_string(s.online) + ", " +
                std::to_string(s.auth) + ", '2026-12-10 10:53:20', 'g1')"))
                << sec.error();
        }
        // One row of NULLs where the schema allows them.
        ASSERT_TRUE(sec.exec(
            "insert into asset_auth_record (id, macAddr) values ('id-nulls', 'ff:nulls')"));
        // The connection is opened only after seeding, so a failed insert returns with m_conn
        // still null, which TearDown checks before stopping it.
        m_conn = std::make_shared<TakDbConn>(g_strSecurityDbName);
        ASSERT_TRUE(m_conn->connect(TakTestDb::settings()).ok());
    }
    void TearDown() override {
        if (m_conn) (void)m_conn->stop(Clock::now());
        // Runs only when a test database is reachable, so a skipped fixture sends no statement.
        if (TakTestDb::available()) (void)sec.exec("UNLOCK TABLES");
    }

    // The MAC addresses the inventory hands over, in order, and the outcome.
    TakDeviceInventory::STRead read(const TakDeviceInventory::Filter& filter,
                                    std::vector<std::string>* macs, size_t pageRows,
                                    Clock::duration time = 10s) {
        // The callback checks every page: none may be empty or longer than pageRows, and MACs are
        // appended in arrival order so the test also checks order across page boundaries.
        return TakDeviceInventory::read(
            m_conn, filter, Clock::now() + time,
            [&](const std::vector<TakDeviceInventory::Entry>& page) {
                EXPECT_FALSE(page.empty()) << "an empty page handed on";
                EXPECT_LE(page.size(), pageRows);
                for (const auto& e : page) macs->push_back(e.mac);
            },
            pageRows);
    }

    // By MAC address, as the registry orders them; hostile texts among them.
    std::vector<Seed> const m_seeds = {
        {"aa:01", "online-authorized", 1, 1},
        {"aa:02", std::string("q\"uote\x01\x1b[31m\0x", 14), 1, 0},
        {"aa:03", "offline-authorized", 0, 1},
        {"aa:04", "offline-unauthorized", 0, 0},
        {"aa:05'; drop table asset_auth_record; -- ", "quote in the mac", 1, 1},
        {"aa:06", "\xe4\xb8\xbb\xe6\x9c\xba", 0, 0},
        {"aa:07", "online-authorized", 1, 1},
    };
    TakLogCapture m_log;
    std::shared_ptr<TakDbConn> m_conn;
};

TEST_F(TakDeviceInventoryTest, EveryRowThatPassesTheFilterOnceInOrderWhateverThePageSize) {
    struct Case {
        bool online;
        bool unauthorized;
        std::vector<std::string> macs;
    };
    std::string const quoted = "aa:05'; drop table asset_auth_record; -- ";
    // The filter is {online, unauthorized}. The NULL row counts as offline and unauthorized, so it
    // appears only when online is not required; with both flags set, only aa:02 (online 1, auth 0)
    // remains.
    std::vector<Case> const cases = {
        {false, false, {"aa:01", "aa:02", "aa:03", "aa:04", quoted, "aa:06", "aa:07", "ff:nulls"}},
        {true, false, {"aa:01", "aa:02", quoted, "aa:07"}},
        {false, true, {"aa:02", "aa:04", "aa:06", "ff:nulls"}},
        {true, true, {"aa:02"}},
    };
    for (const Case& c : cases) {
        // Pages that end inside the rows, on the last row, and one page for all.
        for (size_t pageRows : {1u, 2u, 4u, 8u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "online " << c.online << " unauthorized "
                                            << c.unauthorized << " page " << pageRows);
            std::vector<std::string> macs;
            TakDeviceInventory::STRead const r = read({c.online, c.unauthorized}, &macs, pageRows);
            EXPECT_EQ(r.outcome, EOutcome::Done) << r.reason;
            // r.rows counts the rows handed over, so it must equal the expected list's length, for
            // example 4 for online only.
            EXPECT_EQ(r.rows, c.macs.size());
            EXPECT_EQ(macs, c.macs);
        }
    }
    EXPECT_EQ(m_log.count("[ERROR]"), 0u);
}

TEST_F(TakDeviceInventoryTest, RowsAreHandedOverByteForByteAndNullsStayNull) {
    std::vector<TakDeviceInventory::Entry> rows;
    auto const r = TakDeviceInventory::read(
        m_conn, {}, Clock::now() + 10s, [&](const std::vector<TakDeviceInventory::Entry>& page) {
            rows.insert(rows.end(), page.begin(), page.end());
        });
    ASSERT_EQ(r.outcome, EOutcome::Done) << r.reason;
    // The seven seeds plus the NULL row, which sorts last after the aa: MACs.
    ASSERT_EQ(rows.size(), m_seeds.size() + 1);
    for (size_t i = 0; i < m_seeds.size(); ++i) {
        SCOPED_TRACE(m_seeds[i].mac);
        EXPECT_EQ(rows[i].mac, m_seeds[i].mac);
        EXPECT_EQ(rows[i].hostName, m_seeds[i].hostName);
        EXPECT_EQ(rows[i].ip, "10.0.0.1");
        EXPECT_EQ(rows[i].peer, "10.0.0.1:4711");
        EXPECT_EQ(rows[i].online, m_seeds[i].online == 1);
        EXPECT_EQ(rows[i].authorized, m_seeds[i].auth == 1);
        EXPECT_EQ(rows[i].updated, "2026-12-10 10:53:20");
        EXPECT_EQ(rows[i].group, "g1");
    }
    const TakDeviceInventory::Entry& nulls = rows.back();
    EXPECT_EQ(nulls.mac, "ff:nulls");
    // A NULL hostName arrives as an empty string, while updated and group are optionals and stay
    // unset.
    EXPECT_EQ(nulls.hostName, "");
    EXPECT_FALSE(nulls.online);
    EXPECT_FALSE(nulls.authorized);
    EXPECT_FALSE(nulls.updated.has_value());
    EXPECT_FALSE(nulls.group.has_value());
}

TEST_F(TakDeviceInventoryTest, AReadThatCannotGoOnSaysWhyAndHoldsNothingUp) {
    std::vector<std::string> macs;
    // A locked registry: the first page does not come by the deadline.
    TakTestDb locker("security_dev");
    ASSERT_TRUE(locker.exec("LOCK TABLES asset_auth_record WRITE"));
    // Another session holds a write lock on the table, so the 200 ms deadline passes before the
    // first page arrives: the outcome is TimedOut and the callback never runs.
    TakDeviceInventory::STRead r = read({}, &macs, 2, 200ms);
    EXPECT_EQ(r.outcome, EOutcome::TimedOut);
    EXPECT_NE(r.reason.find("did not give the rows in time"), std::string::npos) << r.reason;
    EXPECT_TRUE(macs.empty());
    // Once the lock goes, the abandoned page's query ends (its rows go nowhere) and the worker
    // goes on.
    ASSERT_TRUE(locker.exec("UNLOCK TABLES"));
    // The same connection serves this full read, which shows the timed-out query did not leave its
    // worker stuck.
    r = read({}, &macs, 1000);
    EXPECT_EQ(r.outcome, EOutcome::Done) << r.reason;
    EXPECT_EQ(macs.size(), m_seeds.size() + 1);

    // No connection, one that is down, one that stops.
    r = TakDeviceInventory::read(nullptr, {}, Clock::now() + 1s, [](const auto&) {});
    EXPECT_EQ(r.outcome, EOutcome::NotConnected);
    EXPECT_EQ(r.reason, "database security_dev is not connected");
    auto down = std::make_shared<TakDbConn>(g_strSecurityDbName);
    (void)down->connect(TakTestDb::settings(TakTestMariaDb::freePort()));
    auto const asked = Clock::now();
    r = TakDeviceInventory::read(down, {}, Clock::now() + 10s, [](const auto&) {});
    EXPECT_EQ(r.outcome, EOutcome::NotConnected);
    // The read must return NotConnected at once rather than wait out its ten-second deadline.
    EXPECT_LT(Clock::now() - asked, 1s) << "waited for a server that is not there";
    (void)down->stop(Clock::now());
    // requestStop begins stopping without waiting for it to finish; a read made after it is
    // refused with Stopping, and stop then completes.
    m_conn->requestStop(Clock::now() + 10s);
    r = TakDeviceInventory::read(m_conn, {}, Clock::now() + 1s, [](const auto&) {});
    EXPECT_EQ(r.outcome, EOutcome::Stopping);
    EXPECT_TRUE(m_conn->stop(Clock::now()));
    m_conn.reset();
    // A read refused at the stop is no work left unwritten.
    EXPECT_EQ(m_log.count("db task after stop not written"), 0u);
    EXPECT_EQ(m_log.count("db tasks left at stop"), 0u);
}

}  // namespace
