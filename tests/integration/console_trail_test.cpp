// Who may reach the console's service, and what it keeps of each call, against the built daemon:
// [Rpc] AllowFrom closes connections from other addresses at their accept; every call, and every
// connection refused at its accept, leaves one line in the audit file and (calls) one INFO
// record, and is counted in /metrics.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Tak.Business.pb.h"
#include "agent/TakAgentClient.h"
#include "notifyService.h"
#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestDb.h"
#include "support/TakTestSocket.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, which linesOf turns into no lines.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits on '\n' and drops the newlines, so "a\nb\n" gives {"a", "b"}; empty text gives no lines
// and passes the check below.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // With "a\nb" the loop stops at start 2 while the size is 3, so the unterminated "b" is
    // dropped and this expectation fails.
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return lines;
}

fs::path auditFile(const TakDaemonProcess& daemon) { return daemon.logDir() / "audit.log"; }

std::vector<std::string> auditLines(const TakDaemonProcess& daemon) {
    return linesOf(readAll(auditFile(daemon)));
}

// A line's fields after its time and before its duration, which the test cannot know: the line
// must have both, in their form.
std::string fieldsOf(const std::string& line) {
    // Static, so the pattern is built once; group 1 is everything between the microsecond UTC time
    // and the final micros field.
    static const std::regex form(
        R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z",(.*),"micros":\d+\}$)");
    std::smatch match;
    // The prefix makes any comparison with an expected fields string fail, and the message shows
    // the whole line.
    if (!std::regex_match(line, match, form)) return "malformed: " + line;
    return match[1];
}

// mac and auth are passed as raw JSON (null, true, false or an already quoted string), so callers
// add their own quotes; client is always "-" because these consoles use no TLS.
std::string fields(const std::string& peer, const std::string& method, const std::string& mac,
                   const std::string& auth, const std::string& result,
                   const std::string& reason = "") {
    return "\"peer\":\"" + peer + "\",\"method\":\"" + method + "\",\"mac\":" + mac +
           ",\"auth\":" + auth + ",\"result\":\"" + result + "\",\"reason\":\"" + reason +
           "\",\"client\":\"-\"";
}

// A series that is not exported gives -1, so a check against 0 fails instead of passing.
double metric(const TakDaemonProcess& daemon, const std::string& series) {
    return takMetric(daemon, series).value_or(-1);
}

std::string calls(const std::string& method, const std::string& result) {
    return "commserd_console_calls_total{method=\"" + method + "\",result=\"" + result + "\"}";
}

}  // namespace

TEST(ConsoleTrailTest, AllowFromServesListedAddressesAndClosesOthersAtTheAccept) {
    auto daemon = takStartDaemon({{"Rpc", "AllowFrom", "127.0.0.1, 10.0.0.0/8"}});
    ASSERT_TRUE(daemon);
    int const port = daemon->rpcPort();
    TakTestConsole listed(port);
    listed->notifyPolicy();

    TakTestSocket other;
    ASSERT_TRUE(other.connect("127.0.0.1", port, 0, "127.0.0.2")) << other.error();
    EXPECT_TRUE(other.waitClosed(10s)) << "a console from 127.0.0.2 was not closed";
    EXPECT_TRUE(daemon->waitForLog(
        "console connection refused, its address is not in [Rpc] AllowFrom: " + other.peerName() +
        " "));
    EXPECT_EQ(metric(*daemon, "commserd_console_connections_refused_total{reason=\"allow_from\"}"),
              1);
    // Compared with 0 rather than left out: the series must be exported, and the refusal must be
    // counted only under allow_from.
    EXPECT_EQ(
        metric(*daemon, "commserd_console_connections_refused_total{reason=\"max_connections\"}"),
        0);

    // The listed console goes on; the refusal is a line of its own, after the call's.
    listed->notifyPolicy();
    // Order matters: the first call, then the refusal, then the second call, each appended as it
    // happened.
    std::vector<std::string> const lines = auditLines(*daemon);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fieldsOf(lines[0]), fields(listed.peerName(), "notifyPolicy", "null", "null", "ok"));
    EXPECT_EQ(fieldsOf(lines[1]),
              fields(other.peerName(), "-", "null", "null", "refused", "allow_from"));
    EXPECT_EQ(fieldsOf(lines[2]), fields(listed.peerName(), "notifyPolicy", "null", "null", "ok"));
    EXPECT_EQ(metric(*daemon, calls("notifyPolicy", "ok")), 2);
}

TEST(ConsoleTrailTest, AConnectionBeyondTheLimitIsCountedAndAuditedAsRefused) {
    // With a limit of 1, a second connection is over the limit as long as the first stays open.
    auto daemon = takStartDaemon({{"Rpc", "MaxConnections", "1"}});
    ASSERT_TRUE(daemon);
    TakTestConsole first(daemon->rpcPort());
    first->notifyPolicy();  // answered: open on the daemon's side

    TakTestSocket second;
    ASSERT_TRUE(second.connect("127.0.0.1", daemon->rpcPort())) << second.error();
    EXPECT_TRUE(second.waitClosed(10s));
    // Waited for after the close, so the log check does not race the refusal.
    ASSERT_TRUE(daemon->waitForLog("console connection refused, already 1 open"));
    EXPECT_EQ(
        metric(*daemon, "commserd_console_connections_refused_total{reason=\"max_connections\"}"),
        1);
    std::vector<std::string> const lines = auditLines(*daemon);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fieldsOf(lines[1]),
              fields(second.peerName(), "-", "null", "null", "refused", "max_connections"));
}

TEST(ConsoleTrailTest, EveryCallLeavesOneLineAndOneRecordWithWhatItNamedAndCameTo) {
    ASSERT_TRUE(TakTestDb::available()) << "TAK_TEST_DB_PORT is not set";
    TakTestDb db;
    ASSERT_TRUE(db.connected()) << db.error();
    // Emptied so the onlineState query below sees only the host registered by this test.
    ASSERT_TRUE(db.truncate({"asset_auth_record"}));
    auto daemon = takStartDaemon();
    ASSERT_TRUE(daemon);

    // A registered host, to revoke.
    std::string const mac = "dd:00:00:00:00:01";
    auto agent = takConnectedAgent(*daemon);
    // The returned sequence number must come back in the acknowledgement, which shows this message
    // was the one answered.
    uint32_t const seq = agent->sendDeviceInfo(mac);
    Tak::Business::MessageData ack;
    ASSERT_TRUE(agent->receive(ack));
    EXPECT_EQ(ack.nseqid(), seq);
    // The revoke below only succeeds once the host's row is online, so the test waits for the
    // database to show it.
    ASSERT_TRUE(takEventually(
        [&] {
            return db.number("select onlineState from asset_auth_record where macAddr = '" + mac +
                             "'") == 1;
        },
        5s, 20ms));

    TakTestConsole console(daemon->rpcPort());
    std::string const peer = console.peerName();
    struct Call {
        const char* what;
        std::function<void()> make;
        std::string line;    // its fields
        std::string record;  // the start of its INFO record after the peer
        std::string series;  // its count
    };
    // Each case has a different method and result pair, so every series count is expected to be
    // exactly 1; the quote case shows that the audit line escapes the quote as JSON, while the
    // INFO record prints it raw.
    std::vector<Call> const cases = {
        {"notifyPolicy", [&] { console->notifyPolicy(); },
         fields(peer, "notifyPolicy", "null", "null", "ok"),
         "method: notifyPolicy mac: - auth: - result: ok reason: - client: - micros: ",
         calls("notifyPolicy", "ok")},
        {"a host query no agent answers",
         [&] {
             tak::rpc::notify::STHostInfo info;
             console->getDeviceHostInfo(info, "no:such:host");
         },
         fields(peer, "getDeviceHostInfo", "\"no:such:host\"", "null", "no_answer"),
         "method: getDeviceHostInfo mac: no:such:host auth: - result: no_answer",
         calls("getDeviceHostInfo", "no_answer")},
        {"a revoke",
         [&] {
             // Succeeds because the host was registered above; the unknown MAC in the next case is
             // refused with authFailed.
             EXPECT_EQ(console->authDevice(mac, false),
                       tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
         },
         fields(peer, "authDevice", "\"" + mac + "\"", "false", "succeed"),
         "method: authDevice mac: " + mac + " auth: off result: succeed",
         calls("authDevice", "succeed")},
        {"an approval with a quote in the MAC", [&] { (void)console->authDevice("a\"b", true); },
         fields(peer, "authDevice", "\"a\\\"b\"", "true", "authFailed"),
         "method: authDevice mac: a\"b auth: on result: authFailed",
         calls("authDevice", "authFailed")},
    };
    // Running count of audit lines, since each case must add exactly one.
    size_t expected = 0;
    for (const Call& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Written before the reply left.
        std::vector<std::string> const lines = auditLines(*daemon);
        // Read straight away with no waiting, because the line is written before the reply; the
        // INFO record, in contrast, is waited for.
        ASSERT_EQ(lines.size(), ++expected);
        EXPECT_EQ(fieldsOf(lines.back()), c.line);
        EXPECT_TRUE(daemon->waitForLog("console call: peer: " + peer + " " + c.record));
        EXPECT_EQ(metric(*daemon, c.series), 1);
    }
    // A call of a method the service does not have is answered by the processor: refused.
    TakTestSocket raw;
    // A separate connection, so its peer name tells its audit line apart from the console's.
    ASSERT_TRUE(raw.connect("127.0.0.1", daemon->rpcPort())) << raw.error();
    // A hand-built call of a method the service lacks, with an empty argument struct; no reply is
    // read, so the log wait below is what orders the audit read.
    ASSERT_TRUE(raw.send(
        TakTestConsole::callBytes("dropAllHosts", 1, [](apache::thrift::protocol::TProtocol& p) {
            p.writeStructBegin("args");
            p.writeFieldStop();
            p.writeStructEnd();
        })));
    ASSERT_TRUE(daemon->waitForLog("console call: peer: " + raw.peerName() +
                                   " method: ? mac: - auth: - result: refused reason: no such "
                                   "method"));
    std::vector<std::string> const lines = auditLines(*daemon);
    // One more line than the cases: the refused unknown call.
    ASSERT_EQ(lines.size(), cases.size() + 1);
    EXPECT_EQ(fieldsOf(lines.back()),
              fields(raw.peerName(), "?", "null", "null", "refused", "no such method"));
    // The metric labels the unknown method "unknown", while the audit line and the INFO record use
    // "?".
    EXPECT_EQ(metric(*daemon, calls("unknown", "refused")), 1);
}

TEST(ConsoleTrailTest, SighupRollsTheAuditFileAndTheNextCallStartsANewOne) {
    auto daemon = takStartDaemon();
    ASSERT_TRUE(daemon);
    TakTestConsole console(daemon->rpcPort());
    console->notifyPolicy();
    ASSERT_EQ(auditLines(*daemon).size(), 1u);

    ASSERT_TRUE(daemon->sendSignal(SIGHUP));
    auto const rolled = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(daemon->logDir())) {
            // rfind with position 0 is a prefix test: only names that begin with "audit.log." are
            // counted.
            if (entry.path().filename().string().rfind("audit.log.", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    // Exactly one rolled file, holding the single line written before the signal.
    ASSERT_TRUE(takEventually([&] { return rolled().size() == 1; }, 10s, 10ms));
    EXPECT_EQ(linesOf(readAll(rolled().front())).size(), 1u);
    // The rolled name ends in an eight-digit and a six-digit group joined by an underscore.
    EXPECT_TRUE(std::regex_match(rolled().front().filename().string(),
                                 std::regex(R"(audit\.log\.\d{8}_\d{6})")));

    // After the roll, the call goes to a fresh audit.log, and the rolled file keeps its one line.
    console->notifyPolicy();
    EXPECT_EQ(auditLines(*daemon).size(), 1u);
    EXPECT_EQ(linesOf(readAll(rolled().front())).size(), 1u);
}
