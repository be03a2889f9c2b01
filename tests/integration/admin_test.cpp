// The operators' endpoint of a running daemon ([Admin] Listen): /metrics in the Prometheus text
// format with figures that follow an agent's registration and upload, /sessions listing that
// agent, /healthz following the database and the key file and answered while slow clients hold
// connections, tak-console status and hosts reading them, and an empty [Admin] Listen turning the
// endpoint off.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/TakAgentClient.h"
#include "comm-serd/protocol/TakKeyFile.h"
#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakEventually.h"
#include "support/TakSlowClient.h"
#include "support/TakTempDir.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"
#include "support/TakTestMariaDb.h"
#include "support/TakTestShell.h"

namespace ComDefine = Tak::ComDefine;
namespace PolicyNotify = Tak::PolicyNotify;
using Tak::Business::MessageData;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kConsole = std::string(TAK_BIN_DIR) + "/tak-console";

// A /metrics body read as a scraper would: every sample ("name{labels}" to its value), and
// the format checked on the way (each sample under a TYPE of its family, counters ending in
// _total, one HELP and TYPE per family). Problems are collected, not thrown.
struct Scrape {
    std::map<std::string, double> samples;
    std::vector<std::string> families;  // in the order of the body
    std::vector<std::string> problems;

    double operator[](const std::string& key) const {
        auto it = samples.find(key);
        return it == samples.end() ? -1 : it->second;
    }
};

Scrape parseMetrics(const std::string& body) {
    Scrape scrape;
    std::map<std::string, std::string> types;
    std::set<std::string> helps;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream words(line);
        if (line.rfind("# HELP ", 0) == 0) {
            std::string hash, help, name;
            words >> hash >> help >> name;
            if (!helps.insert(name).second) scrape.problems.push_back("HELP twice: " + name);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::string hash, type, name, kind;
            words >> hash >> type >> name >> kind;
            if (types.count(name) != 0) scrape.problems.push_back("TYPE twice: " + name);
            types[name] = kind;
            scrape.families.push_back(name);
            bool const total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
            if ((kind == "counter") != total) {
                scrape.problems.push_back("counter names end in _total: " + line);
            }
            continue;
        }
        size_t const space = line.rfind(' ');
        if (space == std::string::npos || line[0] == '#') {
            scrape.problems.push_back("not a sample: " + line);
            continue;
        }
        std::string const key = line.substr(0, space);
        std::string family = key.substr(0, key.find('{'));
        // A histogram's samples carry a suffix after the family's name.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            std::string const s(suffix);
            if (family.size() > s.size() &&
                family.compare(family.size() - s.size(), s.size(), s) == 0 &&
                types.count(family.substr(0, family.size() - s.size())) != 0 &&
                types[family.substr(0, family.size() - s.size())] == "histogram") {
                family.resize(family.size() - s.size());
                break;
            }
        }
        if (types.count(family) == 0) scrape.problems.push_back("no TYPE before: " + line);
        try {
            size_t used = 0;
            double const value = std::stod(line.substr(space + 1), &used);
            if (used != line.size() - space - 1) throw std::invalid_argument(line);
            scrape.samples[key] = value;
        } catch (const std::exception&) {
            scrape.problems.push_back("not a number: " + line);
        }
    }
    return scrape;
}

Scrape scrape(const TakDaemonProcess& daemon) {
    auto res = takAdminGet(daemon, "/metrics");
    if (!res || res->status != 200) {
        Scrape none;
        none.problems.push_back("/metrics did not answer");
        return none;
    }
    return parseMetrics(res->body);
}

std::string lines(int count) {
    std::vector<std::vector<std::string>> content;
    for (int k = 0; k < count; ++k) {
        content.push_back({std::to_string(1700000000 + k), "admin test line", "b", "c", "d"});
    }
    return TakAgentClient::systemLogData(content);
}

bool healthIs(const TakDaemonProcess& daemon, int status, std::string* body = nullptr) {
    auto res = takAdminGet(daemon, "/healthz");
    if (body && res) *body = res->body;
    return res && res->status == status;
}

std::string contains(const std::string& text, const std::string& piece) {
    return text.find(piece) == std::string::npos ? "missing \"" + piece + "\" in: " + text : "";
}

using AdminTest = TakDeviceTablesTest;

// A dashboard and its alerts are written against the names of the guide: the daemon serves every
// family the guide lists and no other, in the guide's order.
TEST_F(AdminTest, MetricsServesTheFamiliesOfTheOperatorsGuideInItsOrder) {
    auto daemon = takStartDaemon();
    ASSERT_TRUE(daemon);
    Scrape const figures = scrape(*daemon);
    ASSERT_TRUE(figures.problems.empty()) << figures.problems.front();
    std::vector<std::string> const documented = takDocumentedMetricFamilies();
    ASSERT_FALSE(documented.empty());
    auto const join = [](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& name : names) out += name + "\n";
        return out;
    };
    EXPECT_EQ(join(figures.families), join(documented));
    // Prometheus' own linter, where it is installed.
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        auto res = takAdminGet(*daemon, "/metrics");
        ASSERT_TRUE(res);
        FILE* lint = popen("promtool check metrics >/dev/null 2>&1", "w");
        ASSERT_NE(lint, nullptr);
        fwrite(res->body.data(), 1, res->body.size(), lint);
        EXPECT_EQ(pclose(lint), 0) << "promtool check metrics refused the scrape";
    }
}

TEST_F(AdminTest, FiguresFollowAnAgentsRegistrationAndUploadAndSessionsListIt) {
    // A one-second summary: its INFO record follows the activity below.
    auto daemon = takStartDaemon({{"Admin", "SummarySeconds", "1"}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(takEventually([&] { return healthIs(*daemon, 200); }, 20s));
    Scrape const before = scrape(*daemon);
    ASSERT_EQ(before.problems, std::vector<std::string>{});
    EXPECT_EQ(before["commserd_sessions{state=\"connected\"}"], 0);
    EXPECT_EQ(before["commserd_listener_up{listener=\"agents\"}"], 1);
    EXPECT_EQ(before["commserd_db_up{database=\"auditEvent_dev\"}"], 1);
    // Every table's series is there from the start, before any upload.
    EXPECT_EQ(before["commserd_rows_stored_total{table=\"systemLog_kernelInfo\"}"], 0);
    EXPECT_EQ(before["commserd_uploads_total{table=\"secureLog_record\"}"], 0);

    constexpr int kLines = 25;
    std::string const mac = "ad:00:00:00:00:01";
    auto agent = takConnectedAgent(*daemon);
    ASSERT_NE(agent->sendDeviceInfo(mac), 0u);
    ASSERT_NE(agent->sendAuditUpload(PolicyNotify::auditUpType_kernelInfo, mac, lines(kLines)), 0u);
    const std::string rowsKey = "commserd_rows_stored_total{table=\"systemLog_kernelInfo\"}";
    Scrape after;
    EXPECT_TRUE(takEventually(
        [&] {
            after = scrape(*daemon);
            return after[rowsKey] == before[rowsKey] + kLines &&
                   after["commserd_sessions{state=\"registered\"}"] == 1;
        },
        20s, 20ms))
        << after[rowsKey] << " rows stored";
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    auto const moved = [&](const std::string& key) { return after[key] - before[key]; };
    EXPECT_EQ(moved("commserd_connections_total"), 1);
    EXPECT_EQ(moved("commserd_handshakes_total"), 1);
    EXPECT_EQ(moved("commserd_registrations_total{outcome=\"admitted\"}"), 1);
    EXPECT_EQ(moved("commserd_uploads_total{table=\"systemLog_kernelInfo\"}"), 1);
    EXPECT_EQ(moved("commserd_lines_skipped_total{table=\"systemLog_kernelInfo\","
                    "reason=\"too_few_items\"}"),
              0);
    // The key answer, the registration and the upload at least; the upload alone is larger
    // than 25 lines of text.
    EXPECT_GE(moved("commserd_frames_total{direction=\"in\"}"), 3);
    EXPECT_GT(moved("commserd_bytes_total{direction=\"in\"}"), kLines * 15);
    EXPECT_GE(moved("commserd_frames_total{direction=\"out\"}"), 2);
    EXPECT_EQ(after["commserd_sessions{state=\"connected\"}"], 1);
    EXPECT_EQ(after["commserd_sessions{state=\"key_exchanged\"}"], 1);
    EXPECT_GT(after["commserd_log_records_written_total"], 0);
    EXPECT_EQ(audit.number("select count(*) from systemLog_kernelInfo"), kLines);

    auto sessions = takAdminGet(*daemon, "/sessions");
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->status, 200);
    EXPECT_EQ(sessions->contentType, "application/json");
    EXPECT_EQ(contains(sessions->body, "{\"mac\":\"" + mac + "\",\"peer\":\"" + agent->localAddr() +
                                           "\",\"connectedSince\":\""),
              "");
    EXPECT_EQ(contains(sessions->body, "\"keyExchanged\":true,\"registered\":true,"), "");

    // The console tool reads the same figures.
    std::string const admin = " --admin 127.0.0.1:" + std::to_string(daemon->adminPort()) + " ";
    std::string out;
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "status", out, true), 0) << out;
    EXPECT_EQ(contains(out, ": healthy\n"), "");
    EXPECT_EQ(contains(out, "sessions: 1 connected, 1 key exchanged, 1 registered"), "");
    EXPECT_EQ(contains(out, "database auditEvent_dev: up"), "");
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "--json status", out, true), 0) << out;
    EXPECT_EQ(contains(out,
                       "{\"healthy\":true,\"problems\":[],\"sessions\":{\"connected\":1,"
                       "\"keyExchanged\":1,\"registered\":1}"),
              "");
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "hosts", out, true), 0) << out;
    EXPECT_EQ(contains(out, mac + " "), "");
    EXPECT_EQ(contains(out, agent->localAddr()), "");
    EXPECT_EQ(contains(out, "1 session\n"), "");
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "--json hosts", out, true), 0) << out;
    // The same list, read a moment apart: the seconds connected may have ticked in between.
    auto const withoutSeconds = [](std::string text) {
        return std::regex_replace(text, std::regex("\"connectedSeconds\":[0-9]+"),
                                  "\"connectedSeconds\":N");
    };
    EXPECT_EQ(withoutSeconds(out), withoutSeconds(takAdminGet(*daemon, "/sessions")->body));

    EXPECT_TRUE(daemon->waitForLog("activity in the last 1 s: sessions: 1 "));

    // The agent leaves: the session gauges come down, /sessions is empty.
    agent->close();
    EXPECT_TRUE(takEventually(
        [&] {
            Scrape const now = scrape(*daemon);
            return now["commserd_sessions{state=\"connected\"}"] == 0 &&
                   now["commserd_sessions{state=\"registered\"}"] == 0;
        },
        10s, 20ms));
    EXPECT_EQ(takAdminGet(*daemon, "/sessions")->body, "[]\n");
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "hosts", out, true), 0) << out;
    EXPECT_EQ(contains(out, "0 sessions\n"), "");
}

// An empty [Admin] Listen turns the endpoint off: nothing is bound, the agents are served, and
// the console tool finds no endpoint. (A Listen that cannot be bound ends the start: see
// ports_test.)
TEST_F(AdminTest, AnEmptyListenTurnsTheEndpointOffAndTheAgentsAreServed) {
    auto daemon = takStartDaemon({{"Admin", "Listen", ""}});
    ASSERT_TRUE(daemon);
    auto agent = takConnectedAgent(*daemon);
    ASSERT_NE(agent->sendDeviceInfo("ad:00:00:00:00:02"), 0u);
    EXPECT_TRUE(takEventually(
        [&] {
            return sec.number(
                       "select count(*) from asset_auth_record where macAddr = "
                       "'ad:00:00:00:00:02'") == 1;
        },
        10s, 20ms));
    std::string const log = daemon->logText();
    EXPECT_EQ(log.find("admin endpoint"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;

    std::string out;
    EXPECT_EQ(TakTestShell::run(kConsole + " --admin 127.0.0.1:" +
                                    std::to_string(daemon->adminPort()) + " status",
                                out, true),
              3)
        << out;
}

// Without a key file it can use the daemon starts, and /healthz says why no agent can connect
// for as long as that lasts: a missing file, one that cannot be read (a directory in its place),
// one that is no key, a key of another pass phrase. A usable key put in place is taken without
// a restart: healthy, and an agent completes its key exchange.
TEST(AdminHealthTest, AKeyFileThatCannotBeUsedIs503WithItsReasonUntilAUsableOneIsInPlace) {
    enum class Key { Missing, Directory, Garbage, OtherPassPhrase };
    struct Case {
        const char* name;
        Key key;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing", Key::Missing, "no file"},
        {"a directory in its place", Key::Directory, "cannot read"},
        {"no key", Key::Garbage, "malformed"},
        {"another pass phrase", Key::OtherPassPhrase, "wrong pass phrase or damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakDaemonProcess daemon;
        fs::path const key = daemon.configDir() / "scert.dat";
        if (c.key == Key::Directory) {
            fs::create_directories(key);
        } else if (c.key == Key::Garbage) {
            TakTestShell::writeFile(key.string(), "not a key\n");
        } else if (c.key == Key::OtherPassPhrase) {
            ASSERT_TRUE(TakKeyFile::write(key.string(), TakSm2Key::generate(), "another", 1024));
        }
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(daemon.waitForLog("rpc server listen on port:")) << daemon.standardError();
        std::string const path =
            (fs::canonical(daemon.workDir()) / "config" / "scert.dat").string();
        std::string const record =
            "\nserver key file cannot be used, agents cannot connect: " + path;
        EXPECT_TRUE(daemon.waitForLog(record));
        std::string const log = daemon.logText();
        size_t const at = log.find(record);
        ASSERT_NE(at, std::string::npos) << log;
        std::string const line = log.substr(at, log.find('\n', at + 1) - at);
        EXPECT_NE(line.find(" " + c.reason + " "), std::string::npos) << line;

        std::string const problem = "the server key file cannot be used (" + c.reason +
                                    "): " + path + ": agents cannot complete the key exchange\n";
        std::string body;
        // The admin endpoint serves from the moment the database work is queued; it is asked
        // until it answers.
        ASSERT_TRUE(takEventually([&] { return healthIs(daemon, 503, &body); }, 20s)) << body;
        EXPECT_EQ(body.substr(0, problem.size()), problem) << body;
        EXPECT_TRUE(daemon.running());

        std::error_code ec;
        fs::remove_all(key, ec);
        fs::copy_file(takTestKeys().keyFile, key);
        EXPECT_TRUE(takEventually(
            [&] { return healthIs(daemon, 200, &body) && body.rfind("ok\n", 0) == 0; }, 20s))
            << body;
        auto agent = takConnectedAgent(daemon);
        ASSERT_TRUE(daemon.sendSignal(SIGTERM));
        EXPECT_TRUE(daemon.waitForExit(30s).has_value());
    }
}

// /healthz follows a database server of the test's own, stopped and started under the daemon:
// the daemon serves through the outage (uploads are kept in the spool) but not as it should
// (registrations wait), so it answers 503 and says what waits.
TEST(AdminHealthTest, ADatabaseOutageIsUnhealthyAndSaysWhatWaitsUntilItReturns) {
    if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
    TakTestMariaDb server(TakTestMariaDb::defaultBase("admin"));
    ASSERT_TRUE(server.start()) << server.output();
    auto daemon = takStartDaemon({{"Database", "Port", std::to_string(server.port())}});
    ASSERT_TRUE(daemon);
    std::string body;
    ASSERT_TRUE(takEventually([&] { return healthIs(*daemon, 200, &body); }, 20s)) << body;
    EXPECT_EQ(body, "ok\n");

    ASSERT_TRUE(server.stop()) << server.output();
    // An idle connection finds out with its next ping.
    std::string const note =
        " is not connected: its work waits, uploads are kept in the spool (0 records, 0 bytes)\n";
    EXPECT_TRUE(takEventually(
        [&] {
            return healthIs(*daemon, 503, &body) &&
                   body == "database security_dev" + note + "database auditEvent_dev" + note;
        },
        30s, 50ms))
        << body;
    Scrape const down = scrape(*daemon);
    EXPECT_EQ(down["commserd_db_up{database=\"security_dev\"}"], 0);
    std::string out;
    std::string const admin = " --admin 127.0.0.1:" + std::to_string(daemon->adminPort()) + " ";
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "status", out, true), 1) << out;
    EXPECT_EQ(contains(out, ": NOT healthy\n  database security_dev is not connected: "), "");
    EXPECT_EQ(contains(out, "database auditEvent_dev: DOWN"), "");
    EXPECT_EQ(contains(out, "spool: 0 records (0 bytes) kept and not yet stored"), "");

    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_TRUE(
        takEventually([&] { return healthIs(*daemon, 200, &body) && body == "ok\n"; }, 30s, 50ms))
        << body;
    Scrape const back = scrape(*daemon);
    EXPECT_GE(back["commserd_db_reconnects_total{database=\"security_dev\"}"], 1);
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "status", out, true), 0) << out;
}

// Slow clients trickle a request that never ends, a byte a second. /healthz is answered within a
// second all the same: while two of them share the monitor's address, and while more of another
// address try than one address may have open (those beyond are closed at once). Each one served
// is cut 5 s after its accept; refusals and cuts are counted, and logged at most once a minute.
TEST(AdminSlowClientTest, HealthIsAnsweredWithinASecondWhileSlowClientsHoldConnections) {
    auto daemon = takStartDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(takEventually([&] { return healthIs(*daemon, 200); }, 20s));
    const std::string refusedKey =
        "commserd_admin_connections_dropped_total{reason=\"peer_limit\"}";
    const std::string cutKey = "commserd_admin_connections_dropped_total{reason=\"deadline\"}";
    struct Case {
        const char* what;
        std::string from;
        int clients;
        int served;  // one address is served 4 connections at a time
    };
    for (const Case& c : {Case{"two of the monitor's address", "127.0.0.1", 2, 2},
                          Case{"six of another address", "127.0.0.2", 6, 4}}) {
        SCOPED_TRACE(c.what);
        Scrape const before = scrape(*daemon);
        std::vector<std::unique_ptr<TakSlowClient>> slow;
        for (int i = 0; i < c.clients; ++i) {
            slow.push_back(
                std::make_unique<TakSlowClient>("127.0.0.1", daemon->adminPort(), c.from, 1s));
            ASSERT_TRUE(slow.back()->connected()) << slow.back()->error();
        }
        auto const closedCount = [&] {
            return std::count_if(slow.begin(), slow.end(), [](auto& s) { return s->closed(); });
        };
        // The daemon serves some (and the scrape that looks), and has closed the others.
        Scrape now;
        ASSERT_TRUE(takEventually(
            [&] {
                now = scrape(*daemon);
                return now["commserd_admin_connections"] == c.served + 1 &&
                       now[refusedKey] == before[refusedKey] + (c.clients - c.served) &&
                       closedCount() == c.clients - c.served;
            },
            20s))
            << now["commserd_admin_connections"] << " served, " << closedCount() << " closed";

        std::chrono::steady_clock::duration slowest{};
        for (int i = 0; i < 5; ++i) {
            auto const asked = std::chrono::steady_clock::now();
            std::string body;
            EXPECT_TRUE(healthIs(*daemon, 200, &body)) << body;
            slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        }
        std::printf("%s held: slowest of 5 /healthz %.1f ms\n", c.what,
                    std::chrono::duration<double, std::milli>(slowest).count());
        EXPECT_LT(slowest, 1s);

        int cut = 0;
        for (auto& s : slow) {
            ASSERT_TRUE(s->waitClosed(30s));
            if (*s->openFor() >= 4500ms) ++cut;
        }
        EXPECT_EQ(cut, c.served);
        Scrape const after = scrape(*daemon);
        EXPECT_EQ(after[cutKey], before[cutKey] + c.served);
        EXPECT_EQ(after["commserd_admin_connections"], 1);  // this scrape
    }
    EXPECT_TRUE(daemon->waitForLog(
        "admin connection refused, its address has the most it may have open: 127.0.0.2 "));
    EXPECT_TRUE(
        daemon->waitForLog("admin request not complete in time, connection closed: 127.0.0.1 "));
    // Six cuts within the minute: one record.
    std::string const log = daemon->logText();
    std::string const cutText = "admin request not complete in time";
    EXPECT_EQ(log.find(cutText), log.rfind(cutText)) << log;
}

// [Admin] TokenFile on a running daemon: every page but /healthz asks for the token, tak-console
// sends it from --admin-token-file or TAK_ADMIN_TOKEN_FILE and says plainly when it is refused,
// and SIGHUP takes a new token from the file (and keeps the one in force when the file can no
// longer be used).
TEST(AdminTokenTest, EveryPageButHealthzAsksForTheTokenAndTheConsoleSendsIt) {
    TakTempDir dir("tak-admin-token");
    std::string const tokenFile = dir.file("admin.token");
    std::string const wrongFile = dir.file("wrong.token");
    std::string const newFile = dir.file("new.token");
    auto const writeToken = [](const std::string& path, const std::string& token) {
        TakTestShell::writeFile(path, token + "\n");
        fs::permissions(path,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    };
    writeToken(tokenFile, "first-0123456789abcdef");
    writeToken(wrongFile, "first-0123456789abcdeF");
    TakDaemonProcess::Options options;
    options.keyFile = takTestKeys().keyFile;
    options.config = {{"Admin", "TokenFile", tokenFile}};
    TakDaemonProcess daemon(options);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForOutput("rpc server listen on port:")) << daemon.standardError();

    auto const get = [&](const char* path, const std::string& token) {
        httplib::Client client("127.0.0.1", daemon.adminPort());
        client.set_connection_timeout(2, 0);
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        auto res = client.Get(path, headers);
        return res ? res->status : 0;
    };
    // /healthz without the token, as a balancer asks.
    ASSERT_TRUE(takEventually([&] { return healthIs(daemon, 200); }, 20s));
    EXPECT_EQ(get("/metrics", ""), 401);
    EXPECT_EQ(get("/sessions", "first-0123456789abcdeF"), 401);
    EXPECT_EQ(get("/metrics", "first-0123456789abcdef"), 200);
    EXPECT_TRUE(daemon.waitForLog("admin request refused, no bearer token: 127.0.0.1:"));
    EXPECT_TRUE(daemon.waitForLog("admin request refused, wrong bearer token: 127.0.0.1:"));

    std::string const console =
        kConsole + " --admin 127.0.0.1:" + std::to_string(daemon.adminPort()) + " ";
    struct Call {
        std::string environment;  // before the command
        std::string arguments;
        int status;
        std::string says;
    };
    auto const run = [&](const Call& c) {
        SCOPED_TRACE(c.environment + c.arguments);
        std::string out;
        EXPECT_EQ(
            TakTestShell::run(
                "env -u TAK_ADMIN_TOKEN_FILE " + c.environment + console + c.arguments, out, true),
            c.status)
            << out;
        EXPECT_EQ(contains(out, c.says), "");
    };
    std::string const asks =
        "tak-console: the admin endpoint at 127.0.0.1:" + std::to_string(daemon.adminPort()) +
        " asks for a bearer token: give the file of the daemon's [Admin] "
        "TokenFile with --admin-token-file FILE (or TAK_ADMIN_TOKEN_FILE)\n";
    auto const refused = [&](const std::string& file) {
        return "tak-console: the admin endpoint at 127.0.0.1:" +
               std::to_string(daemon.adminPort()) + " refused the token of " + file +
               ": it is not the one of the daemon's [Admin] TokenFile\n";
    };
    for (const Call& c : std::vector<Call>{
             {"", "status", 4, asks},
             {"", "hosts", 4, asks},
             {"", "devices", 4, asks},
             {"", "--admin-token-file " + tokenFile + " status", 0, ": healthy\n"},
             {"", "--admin-token-file " + tokenFile + " hosts", 0, "0 sessions\n"},
             {"", "--admin-token-file " + tokenFile + " devices", 0, "MAC"},
             {"TAK_ADMIN_TOKEN_FILE=" + tokenFile + " ", "--json status", 0, "{\"healthy\":true"},
             // The option goes before the environment.
             {"TAK_ADMIN_TOKEN_FILE=" + tokenFile + " ",
              "--admin-token-file " + wrongFile + " status", 4, refused(wrongFile)},
             {"", "--admin-token-file " + wrongFile + " devices", 4, refused(wrongFile)},
             {"", "--admin-token-file " + dir.file("none") + " status", 2,
              "tak-console: cannot read the admin token file " + dir.file("none") +
                  ": No such file or directory\n"},
         }) {
        run(c);
    }

    // Rotation: a new token in the file, then SIGHUP; the old one is refused from then on.
    writeToken(newFile, "second-fedcba9876543210");
    fs::rename(newFile, tokenFile);
    ASSERT_TRUE(daemon.sendSignal(SIGHUP));
    ASSERT_TRUE(daemon.waitForLog("admin token reloaded: " + tokenFile)) << daemon.logText();
    EXPECT_EQ(contains(daemon.logText(), "admin token reloaded: " + tokenFile + "  a new token"),
              "");
    EXPECT_EQ(get("/metrics", "first-0123456789abcdef"), 401);
    EXPECT_EQ(get("/metrics", "second-fedcba9876543210"), 200);
    run({"", "--admin-token-file " + tokenFile + " status", 0, ": healthy\n"});

    // A file that can no longer be used leaves the token in force.
    fs::permissions(tokenFile, fs::perms::others_read, fs::perm_options::add);
    ASSERT_TRUE(daemon.sendSignal(SIGHUP));
    ASSERT_TRUE(daemon.waitForLog(
        "admin token not reloaded, the token in force is kept: the admin token file ([Admin] "
        "TokenFile) cannot be used (other users may read or write it, mode 0644: chmod o-rw): " +
        tokenFile))
        << daemon.logText();
    EXPECT_EQ(get("/metrics", "second-fedcba9876543210"), 200);
    EXPECT_EQ(get("/metrics", ""), 401);

    auto const figures = takAdminGet(daemon, "/metrics");
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->status, 401);
    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    auto const status = daemon.waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon.standardError();
}

}  // namespace
