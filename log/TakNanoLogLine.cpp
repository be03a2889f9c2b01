/*
 * Encodes a record's arguments into its buffer and later turns that buffer back into text, either
 * as a bracketed header line followed by the values or as one JSON object per line. The logging
 * thread appends each argument as a tag byte and its payload. Later, stringify reads the header at
 * fixed offsets and walks the arguments with decodeOne until the used bytes run out or an unknown
 * tag appears. The format switch is read at each stringify call, so a change applies to every
 * record printed after it.
 */
#include "log/TakNanoLogLine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sstream>
#include <thread>

#include "common/TakJson.h"
#include "log/TakNanoClock.h"
#include "log/TakPeerText.h"

namespace TakNanolog {

namespace {

// appendPeerText stores the kept byte count as a uint16_t, so this guarantees that cast never
// truncates.
static_assert(TakPeerText::kMaxBytes <= UINT16_MAX, "the bytes kept of a peer's value fit 16 bits");

using Tag = TakNanoLogLine::TypeTag;

// Payloads follow one-byte tags and so sit at arbitrary offsets; memcpy avoids a misaligned
// dereference.
template <typename T>
T readAt(char const* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Prints one argument and advances b past it; returns nullptr on an unknown tag.
char const* decodeOne(std::ostream& os, char const* b) {
    uint8_t const tag = static_cast<uint8_t>(*b++);
    switch (tag) {
        case Tag::kChar:
            writeSafeText(os, std::string_view(b, 1));
            return b + 1;
        case Tag::kUint32:
            os << readAt<uint32_t>(b);
            return b + sizeof(uint32_t);
        case Tag::kUint64:
            os << readAt<uint64_t>(b);
            return b + sizeof(uint64_t);
        case Tag::kInt32:
            os << readAt<int32_t>(b);
            return b + sizeof(int32_t);
        case Tag::kInt64:
            os << readAt<int64_t>(b);
            return b + sizeof(int64_t);
        case Tag::kDouble:
            os << readAt<double>(b);
            return b + sizeof(double);
        case Tag::kStringLiteral: {
            char const* s = readAt<char const*>(b);
            writeSafeText(os, s ? std::string_view(s) : std::string_view());
            return b + sizeof(char const*);
        }
        // The encoders always end a copied string with a NUL, so strlen finds its end, and the
        // return skips that NUL.
        case Tag::kCString: {
            size_t const n = std::strlen(b);
            writeSafeText(os, std::string_view(b, n));
            return b + n + 1;
        }
        // For example, with 100 bytes kept of a 5000-byte value, b advances 8 + 2 + 100 bytes, and
        // writePeerText gets 5000 as the full length.
        case Tag::kPeerText: {
            auto const full = readAt<uint64_t>(b);
            auto const kept = readAt<uint16_t>(b + sizeof(uint64_t));
            b += sizeof(uint64_t) + sizeof(uint16_t);
            writePeerText(os, std::string_view(b, kept), full);
            return b + kept;
        }
        default:
            return nullptr;
    }
}

}  // namespace

char const* levelName(uint8_t level) {
    switch (level) {
        case 0:
            return "INFO";
        case 1:
            return "DEBUG";
        case 2:
            return "WARN";
        case 3:
            return "ERROR";
        default:
            return "XXXX";
    }
}

// The first growth leaves the inline buffer for at least 512 bytes (200 used plus 40 more gives
// 512); later ones double (500 used of 512 plus 30 gives 1024). The inline copy of the header is
// left in place, which move_from relies on.
void TakNanoLogLine::grow(size_t additional_bytes) {
    size_t const required = m_bytes_used + additional_bytes;
    size_t const new_size =
        m_heap_buffer ? std::max(2 * m_buffer_size, required) : std::max<size_t>(512, required);
    std::unique_ptr<char[]> grown(new char[new_size]);
    std::memcpy(grown.get(), buffer(), m_bytes_used);
    m_heap_buffer = std::move(grown);
    m_buffer_size = new_size;
}

void TakNanoLogLine::encode(char const* arg) {
    // Nothing at all is encoded, not even a tag, so the record shows no empty value.
    if (arg == nullptr || *arg == '\0') return;
    encode_c_string(arg, std::strlen(arg));
}

void TakNanoLogLine::encode_char_array(char const* arg, size_t capacity) {
    size_t const length = strnlen(arg, capacity);
    if (length == 0) return;
    encode_c_string(arg, length);
}

// The reserved size covers the tag, the characters and the terminating NUL.
void TakNanoLogLine::encode_c_string(char const* arg, size_t length) {
    resize_buffer_if_needed(1 + length + 1);
    char* b = buffer() + m_bytes_used;
    *b++ = static_cast<char>(kCString);
    std::memcpy(b, arg, length);
    b[length] = '\0';
    m_bytes_used += 1 + length + 1;
}

// strlen on c_str stops at an embedded NUL. For "ab", five bytes are stored: the tag, 'a', 'b', a
// space and a NUL.
TakNanoLogLine& TakNanoLogLine::operator<<(std::string const& arg) {
    size_t const n = std::strlen(arg.c_str());
    resize_buffer_if_needed(1 + n + 2);
    char* b = buffer() + m_bytes_used;
    *b++ = static_cast<char>(kCString);
    std::memcpy(b, arg.data(), n);
    b[n] = ' ';
    b[n + 1] = '\0';
    m_bytes_used += 1 + n + 2;
    return *this;
}

TakNanoLogLine& TakNanoLogLine::operator<<(std::string_view arg) {
    // A string_view need not end in a NUL, so the length comes from the view, cut at any embedded
    // NUL.
    size_t const nul = arg.find('\0');
    encode_c_string(arg.data(), nul == std::string_view::npos ? arg.size() : nul);
    return *this;
}

TakNanoLogLine& TakNanoLogLine::appendPeerText(std::string_view value) {
    auto const kept = static_cast<uint16_t>(peerTextKeptBytes(value));
    // Space for the whole argument is reserved once, because the single-argument encode calls
    // below do not check capacity.
    resize_buffer_if_needed(1 + sizeof(uint64_t) + sizeof(uint16_t) + kept);
    encode<uint8_t>(kPeerText);
    encode<uint64_t>(static_cast<uint64_t>(value.size()));
    encode<uint16_t>(kept);
    if (kept != 0) std::memcpy(buffer() + m_bytes_used, value.data(), kept);
    m_bytes_used += kept;
    return *this;
}

namespace {
// Only this value is shared between threads, so relaxed ordering is enough.
std::atomic<uint8_t> g_recordFormat{static_cast<uint8_t>(ERecordFormat::Text)};
}  // namespace

void setRecordFormat(ERecordFormat format) {
    g_recordFormat.store(static_cast<uint8_t>(format), std::memory_order_relaxed);
}

ERecordFormat recordFormat() {
    return static_cast<ERecordFormat>(g_recordFormat.load(std::memory_order_relaxed));
}

void TakNanoLogLine::stringify(std::ostream& os) {
    char const* b = buffer();
    char const* const end = b + m_bytes_used;
    // These offsets follow the order in which the constructor encodes the header, and the tick
    // count is converted to microseconds.
    uint64_t const timestamp = Clock::toMicros(readAt<uint64_t>(b));
    uint64_t const thread = readAt<uint64_t>(b + 8);
    char const* const file = readAt<char const*>(b + 16);
    char const* const function = readAt<char const*>(b + 24);
    uint32_t const line = readAt<uint32_t>(b + 32);
    uint8_t const level = static_cast<uint8_t>(b[36]);

    // For example, 1700000000123456 microseconds splits into 1700000000 seconds and 123456, which
    // is printed zero-padded to six digits.
    std::time_t const secs = static_cast<std::time_t>(timestamp / 1000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char when[48];
    size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %T.", &tm);
    std::snprintf(when + n, sizeof when - n, "%06llu",
                  static_cast<unsigned long long>(timestamp % 1000000));

    if (recordFormat() == ERecordFormat::Json) {
        // The values as the text format writes them, then the whole as one object.
        std::ostringstream message;
        // Values are joined with single spaces, with no trailing one. An unknown tag ends the
        // message with whatever was decoded before it.
        char const* v = b + kHeaderSize;
        bool first = true;
        while (v < end) {
            if (!first) message << ' ';
            first = false;
            v = decodeOne(message, v);
            if (v == nullptr) break;
        }
        char zone[8];
        // %z yields an offset such as +0100, which is appended after the microseconds to make the
        // time ISO 8601.
        size_t const z = std::strftime(zone, sizeof zone, "%z", &tm);
        std::string out = "{\"time\":";
        char isoWhen[48];
        size_t const m = std::strftime(isoWhen, sizeof isoWhen, "%Y-%m-%dT%T", &tm);
        std::snprintf(isoWhen + m, sizeof isoWhen - m, ".%06llu%.*s",
                      static_cast<unsigned long long>(timestamp % 1000000), static_cast<int>(z),
                      zone);
        takJsonAppend(out, isoWhen);
        out += ",\"level\":";
        takJsonAppend(out, levelName(level));
        out += ",\"thread\":" + std::to_string(thread) + ",\"file\":";
        takJsonAppend(out, file ? file : "");
        out += ",\"function\":";
        takJsonAppend(out, function ? function : "");
        out += ",\"line\":" + std::to_string(line) + ",\"message\":";
        takJsonAppend(out, message.str());
        out += "}\n";
        os << out;
        // Only ERROR and any higher raw level exceed WARN and are flushed immediately.
        if (level > static_cast<uint8_t>(LogLevel::WARN)) os.flush();
        return;
    }

    os << '[' << when << ']' << '[' << levelName(level) << ']' << '[' << thread << ']' << '['
       << (file ? file : "") << ':' << (function ? function : "") << ':' << line << "行" << ']'
       << '\n';

    b += kHeaderSize;
    // A null return means an unknown tag; the remaining bytes cannot be parsed, so decoding stops
    // there.
    while (b < end) {
        b = decodeOne(os, b);
        if (b == nullptr) break;
        os << ' ';
    }
    os << "\n\n";
    if (level > static_cast<uint8_t>(LogLevel::WARN)) os.flush();
}

// A separate ostringstream is used, so the caller's stream sees no flush.
std::string TakNanoLogLine::getLineLogInfo() {
    std::ostringstream os;
    stringify(os);
    return os.str();
}

}  // namespace TakNanolog
