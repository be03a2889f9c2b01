#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tak.Business.pb.h"
#include "Tak.ComDefine.pb.h"
#include "Tak.PolicyNotify.pb.h"
#include "comm-serd/protocol/TakFrameCodec.h"
#include "comm-serd/protocol/TakSm2Key.h"

// The agent's side of the protocol without a socket: it turns received bytes into envelopes
// and envelopes into frames, answers the key offer and builds the agent's requests and answers.
// The blocking client (TakAgentClient) and the asynchronous agent (TakAsyncAgent) put it on
// their sockets. Not thread-safe: one per connection, used by one thread at a time.
class TakAgentProtocol {
public:
    using KeyMaterial = std::array<unsigned char, 32>;

    // What an agent answers to a host query.
    struct HostFigures {
        unsigned cpu = 10;
        uint64_t memTotal = 8ull << 30;
        uint64_t memFree = 2ull << 30;
        uint64_t diskTotal = 100;
        uint64_t diskFree = 25;
    };

    TakAgentProtocol();

    // The server's long-term public key (64 point bytes); with it, the key offer's signature is
    // checked.
    void setServerPoint(const TakSm2Key::Point& point) { m_serverPoint = point; }
    // A new connection: plain again, nothing buffered. The sequence numbers go on.
    void reset();

    // Collects whole frame bodies from bytes read off the connection, handing each to onBody
    // at once, in order. False when the stream breaks the frame format.
    [[nodiscard]] bool append(const char* data, size_t size,
                              const std::function<void(std::string&& body)>& onBody);
    // One body as an envelope, decrypted once the session is encrypted. False when it does not
    // decrypt.
    [[nodiscard]] bool decode(std::string&& body, Tak::Business::MessageData& out) const;

    // Checks a key offer (the first frame) and makes the key answer with fresh key material:
    // answerFrame is the frame to send, in plain text; every frame after it is encrypted. False,
    // with a reason, when the envelope is not a key offer, is empty, or its signature does not
    // verify.
    [[nodiscard]] bool takeOffer(const Tak::Business::MessageData& offer, std::string& answerFrame,
                                 std::string* error = nullptr);
    bool encrypted() const { return m_encrypted; }
    const KeyMaterial& keyMaterial() const { return m_material; }
    const Tak::Business::MessageData& offer() const { return m_offer; }

    // One frame around the payload (encrypted when the session is).
    std::string frame(std::string_view envelope) const;
    std::string frame(const Tak::Business::MessageData& envelope) const;

    uint32_t nextSeq() { return m_seq++; }
    // A request of the agent with the next sequence number.
    Tak::Business::MessageData request(Tak::ComDefine::EModuleType module,
                                       Tak::ComDefine::ECmdType command,
                                       const std::string& commandData,
                                       const std::string& toService);
    Tak::Business::MessageData deviceInfo(const Tak::PolicyNotify::DeviceInfoUp& info);
    Tak::Business::MessageData deviceInfo(const std::string& mac,
                                          const std::string& hostName = "host",
                                          const std::string& localIp = "10.0.0.1",
                                          const std::string& systemVersion = "Linux 6.1");
    Tak::Business::MessageData auditUpload(Tak::PolicyNotify::EAuditUpType type,
                                           const std::string& mac, const std::string& logData,
                                           const std::string& toService = "takNetLog");
    Tak::Business::MessageData auditReset(Tak::PolicyNotify::EAuditUpType type,
                                          const std::string& mac,
                                          const std::string& toService = "takNetLog");

    // The answer to a request of the server: PackDataAsr (or PackDataErr) with the same nSeqId
    // and a Businessdata of the request's module and command holding commandData.
    static Tak::Business::MessageData answer(
        const Tak::Business::MessageData& request, const std::string& commandData,
        Tak::ComDefine::EPackDataType type = Tak::ComDefine::PackDataAsr);
    // A failed policy push: PackDataErr whose byBusinessdata is a MsgError.
    static Tak::Business::MessageData policyError(const Tak::Business::MessageData& push,
                                                  uint32_t policyId, const std::string& errMsg);
    // The commandData of the answer to a host query (a ResourceInfoAsr).
    static std::string hostFiguresData(const HostFigures& figures);

    static Tak::Business::Businessdata businessOf(const Tak::Business::MessageData& m);
    // The byLogdata of a system-log upload: a SystemLogContentAsr of these lines and items.
    static std::string systemLogData(const std::vector<std::vector<std::string>>& lines);
    // A system-log upload of `lines` lines of `items` items: a time stamp, then text with tag.
    static std::string systemLogLines(int lines, int items, const std::string& tag);
    // The byLogdata of a security-log upload: an AuditContentAsr of `records` records timed from
    // firstTime on, each described as "description", followed by " TAG #i" when tag is set.
    static std::string secureLogRecords(int records, int firstTime, const std::string& tag);
    // Reads the server's public point from the hex file tak-keygen writes (scert-pub.hex).
    [[nodiscard]] static bool readServerPoint(const std::string& hexFile, TakSm2Key::Point& point);

private:
    std::optional<TakSm2Key::Point> m_serverPoint;
    TakFrameCodec m_codec{1ull << 32};
    bool m_encrypted = false;
    KeyMaterial m_material{};
    Tak::Business::MessageData m_offer;
    uint32_t m_seq = 1;
};
