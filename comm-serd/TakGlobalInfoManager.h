#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "comm-serd/base/TakConfigReader.h"
#include "comm-serd/business/TakBsDefine.h"
#include "comm-serd/business/TakClusterNode.h"
#include "comm-serd/db/TakDbDefine.h"
#include "comm-serd/session/TakPartialFrames.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

#include "log/TakNanoLogLine.h"

// The console's Thrift service.
struct STRpcSettings {
    std::string bind;  // a numeric address, or empty for every interface
    int port = 0;
    int maxConnections = 0;
    int callTimeoutSeconds = 0;
    // [Rpc] AllowFrom: the consoles' addresses; empty: every address.
    TakAddressMatcher allowFrom;
    // [Log] AuditFile as a path (relative values taken from the log directory); empty: none.
    std::string auditFile;
    // TLS with client certificates: the server's certificate, its key and the CA of the
    // consoles' certificates, as absolute paths (relative ones taken from the configuration
    // directory). All empty: the port speaks plain Thrift.
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsClientCa;
    bool tls() const { return !tlsCert.empty() || !tlsKey.empty() || !tlsClientCa.empty(); }
};

// The operators' HTTP endpoint (metrics, health, sessions) and the periodic summary.
struct STAdminSettings {
    std::string listen;  // "HOST:PORT" as configured; empty: no endpoint
    std::string host;    // split from listen
    int port = 0;
    int summarySeconds = 0;  // 0: no periodic summary
    // [Admin] TokenFile, a relative path taken from the configuration directory (see
    // TakAdminToken); empty: the endpoint asks for no token.
    std::string tokenFile;
};

// The configuration as one value: read once, never changed afterwards. Defaults are those of
// TakGlobalInfoManager.
struct STConfig;

// The configuration, read once at start-up from config.ini in the configuration directory:
// config/ under the working directory, or the directory given with the daemon's --config.
// Each load makes a new immutable STConfig; the getters read the current one without waiting
// for anything but the pointer's copy.
class TakGlobalInfoManager {
public:
    // Defaults, used for every key the file does not give.
    static constexpr const char* kDefaultIP = "127.0.0.1";
    static constexpr const char* kDefaultPort = "7300";
    static constexpr const char* kDefaultDbHost = kTakDbDefaultHost;
    static constexpr unsigned int kDefaultDbPort = kTakDbDefaultPort;
    static constexpr const char* kDefaultDbUser = kTakDbDefaultUser;
    static constexpr const char* kDefaultDbPassword = kTakDbDefaultPassword;
    static constexpr int kDefaultRpcPort = 7400;
    static constexpr int kDefaultRpcMaxConnections = 32;
    static constexpr int kDefaultRpcCallTimeoutSeconds = 30;
    static constexpr const char* kDefaultLogDir = "/var/log/taksecSerd/";
    static constexpr const char* kDefaultAuditFile = "audit.log";
    static constexpr uint64_t kDefaultMaxFrameBytes = 64ull * 1024 * 1024;
    static constexpr uint64_t kDefaultMaxOutputBytes = 64ull * 1024 * 1024;
    static constexpr int kDefaultDeviceLimit = kTakDefaultDeviceLimit;
    static constexpr int kDefaultMacsPerSession = kTakDefaultMacsPerSession;
    static constexpr int kDefaultNewDevicesPerMinute = kTakDefaultNewDevicesPerMinute;
    static constexpr ETakNewDevices kDefaultNewDevices = kTakDefaultNewDevices;
    static constexpr uint64_t kDefaultMaxQueuedBytes = kTakDbDefaultMaxQueuedBytes;
    static constexpr int kDefaultStopDrainSeconds = 30;
    static constexpr uint64_t kDefaultMaxSessionQueuedBytes = kTakDefaultMaxSessionQueuedBytes;
    static constexpr const char* kDefaultSpoolDir = "/var/lib/comm-serd/spool/";
    static constexpr uint64_t kDefaultSpoolMaxBytes = 4ull * 1024 * 1024 * 1024;
    static constexpr int kDefaultHandshakeSeconds = 30;
    static constexpr uint64_t kDefaultHandshakesInFlight = 1024;
    static constexpr uint64_t kDefaultOfferStock = 2048;
    static constexpr int kDefaultFrameSeconds = kTakDefaultFrameSeconds;
    static constexpr uint64_t kDefaultMaxPartialFrameBytes = kTakDefaultMaxPartialFrameBytes;
    static constexpr uint64_t kDefaultMaxPlainFrameBytes = 64 * 1024;
    static constexpr int kDefaultKeepAliveSeconds = 60;
    static constexpr const char* kDefaultAdminListen = "127.0.0.1:7401";
    static constexpr int kDefaultSummarySeconds = 60;
    static constexpr int kDefaultHeartbeatSeconds = 3;
    static constexpr int kDefaultNodeTimeoutSeconds = 15;
    // [Cluster] NodeId: letters, digits, '.', '_', '-' and ':', at most this many.
    static constexpr size_t kMaxNodeIdLength = 64;

    static constexpr TakNanolog::LogLevel kDefaultLogLevel = TakNanolog::LogLevel::DEBUG;
    static constexpr bool kDefaultLogConsole = true;

    static TakGlobalInfoManager& getInstance();

    // Every section and key the daemon reads, in the order of the documentation's table. The
    // one list of them: the unknown names of a file are found against it, and the tests hold
    // the reading code and the documentation to it.
    static std::span<const STConfigKey> knownKeys();

    // Reads config/config.ini under the current working directory. A missing file gives every
    // default. Returns what is wrong with the file: a value its key cannot take (that key keeps
    // its default), a line that is no setting, a file that cannot be read. The daemon does not
    // start on a file with errors. The names the daemon does not know (a misspelt section or
    // key, whose setting is not read) go to *unknown when given.
    [[nodiscard]] std::vector<STConfigError> loadConfig(
        std::vector<STConfigError>* unknown = nullptr);
    // Same, with the working directory given.
    [[nodiscard]] std::vector<STConfigError> loadConfigFrom(
        const std::string& workDir, std::vector<STConfigError>* unknown = nullptr);
    // Reads configDir/config.ini; the server key is then looked for in configDir too.
    [[nodiscard]] std::vector<STConfigError> loadConfigDir(
        const std::string& configDir, std::vector<STConfigError>* unknown = nullptr);

    // The configuration read by the latest load (the defaults before any).
    std::shared_ptr<const STConfig> config();
    // Reads configDir/config.ini into a value; what is wrong with the file goes to *errors, the
    // names it holds that the daemon does not know to *unknown (when given).
    static STConfig read(const std::string& configDir, std::vector<STConfigError>* errors,
                         std::vector<STConfigError>* unknown = nullptr);
    // The keys of knownKeys() taken from reader, the rest at their defaults; configDir is kept
    // as the configuration's directory.
    static STConfig readFrom(TakConfigReader& reader, const std::string& configDir);

    std::string getConfigDir();
    // The server key file: scert.dat in the configuration directory.
    std::string getKeyPath();
    static std::string keyPathIn(const std::string& configDir);
    std::string getIP();
    std::string getPort();
    STDbSettings getDbSettings();
    int getRpcPort();
    STRpcSettings getRpcSettings();
    // Always ends with "/".
    std::string getLogDir();
    uint64_t getMaxFrameBytes();
    uint64_t getMaxOutputBytes();
    int getDeviceLimit();
    // Bytes of database work (uploads) queued per connection before reading from the agents
    // whose uploads wait is paused.
    uint64_t getMaxQueuedBytes();
    // Bytes of one session's uploads kept and not yet stored before reading from its agent
    // alone is paused.
    uint64_t getMaxSessionQueuedBytes();
    // [Spool] Dir: where uploads are kept until stored (relative paths from the working
    // directory). Always ends with "/".
    std::string getSpoolDir();
    // [Spool] MaxBytes: the spool's bytes not yet stored above which uploading agents are held
    // back.
    uint64_t getSpoolMaxBytes();
    // Time the orderly stop may spend writing queued database work.
    int getStopDrainSeconds();
    // Time an agent has to complete the key exchange before its connection is closed.
    int getHandshakeSeconds();
    // Longest frame body taken before the key exchange (the key answer is small).
    uint64_t getMaxPlainFrameBytes();
    // Time a frame's body has to arrive in full once its header is in.
    int getFrameSeconds();
    // Memory that incomplete frames of all sessions may hold; above it, reading pauses for the
    // sessions whose frames miss the most.
    uint64_t getMaxPartialFrameBytes();
    // Idle seconds before TCP keepalive probes an agent's connection (0: no keepalive).
    int getKeepAliveSeconds();
    STAdminSettings getAdminSettings();
    // [Log] Level: the least severe level kept (TakNanolog::setLevel).
    TakNanolog::LogLevel getLogLevel();
    // [Log] Console: whether the records are echoed on standard output.
    bool getLogConsole();
    // [Log] Format: how records are written.
    TakNanolog::ERecordFormat getLogFormat();

    // The value each known key has in configDir/config.ini as written there ("" when absent),
    // by "[Section] Key": what a reload compares with the reading before.
    static std::map<std::string, std::string> writtenSettings(const std::string& configDir);
    // Makes config the one the getters answer from (a reload applied part of a new reading).
    void replaceConfig(std::shared_ptr<const STConfig> config);

    TakGlobalInfoManager(const TakGlobalInfoManager&) = delete;
    TakGlobalInfoManager& operator=(const TakGlobalInfoManager&) = delete;

private:
    TakGlobalInfoManager();

    TakMutex m_mutex;
    std::shared_ptr<const STConfig> m_config TAK_GUARDED_BY(m_mutex);  // never null
};

struct STConfig {
    std::string configDir;
    std::string ip = TakGlobalInfoManager::kDefaultIP;
    std::string port = TakGlobalInfoManager::kDefaultPort;
    STDbSettings db{TakGlobalInfoManager::kDefaultDbHost,
                    TakGlobalInfoManager::kDefaultDbPort,
                    TakGlobalInfoManager::kDefaultDbUser,
                    TakGlobalInfoManager::kDefaultDbPassword,
                    {}};
    STRpcSettings rpc{"",
                      TakGlobalInfoManager::kDefaultRpcPort,
                      TakGlobalInfoManager::kDefaultRpcMaxConnections,
                      TakGlobalInfoManager::kDefaultRpcCallTimeoutSeconds,
                      {},
                      "",
                      "",
                      "",
                      ""};
    std::string logDir = TakGlobalInfoManager::kDefaultLogDir;
    uint64_t maxFrameBytes = TakGlobalInfoManager::kDefaultMaxFrameBytes;
    uint64_t maxOutputBytes = TakGlobalInfoManager::kDefaultMaxOutputBytes;
    int deviceLimit = TakGlobalInfoManager::kDefaultDeviceLimit;
    // Distinct MAC addresses one agent session may register.
    int macsPerSession = TakGlobalInfoManager::kDefaultMacsPerSession;
    // First-time registrations across the daemon per minute (0: no bound).
    int newDevicesPerMinute = TakGlobalInfoManager::kDefaultNewDevicesPerMinute;
    // [Limits] NewDevices: a device the registry does not know is admitted, or held for the
    // console's approval.
    ETakNewDevices newDevices = TakGlobalInfoManager::kDefaultNewDevices;
    uint64_t maxQueuedBytes = TakGlobalInfoManager::kDefaultMaxQueuedBytes;
    int stopDrainSeconds = TakGlobalInfoManager::kDefaultStopDrainSeconds;
    uint64_t maxSessionQueuedBytes = TakGlobalInfoManager::kDefaultMaxSessionQueuedBytes;
    std::string spoolDir = TakGlobalInfoManager::kDefaultSpoolDir;
    uint64_t spoolMaxBytes = TakGlobalInfoManager::kDefaultSpoolMaxBytes;
    int handshakeSeconds = TakGlobalInfoManager::kDefaultHandshakeSeconds;
    // Connections holding a key offer without a completed exchange, at most; the others wait for
    // theirs in arrival order.
    uint64_t handshakesInFlight = TakGlobalInfoManager::kDefaultHandshakesInFlight;
    // Key offers made ahead and kept ready (0: each made when a connection needs it).
    uint64_t offerStock = TakGlobalInfoManager::kDefaultOfferStock;
    int frameSeconds = TakGlobalInfoManager::kDefaultFrameSeconds;
    uint64_t maxPartialFrameBytes = TakGlobalInfoManager::kDefaultMaxPartialFrameBytes;
    uint64_t maxPlainFrameBytes = TakGlobalInfoManager::kDefaultMaxPlainFrameBytes;
    int keepAliveSeconds = TakGlobalInfoManager::kDefaultKeepAliveSeconds;
    STAdminSettings admin;
    TakNanolog::LogLevel logLevel = TakGlobalInfoManager::kDefaultLogLevel;
    bool logConsole = TakGlobalInfoManager::kDefaultLogConsole;
    // [Log] Format: text (the default) or json, one object per line.
    TakNanolog::ERecordFormat logFormat = TakNanolog::ERecordFormat::Text;
    // [Cluster]: on when Advertise is set (NodeId then defaults to the host name); otherwise
    // nodeId and advertise are empty and the daemon runs alone.
    STClusterSettings cluster{"", "", TakGlobalInfoManager::kDefaultHeartbeatSeconds,
                              TakGlobalInfoManager::kDefaultNodeTimeoutSeconds};
};
