// The console port with TLS ([Rpc] TlsCert, TlsKey, TlsClientCa) against the built daemon: a
// console with a good certificate makes every call; a console without one, with one of another
// CA or an expired one, a plain Thrift console and one that sends nothing are each refused at
// the handshake (a WARN naming the peer and the reason, a count by reason), and the daemon goes
// on serving. Every call leaves an audit line naming the client certificate, every refusal one
// naming its reason. Files that cannot be used stop the start and fail --check-config.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifyService.h"
#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakTempDir.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestShell.h"
#include "support/TakTestSocket.h"
#include "support/TakTestTls.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tak::rpc::notify::ERpcReturnValue;

namespace {

const std::string kConsole = std::string(TAK_BIN_DIR) + "/tak-console";

std::string contains(const std::string& text, const std::string& piece) {
    return text.find(piece) == std::string::npos ? "missing \"" + piece + "\" in: " + text : "";
}

// The audit lines of peer, each cut to what follows its time and precedes its duration.
std::vector<std::string> auditOf(const TakDaemonProcess& daemon, const std::string& peer) {
    std::vector<std::string> found;
    std::string const from = ",\"peer\":\"" + peer + "\",";
    for (const std::string& line : daemon.auditLines()) {
        size_t const start = line.find(from);
        size_t const end = line.rfind(",\"micros\":");
        if (start != std::string::npos && end != std::string::npos) {
            found.push_back(line.substr(start + 1, end - start - 1));
        }
    }
    return found;
}

// One daemon with TLS on for the whole suite: its files, and a call time-out of 2 s that also
// bounds the handshake.
class ConsoleTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TakTempDir>("tak-console-tls");
        s_tls = std::make_unique<TakTestTls>(s_dir->path());
        if (!s_tls->ok()) return;
        auto config = s_tls->daemonConfig();
        config.push_back({"Rpc", "CallTimeoutSeconds", "2"});
        config.push_back({"Log", "Level", "DEBUG"});
        s_daemon = takStartDaemon(config);
    }
    static void TearDownTestSuite() {
        s_daemon.reset();
        s_tls.reset();
        s_dir.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(s_tls && s_tls->ok()) << (s_tls ? s_tls->error() : "");
        ASSERT_TRUE(s_daemon);
    }

    static TakTestConsole::STTls goodConsole() {
        return {s_tls->file("console.crt"), s_tls->file("console.key"), s_tls->file("ca.crt")};
    }
    static double refused(const std::string& reason) {
        return takMetric(*s_daemon, "commserd_console_tls_refused_total{reason=\"" + reason + "\"}")
            .value_or(-1);
    }

    // The three calls of a console; none of the hosts is connected, so the daemon answers from
    // what it has: no host figures, an approval of an unknown device refused.
    static void callEveryMethod(TakTestConsole& console) {
        console->notifyPolicy();
        tak::rpc::notify::STHostInfo info;
        console->getDeviceHostInfo(info, "nobody");
        EXPECT_TRUE(std::isnan(info.fMemoryUse));
        EXPECT_EQ(console->authDevice("nobody", true), ERpcReturnValue::rpcRet_authFailed);
    }

    static std::unique_ptr<TakTempDir> s_dir;
    static std::unique_ptr<TakTestTls> s_tls;
    static std::unique_ptr<TakDaemonProcess> s_daemon;
};
std::unique_ptr<TakTempDir> ConsoleTlsTest::s_dir;
std::unique_ptr<TakTestTls> ConsoleTlsTest::s_tls;
std::unique_ptr<TakDaemonProcess> ConsoleTlsTest::s_daemon;

TEST_F(ConsoleTlsTest, AConsoleWithAGoodCertificateMakesEveryCall) {
    for (auto const& [version, name] :
         {std::pair{TLS1_2_VERSION, "TLSv1.2"}, std::pair{TLS1_3_VERSION, "TLSv1.3"}}) {
        SCOPED_TRACE(name);
        double const accepted =
            takMetric(*s_daemon, "commserd_console_tls_accepted_total").value_or(-1);
        TakTestConsole::STTls tls = goodConsole();
        tls.maxVersion = version;
        TakTestConsole console(s_daemon->rpcPort(), tls);
        callEveryMethod(console);
        // Again on the same connection: it goes on between calls.
        callEveryMethod(console);
        EXPECT_EQ(takMetric(*s_daemon, "commserd_console_tls_accepted_total"), accepted + 1);
        // The connection knows the certificate's subject (and says it at DEBUG).
        ASSERT_TRUE(s_daemon->waitForLog("console TLS connection: " + console.peerName() + " "));
        EXPECT_EQ(
            contains(s_daemon->logText(),
                     "client certificate: CN=console,O=comm-serd console " + std::string(name)),
            "");
        // Each call's audit line names the certificate (the line is written before the reply).
        std::string const peer = "\"peer\":\"" + console.peerName() + "\",";
        std::string const client = ",\"client\":\"CN=console,O=comm-serd console\"";
        std::vector<std::string> const expected = {
            peer + R"("method":"notifyPolicy","mac":null,"auth":null,"result":"ok","reason":"")" +
                client,
            peer + R"("method":"getDeviceHostInfo","mac":"nobody","auth":null,)" +
                R"("result":"no_answer","reason":"")" + client,
            peer + R"("method":"authDevice","mac":"nobody","auth":true,)" +
                R"("result":"authFailed","reason":"")" + client};
        std::vector<std::string> twice = expected;
        twice.insert(twice.end(), expected.begin(), expected.end());
        EXPECT_EQ(auditOf(*s_daemon, console.peerName()), twice);
    }
}

TEST_F(ConsoleTlsTest, RefusedAtTheHandshakeAndTheDaemonGoesOn) {
    enum class EClient { NoCertificate, OtherCa, Expired, PlainThrift, Silent };
    struct Case {
        const char* name;
        EClient client;
        std::string reason;  // the label of commserd_console_tls_refused_total
        std::string says;    // the WARN, up to the peer
    };
    std::string const refusedText = "console TLS handshake refused, connection closed";
    const std::vector<Case> cases = {
        {"no client certificate", EClient::NoCertificate, "no_certificate", refusedText},
        {"a certificate of another CA", EClient::OtherCa, "untrusted_certificate", refusedText},
        {"an expired certificate", EClient::Expired, "expired_certificate", refusedText},
        {"a plain Thrift console", EClient::PlainThrift, "not_tls", refusedText},
        {"a console that sends nothing", EClient::Silent, "timeout",
         "console TLS handshake not complete within 2 s, connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double const before = refused(c.reason);
        std::string peer;
        if (c.client == EClient::Silent) {
            TakTestSocket socket;
            ASSERT_TRUE(socket.connect("127.0.0.1", s_daemon->rpcPort())) << socket.error();
            peer = socket.peerName();
            EXPECT_TRUE(socket.waitClosed(30s));
        } else {
            std::unique_ptr<TakTestConsole> console;
            if (c.client == EClient::PlainThrift) {
                console = std::make_unique<TakTestConsole>(s_daemon->rpcPort());
            } else {
                TakTestConsole::STTls tls = goodConsole();
                if (c.client == EClient::NoCertificate) tls.certificate = tls.key = "";
                if (c.client == EClient::OtherCa) {
                    tls.certificate = s_tls->file("other/console.crt");
                    tls.key = s_tls->file("other/console.key");
                }
                if (c.client == EClient::Expired) {
                    tls.certificate = s_tls->file("expired.crt");
                    tls.key = s_tls->file("expired.key");
                }
                console = std::make_unique<TakTestConsole>(s_daemon->rpcPort(), tls);
            }
            peer = console->peerName();
            EXPECT_ANY_THROW((*console)->notifyPolicy());
        }
        EXPECT_TRUE(s_daemon->waitForLog(c.says + ": " + peer + " "));
        EXPECT_EQ(refused(c.reason), before + 1);
        // One line in the audit file, written as the connection ends (after the WARN).
        std::string const line = "\"peer\":\"" + peer +
                                 R"(","method":"-","mac":null,"auth":null,"result":"refused",)" +
                                 R"("reason":"TLS handshake: )" + c.reason;
        std::vector<std::string> trail;
        EXPECT_TRUE(takEventually([&] {
            trail = auditOf(*s_daemon, peer);
            return !trail.empty();
        }));
        ASSERT_EQ(trail.size(), 1u);
        EXPECT_EQ(trail[0].substr(0, line.size()), line);
        EXPECT_EQ(trail[0].substr(trail[0].size() - 13), R"(,"client":"-")");

        // The next console is served.
        TakTestConsole good(s_daemon->rpcPort(), goodConsole());
        EXPECT_NO_THROW(good->notifyPolicy());
    }
}

// Inside TLS, a call that has started must arrive whole within the call time-out, as outside it:
// half a call, then nothing, and the daemon closes the connection.
TEST_F(ConsoleTlsTest, AStalledCallInsideTlsIsCut) {
    TakTestConsole console(s_daemon->rpcPort(), goodConsole());
    console->notifyPolicy();  // the handshake is done, and the connection idle
    std::string const half = TakTestConsole::notifyPolicyBytes().substr(0, 10);
    auto transport = console.protocol().getTransport();
    transport->write(reinterpret_cast<const uint8_t*>(half.data()),
                     static_cast<uint32_t>(half.size()));
    transport->flush();
    EXPECT_TRUE(s_daemon->waitForLog(
        "console call not complete within 2 s, connection closed: " + console.peerName() + " "));
}

TEST_F(ConsoleTlsTest, TakConsoleSpeaksTlsWithItsCertificate) {
    std::string const port = " --port " + std::to_string(s_daemon->rpcPort()) + " ";
    auto const tlsOptions = [](const std::string& certificate, const std::string& key) {
        return " --tls-cert " + TakTestShell::quote(certificate) + " --tls-key " +
               TakTestShell::quote(key) + " --tls-ca " +
               TakTestShell::quote(s_tls->file("ca.crt")) + " ";
    };
    std::string const good = tlsOptions(s_tls->file("console.crt"), s_tls->file("console.key"));
    std::string out;
    EXPECT_EQ(TakTestShell::run(kConsole + port + good + "notify", out, true), 0) << out;
    EXPECT_EQ(contains(out, "pending policies are being pushed"), "");
    EXPECT_EQ(TakTestShell::run(kConsole + port + good + "--json hostinfo nobody", out, true), 0)
        << out;
    EXPECT_EQ(contains(out, "\"answered\":false"), "");
    EXPECT_EQ(TakTestShell::run(kConsole + port + good + "auth nobody on", out, true), 1) << out;
    EXPECT_EQ(contains(out, "approval failed (rpcRet_authFailed)"), "");

    // Without TLS, or with another CA's certificate: refused.
    EXPECT_EQ(TakTestShell::run(kConsole + port + "notify", out, true), 3) << out;
    EXPECT_EQ(contains(out, "comm-serd does not answer at 127.0.0.1:"), "");
    std::string const other =
        tlsOptions(s_tls->file("other/console.crt"), s_tls->file("other/console.key"));
    EXPECT_EQ(TakTestShell::run(kConsole + port + other + "notify", out, true), 3) << out;
    // Half the TLS options: a usage error.
    EXPECT_EQ(TakTestShell::run(kConsole + port + " --tls-ca " +
                                    TakTestShell::quote(s_tls->file("ca.crt")) + " notify",
                                out, true),
              2)
        << out;
    EXPECT_EQ(contains(out, "--tls-cert, --tls-key and --tls-ca go together"), "");
}

// Files that cannot be used: the start stops with status 78 before it opens anything, and
// --check-config says the same.
TEST(ConsoleTlsFilesTest, UnusableFilesAreAConfigurationError) {
    TakTempDir dir("tak-console-tls-files");
    TakTestTls tls(dir.path());
    ASSERT_TRUE(tls.ok()) << tls.error();
    struct Case {
        const char* name;
        std::vector<TakDaemonProcess::ConfigValue> config;
        std::string says;  // on standard error, after "comm-serd: configuration error: "
    };
    const std::vector<Case> cases = {
        {"the key missing",
         {{"Rpc", "TlsCert", tls.file("server.crt")}, {"Rpc", "TlsClientCa", tls.file("ca.crt")}},
         "[Rpc] TlsKey = \"\": not set, but TlsCert, TlsKey and TlsClientCa go together"},
        {"a file that is not there",
         {{"Rpc", "TlsCert", tls.file("nothing.crt")},
          {"Rpc", "TlsKey", tls.file("server.key")},
          {"Rpc", "TlsClientCa", tls.file("ca.crt")}},
         "console TLS cannot be set up: [Rpc] TlsCert " + tls.file("nothing.crt") +
             " cannot be read: No such file or directory"},
        {"a key that is not the certificate's",
         {{"Rpc", "TlsCert", tls.file("server.crt")},
          {"Rpc", "TlsKey", tls.file("other/server.key")},
          {"Rpc", "TlsClientCa", tls.file("ca.crt")}},
         "console TLS cannot be set up: [Rpc] TlsKey " + tls.file("other/server.key") +
             " is not the key of the certificate [Rpc] TlsCert " + tls.file("server.crt")},
        {"a CA file that holds no certificate",
         {{"Rpc", "TlsCert", tls.file("server.crt")},
          {"Rpc", "TlsKey", tls.file("server.key")},
          {"Rpc", "TlsClientCa", tls.file("server.key")}},
         "console TLS cannot be set up: [Rpc] TlsClientCa " + tls.file("server.key") +
             " holds no usable PEM certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool const check : {false, true}) {
            TakDaemonProcess::Options options;
            options.config = c.config;
            if (check) options.arguments = {"--check-config"};
            TakDaemonProcess daemon(options);
            ASSERT_TRUE(daemon.start());
            std::optional<int> const status = daemon.waitForExit(30s);
            ASSERT_TRUE(status && WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), 78);
            EXPECT_EQ(contains(daemon.standardError(), c.says), "");
            EXPECT_FALSE(fs::exists(daemon.logDir()));
        }
    }
}

}  // namespace
