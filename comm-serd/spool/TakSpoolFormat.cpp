/*
 * Turns spool records into little-endian frames and parses them back. Parsing checks the length
 * bounds, the CRC-32C of the payload and the payload's layout. The code can also find the next
 * intact frame after damage, and it names segment files after their first sequence number. encode
 * writes a placeholder header, appends the payload, and then fills in the length and checksum.
 * parse reverses these steps, and resync uses parse to confirm every candidate it finds.
 */
#include "comm-serd/spool/TakSpoolFormat.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <cstdio>
#include <cstring>
#include <utility>

namespace TakSpoolFormat {

namespace {

// Records are never far from where the damage began: a candidate frame whose sequence number
// is further ahead than this is taken for noise that happens to check out.
constexpr uint64_t kResyncSeqWindow = 1u << 24;

// The low byte goes first, matching getLe and the little-endian format.
void putU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from the last byte down, so the bytes {0x34, 0x12} give 0x1234.
uint64_t getLe(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The cap keeps the MAC length inside its u16 field. encode and frameBytes both use it, so the
// reserved size equals the encoded size.
size_t macBytes(const STRecord& record) { return std::min(record.mac.size(), kMaxMacBytes); }

}  // namespace

uint32_t crc32cPortable(const void* data, size_t size) {
    boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

#if defined(__x86_64__)
// The processor's CRC-32C instruction (SSE 4.2), eight bytes at a time: some ten times the
// table's speed, which the spool pays twice for every byte an agent uploads.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    // An initial value of all ones and the final XOR with all ones match the portable CRC's
    // parameters, so both paths return the same value.
    uint64_t crc = 0xFFFFFFFFu;
    for (; size >= 8; size -= 8, p += 8) {
        uint64_t word = 0;
        std::memcpy(&word, p, 8);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    auto crc32 = static_cast<uint32_t>(crc);
    // Handles the 0 to 7 bytes left after the eight-byte steps, one byte at a time.
    for (; size > 0; --size, ++p) crc32 = __builtin_ia32_crc32qi(crc32, *p);
    return crc32 ^ 0xFFFFFFFFu;
}
#endif

uint32_t crc32c(const void* data, size_t size) {
#if defined(__x86_64__)
    // Being static, the processor query runs once, on the first call.
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    if (hardware) return crc32cHardware(data, size);
#endif
    return crc32cPortable(data, size);
}

size_t frameBytes(const STRecord& record) {
    return kFrameHeaderBytes + kPayloadFixedBytes + macBytes(record) + record.data.size();
}

std::string encode(const STRecord& record) {
    std::string out;
    out.reserve(frameBytes(record));
    // Length and checksum are known only after the payload is built, so eight placeholder bytes
    // hold their place.
    out.resize(kFrameHeaderBytes);  // filled below
    putU64(out, record.seq);
    putU64(out, record.appendedMicros);
    out.push_back(static_cast<char>(record.kind));
    putU32(out, static_cast<uint32_t>(record.type));
    size_t const mac = macBytes(record);
    putU16(out, static_cast<uint16_t>(mac));
    out.append(record.mac, 0, mac);
    putU32(out, static_cast<uint32_t>(record.data.size()));
    out.append(record.data);
    std::string header;
    size_t const payload = out.size() - kFrameHeaderBytes;
    putU32(header, static_cast<uint32_t>(payload));
    // The checksum covers only the payload, which starts with the sequence number.
    putU32(header, crc32c(out.data() + kFrameHeaderBytes, payload));
    std::memcpy(out.data(), header.data(), kFrameHeaderBytes);
    return out;
}

EParse parse(std::string_view bytes, STRecord* record, size_t* frameSize) {
    // Fewer than eight bytes cannot hold the length yet, so the result is Incomplete rather than
    // Corrupt.
    if (bytes.size() < kFrameHeaderBytes) return EParse::Incomplete;
    uint64_t const length = getLe(bytes.data(), 4);
    // The length is judged before any wait for more bytes, so a damaged length above
    // kMaxPayloadBytes is reported as Corrupt instead of leaving the frame Incomplete for good.
    if (length < kPayloadFixedBytes || length > kMaxPayloadBytes) return EParse::Corrupt;
    if (bytes.size() - kFrameHeaderBytes < length) return EParse::Incomplete;
    const char* p = bytes.data() + kFrameHeaderBytes;
    if (crc32c(p, length) != static_cast<uint32_t>(getLe(bytes.data() + 4, 4))) {
        return EParse::Corrupt;
    }
    const char* const end = p + length;
    STRecord r;
    r.seq = getLe(p, 8);
    r.appendedMicros = getLe(p + 8, 8);
    auto const kind = static_cast<unsigned char>(p[16]);
    // A kind other than 1 or 2 makes the frame Corrupt even when its checksum matches.
    if (kind != static_cast<unsigned char>(EKind::Upload) &&
        kind != static_cast<unsigned char>(EKind::Reset)) {
        return EParse::Corrupt;
    }
    r.kind = static_cast<EKind>(kind);
    // Reading the field as u32 and then casting to int32_t keeps negative upload types.
    r.type = static_cast<int32_t>(static_cast<uint32_t>(getLe(p + 17, 4)));
    size_t const mac = getLe(p + 21, 2);
    // The fixed fields before the MAC take 8 + 8 + 1 + 4 + 2 = 23 bytes.
    p += 23;
    if (static_cast<size_t>(end - p) < mac + 4) return EParse::Corrupt;
    r.mac.assign(p, mac);
    p += mac;
    size_t const data = getLe(p, 4);
    p += 4;
    // The data must end exactly at the payload's end; surplus or missing bytes make the frame
    // Corrupt.
    if (static_cast<size_t>(end - p) != data) return EParse::Corrupt;
    r.data.assign(p, data);
    // The outputs are written only for an intact frame, and null outputs are allowed, as resync
    // passes them.
    if (record) *record = std::move(r);
    if (frameSize) *frameSize = kFrameHeaderBytes + length;
    return EParse::Record;
}

size_t resync(std::string_view bytes, uint64_t minSeq) {
    // The scan stops once the bytes left are fewer than a header plus the fixed payload fields.
    for (size_t at = 1; at + kFrameHeaderBytes + kPayloadFixedBytes <= bytes.size(); ++at) {
        const char* p = bytes.data() + at;
        uint64_t const length = getLe(p, 4);
        // These cheap checks on length and sequence number come before the full parse and its
        // checksum.
        if (length < kPayloadFixedBytes || length > bytes.size() - at - kFrameHeaderBytes) {
            continue;
        }
        uint64_t const seq = getLe(p + kFrameHeaderBytes, 8);
        // Example with minSeq 100: a candidate with sequence number 99 is skipped, as is one with
        // 100 + 2^24 + 1.
        if (seq < minSeq || seq - minSeq > kResyncSeqWindow) continue;
        if (parse(bytes.substr(at), nullptr, nullptr) == EParse::Record) return at;
    }
    return std::string_view::npos;
}

std::string segmentName(uint64_t firstSeq) {
    char name[40];
    // Zero-padding to a fixed width makes names sort in sequence order: 42 becomes
    // "00000000000000000042.seg". Twenty digits hold any uint64_t.
    std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(firstSeq));
    return name;
}

bool parseSegmentName(std::string_view name, uint64_t* firstSeq) {
    if (name.size() != 24 || name.substr(20) != ".seg") return false;
    uint64_t v = 0;
    for (size_t i = 0; i < 20; ++i) {
        char const c = name[i];
        if (c < '0' || c > '9') return false;
        uint64_t const digit = static_cast<uint64_t>(c - '0');
        // Rejects a value above UINT64_MAX, for example twenty nines, instead of letting it wrap.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (firstSeq) *firstSeq = v;
    return true;
}

}  // namespace TakSpoolFormat
