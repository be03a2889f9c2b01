// comm-serd --check-config (-t): the configuration and the server key read as a start would,
// every problem reported, exit status 0 or 78, and nothing opened besides the two files. And a
// misspelt name at a normal start: a WARN naming the known name meant, and the daemon runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm-serd/protocol/TakKeyFile.h"
#include "support/TakDaemonProcess.h"
#include "support/TakTempDir.h"
#include "support/TakTestKeys.h"
#include "support/TakTestShell.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A listening socket on a free port of 127.0.0.1 whose pending connections the test can count:
// the database a check must not connect to.
class Listener {
public:
    // The socket is non-blocking so that accept in connected() returns at once when nothing is
    // queued. The zeroed address has port 0, so bind lets the kernel pick a free port, and
    // getsockname reads back which one it chose. If any step fails, m_port stays 0, and every test
    // asserts against that before going on.
    Listener() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_fd, 8) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            // getsockname gives the port in network byte order. ntohs turns it into the number
            // that is written into [Database] Port.
            m_port = ntohs(address.sin_port);
        }
    }
    // socket returns -1 on failure, so only a descriptor that was actually opened is closed.
    ~Listener() {
        if (m_fd >= 0) close(m_fd);
    }
    // Copying is deleted so that two objects never close the same descriptor.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return m_port; }
    // Whether a connection has arrived (and been taken from the queue).
    bool connected() {
        // On this non-blocking socket, accept fails straight away when the queue is empty. The
        // result is therefore a snapshot, not a wait. Each call removes one queued connection, so
        // a later call reports only connections that are still pending.
        int const fd = accept(m_fd, nullptr, nullptr);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

private:
    // Holds -1 when socket failed. The destructor and connected() both depend on that value.
    int m_fd;
    // Zero means the constructor did not finish binding and listening.
    int m_port = 0;
};

// An empty optional, or a status ended by a signal rather than an exit, maps to -1. That value can
// never equal the expected 0 or 78.
int exitStatus(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace

TEST(CheckConfigTest, ReportsEveryProblemAndOpensNothing) {
    // Missing writes no scert.dat at all. Garbage writes text that is not a key. OtherPassPhrase
    // writes a real key sealed under a different pass phrase.
    enum class Key { Good, Missing, Garbage, OtherPassPhrase };
    struct Case {
        const char* name;
        std::string lines;  // config.ini before the test support adds its ports and directories
        Key key;
        // The admin token file admin.token beside config.ini, when not empty (a "mode content"
        // pair: "0640 token\n").
        std::string token;
        bool shortForm;  // -t -c DIR instead of --check-config in the working dir
        int status;      // the exit status
        // Standard error, each line after "comm-serd: configuration error: "; CONFIG, KEY and
        // TOKEN stand for the paths of config.ini, scert.dat and admin.token.
        std::vector<std::string> says;
    };
    // These fragments are shared by several expected messages, so each case only spells out its
    // varying part.
    std::string const valueTail = ": expected a whole number from ";
    std::string const lineTail =
        " is neither \"[section]\" nor \"key = value\" (comment lines start with \";\" or \"#\")";
    std::string const tokenKey = "[Admin]\nTokenFile = admin.token\n";
    std::string const tokenTail = ": TOKEN";
    std::string const tokenProblem = "the admin token file ([Admin] TokenFile) cannot be used (";
    // Standard error is compared as one whole string, so the order of each case's says entries is
    // part of what is checked.
    const std::vector<Case> cases = {
        {"good",
         "; the sample's keys, some spelt in another case\n[limits]\ndevicelimit = 10\n",
         Key::Good,
         "",
         false,
         0,
         {}},
        {"good, short form", "", Key::Good, "", true, 0, {}},
        {"bad values and lines, every one",
         "[Limits]\nDeviceLimit = lots\nnot a setting\n[Rpc]\nMaxConnections = 0\n[Log\n",
         Key::Good,
         "",
         false,
         78,
         {"CONFIG: line 3" + lineTail, "CONFIG: line 6" + lineTail,
          "CONFIG: [Rpc] MaxConnections = \"0\"" + valueTail + "1 to 1024",
          "CONFIG: [Limits] DeviceLimit = \"lots\"" + valueTail + "0 to 1073741824"}},
        {"misspelt section and key",
         "[Databse]\nPort = 13306\n[Rpc]\nProt = 7400\n",
         Key::Good,
         "",
         false,
         78,
         {"CONFIG: line 2: unknown section [Databse] (did you mean [Database]?): its keys are not "
          "read",
          "CONFIG: line 4: unknown key [Rpc] Prot (did you mean [Rpc] Port?): not read"}},
        {"no key file",
         "",
         Key::Missing,
         "",
         false,
         78,
         {"the server key file cannot be used (no file): KEY: agents cannot complete the key "
          "exchange"}},
        {"a key file that is no key",
         "",
         Key::Garbage,
         "",
         true,
         78,
         {"the server key file cannot be used (malformed): KEY: agents cannot complete the key "
          "exchange"}},
        {"a key of another pass phrase",
         "",
         Key::OtherPassPhrase,
         "",
         false,
         78,
         {"the server key file cannot be used (wrong pass phrase or damaged): KEY: agents cannot "
          "complete the key exchange"}},
        {"all at once",
         "[Limits]\nDeviceLimit = -1\n[Spool]\nMaxByte = 1\n",
         Key::Missing,
         "",
         false,
         78,
         {"CONFIG: [Limits] DeviceLimit = \"-1\"" + valueTail + "0 to 1073741824",
          "CONFIG: line 4: unknown key [Spool] MaxByte (did you mean [Spool] MaxBytes?): not read",
          "the server key file cannot be used (no file): KEY: agents cannot complete the key "
          "exchange"}},
        {"a good token file", tokenKey, Key::Good, "0640 0123abcd\n", false, 0, {}},
        {"a token file of the short form", tokenKey, Key::Good, "0600 0123abcd", true, 0, {}},
        {"an empty token file",
         tokenKey,
         Key::Good,
         "0640 \n",
         false,
         78,
         {tokenProblem + "empty)" + tokenTail}},
        {"a token file others may read",
         tokenKey,
         Key::Good,
         "0644 0123abcd\n",
         true,
         78,
         {tokenProblem + "other users may read or write it, mode 0644: chmod o-rw)" + tokenTail}},
        {"no token file",
         tokenKey,
         Key::Good,
         "",
         false,
         78,
         {tokenProblem + "No such file or directory)" + tokenTail}},
        {"a token file and a key file, both unusable",
         tokenKey,
         Key::Missing,
         "0640 two words\n",
         false,
         78,
         {"the server key file cannot be used (no file): KEY: agents cannot complete the "
          "key exchange",
          tokenProblem +
              "not one word of visible ASCII characters: white space, a second line or a "
              "control character within it)" +
              tokenTail}},
    };
    // One listener serves every case. Its port goes into each configuration, so any database
    // connection a check makes lands here and shows up in connected().
    Listener database;
    ASSERT_NE(database.port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory. In the short form this directory is the one passed as
        // the configuration directory.
        TakTempDir own("tak-check-config");
        TakDaemonProcess::Options options;
        options.config.push_back({"Database", "Port", std::to_string(database.port())});
        if (c.shortForm) {
            options.configDir = own.path();
            options.arguments = {"-t"};
        } else {
            options.arguments = {"--check-config"};
        }
        TakDaemonProcess daemon(options);
        // As the daemon names it: --config made absolute, or its working directory's config/.
        fs::path const dir = c.shortForm ? own.path() : fs::canonical(daemon.workDir()) / "config";
        // config.ini always receives the case's lines, even when they are empty, so every case has
        // a configuration file.
        TakTestShell::writeFile((dir / "config.ini").string(), c.lines);
        std::string const keyPath = (dir / "scert.dat").string();
        if (c.key == Key::Good) {
            fs::copy_file(takTestKeys().keyFile, keyPath);
        } else if (c.key == Key::Garbage) {
            TakTestShell::writeFile(keyPath, "not a key\n");
        } else if (c.key == Key::OtherPassPhrase) {
            // The key is valid but sealed under "another pass", so reading it with the daemon's
            // pass phrase fails. The expected reason for this case is "wrong pass phrase or
            // damaged".
            ASSERT_TRUE(TakKeyFile::write(keyPath, TakSm2Key::generate(), "another pass", 1024));
        }
        std::string const tokenPath = (dir / "admin.token").string();
        if (!c.token.empty()) {
            // For "0640 0123abcd\n", substr(5) skips the four mode digits and the space, so the
            // file holds "0123abcd\n". substr(0, 4) gives "0640", which base 8 turns into 416:
            // owner read and write, group read. The mode is set after writing, so creating the
            // file does not decide it.
            TakTestShell::writeFile(tokenPath, c.token.substr(5));
            fs::permissions(tokenPath,
                            static_cast<fs::perms>(std::stoi(c.token.substr(0, 4), nullptr, 8)));
        }
        // Every file is in place before the process starts, because a check reads each one only
        // once.
        ASSERT_TRUE(daemon.start());
        int const status = exitStatus(daemon.waitForExit(30s));
        EXPECT_EQ(status, c.status);

        std::string const errors = daemon.standardError();
        std::string expected;
        // The line is taken by value so that replacing the placeholders leaves the case table
        // untouched. Only the first occurrence of each placeholder is replaced, and each expected
        // line holds at most one of each.
        for (std::string line : c.says) {
            for (auto const& [name, path] :
                 {std::pair<std::string, std::string>{"CONFIG", (dir / "config.ini").string()},
                  {"KEY", keyPath},
                  {"TOKEN", tokenPath}}) {
                if (size_t const at = line.find(name); at != std::string::npos) {
                    line.replace(at, name.size(), path);
                }
            }
            expected += "comm-serd: configuration error: " + line + "\n";
        }
        EXPECT_EQ(errors, expected);
        std::string const out = daemon.standardOutput();
        // A passing check prints one line naming the configuration and the key, plus the admin
        // token only when the case wrote a token file. A failing check prints nothing on standard
        // output.
        if (c.status == 0) {
            EXPECT_EQ(out, "comm-serd: configuration OK: " + (dir / "config.ini").string() +
                               ", server key " + keyPath +
                               (c.token.empty() ? "" : ", admin token " + tokenPath) + "\n");
        } else {
            EXPECT_EQ(out, "");
        }
        // Nothing opened: no log directory, no spool, no database connection.
        EXPECT_FALSE(fs::exists(daemon.logDir()));
        EXPECT_FALSE(fs::exists(daemon.spoolDir()));
        // A connection from an earlier case would still be queued and would make this call true.
        // Each call drains at most one connection.
        EXPECT_FALSE(database.connected());
    }
}

// A start refuses a token file it cannot use as it refuses a bad value: status 78, the problem
// on standard error, nothing opened.
TEST(CheckConfigTest, AStartWithATokenFileItCannotUseStopsBeforeAnythingOpens) {
    struct Case {
        const char* name;
        std::string token;  // "MODE content" as above; empty: no file
        std::string reason;
    };
    Listener database;
    ASSERT_NE(database.port(), 0);
    // "0640 \n\n" leaves just "\n\n" as the file's content, which still counts as empty. "0604"
    // lets other users read the file.
    for (const Case& c : std::vector<Case>{
             {"empty", "0640 \n\n", "empty"},
             {"readable by others", "0604 0123abcd\n",
              "other users may read or write it, mode "
              "0604: chmod o-rw"},
             {"missing", "", "No such file or directory"},
         }) {
        SCOPED_TRACE(c.name);
        TakDaemonProcess::Options options;
        // A good key is supplied here, so the token file is the only problem the start can meet.
        options.keyFile = takTestKeys().keyFile;
        options.config = {{"Database", "Port", std::to_string(database.port())},
                          {"Admin", "TokenFile", "admin.token"}};
        TakDaemonProcess daemon(options);
        // TokenFile is given as the relative name admin.token. It is expected to resolve beside
        // config.ini in the working directory's config/.
        std::string const tokenPath =
            (fs::canonical(daemon.workDir()) / "config" / "admin.token").string();
        if (!c.token.empty()) {
            TakTestShell::writeFile(tokenPath, c.token.substr(5));
            fs::permissions(tokenPath,
                            static_cast<fs::perms>(std::stoi(c.token.substr(0, 4), nullptr, 8)));
        }
        ASSERT_TRUE(daemon.start());
        // A full start, not just a check, must stop with 78 before it opens the log, the spool or
        // the database.
        EXPECT_EQ(exitStatus(daemon.waitForExit(30s)), 78);
        EXPECT_EQ(daemon.standardError(),
                  "comm-serd: configuration error: the admin token file ([Admin] TokenFile) "
                  "cannot be used (" +
                      c.reason + "): " + tokenPath + "\n");
        EXPECT_FALSE(fs::exists(daemon.logDir()));
        EXPECT_FALSE(fs::exists(daemon.spoolDir()));
        EXPECT_FALSE(database.connected());
    }
}

// No config.ini is written; only scert.dat goes into the directory passed with --config.
TEST(CheckConfigTest, WithoutAConfigurationFileEveryKeyHasItsDefault) {
    TakTempDir dir("tak-check-config");
    fs::copy_file(takTestKeys().keyFile, dir.path() / "scert.dat");
    std::string out;
    int const status =
        TakTestShell::run(TakDaemonProcess::daemonPath().string() + " --check-config --config " +
                              TakTestShell::quote(dir.path().string()),
                          out, true);
    // The captured output is printed only if the assertion fails, to show why.
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "comm-serd: configuration OK: " + dir.file("config.ini") +
                       " (none: every key has its default), server key " + dir.file("scert.dat") +
                       "\n");
}

// At a normal start the same names are only a WARN each: the daemon runs, with the setting that
// was meant left at its default.
TEST(CheckConfigTest, AMisspeltNameIsAWarningAtStartAndTheDaemonRuns) {
    TakDaemonProcess::Options options;
    options.keyFile = takTestKeys().keyFile;
    // DeviceLimt is one letter away from DeviceLimit, which gives the daemon a known name to
    // suggest.
    options.config = {{"Limits", "DeviceLimt", "5"}};
    TakDaemonProcess daemon(options);
    ASSERT_TRUE(daemon.start());
    // The rpc listener's line appears only after configuration has been read and accepted. At that
    // point any warning about the name is already in the log.
    ASSERT_TRUE(daemon.waitForLog("rpc server listen on port:")) << daemon.standardError();
    std::string const log = daemon.logText();
    size_t const warn = log.find("[WARN]");
    ASSERT_NE(warn, std::string::npos) << log;
    std::string const file = (fs::canonical(daemon.workDir()) / "config" / "config.ini").string();
    // The search starts at the first [WARN], so the text it looks for must come after that tag.
    // The leading newline means the text begins a line of its own.
    EXPECT_NE(
        log.find("\nconfiguration name not known, its setting is not read: " + file + ": line ",
                 warn),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(": unknown key [Limits] DeviceLimt (did you mean [Limits] DeviceLimit?): "
                       "not read"),
              std::string::npos)
        << log;
    EXPECT_TRUE(daemon.running());
    // SIGTERM is a normal shutdown. An exit status of 0 shows the misspelt name left the daemon
    // fully working.
    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    EXPECT_EQ(exitStatus(daemon.waitForExit(30s)), 0) << daemon.standardError();
}
