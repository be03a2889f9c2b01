// Writes the seed corpora of the fuzz targets from real messages, made with the daemon's own
// message classes and the generated Thrift client:
//   tak-fuzz-seeds DIR      writes DIR/<target>/<seed> (DIR is fuzz/corpus in the tree)
// Key answers are SM2 ciphertexts, which differ from one run to the next; the other seeds do
// not change.

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tak.Base.pb.h"
#include "Tak.Business.pb.h"
#include "Tak.ComDefine.pb.h"
#include "Tak.EncAndDec.pb.h"
#include "Tak.HostInfo.pb.h"
#include "Tak.PolicyNotify.pb.h"
#include "Tak.SecureLog.pb.h"
#include "Tak.SystemLog.pb.h"
#include "comm-serd/protocol/TakKeyExchange.h"
#include "comm-serd/protocol/TakSm2Key.h"
#include "fuzz/TakFuzzInputs.h"
#include "notifyService.h"

namespace {

namespace ComDefine = Tak::ComDefine;
namespace PolicyNotify = Tak::PolicyNotify;
namespace fs = std::filesystem;
using TakFuzzInputs::appendOp;

// Set when a seed file cannot be written or the key-answer seeds cannot be made; main then exits
// with 1, though every other seed is still written. A length that encryptTo refuses is skipped
// without setting it.
bool g_failed = false;

// Each seed goes to dir/target/name, replacing any file of that name, so a rerun overwrites the
// corpus rather than adding to it. create_directories is the throwing overload, so a directory
// that cannot be made ends the program with an exception instead of setting g_failed. The stream
// state is checked after the write, which also catches a file that never opened.
void write(const fs::path& dir, const std::string& target, const std::string& name,
           const std::string& bytes) {
    fs::create_directories(dir / target);
    std::ofstream out(dir / target / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
        g_failed = true;
    }
}

// Wraps business data as an agent's request: sender "takNetDevice", sequence number 1, type
// PackDataReq. The fixed creation time keeps these seeds byte-for-byte the same from run to run.
std::string envelope(const std::string& toService, const std::string& businessdata) {
    Tak::Business::MessageData message;
    message.set_strfromuserid("takNetDevice");
    message.set_strtosessionid(toService);
    message.set_nseqid(1);
    message.set_ndatatype(ComDefine::PackDataReq);
    message.set_ncreate_time(1700000000000000ull);
    message.set_bybusinessdata(businessdata);
    return message.SerializeAsString();
}

// Nests the command id and its data inside the module data, the layout the daemon reads a command
// from.
std::string businessdata(ComDefine::EModuleType module, ComDefine::ECmdType command,
                         const std::string& data) {
    Tak::Business::Businessdata bs;
    bs.set_nmoduletype(module);
    bs.mutable_moduledata()->set_ncommandid(command);
    bs.mutable_moduledata()->set_commanddata(data);
    return bs.SerializeAsString();
}

// ---- key answers ----------------------------------------------------------------------------

void keyAnswerSeeds(const fs::path& dir) {
    const std::string target = "fuzz_key_answer";
    // The answers are encrypted to this key's public point, so the fuzz target can decrypt them
    // with the same fixed key. If the key does not load, none of this target's seeds are written.
    TakSm2Key key =
        TakSm2Key::fromPrivateKeyInfo(TakFuzzInputs::fromHex(TakFuzzInputs::kEphemeralKeyInfoHex));
    TakSm2Key::Point point{};
    if (key.empty() || !key.publicPoint(point)) {
        std::fprintf(stderr, "the fixed ephemeral key does not load\n");
        g_failed = true;
        return;
    }
    // The raw point bytes are the public key handed to the message builders below.
    const std::string pubKey(reinterpret_cast<const char*>(point.data()), point.size());

    // The agent's answer, as its own code makes it.
    TakKeyExchange::KeyMaterial material{};
    // A recognisable, deterministic pattern: byte 0 is 0, byte 1 is 7, byte 5 is 35.
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<unsigned char>(i * 7);
    std::string answer;
    if (!TakKeyExchange::buildAnswerBusinessdata(pubKey, material, answer)) {
        g_failed = true;
        return;
    }
    // The leading zero is the flags byte. It tells this seed apart from the made-* seeds further
    // down, whose first byte is 1 and which carry raw key material instead of an envelope.
    write(dir, target, "answer", std::string(1, '\0') + envelope("takNetDevice", answer));

    // Answers carrying other lengths of key material.
    for (size_t length : {0, 16, 31, 33, 64}) {
        std::string cipher;
        // SM2 encryption is randomised, so these files change on every run. A failed encryption
        // only drops that one seed.
        if (!TakSm2Key::encryptTo(point.data(), std::string(length, 'k'), cipher)) continue;
        Tak::EncAndDec::EncMsgData message;
        message.set_bymsg(cipher);
        // For example, length 31 gives the file answer-31-bytes.
        write(dir, target, "answer-" + std::to_string(length) + "-bytes",
              std::string(1, '\0') +
                  envelope("takNetDevice",
                           businessdata(ComDefine::Module_Base, ComDefine::base_cmsKeyUp,
                                        message.SerializeAsString())));
    }
    // Other commands before the exchange.
    write(dir, target, "offer-echoed",
          std::string(1, '\0') +
              envelope("takNetDevice", TakKeyExchange::buildOfferBusinessdata(pubKey, pubKey)));
    // A policy request with empty data, sent where the key answer is expected.
    write(dir, target, "request-before-answer",
          std::string(1, '\0') +
              envelope("takNetDevice",
                       businessdata(ComDefine::Module_Policy, ComDefine::policy_deviceInfoUp, "")));
    // Made by the target itself: flags, then the key material.
    write(dir, target, "made-32-bytes", std::string("\x01\x00", 2) + std::string(32, 'm'));
    // The same flags as made-32-bytes, but only 8 bytes of material.
    write(dir, target, "made-8-bytes", std::string("\x01\x00", 2) + std::string(8, 'm'));
    // This differs from made-32-bytes only in its second byte.
    write(dir, target, "made-other-command", std::string("\x01\x02", 2) + std::string(32, 'm'));
}

// ---- business payloads ----------------------------------------------------------------------

std::string deviceInfo(const std::string& mac, const std::string& host = "host-1") {
    // Every field except the MAC and host name is fixed, so two calls differ only where the seeds
    // need them to.
    PolicyNotify::DeviceInfoUp info;
    info.set_strmacaddr(mac);
    info.set_strlocalipaddr("192.168.1.20");
    info.set_strnetipaddr("10.0.0.20");
    info.set_strhostname(host);
    info.set_strsystemversion("Linux 6.1");
    info.set_nonlinestate(1);
    info.set_nauthstate(1);
    info.set_strgroupname("default");
    return info.SerializeAsString();
}

// Record i has type 3+i, result i%2 and time 1700000000+i. For example, secLog(3) gives types 3, 4
// and 5 with results 0, 1 and 0.
std::string secLog(int records) {
    Tak::SecureLog::AuditContentAsr content;
    for (int i = 0; i < records; ++i) {
        auto* record = content.add_arrauditcontent();
        record->set_nprocessed(0);
        record->set_ntype(3 + i);
        record->set_struser("root");
        record->set_nresult(i % 2);
        record->set_ntime(1700000000 + i);
        record->set_nop(1);
        record->set_strsummary("login");
        record->set_strdesc("user root logged in from tty" + std::to_string(i));
        record->set_nsubtype(2);
    }
    return content.SerializeAsString();
}

// Each inner vector becomes one log line with one item per string. An empty inner vector yields a
// line with no items.
std::string systemLog(const std::vector<std::vector<std::string>>& lines) {
    Tak::SystemLog::SystemLogContentAsr content;
    for (const auto& line : lines) {
        auto* out = content.add_logcontent();
        for (const auto& item : line) out->add_stritem(item);
    }
    return content.SerializeAsString();
}

std::string upload(PolicyNotify::EAuditUpType type, const std::string& mac,
                   const std::string& logdata) {
    PolicyNotify::AuditContentUpReq request;
    request.set_ntype(type);
    request.set_bylogdata(logdata);
    request.set_strmac(mac);
    return request.SerializeAsString();
}

std::string reset(PolicyNotify::EAuditUpType type, const std::string& mac) {
    PolicyNotify::AuditLogResetReq request;
    request.set_ntype(type);
    request.set_strmac(mac);
    return request.SerializeAsString();
}

// The error code is always 1; only the id and the text vary between seeds.
std::string policyError(uint32_t id, const std::string& text) {
    Tak::Base::MsgError error;
    error.set_errcode(1);
    error.set_nid(id);
    error.set_errmsg(text);
    return error.SerializeAsString();
}

std::string hostAnswer(uint32_t cpu, uint64_t totalMem, uint64_t freeMem, uint64_t totalDisk,
                       uint64_t freeDisk) {
    Tak::HostInfo::ResourceInfoAsr answer;
    answer.set_ncpurate(cpu);
    answer.set_ntotalmem(totalMem);
    answer.set_nfreemem(freeMem);
    answer.set_ntotaldisk(totalDisk);
    answer.set_nfreedisk(freeDisk);
    return answer.SerializeAsString();
}

// Each seed is a sequence of operations joined by appendOp. The operation kinds (kDeviceInfo,
// kAuditUpload and the rest) come from TakFuzzInputs.
void businessSeeds(const fs::path& dir) {
    using namespace TakFuzzInputs;
    using namespace std::string_literals;
    const std::string target = "fuzz_business";
    const std::string mac = "aa:bb:cc:00:00:01";
    // Well-formed lines have five items, the first a number. The rest vary that first item:
    // negative, the int64 maximum, trailing letters, one past the maximum, empty, a leading space,
    // a leading plus. Others have too few items, none at all, or a surplus sixth item.
    const std::vector<std::vector<std::string>> lines = {
        {"1700000001", "a1", "b1", "c1", "d1"},
        {"-42", "a2", "b2", "c2", "d2"},
        {"9223372036854775807", "a3", "b'3", "c\\3", "d3"},
        {"12x", "bad", "bad", "bad", "bad"},
        {"9223372036854775808", "bad", "bad", "bad", "bad"},
        {"", "bad", "bad", "bad", "bad"},
        {" 5", "bad", "bad", "bad", "bad"},
        {"7", "short", "short"},
        {},
        {"+8", "a9", "b9", "c9", "d9", "surplus"},
    };

    std::string session;
    appendOp(session, kDeviceInfo, deviceInfo(mac));
    appendOp(session, kAuditUpload, upload(PolicyNotify::auditUpType_secLog, mac, secLog(3)));
    appendOp(session, kAuditUpload,
             upload(PolicyNotify::auditUpType_kernelInfo, mac, systemLog(lines)));
    appendOp(session, kAuditReset, reset(PolicyNotify::auditUpType_switchInfo, mac));
    appendOp(session, kPolicyError, policyError(12, "policy file missing"));
    appendOp(session, kHostAnswer,
             hostAnswer(17, 8ull << 30, 2ull << 30, 500ull << 30, 1ull << 30));
    // Everything after the close reuses the session. This covers a second device, an upload and a
    // policy error arriving once it has ended.
    appendOp(session, kCloseSession, "");
    appendOp(session, kDeviceInfo, deviceInfo("aa:bb:cc:00:00:02"));
    appendOp(session, kAuditUpload,
             upload(PolicyNotify::auditUpType_appInfo, mac, systemLog({{"1", "after close"}})));
    appendOp(session, kPolicyError, policyError(13, "after close"));
    write(dir, target, "session", session);

    // An upload and a reset arrive before any device info, then device info for a different MAC,
    // then another reset for the first MAC.
    std::string foreign;
    appendOp(foreign, kAuditUpload,
             upload(PolicyNotify::auditUpType_kernelInfo, mac, systemLog({{"1", "a"}})));
    appendOp(foreign, kAuditReset, reset(PolicyNotify::auditUpType_kernelInfo, mac));
    appendOp(foreign, kDeviceInfo, deviceInfo("aa:bb:cc:00:00:09"));
    appendOp(foreign, kAuditReset, reset(PolicyNotify::auditUpType_kernelInfo, mac));
    write(dir, target, "foreign-mac", foreign);

    // Uploads whose type is count or unkonw, and kernel-info uploads whose log data is empty,
    // starts with an empty line, or is three raw bytes.
    std::string noTable;
    appendOp(noTable, kDeviceInfo, deviceInfo(mac));
    appendOp(noTable, kAuditUpload,
             upload(PolicyNotify::auditUpType_count, mac, systemLog({{"1", "a"}})));
    appendOp(noTable, kAuditUpload, upload(PolicyNotify::auditUpType_unkonw, mac, secLog(1)));
    appendOp(noTable, kAuditReset, reset(PolicyNotify::auditUpType_count, mac));
    appendOp(noTable, kAuditUpload, upload(PolicyNotify::auditUpType_kernelInfo, mac, ""));
    appendOp(noTable, kAuditUpload,
             upload(PolicyNotify::auditUpType_kernelInfo, mac, systemLog({{}, {"1", "a"}})));
    appendOp(noTable, kAuditUpload,
             upload(PolicyNotify::auditUpType_kernelInfo, mac, std::string("\xff\xff\xff", 3)));
    write(dir, target, "cannot-store", noTable);

    std::string quotes;
    // The s suffix keeps the embedded NUL and everything after it. A plain char pointer would stop
    // the string at the NUL. The MAC mixes single and double quotes, a backslash and control
    // bytes.
    const std::string odd = "aa'; delete from asset_auth_record; -- \\\0\x1a\""s;
    appendOp(quotes, kDeviceInfo, deviceInfo(odd, "host'\\"));
    appendOp(quotes, kAuditReset, reset(PolicyNotify::auditUpType_emerg, odd));
    appendOp(
        quotes, kAuditUpload,
        upload(PolicyNotify::auditUpType_emerg, odd, systemLog({{"0", "it's", "back\\slash"}})));
    write(dir, target, "quotes", quotes);

    // kBusinessdata carries a complete module and command, so any command can be reached,
    // including ones with no dedicated operation.
    std::string any;
    appendOp(
        any, kBusinessdata,
        businessdata(ComDefine::Module_Policy, ComDefine::policy_deviceInfoUp, deviceInfo(mac)));
    appendOp(any, kBusinessdata,
             businessdata(ComDefine::Module_Policy, ComDefine::policy_auditUp,
                          upload(PolicyNotify::auditUpType_secLog, mac, secLog(2))));
    appendOp(any, kBusinessdata,
             businessdata(ComDefine::Module_HostInfo, ComDefine::hostInfo_getSystemRes, ""));
    appendOp(any, kBusinessdata,
             businessdata(ComDefine::Module_Policy, ComDefine::policy_lastUploadRecord, ""));
    write(dir, target, "any-command", any);

    std::string answers;
    appendOp(answers, kHostAnswer, hostAnswer(0, 0, 0, 0, 0));
    // Free memory (2) exceeds total (1), and free disk (5) exceeds a total of 0.
    appendOp(answers, kHostAnswer, hostAnswer(100, 1, 2, 0, 5));
    // Only the first five bytes of the serialized answer are kept.
    appendOp(answers, kHostAnswer,
             hostAnswer(17, 8ull << 30, 2ull << 30, 500ull << 30, 0).substr(0, 5));
    appendOp(answers, kPolicyError, "");
    // The explicit length of 8 keeps the NUL inside the error text.
    appendOp(answers, kPolicyError, policyError(0xffffffffu, std::string("nul\0byte", 8)));
    write(dir, target, "answers-and-errors", answers);
}

// ---- configuration files --------------------------------------------------------------------

void configSeeds(const fs::path& dir) {
    const std::string target = "fuzz_config";
    // Every section and key with values in range. The log directory ends with "/", unlike
    // case-and-comments below.
    write(dir, target, "every-key",
          "[IPInfo]\nIP = 127.0.0.1\nPORT = 7300\n"
          "[Database]\nHost = 127.0.0.1\nPort = 3306\nUser = tak\nPassword = kertowan582\n"
          "[Rpc]\nPort = 7400\n"
          "[Log]\nDir = /var/log/taksecSerd/\n"
          "[Limits]\nMaxFrameBytes = 67108864\nMaxPlainFrameBytes = 65536\n"
          "HandshakeSeconds = 30\nKeepAliveSeconds = 60\nMaxOutputBytes = 67108864\n"
          "DeviceLimit = 50000\nMaxQueuedBytes = 268435456\nStopDrainSeconds = 30\n"
          "FrameSeconds = 60\nMaxPartialFrameBytes = 268435456\n");
    // Section and key names in other letter cases, whole-line comments with ; and #, inline
    // comments, and a log directory without a trailing "/".
    write(
        dir, target, "case-and-comments",
        "; agents\n# and the console\n[ipinfo]\nport=7500 ; agents\n[RPC]\nport = 7401 # console\n"
        "[log]\ndir = /tmp/tak\n");
    // Values that do not fit: a port above 65535, trailing letters, an empty directory, zero, a
    // negative count, a leading zero, a number past 64 bits and a leading plus.
    write(dir, target, "invalid-values",
          "[Database]\nPort = 70000\n[Rpc]\nPort = 7400x\n[Log]\nDir =\n"
          "[Limits]\nMaxFrameBytes = 0\nDeviceLimit = -1\nHandshakeSeconds = 010\n"
          "KeepAliveSeconds = 99999999999999999999\nMaxQueuedBytes = +5\n");
    // An unclosed section, a key with no "=", an empty section name, a line with two "=", and
    // control bytes.
    write(dir, target, "syntax-errors", "[Limits\nMaxFrameBytes\n= 5\n[]\nkey = a = b\n\x01\x02\n");
    write(dir, target, "empty", "");
}

// ---- console calls --------------------------------------------------------------------------

void thriftSeeds(const fs::path& dir) {
    using apache::thrift::protocol::TBinaryProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    const std::string target = "fuzz_thrift";

    // Each seed gets a fresh memory buffer. send also receives the protocol, so hand-written
    // messages land in the same buffer between the client's own calls.
    auto calls = [](auto&& send) {
        auto buffer = std::make_shared<TMemoryBuffer>();
        auto protocol = std::make_shared<TBinaryProtocol>(buffer);
        tak::rpc::notify::notifyServiceClient client(protocol);
        send(client, *protocol);
        return buffer->getBufferAsString();
    };
    using Client = tak::rpc::notify::notifyServiceClient;
    write(dir, target, "notify-policy",
          calls([](Client& c, TBinaryProtocol&) { c.send_notifyPolicy(); }));
    write(dir, target, "host-info", calls([](Client& c, TBinaryProtocol&) {
              c.send_getDeviceHostInfo("aa:bb:cc:00:00:01");
          }));
    write(dir, target, "auth-on-and-off", calls([](Client& c, TBinaryProtocol&) {
              c.send_authDevice("aa:bb:cc:00:00:01", true);
              // This MAC has 16 characters against 17 in the one above. Under fuzz_thrift's
              // registry, which authorizes only even lengths, this call succeeds and the first
              // fails.
              c.send_authDevice("aa:bb:cc:00:00:0", false);
          }));
    write(dir, target, "unknown-method", calls([](Client& c, TBinaryProtocol& p) {
              // A call the service does not have, with arguments of every kind, then a known one.
              p.writeMessageBegin("removeDevice", apache::thrift::protocol::T_CALL, 7);
              p.writeStructBegin("args");
              p.writeFieldBegin("mac", apache::thrift::protocol::T_STRING, 1);
              p.writeString(std::string("aa:bb"));
              p.writeFieldEnd();
              p.writeFieldBegin("ids", apache::thrift::protocol::T_LIST, 2);
              p.writeListBegin(apache::thrift::protocol::T_I32, 2);
              p.writeI32(1);
              p.writeI32(2);
              p.writeListEnd();
              p.writeFieldEnd();
              p.writeFieldBegin("opts", apache::thrift::protocol::T_MAP, 3);
              p.writeMapBegin(apache::thrift::protocol::T_STRING,
                              apache::thrift::protocol::T_DOUBLE, 1);
              p.writeString(std::string("x"));
              p.writeDouble(1.5);
              p.writeMapEnd();
              p.writeFieldEnd();
              p.writeFieldStop();
              p.writeStructEnd();
              p.writeMessageEnd();
              c.send_notifyPolicy();
          }));
    write(dir, target, "every-call", calls([](Client& c, TBinaryProtocol&) {
              c.send_notifyPolicy();
              c.send_getDeviceHostInfo("aa:bb:cc:00:00:02");
              c.send_authDevice("aa:bb:cc:00:00:02", false);
          }));
    write(dir, target, "oneway-and-reply-types", calls([](Client&, TBinaryProtocol& p) {
              // A known method sent with message types other than a call.
              p.writeMessageBegin("notifyPolicy", apache::thrift::protocol::T_ONEWAY, 1);
              p.writeStructBegin("args");
              p.writeFieldStop();
              p.writeStructEnd();
              p.writeMessageEnd();
              p.writeMessageBegin("notifyPolicy", apache::thrift::protocol::T_REPLY, 2);
              p.writeStructBegin("args");
              p.writeFieldStop();
              p.writeStructEnd();
              p.writeMessageEnd();
          }));
    // Type bytes outside Thrift's enums: a field type of 0x6f in a call's arguments, and a
    // message type of 11. Thrift refuses both; the fuzz build must not report their loads.
    write(dir, target, "bad-type-bytes", calls([](Client& c, TBinaryProtocol& p) {
              c.send_notifyPolicy();
              p.writeMessageBegin("authDevice", apache::thrift::protocol::T_CALL, 3);
              // Written straight to the transport to bypass the protocol's field encoding, so the
              // field header can hold a type byte the protocol would never produce.
              p.getTransport()->write(reinterpret_cast<const uint8_t*>("\x6f\x00\x01"), 3);
              p.writeFieldStop();
              p.writeMessageEnd();
          }));
    write(dir, target, "bad-message-type", calls([](Client&, TBinaryProtocol& p) {
              // Version 1, message type 11, then the name, the sequence number and empty
              // arguments.
              p.writeI32(static_cast<int32_t>(0x8001000b));
              p.writeString(std::string("notifyPolicy"));
              p.writeI32(4);
              p.writeFieldStop();
          }));
}

}  // namespace

// Exactly one argument is accepted; anything else prints the usage and returns 2. The four targets
// are written in turn, and a failure in one does not stop the rest.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR   (writes DIR/<target>/<seed>)\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    keyAnswerSeeds(dir);
    businessSeeds(dir);
    configSeeds(dir);
    thriftSeeds(dir);
    return g_failed ? 1 : 0;
}
