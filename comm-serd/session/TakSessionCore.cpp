/*
 * Turns a session's byte stream into messages and messages back into frames. Bytes go through
 * receive into m_codec, which cuts them into frames for onFrame. Before the key exchange each
 * frame is taken as a key answer. After it, each frame is SM4-decrypted, parsed as MessageData and
 * passed to deliver. Outgoing bodies go through sendBody, which encrypts them once adoptKey has
 * run. The key answer can be decrypted elsewhere: the codec then stays paused until
 * keyAnswerDecrypted gives the outcome, so no later frame is judged first.
 */
#include "comm-serd/session/TakSessionCore.h"

#include "Tak.ComDefine.pb.h"
#include "comm-serd/protocol/TakSmCrypto.h"
#include "comm-serd/session/TakSessionFigures.h"
#include "common/TakComUtil.h"
#include "log/TakNanolog.h"
#include "log/TakPeerLog.h"

using Tak::Business::Businessdata;
using Tak::Business::MessageData;
namespace ComDefine = Tak::ComDefine;

TakSessionCore::TakSessionCore(ITakSessionOutput& out, std::string ownId, STLimits limits,
                               std::string peerAddr)
    : m_out(out),
      m_ownId(std::move(ownId)),
      m_limits(limits),
      m_peerAddr(std::move(peerAddr)),
      m_codec(limits.maxPlainFrameBytes) {}

// Takes the next sequence number, so each call gives a new nseqid.
std::shared_ptr<MessageData> TakSessionCore::buildReqMsgHead(const std::string& to) {
    return buildReqMsgHead(to, nextSeq());
}

std::shared_ptr<MessageData> TakSessionCore::buildReqMsgHead(const std::string& to,
                                                             uint32_t seq) const {
    auto head = std::make_shared<MessageData>();
    head->set_strfromuserid(m_ownId);
    head->set_strtosessionid(to);
    head->set_nseqid(seq);
    head->set_ndatatype(ComDefine::PackDataReq);
    head->set_ncreate_time(TakComUtil::nowMicros());
    return head;
}

// An answer keeps the request's sender and nseqid, which is how the peer matches it to its
// request; the sender's field here is this core's own id.
std::shared_ptr<MessageData> TakSessionCore::buildAsrMsgHead(const MessageData& request) const {
    auto head = std::make_shared<MessageData>();
    head->set_strfromuserid(request.strfromuserid());
    head->set_strtosessionid(m_ownId);
    head->set_nseqid(request.nseqid());
    head->set_ndatatype(ComDefine::PackDataAsr);
    head->set_ncreate_time(TakComUtil::nowMicros());
    return head;
}

// The request's Businessdata is copied with its command data emptied, so module and command ids
// echo back with no payload.
std::string TakSessionCore::emptyAnswerBody(const MessageData& request,
                                            const Businessdata& business) const {
    auto answer = buildAsrMsgHead(request);
    Businessdata copy = business;
    copy.mutable_moduledata()->set_commanddata(std::string());
    answer->set_bybusinessdata(copy.SerializePartialAsString());
    return answer->SerializePartialAsString();
}

// m_encrypted is read per frame, so bodies sent before adoptKey go out in plain text and every
// later one is encrypted.
void TakSessionCore::sendBody(const std::string& body) {
    m_out.sendFrame(TakFrameCodec::buildFrame(
        m_encrypted.load() ? TakSmCrypto::sm4Encrypt(m_keyMaterial.data(), body) : body));
}

void TakSessionCore::sendRequest(uint32_t seq, const STReqParams& params) {
    auto head = buildReqMsgHead(m_ownId, seq);
    if (params.callback) {
        TAK_LOG_DEBUG("call back bind id : " << seq);
        // Registered before the frame goes out, so a fast answer finds its callback. Without a
        // callback nothing is stored, and an answer with that seq is passed to m_out.dispatch.
        m_pending[seq] = params.callback;
    }
    Businessdata business;
    business.set_nmoduletype(params.module);
    auto* module = business.mutable_moduledata();
    module->set_ncommandid(params.command);
    module->set_commanddata(params.payload);
    head->set_bybusinessdata(business.SerializePartialAsString());
    sendBody(head->SerializePartialAsString());
}

void TakSessionCore::dropPending(uint32_t seq) { m_pending.erase(seq); }

void TakSessionCore::offerKey(const std::string& keyPath) {
    TakHandshakeStage::STOffer offer;
    TakSm2Key key;
    offer.status = TakKeyExchange::makeKeyOffer(keyPath, key, offer.pubKey, offer.sign);
    // A failed offer can leave the key empty; then no ephemeral key is kept, and onKeyAnswer drops
    // any answer.
    if (!key.empty()) offer.key = std::make_shared<const TakSm2Key>(std::move(key));
    takeOffer(std::move(offer));
}

void TakSessionCore::takeOffer(TakHandshakeStage::STOffer&& offer) {
    // Once keys are exchanged a late offer neither replaces the ephemeral key nor sends anything.
    if (keyExchanged()) return;
    m_ephemeralKey = std::move(offer.key);
    if (offer.status != TakKeyExchange::OfferStatus::Signed) {
        noteHandshakeProblem(EHandshakeFailure::NoKeyOffer);
    }
    // An offer that is not Signed is still noted as a problem; mustSend alone decides whether it
    // goes out.
    if (!TakKeyExchange::mustSend(offer.status)) return;
    // Sent in plain text, with no answer awaited.
    auto head = buildReqMsgHead(m_ownId);
    head->set_bybusinessdata(TakKeyExchange::buildOfferBusinessdata(offer.pubKey, offer.sign));
    sendBody(head->SerializePartialAsString());
}

void TakSessionCore::adoptKey(const TakKeyExchange::KeyMaterial& material) {
    if (m_encrypted.load()) return;
    // The key material is stored before the flag is set, so sendBody and onFrame never see the
    // flag with stale material. A second adoption is ignored.
    m_keyMaterial = material;
    m_encrypted.store(true);
    // Encrypted frames may be large (uploads); before the exchange only small ones are.
    m_codec.setMaxBodyBytes(m_limits.maxFrameBytes);
}

void TakSessionCore::receive(const char* data, size_t size) {
    afterAppend(
        m_codec.append(data, size, [this](std::string&& body) { onFrame(std::move(body)); }));
}

// Runs after every append or resume, so both paths check the size and track the partial frame.
void TakSessionCore::afterAppend(TakFrameCodec::Status status) {
    if (status == TakFrameCodec::Status::FrameTooLarge) {
        TAK_LOG_PEER_ERROR(m_peerAddr,
                           "frame too large" << m_codec.rejectedLength() << "peer:" << m_peerAddr);
        TakSessionFigures::instance().framesTooLarge.add();
        noteHandshakeProblem(EHandshakeFailure::Malformed);
        m_out.closeConnection(ESessionClose::FrameTooLarge);
        return;
    }
    // A frame left incomplete: its header came with this chunk unless it is the one seen before.
    if (auto const partial = m_codec.partial(); partial && partial->number != m_partialNumber) {
        // A new frame number marks when its header arrived; the same partial seen again keeps its
        // first time. For example, a frame spread over three chunks keeps the time of the first
        // chunk.
        m_partialNumber = partial->number;
        m_partialSince = std::chrono::steady_clock::now();
    }
}

// Gives the incomplete frame's announced length, bytes received and held, and when its header
// came; nullopt when none is pending.
std::optional<TakSessionCore::STPartialFrame> TakSessionCore::partialFrame() const {
    auto const partial = m_codec.partial();
    if (!partial) return std::nullopt;
    return STPartialFrame{partial->announced, partial->received, partial->held, m_partialSince};
}

void TakSessionCore::onFrame(std::string&& body) {
    TakSessionFigures::instance().framesIn.add();
    if (!m_encrypted.load()) {
        onKeyAnswer(body);
        return;
    }
    // An empty encrypted frame is dropped without counting it as undecryptable.
    if (body.empty()) return;
    std::string plain(body.size(), '\0');
    size_t plainSize = 0;
    if (sm4Decrypt(m_keyMaterial.data(), reinterpret_cast<const unsigned char*>(body.data()),
                   body.size(), reinterpret_cast<unsigned char*>(plain.data()), &plainSize) != 1) {
        // A frame that fails to decrypt is counted and dropped; the connection stays open.
        TakSessionFigures::instance().framesUndecryptable.add();
        return;
    }
    if (plainSize == 0) return;
    auto message = std::make_shared<MessageData>();
    // Missing fields keep their defaults; the delivery goes by nDataType (absent: a request).
    message->ParsePartialFromArray(plain.data(), static_cast<int>(plainSize));
    deliver(message);
}

void TakSessionCore::onKeyAnswer(const std::string& body) {
    // Before the exchange only a key answer is taken; everything else is dropped unanswered.
    std::string commandData;
    if (!TakKeyExchange::parseKeyAnswer(body, commandData)) {
        noteHandshakeProblem(EHandshakeFailure::Malformed);
        return;
    }
    // An answer that comes with no ephemeral key is dropped without a noted problem.
    if (!m_ephemeralKey) return;
    if (m_out.decryptKeyAnswer(m_ephemeralKey, commandData)) {
        // The frames behind the answer wait for its outcome: encrypted with the key it carries,
        // or, when it fails, taken as answers again.
        m_answerPending = true;
        // Pausing keeps the frames behind the answer buffered, so none is taken as a second answer
        // before this one's outcome.
        m_codec.pause();
        return;
    }
    // The synchronous path: the answer is checked here and the outcome applied at once.
    TakKeyExchange::KeyMaterial material{};
    finishKeyAnswer(TakKeyExchange::acceptKeyAnswer(*m_ephemeralKey, commandData, material),
                    material);
}

void TakSessionCore::keyAnswerDecrypted(TakKeyExchange::AnswerStatus status,
                                        const TakKeyExchange::KeyMaterial& material) {
    // Only the outcome of a deferred answer is taken; a repeated or stray call does nothing.
    if (!m_answerPending) return;
    m_answerPending = false;
    finishKeyAnswer(status, material);
    // The buffered frames are replayed through onFrame. They are decrypted if the key was
    // accepted, or else taken as key answers again.
    afterAppend(m_codec.resume([this](std::string&& body) { onFrame(std::move(body)); }));
}

void TakSessionCore::finishKeyAnswer(TakKeyExchange::AnswerStatus status,
                                     const TakKeyExchange::KeyMaterial& material) {
    // A rejected answer leaves the session unencrypted and still waiting for an answer.
    if (status != TakKeyExchange::AnswerStatus::Accepted) {
        noteHandshakeProblem(EHandshakeFailure::BadAnswer);
        return;
    }
    adoptKey(material);
    m_ephemeralKey.reset();  // used: freed, and so cleansed
    TakSessionFigures& metrics = TakSessionFigures::instance();
    metrics.handshakes.add();
    // The handshake time runs from the core's creation to acceptance, in microseconds.
    metrics.handshakeDuration.observe(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - m_createdAt)
                                  .count()));
    metrics.sessionsKeyExchanged.add();
    m_out.keyExchangeDone();
}

void TakSessionCore::deliver(const std::shared_ptr<MessageData>& message) {
    switch (message->ndatatype()) {
        case ComDefine::PackDataReq: {
            // A request is acknowledged at once, then falls through to the seq lookup like an
            // answer.
            auto receipt = buildAsrMsgHead(*message);
            receipt->set_ndatatype(ComDefine::PackDataAck);
            sendBody(receipt->SerializePartialAsString());
            break;
        }
        // Acks end here: they never reach callbacks or dispatch.
        case ComDefine::PackDataAck:
            return;
        default:
            break;
    }

    uint32_t const seq = message->nseqid();
    TAK_LOG_DEBUG("recv asr id: " << seq);
    // A callback is erased before it runs, so each pending seq is answered at most once.
    auto pending = m_pending.find(seq);
    if (pending != m_pending.end()) {
        auto callback = std::move(pending->second);
        m_pending.erase(pending);
        TAK_LOG_DEBUG(
            "callfunc is call:" << seq << static_cast<uint64_t>(message->bybusinessdata().size()));
        std::string commandData;
        if (!message->bybusinessdata().empty()) {
            Businessdata business;
            business.ParsePartialFromString(message->bybusinessdata());
            commandData = business.moduledata().commanddata();
        }
        m_out.answer(std::move(callback), std::move(commandData));
        return;
    }
    // Messages that match no pending seq, including requests, go to the output's dispatcher.
    m_out.dispatch(message);
}
