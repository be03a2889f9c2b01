#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/TakNanoClock.h"

namespace TakNanolog {

// Levels. INFO is 0 and DEBUG is 1: a threshold that lets INFO through lets DEBUG through too.
enum class LogLevel : uint8_t { INFO = 0, DEBUG = 1, WARN = 2, ERROR = 3 };

// Name printed for a level value; any value outside the four levels prints "XXXX".
char const* levelName(uint8_t level);

// How records are written, to the file and the echo alike: the text format (a header line in
// brackets, the values, a blank line), or one JSON object per line for log shippers:
//   {"time":"2026-12-13T22:50:01.123456+0100","level":"INFO","thread":140212,
//    "file":"TakBaseSession.cpp","function":"countClose","line":215,"message":"session closed:
//    ..."}
// (one line). Any thread, at any time; a record takes the format current when it is written.
enum class ERecordFormat : uint8_t { Text, Json };
void setRecordFormat(ERecordFormat format);
ERecordFormat recordFormat();

// One log record: a fixed-size object built on the logging thread's stack. The arguments are
// packed into the inline buffer (moving to the heap when they do not fit) and turned into text
// later, on the writer thread.
//
// Buffer layout: a 37-byte header (time stamp in Clock ticks, thread id, file pointer, function
// pointer, line, level) followed by the arguments, each a one-byte tag and its payload. The text
// shows the time stamp as the system clock's local time to the microsecond.
class TakNanoLogLine {
public:
    static constexpr size_t kInlineSize = 216;
    static constexpr size_t kHeaderSize = 37;

    // What a log statement runs is defined here, in the header, so that it compiles into the
    // statement itself: a thread that logs now and then finds one short stretch of code to
    // fetch rather than a call into each of a dozen functions elsewhere.
    TakNanoLogLine(LogLevel level, char const* file, char const* function, uint32_t line)
        : TakNanoLogLine(static_cast<uint8_t>(level), file, function, line) {}
    // A record with a raw level value (levels outside the enumeration print "XXXX").
    TakNanoLogLine(uint8_t level, char const* file, char const* function, uint32_t line)
        : m_bytes_used(0), m_buffer_size(kInlineSize), m_level(level) {
        encode<uint64_t>(Clock::now());
        encode<uint64_t>(threadId());
        encode<char const*>(file);
        encode<char const*>(function);
        encode<uint32_t>(line);
        encode<uint8_t>(level);
    }
    ~TakNanoLogLine() = default;

    // A moved-from record keeps its header and, if its arguments were on the heap, loses them:
    // it stays a valid record that can be appended to, printed or destroyed.
    TakNanoLogLine(TakNanoLogLine&& other) noexcept { move_from(other); }
    TakNanoLogLine& operator=(TakNanoLogLine&& other) noexcept {
        if (this != &other) move_from(other);
        return *this;
    }
    TakNanoLogLine(TakNanoLogLine const&) = delete;
    TakNanoLogLine& operator=(TakNanoLogLine const&) = delete;

    // Writes the record as text: the header line, each argument followed by a space, two newlines.
    // A peer's value is escaped (see TakPeerText), and in every other argument the control
    // characters are (\n, \x1b, ...): the only line breaks are the header's and the record's
    // end, whatever a statement passes.
    void stringify(std::ostream& os);
    // The text that stringify() writes.
    std::string getLineLogInfo();

    TakNanoLogLine& operator<<(char arg) { return encode<char>(arg, kChar); }
    TakNanoLogLine& operator<<(int32_t arg) { return encode<int32_t>(arg, kInt32); }
    TakNanoLogLine& operator<<(uint32_t arg) { return encode<uint32_t>(arg, kUint32); }
    TakNanoLogLine& operator<<(int64_t arg) { return encode<int64_t>(arg, kInt64); }
    TakNanoLogLine& operator<<(uint64_t arg) { return encode<uint64_t>(arg, kUint64); }
    TakNanoLogLine& operator<<(long long arg) { return *this << static_cast<int64_t>(arg); }
    TakNanoLogLine& operator<<(unsigned long long arg) {
        return *this << static_cast<uint64_t>(arg);
    }
    TakNanoLogLine& operator<<(double arg) { return encode<double>(arg, kDouble); }
    // A copy of the string with one space appended (so "abc" prints as "abc" and two spaces).
    // The copy ends at the first NUL byte, so binary content cannot corrupt the record.
    TakNanoLogLine& operator<<(std::string const& arg);
    // A copy of the characters up to the first NUL byte, without the extra space.
    TakNanoLogLine& operator<<(std::string_view arg);

    // A value that came from a peer (see TakPeerText, which calls this): its first bytes (at most
    // TakPeerText::kMaxBytes, on a character's boundary) and its full length are copied; the
    // writer shows them escaped.
    TakNanoLogLine& appendPeerText(std::string_view value);

    // String literals are stored by address only.
    template <size_t N>
    TakNanoLogLine& operator<<(const char (&arg)[N]) {
        return encode<char const*>(arg, kStringLiteral);
    }

    // A writable char array is never a literal (it may be a local buffer that is gone by the
    // time the writer prints the record), so its characters up to the first NUL are copied, as
    // for a C string.
    template <size_t N>
    TakNanoLogLine& operator<<(char (&arg)[N]) {
        encode_char_array(arg, N);
        return *this;
    }

    // A C string is copied; a null or empty one appends nothing at all.
    template <typename Arg>
    typename std::enable_if<std::is_same<Arg, char const*>::value ||
                                std::is_same<Arg, char*>::value,
                            TakNanoLogLine&>::type
    operator<<(Arg const& arg) {
        encode(static_cast<char const*>(arg));
        return *this;
    }

    uint8_t level() const { return static_cast<uint8_t>(m_level); }
    size_t bytesUsed() const { return m_bytes_used; }
    size_t bufferSize() const { return m_buffer_size; }
    bool onHeap() const { return m_heap_buffer != nullptr; }

    // The tag of each argument in the buffer.
    enum TypeTag : uint8_t {
        kChar = 0,
        kUint32 = 1,
        kUint64 = 2,
        kInt32 = 3,
        kInt64 = 4,
        kDouble = 5,
        kStringLiteral = 6,
        kCString = 7,
        kPeerText = 8,  // uint64 full length, uint16 bytes kept, the bytes kept
    };

private:
    static uint64_t threadId() {
        static thread_local const uint64_t id = static_cast<uint64_t>(pthread_self());
        return id;
    }
    char* buffer() { return m_heap_buffer ? m_heap_buffer.get() : m_stack_buffer; }
    void resize_buffer_if_needed(size_t additional_bytes) {
        if (m_bytes_used + additional_bytes > m_buffer_size) grow(additional_bytes);
    }
    // Moves the arguments to a larger heap buffer (the rare case, kept out of line).
    void grow(size_t additional_bytes);
    template <typename Arg>
    void encode(Arg arg) {
        std::memcpy(buffer() + m_bytes_used, &arg, sizeof(Arg));
        m_bytes_used += sizeof(Arg);
    }
    template <typename Arg>
    TakNanoLogLine& encode(Arg arg, uint8_t type_id) {
        resize_buffer_if_needed(sizeof(Arg) + 1);
        encode<uint8_t>(type_id);
        encode<Arg>(arg);
        return *this;
    }
    void encode(char const* arg);
    void encode_c_string(char const* arg, size_t length);
    void encode_char_array(char const* arg, size_t capacity);
    // The inline buffer always starts with the header, even after the arguments moved to the
    // heap, so a record whose heap buffer was taken falls back to a header-only record.
    void move_from(TakNanoLogLine& other) noexcept {
        m_bytes_used = other.m_bytes_used;
        m_buffer_size = other.m_buffer_size;
        m_level = other.m_level;
        m_heap_buffer = std::move(other.m_heap_buffer);
        std::memcpy(m_stack_buffer, other.m_stack_buffer,
                    m_heap_buffer ? kHeaderSize : m_bytes_used);
        if (m_heap_buffer) {
            other.m_bytes_used = kHeaderSize;
            other.m_buffer_size = kInlineSize;
        }
    }

    size_t m_bytes_used;
    size_t m_buffer_size;
    uint64_t m_level;
    std::unique_ptr<char[]> m_heap_buffer;
    char m_stack_buffer[kInlineSize];
};

static_assert(sizeof(TakNanoLogLine) == 248, "a log record is 248 bytes");

}  // namespace TakNanolog
