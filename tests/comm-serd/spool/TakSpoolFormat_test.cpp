/*
 * Checks the spool's on-disk record framing. It tests the CRC-32C routine against its portable
 * form, that encode and parse round-trip a record, how parse answers a frame that is cut short or
 * has a bit flipped, how resync skips a damaged frame to find the record with the expected
 * sequence, and how segment files are named. The record helper sets every field from seq, so a
 * field taken from the wrong record shows up as a mismatch. Each test stands alone and no state is
 * shared.
 */
#include "comm-serd/spool/TakSpoolFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TakSpoolFormat::EParse;
using TakSpoolFormat::STRecord;

// Every field follows from seq. For seq 3 that gives kind Upload (odd), type 503 and
// appendedMicros equal to the base plus 3. An even seq such as 2 gives Reset and type 502.
STRecord record(uint64_t seq, std::string data, std::string mac = "aa:bb:cc:dd:ee:ff") {
    STRecord r;
    r.seq = seq;
    r.appendedMicros = 1700000000000000ull + seq;
    r.kind = seq % 2 ? TakSpoolFormat::EKind::Upload : TakSpoolFormat::EKind::Reset;
    r.type = static_cast<int32_t>(500 + seq);
    r.mac = std::move(mac);
    r.data = std::move(data);
    return r;
}

TEST(TakSpoolFormatTest, CrcIsCastagnoliWhicheverWayItIsComputed) {
    // The check value of CRC-32C.
    EXPECT_EQ(TakSpoolFormat::crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(TakSpoolFormat::crc32cPortable("123456789", 9), 0xE3069283u);
    EXPECT_EQ(TakSpoolFormat::crc32c("", 0), 0u);
    // Every length around the eight-byte steps, at every alignment.
    std::string bytes;
    // The value changes with position and the cast wraps it into a char, so a CRC mismatch at any
    // offset would show.
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 131 + 7));
    for (size_t from = 0; from < 8; ++from) {
        // from runs 0 to 7 so the data starts at each offset within an eight-byte word. size steps
        // by one up to 40 and then by 37, so every short length is checked and longer ones are
        // sampled up to the 300-byte end.
        for (size_t size = 0; from + size <= bytes.size(); size += (size < 40 ? 1 : 37)) {
            EXPECT_EQ(TakSpoolFormat::crc32c(bytes.data() + from, size),
                      TakSpoolFormat::crc32cPortable(bytes.data() + from, size))
                << "from " << from << " size " << size;
        }
    }
}

TEST(TakSpoolFormatTest, RecordsComeBackAsWritten) {
    // The four cases are empty data, data holding a NUL and a newline, a 100000-byte payload with
    // an empty mac, and the largest seq with a 300-byte mac.
    for (const STRecord& in : {record(1, ""), record(2, std::string("a\0b\n", 4)),
                               record(3, std::string(100000, 'x'), ""),
                               record(UINT64_MAX, "last", std::string(300, 'm'))}) {
        std::string const frame = TakSpoolFormat::encode(in);
        EXPECT_EQ(frame.size(), TakSpoolFormat::frameBytes(in));
        STRecord out;
        size_t size = 0;
        // The appended bytes check that parse stops at the frame's end and reports its length in
        // size, not the length of the whole buffer.
        ASSERT_EQ(TakSpoolFormat::parse(frame + "trailing", &out, &size), EParse::Record);
        EXPECT_EQ(size, frame.size());
        EXPECT_EQ(out.seq, in.seq);
        EXPECT_EQ(out.appendedMicros, in.appendedMicros);
        EXPECT_EQ(out.kind, in.kind);
        EXPECT_EQ(out.type, in.type);
        EXPECT_EQ(out.mac, in.mac);
        EXPECT_EQ(out.data, in.data);
    }
}

TEST(TakSpoolFormatTest, EveryCutIsIncompleteAndEveryFlippedByteIsCaught) {
    std::string const frame = TakSpoolFormat::encode(record(7, "some log data"));
    for (size_t cut = 0; cut < frame.size(); ++cut) {
        // Null record and size pointers are passed where only the status is wanted.
        EParse const status = TakSpoolFormat::parse(frame.substr(0, cut), nullptr, nullptr);
        // A cut inside the header may leave an impossible length: damage either way, never a
        // record.
        EXPECT_NE(status, EParse::Record) << "cut at " << cut;
        // Once the whole header is there, the only fault is missing bytes, so the status must be
        // exactly Incomplete.
        if (cut >= TakSpoolFormat::kFrameHeaderBytes) {
            EXPECT_EQ(status, EParse::Incomplete);
        }
    }
    // Each of the eight bits of every byte is flipped on its own. Any status but Record passes,
    // because a flipped length can read as either Incomplete or Corrupt.
    for (size_t at = 0; at < frame.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = frame;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            EXPECT_NE(TakSpoolFormat::parse(damaged, nullptr, nullptr), EParse::Record)
                << "byte " << at << " bit " << bit;
        }
    }
}

TEST(TakSpoolFormatTest, ResyncFindsTheNextIntactRecordAfterDamage) {
    std::string const first = TakSpoolFormat::encode(record(10, "first"));
    std::string const second = TakSpoolFormat::encode(record(11, "second"));
    std::string const third = TakSpoolFormat::encode(record(12, "third"));
    std::string bytes = first + second + third;
    bytes[first.size() + 12] ^= 0x40;  // inside the second record's payload
    std::string_view const from(bytes);
    size_t const at = first.size();
    ASSERT_EQ(TakSpoolFormat::parse(from.substr(at), nullptr, nullptr), EParse::Corrupt);
    // The second argument is the sequence that resync looks for (12, the third record). The
    // returned offset, second.size(), is relative to the view's start, which shows that the whole
    // damaged second frame was skipped.
    EXPECT_EQ(TakSpoolFormat::resync(from.substr(at), 12), second.size());
    // An old record does not pass for the one expected.
    EXPECT_EQ(TakSpoolFormat::resync(first + third, 13), std::string_view::npos);
    // Sixty-four zero bytes hold no frame at all, and npos means nothing was found.
    EXPECT_EQ(TakSpoolFormat::resync(std::string(64, '\0'), 1), std::string_view::npos);
}

TEST(TakSpoolFormatTest, SegmentNames) {
    // The name is the first seq zero-padded to twenty digits, which is enough for UINT64_MAX,
    // itself twenty digits long.
    EXPECT_EQ(TakSpoolFormat::segmentName(42), "00000000000000000042.seg");
    uint64_t first = 0;
    EXPECT_TRUE(TakSpoolFormat::parseSegmentName("00000000000000000042.seg", &first));
    EXPECT_EQ(first, 42u);
    EXPECT_TRUE(TakSpoolFormat::parseSegmentName(TakSpoolFormat::segmentName(UINT64_MAX), &first));
    EXPECT_EQ(first, UINT64_MAX);
    // Rejected names are other files in the directory, a temporary file, a non-digit, a
    // twenty-digit value above UINT64_MAX and an empty number.
    for (const char* other : {"LOCK", "IDENTITY", "00000000000000000042.seg.tmp",
                              "0000000000000000004x.seg", "99999999999999999999.seg", ".seg"}) {
        EXPECT_FALSE(TakSpoolFormat::parseSegmentName(other, &first)) << other;
    }
}

}  // namespace
