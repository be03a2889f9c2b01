// Sessions, handshakes, policy push, host queries, encrypted traffic and a restart of the daemon
// under its agents, each beside what bounds it, measured on this machine in one run:
//   sessions     --sessions agents (default: what the descriptor limit allows) connect at
//                --session-rate per second, register and stay idle: the daemon's RSS against
//                the number of registered sessions (sessions.dat)
//   host query   getDeviceHostInfo --queries times to random agents of those sessions:
//                p50, p99, max
//   policy push  one pass to the first --push of those agents, put in one group: from the
//                notifyPolicy call to the last push's arrival at its agent
//   handshakes   storms of N agents connecting at once (--storms): handshakes per second, the
//                agents registered and those whose key exchange the daemon cut at [Limits]
//                HandshakeSeconds (commserd_session_closes_total{reason="handshake_timeout"}
//                before and after), and the daemon's CPU per completed handshake (key offer, key
//                answer, registration) beside the server's crypto with the same OpenSSL in this
//                process: key generation + SM3 + signature + SM2 decryption, and the decryption
//                alone (handshakes.dat). Where the daemon shows commserd_key_offers_stocked (key
//                offers made ahead), it is read before each storm: how many of the storm's
//                offers were ready. A few agents registered before the storms stay idle; during
//                the largest storm two threads each call, every 50 ms, the console's
//                getDeviceHostInfo for one of them and GET /healthz on the admin endpoint
//   traffic      --traffic-agents agents, each sending --requests requests of --request-bytes
//                command data that the daemon acknowledges with a receipt: requests per second
//                beside the SM4-CBC limit for the bytes involved (decrypt the request, encrypt
//                the receipt) on one core of this machine, and the daemon's CPU per request
//   restart      --restart agents (default: as many as the sessions; 0: none) that reconnect
//                when their connection ends register at --session-rate; then the daemon is
//                killed (SIGKILL) and started again at once on the same configuration, ports,
//                spool and database. From the moment it listens: the time until every agent is
//                registered again (restart.dat: agents registered again every 100 ms), each
//                agent's time to its registration (p50, p99), attempts that failed once it
//                listened and the sessions it cut at HandshakeSeconds, the daemon's and this
//                process's CPU per agent, and the CPU-bound time beside it: (the server's crypto
//                per handshake + this process's CPU per agent) x agents / cores. An agent whose
//                connection ends tries again after a random back-off between --restart-backoff
//                / 2 and --restart-backoff ms, and between --restart-backoff / 2 and twice
//                --restart-backoff ms after each failed attempt (refused while the daemon is
//                away)
//
//   bench_sessions [--db-port P] [--out DIR] [--sessions N] [--session-rate R] [--queries Q]
//                  [--push N] [--storms 1000,5000,...] [--traffic-agents A] [--requests K]
//                  [--request-bytes B] [--restart N] [--restart-backoff MS] [--threads T]
//                  [--perf]
//
// Starts bin/comm-serd (beside this program; installed, /usr/sbin/comm-serd) at [Log] Level INFO
// against the MariaDB on 127.0.0.1:P (default TAK_TEST_DB_PORT, else 3306), e.g. the private one of
// scripts/mariadb.sh; the agents run on --threads event-driven threads of this process (the load
// generator's engine). Every agent phase and storm is held to what the descriptor limit allows
// (the limit less 200, for this process and for the daemon, which inherits it).
// --perf records the daemon during the steady part of the traffic phase (perf record -g) into
// DIR/perf.data, and the whole machine (every process and the kernel) during the host queries and
// the policy push into DIR/queries.data and DIR/push.data: where the time of those went.
// Writes DIR/sessions.dat, DIR/handshakes.dat, DIR/restart.dat and DIR/report.md, and prints the
// report. It never fails on timing; it fails when the daemon or the server cannot be used.
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TakBenchSupport.h"
#include "agent/TakLoadEngine.h"
#include "agent/TakProcessFigures.h"
#include "agent/TakReportFigures.h"
#include "comm-serd/protocol/TakKeyExchange.h"
#include "comm-serd/protocol/TakSmCrypto.h"
#include "common/TakCommandLine.h"
#include "notifyService.h"

namespace fs = std::filesystem;
namespace ComDefine = Tak::ComDefine;
using TakBench::Clock;
using TakBench::secondsSince;
using TakReportFigures::fixed;
using TakReportFigures::percentile;

namespace {

struct Options {
    unsigned int dbPort = 3306;
    std::string out = ".run/bench-sessions";
    int sessions = 0;  // 0: what the descriptor limit allows
    double sessionRate = 250;
    int queries = 1000;
    int push = 10000;
    std::vector<int> storms{1000, 5000, 19800};
    int trafficAgents = 100;
    int requests = 1000;
    int requestBytes = 256;
    int restart = -1;  // -1: as many as the sessions; 0: no restart
    int restartBackoffMs = 100;
    int threads = 0;  // 0: the hardware threads
    bool perf = false;
    long descriptorLimit = 0;  // this process's, which the daemon inherits
};

// The daemon's figures read by name (absent ones are read as -1).
const std::string kHandshakeTimeoutCloses =
    "commserd_session_closes_total{reason=\"handshake_timeout\"}";
const std::string kKeyOfferStock = "commserd_key_offers_stocked";
const std::string kOffersAhead = "commserd_key_offers_total{made=\"ahead\"}";
const std::string kSessionsRegistered = "commserd_sessions{state=\"registered\"}";

// Agents registered before the storms and kept idle through them.
constexpr int kIdleAgents = 4;

// A figure of the daemon's /metrics as the report prints it.
std::string metricText(double value) { return value < 0 ? "absent" : fixed(value, 0); }

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The machine's CPU time from /proc/stat, in seconds: busy (everything but idle and I/O wait)
// and in all.
struct MachineCpu {
    double busy = 0;
    double total = 0;
    static MachineCpu now() {
        MachineCpu m;
        std::ifstream stat("/proc/stat");
        std::string cpu;
        stat >> cpu;
        double const tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        for (int field = 0; field < 8; ++field) {
            double v = 0;
            if (!(stat >> v)) break;
            m.total += v / tick;
            if (field != 3 && field != 4) m.busy += v / tick;  // idle, iowait
        }
        return m;
    }
};

// What the report collects, as rows of a Markdown table.
class Report {
public:
    void add(const std::string& measure, const std::string& value, const std::string& limit = "",
             const std::string& target = "") {
        m_rows.push_back({measure, value, limit, target});
        std::printf("%-58s %-22s %-26s %s\n", measure.c_str(), value.c_str(), limit.c_str(),
                    target.c_str());
        std::fflush(stdout);
    }
    std::string markdown() const {
        std::ostringstream s;
        s << "| measure | figure | beside | target |\n|---|---|---|---|\n";
        for (const auto& r : m_rows)
            s << "| " << r[0] << " | " << r[1] << " | " << r[2] << " | " << r[3] << " |\n";
        return s.str();
    }

private:
    std::vector<std::array<std::string, 4>> m_rows;
};

// A console connection, as the management console makes it.
class Console {
public:
    explicit Console(int port)
        : m_socket(std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port)),
          m_transport(std::make_shared<apache::thrift::transport::TBufferedTransport>(m_socket)),
          m_protocol(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(m_transport)),
          m_client(m_protocol) {
        m_socket->setRecvTimeout(10000);
        for (int attempt = 0;; ++attempt) {
            try {
                m_transport->open();
                return;
            } catch (const std::exception&) {
                if (attempt == 50) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    tak::rpc::notify::notifyServiceClient* operator->() { return &m_client; }

private:
    std::shared_ptr<apache::thrift::transport::TSocket> m_socket;
    std::shared_ptr<apache::thrift::transport::TBufferedTransport> m_transport;
    std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> m_protocol;
    tak::rpc::notify::notifyServiceClient m_client;
};

// While a storm runs: the console's host query to an agent registered before it, and GET /healthz
// on the admin endpoint, each on a thread of its own, every 50 ms from construction to finish().
class Probes {
public:
    struct Figures {
        std::vector<double> ms;  // each call, in order
        int failed = 0;          // calls that threw, or answered wrong or not 200 "ok"
    };

    Probes(const TakBench::Daemon& daemon, std::string mac)
        : m_rpcPort(daemon.rpcPort()), m_adminPort(daemon.adminPort()), m_mac(std::move(mac)) {
        auto console = std::make_unique<Console>(m_rpcPort);  // connected before the storm
        m_queryThread = std::thread([this, console = std::move(console)]() mutable {
            loop(m_queries, [this, &console] { return hostQuery(console); });
        });
        m_healthThread = std::thread([this] {
            loop(m_health, [this] { return TakBench::httpGet(m_adminPort, "/healthz") == "ok\n"; });
        });
    }
    ~Probes() { finish(); }
    Probes(const Probes&) = delete;
    Probes& operator=(const Probes&) = delete;

    // Stops the calls and waits for the one under way.
    void finish() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_stop.notify_all();
        if (m_queryThread.joinable()) m_queryThread.join();
        if (m_healthThread.joinable()) m_healthThread.join();
    }
    // After finish().
    const Figures& hostQueries() const { return m_queries; }
    const Figures& healthz() const { return m_health; }

private:
    bool hostQuery(std::unique_ptr<Console>& console) {
        try {
            if (!console) console = std::make_unique<Console>(m_rpcPort);
            tak::rpc::notify::STHostInfo info;
            (*console)->getDeviceHostInfo(info, m_mac);
            return info.fCpuUse == TakAgentProtocol::HostFigures{}.cpu;
        } catch (const std::exception&) {
            console.reset();  // a connection in an unknown state: a new one for the next call
            return false;
        }
    }

    void loop(Figures& figures, const std::function<bool()>& call) {
        for (;;) {
            auto const start = Clock::now();
            bool const ok = call();
            figures.ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!ok) ++figures.failed;
            std::unique_lock lock(m_mutex);
            if (m_stop.wait_until(lock, start + std::chrono::milliseconds(50),
                                  [this] { return m_stopping; })) {
                return;
            }
        }
    }

    int const m_rpcPort, m_adminPort;
    std::string const m_mac;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    Figures m_queries, m_health;  // each written by its own thread only
    std::thread m_queryThread, m_healthThread;
};

// The server's crypto of one handshake, alone, in CPU seconds on one core: the key offer (key
// generation, SM3, signature) and the SM2 decryption of the key answer.
struct HandshakeCrypto {
    double offer = 0;
    double decrypt = 0;
    double total() const { return offer + decrypt; }
};

// A perf recording into DIR/NAME.data from construction to destruction (perf record -g and the
// targets: "-p PID", or "-a" for every CPU). With waitStarted the constructor returns once perf
// has begun to write, so that a phase that starts next is covered.
class Profile {
public:
    Profile(const fs::path& dir, const std::string& name, const std::vector<std::string>& targets,
            bool waitStarted) {
        fs::path const data = fs::absolute(dir / (name + ".data"));
        std::error_code ec;
        fs::remove(data, ec);
        std::vector<std::string> argv{"/usr/bin/perf", "record", "-g", "-o", data.string()};
        argv.insert(argv.end(), targets.begin(), targets.end());
        m_perf = std::make_unique<TakBench::Child>(argv, dir, dir / (name + ".txt"));
        if (!waitStarted) return;
        auto const end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && fs::file_size(data, ec) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The header is written before the first sample is.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Profile() { m_perf->stop(SIGINT); }
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

private:
    std::unique_ptr<TakBench::Child> m_perf;
};

// The targets of a profile of the whole machine: every CPU.
const std::vector<std::string> kEveryCpu{"-a", "-F", "2000"};

class Bench {
public:
    Bench(const Options& o, TakBench::Daemon& daemon, TakBench::DbClient& db)
        : m_o(o), m_daemon(daemon), m_db(db) {}

    bool run();
    const Report& report() const { return m_report; }

private:
    TakLoadEngine::Settings engineSettings(int agents, double rate,
                                           const std::string& prefix) const;
    double daemonCpu() const { return TakProcessFigures::cpuSeconds(m_daemon.pid()).value_or(0); }
    long daemonRssKiB() const {
        return TakProcessFigures::statusKiB(m_daemon.pid(), "VmRSS").value_or(0);
    }
    // Waits until the registry shows `count` rows of the prefix online (or, with 0, none).
    bool waitOnline(const std::string& prefix, long long count, std::chrono::seconds timeout);
    // The server's crypto per handshake, measured (and reported) at the first call.
    const HandshakeCrypto* handshakeCrypto();
    bool sessionsAndQueries();
    bool handshakes();
    void storm(int n, bool probed, const std::string& idleMac, const HandshakeCrypto& crypto,
               std::ofstream& dat);
    bool traffic();
    bool restart();
    void hostQueries(int agents, const std::string& prefix);
    void policyPush(int agents, const std::string& prefix, TakLoadEngine& engine);

    const Options& m_o;
    TakBench::Daemon& m_daemon;
    TakBench::DbClient& m_db;
    Report m_report;
    std::optional<HandshakeCrypto> m_crypto;
};

TakLoadEngine::Settings Bench::engineSettings(int agents, double rate,
                                              const std::string& prefix) const {
    TakLoadEngine::Settings s;
    s.agent.server = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(m_daemon.agentPort()));
    s.agent.serverPoint = m_daemon.serverPoint();
    s.agent.timeout = std::chrono::seconds(120);
    s.agents = agents;
    s.rate = rate;
    s.threads =
        m_o.threads > 0 ? m_o.threads : static_cast<int>(std::thread::hardware_concurrency());
    s.macPrefix = prefix;
    return s;
}

bool Bench::waitOnline(const std::string& prefix, long long count, std::chrono::seconds timeout) {
    auto const end = Clock::now() + timeout;
    std::string const sql =
        "select count(*) from security_dev.asset_auth_record where macAddr like '" + prefix +
        "%' and onlineState = 1";
    long long n = -1;
    while (Clock::now() < end) {
        n = m_db.number(sql);
        if (count == 0 ? n == 0 : n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "bench_sessions: %lld rows of %s online, waited for %lld (%s)\n", n,
                 prefix.c_str(), count, m_db.error().c_str());
    return false;
}

// The RSS curve: samples of (registered sessions, daemon RSS) while the agents connect.
bool Bench::sessionsAndQueries() {
    std::string const prefix = "ses-";
    long const rssBefore = daemonRssKiB();
    double const cpuBefore = daemonCpu();
    TakLoadEngine engine(engineSettings(m_o.sessions, m_o.sessionRate, prefix));
    std::ofstream dat(fs::path(m_o.out) / "sessions.dat");
    dat << "# registered_sessions daemon_rss_kib\n0 " << rssBefore << "\n";
    engine.start();
    auto const limit =
        Clock::now() + std::chrono::seconds(60) +
        std::chrono::seconds(static_cast<int>(m_o.sessions / std::max(1.0, m_o.sessionRate)));
    TakLoadEngine::Counts c;
    for (;;) {
        bool const settled = engine.waitUntil(
            [](const TakLoadEngine::Counts& k) { return k.registered + k.gaveUp >= k.agents; },
            std::chrono::milliseconds(250));
        c = engine.counts();
        dat << c.registeredNow << " " << daemonRssKiB() << "\n";
        if (settled || Clock::now() > limit) break;
    }
    double const cpuRegistered = daemonCpu();
    if (c.registered < m_o.sessions) {
        std::fprintf(stderr, "bench_sessions: %d of %d agents registered\n", c.registered,
                     m_o.sessions);
        for (const auto& [reason, n] : engine.failureReasons(5))
            std::fprintf(stderr, "  %s (%d)\n", reason.c_str(), n);
        return false;
    }
    // Idle: what the sessions hold once the registrations are written.
    if (!waitOnline(prefix, c.registered, std::chrono::seconds(120 + c.registered / 50))) {
        std::fprintf(stderr, "bench_sessions: the registrations were not all stored\n");
        return false;
    }
    long const rssIdle = daemonRssKiB();
    dat << c.registeredNow << " " << rssIdle << "\n";
    auto regMs = engine.registrationMs();
    std::sort(regMs.begin(), regMs.end());
    m_report.add("sessions registered and idle", std::to_string(c.registered),
                 "descriptor limit " + std::to_string(m_o.descriptorLimit));
    m_report.add("daemon RSS before, idle (kB)",
                 std::to_string(rssBefore) + ", " + std::to_string(rssIdle));
    double const perSession = static_cast<double>(rssIdle - rssBefore) * 1024.0 / c.registered;
    m_report.add("daemon RSS per idle session (KiB)", fixed(perSession / 1024.0, 2), "",
                 "<= 8 KiB");
    m_report.add("daemon CPU per registration (ms), at " + fixed(m_o.sessionRate, 0) + "/s",
                 fixed((cpuRegistered - cpuBefore) * 1000.0 / c.registered, 3));
    m_report.add("registration p50 / p99 (ms)",
                 fixed(percentile(regMs, 0.5), 1) + " / " + fixed(percentile(regMs, 0.99), 1));

    hostQueries(c.registered, prefix);
    policyPush(std::min(m_o.push, c.registered), prefix, engine);
    engine.stop();
    return waitOnline(prefix, 0, std::chrono::seconds(300));
}

void Bench::hostQueries(int agents, const std::string& prefix) {
    Console console(m_daemon.rpcPort());
    std::optional<Profile> profile;
    if (m_o.perf) profile.emplace(fs::path(m_o.out), "queries", kEveryCpu, true);
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> pick(0, agents - 1);
    std::vector<double> ms;
    int wrong = 0;
    for (int i = 0; i < m_o.queries; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "%s%06d", prefix.c_str(), pick(random));
        tak::rpc::notify::STHostInfo info;
        auto const start = Clock::now();
        console->getDeviceHostInfo(info, mac);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (info.fCpuUse != TakAgentProtocol::HostFigures{}.cpu) ++wrong;
    }
    profile.reset();
    std::sort(ms.begin(), ms.end());
    m_report.add("host query p50 / p99 / max (ms), " + std::to_string(agents) + " sessions",
                 fixed(percentile(ms, 0.5), 2) + " / " + fixed(percentile(ms, 0.99), 2) + " / " +
                     fixed(percentile(ms, 1.0), 2),
                 std::to_string(m_o.queries) + " calls, " + std::to_string(wrong) + " unanswered",
                 "p99 <= 2 ms");
}

void Bench::policyPush(int agents, const std::string& prefix, TakLoadEngine& engine) {
    char last[32];
    std::snprintf(last, sizeof last, "%s%06d", prefix.c_str(), agents);
    (void)m_db.exec("delete from security_dev.asset_business_config where group_id = 'bench-push'");
    (void)m_db.exec(
        "update security_dev.asset_auth_record set group_id = 'bench-push' where macAddr >= '" +
        prefix + "000000' and macAddr < '" + last + "'");
    (void)m_db.exec(
        "insert into security_dev.asset_business_config (group_id, dataType, protoData, "
        "processState) values ('bench-push', " +
        std::to_string(ComDefine::reinforce_SetReforceMode) + ", '" + std::string(256, 'p') +
        "', 0)");
    int const before = engine.counts().policyPushes;
    Console console(m_daemon.rpcPort());
    std::optional<Profile> profile;
    if (m_o.perf) profile.emplace(fs::path(m_o.out), "push", kEveryCpu, true);
    auto const start = Clock::now();
    console->notifyPolicy();
    bool const all = engine.waitUntil(
        [&](const TakLoadEngine::Counts& c) { return c.policyPushes - before >= agents; },
        std::chrono::seconds(30));
    profile.reset();
    auto arrivals = engine.policyArrivals();
    std::sort(arrivals.begin(), arrivals.end());
    auto const ms = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - start).count();
    };
    m_report.add(
        "policy push to " + std::to_string(agents) + " agents: first, last arrival (ms)",
        arrivals.empty() ? "none"
                         : fixed(ms(arrivals.front()), 1) + ", " + fixed(ms(arrivals.back()), 1),
        std::to_string(arrivals.size()) + " pushes" + (all ? "" : " (not all)"), "last <= 200 ms");
    (void)m_db.exec(
        "update security_dev.asset_auth_record set group_id = '' where group_id = 'bench-push'");
}

// The server's crypto of handshakes on this thread, per handshake; none when it fails.
std::optional<HandshakeCrypto> measureHandshakeCrypto(const std::string& keyPath, int rounds) {
    HandshakeCrypto sum;
    for (int i = 0; i < rounds; ++i) {
        TakSm2Key ephemeral;
        std::string pubKey, sign;
        double const t0 = threadCpuSeconds();
        if (TakKeyExchange::makeKeyOffer(keyPath, ephemeral, pubKey, sign) !=
            TakKeyExchange::OfferStatus::Signed) {
            return std::nullopt;
        }
        double const t1 = threadCpuSeconds();
        TakKeyExchange::KeyMaterial material{};
        material.fill(static_cast<unsigned char>(i));
        std::string businessdata;
        if (!TakKeyExchange::buildAnswerBusinessdata(pubKey, material, businessdata)) {
            return std::nullopt;
        }
        Tak::Business::Businessdata answer;
        answer.ParseFromString(businessdata);
        TakKeyExchange::KeyMaterial got{};
        double const t2 = threadCpuSeconds();
        if (TakKeyExchange::acceptKeyAnswer(ephemeral, answer.moduledata().commanddata(), got) !=
            TakKeyExchange::AnswerStatus::Accepted) {
            return std::nullopt;
        }
        sum.offer += t1 - t0;
        sum.decrypt += threadCpuSeconds() - t2;
    }
    if (rounds <= 0) return std::nullopt;
    return HandshakeCrypto{sum.offer / rounds, sum.decrypt / rounds};
}

const HandshakeCrypto* Bench::handshakeCrypto() {
    if (m_crypto) return &*m_crypto;
    // The key file is read and cached once, as in the daemon.
    (void)measureHandshakeCrypto(m_daemon.keyPath(), 20);
    m_crypto = measureHandshakeCrypto(m_daemon.keyPath(), 400);
    if (!m_crypto) {
        std::fprintf(stderr, "bench_sessions: the handshake's crypto failed in this process\n");
        return nullptr;
    }
    m_report.add("keygen + sign + SM2 decrypt, one core (ms)", fixed(m_crypto->total() * 1000, 3),
                 fixed(1 / m_crypto->total(), 0) + " handshakes/s per core");
    m_report.add("SM2 decrypt of the key answer alone, one core (ms)",
                 fixed(m_crypto->decrypt * 1000, 3),
                 fixed(1 / m_crypto->decrypt, 0) + " answers/s per core");
    return &*m_crypto;
}

bool Bench::handshakes() {
    const HandshakeCrypto* crypto = handshakeCrypto();
    if (crypto == nullptr) return false;
    std::ofstream dat(fs::path(m_o.out) / "handshakes.dat");
    dat << "# connecting_agents handshakes_per_s daemon_cpu_ms_per_handshake crypto_limit_per_s "
           "decrypt_limit_per_s\n";
    // Registered before the storms and idle through them, on a loop of their own: the host
    // queries during the largest storm go to one of them.
    std::string const idlePrefix = "idle-";
    auto settings = engineSettings(kIdleAgents, 0, idlePrefix);
    settings.threads = 1;
    TakLoadEngine idle(settings);
    idle.start();
    if (!idle.waitUntil([](const TakLoadEngine::Counts& c) { return c.registered >= c.agents; },
                        std::chrono::seconds(60))) {
        std::fprintf(stderr, "bench_sessions: the %d idle agents did not register\n", kIdleAgents);
        return false;
    }
    int const largest = *std::max_element(m_o.storms.begin(), m_o.storms.end());
    bool probed = false;
    for (int n : m_o.storms) {
        bool const probe = n == largest && !probed;
        probed = probed || probe;
        storm(n, probe, idlePrefix + "000000", *crypto, dat);
    }
    idle.stop();
    return waitOnline(idlePrefix, 0, std::chrono::seconds(60));
}

// n agents connecting at once; with probed, the host queries and /healthz meanwhile.
void Bench::storm(int n, bool probed, const std::string& idleMac, const HandshakeCrypto& crypto,
                  std::ofstream& dat) {
    std::string const prefix = "hs" + std::to_string(n) + "-";
    std::string const name = "storm of " + std::to_string(n);
    int const cores = static_cast<int>(std::thread::hardware_concurrency());
    std::string const before = m_daemon.metrics();
    double const cut0 = TakBench::metricValue(before, kHandshakeTimeoutCloses);
    double const stock = TakBench::metricValue(before, kKeyOfferStock);
    double const cpu0 = daemonCpu();
    TakLoadEngine engine(engineSettings(n, 0, prefix));
    std::optional<Probes> probes;
    if (probed) probes.emplace(m_daemon, idleMac);
    engine.start();
    (void)engine.waitUntil(
        [](const TakLoadEngine::Counts& c) { return c.registered + c.gaveUp >= c.agents; },
        std::chrono::seconds(180 + n / 50));
    double const cpu1 = daemonCpu();
    std::string const afterText = m_daemon.metrics();
    if (probes) probes->finish();
    double const cut1 = m_daemon.metric(kHandshakeTimeoutCloses);
    // Offers made for the stock in the window (once the last exchanges were done, while the
    // last registrations were stored): work for the next connections, not for this storm.
    double const aheadUsed = TakBench::metricValue(afterText, kOffersAhead) -
                             TakBench::metricValue(before, kOffersAhead);
    double const stockAfter = TakBench::metricValue(afterText, kKeyOfferStock);
    double const restocked =
        stock >= 0 && stockAfter >= 0 ? std::max(0.0, stockAfter - (stock - aheadUsed)) : 0;
    TakLoadEngine::Counts const c = engine.counts();
    auto regMs = engine.registrationMs();
    std::sort(regMs.begin(), regMs.end());
    // Until the last registration: all started at once, so the longest registration.
    double const seconds = engine.allRegisteredAfter()
                               ? std::chrono::duration<double>(*engine.allRegisteredAfter()).count()
                               : percentile(regMs, 1.0) / 1000.0;
    int const registered = c.registered;
    if (registered < n) {
        std::fprintf(stderr, "bench_sessions: %s: %d registered; failed attempts:\n", name.c_str(),
                     registered);
        for (const auto& [reason, count] : engine.failureReasons(5))
            std::fprintf(stderr, "  %s (%d)\n", reason.c_str(), count);
    }
    double const restockCpu = restocked * (crypto.total() - crypto.decrypt);
    double const perHandshake =
        registered > 0 ? std::max(0.0, cpu1 - cpu0 - restockCpu) / registered : 0;
    double const rate = seconds > 0 ? registered / seconds : 0;
    dat << n << " " << fixed(rate, 1) << " " << fixed(perHandshake * 1000, 3) << " "
        << fixed(cores / crypto.total(), 0) << " " << fixed(cores / crypto.decrypt, 0) << "\n";
    // The crypto this storm needed of the daemon: every answer's decryption, and the offers the
    // stock did not cover (those were made before, when nothing else was under way).
    double const covered = stock > 0 ? std::min<double>(stock, n) / n : 0;
    double const stormCrypto = crypto.decrypt + (1 - covered) * (crypto.total() - crypto.decrypt);
    m_report.add(name + ": handshakes/s, daemon CPU each (ms)",
                 fixed(rate, 0) + ", " + fixed(perHandshake * 1000, 3),
                 "CPU / its crypto " + fixed(100 * perHandshake / stormCrypto, 0) +
                     " % (" + fixed(stormCrypto * 1000, 3) + " ms), / full crypto " +
                     fixed(100 * perHandshake / crypto.total(), 0) + " %",
                 "CPU <= 110 % of its crypto");
    std::string cut = "absent";
    if (cut0 >= 0 && cut1 >= 0) cut = fixed(cut1 - cut0, 0);
    m_report.add(
        name + ": registered, cut at HandshakeSeconds",
        std::to_string(registered) + " of " + std::to_string(n) + ", " + cut,
        std::to_string(c.failedAttempts) + " failed attempts, in " + fixed(seconds, 2) + " s",
        "all, none cut");
    m_report.add(name + ": key offers in stock before",
                 stock < 0
                     ? "absent"
                     : fixed(stock, 0) + ": " + fixed(std::min<double>(stock, n) * 100.0 / n, 0) +
                           " % of its offers",
                 "commserd_key_offers_stocked; " + fixed(restocked, 0) +
                     " made for the stock meanwhile, their CPU not counted above");
    if (probes) {
        auto const line = [&](const std::string& what, const Probes::Figures& f,
                              const std::string& target) {
            auto ms = f.ms;
            std::sort(ms.begin(), ms.end());
            m_report.add(
                name + ": " + what + " p99 / max (ms)",
                fixed(percentile(ms, 0.99), 1) + " / " + fixed(percentile(ms, 1.0), 1),
                std::to_string(ms.size()) + " calls, " + std::to_string(f.failed) + " failed",
                target);
        };
        line("host query to an idle agent", probes->hostQueries(), "max <= 100 ms");
        line("GET /healthz", probes->healthz(), "max <= 50 ms");
    }
    engine.stop();
    (void)waitOnline(prefix, 0, std::chrono::seconds(120 + n / 50));
}

// SM4-CBC of the bytes one request and its receipt involve, on this thread: requests per second.
double sm4Limit(int requestBytes, size_t* requestSize, size_t* receiptSize) {
    TakAgentProtocol protocol;
    auto const request =
        protocol.request(ComDefine::Module_Policy, ComDefine::hostInfo_getSystemRes,
                         std::string(static_cast<size_t>(requestBytes), 'r'), "takNetDevice");
    Tak::Business::MessageData receipt = request;
    receipt.set_ndatatype(ComDefine::PackDataAck);
    receipt.clear_bybusinessdata();
    receipt.set_strfromuserid(request.strtosessionid());
    receipt.set_strtosessionid(request.strfromuserid());
    std::string const requestPlain = request.SerializeAsString();
    std::string const receiptPlain = receipt.SerializeAsString();
    *requestSize = requestPlain.size();
    *receiptSize = receiptPlain.size();
    unsigned char material[TakSmCrypto::kKeyMaterialSize];
    for (size_t i = 0; i < sizeof material; ++i) material[i] = static_cast<unsigned char>(i * 7);
    std::string const cipher = TakSmCrypto::sm4Encrypt(material, requestPlain);
    std::string plain;
    size_t sink = 0;
    int const rounds = 200000;
    double const t0 = threadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
        if (!TakSmCrypto::sm4Decrypt(material, cipher, plain)) return -1;
        sink += TakSmCrypto::sm4Encrypt(material, receiptPlain).size() + plain.size();
    }
    double const elapsed = threadCpuSeconds() - t0;
    return sink > 0 ? rounds / elapsed : -1;
}

bool Bench::traffic() {
    size_t requestSize = 0, receiptSize = 0;
    double const limit = sm4Limit(m_o.requestBytes, &requestSize, &receiptSize);
    std::string const prefix = "tr-";
    uint64_t const total = static_cast<uint64_t>(m_o.trafficAgents) * m_o.requests;
    auto settings = engineSettings(m_o.trafficAgents, 0, prefix);
    settings.agent.requests = m_o.requests;
    settings.agent.requestBytes = m_o.requestBytes;
    settings.agent.requestWindow = 8;
    TakLoadEngine engine(settings);
    // The profile covers the steady part only: the handshakes of the agents come before it.
    std::optional<Profile> perf;
    bool profiled = false;
    auto const profile = [&](uint64_t receipts) {
        if (!m_o.perf || profiled || receipts < total / 10) return;
        profiled = true;
        perf.emplace(fs::path(m_o.out), "perf",
                     std::vector<std::string>{"-p", std::to_string(m_daemon.pid())}, false);
    };
    struct Sample {
        Clock::time_point at;
        uint64_t receipts;
        double cpu;
    };
    std::vector<Sample> samples;
    Sample const first{Clock::now(), 0, daemonCpu()};
    engine.start();
    auto const end = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < end) {
        bool const done = engine.waitUntil(
            [](const TakLoadEngine::Counts& c) {
                return c.requestStreamsDone + c.gaveUp >= c.agents;
            },
            std::chrono::milliseconds(20));
        samples.push_back({Clock::now(), engine.counts().requestsReceipted, daemonCpu()});
        profile(samples.back().receipts);
        if (perf && samples.back().receipts >= total * 9 / 10) perf.reset();
        if (done) break;
    }
    perf.reset();
    engine.stop();
    if (samples.empty() || samples.back().receipts < total) {
        std::fprintf(stderr, "bench_sessions: %" PRIu64 " of %" PRIu64 " requests receipted\n",
                     samples.empty() ? 0 : samples.back().receipts, total);
        return false;
    }
    // The steady part: from a tenth to nine tenths of the receipts.
    auto const at = [&](double share) {
        return *std::find_if(samples.begin(), samples.end(), [&](const Sample& s) {
            return static_cast<double>(s.receipts) >= share * static_cast<double>(total);
        });
    };
    Sample a = at(0.1), b = at(0.9);
    // A run too short to have a steady part between two samples (20 ms apart): the whole run,
    // the agents' handshakes included.
    if (b.receipts == a.receipts || b.at == a.at) {
        a = first;
        b = samples.back();
    }
    double const seconds = std::chrono::duration<double>(b.at - a.at).count();
    double const rate = static_cast<double>(b.receipts - a.receipts) / seconds;
    double const cpuPer = (b.cpu - a.cpu) / static_cast<double>(b.receipts - a.receipts);
    m_report.add("SM4-CBC limit, request " + std::to_string(requestSize) + " B + receipt " +
                     std::to_string(receiptSize) + " B, one core",
                 fixed(limit, 0) + " /s");
    m_report.add("requests receipted/s, " + std::to_string(m_o.trafficAgents) + " agents x " +
                     std::to_string(m_o.requests),
                 fixed(rate, 0), fixed(100 * rate / limit, 1) + " % of the SM4 limit", ">= 25 %");
    m_report.add("daemon CPU per request (us)", fixed(cpuPer * 1e6, 1),
                 "SM4 alone " + fixed(1e6 / limit, 1) + " us");
    (void)waitOnline(prefix, 0, std::chrono::seconds(60));
    return true;
}

// Agents registered, the daemon killed and started again under them: how fast they are back.
bool Bench::restart() {
    int const n = m_o.restart;
    if (n <= 0) return true;
    const HandshakeCrypto* crypto = handshakeCrypto();
    if (crypto == nullptr) return false;
    std::string const prefix = "rs-";
    auto settings = engineSettings(n, m_o.sessionRate, prefix);
    settings.agent.reconnect = true;
    settings.agent.backoffFirst = std::chrono::milliseconds(m_o.restartBackoffMs);
    settings.agent.backoffMax = 2 * settings.agent.backoffFirst;
    TakLoadEngine engine(settings);
    engine.start();
    auto const allIn = [](const TakLoadEngine::Counts& c) {
        return c.registered >= c.agents && c.registeredNow >= c.agents;
    };
    if (!engine.waitUntil(allIn, std::chrono::seconds(120) +
                                     std::chrono::seconds(
                                         static_cast<int>(n / std::max(1.0, m_o.sessionRate))))) {
        std::fprintf(stderr, "bench_sessions: restart: %d of %d agents registered\n",
                     engine.counts().registeredNow, n);
        return false;
    }
    if (!waitOnline(prefix, n, std::chrono::seconds(120 + n / 50))) return false;
    // Marked offline here, as the daemon marks every device when it starts: the registry then
    // shows the registrations of the new daemon only, whenever its own reset runs.
    (void)m_db.exec(
        "update security_dev.asset_auth_record set onlineState = 0 where macAddr like '" + prefix +
        "%'");

    TakLoadEngine::Counts const before = engine.counts();
    auto const reasonsBefore = engine.failureReasons(100);
    if (!m_daemon.restart()) {
        std::fprintf(stderr, "bench_sessions: restart: %s\n", m_daemon.error().c_str());
        return false;
    }
    auto const open = m_daemon.listeningAt();
    double const daemonCpu0 = daemonCpu();
    double const ownCpu0 = TakProcessFigures::ownCpuSeconds();
    MachineCpu const machine0 = MachineCpu::now();
    // Back: every agent registered again since the kill, and registered now.
    auto const again = [&](const TakLoadEngine::Counts& c) {
        return c.reregistrations - before.reregistrations;
    };
    auto const back = [&](const TakLoadEngine::Counts& c) {
        return again(c) >= n && c.registeredNow >= n;
    };
    std::ofstream dat(fs::path(m_o.out) / "restart.dat");
    dat << "# seconds_since_listening agents_registered_again daemon_sessions_registered\n0 0 0\n";
    auto const limit = open + std::chrono::seconds(180 + n / 40);
    bool all = false;
    // The daemon's own count beside the agents': the agents share the cores with the daemon and
    // may take a receipt late, so the daemon's figure shows its own order of work.
    std::optional<double> daemonHalf;
    std::optional<double> daemonAll;
    for (;;) {
        all = engine.waitUntil(back, std::chrono::milliseconds(100));
        double const at = secondsSince(open);
        double const registered = m_daemon.metric(kSessionsRegistered);
        if (!daemonHalf && registered >= n / 2.0) daemonHalf = at;
        if (!daemonAll && registered >= n) daemonAll = at;
        dat << fixed(at, 3) << " " << std::min(n, again(engine.counts())) << " "
            << fixed(std::max(0.0, registered), 0) << "\n";
        if (all || Clock::now() > limit) break;
    }
    double const daemonCpu1 = daemonCpu();
    double const ownCpu1 = TakProcessFigures::ownCpuSeconds();
    MachineCpu const machine1 = MachineCpu::now();
    TakLoadEngine::Counts const after = engine.counts();
    double const cut = m_daemon.metric(kHandshakeTimeoutCloses);

    // Each registration again, from the moment the daemon listened.
    std::vector<double> sinceOpen;
    for (auto const at : engine.reregistrationTimes())
        sinceOpen.push_back(std::chrono::duration<double>(at - open).count());
    std::sort(sinceOpen.begin(), sinceOpen.end());
    double const total = sinceOpen.empty() ? 0 : sinceOpen.back();
    double const fromStart =
        std::chrono::duration<double>(open - m_daemon.startedAt()).count() + total;
    // Attempts that failed since the kill: refused while the daemon was away, and the others.
    int refused = 0, failed = 0;
    std::string failures;
    for (const auto& [reason, count] : engine.failureReasons(100)) {
        int earlier = 0;
        for (const auto& [text, k] : reasonsBefore) {
            if (text == reason) earlier = k;
        }
        int const added = count - earlier;
        if (added <= 0 || reason.rfind("connection lost", 0) == 0) continue;
        if (reason.rfind("cannot connect", 0) == 0) {
            refused += added;
        } else {
            failed += added;
            failures +=
                (failures.empty() ? "" : "; ") + reason + " (" + std::to_string(added) + ")";
        }
    }
    int const lostAgain = after.lost - before.lost - n;
    if (!failures.empty()) std::fprintf(stderr, "bench_sessions: restart: %s\n", failures.c_str());

    int const cores = static_cast<int>(std::thread::hardware_concurrency());
    double const ownPerAgent = (ownCpu1 - ownCpu0) / n;
    double const daemonPerAgent = (daemonCpu1 - daemonCpu0) / n;
    double const bound = (crypto->total() + ownPerAgent) * n / cores;
    double const decryptBound = (crypto->decrypt + ownPerAgent) * n / cores;
    dat << "# cpu_bound_seconds " << fixed(bound, 3) << "\n";
    std::string const name = "restart of " + std::to_string(n);
    m_report.add(name + ": registered again, all back after (s)",
                 std::to_string(std::min(n, again(after))) + " of " + std::to_string(n) + ", " +
                     (all ? fixed(total, 2) : "not all in " + fixed(secondsSince(open), 0)),
                 "from listening; " + fixed(fromStart, 2) + " s from the start", "all back");
    m_report.add(name + ": all back / CPU-bound time", fixed(100 * total / bound, 0) + " %",
                 "bound " + fixed(bound, 2) + " s; with decrypt alone " + fixed(decryptBound, 2) +
                     " s (" + fixed(100 * total / decryptBound, 0) + " %)",
                 "<= 115 %");
    m_report.add(
        name + ": registered again p50 / p99 (s)",
        fixed(percentile(sinceOpen, 0.5), 2) + " / " + fixed(percentile(sinceOpen, 0.99), 2),
        "p50 " + fixed(total > 0 ? 100 * percentile(sinceOpen, 0.5) / total : 0, 0) +
            " % of all back",
        "p50 <= 55 %");
    if (daemonHalf && daemonAll && *daemonAll > 0) {
        m_report.add(name + ": the daemon's count: half, all registered after (s)",
                     fixed(*daemonHalf, 2) + ", " + fixed(*daemonAll, 2),
                     "half at " + fixed(100 * *daemonHalf / *daemonAll, 0) +
                         " % of all (sampled every 0.1 s)",
                     "half <= 55 %");
    }
    m_report.add(name + ": failed attempts once listening, cut at HandshakeSeconds",
                 std::to_string(failed) + ", " + metricText(cut),
                 std::to_string(refused) + " refused while away, " +
                     std::to_string(std::max(0, lostAgain)) + " lost again",
                 "none");
    m_report.add(name + ": daemon, this process CPU per agent (ms)",
                 fixed(daemonPerAgent * 1000, 3) + ", " + fixed(ownPerAgent * 1000, 3),
                 "crypto " + fixed(crypto->total() * 1000, 3) + ", decrypt " +
                     fixed(crypto->decrypt * 1000, 3),
                 "");
    // Where the CPU went: were the cores busy all along, and with what besides the crypto.
    double const busy = machine1.busy - machine0.busy;
    double const machineAll = machine1.total - machine0.total;
    m_report.add(name + ": machine busy, rest's CPU per agent (ms)",
                 fixed(machineAll > 0 ? 100 * busy / machineAll : 0, 0) + " %, " +
                     fixed(std::max(0.0, busy - (daemonCpu1 - daemonCpu0) - (ownCpu1 - ownCpu0)) /
                               n * 1000,
                           3),
                 "all cores, from listening until all back; the rest: MariaDB, the kernel");
    m_report.add(name + ": agents' back-off (ms)",
                 fixed(m_o.restartBackoffMs / 2.0, 0) + " - " +
                     std::to_string(m_o.restartBackoffMs) + ", then - " +
                     std::to_string(2 * m_o.restartBackoffMs),
                 "after the loss, after a failed attempt");
    if (all && waitOnline(prefix, n, std::chrono::seconds(120 + n / 50))) {
        m_report.add(name + ": all online in the database after (s)", fixed(secondsSince(open), 2),
                     "from listening");
    }
    engine.stop();
    return waitOnline(prefix, 0, std::chrono::seconds(300));
}

bool Bench::run() { return sessionsAndQueries() && handshakes() && traffic() && restart(); }

std::vector<int> parseList(const std::string& text) {
    std::vector<int> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) {
        int const n = std::atoi(item.c_str());
        if (n > 0) out.push_back(n);
    }
    return out;
}

const char* const kUsage =
    "usage: bench_sessions [--db-port P] [--out DIR] [--sessions N] [--session-rate R]\n"
    "                      [--queries Q] [--push N] [--storms N,N,...] [--traffic-agents A]\n"
    "                      [--requests K] [--request-bytes B] [--restart N]\n"
    "                      [--restart-backoff MS] [--threads T] [--perf]\n"
    "Sessions, host queries, a policy push, handshake storms (with host queries and /healthz\n"
    "during the largest), receipted request traffic and a restart of the daemon (SIGKILL)\n"
    "under registered agents, through the built daemon, each beside what bounds it.\n"
    "Defaults: the MariaDB port of TAK_TEST_DB_PORT (else 3306), --out .run/bench-sessions,\n"
    "--sessions as many as the descriptor limit allows, --session-rate 250, --queries 1000,\n"
    "--push 10000, --storms 1000,5000,19800 (each at most what the descriptor limit allows),\n"
    "--traffic-agents 100, --requests 1000, --request-bytes 256, --restart as many as the\n"
    "sessions (0: no restart), --restart-backoff 100 (an agent whose connection ends tries\n"
    "again after MS/2 to MS ms, after a failed attempt MS/2 to 2 MS), --threads the hardware\n"
    "threads.\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const char* port = std::getenv("TAK_TEST_DB_PORT")) o.dbPort = std::atoi(port);
    int dbPort = static_cast<int>(o.dbPort);
    TakCommandLine commandLine("bench_sessions", kUsage);
    commandLine.integer("--db-port", &dbPort, 1, 65535)
        .text("--out", &o.out)
        .integer("--sessions", &o.sessions, 1, 1 << 20)
        .number("--session-rate", &o.sessionRate, 0)
        .integer("--queries", &o.queries, 1, 1 << 24)
        .integer("--push", &o.push, 1, 1 << 20)
        .option("--storms", "agent counts separated by commas",
                [&o](const std::string& v) {
                    o.storms = parseList(v);
                    return !o.storms.empty();
                })
        .integer("--traffic-agents", &o.trafficAgents, 1, 1 << 16)
        .integer("--requests", &o.requests, 1, 1 << 24)
        .integer("--request-bytes", &o.requestBytes, 0, 1 << 20)
        .integer("--restart", &o.restart, 0, 1 << 20)
        .integer("--restart-backoff", &o.restartBackoffMs, 0, 60000)
        .integer("--threads", &o.threads, 1, 1024)
        .flag("--perf", &o.perf);
    if (auto const status = commandLine.parse(argc, argv)) return *status;
    o.dbPort = static_cast<unsigned int>(dbPort);
    // Both this process and the daemon (which inherits it) hold a descriptor per session.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    o.descriptorLimit = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    int const fit = static_cast<int>(o.descriptorLimit) - 200;
    if (o.sessions <= 0 || o.sessions > fit) o.sessions = fit;
    if (o.push > o.sessions) o.push = o.sessions;
    if (o.restart < 0) o.restart = o.sessions;
    o.restart = std::min(o.restart, fit);
    for (int& n : o.storms) n = std::min(n, fit);
    fs::create_directories(o.out);

    TakBench::DbClient db(o.dbPort, "security_dev");
    if (!db.ok()) {
        std::fprintf(stderr, "bench_sessions: cannot reach MariaDB on 127.0.0.1:%u: %s\n", o.dbPort,
                     db.error().c_str());
        return 1;
    }
    auto const cleanUp = [&] {
        (void)db.exec(
            "delete from asset_auth_record where macAddr like 'ses-%' or macAddr like 'hs%' or "
            "macAddr like 'tr-%' or macAddr like 'idle-%' or macAddr like 'rs-%'");
        (void)db.exec("delete from asset_business_config where group_id = 'bench-push'");
    };
    cleanUp();
    fs::path const dir = fs::absolute(fs::path(o.out) / "daemon");
    fs::remove_all(dir);
    TakBench::Daemon daemon(dir, o.dbPort, "Level = INFO\n");
    if (!daemon.error().empty()) {
        std::fprintf(stderr, "bench_sessions: %s\n", daemon.error().c_str());
        return 1;
    }
    std::printf("%-58s %-22s %-26s %s\n", "measure", "figure", "beside", "target");
    Bench bench(o, daemon, db);
    bool const ok = bench.run();
    daemon.stop(SIGTERM);
    cleanUp();
    std::ofstream(fs::path(o.out) / "report.md") << bench.report().markdown();
    return ok ? 0 : 1;
}
