/*
 * Tests the admin HTTP endpoint: the JSON it builds for sessions and devices, the /metrics,
 * /healthz, /sessions and /devices routes with their statuses and bodies, and its limits on
 * connections per peer address, request deadlines, answer pacing and the bearer token. Most tests
 * start a server on port 0, read the bound port back, and talk to it with an httplib client or raw
 * sockets. TakMetrics and the figure singletons are process-wide, so tests set every gauge they
 * read, compare counters by their change, and put listener gauges back to 0. Bind takes the port,
 * start serves it, stop ends either.
 */
#include "comm-serd/admin/TakAdminServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm-serd/admin/TakAdminFigures.h"
#include "comm-serd/db/TakDbFigures.h"
#include "comm-serd/session/TakSessionFigures.h"
#include "comm-serd/spool/TakSpoolFigures.h"
#include "support/TakLogCapture.h"
#include "support/TakSanitizers.h"
#include "support/TakSlowClient.h"
#include "support/TakSyncPointCounter.h"
#include "support/TakTestSocket.h"

using namespace std::chrono_literals;

namespace {

// Builds a fixed instant from seconds since the system clock's epoch, so the JSON tests get exact
// timestamps and durations.
std::chrono::system_clock::time_point at(long long seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

using Entry = TakDeviceInventory::Entry;

// An entry whose host name is derived from the mac, e.g. device("aa:03") gives hostName
// "host-aa:03"; ip, peer, updated and group are fixed and it defaults to online and authorized.
Entry device(const std::string& mac, bool online = true, bool authorized = true) {
    return Entry{mac,        "host-" + mac,         "10.0.0.1", "10.0.0.1:4711", online,
                 authorized, "2026-12-10 10:53:20", "g1"};
}

}  // namespace

TEST(TakAdminServerTest, SessionsJson) {
    // An empty list is still a JSON array. Below, connectedSeconds is the given now minus
    // connectedSince: 1796900100 - 1796900000 = 100 and 1796900100 - 1796900090 = 10; one object
    // per line, a comma after each but the last.
    EXPECT_EQ(TakAdminServer::sessionsJson({}, at(0)), "[]\n");
    STSessionInfo registered{"aa:01", "10.0.0.1:5000", at(1796900000), true, true, true};
    STSessionInfo fresh{"", "10.0.0.2:5001", at(1796900090), false, false, false};
    EXPECT_EQ(TakAdminServer::sessionsJson({registered, fresh}, at(1796900100)),
              "[\n"
              "{\"mac\":\"aa:01\",\"peer\":\"10.0.0.1:5000\",\"connectedSince\":"
              "\"2026-12-10T10:53:20Z\",\"connectedSeconds\":100,\"keyExchanged\":true,"
              "\"registered\":true,\"authorized\":true},\n"
              "{\"mac\":\"\",\"peer\":\"10.0.0.2:5001\",\"connectedSince\":"
              "\"2026-12-10T10:54:50Z\",\"connectedSeconds\":10,\"keyExchanged\":false,"
              "\"registered\":false,\"authorized\":false}\n"
              "]\n");
}

TEST(TakAdminServerTest, ServesMetricsHealthAndSessionsUntilStopped) {
    TakMetrics& metrics = TakMetrics::instance();
    std::vector<STSessionInfo> sessions = {
        {"mac\"1", "127.0.0.1:1", std::chrono::system_clock::now(), true, true, true}};
    // The lambda captures sessions by reference, so each /sessions request reads the list as it is
    // at that moment.
    TakAdminServer server("127.0.0.1", 0, {"admin_test_db"}, [&] { return sessions; });
    ASSERT_TRUE(server.start());
    ASSERT_GT(server.port(), 0);
    httplib::Client client("127.0.0.1", server.port());

    // The counter is bumped before the scrape, and the expected line uses its value read
    // afterwards, so the sample must show the current total.
    TakSessionFigures::instance().hostQueries.add();
    auto res = client.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(
        res->body.find("# TYPE commserd_host_queries_total counter\n"
                       "commserd_host_queries_total " +
                       std::to_string(TakSessionFigures::instance().hostQueries.get()) + "\n"),
        std::string::npos)
        << res->body;

    // Unhealthy while a listener does not listen or the spool holds agents back, with every
    // reason, then what it serves through; healthy through a database outage, which it says.
    std::string const note =
        "database admin_test_db is not connected: its work waits, uploads are kept in the spool "
        "(3 records, 4096 bytes)\n";
    struct Case {
        int consoleUp, dbUp, diskFull, overBound;
        int status;
        std::string body;
    };
    // In these rows the status is 200 only when the console listener and database are up and the
    // spool is neither full nor over its bound; with diskFull and overBound both set only the disk
    // reason appears, and the database note always comes last.
    for (const Case& c : std::vector<Case>{
             {0, 0, 0, 0, 503, "the console listener is not listening\n" + note},
             {1, 0, 0, 0, 503, note},
             {1, 0, 1, 1, 503,
              "the spool's disk refuses writes: uploads wait unanswered, their agents are held "
              "back\n" +
                  note},
             {1, 0, 0, 1, 503,
              "the spool is at [Spool] MaxBytes (4096 bytes not yet stored): uploading agents "
              "are held back\n" +
                  note},
             {1, 1, 0, 0, 200, "ok\n"},
         }) {
        // The agent listener is held up in every row so its reason never enters the expected
        // bodies.
        metrics.agentListenerUp.set(1);
        metrics.consoleListenerUp.set(c.consoleUp);
        TakDbFigures::of("admin_test_db").up.set(c.dbUp);
        TakSpoolFigures::instance().diskFull.set(c.diskFull);
        TakSpoolFigures::instance().overBound.set(c.overBound);
        // These feed the note's counts of 3 records and 4096 bytes.
        TakSpoolFigures::instance().pendingRecords.set(3);
        TakSpoolFigures::instance().pendingBytes.set(4096);
        res = client.Get("/healthz");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.body;
        EXPECT_EQ(res->body, c.body);
    }
    // Zeroed so later tests do not see pending spool records.
    TakSpoolFigures::instance().pendingRecords.set(0);
    TakSpoolFigures::instance().pendingBytes.set(0);

    res = client.Get("/sessions");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // The quote in mac"1 arrives as mac\"1 in the JSON.
    EXPECT_NE(res->body.find("{\"mac\":\"mac\\\"1\",\"peer\":\"127.0.0.1:1\""), std::string::npos)
        << res->body;
    res = client.Get("/nothing");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);

    // A second server cannot take the same port: it says so and serves nothing.
    TakAdminServer second("127.0.0.1", server.port(), {}, nullptr);
    // The first server holds the port, so start on it returns false.
    EXPECT_FALSE(second.start());

    server.stop();
    // A fresh client with a 1 s connect timeout must fail, since nothing listens after stop.
    httplib::Client after("127.0.0.1", server.port());
    after.set_connection_timeout(1, 0);
    EXPECT_FALSE(after.Get("/healthz"));
    metrics.agentListenerUp.set(0);
    metrics.consoleListenerUp.set(0);
}

TEST(TakAdminServerTest, StopRightAfterStartEndsTheServer) {
    // The stop may come before the listening loop has begun; it must still end it.
    for (int i = 0; i < 20; ++i) {
        TakAdminServer server("127.0.0.1", 0, {}, nullptr);
        ASSERT_TRUE(server.start());
        server.stop();
    }
}

TEST(TakAdminServerTest, SlowClientsHoldAtMostTheirAddresssShareAndAreCutAtTheirDeadline) {
    TakMetrics& metrics = TakMetrics::instance();
    TakAdminServer::STLimits limits;
    limits.requestDeadline = 3s;
    limits.maxConnectionsPerPeer = 2;
    limits.threads = 4;
    // Three seconds per request, two open connections per peer address, four serving threads.
    TakAdminServer server("127.0.0.1", 0, {}, nullptr, nullptr, metrics, limits);
    ASSERT_TRUE(server.start());
    // These counters are process-wide, so only their change during this test is checked.
    uint64_t const refusedBefore = TakAdminFigures::instance().connectionsRefused.get();
    uint64_t const expiredBefore = TakAdminFigures::instance().requestsExpired.get();

    // Two clients of 127.0.0.2 trickle their requests and are served, as slowly as they send.
    TakSyncPointCounter admitted("TakAdminServer::connection:admitted");
    std::vector<std::unique_ptr<TakSlowClient>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(
            std::make_unique<TakSlowClient>("127.0.0.1", server.port(), "127.0.0.2", 100ms));
        ASSERT_TRUE(slow.back()->connected()) << slow.back()->error();
    }
    ASSERT_TRUE(admitted.waitFor(2));
    // A third from the same address is closed at once, unanswered.
    TakSlowClient third("127.0.0.1", server.port(), "127.0.0.2", 100ms);
    ASSERT_TRUE(third.connected()) << third.error();
    ASSERT_TRUE(third.waitClosed(10s));
    // Closed in under half the deadline, so the refusal is immediate and not a deadline cut.
    EXPECT_LT(*third.openFor(), limits.requestDeadline / 2);
    EXPECT_EQ(TakAdminFigures::instance().connectionsRefused.get(), refusedBefore + 1);

    // Another address is served meanwhile, on a thread the slow clients cannot have.
    httplib::Client client("127.0.0.1", server.port());
    auto const asked = std::chrono::steady_clock::now();
    auto res = client.Get("/healthz");
    ASSERT_TRUE(res);
    // The server closes each connection after one answer.
    EXPECT_EQ(res->get_header_value("Connection"), "close");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    // The slow clients are still open while the other address is served.
    EXPECT_FALSE(slow[0]->closed());

    // However they trickle, the slow ones are cut at their deadline, counted from the accept.
    for (auto& c : slow) {
        // Twenty seconds of slack for a loaded machine; each was open at least the deadline less
        // one 100 ms trickle step, since the deadline runs from the accept.
        ASSERT_TRUE(c->waitClosed(limits.requestDeadline + 20s));
        EXPECT_GE(*c->openFor(), limits.requestDeadline - 100ms);
    }
    EXPECT_EQ(TakAdminFigures::instance().requestsExpired.get(), expiredBefore + 2);
    // Both cuts release their connections, so the gauge is back at zero.
    EXPECT_EQ(TakAdminFigures::instance().connections.get(), 0);
    // The address has its share again.
    TakSyncPointCounter again("TakAdminServer::connection:admitted");
    TakSlowClient later("127.0.0.1", server.port(), "127.0.0.2", 100ms);
    EXPECT_TRUE(again.waitFor(1));
    EXPECT_FALSE(later.closed());
}

TEST(TakAdminServerTest, StopCutsTheClientsItWaitsFor) {
    TakAdminServer::STLimits limits;
    // A 60 s deadline, so within this test only stop can end these clients.
    limits.requestDeadline = 60s;
    TakAdminServer server("127.0.0.1", 0, {}, nullptr, nullptr, TakMetrics::instance(), limits);
    ASSERT_TRUE(server.start());
    TakSyncPointCounter admitted("TakAdminServer::connection:admitted");
    std::vector<std::unique_ptr<TakSlowClient>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(
            std::make_unique<TakSlowClient>("127.0.0.1", server.port(), "127.0.0.2", 100ms));
        ASSERT_TRUE(slow.back()->connected()) << slow.back()->error();
    }
    ASSERT_TRUE(admitted.waitFor(3));
    auto const asked = std::chrono::steady_clock::now();
    server.stop();
    // Far sooner than the deadline: the stop does not wait for the clients to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    for (auto& c : slow) EXPECT_TRUE(c->waitClosed(10s));
}

// Start-up binds the endpoint before the database work and serves it later: while bound and not
// served the port is the endpoint's (another bind says why it fails) and a request waits in the
// listen queue, to be answered once serving starts. A stop frees the port either way. The
// start-up's health check adds its problems to /healthz.
TEST(TakAdminServerTest, BoundBeforeServingAndAHealthCheckAddsItsProblems) {
    TakMetrics& metrics = TakMetrics::instance();
    metrics.agentListenerUp.set(1);
    metrics.consoleListenerUp.set(1);
    std::string const problem = "the server key file cannot be used (no file): k";
    std::atomic<bool> keyMissing{true};  // read on the endpoint's pool threads
    TakAdminServer server("127.0.0.1", 0, {}, nullptr);
    // The check runs per /healthz request and its problems join the body.
    server.setHealthCheck([&] {
        return keyMissing.load() ? std::vector<std::string>{problem} : std::vector<std::string>{};
    });
    // bind alone takes the port without serving it.
    ASSERT_TRUE(server.bind());
    ASSERT_GT(server.port(), 0);
    TakAdminServer second("127.0.0.1", server.port(), {}, nullptr);
    EXPECT_FALSE(second.bind());
    // The second bind fails and keeps the system's text for the busy address.
    EXPECT_EQ(second.lastError(), "Address already in use");

    // Sent after bind but before start, the request sits in the listen queue; the 30 s read
    // timeout lets it wait until serving begins.
    auto early = std::async(std::launch::async, [port = server.port()] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        auto res = client.Get("/healthz");
        return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
    });
    ASSERT_TRUE(server.start());
    // With both listener gauges up and the problem set, the early request gets 503 and the problem
    // line alone.
    EXPECT_EQ(early.get(), std::make_pair(503, problem + "\n"));
    // Clearing the flag clears the problem for the next request, since the check is asked each
    // time.
    keyMissing.store(false);
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok\n");
    server.stop();

    // Bound, never served, stopped: the port is free again.
    TakAdminServer unserved("127.0.0.1", server.port(), {}, nullptr);
    ASSERT_TRUE(unserved.bind());
    unserved.stop();
    TakAdminServer after("127.0.0.1", server.port(), {}, nullptr);
    EXPECT_TRUE(after.bind());
    metrics.agentListenerUp.set(0);
    metrics.consoleListenerUp.set(0);
}

TEST(TakAdminServerTest, DevicesJsonEscapesWhatAgentsReportedAndShowsNullAsNull) {
    std::string out = "[";
    // With true the first object follows a bare newline; with false, as for a later page, it is
    // preceded by ",\n"; neither call closes the array.
    TakAdminServer::appendDevicesJson(
        out,
        {Entry{"aa:01", std::string("q\"uote\x01\x1b[31m\0x", 14), "10.0.0.1\\", "10.0.0.1:4711",
               true, false, "2026-12-10 10:53:20", std::nullopt},
         Entry{"aa:02", "\xff\xfe bad \xc3", "", "", false, true, std::nullopt, "g\"1"}},
        true);
    TakAdminServer::appendDevicesJson(out, {device("aa:03")}, false);
    EXPECT_EQ(out,
              "[\n"
              "{\"mac\":\"aa:01\",\"hostName\":\"q\\\"uote\\u0001\\u001b[31m\\u0000x\","
              "\"ip\":\"10.0.0.1\\\\\",\"peer\":\"10.0.0.1:4711\",\"online\":true,"
              "\"authorized\":false,\"updated\":\"2026-12-10 10:53:20\",\"group\":null},\n"
              "{\"mac\":\"aa:02\",\"hostName\":\"\\ufffd\\ufffd bad \\ufffd\",\"ip\":\"\","
              "\"peer\":\"\",\"online\":false,\"authorized\":true,\"updated\":null,"
              "\"group\":\"g\\\"1\"},\n"
              "{\"mac\":\"aa:03\",\"hostName\":\"host-aa:03\",\"ip\":\"10.0.0.1\","
              "\"peer\":\"10.0.0.1:4711\",\"online\":true,\"authorized\":true,"
              "\"updated\":\"2026-12-10 10:53:20\",\"group\":\"g1\"}");
}

TEST(TakAdminServerTest, DevicesTakesItsFiltersAndSaysWhyTheRegistryCannotBeRead) {
    // A lister of three pages (the second empty), or one that fails as the database may.
    std::optional<TakDeviceInventory::Filter> asked;
    TakDeviceInventory::Clock::duration readTime{};
    TakDeviceInventory::STRead outcome;
    auto lister = [&](const TakDeviceInventory::Filter& filter,
                      TakDeviceInventory::Clock::time_point deadline,
                      const TakDeviceInventory::PageSink& sink) {
        // Records the filter the server passed, so each row can check its parsing.
        asked = filter;
        // Records how much read time the server granted, checked against devicesReadTime below.
        readTime = deadline - TakDeviceInventory::Clock::now();
        // Until the outcome is changed below, the lister sends three pages with an empty one in
        // the middle, which must not add a stray comma.
        if (outcome.outcome == TakDeviceInventory::EOutcome::Done) {
            sink({device("aa:01"), device("aa:02")});
            sink({});
            sink({device("aa:03")});
            outcome.rows = 3;
        }
        return outcome;
    };
    TakAdminServer::STLimits limits;
    limits.devicesReadTime = 2s;
    TakAdminServer server("127.0.0.1", 0, {}, nullptr, lister, TakMetrics::instance(), limits);
    ASSERT_TRUE(server.start());
    httplib::Client client("127.0.0.1", server.port());

    struct Case {
        std::string query;
        int status;
        bool online;
        bool unauthorized;
        std::string body;  // the start of the answer
    };
    std::string const all = "[\n{\"mac\":\"aa:01\",";
    // online and unauthorized take 1, 0, true or false, a bare key counts as true, and a bad value
    // or unknown key gives 400 before the lister is called.
    for (const Case& c : std::vector<Case>{
             {"", 200, false, false, all},
             {"?online=1", 200, true, false, all},
             {"?unauthorized", 200, false, true, all},
             {"?online=true&unauthorized=1", 200, true, true, all},
             {"?online=0&unauthorized=false", 200, false, false, all},
             {"?online=yes", 400, false, false, "online takes 1 or 0 (true or false), not \"yes\""},
             {"?mac=aa", 400, false, false, "unknown parameter \"mac\": /devices takes online"},
         }) {
        SCOPED_TRACE(c.query);
        asked.reset();
        auto res = client.Get(("/devices" + c.query).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body.substr(0, c.body.size()), c.body) << res->body;
        if (c.status != 200) {
            EXPECT_FALSE(asked.has_value()) << "the registry was read for a bad request";
            continue;
        }
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->online, c.online);
        EXPECT_EQ(asked->unauthorized, c.unauthorized);
        // Three objects, one a line, in the lister's order.
        EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 5) << res->body;
        EXPECT_NE(res->body.find("\"aa:02\""), std::string::npos);
        EXPECT_EQ(res->body.substr(res->body.size() - 4), "}\n]\n");
        // The read is bounded from the accept, within the limit given.
        EXPECT_LE(readTime, limits.devicesReadTime);
        EXPECT_GT(readTime, 0s);
    }

    // An empty registry, and the database's failures: 503 with the reason.
    outcome.rows = 0;
    // A TimedOut read with no rows: the lister sends no page and the server answers 503 with the
    // lister's reason.
    outcome.outcome = TakDeviceInventory::EOutcome::TimedOut;
    outcome.reason = "the security database did not give the rows in time";
    auto res = client.Get("/devices");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "the device registry cannot be read: " + outcome.reason + "\n");

    // A server given no lister also answers /devices with 503.
    TakAdminServer none("127.0.0.1", 0, {}, nullptr);
    ASSERT_TRUE(none.start());
    res = httplib::Client("127.0.0.1", none.port()).Get("/devices");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
}

TEST(TakAdminServerTest, ALargeAnswerOutlastsTheRequestDeadlineWhileTheClientTakesIt) {
    // A test of time: under ThreadSanitizer building the answer alone may outlast the deadline.
    TAK_SKIP_UNDER_THREAD_SANITIZER();
    // An answer of some 8 MB, a request deadline of 1 s, and a client that takes 64 KiB every
    // 20 ms (about 3 MB/s, so some 2.5 s for the whole; more than the kernel's buffers hold): the
    // answer takes longer than the deadline to send, while building it (tens of milliseconds)
    // leaves the deadline room on a busy machine. It arrives whole while the client is faster
    // than the least rate it must keep, and is cut when it is not.
    auto lister = [](const TakDeviceInventory::Filter&, TakDeviceInventory::Clock::time_point,
                     const TakDeviceInventory::PageSink& sink) {
        // 8000 entries with 1000-byte host names give a body of over 8,000,000 bytes, as checked
        // below.
        std::vector<Entry> page;
        for (int i = 0; i < 8000; ++i) {
            page.push_back(device("aa:" + std::to_string(i)));
            page.back().hostName = std::string(1000, 'h');
        }
        sink(page);
        TakDeviceInventory::STRead read;
        read.rows = page.size();
        return read;
    };
    struct Case {
        const char* what;
        uint64_t leastRate;
        bool whole;
    };
    for (const Case& c : {Case{"a client faster than the least rate", 256 * 1024, true},
                          Case{"a client slower than the least rate", 256ull << 20, false}}) {
        SCOPED_TRACE(c.what);
        TakAdminServer::STLimits limits;
        limits.requestDeadline = 1s;
        limits.devicesReadTime = 1s;
        limits.answerBytesPerSecond = c.leastRate;
        TakAdminServer server("127.0.0.1", 0, {}, nullptr, lister, TakMetrics::instance(), limits);
        ASSERT_TRUE(server.start());
        TakTestSocket socket;
        ASSERT_TRUE(socket.connect("127.0.0.1", server.port(), 64 * 1024)) << socket.error();
        ASSERT_TRUE(socket.send("GET /devices HTTP/1.1\r\nHost: test\r\n\r\n"));
        std::string answer;
        auto const started = std::chrono::steady_clock::now();
        for (;;) {
            pollfd fd{socket.fd(), POLLIN, 0};
            // Thirty seconds without data fails the test rather than hanging it.
            ASSERT_EQ(poll(&fd, 1, 30000), 1) << "no end of the answer";
            char chunk[64 * 1024];
            ssize_t const n = recv(socket.fd(), chunk, sizeof chunk, 0);
            if (n <= 0) break;  // the end, or a cut
            answer.append(chunk, static_cast<size_t>(n));
            std::this_thread::sleep_for(20ms);  // the client's pace
        }
        auto const took = std::chrono::steady_clock::now() - started;
        size_t const header = answer.find("\r\n\r\n");
        ASSERT_NE(header, std::string::npos);
        size_t const length = answer.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos);
        // 16 is the length of "Content-Length: ".
        size_t const announced = std::stoul(answer.substr(length + 16));
        EXPECT_GT(announced, 8000u * 1000);
        // Body bytes are the total less the headers and the 4 bytes of the blank line that ends
        // them.
        EXPECT_EQ(answer.size() - header - 4 == announced, c.whole)
            << answer.size() - header - 4 << " of " << announced << " bytes in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        if (c.whole) {
            // A whole answer faster than the deadline would not show that sending may outlast it.
            EXPECT_GT(took, limits.requestDeadline) << "the answer proved nothing";
        }
    }
}

// With a token required, every path but /healthz (unknown ones too) answers 401 unless the
// request carries the token; each refusal is counted by its reason and logged with the peer.
// A token replaced while the endpoint serves (a reload) is the one asked for from the next
// request on.
TEST(TakAdminServerTest, WithATokenOnlyHealthzIsAnsweredWithoutIt) {
    TakMetrics& metrics = TakMetrics::instance();
    metrics.agentListenerUp.set(1);
    metrics.consoleListenerUp.set(1);
    // The server shares this token object, so setting a new value on it later changes what
    // requests must carry.
    auto token = std::make_shared<TakAdminToken>();
    ASSERT_TRUE(token->set("0123456789abcdef"));
    TakAdminServer server("127.0.0.1", 0, {}, [] { return std::vector<STSessionInfo>(); });
    server.setToken(token);
    ASSERT_TRUE(server.start());
    httplib::Client client("127.0.0.1", server.port());
    TakAdminFigures& figures = TakAdminFigures::instance();
    TakLogCapture log;

    enum class Sent { Nothing, RightToken, WrongToken, OtherScheme };
    struct Case {
        const char* path;
        Sent sent;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"/healthz", Sent::Nothing, 200},
             {"/healthz", Sent::WrongToken, 200},
             {"/metrics", Sent::Nothing, 401},
             {"/metrics", Sent::OtherScheme, 401},
             {"/metrics", Sent::WrongToken, 401},
             {"/metrics", Sent::RightToken, 200},
             {"/sessions", Sent::Nothing, 401},
             {"/sessions", Sent::RightToken, 200},
             {"/devices", Sent::WrongToken, 401},
             {"/devices", Sent::RightToken, 503},  // no registry given: past the token
             {"/nothing", Sent::Nothing, 401},
             {"/nothing", Sent::RightToken, 404},
         }) {
        httplib::Headers headers;
        // The wrong token differs from the right one only in the case of its last letter, so the
        // comparison must be exact.
        if (c.sent == Sent::RightToken) headers = {{"Authorization", "Bearer 0123456789abcdef"}};
        if (c.sent == Sent::WrongToken) headers = {{"Authorization", "Bearer 0123456789abcdeF"}};
        // A Basic header counts as no bearer token: the expected status, header, body and counter
        // are those of a missing token.
        if (c.sent == Sent::OtherScheme) headers = {{"Authorization", "Basic MDEyMzQ1Njc4OQ=="}};
        SCOPED_TRACE(std::string(c.path) + " sent " + std::to_string(static_cast<int>(c.sent)));
        // Counters are process-wide, so each row checks only its own change.
        uint64_t const noToken = figures.refusedNoToken.get();
        uint64_t const badToken = figures.refusedBadToken.get();
        // Cleared per row, so the log counts below see only this request.
        log.clear();
        auto res = client.Get(c.path, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        bool const bad = c.sent == Sent::WrongToken;
        if (c.status == 401) {
            // Only a wrong bearer token adds error="invalid_token"; a missing token or another
            // scheme gets the bare realm.
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"),
                      bad ? "Bearer realm=\"comm-serd\", error=\"invalid_token\""
                          : "Bearer realm=\"comm-serd\"");
            EXPECT_EQ(res->body, bad ? "unauthorized: wrong bearer token\n"
                                     : "unauthorized: a bearer token is required\n");
            EXPECT_EQ(log.count(bad ? "admin request refused, wrong bearer token: 127.0.0.1:"
                                    : "admin request refused, no bearer token: 127.0.0.1:",
                                std::string("path: ") + c.path),
                      1u)
                << log.text();
        } else {
            EXPECT_EQ(log.count("admin request refused"), 0u) << log.text();
        }
        // Each refusal raises exactly one of the two counters, and answered requests raise
        // neither.
        EXPECT_EQ(figures.refusedNoToken.get() - noToken, c.status == 401 && !bad ? 1u : 0u);
        EXPECT_EQ(figures.refusedBadToken.get() - badToken, c.status == 401 && bad ? 1u : 0u);
    }

    // The scrape shows both reasons.
    auto res = client.Get("/metrics", {{"Authorization", "Bearer 0123456789abcdef"}});
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("commserd_admin_requests_refused_total{reason=\"no_token\"} " +
                             std::to_string(figures.refusedNoToken.get()) + "\n"),
              std::string::npos)
        << res->body;
    EXPECT_NE(res->body.find("commserd_admin_requests_refused_total{reason=\"bad_token\"} " +
                             std::to_string(figures.refusedBadToken.get()) + "\n"),
              std::string::npos);

    // Rotated while serving.
    EXPECT_TRUE(token->set("fedcba9876543210"));
    res = client.Get("/metrics", {{"Authorization", "Bearer 0123456789abcdef"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    res = client.Get("/metrics", {{"Authorization", "Bearer fedcba9876543210"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    server.stop();
    metrics.agentListenerUp.set(0);
    metrics.consoleListenerUp.set(0);
}
