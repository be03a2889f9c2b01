/*
 * Tests the one shared configuration manager by writing an INI file at config/config.ini under a
 * temporary directory, loading it with loadConfigFrom and checking the getters and the returned
 * list of errors. Every test loads into the same instance, so each relies on a load replacing all
 * values of the one before; the missing-file test checks exactly that. Each error is an
 * STConfigError whose describe() reads "FILE: [Section] Key = "value": reason", and names the
 * loader does not know go to a separate, optional list. Cases cover reading rules, defaults,
 * checks of single keys and of key pairs, and the match between the known keys and the keys
 * actually read.
 */
#include "comm-serd/TakGlobalInfoManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TakTempDir.h"

namespace fs = std::filesystem;

namespace {

// Every test changes this single instance, so each one loads its own file before it checks
// anything.
TakGlobalInfoManager& config() { return TakGlobalInfoManager::getInstance(); }

// name goes to SCOPED_TRACE so that a failure names its case, file is the INI text written for it,
// and check runs the getters after the load.
struct ConfigCase {
    const char* name;
    std::string file;
    std::function<void()> check;
};

}  // namespace

// Keys a file leaves out fall back to their defaults: "[ipinfo] port=7500" sets the port and
// leaves IP at 127.0.0.1.
TEST(TakGlobalInfoManagerTest, ReadsTheFileUnderTheGivenWorkingDirectory) {
    const std::vector<ConfigCase> cases = {
        {"complete IPInfo", "[IPInfo]\nIP = 10.1.2.3\nPORT = 7301\n",
         [] {
             EXPECT_EQ(config().getIP(), "10.1.2.3");
             EXPECT_EQ(config().getPort(), "7301");
         }},
        {"names without regard to case", "[ipinfo]\nport=7500\n",
         [] {
             // Section and key names match without regard to case: "[ipinfo]" and "port" read as
             // [IPInfo] PORT.
             EXPECT_EQ(config().getPort(), "7500");
             EXPECT_EQ(config().getIP(), "127.0.0.1");
         }},
        {"inline comment after white space", "[IPInfo]\nPORT = 7500 ; agents\n",
         [] { EXPECT_EQ(config().getPort(), "7500"); }},
        {"comment lines", "# hash\n; semicolon\n[IPInfo]\n# PORT = 1\nPORT=7501\n",
         [] { EXPECT_EQ(config().getPort(), "7501"); }},
        {"other section only", "[Other]\nPORT=1\n",
         [] {
             // A PORT under another section does not set the IPInfo one, which stays at its
             // default of 7300.
             EXPECT_EQ(config().getPort(), "7300");
             EXPECT_EQ(config().getIP(), "127.0.0.1");
         }},
        {"database and RPC",
         "[Database]\nHost=db.local\nPort=13306\nUser=u\nPassword=p;w\n[rpc]\nport=7401\n",
         [] {
             // The RPC port comes from a section written "[rpc]", again matched without regard to
             // case.
             STDbSettings const db = config().getDbSettings();
             EXPECT_EQ(db.host, "db.local");
             EXPECT_EQ(db.port, 13306u);
             EXPECT_EQ(db.user, "u");
             EXPECT_EQ(db.password, "p;w");  // ";" without white space before it is no comment
             EXPECT_EQ(config().getRpcPort(), 7401);
         }},
        {"database servers of a cluster",
         "[Database]\nHost = 10.0.0.1:3307, 10.0.0.2 , [::1]:3309\nPort = 3310\n",
         [] {
             STDbSettings const db = config().getDbSettings();
             EXPECT_EQ(
                 db.serverList(),
                 (std::vector<STDbServer>{{"10.0.0.1", 3307}, {"10.0.0.2", 3310}, {"::1", 3309}}));
             // The first server is the one the plain settings name.
             EXPECT_EQ(db.host, "10.0.0.1");
             // The plain port is that of the first server, 3307, not Port = 3310.
             EXPECT_EQ(db.port, 3307u);
         }},
        {"one database server with its port in Host", "[Database]\nHost = db.local:3320\n",
         [] {
             STDbSettings const db = config().getDbSettings();
             // One HOST:PORT in Host is enough; no Port key is needed.
             EXPECT_EQ(db.serverList(), (std::vector<STDbServer>{{"db.local", 3320}}));
         }},
        {"numbers are decimal", "[Rpc]\nPort = 010\n[IPInfo]\nPORT = 07300\n",
         [] {
             // A leading zero does not mean octal: "010" reads as 10, not 8, and "07300" as 7300.
             EXPECT_EQ(config().getRpcPort(), 10);
             EXPECT_EQ(config().getPort(), "7300");
         }},
        {"console settings",
         "[Rpc]\nBind = 127.0.0.1\nMaxConnections = 2\nCallTimeoutSeconds = 5\n",
         [] {
             // No Port is set in [Rpc] here, so port keeps its default of 7400.
             STRpcSettings const rpc = config().getRpcSettings();
             EXPECT_EQ(rpc.bind, "127.0.0.1");
             EXPECT_EQ(rpc.port, 7400);
             EXPECT_EQ(rpc.maxConnections, 2);
             EXPECT_EQ(rpc.callTimeoutSeconds, 5);
         }},
        {"console allow list", "[Rpc]\nAllowFrom = 127.0.0.1, 10.0.0.0/8 ::1 ; consoles\n",
         [] {
             // AllowFrom takes commas or spaces between entries and stops at the " ; " comment. A
             // bare address gets its full prefix in text(): /32 for IPv4, /128 for IPv6.
             STRpcSettings const rpc = config().getRpcSettings();
             EXPECT_EQ(rpc.allowFrom.text(), "127.0.0.1/32, 10.0.0.0/8, ::1/128");
             EXPECT_TRUE(rpc.allowFrom.matches("::ffff:10.1.1.1"));
             EXPECT_FALSE(rpc.allowFrom.matches("127.0.0.2"));
         }},
        {"no allow list, audit file in the log directory", "[Log]\nDir = /tmp/tak\n",
         [] {
             // With no AuditFile key, the audit file is audit.log inside the log directory.
             STRpcSettings const rpc = config().getRpcSettings();
             EXPECT_TRUE(rpc.allowFrom.empty());
             EXPECT_EQ(rpc.auditFile, "/tmp/tak/audit.log");
         }},
        {"audit file relative to the log directory", "[Log]\nDir = /tmp/tak\nAuditFile = a/t.log\n",
         [] { EXPECT_EQ(config().getRpcSettings().auditFile, "/tmp/tak/a/t.log"); }},
        {"audit file elsewhere", "[Log]\nAuditFile = /srv/audit/console.log\n",
         [] { EXPECT_EQ(config().getRpcSettings().auditFile, "/srv/audit/console.log"); }},
        {"no audit file", "[Log]\nAuditFile =\n",
         [] { EXPECT_EQ(config().getRpcSettings().auditFile, ""); }},
        {"log directory gets its final slash", "[Log]\nDir = /tmp/tak logs\n",
         [] { EXPECT_EQ(config().getLogDir(), "/tmp/tak logs/"); }},
        {"empty log directory keeps the default", "[Log]\nDir =\n",
         [] { EXPECT_EQ(config().getLogDir(), "/var/log/taksecSerd/"); }},
        {"admin endpoint", "[Admin]\nListen = [::1]:9100\nSummarySeconds = 0\n",
         [] {
             // Listen is split into host and port, and the brackets are dropped from an IPv6 host.
             // A SummarySeconds of 0 is accepted.
             STAdminSettings const admin = config().getAdminSettings();
             EXPECT_EQ(admin.listen, "[::1]:9100");
             EXPECT_EQ(admin.host, "::1");
             EXPECT_EQ(admin.port, 9100);
             EXPECT_EQ(admin.summarySeconds, 0);
         }},
        {"admin endpoint off", "[Admin]\nListen =\n",
         [] {
             // An empty Listen turns the admin endpoint off, and its port reads 0.
             EXPECT_EQ(config().getAdminSettings().listen, "");
             EXPECT_EQ(config().getAdminSettings().port, 0);
         }},
        {"limits",
         "[Limits]\nMaxFrameBytes=1048576\nMaxOutputBytes=2097152\nDeviceLimit=0\n"
         "FrameSeconds=5\nMaxPartialFrameBytes=67108864\n",
         [] {
             // A DeviceLimit of 0 is accepted, and MaxPartialFrameBytes 67108864 is 64 MiB.
             EXPECT_EQ(config().getMaxFrameBytes(), 1048576u);
             EXPECT_EQ(config().getMaxOutputBytes(), 2097152u);
             EXPECT_EQ(config().getDeviceLimit(), 0);
             EXPECT_EQ(config().getFrameSeconds(), 5);
             EXPECT_EQ(config().getMaxPartialFrameBytes(), 64u * 1024 * 1024);
         }},
    };
    // Every case loads into the same instance, so a value is only right here if the load reset
    // whatever the case before it set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so no file from an earlier case is left to be read.
        TakTempDir dir;
        dir.writeFile("config/config.ini", c.file);
        std::vector<STConfigError> const errors = config().loadConfigFrom(dir.path().string());
        // Google Test builds the streamed message only when the expectation fails, so errors[0] is
        // read only when the list is non-empty.
        EXPECT_TRUE(errors.empty()) << errors[0].describe();
        // The configuration directory is the given working directory with "/config" appended and
        // no final slash.
        EXPECT_EQ(config().getConfigDir(), dir.path().string() + "/config");
        c.check();
    }
}

// An empty file gives DEBUG with the console on. Level names match in any case, and Console takes
// on/off, true/false, yes/no and 1/0, also in any case.
TEST(TakGlobalInfoManagerTest, LogLevelAndConsole) {
    using TakNanolog::LogLevel;
    struct Case {
        std::string file;
        LogLevel level;
        bool console;
    };
    const std::vector<Case> cases = {
        {"", LogLevel::DEBUG, true},
        {"[Log]\nLevel = INFO\nConsole = off\n", LogLevel::INFO, false},
        {"[log]\nlevel = warn ; quieter\nconsole = ON\n", LogLevel::WARN, true},
        {"[Log]\nLevel=Error\nConsole=false\n", LogLevel::ERROR, false},
        {"[Log]\nLevel=debug\nConsole=no\n", LogLevel::DEBUG, false},
        {"[Log]\nConsole=1\n", LogLevel::DEBUG, true},
        {"[Log]\nConsole=0\n", LogLevel::DEBUG, false},
        {"[Log]\nConsole=yes\nLevel=Info\n", LogLevel::INFO, true},
        {"[Log]\nConsole=True\n", LogLevel::DEBUG, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TakTempDir dir;
        dir.writeFile("config/config.ini", c.file);
        std::vector<STConfigError> const errors = config().loadConfigFrom(dir.path().string());
        EXPECT_TRUE(errors.empty()) << errors[0].describe();
        EXPECT_EQ(config().getLogLevel(), c.level);
        EXPECT_EQ(config().getLogConsole(), c.console);
    }
}

// Each value that cannot be used is reported once, with the file's path, section, key, quoted
// value and the values expected. Several bad values in one file give one report each.
TEST(TakGlobalInfoManagerTest, LogValueThatIsNotValidIsReportedWithFileSectionKeyAndValue) {
    struct Case {
        std::string file;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        {"[Log]\nLevel = verbose\n", {"[Log] Level = \"verbose\": expected INFO, DEBUG"}},
        {"[Log]\nLevel = WARNING\n", {"[Log] Level = \"WARNING\": expected"}},
        {"[Log]\nLevel = 0\n", {"[Log] Level = \"0\": expected"}},
        {"[Log]\nLevel =\n", {"[Log] Level = \"\": expected"}},
        {"[Log]\nConsole = maybe\n", {"[Log] Console = \"maybe\": expected on, off"}},
        {"[Log]\nLevel = loud\nConsole = 2\n",
         {"[Log] Level = \"loud\": expected", "[Log] Console = \"2\": expected"}},
        {"[Rpc]\nAllowFrom = 127.0.0.1, console.local\n",
         {"[Rpc] AllowFrom = \"127.0.0.1, console.local\": expected numeric IPv4 or IPv6 "
          "addresses or ADDRESS/PREFIX ranges, separated by commas or spaces: \"console.local\""}},
        {"[Rpc]\nAllowFrom = 10.0.0.0/33\n", {"[Rpc] AllowFrom = \"10.0.0.0/33\": expected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TakTempDir dir;
        dir.writeFile("config/config.ini", c.file);
        std::string errors;
        for (const auto& error : config().loadConfigFrom(dir.path().string())) {
            errors += error.describe() + "\n";
        }
        // Each report ends in one newline, so counting newlines checks that there are exactly as
        // many reports as expected.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'),
                  static_cast<std::ptrdiff_t>(c.reports.size()))
            << errors;
        for (const auto& report : c.reports) {
            // Each expected text is matched as a substring starting at the path, so the text after
            // "expected" may go on.
            EXPECT_NE(errors.find(dir.path().string() + "/config/config.ini: " + report),
                      std::string::npos)
                << errors;
        }
        // The value that is not valid keeps its default.
        EXPECT_EQ(config().getLogLevel(), TakNanolog::LogLevel::DEBUG);
        EXPECT_TRUE(config().getLogConsole());
    }
}

// NewDevices takes admit or hold in any case, and a trailing comment is allowed. Any other value,
// the empty one included, gives one report and leaves Admit. NewDevicesPerMinute is accepted
// without a report.
TEST(TakGlobalInfoManagerTest, NewDevicesAreAdmittedOrHeldAndAnyOtherValueIsReported) {
    struct Case {
        std::string file;
        ETakNewDevices newDevices;
        std::string report;  // empty: none
    };
    const std::vector<Case> cases = {
        {"", ETakNewDevices::Admit, ""},
        {"[Limits]\nNewDevices = hold\n", ETakNewDevices::Hold, ""},
        {"[limits]\nnewdevices = HOLD ; until approved\n", ETakNewDevices::Hold, ""},
        {"[Limits]\nNewDevices = admit\nNewDevicesPerMinute = 5\n", ETakNewDevices::Admit, ""},
        {"[Limits]\nNewDevices = approve\n", ETakNewDevices::Admit,
         "[Limits] NewDevices = \"approve\": expected admit or hold"},
        {"[Limits]\nNewDevices =\n", ETakNewDevices::Admit,
         "[Limits] NewDevices = \"\": expected admit or hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TakTempDir dir;
        dir.writeFile("config/config.ini", c.file);
        std::vector<STConfigError> const errors = config().loadConfigFrom(dir.path().string());
        // newDevices is read from the settings object that config() returns, not through a getter.
        EXPECT_EQ(config().config()->newDevices, c.newDevices);
        if (c.report.empty()) {
            EXPECT_TRUE(errors.empty()) << errors[0].describe();
            continue;
        }
        // A bad NewDevices value gives exactly one report.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].describe(), dir.path().string() + "/config/config.ini: " + c.report);
    }
}

// The cluster is on only when Advertise is set. NodeId then defaults to this machine's host name.
// Each case checks nodeId, advertise and both timings, and the first report when there is one.
TEST(TakGlobalInfoManagerTest, TheClusterIsOnOnlyWithAdvertiseAndItsKeysAreChecked) {
    // The buffer starts zeroed and gethostname is given one byte less, so the name stays
    // NUL-terminated even if it is cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    struct Case {
        std::string file;
        std::string nodeId;  // empty: no cluster
        std::string advertise;
        int heartbeat;
        int timeout;
        std::string report;  // empty: none
    };
    // A heartbeat above a third of the node timeout (6 > 15 / 3 = 5) is reported, yet 6 and 15 are
    // still what the settings show. A bad NodeId with Advertise set is reported and still shown. A
    // non-numeric Advertise leaves the cluster off. In the last case both timings show their
    // defaults, 3 and 15.
    const std::vector<Case> cases = {
        {"", "", "", 3, 15, ""},
        // Only the timings: still one node.
        {"[Cluster]\nHeartbeatSeconds = 2\nNodeTimeoutSeconds = 30\n", "", "", 2, 30, ""},
        {"[Cluster]\nAdvertise = 10.0.0.11:7400\n", host, "10.0.0.11:7400", 3, 15, ""},
        {"[cluster]\nadvertise = [fd00::1]:7400\nnodeid = node-1.a_b:2\n", "node-1.a_b:2",
         "[fd00::1]:7400", 3, 15, ""},
        {"[Cluster]\nAdvertise = 10.0.0.11:7400\nHeartbeatSeconds = 6\nNodeTimeoutSeconds = "
         "15\n",
         host, "10.0.0.11:7400", 6, 15,
         "[Cluster] HeartbeatSeconds = \"6\": must be at most a third of [Cluster] "
         "NodeTimeoutSeconds (15), so that a node is not taken for dead for a late heartbeat"},
        {"[Cluster]\nNodeId = node1\n", "", "", 3, 15,
         "[Cluster] NodeId = \"node1\": set without [Cluster] Advertise, which turns the cluster "
         "on"},
        {"[Cluster]\nAdvertise = 10.0.0.11:7400\nNodeId = node 1\n", "node 1", "10.0.0.11:7400", 3,
         15,
         "[Cluster] NodeId = \"node 1\": expected 1 to 64 letters, digits, '.', '_', '-' or ':'"},
        {"[Cluster]\nAdvertise = node1:7400\n", "", "", 3, 15,
         "[Cluster] Advertise = \"node1:7400\": expected HOST:PORT with a numeric address (IPv6 "
         "in brackets) and a port from 1 to 65535, or nothing"},
        {"[Cluster]\nNodeTimeoutSeconds = 2\nHeartbeatSeconds = 0\n", "", "", 3, 15,
         "[Cluster] HeartbeatSeconds = \"0\": expected a whole number from 1 to 600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TakTempDir dir;
        dir.writeFile("config/config.ini", c.file);
        std::vector<STConfigError> const errors = config().loadConfigFrom(dir.path().string());
        STClusterSettings const cluster = config().config()->cluster;
        EXPECT_EQ(cluster.nodeId, c.nodeId);
        // enabled() is true in exactly the cases that end with a node id.
        EXPECT_EQ(cluster.enabled(), !c.nodeId.empty());
        EXPECT_EQ(cluster.advertise, c.advertise);
        EXPECT_EQ(cluster.heartbeatSeconds, c.heartbeat);
        EXPECT_EQ(cluster.nodeTimeoutSeconds, c.timeout);
        if (c.report.empty()) {
            EXPECT_TRUE(errors.empty()) << errors[0].describe();
            continue;
        }
        // Only the first report is compared; a case may give more than one.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].describe(), dir.path().string() + "/config/config.ini: " + c.report);
    }
}

// A Host list with an empty entry, or with a port outside 1 to 65535, is reported once and leaves
// the default host 127.0.0.1.
TEST(TakGlobalInfoManagerTest, ABadListOfDatabaseServersIsReportedAndKeepsTheDefault) {
    struct Case {
        std::string file;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"[Database]\nHost = a:1,,b:2\n",
         "[Database] Host = \"a:1,,b:2\": expected HOST, or HOST:PORT entries separated by "
         "commas: server 2 of the list is empty"},
        {"[Database]\nHost = a:70000\nPort = 3307\n",
         "[Database] Host = \"a:70000\": expected HOST, or HOST:PORT entries separated by "
         "commas: the port of \"a:70000\" is not a whole number from 1 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TakTempDir dir;
        dir.writeFile("config/config.ini", c.file);
        std::vector<STConfigError> const errors = config().loadConfigFrom(dir.path().string());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].describe(), dir.path().string() + "/config/config.ini: " + c.report);
        // The default host, with the port of the file.
        EXPECT_EQ(config().getDbSettings().host, "127.0.0.1");
    }
}

// A directory with no config file is not an error: every setting takes its default, even ones that
// an earlier load set.
TEST(TakGlobalInfoManagerTest, MissingFileGivesEveryDefaultAndForgetsAnEarlierLoad) {
    TakTempDir earlier;
    earlier.writeFile("config/config.ini",
                      "[IPInfo]\nIP=10.0.0.1\nPORT=7600\n[Rpc]\nPort=7601\n[Log]\nDir=/x\n");
    // These are asserted first, so that the defaults checked below can only come from the reset.
    ASSERT_TRUE(config().loadConfigFrom(earlier.path().string()).empty());
    ASSERT_EQ(config().getPort(), "7600");

    TakTempDir empty;
    EXPECT_TRUE(config().loadConfigFrom(empty.path().string()).empty());
    EXPECT_EQ(config().getConfigDir(), empty.path().string() + "/config");
    EXPECT_EQ(config().getIP(), "127.0.0.1");
    EXPECT_EQ(config().getPort(), "7300");
    EXPECT_EQ(config().getRpcPort(), 7400);
    STRpcSettings const rpc = config().getRpcSettings();
    EXPECT_EQ(rpc.bind, "");
    EXPECT_EQ(rpc.maxConnections, 32);
    EXPECT_EQ(rpc.callTimeoutSeconds, 30);
    EXPECT_EQ(config().getLogDir(), "/var/log/taksecSerd/");
    STDbSettings const db = config().getDbSettings();
    EXPECT_EQ(db.host, "127.0.0.1");
    EXPECT_EQ(db.port, 3306u);
    EXPECT_EQ(db.user, "tak");
    EXPECT_EQ(db.password, "kertowan582");
    EXPECT_EQ(config().getMaxFrameBytes(), 64u * 1024 * 1024);
    EXPECT_EQ(config().getDeviceLimit(), 50000);
    EXPECT_EQ(config().getFrameSeconds(), 60);
    EXPECT_EQ(config().getMaxPartialFrameBytes(), 256u * 1024 * 1024);
    STAdminSettings const admin = config().getAdminSettings();
    EXPECT_EQ(admin.listen, "127.0.0.1:7401");
    EXPECT_EQ(admin.host, "127.0.0.1");
    EXPECT_EQ(admin.port, 7401);
    EXPECT_EQ(admin.summarySeconds, 60);
    EXPECT_EQ(admin.tokenFile, "");
}

// loadConfig reads config/config.ini under the process's current directory, which is restored
// right after the load so that later tests see the old one.
TEST(TakGlobalInfoManagerTest, LoadConfigLooksUnderTheCurrentWorkingDirectory) {
    TakTempDir dir;
    dir.writeFile("config/config.ini", "[IPInfo]\nPORT=7700\n");
    fs::path const previous = fs::current_path();
    fs::current_path(dir.path());
    std::vector<STConfigError> const errors = config().loadConfig();
    fs::current_path(previous);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(config().getPort(), "7700");
    // getcwd returns the path with symbolic links resolved, so the temporary path is made
    // canonical before comparing.
    EXPECT_EQ(fs::path(config().getConfigDir()), fs::canonical(dir.path()) / "config");
}

// Reports follow the reading order, not the lines of the file. Bind comes before Port in [Rpc]
// though the file gives Port first.
TEST(TakGlobalInfoManagerTest, EveryNumericKeyIsCheckedAndEveryBadOneReported) {
    // One bad value for each numeric key: each is reported, in the order of the file's keys as
    // the daemon reads them, and keeps its default.
    TakTempDir dir;
    dir.writeFile("config/config.ini",
                  "[IPInfo]\nPORT = abc\n[Database]\nPort = 0\n[Rpc]\nPort = 7401x\nBind = "
                  "any\nMaxConnections = 0\nCallTimeoutSeconds =\n[Limits]\nMaxFrameBytes = "
                  "4294967296\nMaxOutputBytes = -1\nDeviceLimit = lots\nFrameSeconds = 0\n"
                  "MaxPartialFrameBytes = 1099511627777\n[Admin]\nListen = "
                  "localhost:7401\nSummarySeconds = 1m\n");
    std::vector<STConfigError> const errors = config().loadConfigFrom(dir.path().string());
    std::vector<std::string> keys;
    for (const auto& e : errors) keys.push_back(e.section + " " + e.key + " " + e.value);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "IPInfo PORT abc", "Database Port 0", "Rpc Bind any", "Rpc Port 7401x",
                        "Rpc MaxConnections 0", "Rpc CallTimeoutSeconds ",
                        "Limits MaxFrameBytes 4294967296", "Limits MaxOutputBytes -1",
                        "Limits DeviceLimit lots", "Limits FrameSeconds 0",
                        "Limits MaxPartialFrameBytes 1099511627777", "Admin Listen localhost:7401",
                        "Admin SummarySeconds 1m"}));
    EXPECT_EQ(config().getAdminSettings().listen, "127.0.0.1:7401");
    EXPECT_EQ(config().getPort(), "7300");
    EXPECT_EQ(config().getDeviceLimit(), 50000);
    EXPECT_EQ(config().getRpcSettings().maxConnections, 32);
    // Each report carries the full path of the file it came from.
    for (const auto& e : errors) EXPECT_EQ(e.file, dir.path().string() + "/config/config.ini");
}

// TAK_SOURCE_DIR is the source tree, so the config file kept there must load with no reports and
// no unknown names.
TEST(TakGlobalInfoManagerTest, TheShippedFileIsReadWithoutErrorsAndShowsTheDefaults) {
    std::vector<STConfigError> unknown;
    // Passing &unknown collects unknown sections and keys apart from the errors, so a misspelt
    // name does not count as an error.
    std::vector<STConfigError> const errors = config().loadConfigFrom(TAK_SOURCE_DIR, &unknown);
    EXPECT_TRUE(errors.empty()) << errors[0].describe();
    EXPECT_TRUE(unknown.empty()) << unknown[0].describe();
    EXPECT_EQ(config().getPort(), "7300");
    EXPECT_EQ(config().getRpcPort(), 7400);
    STRpcSettings const rpc = config().getRpcSettings();
    // Two settings of the shipped file are not the defaults: the console port on this host only,
    // and the admin endpoint's token, beside the file.
    EXPECT_EQ(rpc.bind, "127.0.0.1");
    EXPECT_EQ(rpc.maxConnections, 32);
    EXPECT_EQ(rpc.callTimeoutSeconds, 30);
    EXPECT_EQ(config().getDbSettings().port, 3306u);
    EXPECT_EQ(config().getMaxFrameBytes(), 64u * 1024 * 1024);
    EXPECT_EQ(config().getMaxOutputBytes(), 64u * 1024 * 1024);
    EXPECT_EQ(config().getDeviceLimit(), 50000);
    EXPECT_EQ(config().config()->newDevices, ETakNewDevices::Admit);
    EXPECT_EQ(config().getFrameSeconds(), 60);
    EXPECT_EQ(config().getMaxPartialFrameBytes(), 256u * 1024 * 1024);
    STAdminSettings const admin = config().getAdminSettings();
    EXPECT_EQ(admin.listen, "127.0.0.1:7401");
    EXPECT_EQ(admin.host, "127.0.0.1");
    EXPECT_EQ(admin.port, 7401);
    EXPECT_EQ(admin.summarySeconds, 60);
    // The token file is resolved inside the config directory, beside the file itself.
    EXPECT_EQ(admin.tokenFile, std::string(TAK_SOURCE_DIR) + "/config/admin.token");
}

// The list of known keys is the one the reading code follows: every key it reads is on the list
// and every key on the list is read, so that no key can be added to one and not the other.
TEST(TakGlobalInfoManagerTest, TheKnownKeysAreExactlyTheKeysRead) {
    // readFrom is run through a reader on a file in an empty directory, so every key it asks for
    // is recorded without a value being present.
    TakTempDir dir;
    TakConfigReader reader(dir.file("config.ini"));
    (void)TakGlobalInfoManager::readFrom(reader, dir.path().string());
    std::set<std::pair<std::string, std::string>> known;
    // Names are lowered before comparing because the reader matches without regard to case. A pair
    // listed twice, even in a different case, fails.
    for (const STConfigKey& k : TakGlobalInfoManager::knownKeys()) {
        auto const lower = [](std::string_view text) {
            std::string out(text);
            // The char goes through unsigned char because std::tolower is undefined for negative
            // values other than EOF.
            for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return out;
        };
        EXPECT_TRUE(known.emplace(lower(k.section), lower(k.key)).second)
            << "listed twice: [" << k.section << "] " << k.key;
    }
    // The reader's set of asked pairs must equal the lowered known list, in both directions.
    EXPECT_EQ(reader.asked(), known);
}

// An unknown section is reported with its line and the nearest known name, and none of its keys
// are read, so Database Port stays 3306. An unknown key is skipped too, so PORT stays 7300.
// Neither is counted as an error.
TEST(TakGlobalInfoManagerTest, AMisspeltNameIsReportedAndItsSettingKeepsTheDefault) {
    TakTempDir dir;
    dir.writeFile("config/config.ini", "[Databse]\nPort = 13306\n[IPInfo]\nProt = 7301\n");
    std::vector<STConfigError> unknown;
    std::vector<STConfigError> const errors =
        config().loadConfigFrom(dir.path().string(), &unknown);
    EXPECT_TRUE(errors.empty()) << errors[0].describe();
    std::string const file = dir.path().string() + "/config/config.ini";
    std::vector<std::string> described;
    for (const auto& u : unknown) described.push_back(u.describe());
    EXPECT_EQ(described,
              (std::vector<std::string>{
                  file + ": line 2: unknown section [Databse] (did you mean [Database]?): its keys "
                         "are not read",
                  file + ": line 4: unknown key [IPInfo] Prot (did you mean [IPInfo] PORT?): not "
                         "read"}));
    EXPECT_EQ(config().getDbSettings().port, 3306u);
    EXPECT_EQ(config().getPort(), "7300");
}
