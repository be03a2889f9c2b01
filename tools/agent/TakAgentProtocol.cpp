/*
 * Implements the agent's side of the protocol without a socket. Incoming bytes go through m_codec
 * into frame bodies; decode decrypts each body with SM4 once m_encrypted is set and parses it as a
 * MessageData. takeOffer checks the server's key offer, draws random key material, builds the
 * plain key answer and only then switches to encryption, so it must come before any encrypted
 * traffic. The request builders nest a Businessdata in an envelope and number it from m_seq. The
 * static helpers build replies, error reports and upload payloads for tests. reset returns to
 * plain text between connections.
 */
#include "TakAgentProtocol.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>

#include "Tak.Base.pb.h"
#include "Tak.EncAndDec.pb.h"
#include "Tak.HostInfo.pb.h"
#include "Tak.SecureLog.pb.h"
#include "Tak.SystemLog.pb.h"
#include "comm-serd/protocol/TakKeyExchange.h"
#include "comm-serd/protocol/TakSmCrypto.h"
#include "common/TakComUtil.h"

using Tak::Business::Businessdata;
using Tak::Business::MessageData;
namespace ComDefine = Tak::ComDefine;

TakAgentProtocol::TakAgentProtocol() = default;

// A new codec drops any partial frame from the last connection; it is given the same argument as
// the member initializer. The key material, the stored offer and m_seq are kept, but the material
// is not used while m_encrypted is false.
void TakAgentProtocol::reset() {
    m_codec = TakFrameCodec(1ull << 32);
    m_encrypted = false;
}

// Only the Ok status counts as success.
bool TakAgentProtocol::append(const char* data, size_t size,
                              const std::function<void(std::string&& body)>& onBody) {
    return m_codec.append(data, size, onBody) == TakFrameCodec::Status::Ok;
}

// Only decryption can give false here. out is cleared first, so fields of an earlier envelope do
// not linger.
bool TakAgentProtocol::decode(std::string&& body, MessageData& out) const {
    std::string plain;
    if (m_encrypted) {
        if (!TakSmCrypto::sm4Decrypt(m_material.data(), body, plain)) return false;
    } else {
        plain = std::move(body);
    }
    out.Clear();
    out.ParsePartialFromString(plain);
    return true;
}

// The offer is stored before any check, so offer() shows even a rejected first frame. The checks
// run in this order: module and command, then an empty key, then the signature. The signature is
// checked only once setServerPoint has been called; without it, any non-empty key is accepted.
bool TakAgentProtocol::takeOffer(const MessageData& offer, std::string& answerFrame,
                                 std::string* error) {
    auto fail = [error](const char* why) {
        if (error) *error = why;
        return false;
    };
    m_offer = offer;
    Businessdata business = businessOf(offer);
    if (business.nmoduletype() != ComDefine::Module_Base ||
        business.moduledata().ncommandid() != ComDefine::base_publicCertDown) {
        return fail("the first frame is not a key offer");
    }
    Tak::EncAndDec::PubKeyInfo info;
    info.ParsePartialFromString(business.moduledata().commanddata());
    if (info.bypubkey().empty()) return fail("the key offer is empty");
    if (m_serverPoint &&
        !TakKeyExchange::verifyOffer(*m_serverPoint, info.bypubkey(), info.bypubkeysign())) {
        return fail("the key offer's signature does not verify");
    }
    if (RAND_bytes(m_material.data(), static_cast<int>(m_material.size())) != 1) {
        return fail("no random bytes");
    }
    std::string answerBusiness;
    if (!TakKeyExchange::buildAnswerBusinessdata(info.bypubkey(), m_material, answerBusiness)) {
        return fail("cannot encrypt the key answer");
    }
    MessageData answer;
    answer.set_strfromuserid("agent");
    answer.set_strtosessionid("takNetDevice");
    // The key answer takes a sequence number like any other request.
    answer.set_nseqid(nextSeq());
    answer.set_ndatatype(ComDefine::PackDataReq);
    answer.set_ncreate_time(TakComUtil::nowMicros());
    answer.set_bybusinessdata(answerBusiness);
    // Framed while m_encrypted is still false, so the answer goes out in plain text. Setting the
    // flag first would encrypt it with a key the server does not have yet.
    answerFrame = frame(answer);
    m_encrypted = true;
    return true;
}

// Whether to encrypt is decided on each call from m_encrypted.
std::string TakAgentProtocol::frame(std::string_view envelope) const {
    std::string const payload =
        m_encrypted ? TakSmCrypto::sm4Encrypt(m_material.data(), envelope) : std::string(envelope);
    return TakFrameCodec::buildFrame(payload);
}

// The partial serializer does not fail on unset required fields.
std::string TakAgentProtocol::frame(const MessageData& envelope) const {
    return frame(envelope.SerializePartialAsString());
}

// The Businessdata is serialized into bybusinessdata inside the envelope. The sender is always
// "agent", and the service comes from the caller.
MessageData TakAgentProtocol::request(ComDefine::EModuleType module, ComDefine::ECmdType command,
                                      const std::string& commandData,
                                      const std::string& toService) {
    Businessdata business;
    business.set_nmoduletype(module);
    business.mutable_moduledata()->set_ncommandid(command);
    business.mutable_moduledata()->set_commanddata(commandData);
    MessageData request;
    request.set_strfromuserid("agent");
    request.set_strtosessionid(toService);
    request.set_nseqid(nextSeq());
    request.set_ndatatype(ComDefine::PackDataReq);
    request.set_ncreate_time(TakComUtil::nowMicros());
    request.set_bybusinessdata(business.SerializePartialAsString());
    return request;
}

MessageData TakAgentProtocol::deviceInfo(const Tak::PolicyNotify::DeviceInfoUp& info) {
    return request(ComDefine::Module_Policy, ComDefine::policy_deviceInfoUp,
                   info.SerializePartialAsString(), "takNetDevice");
}

MessageData TakAgentProtocol::deviceInfo(const std::string& mac, const std::string& hostName,
                                         const std::string& localIp,
                                         const std::string& systemVersion) {
    Tak::PolicyNotify::DeviceInfoUp info;
    info.set_strmacaddr(mac);
    info.set_strlocalipaddr(localIp);
    info.set_strhostname(hostName);
    info.set_strsystemversion(systemVersion);
    return deviceInfo(info);
}

MessageData TakAgentProtocol::auditUpload(Tak::PolicyNotify::EAuditUpType type,
                                          const std::string& mac, const std::string& logData,
                                          const std::string& toService) {
    Tak::PolicyNotify::AuditContentUpReq req;
    req.set_ntype(type);
    req.set_bylogdata(logData);
    req.set_strmac(mac);
    return request(ComDefine::Module_Policy, ComDefine::policy_auditUp,
                   req.SerializePartialAsString(), toService);
}

MessageData TakAgentProtocol::auditReset(Tak::PolicyNotify::EAuditUpType type,
                                         const std::string& mac, const std::string& toService) {
    Tak::PolicyNotify::AuditLogResetReq req;
    req.set_ntype(type);
    req.set_strmac(mac);
    return request(ComDefine::Module_Policy, ComDefine::policy_auditReset,
                   req.SerializePartialAsString(), toService);
}

// From and to are swapped so the reply goes back to whichever service asked. nseqid is kept so the
// server can match the reply, and module and command are copied from the request.
MessageData TakAgentProtocol::answer(const MessageData& request, const std::string& commandData,
                                     ComDefine::EPackDataType type) {
    Businessdata asked = businessOf(request);
    Businessdata business;
    business.set_nmoduletype(asked.nmoduletype());
    business.mutable_moduledata()->set_ncommandid(asked.moduledata().ncommandid());
    business.mutable_moduledata()->set_commanddata(commandData);
    MessageData answer;
    answer.set_strfromuserid(request.strtosessionid());
    answer.set_strtosessionid(request.strfromuserid());
    answer.set_nseqid(request.nseqid());
    answer.set_ndatatype(type);
    answer.set_ncreate_time(TakComUtil::nowMicros());
    answer.set_bybusinessdata(business.SerializePartialAsString());
    return answer;
}

// Unlike answer, bybusinessdata holds the MsgError itself, with no Businessdata around it. The
// errcode is always 1, and the reply always goes to "takNetDevice", whoever sent the push.
MessageData TakAgentProtocol::policyError(const MessageData& push, uint32_t policyId,
                                          const std::string& errMsg) {
    Tak::Base::MsgError error;
    error.set_errcode(1);
    error.set_nid(policyId);
    error.set_errmsg(errMsg);
    MessageData answer;
    answer.set_strfromuserid(push.strtosessionid());
    answer.set_strtosessionid("takNetDevice");
    answer.set_nseqid(push.nseqid());
    answer.set_ndatatype(ComDefine::PackDataErr);
    answer.set_ncreate_time(TakComUtil::nowMicros());
    answer.set_bybusinessdata(error.SerializePartialAsString());
    return answer;
}

// With the default HostFigures, this reports cpu 10, 8 GiB of total memory, 2 GiB free, and disk
// 100 and 25.
std::string TakAgentProtocol::hostFiguresData(const HostFigures& figures) {
    Tak::HostInfo::ResourceInfoAsr answer;
    answer.set_ncpurate(figures.cpu);
    answer.set_ntotalmem(figures.memTotal);
    answer.set_nfreemem(figures.memFree);
    answer.set_ntotaldisk(figures.diskTotal);
    answer.set_nfreedisk(figures.diskFree);
    return answer.SerializeAsString();
}

Businessdata TakAgentProtocol::businessOf(const MessageData& m) {
    Businessdata business;
    business.ParsePartialFromString(m.bybusinessdata());
    return business;
}

// One logcontent entry per inner vector, with its items in order; an empty outer vector gives an
// empty message.
std::string TakAgentProtocol::systemLogData(const std::vector<std::vector<std::string>>& lines) {
    Tak::SystemLog::SystemLogContentAsr content;
    for (const auto& items : lines) {
        auto* line = content.add_logcontent();
        for (const auto& item : items) line->add_stritem(item);
    }
    return content.SerializeAsString();
}

// Every record has the same fixed fields except its time and description. For example, 2 records
// from time 100 with tag "x" give times 100 and 101, described as "description x #0" and
// "description x #1". A count of 0 or less gives no records.
std::string TakAgentProtocol::secureLogRecords(int records, int firstTime, const std::string& tag) {
    Tak::SecureLog::AuditContentAsr content;
    for (int i = 0; i < records; ++i) {
        auto* r = content.add_arrauditcontent();
        r->set_nprocessed(0);
        r->set_ntype(1);
        r->set_struser("root");
        r->set_nresult(0);
        r->set_ntime(firstTime + i);
        r->set_nop(1);
        r->set_strsummary("summary");
        r->set_strdesc(tag.empty() ? "description"
                                   : "description " + tag + " #" + std::to_string(i));
        r->set_nsubtype(2);
    }
    return content.SerializeAsString();
}

// Each line holds the stamp 1700000000 + i, then items - 1 texts. For example, 2 lines of 3 items
// with tag "t" give {"1700000000", "t item 1", "t item 2"} and {"1700000001", "t item 1", "t item
// 2"}. With items of 1 or less, a line holds only the stamp.
std::string TakAgentProtocol::systemLogLines(int lines, int items, const std::string& tag) {
    std::vector<std::vector<std::string>> content;
    for (int i = 0; i < lines; ++i) {
        std::vector<std::string> line{std::to_string(1700000000 + i)};
        for (int k = 1; k < items; ++k) line.push_back(tag + " item " + std::to_string(k));
        content.push_back(std::move(line));
    }
    return systemLogData(content);
}

// Reads the first whitespace-separated word. A missing file leaves it empty, which fails the
// length check. The word must be exactly twice as long as the point.
bool TakAgentProtocol::readServerPoint(const std::string& hexFile, TakSm2Key::Point& point) {
    std::ifstream in(hexFile);
    std::string hex;
    in >> hex;
    if (hex.size() != 2 * point.size()) return false;
    for (size_t i = 0; i < point.size(); ++i) {
        char* end = nullptr;
        std::string const byte = hex.substr(2 * i, 2);
        unsigned long const value = std::strtoul(byte.c_str(), &end, 16);
        // Each pair must be used up entirely as hex. "0g" stops after one character and fails, and
        // earlier bytes of point may already be written by then.
        if (end != byte.c_str() + 2) return false;
        point[i] = static_cast<unsigned char>(value);
    }
    return true;
}
