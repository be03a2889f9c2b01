// Log ingest through the daemon, beside plain clients storing the same rows on the same server,
// for system-log lines (systemLog_kernelInfo) and security-log records (secureLog_record):
//   daemon           agents upload lines or records (100 per upload by default); the daemon
//                    keeps each upload in its spool (one fdatasync per group of uploads) before
//                    it answers, and stores it from there. Rows stored per second, from the
//                    first upload sent to the last row committed. Twice: every agent sending
//                    all its uploads at once (the throughput figure), then one at a time, each
//                    after the answer to the one before (the latency figure)
//   prepared/line    one plain client, the one-row statement: prepared once per upload,
//                    executed once per line, one commit per upload (how the daemon stored
//                    uploads before it used multi-row statements)
//   multi-row        one plain client, one multi-row INSERT (and commit) per upload
// (prepared/line for system-log lines only). Each agent measures, per upload, the time from
// sending it to its receipt (PackDataAck) and to its answer (PackDataAsr, sent once the upload
// is durable in the spool), both matched by the upload's sequence number; the daemon's own
// fdatasync times come from its /metrics (commserd_spool_fsync_seconds).
//   fdatasync        the cost of one write + fdatasync of 4 KiB, 64 KiB and 1 MiB appended to a
//                    file in the directory that holds the daemon's spool, --fsyncs times each
//
//   bench_ingest [--db-port P] [--agents 50] [--uploads 10] [--lines 100]
//                [--kind system|security|both] [--fsyncs 100] [--keep]
//
// Starts build/bin/comm-serd (next to this program; installed, /usr/sbin/comm-serd) in a temporary
// directory under /tmp with a fresh key (tak-keygen) against the MariaDB on 127.0.0.1:P (default:
// TAK_TEST_DB_PORT, else 3306; user tak), e.g. the private one of scripts/mariadb.sh. It empties
// the two tables and removes the registry rows of its agents ("bench-...") and the spool_applied
// rows of its daemons. It reports figures and never fails on timing; it fails only when the daemon
// or the server cannot be used. --keep keeps the daemon's directory (logs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Tak.SecureLog.pb.h"
#include "Tak.SystemLog.pb.h"
#include "TakBenchSupport.h"
#include "agent/TakAgentClient.h"
#include "agent/TakReportFigures.h"
#include "common/TakCommandLine.h"

namespace fs = std::filesystem;
using Tak::Business::MessageData;
using TakBench::Clock;
using TakBench::secondsSince;
using Client = TakBench::DbClient;
using TakReportFigures::fixed;
using TakReportFigures::percentile;

namespace {

struct Options {
    unsigned int dbPort = 3306;
    int agents = 50;
    int uploads = 10;
    int lines = 100;
    std::string kind = "both";
    int fsyncs = 100;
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

// Milliseconds, sorted.
struct Latencies {
    std::vector<double> receipt;
    std::vector<double> answer;
};

// What one run through the daemon measured.
struct DaemonRun {
    double rate = -1;  // rows per second; negative on failure
    double seconds = 0;
    Latencies ms;
    // From the daemon's /metrics after the run (-1: not read).
    double appended = -1;
    double fsyncs = -1;
    double fsyncSeconds = -1;
};

// Reads the spool's identity (its row in spool_applied); empty when there is none.
std::string spoolIdentity(const fs::path& spoolDir) {
    std::ifstream in(spoolDir / "IDENTITY");
    std::string id;
    std::getline(in, id);
    return id;
}

// The agents upload through the daemon, each keeping at most window uploads unanswered.
DaemonRun runDaemon(const Options& o, const Kind& kind, const fs::path& dir, Client& db,
                    int window) {
    DaemonRun run;
    TakBench::Daemon daemon(dir, o.dbPort, "");
    if (!daemon.error().empty()) {
        std::fprintf(stderr, "bench_ingest: %s\n", daemon.error().c_str());
        return run;
    }
    TakSm2Key::Point const point = daemon.serverPoint();
    int const port = daemon.agentPort();
    std::string const spoolId = spoolIdentity(dir / "spool");

    long long const total = static_cast<long long>(o.agents) * o.uploads * o.lines;
    long long const uploads = static_cast<long long>(o.agents) * o.uploads;
    std::atomic<int> failed{0};
    std::atomic<int> answers{0};
    std::mutex latencyMutex;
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
            uint32_t const registration = agent.connect("127.0.0.1", port) && agent.handshake()
                                              ? agent.sendDeviceInfo(mac)
                                              : 0;
            // Registered at the registration's receipt.
            bool ok = registration != 0;
            while (ok &&
                   !(m.ndatatype() == Tak::ComDefine::PackDataAck && m.nseqid() == registration)) {
                ok = agent.receive(m, 10000);
            }
            if (!ok) ++failed;
            ready.arrive_and_wait();
            if (!ok) return;
            std::unordered_map<uint32_t, Clock::time_point> sentAt;
            Latencies ms;
            auto const since = [](Clock::time_point t) {
                return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
            };
            size_t next = 0;
            int answered = 0;
            while (answered < o.uploads) {
                while (next < payloads.size() && next - answered < static_cast<size_t>(window)) {
                    auto const t = Clock::now();
                    uint32_t const seq = agent.sendAuditUpload(kind.type, mac, payloads[next++]);
                    if (seq == 0) {
                        ++failed;
                        return;
                    }
                    sentAt[seq] = t;
                }
                if (!agent.receive(m, 60000)) break;
                auto const it = sentAt.find(m.nseqid());
                if (it == sentAt.end()) continue;
                if (m.ndatatype() == Tak::ComDefine::PackDataAck) {
                    ms.receipt.push_back(since(it->second));
                } else if (m.ndatatype() == Tak::ComDefine::PackDataAsr) {
                    ms.answer.push_back(since(it->second));
                    sentAt.erase(it);
                    ++answered;
                }
            }
            answers += answered;
            std::lock_guard lock(latencyMutex);
            run.ms.receipt.insert(run.ms.receipt.end(), ms.receipt.begin(), ms.receipt.end());
            run.ms.answer.insert(run.ms.answer.end(), ms.answer.begin(), ms.answer.end());
        });
    }
    ready.arrive_and_wait();
    // Every upload is one spool record, numbered from 1, and the daemon notes the last one
    // stored in spool_applied in that record's transaction: a point query, where counting the
    // table's rows would scan it (and compete with the daemon) every time.
    std::string const appliedSql =
        "select appliedSeq from spool_applied where spoolId = '" + db.escape(spoolId) + "'";
    long long stored = 0;
    while (failed.load() == 0 && secondsSince(t0) < 600) {
        if (spoolId.empty()) {
            stored = db.number(std::string("select count(*) from ") + kind.table);
            if (stored >= total) break;
        } else if (db.number(appliedSql) >= uploads) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = secondsSince(t0);
    for (auto& t : agents) t.join();
    std::string const metrics = daemon.metrics();
    daemon.stop(SIGTERM);
    stored = db.number(std::string("select count(*) from ") + kind.table);
    if (!spoolId.empty()) {
        (void)db.exec("delete from spool_applied where spoolId = '" + db.escape(spoolId) + "'");
    }
    if (failed.load() != 0 || stored < total) {
        std::fprintf(stderr, "bench_ingest: %d agents failed; %lld of %lld %s stored\n",
                     failed.load(), stored, total, kind.name);
        return run;
    }
    if (!metrics.empty()) {
        run.appended = TakBench::metricValue(metrics, "commserd_spool_appended_total");
        run.fsyncs = TakBench::metricValue(metrics, "commserd_spool_fsync_seconds_count");
        run.fsyncSeconds = TakBench::metricValue(metrics, "commserd_spool_fsync_seconds_sum");
    }
    std::sort(run.ms.receipt.begin(), run.ms.receipt.end());
    std::sort(run.ms.answer.begin(), run.ms.answer.end());
    if (answers.load() != uploads) {
        std::printf("  (%d of %lld uploads answered)\n", answers.load(), uploads);
    }
    run.rate = static_cast<double>(total) / run.seconds;
    return run;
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

// The cost of making a batch durable as the spool does: bytes appended to a file in dir
// (pwrite at its end) and fdatasync, n times. Milliseconds, sorted: write + fdatasync, and
// fdatasync alone; empty when the file cannot be written.
struct SyncCost {
    std::vector<double> writeAndSync;
    std::vector<double> sync;
};

SyncCost syncCost(const fs::path& dir, size_t bytes, int n) {
    SyncCost cost;
    fs::path const file = dir / ("fdatasync-" + std::to_string(bytes));
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return cost;
    std::string batch(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) batch[i] = static_cast<char>('a' + (i * 7919) % 26);
    off_t at = 0;
    auto const ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    for (int i = 0; i < n; ++i) {
        auto const t0 = Clock::now();
        if (::pwrite(fd, batch.data(), bytes, at) != static_cast<ssize_t>(bytes)) break;
        auto const t1 = Clock::now();
        if (::fdatasync(fd) != 0) break;
        auto const t2 = Clock::now();
        at += static_cast<off_t>(bytes);
        cost.writeAndSync.push_back(ms(t2 - t0));
        cost.sync.push_back(ms(t2 - t1));
    }
    ::close(fd);
    std::error_code ec;
    fs::remove(file, ec);
    std::sort(cost.writeAndSync.begin(), cost.writeAndSync.end());
    std::sort(cost.sync.begin(), cost.sync.end());
    return cost;
}

std::string p50p99(const std::vector<double>& sorted) {
    return fixed(percentile(sorted, 0.50), 2) + " / " + fixed(percentile(sorted, 0.99), 2);
}

void printDaemonRun(const char* how, const DaemonRun& run, const char* rows, size_t uploadBytes) {
    std::printf(
        "  daemon, %-26s %8.0f %s/s in %.3f s; per upload, ms p50 / p99: receipt %s, "
        "answer %s\n",
        how, run.rate, rows, run.seconds, p50p99(run.ms.receipt).c_str(),
        p50p99(run.ms.answer).c_str());
    if (run.fsyncs > 0) {
        double const perSync = run.appended / run.fsyncs;
        std::printf(
            "    spool: %.0f uploads appended, %.0f fdatasyncs (%.1f uploads, ~%.0f KiB "
            "each), fdatasync mean %.2f ms\n",
            run.appended, run.fsyncs, perSync, perSync * static_cast<double>(uploadBytes) / 1024,
            1000 * run.fsyncSeconds / run.fsyncs);
    } else {
        std::printf("    spool: no figures (the daemon's /metrics did not answer)\n");
    }
}

const char* const kUsage =
    "usage: bench_ingest [--db-port P] [--agents N] [--uploads K] [--lines L]\n"
    "                    [--kind system|security|both] [--fsyncs N] [--keep]\n"
    "Log ingest through the built daemon (and its spool) beside plain clients storing the same\n"
    "rows on the same server, the agents' receipt and answer times, and the cost of a write +\n"
    "fdatasync on the spool's disk (N of each size; 0: not measured). Defaults: the MariaDB\n"
    "port of TAK_TEST_DB_PORT (else 3306), 50 agents, 10 uploads of 100 lines or records each,\n"
    "both kinds, 100 fdatasyncs per size.\n";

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
        .integer("--fsyncs", &o.fsyncs, 0, 1 << 20)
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
    auto const tempDir = []() -> fs::path {
        char pattern[] = "/tmp/tak-bench-ingest-XXXXXX";
        return mkdtemp(pattern) == nullptr ? fs::path() : fs::path(pattern);
    };
    std::vector<const Kind*> kinds;
    if (o.kind != "security") kinds.push_back(&kSystemLog);
    if (o.kind != "system") kinds.push_back(&kSecurityLog);
    std::vector<std::string> summary;
    for (const Kind* kind : kinds) {
        size_t const uploadBytes = kind->payload(0, 0, o.lines).size();
        std::printf("%s: %d agents x %d uploads x %d = %lld, %.1f KiB per upload\n", kind->name,
                    o.agents, o.uploads, o.lines,
                    static_cast<long long>(o.agents) * o.uploads * o.lines,
                    static_cast<double>(uploadBytes) / 1024);
        // All uploads at once, then one at a time.
        DaemonRun runs[2];
        int const windows[2] = {o.uploads, 1};
        for (int r = 0; r < 2; ++r) {
            fs::path const dir = tempDir();
            if (dir.empty()) return 1;
            cleanUp();
            runs[r] = runDaemon(o, *kind, dir, db, windows[r]);
            if (o.keep) {
                std::printf("  daemon directory kept: %s\n", dir.c_str());
            } else {
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
            cleanUp();
            if (runs[r].rate < 0) return 1;
            printDaemonRun(r == 0 ? "all uploads at once:" : "one upload at a time:", runs[r],
                           "rows", uploadBytes);
        }
        double preparedRate = 0;
        if (kind == &kSystemLog) {
            preparedRate = runPrepared(o, db);
            cleanUp();
            if (preparedRate < 0) return 1;
        }
        double const multiRate = runMultiRow(o, *kind, db);
        cleanUp();
        if (multiRate < 0) return 1;
        std::printf("  multi-row INSERT client:           %8.0f rows/s\n", multiRate);
        if (kind == &kSystemLog) {
            std::printf("  prepared/line client:              %8.0f rows/s\n", preparedRate);
        }
        std::string line = std::string(kind->name) + "/s  daemon " + fixed(runs[0].rate, 0) +
                           "   multi-row INSERT " + fixed(multiRate, 0) + "   daemon / multi-row " +
                           fixed(100 * runs[0].rate / multiRate, 0) +
                           " % (target >= 60 %; one upload at a time " +
                           fixed(100 * runs[1].rate / multiRate, 0) + " %)";
        if (kind == &kSystemLog) {
            line +=
                "   daemon / prepared/line " + fixed(100 * runs[0].rate / preparedRate, 0) + " %";
        }
        summary.push_back(line);
        std::printf("%s\n\n", line.c_str());
    }

    if (o.fsyncs > 0) {
        // Beside the spools: a directory of its own on the same file system.
        fs::path const dir = tempDir();
        if (dir.empty()) return 1;
        std::printf("write + fdatasync appended to a file in %s, %d times each:\n", dir.c_str(),
                    o.fsyncs);
        for (size_t bytes : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
            SyncCost const cost = syncCost(dir, bytes, o.fsyncs);
            if (cost.sync.empty()) {
                std::printf("  %7zu KiB: cannot write\n", bytes >> 10);
                continue;
            }
            std::printf("  %5zu KiB  write + fdatasync ms p50 / p99 %s   fdatasync alone %s\n",
                        bytes >> 10, p50p99(cost.writeAndSync).c_str(), p50p99(cost.sync).c_str());
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}
