// Log ingest through the daemon, beside plain clients storing the same rows on the same server,
// for system-log lines (systemLog_kernelInfo) and security-log records (secureLog_record):
//   daemon           agents upload lines or records (100 per upload by default); rows stored
//                    per second, from the first upload sent to the last row committed
//   prepared/line    one plain client, the one-row statement: prepared once per upload,
//                    executed once per line, one commit per upload (how the daemon stored
//                    uploads before it used multi-row statements)
//   multi-row        one plain client, one multi-row INSERT (and commit) per upload
// (prepared/line for system-log lines only).
//
//   bench_ingest [--db-port P] [--agents 50] [--uploads 10] [--lines 100]
//                [--kind system|security|both] [--keep]
//
// Starts build/bin/comm-serd (next to this program) in a temporary directory with a fresh key
// (tak-keygen) against the MariaDB on 127.0.0.1:P (default: TAK_TEST_DB_PORT, else 3306; user
// tak), e.g. the private one of scripts/mariadb.sh. It empties the two tables and removes the
// registry rows of its agents ("bench-..."). It reports figures and never fails
// on timing; it fails only when the daemon or the server cannot be used. --keep keeps the
// daemon's directory (logs).
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tak.SecureLog.pb.h"
#include "Tak.SystemLog.pb.h"
#include "TakBenchSupport.h"
#include "agent/TakAgentClient.h"
#include "comm-serd/TakCommandLine.h"

namespace fs = std::filesystem;
using Tak::Business::MessageData;
using TakBench::Clock;
using TakBench::secondsSince;
using Client = TakBench::DbClient;

namespace {

struct Options {
    unsigned int dbPort = 3306;
    int agents = 50;
    int uploads = 10;
    int lines = 100;
    std::string kind = "both";
    bool keep = false;
};

constexpr int kItems = 5;

std::string macOf(int agent) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "bench-%03d", agent);
    return mac;
}

// The lines of one upload.
std::vector<std::vector<std::string>> uploadLines(int agent, int upload, int lines) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < lines; ++i) {
        long long const stamp = 1700000000LL + upload * lines + i;
        out.push_back({std::to_string(stamp), "kernel", "host-" + std::to_string(agent), "warning",
                       "usb 1-1: device descriptor read/64, error -71 #" + std::to_string(i)});
    }
    return out;
}

// The records of one security-log upload, as the agent sends them.
std::string secureLogData(int upload, int records) {
    return TakAgentProtocol::secureLogRecords(records, 1700000000 + upload * records, "sshd");
}

// What the uploads carry, and the same rows as the values of one multi-row INSERT.
struct Kind {
    const char* name;
    const char* table;
    Tak::PolicyNotify::EAuditUpType type;
    std::string (*payload)(int agent, int upload, int rows);
    std::string (*values)(Client& db, int agent, int upload, int rows);
};

const Kind kSystemLog{"system-log lines", "systemLog_kernelInfo",
                      Tak::PolicyNotify::auditUpType_kernelInfo,
                      [](int agent, int upload, int rows) {
                          return TakAgentClient::systemLogData(uploadLines(agent, upload, rows));
                      },
                      [](Client& db, int agent, int upload, int rows) {
                          std::string const mac = db.escape(macOf(agent));
                          std::string sql;
                          for (const auto& items : uploadLines(agent, upload, rows)) {
                              sql += sql.empty() ? "(null, '" : ", (null, '";
                              sql += mac + "', " + std::to_string(std::atoll(items[0].c_str()));
                              for (int k = 1; k < kItems; ++k)
                                  sql += ", '" + db.escape(items[k]) + "'";
                              sql += ")";
                          }
                          return sql;
                      }};

// The daemon's row of a record: the MAC, nTime, nType, strUser, nResult, nType again,
// strSummary, strDesc.
const Kind kSecurityLog{
    "security-log records", "secureLog_record", Tak::PolicyNotify::auditUpType_secLog,
    [](int, int upload, int rows) { return secureLogData(upload, rows); },
    [](Client& db, int agent, int upload, int rows) {
        std::string const mac = db.escape(macOf(agent));
        Tak::SecureLog::AuditContentAsr content;
        content.ParseFromString(secureLogData(upload, rows));
        std::string sql;
        for (const auto& r : content.arrauditcontent()) {
            sql += sql.empty() ? "(null, '" : ", (null, '";
            sql += mac + "', " + std::to_string(r.ntime()) + ", " + std::to_string(r.ntype()) +
                   ", '" + db.escape(r.struser()) + "', " + std::to_string(r.nresult()) + ", " +
                   std::to_string(r.ntype()) + ", '" + db.escape(r.strsummary()) + "', '" +
                   db.escape(r.strdesc()) + "')";
        }
        return sql;
    }};

// Rows per second through the daemon; negative on failure.
double runDaemon(const Options& o, const Kind& kind, const fs::path& dir, Client& db) {
    TakBench::Daemon daemon(dir, o.dbPort, "");
    if (!daemon.error().empty()) {
        std::fprintf(stderr, "bench_ingest: %s\n", daemon.error().c_str());
        return -1;
    }
    TakSm2Key::Point const point = daemon.serverPoint();
    int const port = daemon.agentPort();

    long long const total = static_cast<long long>(o.agents) * o.uploads * o.lines;
    std::atomic<int> failed{0};
    std::atomic<int> answers{0};
    Clock::time_point t0;
    std::barrier ready(o.agents + 1, [&t0]() noexcept { t0 = Clock::now(); });
    std::vector<std::thread> agents;
    for (int i = 0; i < o.agents; ++i) {
        agents.emplace_back([&, i] {
            TakAgentClient agent;
            agent.setServerPoint(point);
            std::string const mac = macOf(i);
            std::vector<std::string> payloads;
            for (int u = 0; u < o.uploads; ++u) payloads.push_back(kind.payload(i, u, o.lines));
            MessageData m;
            bool ok = agent.connect("127.0.0.1", port) && agent.handshake() &&
                      agent.sendDeviceInfo(mac) != 0 && agent.receive(m, 10000);
            if (!ok) ++failed;
            ready.arrive_and_wait();
            if (!ok) return;
            for (const auto& payload : payloads) {
                if (agent.sendAuditUpload(kind.type, mac, payload) == 0) {
                    ++failed;
                    return;
                }
            }
            int answered = 0;
            while (answered < o.uploads && agent.receive(m, 60000)) {
                if (m.ndatatype() == Tak::ComDefine::PackDataAsr) ++answered;
            }
            answers += answered;
        });
    }
    ready.arrive_and_wait();
    long long stored = 0;
    while (failed.load() == 0 && secondsSince(t0) < 600) {
        stored = db.number(std::string("select count(*) from ") + kind.table);
        if (stored >= total) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double const elapsed = secondsSince(t0);
    for (auto& t : agents) t.join();
    daemon.stop(SIGTERM);
    if (failed.load() != 0 || stored < total) {
        std::fprintf(stderr, "bench_ingest: %d agents failed; %lld of %lld %s stored\n",
                     failed.load(), stored, total, kind.name);
        return -1;
    }
    std::printf("daemon: %d agents x %d uploads x %d = %lld %s in %.3f s (%d answers)\n", o.agents,
                o.uploads, o.lines, total, kind.name, elapsed, answers.load());
    return static_cast<double>(total) / elapsed;
}

// The one-row statement on a plain client: per upload, prepare once, execute per line, commit.
double runPrepared(const Options& o, Client& db) {
    if (mysql_autocommit(db.handle(), 0) != 0) return -1;
    std::string sql = "insert into systemLog_kernelInfo values(null, ?, ";
    for (int i = 0; i < kItems; ++i) sql += "?,";
    sql.pop_back();
    sql += " )";
    auto const t0 = Clock::now();
    for (int a = 0; a < o.agents; ++a) {
        for (int u = 0; u < o.uploads; ++u) {
            auto lines = uploadLines(a, u, o.lines);
            std::string mac = macOf(a);
            MYSQL_STMT* stmt = mysql_stmt_init(db.handle());
            if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
                std::fprintf(stderr, "bench_ingest: %s\n", mysql_stmt_error(stmt));
                mysql_stmt_close(stmt);
                return -1;
            }
            for (auto& items : lines) {
                long long first = std::atoll(items[0].c_str());
                MYSQL_BIND bind[kItems + 1] = {};
                bind[0].buffer_type = MYSQL_TYPE_STRING;
                bind[0].buffer = mac.data();
                bind[0].buffer_length = mac.size();
                bind[1].buffer_type = MYSQL_TYPE_LONGLONG;
                bind[1].buffer = &first;
                for (int k = 1; k < kItems; ++k) {
                    bind[k + 1].buffer_type = MYSQL_TYPE_STRING;
                    bind[k + 1].buffer = items[k].data();
                    bind[k + 1].buffer_length = items[k].size();
                }
                if (mysql_stmt_bind_param(stmt, bind) != 0 || mysql_stmt_execute(stmt) != 0) {
                    std::fprintf(stderr, "bench_ingest: %s\n", mysql_stmt_error(stmt));
                    mysql_stmt_close(stmt);
                    return -1;
                }
            }
            mysql_commit(db.handle());
            mysql_stmt_close(stmt);
        }
    }
    double const elapsed = secondsSince(t0);
    (void)mysql_autocommit(db.handle(), 1);
    return static_cast<double>(o.agents) * o.uploads * o.lines / elapsed;
}

// One multi-row INSERT per upload, committed by itself (autocommit).
double runMultiRow(const Options& o, const Kind& kind, Client& db) {
    auto const t0 = Clock::now();
    for (int a = 0; a < o.agents; ++a) {
        for (int u = 0; u < o.uploads; ++u) {
            if (!db.exec(std::string("insert into ") + kind.table + " values " +
                         kind.values(db, a, u, o.lines))) {
                std::fprintf(stderr, "bench_ingest: %s\n", db.error().c_str());
                return -1;
            }
        }
    }
    return static_cast<double>(o.agents) * o.uploads * o.lines / secondsSince(t0);
}

const char* const kUsage =
    "usage: bench_ingest [--db-port P] [--agents N] [--uploads K] [--lines L]\n"
    "                    [--kind system|security|both] [--keep]\n"
    "Log ingest through the built daemon beside plain clients storing the same rows on the\n"
    "same server. Defaults: the MariaDB port of TAK_TEST_DB_PORT (else 3306), 50 agents,\n"
    "10 uploads of 100 lines or records each, both kinds.\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const char* port = std::getenv("TAK_TEST_DB_PORT")) o.dbPort = std::atoi(port);
    int dbPort = static_cast<int>(o.dbPort);
    TakCommandLine commandLine("bench_ingest", kUsage);
    commandLine.integer("--db-port", &dbPort, 1, 65535)
        .integer("--agents", &o.agents, 1, 10000)
        .integer("--uploads", &o.uploads, 1, 1 << 20)
        .integer("--lines", &o.lines, 1, 1 << 20)
        .option("--kind", "system, security or both",
                [&o](const std::string& v) {
                    o.kind = v;
                    return v == "system" || v == "security" || v == "both";
                })
        .flag("--keep", &o.keep);
    if (auto const status = commandLine.parse(argc, argv)) return *status;
    o.dbPort = static_cast<unsigned int>(dbPort);

    Client db(o.dbPort, "auditEvent_dev");
    if (!db.ok()) {
        std::fprintf(stderr, "bench_ingest: cannot reach MariaDB on 127.0.0.1:%u: %s\n", o.dbPort,
                     db.error().c_str());
        return 1;
    }
    auto const cleanUp = [&] {
        (void)db.exec("TRUNCATE TABLE systemLog_kernelInfo");
        (void)db.exec("TRUNCATE TABLE secureLog_record");
        (void)db.exec("delete from security_dev.asset_auth_record where macAddr like 'bench-%'");
    };
    std::vector<const Kind*> kinds;
    if (o.kind != "security") kinds.push_back(&kSystemLog);
    if (o.kind != "system") kinds.push_back(&kSecurityLog);
    for (const Kind* kind : kinds) {
        char pattern[] = "/tmp/tak-bench-ingest-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        fs::path const dir = pattern;
        cleanUp();
        double const daemonRate = runDaemon(o, *kind, dir, db);
        if (o.keep) {
            std::printf("daemon directory kept: %s\n", dir.c_str());
        } else {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        cleanUp();
        if (daemonRate < 0) return 1;
        double preparedRate = 0;
        if (kind == &kSystemLog) {
            preparedRate = runPrepared(o, db);
            cleanUp();
            if (preparedRate < 0) return 1;
        }
        double const multiRate = runMultiRow(o, *kind, db);
        cleanUp();
        if (multiRate < 0) return 1;
        std::printf("%s/s  daemon %.0f   multi-row INSERT %.0f   daemon / multi-row %.0f %%",
                    kind->name, daemonRate, multiRate, 100 * daemonRate / multiRate);
        if (kind == &kSystemLog) {
            std::printf("   prepared/line client %.0f   daemon / prepared/line %.0f %%",
                        preparedRate, 100 * daemonRate / preparedRate);
        }
        std::printf("\n");
    }
    return 0;
}
