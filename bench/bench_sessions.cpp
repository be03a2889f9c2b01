// Sessions, handshakes, policy push, host queries and encrypted traffic through the daemon, each
// beside what bounds it, measured on this machine in one run:
//   sessions     --sessions agents (default: what the descriptor limit allows) connect at
//                --session-rate per second, register and stay idle: the daemon's RSS against
//                the number of registered sessions (sessions.dat)
//   host query   getDeviceHostInfo --queries times to random agents of those sessions:
//                p50, p99, max
//   policy push  one pass to the first --push of those agents, put in one group: from the
//                notifyPolicy call to the last push's arrival at its agent
//   handshakes   storms of N agents connecting at once (--storms): handshakes per second and
//                the daemon's CPU per completed handshake (key offer, key answer, registration),
//                beside key generation + SM3 + signature + SM2 decryption with the same OpenSSL
//                in this process (handshakes.dat)
//   traffic      --traffic-agents agents, each sending --requests requests of --request-bytes
//                command data that the daemon acknowledges with a receipt: requests per second
//                beside the SM4-CBC limit for the bytes involved (decrypt the request, encrypt
//                the receipt) on one core of this machine, and the daemon's CPU per request
//
//   bench_sessions [--db-port P] [--out DIR] [--sessions N] [--session-rate R] [--queries Q]
//                  [--push N] [--storms 250,500,...] [--traffic-agents A] [--requests K]
//                  [--request-bytes B] [--threads T] [--perf]
//
// Starts bin/comm-serd (beside this program; installed, /usr/sbin/comm-serd) at [Log] Level INFO
// against the MariaDB on 127.0.0.1:P (default TAK_TEST_DB_PORT, else 3306), e.g. the private one of
// scripts/mariadb.sh; the agents run on --threads event-driven threads of this process (the load
// generator's engine).
// --perf records the daemon during the steady part of the traffic phase (perf record -g) into
// DIR/perf.data, and the whole machine (every process and the kernel) during the host queries and
// the policy push into DIR/queries.data and DIR/push.data: where the time of those went.
// Writes DIR/sessions.dat, DIR/handshakes.dat and DIR/report.md, and prints the report. It
// never fails on timing; it fails when the daemon or the server cannot be used.
#include <sys/resource.h>
#include <time.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
    std::vector<int> storms{250, 500, 1000, 2000, 4000};
    int trafficAgents = 100;
    int requests = 1000;
    int requestBytes = 256;
    int threads = 0;  // 0: the hardware threads
    bool perf = false;
    long descriptorLimit = 0;  // this process's, which the daemon inherits
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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
    bool sessionsAndQueries();
    bool handshakes();
    bool traffic();
    void hostQueries(int agents, const std::string& prefix);
    void policyPush(int agents, const std::string& prefix, TakLoadEngine& engine);

    const Options& m_o;
    TakBench::Daemon& m_daemon;
    TakBench::DbClient& m_db;
    Report m_report;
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

// The server's crypto of one handshake, alone: key generation, SM3 and signature (the offer),
// and SM2 decryption of the key answer. CPU seconds per handshake on this thread.
double handshakeCryptoSeconds(const std::string& keyPath, int rounds) {
    double cpu = 0;
    int done = 0;
    for (int i = 0; i < rounds; ++i) {
        TakSm2Key ephemeral;
        std::string pubKey, sign;
        double const t0 = threadCpuSeconds();
        if (TakKeyExchange::makeKeyOffer(keyPath, ephemeral, pubKey, sign) !=
            TakKeyExchange::OfferStatus::Signed) {
            return -1;
        }
        double const t1 = threadCpuSeconds();
        TakKeyExchange::KeyMaterial material{};
        material.fill(static_cast<unsigned char>(i));
        std::string businessdata;
        if (!TakKeyExchange::buildAnswerBusinessdata(pubKey, material, businessdata)) return -1;
        Tak::Business::Businessdata answer;
        answer.ParseFromString(businessdata);
        TakKeyExchange::KeyMaterial got{};
        double const t2 = threadCpuSeconds();
        if (TakKeyExchange::acceptKeyAnswer(ephemeral, answer.moduledata().commanddata(), got) !=
            TakKeyExchange::AnswerStatus::Accepted) {
            return -1;
        }
        cpu += (t1 - t0) + (threadCpuSeconds() - t2);
        ++done;
    }
    return cpu / done;
}

bool Bench::handshakes() {
    // The reference first: the key file is read and cached once, as in the daemon.
    (void)handshakeCryptoSeconds(m_daemon.keyPath(), 20);
    double const crypto = handshakeCryptoSeconds(m_daemon.keyPath(), 400);
    if (crypto <= 0) {
        std::fprintf(stderr, "bench_sessions: the handshake's crypto failed in this process\n");
        return false;
    }
    m_report.add("keygen + sign + SM2 decrypt, one core (ms)", fixed(crypto * 1000, 3),
                 fixed(1 / crypto, 0) + " handshakes/s per core");
    std::ofstream dat(fs::path(m_o.out) / "handshakes.dat");
    dat << "# connecting_agents handshakes_per_s daemon_cpu_ms_per_handshake crypto_limit_per_s\n";
    int const cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int n : m_o.storms) {
        std::string const prefix = "hs" + std::to_string(n) + "-";
        double const cpu0 = daemonCpu();
        TakLoadEngine engine(engineSettings(n, 0, prefix));
        engine.start();
        bool const all = engine.waitUntil(
            [](const TakLoadEngine::Counts& c) { return c.registered + c.gaveUp >= c.agents; },
            std::chrono::seconds(180));
        double const cpu1 = daemonCpu();
        auto const after = engine.allRegisteredAfter();
        int const registered = engine.counts().registered;
        if (!all || !after || registered < n) {
            std::fprintf(stderr, "bench_sessions: storm of %d: %d registered\n", n, registered);
            return false;
        }
        double const seconds = std::chrono::duration<double>(*after).count();
        double const perHandshake = (cpu1 - cpu0) / n;
        dat << n << " " << fixed(n / seconds, 1) << " " << fixed(perHandshake * 1000, 3) << " "
            << fixed(cores / crypto, 0) << "\n";
        m_report.add("storm of " + std::to_string(n) + ": handshakes/s, daemon CPU each (ms)",
                     fixed(n / seconds, 0) + ", " + fixed(perHandshake * 1000, 3),
                     "CPU / crypto " + fixed(100 * perHandshake / crypto, 0) + " %",
                     "CPU <= 125 % of crypto");
        engine.stop();
        if (!waitOnline(prefix, 0, std::chrono::seconds(120))) return false;
    }
    return true;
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
    Sample const a = at(0.1), b = at(0.9);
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

bool Bench::run() { return sessionsAndQueries() && handshakes() && traffic(); }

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
    "                      [--requests K] [--request-bytes B] [--threads T] [--perf]\n"
    "Sessions, host queries, a policy push, handshake storms and receipted request traffic\n"
    "through the built daemon, each beside what bounds it. Defaults: the MariaDB port of\n"
    "TAK_TEST_DB_PORT (else 3306), --out .run/bench-sessions, --sessions as many as the\n"
    "descriptor limit allows, --session-rate 250, --queries 1000, --push 10000, --storms\n"
    "250,500,1000,2000,4000, --traffic-agents 100, --requests 1000, --request-bytes 256,\n"
    "--threads the hardware threads.\n";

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
            "macAddr like 'tr-%'");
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
