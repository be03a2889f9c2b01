#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The frame being collected from an agent's stream: the 134-byte header as far as it has
// arrived, then the body bytes received so far. A new TakMessage has an all-zero header, so its
// body length reads 0 until the whole header is in.
//
// A body that arrives whole with its first piece is kept as it is. One that comes in pieces is
// kept in blocks of at most kBlockBytes, each allocated for the bytes still missing when it is
// started, so that the memory it holds grows with what has arrived (at most one block ahead,
// never from the announced length) and is never copied while it grows; the blocks are joined
// into one string when the frame is taken.
class TakMessage {
public:
    static constexpr size_t kHeaderSize = 134;
    static constexpr size_t kBlockBytes = 64 * 1024;

    // Copies up to the missing part of the header from data; returns how many bytes it took.
    size_t fillHeader(const char* data, size_t n);
    bool hasHeader() const { return m_headerFill == kHeaderSize; }
    // Body length L announced by the header (bytes 0..3, unsigned little-endian); 0 until the
    // header is complete. Bytes 4..133 are not looked at.
    uint32_t bodyLength() const;
    const std::array<unsigned char, kHeaderSize>& header() const { return m_header; }

    // Appends up to the missing part of the body from data; returns how many bytes it took.
    // requires: hasHeader()
    size_t fillBody(const char* data, size_t n);
    // Body bytes received so far.
    uint64_t bodyBytes() const { return m_bodyBytes; }
    // Bytes of memory the body holds: bodyBytes() and at most one block's room more.
    uint64_t heldBytes() const { return m_heldBytes; }
    // Header and body both complete.
    bool isComplete() const { return hasHeader() && m_bodyBytes == bodyLength(); }
    // Moves the body out as one string; the message is spent afterwards. Joining the blocks
    // releases each once copied, so the frame is held about once, not twice, meanwhile.
    std::string takeBody();
    // Buffered bytes of this frame, header included.
    uint64_t bufferedBytes() const { return m_headerFill + m_bodyBytes; }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0;  // allocated
        size_t used = 0;
    };

    std::array<unsigned char, kHeaderSize> m_header{};
    size_t m_headerFill = 0;
    std::string m_whole;          // a body that arrived with its first piece
    std::vector<Block> m_blocks;  // a body that comes in pieces
    uint64_t m_bodyBytes = 0;
    uint64_t m_heldBytes = 0;
};
