#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "comm-serd/TakConfigCheck.h"
#include "comm-serd/TakConfigReload.h"
#include "comm-serd/TakGlobalInfoManager.h"
#include "comm-serd/TakManagerFactory.h"
#include "comm-serd/TakNodeForward.h"
#include "comm-serd/TakSignalWaiter.h"
#include "comm-serd/admin/TakActivitySummary.h"
#include "comm-serd/admin/TakAdminServer.h"
#include "comm-serd/base/TakAdminToken.h"
#include "comm-serd/base/TakServiceNotifier.h"
#include "comm-serd/business/TakAuditApplier.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/business/TakBsDeviceInfo.h"
#include "comm-serd/business/TakBsFigures.h"
#include "comm-serd/business/TakClusterNode.h"
#include "comm-serd/business/TakDeviceInventory.h"
#include "comm-serd/db/ITakDbManager.h"
#include "comm-serd/db/TakDbConn.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/db/TakDbFigures.h"
#include "comm-serd/db/TakStatus.h"
#include "comm-serd/protocol/TakServerKeyCache.h"
#include "comm-serd/session/TakSessionManager.h"
#include "comm-serd/spool/TakSpool.h"
#include "common/TakCommandLine.h"
#include "log/TakLog.h"
#include "protobuf/TakProtoRegistry.h"

namespace {

void serveInit() { TAK_LOG_INFO("tcpserver init"); }

// The session manager, if it exists (looked up, never created: the managers are created in
// their start-up order).
std::shared_ptr<TakSessionManager> sessionManager() {
    return std::dynamic_pointer_cast<TakSessionManager>(
        TakManagerFactory::getInstance().getObject(TakManagerFactory::kSessionManagerName));
}

std::vector<STSessionInfo> listSessions() {
    auto manager = sessionManager();
    return manager ? manager->sessionList() : std::vector<STSessionInfo>();
}

// The device registry for /devices, read on the security connection of the database manager,
// if it exists (looked up at each request, like the sessions above: the endpoint holds no
// reference to the connection).
TakDeviceInventory::STRead listDevices(const TakDeviceInventory::Filter& filter,
                                       TakDeviceInventory::Clock::time_point deadline,
                                       const TakDeviceInventory::PageSink& sink) {
    auto object = TakManagerFactory::getInstance().getObject(TakManagerFactory::kDbManagerName);
    auto manager = std::dynamic_pointer_cast<ITakDbManager>(object);
    return TakDeviceInventory::read(manager ? manager->getDBConn(g_strSecurityDbName) : nullptr,
                                    filter, deadline, sink);
}

const char* const kUsage =
    "usage: comm-serd [-c DIR] [-t]\n"
    "The central communication server: agents connect on [IPInfo] PORT (7300), the console's\n"
    "Thrift service listens on [Rpc] Port (7400), records go to MySQL on [Database] Port;\n"
    "metrics, health, sessions and devices are served over HTTP on [Admin] Listen\n"
    "(127.0.0.1:7401).\n"
    "\n"
    "options:\n"
    "  -c, --config DIR   the configuration directory: DIR/config.ini and the server key\n"
    "                     DIR/scert.dat (default: config/ under the working directory)\n"
    "  -t, --check-config read the configuration, the server key and the admin token file,\n"
    "                     report every problem (values, unknown sections and keys, the key\n"
    "                     file, the token file) and exit: 0 when there is none, 78\n"
    "                     otherwise; nothing else is opened or started\n"
    "  -h, --help         print this help and exit\n"
    "      --version      print the version and exit\n"
    "\n"
    "It runs in the foreground and logs to standard output and to files in [Log] Dir\n"
    "(/var/log/taksecSerd/). SIGTERM or SIGINT stops it in order; SIGHUP starts a new log\n"
    "file. Under systemd (Type=notify) it reports ready once both listeners are open.\n"
    "Start-up opens the agent port, the console port and the admin endpoint and reads the\n"
    "server key before it writes to the database: when a port cannot be had it exits with\n"
    "status 1, having changed nothing.\n";

// A daemon started with standard input, output or error closed would hand those numbers to the
// first files and sockets it opens, and the console echo would then write into one of them.
void keepStandardDescriptorsTaken() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int const null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) close(null);  // not the lowest free number: give up
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> configDir;
    bool checkConfig = false;
    TakCommandLine commandLine("comm-serd", kUsage);
    commandLine.option("-c|--config", "an existing directory", [&configDir](const std::string& v) {
        std::error_code ec;
        if (v.empty() || !std::filesystem::is_directory(v, ec)) return false;
        auto const absolute = std::filesystem::absolute(v, ec);
        configDir = (ec ? std::filesystem::path(v) : absolute).lexically_normal().string();
        while (configDir->size() > 1 && configDir->back() == '/') configDir->pop_back();
        return true;
    });
    commandLine.flag("-t|--check-config", &checkConfig);
    if (auto const status = commandLine.parse(argc, argv)) return *status;
    if (!commandLine.positional().empty()) {
        return commandLine.fail("unexpected argument '" + commandLine.positional().front() + "'");
    }

    TakGlobalInfoManager& config = TakGlobalInfoManager::getInstance();
    if (checkConfig) {
        // The directory the daemon would read, and nothing else opened.
        std::error_code ec;
        auto const cwd = std::filesystem::current_path(ec);
        return TakConfigCheck::run(configDir ? *configDir : (ec ? "." : cwd.string()) + "/config",
                                   std::cout, std::cerr);
    }

    keepStandardDescriptorsTaken();
    // Before any thread starts: SIGTERM, SIGINT and SIGHUP go to the signal-waiting thread only.
    TakSignalWaiter signals;
    // A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending us.
    signal(SIGPIPE, SIG_IGN);
    // Thousands of agents need as many descriptors as the system allows this process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // A configuration the daemon would misread stops it before anything starts: no log file, no
    // database connection, no listener.
    std::vector<STConfigError> unknownNames;
    std::vector<STConfigError> const problems =
        configDir ? config.loadConfigDir(*configDir, &unknownNames)
                  : config.loadConfig(&unknownNames);
    if (!problems.empty()) {
        for (const auto& problem : problems) {
            std::cerr << "comm-serd: configuration error: " << problem.describe() << std::endl;
        }
        return EX_CONFIG;
    }
    // The console's TLS files are read now, so that a wrong one is a configuration error too.
    if (auto problem = TakConfigCheck::consoleTlsProblem(config.getRpcSettings())) {
        std::cerr << "comm-serd: configuration error: " << *problem << std::endl;
        return EX_CONFIG;
    }
    // The admin endpoint's token ([Admin] TokenFile): a file that cannot be used is bad
    // configuration too, refused before anything starts. Shared with the reload, which reads
    // the file again.
    auto const adminToken = std::make_shared<TakAdminToken>();
    std::string const adminTokenFile = config.getAdminSettings().tokenFile;
    if (!adminTokenFile.empty()) {
        std::string token;
        if (auto const problem = TakAdminToken::readFile(adminTokenFile, &token)) {
            std::cerr << "comm-serd: configuration error: " << *problem << std::endl;
            return EX_CONFIG;
        }
        adminToken->set(token);
    }
    // The spool is locked first: a second daemon given the same spool stops here, before it
    // writes a log file, opens a database connection or listens on a port.
    TakSpool::STOptions spoolOptions;
    spoolOptions.dir = config.getSpoolDir();
    spoolOptions.maxBytes = config.getSpoolMaxBytes();
    spoolOptions.windowBytes = config.getMaxQueuedBytes();
    std::string spoolError;
    std::shared_ptr<TakSpool> spool = TakSpool::open(spoolOptions, &spoolError);
    if (!spool) {
        std::cerr << "comm-serd: cannot use the spool: " << spoolError << std::endl;
        return EX_CANTCREAT;
    }

    TakLog::instance().initLog(config.getLogConsole(), config.getLogDir());
    TakNanolog::setLevel(config.getLogLevel());
    TakNanolog::setRecordFormat(config.getLogFormat());
    // The run's first record, at every level; the log writer never deletes the file that holds
    // it while the daemon runs.
    {
        // What an operator asks first: which build, which file, which ports, which database.
        STRpcSettings const rpcSettings = config.getRpcSettings();
        STDbSettings const dbSettings = config.getDbSettings();
        // The server, or the servers of a cluster in the order they are tried.
        auto const dbServersText = [](const STDbSettings& db) {
            std::string text;
            for (const STDbServer& server : db.serverList()) {
                text += (text.empty() ? "" : ",") + server.text();
            }
            return text;
        };
        std::string const adminListen = config.getAdminSettings().listen;
        TAK_LOG_ALWAYS(
            "comm-serd starting: version:"
            << TakCommandLine::version() << "pid:" << static_cast<int64_t>(getpid()) << "config:"
            << config.getConfigDir() << "config file:" << config.getConfigDir() + "/config.ini"
            << "log level:" << TakNanolog::levelName(static_cast<uint8_t>(config.getLogLevel()))
            << "log file:" << TakLog::instance().currentLogFile() << "agents:"
            << (config.getIP().empty() ? std::string("*") : config.getIP()) + ":" + config.getPort()
            << "console:"
            << (rpcSettings.bind.empty() ? std::string("*") : rpcSettings.bind) + ":" +
                   std::to_string(rpcSettings.port)
            << "admin:" << (adminListen.empty() ? std::string("off") : adminListen)
            << "admin token:" << (adminTokenFile.empty() ? std::string("none") : adminTokenFile)
            << "database:" << dbSettings.user + "@" + dbServersText(dbSettings));
    }
    // A misspelt name leaves its setting at the default: said, and the daemon goes on
    // (--check-config counts it as an error).
    for (const STConfigError& name : unknownNames) {
        TAK_LOG_WARN("configuration name not known, its setting is not read:" << name.describe());
    }
    takRegisterProtoDescriptors();

    if (!spool->recover(&spoolError)) {
        TAK_LOG_ERROR("cannot use the spool:" << spoolError);
        std::cerr << "comm-serd: cannot use the spool: " << spoolError << std::endl;
        TakLog::instance().shutdownLog();
        return EX_IOERR;
    }
    {
        const TakSpool::STRecovery& found = spool->recovery();
        TAK_LOG_INFO("spool records to replay:" << found.records << "bytes:" << found.bytes
                                                << "dir:" << spool->dir());
        if (found.newIdentity) TAK_LOG_INFO("spool started anew:" << spool->identity());
    }

    // Nothing is written to the database before every port is ours and the key file has been
    // read: a second daemon started beside a running one (its agent, console or admin port
    // taken) stops here having changed nothing, its rows and its replay included. The ports
    // listen from here on; connections wait in their queues until serving starts below.
    TakManagerFactory& factory = TakManagerFactory::getInstance();
    factory.setAuditSpool(spool);
    std::shared_ptr<ITakDbManager> db = factory.getDbManager();  // made, not connected
    std::shared_ptr<ITakRpcManager> rpc = factory.getRpcManager();
    std::shared_ptr<ITakTcpServerManager> tcp;
    std::unique_ptr<TakAdminServer> adminServer;
    // A port that cannot be had: what was opened is closed, the log written, nothing else done.
    auto const notStarted = [&](const std::string& reason) {
        std::cerr << "comm-serd: not started: " << reason << std::endl;
        if (adminServer) adminServer->stop();
        adminServer.reset();
        tcp.reset();
        rpc.reset();
        db.reset();
        factory.setAuditSpool(nullptr);
        factory.clear();
        spool.reset();
        TakLog::instance().shutdownLog();
        return 1;
    };
    if (!rpc->init()) {
        return notStarted("the console port ([Rpc] Port " +
                          std::to_string(config.getRpcSettings().port) + ") cannot be opened");
    }
    tcp = factory.getTcpServerManager();
    if (tcp->init() != 0) {
        return notStarted("the agent port ([IPInfo] PORT " + config.getPort() +
                          ") cannot be opened");
    }
    // The operators' endpoint, from here to the end of the stop; an empty [Admin] Listen: none.
    STAdminSettings const admin = config.getAdminSettings();
    if (!admin.listen.empty()) {
        adminServer = std::make_unique<TakAdminServer>(
            admin.host, admin.port, std::vector<std::string>{g_strSecurityDbName, g_strAuditDbName},
            &listSessions, &listDevices);
        adminServer->setToken(adminToken);
        if (!adminServer->bind()) {
            return notStarted("the admin endpoint ([Admin] Listen " + admin.listen +
                              ") cannot be opened: " + adminServer->lastError());
        }
        // An unusable key file leaves the daemon unable to take agents: not healthy. Nor is a
        // cluster node that cannot write its heartbeat: the other nodes will take it for dead
        // and set its devices offline while it serves them.
        adminServer->setHealthCheck(
            [keyPath = config.getKeyPath(), cluster = config.config()->cluster] {
                std::vector<std::string> found;
                if (auto problem = TakServerKeyCache::getInstance().problem(keyPath)) {
                    found.push_back(std::move(*problem));
                }
                if (cluster.enabled() && !TakDbFigures::isUp(g_strSecurityDbName + "/cluster")) {
                    found.push_back(
                        "database " + g_strSecurityDbName +
                        "/cluster is not connected: no heartbeat is written, and the other nodes "
                        "take this node for dead after [Cluster] NodeTimeoutSeconds (" +
                        std::to_string(cluster.nodeTimeoutSeconds) + " s)");
                }
                return found;
            });
    }
    // Read once now (and kept, so that the first agent does not pay for it). A daemon without a
    // usable key still starts: the console and the database work go on, /healthz says what is
    // wrong, and a key put in place is taken at the next key offer without a restart.
    {
        std::shared_ptr<const TakSm2Key> key;
        TakKeyFile::Status const read =
            TakServerKeyCache::getInstance().get(config.getKeyPath(), key);
        if (read == TakKeyFile::Status::Ok) {
            TAK_LOG_INFO("server key read:" << config.getKeyPath());
        } else {
            TAK_LOG_ERROR("server key file cannot be used, agents cannot connect:"
                          << config.getKeyPath() << TakKeyFile::statusText(read));
        }
    }

    if (TakStatus const opened = db->init(); !opened.ok()) {
        // Logged by the connection that failed; it and those after it keep connecting in the
        // background, and the daemon serves the agents meanwhile.
    }
    // Before any agent can register: no device is online when the daemon starts. In a cluster
    // only the devices whose sessions this node held are: the other nodes' stay as they are.
    STClusterSettings const clusterSettings = config.config()->cluster;
    std::unique_ptr<TakClusterNode> cluster;
    std::shared_ptr<TakDbConn> clusterConn;
    if (clusterSettings.enabled()) {
        // The heartbeats' own connection (its figures under "security_dev/cluster"); it
        // connects in the background like the others.
        clusterConn = std::make_shared<TakDbConn>(g_strSecurityDbName, g_strDbCharset,
                                                  g_strSecurityDbName + "/cluster");
        clusterConn->start(config.getDbSettings());
        cluster = std::make_unique<TakClusterNode>(clusterSettings,
                                                   db->getDBConn(g_strSecurityDbName), clusterConn);
        TAK_LOG_INFO("cluster node:"
                     << clusterSettings.nodeId << "advertise:" << clusterSettings.advertise
                     << "heartbeat seconds:" << clusterSettings.heartbeatSeconds
                     << "node timeout seconds:" << clusterSettings.nodeTimeoutSeconds);
        cluster->queueStart();
        cluster->start();
        // Policy passes: this node pushes to its own agents, and runs a pass when a console
        // asks another node for one.
        if (auto manager = sessionManager()) {
            manager->joinCluster(
                {clusterSettings.nodeId, clusterSettings.nodeTimeoutSeconds, clusterConn});
        }
        // Console calls about another node's devices go to that node (its look-ups on the
        // beats' connection, which no registration storm holds up).
        STRpcSettings const rpcSettings = config.getRpcSettings();
        std::string error;
        auto forward =
            TakNodeForward::make({clusterSettings.nodeId, clusterSettings.nodeTimeoutSeconds,
                                  rpcSettings.tlsCert, rpcSettings.tlsKey, rpcSettings.tlsClientCa},
                                 clusterConn, &error);
        if (forward) {
            rpc->setNodeForward(std::move(forward));
        } else {
            TAK_LOG_ERROR("console calls cannot be passed on to other nodes, TLS files:" << error);
        }
    } else {
        TakBsDeviceInfo::queueOfflineReset(db->getDBConn(g_strSecurityDbName));
    }
    // Before any agent can upload: what the spool kept from earlier runs is stored first.
    auto applier = std::make_shared<TakAuditApplier>(db->getDBConn(g_strAuditDbName), spool,
                                                     spool->identity());
    spool->start([applier](std::vector<TakSpool::STRecord>&& records) {
        applier->take(std::move(records));
    });

    // Every table's figures from the start, at 0: a scraper sees each series before its first
    // upload (a rate over a series that appears later misses its first count).
    for (const auto& [type, table] : takAuditTableNames())
        (void)TakBsFigures::instance().table(table);

    if (adminServer) (void)adminServer->start();  // bound above: cannot fail
    TakActivitySummary summary(std::chrono::seconds(admin.summarySeconds));
    summary.start();

    rpc->start();

    serveInit();

    // A weak reference: the stop function lives until main returns and must not keep the TCP
    // manager (and the managers it holds) past factory.clear(), where they stop while the log
    // is still written.
    // SIGHUP: the next log file, then the settings that can change while running.
    TakConfigReload::STTargets reloadTargets;
    if (!adminTokenFile.empty()) {
        reloadTargets.adminToken = adminToken;
        reloadTargets.adminTokenFile = adminTokenFile;
    }
    if (auto manager = sessionManager()) {
        reloadTargets.census = manager->census();
    }
    // Owned by the handler too: the signal thread may outlive this frame's later locals.
    auto reload = std::make_shared<TakConfigReload>(config, std::move(reloadTargets));
    signals.start(
        [weakTcp = std::weak_ptr<ITakTcpServerManager>(tcp)](int sig) {
            TAK_LOG_INFO("stopping on signal" << TakLog::instance().signalName(sig));
            TakServiceNotifier::instance().stopping();
            if (auto server = weakTcp.lock()) server->stopServe();
        },
        [reload, weakRpc = std::weak_ptr<ITakRpcManager>(rpc)] {
            TAK_LOG_INFO("SIGHUP: starting a new log file and reading the configuration again");
            TakLog::instance().rollLogFile();
            if (auto console = weakRpc.lock()) console->rotateTrail();
            reload->reload();
        });

    int status = 0;
    tcp->startServe();

    // The agents are gone (the listener and every session are closed). What they were told is
    // received is still written: the requests waiting for the worker pool, then what the
    // database queues hold, within the drain limit.
    rpc->stop();
    // No more heartbeats: a node that stops is declared dead after NodeTimeoutSeconds, and its
    // sessions, all closed by now, hold no device for another node to set offline.
    if (cluster) cluster->stop();
    // A beat queued is of no use any more: a short drain.
    if (clusterConn) {
        (void)clusterConn->stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(config.getStopDrainSeconds());
    bool const handled = factory.getThreadManager()->drain(deadline);
    // What the spool keeps is stored while the time allows; what is left stays on disk for the
    // next start.
    (void)spool->drain(deadline);
    spool->stop();
    bool const written = db->shutdown(deadline);
    spool->trimAfterStop();
    if (TakSpool::STPending const left = spool->pending(); left.records != 0) {
        TAK_LOG_WARN("spool records kept for the next start:" << left.records
                                                              << "bytes:" << left.bytes);
    }
    if (status == 0 && !(handled && written)) {
        TAK_LOG_ERROR("stopped before everything received was written; see the records above");
        status = 1;
    }
    summary.stop();
    if (adminServer) adminServer->stop();
    rpc.reset();
    tcp.reset();
    db.reset();
    factory.setAuditSpool(nullptr);
    factory.clear();
    applier.reset();
    spool.reset();
    if (status == 0) TAK_LOG_INFO("comm-serd stopped");
    TakLog::instance().shutdownLog();
    return status;
}
