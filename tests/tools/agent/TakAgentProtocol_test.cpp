// The agent's side of the protocol without a socket, against the daemon's own key exchange and
// crypto: the offer taken and answered, both directions encrypted from then on, under any
// chunking, and every reason to refuse an offer.
#include "agent/TakAgentProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tak.EncAndDec.pb.h"
#include "comm-serd/protocol/TakKeyExchange.h"
#include "comm-serd/protocol/TakSmCrypto.h"
#include "support/TakTestKeys.h"

namespace {

namespace ComDefine = Tak::ComDefine;
using Tak::Business::MessageData;

// The daemon's end of one connection, made of its own protocol classes.
struct Server {
    TakSm2Key ephemeral;
    TakKeyExchange::KeyMaterial material{};

    // The offer envelope, signed with the tests' key.
    MessageData offer() {
        std::string pubKey, sign;
        EXPECT_EQ(
            TakKeyExchange::makeKeyOffer(takTestKeys().keyFile.string(), ephemeral, pubKey, sign),
            TakKeyExchange::OfferStatus::Signed);
        return envelope(TakKeyExchange::buildOfferBusinessdata(pubKey, sign));
    }
    static MessageData envelope(const std::string& businessdata) {
        MessageData m;
        m.set_strfromuserid("takNetDevice");
        m.set_strtosessionid("takNetDevice");
        m.set_nseqid(1);
        m.set_ndatatype(ComDefine::PackDataReq);
        m.set_ncreate_time(1);
        m.set_bybusinessdata(businessdata);
        return m;
    }
    // Every body in the bytes, as the daemon reads them (plain until the key answer).
    std::vector<MessageData> read(const std::string& bytes) {
        std::vector<MessageData> out;
        TakFrameCodec codec(1u << 20);
        EXPECT_EQ(
            codec.append(bytes.data(), bytes.size(),
                         [&](std::string&& body) {
                             std::string commandData, plain;
                             if (TakKeyExchange::parseKeyAnswer(body, commandData)) {
                                 EXPECT_EQ(TakKeyExchange::acceptKeyAnswer(ephemeral, commandData,
                                                                           material),
                                           TakKeyExchange::AnswerStatus::Accepted);
                                 return;
                             }
                             EXPECT_TRUE(TakSmCrypto::sm4Decrypt(material.data(), body, plain));
                             out.emplace_back().ParsePartialFromString(plain);
                         }),
            TakFrameCodec::Status::Ok);
        return out;
    }
    std::string encryptedFrame(const MessageData& m) const {
        return TakFrameCodec::buildFrame(
            TakSmCrypto::sm4Encrypt(material.data(), m.SerializePartialAsString()));
    }
};

TEST(TakAgentProtocolTest, AnOfferAndTheFramesAfterItInOneChunkByteByByte) {
    Server server;
    MessageData later = Server::envelope("after the offer");
    later.set_ndatatype(ComDefine::PackDataAck);
    later.set_nseqid(7);

    TakAgentProtocol agent;
    agent.setServerPoint(takTestKeys().point);
    std::string answer;
    // The offer's frame is plain; what follows is encrypted with material the server has only
    // once the answer arrives, so it is made afterwards and fed in the same run of bytes.
    std::string const offerFrame = TakFrameCodec::buildFrame(server.offer().SerializePartialAsString());
    std::vector<MessageData> received;
    auto onBody = [&](std::string&& body) {
        MessageData m;
        ASSERT_TRUE(agent.decode(std::move(body), m));
        if (!agent.encrypted()) {
            std::string error;
            ASSERT_TRUE(agent.takeOffer(m, answer, &error)) << error;
            ASSERT_TRUE(agent.encrypted());
            return;
        }
        received.push_back(m);
    };
    for (char c : offerFrame) ASSERT_TRUE(agent.append(&c, 1, onBody));
    ASSERT_FALSE(answer.empty());

    // The daemon takes the answer and the agent's next request, encrypted with the same key.
    MessageData const info = agent.deviceInfo("aa:bb:cc:00:00:01", "h1");
    auto const got = server.read(answer + agent.frame(info));
    EXPECT_EQ(std::vector<unsigned char>(server.material.begin(), server.material.end()),
              std::vector<unsigned char>(agent.keyMaterial().begin(), agent.keyMaterial().end()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].nseqid(), info.nseqid());
    EXPECT_EQ(got[0].strtosessionid(), "takNetDevice");
    auto const business = TakAgentProtocol::businessOf(got[0]);
    EXPECT_EQ(business.nmoduletype(), ComDefine::Module_Policy);
    EXPECT_EQ(business.moduledata().ncommandid(), ComDefine::policy_deviceInfoUp);
    Tak::PolicyNotify::DeviceInfoUp up;
    ASSERT_TRUE(up.ParseFromString(business.moduledata().commanddata()));
    EXPECT_EQ(up.strmacaddr(), "aa:bb:cc:00:00:01");
    EXPECT_EQ(up.strhostname(), "h1");

    // Two encrypted frames in one chunk, split anywhere, arrive whole and in order.
    std::string const two = server.encryptedFrame(later) + server.encryptedFrame(later);
    for (size_t cut = 0; cut <= two.size(); cut += 37) {
        received.clear();
        ASSERT_TRUE(agent.append(two.data(), cut, onBody));
        ASSERT_TRUE(agent.append(two.data() + cut, two.size() - cut, onBody));
        ASSERT_EQ(received.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(received[1].bybusinessdata(), "after the offer");
        EXPECT_EQ(received[1].nseqid(), 7u);
    }
    // A body whose padding is wrong under the session's key is refused: the first block of a
    // whole-block plaintext ending in 0, alone (the block of padding after it cut off).
    std::string const whole =
        TakSmCrypto::sm4Encrypt(agent.keyMaterial().data(), std::string(15, 'x') + '\0');
    ASSERT_EQ(whole.size(), 32u);
    MessageData m;
    EXPECT_FALSE(agent.decode(whole.substr(0, 16), m));
}

TEST(TakAgentProtocolTest, OffersThatAreRefused) {
    Server server;
    MessageData const good = server.offer();
    Tak::Business::Businessdata business = TakAgentProtocol::businessOf(good);
    Tak::EncAndDec::PubKeyInfo info;
    ASSERT_TRUE(info.ParseFromString(business.moduledata().commanddata()));

    auto withInfo = [&](const Tak::EncAndDec::PubKeyInfo& changed) {
        Tak::Business::Businessdata b = business;
        b.mutable_moduledata()->set_commanddata(changed.SerializePartialAsString());
        return Server::envelope(b.SerializePartialAsString());
    };
    Tak::EncAndDec::PubKeyInfo badSign = info;
    std::string sign = badSign.bypubkeysign();
    sign[5] = static_cast<char>(sign[5] ^ 1);
    badSign.set_bypubkeysign(sign);
    Tak::EncAndDec::PubKeyInfo empty;
    Tak::Business::Businessdata otherCommand = business;
    otherCommand.mutable_moduledata()->set_ncommandid(ComDefine::base_cmsKeyUp);

    struct Case {
        const char* name;
        MessageData offer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"signature changed", withInfo(badSign), "the key offer's signature does not verify"},
        {"empty fields", withInfo(empty), "the key offer is empty"},
        {"another command", Server::envelope(otherCommand.SerializePartialAsString()),
         "the first frame is not a key offer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TakAgentProtocol agent;
        agent.setServerPoint(takTestKeys().point);
        std::string answer, error;
        EXPECT_FALSE(agent.takeOffer(c.offer, answer, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(answer.empty());
        EXPECT_FALSE(agent.encrypted());
    }
    // Without the server's key the signature is not checked.
    TakAgentProtocol trusting;
    std::string answer;
    EXPECT_TRUE(trusting.takeOffer(withInfo(badSign), answer));
}

}  // namespace
