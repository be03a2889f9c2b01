#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The spool's records on disk, as pure functions over bytes (no files here).
//
// A segment file is a sequence of frames, nothing else:
//
//   u32 payload length (little-endian)
//   u32 CRC-32C of the payload (little-endian)
//   payload:
//     u64 sequence number   (the spool's own numbering: one more than the record before)
//     u64 time appended     (microseconds since the epoch)
//     u8  kind              (1 upload, 2 reset)
//     i32 log type          (the agent's upload type)
//     u16 MAC length, the MAC
//     u32 data length, the data (an upload's log data; empty for a reset)
//
// The checksum covers the sequence number, so a frame copied to the wrong place, or an old
// frame left behind, does not pass for the record expected there.
namespace TakSpoolFormat {

enum class EKind : uint8_t { Upload = 1, Reset = 2 };

struct STRecord {
    uint64_t seq = 0;
    uint64_t appendedMicros = 0;
    EKind kind = EKind::Upload;
    int32_t type = 0;
    std::string mac;
    std::string data;
};

inline constexpr size_t kFrameHeaderBytes = 8;
inline constexpr size_t kPayloadFixedBytes = 8 + 8 + 1 + 4 + 2 + 4;
// No payload is longer: a length above it is damage, not a record.
inline constexpr uint32_t kMaxPayloadBytes = 1u << 30;
inline constexpr size_t kMaxMacBytes = 0xFFFF;

// CRC-32C (Castagnoli) of the bytes: the processor's instruction where it has one, otherwise
// crc32cPortable (Boost's table-driven CRC), which gives the same value everywhere.
uint32_t crc32c(const void* data, size_t size);
uint32_t crc32cPortable(const void* data, size_t size);

// The whole frame of a record: what is appended to a segment. The MAC is cut to kMaxMacBytes.
std::string encode(const STRecord& record);
// The frame's size for a record, without building it.
size_t frameBytes(const STRecord& record);

enum class EParse {
    Record,      // a whole, intact frame: *record and *frameSize are set
    Incomplete,  // the bytes end inside the frame (or its header)
    Corrupt,     // the length is impossible, the checksum does not match or the payload is
                 // malformed
};

// Parses the frame at the start of bytes.
EParse parse(std::string_view bytes, STRecord* record, size_t* frameSize);

// After damage at the start of bytes: the offset of the first later frame that is intact and
// whose sequence number is at least minSeq, or std::string_view::npos when there is none.
// Offset 0 is not considered.
size_t resync(std::string_view bytes, uint64_t minSeq);

// Segment file names: the sequence number of the segment's first record, 20 digits, ".seg".
std::string segmentName(uint64_t firstSeq);
// The first sequence number a segment file name stands for; false for any other name.
bool parseSegmentName(std::string_view name, uint64_t* firstSeq);

}  // namespace TakSpoolFormat
