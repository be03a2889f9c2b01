// Agent sessions over real TCP against the built daemon: the key exchange, receipts, answers to
// the server's own requests, dispatch errors, reassembly under any chunking, the output bound.
#include <sys/ioctl.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Tak.EncAndDec.pb.h"
#include "Tak.HostInfo.pb.h"
#include "agent/TakAgentClient.h"
#include "comm-serd/protocol/TakFrameCodec.h"
#include "comm-serd/protocol/TakKeyExchange.h"
#include "comm-serd/protocol/TakSmCrypto.h"
#include "notifyService.h"
#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakSanitizers.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override { startDaemon({}); }

    void startDaemon(std::vector<TakDaemonProcess::ConfigValue> config) {
        daemon = takStartDaemon(std::move(config));
        ASSERT_TRUE(daemon);
    }

    // A connected agent that has checked the offer and sent its key answer.
    std::unique_ptr<TakAgentClient> agent() { return takConnectedAgent(*daemon); }

    // An agent that has registered under mac, so that the console's calls find it.
    std::unique_ptr<TakAgentClient> registeredAgent(const std::string& mac) {
        auto a = agent();
        uint32_t const seq = a->sendDeviceInfo(mac);
        MessageData ack;
        EXPECT_TRUE(a->receive(ack));
        EXPECT_EQ(ack.nseqid(), seq);
        // The device service takes the MAC on a pool thread, after the receipt, and then queues
        // the registration: once the row is written, the session knows its MAC.
        if (TakTestDb::available()) {
            TakTestDb db;
            EXPECT_TRUE(takEventually([&] {
                return db.number("select onlineState from asset_auth_record where macAddr = '" +
                                 db.escape(mac) + "'") == 1;
            }));
        }
        return a;
    }

    // getDeviceHostInfo over the console's RPC, on a thread of its own.
    std::future<tak::rpc::notify::STHostInfo> hostInfoAsync(const std::string& mac) {
        int const port = daemon->rpcPort();
        return std::async(std::launch::async, [port, mac] {
            auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
            auto transport =
                std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
            auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
            tak::rpc::notify::notifyServiceClient client(protocol);
            transport->open();
            tak::rpc::notify::STHostInfo info;
            client.getDeviceHostInfo(info, mac);
            return info;
        });
    }

    std::unique_ptr<TakDaemonProcess> daemon;
};

TEST_F(SessionsTest, FirstFrameIsTheSignedKeyOffer) {
    TakAgentClient a;
    ASSERT_TRUE(a.connect("127.0.0.1", daemon->agentPort()));
    MessageData offer;
    ASSERT_TRUE(a.receive(offer));
    EXPECT_EQ(offer.ndatatype(), ComDefine::PackDataReq);
    EXPECT_EQ(offer.strfromuserid(), "takNetDevice");
    EXPECT_EQ(offer.strtosessionid(), "takNetDevice");
    EXPECT_EQ(offer.nseqid(), 1u);
    auto business = TakAgentClient::businessOf(offer);
    EXPECT_EQ(business.nmoduletype(), ComDefine::Module_Base);
    EXPECT_EQ(business.moduledata().ncommandid(), ComDefine::base_publicCertDown);
    Tak::EncAndDec::PubKeyInfo info;
    ASSERT_TRUE(info.ParseFromString(business.moduledata().commanddata()));
    EXPECT_EQ(info.bypubkey().size(), 64u);
    EXPECT_EQ(info.bypubkeysign().size(), 64u);
    EXPECT_TRUE(
        TakKeyExchange::verifyOffer(takTestKeys().point, info.bypubkey(), info.bypubkeysign()));
}

TEST_F(SessionsTest, PlainRequestBeforeTheKeyAnswerGetsNothing) {
    TakAgentClient a;
    ASSERT_TRUE(a.connect("127.0.0.1", daemon->agentPort()));
    MessageData offer;
    ASSERT_TRUE(a.receive(offer));
    // Still plain: a device registration is dropped without a receipt.
    ASSERT_NE(a.sendDeviceInfo("plain-mac"), 0u);
    MessageData nothing;
    EXPECT_FALSE(a.receive(nothing, 500));
    EXPECT_FALSE(a.peerClosed());
}

TEST_F(SessionsTest, APeerThatDoesNotCompleteTheKeyExchangeInTimeIsClosed) {
    daemon.reset();
    startDaemon({{"Limits", "HandshakeSeconds", "1"}});
    TakAgentClient silent;
    ASSERT_TRUE(silent.connect("127.0.0.1", daemon->agentPort()));
    MessageData offer;
    ASSERT_TRUE(silent.receive(offer));
    auto done = agent();  // completes its exchange at once
    EXPECT_TRUE(silent.waitClosed(5000));
    EXPECT_TRUE(
        daemon->waitForLog("key exchange not completed in time, closing: " + silent.localAddr()));
    // The agent that completed it is served after the deadline.
    uint32_t const seq = done->sendRequest(ComDefine::Module_Policy,
                                           ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    MessageData receipt;
    ASSERT_TRUE(done->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), seq);
}

TEST_F(SessionsTest, ConnectionsBeyondTheHandshakesInFlightGetTheirOffersInArrivalOrder) {
    daemon.reset();
    startDaemon({{"Limits", "HandshakesInFlight", "1"}});
    // Three connections in a known order (each known to the daemon before the next comes);
    // one place: the second and third wait for theirs.
    std::vector<std::unique_ptr<TakAgentClient>> agents;
    for (int i = 0; i < 3; ++i) {
        agents.push_back(std::make_unique<TakAgentClient>());
        agents.back()->setServerPoint(takTestKeys().point);
        ASSERT_TRUE(agents.back()->connect("127.0.0.1", daemon->agentPort()));
        ASSERT_TRUE(takEventually([&] {
            auto const waiting =
                takMetric(*daemon, "commserd_handshakes_pending{state=\"waiting\"}");
            auto const inFlight =
                takMetric(*daemon, "commserd_handshakes_pending{state=\"in_flight\"}");
            return waiting && inFlight && *waiting + *inFlight == i + 1;
        }));
    }
    for (size_t i = 0; i < agents.size(); ++i) {
        SCOPED_TRACE(i);
        // Given out of order, the place would be held by a later connection that never answers
        // here, and this one would have no offer until that one's deadline (30 s).
        std::string error;
        ASSERT_TRUE(agents[i]->handshake(&error)) << error;
        uint32_t const seq = agents[i]->sendRequest(
            ComDefine::Module_Policy, ComDefine::policy_lastUploadRecord, "", "takNetDevice");
        MessageData receipt;
        ASSERT_TRUE(agents[i]->receive(receipt));
        EXPECT_EQ(receipt.nseqid(), seq);
        // The place has gone to the next one; those after it still wait: nothing reached them.
        for (size_t j = i + 2; j < agents.size(); ++j) {
            int unread = -1;
            ASSERT_EQ(::ioctl(agents[j]->fd(), FIONREAD, &unread), 0);
            EXPECT_EQ(unread, 0) << j;
        }
    }
}

TEST_F(SessionsTest, BeforeTheKeyExchangeOnlySmallFramesAreTakenAndNoneReservesItsLength) {
    // A peer announces a 60 MiB frame before the key exchange and sends nothing more.
    long const before = daemon->statusField("VmHWM");
    std::vector<std::unique_ptr<TakAgentClient>> peers;
    for (int i = 0; i < 20; ++i) {
        peers.push_back(std::make_unique<TakAgentClient>());
        ASSERT_TRUE(peers.back()->connect("127.0.0.1", daemon->agentPort()));
        MessageData offer;
        ASSERT_TRUE(peers.back()->receive(offer));
        std::string header(TakFrameCodec::kHeaderSize, '\0');
        uint32_t const announced = 60u * 1024 * 1024;
        std::memcpy(header.data(), &announced, 4);
        ASSERT_TRUE(peers.back()->sendRaw(header + std::string(1000, 'x')));
    }
    for (auto& peer : peers) EXPECT_TRUE(peer->waitClosed(3000));
    EXPECT_TRUE(daemon->waitForLog("frame too large 62914560 "));
    long const after = daemon->statusField("VmHWM");
    std::printf("60 MiB announced by 20 peers: daemon peak RSS %ld KiB before, %ld KiB after\n",
                before, after);
    if (TakDaemonProcess::memoryFiguresMean()) {
        EXPECT_LT(after - before, 16 * 1024);
    }
    // A frame that fits the plain bound is still taken: a key answer after such a peer.
    auto a = agent();
    uint32_t const seq = a->sendRequest(ComDefine::Module_Policy,
                                        ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    MessageData receipt;
    ASSERT_TRUE(a->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), seq);
}

// Ten agents past their key exchange each announce a 60 MiB frame, send 40 MiB of it and
// nothing more. The daemon reads into one of them at a time while the frames' whole lengths fit
// in [Limits] MaxPartialFrameBytes (64 MiB here) and pauses the others, so what it holds of
// them stays within that (400 MiB were sent); an agent that sends whole frames meanwhile is
// served. Each is closed [Limits] FrameSeconds after its header (5 s here), paused or not,
// with a WARN naming it, and counted.
TEST_F(SessionsTest, FramesThatAreNotCompletedInTimeAreClosedAndHoldNoMoreThanTheirBound) {
    constexpr int kAgents = 10;
    constexpr uint32_t kAnnounced = 60u << 20;
    constexpr size_t kSent = 40u << 20;
    constexpr long kBoundKiB = 64 * 1024;
    daemon.reset();
    startDaemon({{"Limits", "FrameSeconds", "5"},
                 {"Limits", "MaxPartialFrameBytes", std::to_string(kBoundKiB * 1024)}});
    auto const metric = [&](const std::string& sample) -> double {
        return takMetric(*daemon, sample).value_or(-1);
    };

    std::vector<std::unique_ptr<TakAgentClient>> agents;
    for (int i = 0; i < kAgents; ++i) agents.push_back(agent());
    auto served = agent();
    long const rssBefore = daemon->statusField("VmRSS");

    std::string header(TakFrameCodec::kHeaderSize, '\0');
    std::memcpy(header.data(), &kAnnounced, 4);
    std::string const piece(1 << 20, 'p');
    std::vector<std::chrono::steady_clock::time_point> headerSent(kAgents);
    std::vector<std::thread> senders;
    for (int i = 0; i < kAgents; ++i) {
        // Each sender stops when its 40 MiB are taken or the daemon closes the connection; the
        // send time-out only keeps a broken daemon from holding the test.
        timeval limit{60, 0};
        ASSERT_EQ(setsockopt(agents[i]->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
        headerSent[i] = std::chrono::steady_clock::now();
        ASSERT_TRUE(agents[i]->sendRaw(header));
        senders.emplace_back([&, i] {
            for (size_t sent = 0; sent < kSent && agents[i]->sendRaw(piece); sent += piece.size()) {
            }
        });
    }
    // Nine wait for room while one reads; an agent with whole frames is served meanwhile.
    EXPECT_TRUE(takEventually(
        [&] { return metric("commserd_partial_frame_paused_sessions") == kAgents - 1; }, 10s))
        << metric("commserd_partial_frame_paused_sessions");
    uint32_t const seq = served->sendRequest(
        ComDefine::Module_Policy, ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    MessageData receipt;
    ASSERT_TRUE(served->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), seq);

    for (int i = 0; i < kAgents; ++i) {
        ASSERT_TRUE(agents[i]->waitClosed(60000));
        auto const openFor = std::chrono::steady_clock::now() - headerSent[i];
        EXPECT_GE(openFor, 4500ms) << "closed before its frame's time was up";
        EXPECT_TRUE(
            daemon->waitForLog("frame not complete in time, closing: " + agents[i]->localAddr()));
    }
    for (auto& sender : senders) sender.join();
    long const peak = daemon->statusField("VmHWM");
    std::printf(
        "%d incomplete frames of 60 MiB, 40 MiB sent to each: daemon RSS %ld KiB before, "
        "peak %ld KiB (+%ld KiB), bound %ld KiB\n",
        kAgents, rssBefore, peak, peak - rssBefore, kBoundKiB);
    if (TakDaemonProcess::memoryFiguresMean()) {
        EXPECT_LT(peak - rssBefore, kBoundKiB);
    }
    EXPECT_EQ(metric("commserd_frames_refused_total{reason=\"timeout\"}"), kAgents);
    EXPECT_GE(metric("commserd_partial_frame_pauses_total"), kAgents - 1);
    EXPECT_EQ(metric("commserd_partial_frame_bytes"), 0);
    EXPECT_EQ(metric("commserd_partial_frame_paused_sessions"), 0);
    EXPECT_TRUE(daemon->waitForLog(
        "incomplete frames at [Limits] MaxPartialFrameBytes, reading paused for the sessions whose "
        "frames miss the most:"));
    // The served agent is still served.
    uint32_t const again = served->sendRequest(
        ComDefine::Module_Policy, ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    ASSERT_TRUE(served->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), again);
}

TEST_F(SessionsTest, EncryptedRequestGetsAReceiptWithItsSequenceNumber) {
    auto a = agent();
    uint32_t const seq = a->sendRequest(ComDefine::Module_Policy,
                                        ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    MessageData receipt;
    ASSERT_TRUE(a->receive(receipt));
    EXPECT_EQ(receipt.ndatatype(), ComDefine::PackDataAck);
    EXPECT_EQ(receipt.nseqid(), seq);
    EXPECT_EQ(receipt.strfromuserid(), "agent");
    EXPECT_EQ(receipt.strtosessionid(), "takNetDevice");
    EXPECT_FALSE(receipt.has_bybusinessdata());
}

TEST_F(SessionsTest, SecondKeyAnswerInTheSameChunkIsTakenAsEncryptedAndDropped) {
    TakAgentClient a;
    ASSERT_TRUE(a.connect("127.0.0.1", daemon->agentPort()));
    MessageData offer;
    ASSERT_TRUE(a.receive(offer));
    Tak::EncAndDec::PubKeyInfo info;
    info.ParseFromString(TakAgentClient::businessOf(offer).moduledata().commanddata());

    TakKeyExchange::KeyMaterial material{};
    material.fill(7);
    std::string business;
    ASSERT_TRUE(TakKeyExchange::buildAnswerBusinessdata(info.bypubkey(), material, business));
    MessageData answer;
    answer.set_strfromuserid("agent");
    answer.set_nseqid(1);
    answer.set_ndatatype(ComDefine::PackDataReq);
    answer.set_ncreate_time(1);
    answer.set_bybusinessdata(business);
    std::string const plainFrame = TakFrameCodec::buildFrame(answer.SerializeAsString());

    // Two plain key answers, then an encrypted request, in one write.
    MessageData request;
    request.set_strfromuserid("agent");
    request.set_strtosessionid("takNetDevice");
    request.set_nseqid(42);
    request.set_ndatatype(ComDefine::PackDataReq);
    request.set_ncreate_time(1);
    std::string const encrypted = TakFrameCodec::buildFrame(
        TakSmCrypto::sm4Encrypt(material.data(), request.SerializeAsString()));
    ASSERT_TRUE(a.sendRaw(plainFrame + plainFrame + encrypted));

    // The reply to the third frame is encrypted under the material of the first answer.
    std::string frames;
    TakFrameCodec codec(1 << 20);
    std::vector<std::string> bodies;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    MessageData receipt;
    while (bodies.empty() && std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n = ::recv(a.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            (void)codec.append(buf, static_cast<size_t>(n),
                               [&](std::string&& body) { bodies.push_back(std::move(body)); });
        } else {
            pollfd readable{a.fd(), POLLIN, 0};
            (void)::poll(&readable, 1, 100);
        }
    }
    ASSERT_EQ(bodies.size(), 1u) << "only the request is answered";
    std::string plain;
    ASSERT_TRUE(TakSmCrypto::sm4Decrypt(material.data(), bodies[0], plain));
    ASSERT_TRUE(receipt.ParseFromString(plain));
    EXPECT_EQ(receipt.nseqid(), 42u);
    EXPECT_EQ(receipt.ndatatype(), ComDefine::PackDataAck);
}

TEST_F(SessionsTest, BadCiphertextIsDroppedAndTheNextFrameOfTheChunkStillDecodes) {
    auto a = agent();
    MessageData request;
    request.set_strfromuserid("agent");
    request.set_strtosessionid("takNetDevice");
    request.set_nseqid(9);
    request.set_ndatatype(ComDefine::PackDataReq);
    request.set_ncreate_time(1);
    std::string const good = TakFrameCodec::buildFrame(
        TakSmCrypto::sm4Encrypt(a->keyMaterial().data(), request.SerializeAsString()));
    std::string const notBlocks = TakFrameCodec::buildFrame(std::string(17, 'x'));
    // Whole blocks whose last plaintext byte is 0, which no padding ends with: the two blocks of
    // a ciphertext without the padding block that follows them. (Bytes of our own choosing
    // would decrypt, with this session's random key, to a valid padding once in about 256 runs,
    // and then to a request of its own.)
    std::string paddingless(32, 'y');
    paddingless.back() = '\0';
    std::string const badPadding = TakFrameCodec::buildFrame(
        TakSmCrypto::sm4Encrypt(a->keyMaterial().data(), paddingless).substr(0, 32));
    std::string const empty = TakFrameCodec::buildFrame("");
    ASSERT_TRUE(a->sendRaw(notBlocks + badPadding + empty + good));
    MessageData receipt;
    ASSERT_TRUE(a->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), 9u);
    // Nothing else came of the chunk: the next frame is the receipt of the next request.
    request.set_nseqid(10);
    ASSERT_TRUE(a->sendRaw(TakFrameCodec::buildFrame(
        TakSmCrypto::sm4Encrypt(a->keyMaterial().data(), request.SerializeAsString()))));
    ASSERT_TRUE(a->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), 10u);
}

TEST_F(SessionsTest, FramesArriveWholeUnderAnyChunking) {
    auto a = agent();
    auto request = [&](uint32_t seq) {
        MessageData m;
        m.set_strfromuserid("agent");
        m.set_strtosessionid("takNetDevice");
        m.set_nseqid(seq);
        m.set_ndatatype(ComDefine::PackDataReq);
        m.set_ncreate_time(1);
        return TakFrameCodec::buildFrame(
            TakSmCrypto::sm4Encrypt(a->keyMaterial().data(), m.SerializeAsString()));
    };
    // One frame byte by byte, header included.
    std::string const first = request(100);
    for (char c : first) {
        ASSERT_TRUE(a->sendRaw(std::string(1, c)));
        // Not a wait for anything: a pause between the bytes, so that most reach the server
        // in segments of their own (how the daemon reads them does not matter to the result).
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Several frames in one write, with an empty frame between them.
    ASSERT_TRUE(
        a->sendRaw(request(101) + TakFrameCodec::buildFrame("") + request(102) + request(103)));
    std::vector<uint32_t> seqs;
    MessageData receipt;
    while (seqs.size() < 4 && a->receive(receipt, 3000)) seqs.push_back(receipt.nseqid());
    EXPECT_EQ(seqs, (std::vector<uint32_t>{100, 101, 102, 103}));
}

TEST_F(SessionsTest, AnswerToAPendingRequestRunsItsCallbackOnce) {
    auto a = registeredAgent("aa:00:00:00:00:01");
    auto figures = hostInfoAsync("aa:00:00:00:00:01");

    MessageData query;
    ASSERT_TRUE(a->receiveNonAck(query, 3000));
    auto business = TakAgentClient::businessOf(query);
    EXPECT_EQ(business.nmoduletype(), ComDefine::Module_HostInfo);
    EXPECT_EQ(business.moduledata().ncommandid(), ComDefine::hostInfo_getSystemRes);
    EXPECT_TRUE(business.moduledata().commanddata().empty());

    // The agent answers with a request that carries the query's number: it is taken as the
    // answer (after its receipt), and a second copy goes to normal dispatch.
    Tak::HostInfo::ResourceInfoAsr answer;
    answer.set_ncpurate(37);
    answer.set_ntotalmem(8ull << 30);
    answer.set_nfreemem(2ull << 30);
    answer.set_ntotaldisk(100);
    answer.set_nfreedisk(25);
    auto const sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->sendAnswer(query, answer.SerializeAsString(), ComDefine::PackDataReq));
    ASSERT_TRUE(a->sendAnswer(query, answer.SerializeAsString(), ComDefine::PackDataReq));
    auto info = figures.get();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 900ms);
    EXPECT_DOUBLE_EQ(info.fCpuUse, 37);
    EXPECT_DOUBLE_EQ(info.fMemoryUse, 0.25);
    EXPECT_DOUBLE_EQ(info.fDiskUse, 0.25);
    MessageData r1, r2;
    ASSERT_TRUE(a->receive(r1));
    ASSERT_TRUE(a->receive(r2));
    EXPECT_EQ(r1.ndatatype(), ComDefine::PackDataAck);
    EXPECT_EQ(r2.ndatatype(), ComDefine::PackDataAck);
    EXPECT_TRUE(daemon->waitForLog("callfunc is call:"));
    // A later request of the same agent is read after both copies were handled, and its
    // refusal is logged after whatever they logged.
    a->sendRequest(ComDefine::Module_Base, ComDefine::base_State, "", "takNetDevice");
    EXPECT_TRUE(daemon->waitForLog("moduleType is not Module_Policy"));
    std::string const log = daemon->logText();
    size_t calls = 0;
    for (size_t p = log.find("callfunc is call:"); p != std::string::npos;
         p = log.find("callfunc is call:", p + 1)) {
        ++calls;
    }
    EXPECT_EQ(calls, 1u);
}

TEST_F(SessionsTest, AnswerWithoutBodyRunsTheCallbackWithNothing) {
    auto a = registeredAgent("aa:00:00:00:00:02");
    auto figures = hostInfoAsync("aa:00:00:00:00:02");
    MessageData query;
    ASSERT_TRUE(a->receiveNonAck(query, 3000));
    MessageData answer;
    answer.set_strfromuserid("agent");
    answer.set_strtosessionid("takNetDevice");
    answer.set_nseqid(query.nseqid());
    answer.set_ndatatype(ComDefine::PackDataAsr);
    answer.set_ncreate_time(1);
    auto const sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->sendEnvelope(answer));
    auto info = figures.get();
    // Answered (not timed out), with empty figures: 0, and 0/0 for the shares.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 900ms);
    EXPECT_EQ(info.fCpuUse, 0);
    EXPECT_TRUE(std::isnan(info.fMemoryUse));
}

TEST_F(SessionsTest, DispatchRefusalsAreLogged) {
    auto a = agent();
    a->sendRequest(ComDefine::Module_Base, ComDefine::base_State, "", "takNetDevice");
    EXPECT_TRUE(daemon->waitForLog("moduleType is not Module_Policy"));
    // Addressed to no service: refused after its receipt.
    a->sendRequest(ComDefine::Module_Policy, ComDefine::policy_deviceInfoUp, "", "");
    EXPECT_TRUE(daemon->waitForLog("serviceid is empty"));
    MessageData receipt;
    ASSERT_TRUE(a->receive(receipt));
    EXPECT_EQ(receipt.ndatatype(), ComDefine::PackDataAck);
}

TEST_F(SessionsTest, ClosingOneSessionClosesExactlyThatOne) {
    auto s1 = registeredAgent("aa:00:00:00:00:11");
    auto s2 = registeredAgent("aa:00:00:00:00:12");
    auto s3 = registeredAgent("aa:00:00:00:00:13");
    // The server's connection id of s2 is in its "new connect: id: N" record, the second of
    // them; the log writer may write the records a little after the registrations are answered.
    std::string const connect = "new connect: id: ";
    std::vector<int> ids;
    EXPECT_TRUE(takEventually([&] {
        std::string const log = daemon->logText();
        ids.clear();
        for (size_t p = log.find(connect); p != std::string::npos; p = log.find(connect, p + 1)) {
            ids.push_back(std::atoi(log.c_str() + p + connect.size()));
        }
        return ids.size() >= 3;
    }));
    int const id2 = ids.size() >= 2 ? ids[1] : -1;
    s2->close();
    EXPECT_TRUE(daemon->waitForLog("close session: id: " + std::to_string(id2) + " "));
    EXPECT_TRUE(daemon->waitForLog("close bsDeviceInfo"));
    // The two others are still served.
    for (auto* s : {s1.get(), s3.get()}) {
        uint32_t const seq = s->sendRequest(ComDefine::Module_Policy,
                                            ComDefine::policy_lastUploadRecord, "", "takNetDevice");
        MessageData receipt;
        ASSERT_TRUE(s->receive(receipt));
        EXPECT_EQ(receipt.nseqid(), seq);
    }
    // And after those round trips the closed session's service was closed once.
    std::string const log = daemon->logText();
    EXPECT_EQ(log.find("close bsDeviceInfo"), log.rfind("close bsDeviceInfo"));
}

TEST_F(SessionsTest, FrameOverTheMaximumClosesTheSession) {
    auto a = agent();
    std::string header(TakFrameCodec::kHeaderSize, '\0');
    uint32_t const huge = 0xFFFFFFFFu;
    std::memcpy(header.data(), &huge, 4);
    ASSERT_TRUE(a->sendRaw(header));
    EXPECT_TRUE(a->waitClosed(3000));
    EXPECT_TRUE(daemon->waitForLog("frame too large"));
    EXPECT_NE(daemon->logText().find("4294967295"), std::string::npos);
}

TEST_F(SessionsTest, AgentThatStopsReadingIsCutOffAtTheBound) {
    daemon.reset();
    startDaemon({{"Limits", "MaxOutputBytes", "262144"}});
    auto slow = std::make_unique<TakAgentClient>();
    slow->setServerPoint(takTestKeys().point);
    slow->setReceiveBuffer(4096);
    ASSERT_TRUE(slow->connect("127.0.0.1", daemon->agentPort()));
    ASSERT_TRUE(slow->handshake());
    long const before = daemon->statusField("VmRSS");

    // Registered, so that commands addressed to its device service are taken without a word.
    ASSERT_NE(slow->sendDeviceInfo("aa:00:00:00:00:99"), 0u);
    // Waits for the registration's row, but goes on without it: the cut-off is the same, the
    // commands are only refused with an ERROR each instead of being taken without a word.
    if (TakTestDb::available()) {
        TakTestDb db;
        (void)takEventually([&] {
            return db.number(
                       "select onlineState from asset_auth_record where macAddr = "
                       "'aa:00:00:00:00:99'") == 1;
        });
    }

    // Requests the server must acknowledge, while this agent never reads its receipts.
    Tak::Business::Businessdata business;
    business.set_nmoduletype(ComDefine::Module_Policy);
    business.mutable_moduledata()->set_ncommandid(ComDefine::policy_lastUploadRecord);
    MessageData m;
    m.set_strfromuserid("agent");
    m.set_strtosessionid("takNetDevice");
    m.set_ndatatype(ComDefine::PackDataReq);
    m.set_ncreate_time(1);
    m.set_bybusinessdata(business.SerializeAsString());
    std::string burst;
    for (uint32_t i = 0; i < 2000; ++i) {
        m.set_nseqid(1000 + i);
        burst += TakFrameCodec::buildFrame(
            TakSmCrypto::sm4Encrypt(slow->keyMaterial().data(), m.SerializeAsString()));
    }
    bool cut = false;
    for (int round = 0; round < 200 && !cut; ++round) {
        if (!slow->sendRaw(burst)) cut = true;
        if (daemon->logText().find("output queue over limit") != std::string::npos) cut = true;
    }
    EXPECT_TRUE(daemon->waitForLog("output queue over limit", 10s));
    // Counted under its reason once the session has gone.
    EXPECT_TRUE(takEventually([&] {
        return takMetric(*daemon, "commserd_session_closes_total{reason=\"output_over_limit\"}") ==
               1;
    }));
    long const after = daemon->statusField("VmRSS");
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_after_kib", std::to_string(after));
    std::cout << "daemon RSS before " << before << " KiB, after the cut-off " << after << " KiB"
              << std::endl;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine (256 MiB by default).
    long const bound = 320 * 1024;
#else
    long const bound = 64 * 1024;
#endif
    EXPECT_LT(after - before, bound)
        << "the daemon's memory grew by more than " << bound / 1024 << " MiB";
    // Other agents are still served.
    auto b = agent();
    uint32_t const seq = b->sendRequest(ComDefine::Module_Policy,
                                        ComDefine::policy_lastUploadRecord, "", "takNetDevice");
    MessageData receipt;
    ASSERT_TRUE(b->receive(receipt));
    EXPECT_EQ(receipt.nseqid(), seq);
}

TEST_F(SessionsTest, ThousandAgentsCompleteTheKeyExchangeAtOnce) {
    TAK_SKIP_UNDER_THREAD_SANITIZER();
    constexpr int kAgents = 1000;
    std::vector<std::unique_ptr<TakAgentClient>> agents(kAgents);
    auto const start = std::chrono::steady_clock::now();
    // Connect everyone first, then finish the exchanges: all offers are made at the same time.
    for (auto& a : agents) {
        a = std::make_unique<TakAgentClient>();
        a->setServerPoint(takTestKeys().point);
        ASSERT_TRUE(a->connect("127.0.0.1", daemon->agentPort()));
    }
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kAgents; i += 8) {
                std::string error;
                if (!agents[i]->handshake(&error, 20000)) continue;
                uint32_t const seq =
                    agents[i]->sendRequest(ComDefine::Module_Policy,
                                           ComDefine::policy_lastUploadRecord, "", "takNetDevice");
                MessageData receipt;
                if (agents[i]->receive(receipt, 20000) && receipt.nseqid() == seq) ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long const peak = daemon->statusField("VmHWM");
    std::cout << kAgents << " agents: key exchange and first receipt in " << seconds
              << " s; daemon peak RSS " << peak << " KiB" << std::endl;
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("peak_rss_kib", std::to_string(peak));
    EXPECT_EQ(done.load(), kAgents);
}

}  // namespace
