#include "comm-serd/business/TakBsDeviceInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Tak.Base.pb.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakDeviceCensus.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/db/TakDbFigures.h"
#include "comm-serd/db/TakDbResult.h"
#include "support/TakDbDrained.h"
#include "support/TakDeviceInfoMessage.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakEventually.h"
#include "support/TakLogCapture.h"
#include "support/TakSyncPointCounter.h"

using namespace std::chrono_literals;

namespace {

TEST(TakBsDeviceInfoTest, IsHasMacComparesTheLatestReportedMacExactly) {
    struct Case {
        std::vector<std::string> macs;
        bool before;  // no device information yet
        bool after;   // after "AA:bb" was reported
    };
    Case const cases[] = {
        {{}, false, false},        {{""}, true, false},           {{"AA:bb"}, false, true},
        {{"aa:bb"}, false, false}, {{"x", "AA:bb"}, false, true}, {{"AA:bb "}, false, false},
    };
    TakBsDeviceInfo before(7, {}, "127.0.0.1:1", nullptr);
    TakBsDeviceInfo after(8, {}, "127.0.0.1:2", nullptr);
    after.processBs(takDeviceInfoMessage("AA:bb"));
    for (const Case& c : cases) {
        EXPECT_EQ(before.isHasMac(c.macs), c.before) << testing::PrintToString(c.macs);
        EXPECT_EQ(after.isHasMac(c.macs), c.after) << testing::PrintToString(c.macs);
    }
}

TEST(TakBsDeviceInfoTest, WithoutADatabaseItsWorkIsSkippedAndReportedOnce) {
    TakLogCapture log;
    TakBsDeviceInfo service(9, {}, "127.0.0.1:3", nullptr);
    service.processBs(takDeviceInfoMessage("aa:01"));
    service.processBs(takDeviceInfoMessage("aa:02"));
    Tak::Base::MsgError error;
    error.set_nid(4);
    error.set_errmsg("failed");
    service.processErr(error.SerializeAsString());
    service.close();
    EXPECT_EQ(service.mac(), "aa:02");
    EXPECT_EQ(log.count("no connection to database", "security_dev"), 1u);
    EXPECT_EQ(log.count("close bsDeviceInfo"), 1u);
}

TEST(TakBsDeviceInfoTest, DeviceInformationAfterCloseIsDropped) {
    TakLogCapture log;
    TakBsDeviceInfo service(10, {}, "127.0.0.1:4", nullptr);
    service.processBs(takDeviceInfoMessage("aa:01"));
    service.close();
    service.processBs(takDeviceInfoMessage("aa:02"));
    EXPECT_EQ(service.mac(), "aa:01");
    EXPECT_EQ(log.count("device information after close dropped:", "aa:02"), 1u);
}

// ---- registrations against the tests' database ---------------------------------------------

using EAdmission = TakBsDeviceInfo::EAdmission;

// The registration figures a test looks at, to compare before and after.
struct RegistrationFigures {
    uint64_t admitted, revoked, overLimit, transactions, carried;

    static RegistrationFigures now() {
        TakBsFigures& f = TakBsFigures::instance();
        return {f.registrationsAdmitted.get(), f.registrationsRevoked.get(),
                f.registrationsOverLimit.get(), f.registrationsPerTransaction.count.get(),
                f.registrationsPerTransaction.sum.get()};
    }
    RegistrationFigures operator-(const RegistrationFigures& o) const {
        return {admitted - o.admitted, revoked - o.revoked, overLimit - o.overLimit,
                transactions - o.transactions, carried - o.carried};
    }
    bool operator==(const RegistrationFigures&) const = default;
};
void PrintTo(const RegistrationFigures& f, std::ostream* os) {
    *os << "admitted " << f.admitted << " revoked " << f.revoked << " over_limit " << f.overLimit
        << " transactions " << f.transactions << " registrations carried " << f.carried;
}

// Device-information services, one per session, on a security connection of the daemon's
// kind, sharing one census; the sessions they close are recorded.
class TakBsDeviceInfoDbTest : public TakDeviceTablesTest {
protected:
    void SetUp() override {
        TakDeviceTablesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_conn = std::make_shared<TakDbConn>(g_strSecurityDbName);
        ASSERT_TRUE(m_conn->connect(TakTestDb::settings()).ok());
    }
    void TearDown() override {
        m_services.clear();
        if (m_conn) (void)m_conn->stop(std::chrono::steady_clock::now());
    }

    void insertDevice(const std::string& mac, int auth) {
        ASSERT_TRUE(
            sec.exec("insert into asset_auth_record (id, macAddr, hostName, onlineState, "
                     "authState) values ('old-" +
                     sec.escape(mac) + "', '" + sec.escape(mac) + "', 'old', 0, " +
                     std::to_string(auth) + ")"))
            << sec.error();
    }

    // A new session's service, registering under a census with this limit (one census for all
    // the sessions of a test); its id is its place (from 1) among those made.
    TakBsDeviceInfo& session(int deviceLimit) {
        if (!m_census) m_census = std::make_shared<TakDeviceCensus>(deviceLimit, 0);
        uint64_t const id = m_services.size() + 1;
        STRegistrationLimits limits;
        limits.census = m_census;
        m_services.push_back(std::make_unique<TakBsDeviceInfo>(
            id,
            [this, id] {
                std::lock_guard<std::mutex> lock(m_closedMutex);
                m_closed.insert(id);
            },
            "10.0.0." + std::to_string(id) + ":4711", m_conn, nullptr, limits));
        return *m_services.back();
    }

    // Holds the worker until released (what is queued meanwhile waits together).
    struct Hold {
        std::promise<void> release;
        long long worker = 0;  // the worker's server connection id
    };
    std::unique_ptr<Hold> holdWorker() {
        auto hold = std::make_unique<Hold>();
        auto id = std::make_shared<std::promise<long long>>();
        m_conn->processReq(0,
                           [c = m_conn.get(), id, released = hold->release.get_future().share()] {
                               auto res = c->executeQuery("select connection_id() as id");
                               id->set_value(res && res->rowCount() != 0 ? res->getInt("id") : 0);
                               released.wait();
                           });
        hold->worker = id->get_future().get();
        EXPECT_GT(hold->worker, 0);
        return hold;
    }

    std::set<uint64_t> closed() {
        std::lock_guard<std::mutex> lock(m_closedMutex);
        return m_closed;
    }
    // "online/auth" of the MAC's row, "none" or "several".
    std::string stateOf(const std::string& mac) {
        auto rows =
            sec.rows("select onlineState, authState from asset_auth_record where macAddr = '" +
                     sec.escape(mac) + "'");
        if (rows.size() != 1) return rows.empty() ? "none" : "several";
        return rows[0][0].value_or("NULL") + "/" + rows[0][1].value_or("NULL");
    }
    int authorizedCount() {
        // Counted moments ago: the census's own figure.
        return m_census->authorized([] { return std::optional<int>{}; },
                                    TakDeviceCensus::Clock::now());
    }

    std::shared_ptr<TakDbConn> m_conn;
    std::shared_ptr<TakDeviceCensus> m_census;
    std::vector<std::unique_ptr<TakBsDeviceInfo>> m_services;
    std::mutex m_closedMutex;
    std::set<uint64_t> m_closed;
};

// Queued together while the worker is busy (true), or one at a time.
class TakBsDeviceInfoBatchTest : public TakBsDeviceInfoDbTest,
                                 public ::testing::WithParamInterface<bool> {};

// The registrations of many sessions, queued while the worker is busy, are written in one
// transaction, and each is decided as if it had committed alone, in arrival order: the device
// limit is reached in the middle of the batch and the new devices after that point are refused,
// authorized ones still admitted, a revoked one refused. Queued one at a time they come out the
// same, in a transaction each. The offline updates of sessions closing together share one
// transaction too.
TEST_P(TakBsDeviceInfoBatchTest, RegistrationsAreDecidedAsOneByOneInArrivalOrder) {
    bool const together = GetParam();
    struct Registration {
        const char* mac;
        EAdmission admission;
        bool closed;
    };
    // Two authorized devices and a revoked one are in the registry; the limit is 5.
    Registration const registrations[] = {
        {"bb:01", EAdmission::Admitted, false},  // 3 authorized
        {"aa:01", EAdmission::Admitted, false},  // authorized already
        {"aa:03", EAdmission::Refused, true},    // revoked
        {"bb:02", EAdmission::Admitted, false},  // 4
        {"bb:03", EAdmission::Admitted, false},  // 5: the limit
        {"bb:04", EAdmission::Refused, true},    // over the limit
        {"aa:02", EAdmission::Admitted, false},  // authorized already: admitted at the limit
        {"bb:01", EAdmission::Admitted, false},  // its row from the first registration
        {"bb:05", EAdmission::Refused, true},    // over the limit
    };
    std::map<std::string, std::string> const rows = {
        {"aa:01", "1/1"}, {"aa:02", "1/1"}, {"aa:03", "0/0"}, {"bb:01", "1/1"},
        {"bb:02", "1/1"}, {"bb:03", "1/1"}, {"bb:04", "1/0"}, {"bb:05", "1/0"}};
    constexpr uint64_t kCount = std::size(registrations);
    insertDevice("aa:01", 1);
    insertDevice("aa:02", 1);
    insertDevice("aa:03", 0);

    auto const before = RegistrationFigures::now();
    auto hold = together ? holdWorker() : nullptr;
    for (const Registration& r : registrations) {
        session(5).processBs(takDeviceInfoMessage(r.mac));
        if (!together) {
            ASSERT_TRUE(takDbDrained(*m_conn, 30s));
        }
    }
    if (hold) hold->release.set_value();
    ASSERT_TRUE(takDbDrained(*m_conn, 30s));

    std::set<uint64_t> expectClosed;
    for (uint64_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(m_services[i]->admission(), registrations[i].admission) << "session " << i + 1;
        if (registrations[i].closed) expectClosed.insert(i + 1);
    }
    EXPECT_EQ(closed(), expectClosed);
    for (const auto& [mac, state] : rows) EXPECT_EQ(stateOf(mac), state) << mac;
    EXPECT_EQ(authorizedCount(), 5);
    EXPECT_EQ(RegistrationFigures::now() - before,
              (RegistrationFigures{6, 1, 2, together ? 1 : kCount, kCount}));

    // Every session closes: the rows its own registrations wrote go offline.
    hold = together ? holdWorker() : nullptr;
    TakSyncPointCounter runs("TakDbConn::runTask:start");
    for (auto& service : m_services) {
        service->close();
        if (!together) {
            ASSERT_TRUE(takDbDrained(*m_conn, 30s));
        }
    }
    if (hold) hold->release.set_value();
    ASSERT_TRUE(takDbDrained(*m_conn, 30s));
    for (const auto& [mac, state] : rows) EXPECT_EQ(stateOf(mac), "0/" + state.substr(2)) << mac;
    // The updates and the drains' own tasks.
    EXPECT_EQ(runs.count(), together ? 1 + 1 : 2 * static_cast<int>(kCount) + 1);
    EXPECT_EQ((RegistrationFigures::now() - before).transactions, together ? 1 : kCount);
}

INSTANTIATE_TEST_SUITE_P(Queued, TakBsDeviceInfoBatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Together" : "OneAtATime";
                         });

// The security connection is killed in the middle of a batch of registrations, after some of
// them were admitted: the batch is rolled back and run again whole. Every device is written
// once, the same devices are admitted (what the lost run admitted is not counted toward the
// limit twice), every count is made once, and the offline updates find the rows the rerun wrote.
TEST_F(TakBsDeviceInfoDbTest, ABatchCutOffMidwayIsRunAgainWithNothingLostOrDoubled) {
    constexpr int kDevices = 8;
    constexpr int kLimit = 5;
    constexpr int kKillBefore = 4;  // the task before which the connection is killed
    TakDbFigures& db = TakDbFigures::of(g_strSecurityDbName);
    uint64_t const rerunsBefore = db.taskReruns.get();
    auto const before = RegistrationFigures::now();

    auto hold = holdWorker();
    auto const mac = [](int i) { return "cc:0" + std::to_string(i); };
    for (int i = 1; i <= kDevices; ++i) session(kLimit).processBs(takDeviceInfoMessage(mac(i)));
    int passes = 0;
    TakSyncPointCounter tasks("TakDbConn::runBatch:task", [&] {
        if (++passes != kKillBefore) return;
        TakTestDb killer;
        EXPECT_TRUE(killer.exec("KILL CONNECTION " + std::to_string(hold->worker)))
            << killer.error();
        // Gone on the server's side: the worker's next statement finds it lost.
        EXPECT_TRUE(takEventually([&] {
            return killer.number("select count(*) from information_schema.processlist where id = " +
                                 std::to_string(hold->worker)) == 0;
        }));
    });
    hold->release.set_value();
    ASSERT_TRUE(takDbDrained(*m_conn, 30s));

    EXPECT_EQ(tasks.count(), kKillBefore + kDevices);
    EXPECT_EQ(db.taskReruns.get() - rerunsBefore, static_cast<uint64_t>(kDevices));
    EXPECT_EQ(sec.number("select count(*) from asset_auth_record"), kDevices);
    std::set<uint64_t> expectClosed;
    for (int i = 1; i <= kDevices; ++i) {
        bool const admitted = i <= kLimit;
        EXPECT_EQ(stateOf(mac(i)), admitted ? "1/1" : "1/0") << mac(i);
        EXPECT_EQ(m_services[i - 1]->admission(),
                  admitted ? EAdmission::Admitted : EAdmission::Refused)
            << mac(i);
        if (!admitted) expectClosed.insert(i);
    }
    EXPECT_EQ(closed(), expectClosed);
    EXPECT_EQ(authorizedCount(), kLimit);
    EXPECT_EQ(RegistrationFigures::now() - before,
              (RegistrationFigures{kLimit, 0, kDevices - kLimit, 1, kDevices}));

    for (auto& service : m_services) service->close();
    ASSERT_TRUE(takDbDrained(*m_conn, 30s));
    EXPECT_EQ(sec.number("select count(*) from asset_auth_record where onlineState = 0"), kDevices);
}

}  // namespace
