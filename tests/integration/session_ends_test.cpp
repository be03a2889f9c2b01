// How agent sessions end, as an operator sees it in /metrics: every way a real daemon closes a
// session moves its reason in commserd_session_closes_total, and every way a key exchange fails
// moves its cause in commserd_handshake_failures_total, once; the latency histograms move with
// traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tak.EncAndDec.pb.h"
#include "agent/TakAgentClient.h"
#include "agent/TakAgentProtocol.h"
#include "comm-serd/protocol/TakFrameCodec.h"
#include "comm-serd/protocol/TakSm2Key.h"
#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakTestAgents.h"
#include "support/TakTestConsole.h"
#include "support/TakTestDb.h"

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

class SessionEndsTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        ASSERT_TRUE(sec.connected()) << sec.error();
        ASSERT_TRUE(sec.truncate({"asset_auth_record"})) << sec.error();
        // Each test gets a daemon of its own, started after the registry is emptied.
        // HandshakeSeconds and FrameSeconds of one second let the two timeout cases below close
        // well inside their 10 000 ms waits.
        daemon =
            takStartDaemon({{"Limits", "HandshakeSeconds", "1"}, {"Limits", "FrameSeconds", "1"}});
        ASSERT_TRUE(daemon);
    }

    std::optional<double> metric(const std::string& series) { return takMetric(*daemon, series); }
    double closes(const std::string& reason) {
        // An absent series reads as -1, not 0. So a reason the daemon never exports fails the
        // ASSERT_GE in the case loop instead of passing as a zero count.
        return metric("commserd_session_closes_total{reason=\"" + reason + "\"}").value_or(-1);
    }
    double failures(const std::string& reason) {
        return metric("commserd_handshake_failures_total{reason=\"" + reason + "\"}").value_or(-1);
    }
    double allFailures() {
        double sum = 0;
        // A cause with no series adds -1 here. It does so on both sides of the before-and-after
        // comparison, so the difference still shows whether exactly one failure was counted.
        for (const char* r : {"timeout", "bad_answer", "no_key_offer", "malformed", "peer_gone"}) {
            sum += failures(r);
        }
        return sum;
    }

    // A connection that has read the key offer and not answered it.
    std::unique_ptr<TakAgentClient> offered(MessageData* offer = nullptr) {
        // The client connects without taking part in the exchange, so the first frame it reads is
        // the daemon's key offer. The connection is handed back with the offer unanswered.
        auto a = std::make_unique<TakAgentClient>();
        EXPECT_TRUE(a->connect("127.0.0.1", daemon->agentPort()));
        MessageData received;
        EXPECT_TRUE(a->receive(received));
        if (offer) *offer = received;
        return a;
    }

    bool online(const std::string& mac) {
        return sec.number("select count(*) from asset_auth_record where macAddr = '" + mac +
                          "' and onlineState = 1") == 1;
    }

    TakTestDb sec{"security_dev"};
    std::unique_ptr<TakDaemonProcess> daemon;
};

TEST_F(SessionEndsTest, EveryEndIsCountedByItsReasonAndEveryFailedExchangeByItsCause) {
    struct Case {
        const char* name;
        std::function<void(SessionEndsTest&)> act;  // returns once the daemon has its part
        const char* close;                          // the reason counted
        const char* failure;                        // the key exchange's cause, or none
    };
    // The cases share one daemon, so each one is checked by the change in its counters rather than
    // by their absolute values.
    const Case cases[] = {
        {"leaves after the offer", [](SessionEndsTest& t) { t.offered()->close(); }, "peer_closed",
         "peer_gone"},
        {"never answers the offer",
         [](SessionEndsTest& t) { EXPECT_TRUE(t.offered()->waitClosed(10000)); },
         "handshake_timeout", "timeout"},
        {"answers with a frame that is no key answer, then leaves",
         [](SessionEndsTest& t) {
             auto a = t.offered();
             // The frame's body does not parse as an envelope. The failure is counted as
             // malformed, while the close is counted as peer_closed because the client then hangs
             // up.
             ASSERT_TRUE(a->sendRaw(TakFrameCodec::buildFrame("not an envelope at all")));
             a->close();
         },
         "peer_closed", "malformed"},
        {"answers to another key (an agent with another server key), then leaves",
         [](SessionEndsTest& t) {
             MessageData offer;
             auto a = t.offered(&offer);
             // The same offer, but for a key the daemon does not hold.
             auto business = TakAgentClient::businessOf(offer);
             Tak::EncAndDec::PubKeyInfo info;
             ASSERT_TRUE(info.ParseFromString(business.moduledata().commanddata()));
             // A freshly generated point replaces the offered public key. The answer is then built
             // for a key the daemon does not hold, and the daemon counts it as bad_answer.
             TakSm2Key::Point other{};
             ASSERT_TRUE(TakSm2Key::generate().publicPoint(other));
             info.set_bypubkey(std::string(other.begin(), other.end()));
             business.mutable_moduledata()->set_commanddata(info.SerializeAsString());
             offer.set_bybusinessdata(business.SerializeAsString());
             TakAgentProtocol protocol;  // checks no signature
             std::string answer;
             ASSERT_TRUE(protocol.takeOffer(offer, answer));
             ASSERT_TRUE(a->sendRaw(answer));
             a->close();
         },
         "peer_closed", "bad_answer"},
        {"announces a frame too large before the exchange",
         [](SessionEndsTest& t) {
             auto a = t.offered();
             // The header claims a body length of 0xFFFFFFFF. Every byte is 0xff, so host byte
             // order does not matter. The daemon closes the session before the exchange finishes,
             // and the cause is counted as malformed.
             std::string header(TakFrameCodec::kHeaderSize, '\0');
             uint32_t const huge = 0xFFFFFFFFu;
             std::memcpy(header.data(), &huge, 4);
             ASSERT_TRUE(a->sendRaw(header));
             EXPECT_TRUE(a->waitClosed(5000));
         },
         "frame_too_large", "malformed"},
        {"leaves a frame incomplete after the exchange",
         [](SessionEndsTest& t) {
             auto a = takConnectedAgent(*t.daemon);
             std::string const frame = TakFrameCodec::buildFrame(std::string(100, 'x'));
             // Only the first part of the 100-byte frame is sent. The daemon waits for the
             // remaining 50 bytes until FrameSeconds runs out. The exchange had already succeeded,
             // so no handshake cause moves.
             ASSERT_TRUE(a->sendRaw(frame.substr(0, frame.size() - 50)));
             EXPECT_TRUE(a->waitClosed(10000));
         },
         "frame_timeout", nullptr},
        {"registers a device the console revoked",
         [](SessionEndsTest& t) {
             // The device is stored with authState 0, so it is already revoked. Its registration
             // is refused and the session is closed with the reason refused.
             ASSERT_TRUE(t.sec.exec(
                 "insert into asset_auth_record (id, create_time, update_time, macAddr, "
                 "hostName, onlineState, authState) values ('revoked-1', '2001-01-01 00:00:00', "
                 "'2001-01-01 00:00:00', 'aa:00:00:00:e0:01', 'old', 0, 0)"))
                 << t.sec.error();
             auto a = takConnectedAgent(*t.daemon);
             ASSERT_NE(a->sendDeviceInfo("aa:00:00:00:e0:01"), 0u);
             EXPECT_TRUE(a->waitClosed(10000));
         },
         "refused", nullptr},
        {"is revoked by the console",
         [](SessionEndsTest& t) {
             auto a = takConnectedAgent(*t.daemon);
             ASSERT_NE(a->sendDeviceInfo("aa:00:00:00:e0:02"), 0u);
             ASSERT_TRUE(takEventually([&] { return t.online("aa:00:00:00:e0:02"); }));
             // The console's authDevice call with false revokes the device while its session is
             // online. The daemon must then close that live session with the reason revoked.
             TakTestConsole console(t.daemon->rpcPort());
             EXPECT_EQ(console->authDevice("aa:00:00:00:e0:02", false),
                       tak::rpc::notify::ERpcReturnValue::rpcRet_succeed);
             EXPECT_TRUE(a->waitClosed(10000));
         },
         "revoked", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are read before the case runs. One extra close or failure left by an
        // earlier case would shift the expected value by one.
        double const closedBefore = closes(c.close);
        double const failedBefore = c.failure ? failures(c.failure) : 0;
        double const allFailedBefore = allFailures();
        ASSERT_GE(closedBefore, 0) << "no series for " << c.close;
        c.act(*this);
        // The count follows the close on the daemon's loop.
        EXPECT_TRUE(takEventually([&] { return closes(c.close) == closedBefore + 1; }))
            << closes(c.close);
        if (c.failure) {
            // Failure counts are checked right away, without waiting. They are assumed to have
            // moved by the time the close count is seen to change.
            EXPECT_EQ(failures(c.failure), failedBefore + 1);
            EXPECT_EQ(allFailures(), allFailedBefore + 1) << "counted under another cause too";
        } else {
            EXPECT_EQ(allFailures(), allFailedBefore) << "a session that had its key exchange";
        }
    }
}

TEST_F(SessionEndsTest, TheLatencyHistogramsMoveWithTraffic) {
    // The registration and upload below feed the handshake, registration and upload-answer
    // histograms. They also feed the database task histograms of both databases.
    auto a = takConnectedAgent(*daemon);
    ASSERT_NE(a->sendDeviceInfo("aa:00:00:00:e1:01"), 0u);
    ASSERT_TRUE(takEventually([&] { return online("aa:00:00:00:e1:01"); }));
    uint32_t const seq =
        a->sendAuditUpload(Tak::PolicyNotify::auditUpType_kernelInfo, "aa:00:00:00:e1:01",
                           TakAgentClient::systemLogData({{"1700000000", "a", "b", "c", "d"}}));
    ASSERT_NE(seq, 0u);
    // The upload's answer, after its receipt.
    MessageData answer;
    // receiveNonAck passes over the upload's receipt and returns its answer. The answer is what
    // completes the commserd_upload_answer_seconds observation.
    ASSERT_TRUE(a->receiveNonAck(answer));
    TakTestConsole console(daemon->rpcPort());
    // This call feeds the console call histogram, under the label method="notifyPolicy".
    console->notifyPolicy();
    for (const char* series :
         {"commserd_handshake_duration_seconds_count", "commserd_registration_seconds_count",
          "commserd_handshake_registration_seconds_count", "commserd_upload_answer_seconds_count",
          "commserd_db_task_seconds_count{database=\"security_dev\"}",
          "commserd_db_task_seconds_count{database=\"auditEvent_dev\"}",
          "commserd_console_call_duration_seconds_count{method=\"notifyPolicy\"}"}) {
        SCOPED_TRACE(series);
        // Each series is polled because observations are recorded on the daemon's side after the
        // client has its reply.
        EXPECT_TRUE(takEventually([&] { return metric(series).value_or(0) >= 1; }));
    }
    // The buckets are cumulative and end with every observation.
    EXPECT_EQ(metric("commserd_handshake_duration_seconds_bucket{le=\"+Inf\"}"),
              metric("commserd_handshake_duration_seconds_count"));
    // The build info gauge is 1 under the label holding the version this test was built with. A
    // daemon of another version has no such series, and the comparison fails.
    EXPECT_EQ(metric("commserd_build_info{version=\"" + std::string(TAK_PROJECT_VERSION) + "\"}"),
              1);
    // These two process series must be non-zero to show that the daemon's process figures are
    // being exported.
    EXPECT_GT(metric("process_resident_memory_bytes").value_or(0), 0);
    EXPECT_GT(metric("process_open_fds").value_or(0), 0);
}

}  // namespace
