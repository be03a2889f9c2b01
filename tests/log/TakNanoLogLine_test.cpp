/*
 * Tests how a log record encodes streamed arguments into its byte buffer and renders them as a
 * header line plus body, in text or JSON form. Each test builds a record through makeRecord with
 * fixed source data, streams values with operator<<, then checks either the rendered string from
 * getLineLogInfo or the buffer accounting through bytesUsed, bufferSize and onHeap. The record
 * format is global state set by setRecordFormat, so the JSON test resets it to Text when it ends.
 */
#include "log/TakNanoLogLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "support/TakRecordTime.h"

using TakNanolog::LogLevel;
using TakNanolog::TakNanoLogLine;

namespace {

constexpr char kFile[] = "/src/comm-serd/main.cpp";
constexpr char kFunction[] = "serveInit";

TakNanoLogLine makeRecord(uint8_t level = 0) { return TakNanoLogLine(level, kFile, kFunction, 48); }

// The text after the header line.
std::string body(TakNanoLogLine& record) {
    // The header ends at the first newline, so the body keeps the record's trailing "\n\n"; for
    // example "[...]\nabc \n\n" gives "abc \n\n".
    std::string const text = record.getLineLogInfo();
    size_t const newline = text.find('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// One table row: the name labels a failing case, and the lambda streams that case's arguments into
// a fresh record.
struct FormatCase {
    const char* name;
    std::function<void(TakNanoLogLine&)> stream;
    std::string expected;  // everything after the header line
};

}  // namespace

// Each argument prints with one trailing space, a std::string with two, and null or empty C
// strings print nothing at all; for example "server listen on port:" << 7300 gives "server listen
// on port: 7300 ".
TEST(TakNanoLogLineTest, EachArgumentKindPrintsFollowedByOneSpace) {
    const char* const nullText = nullptr;
    const char* const emptyText = "";
    const char* const cText = "abc";
    // The explicit length 5 keeps the embedded NUL in the string, yet the record prints only "ab",
    // as its expected text shows.
    std::string const withNul("ab\0cd", 5);
    const std::vector<FormatCase> cases = {
        {"no argument", [](TakNanoLogLine&) {}, "\n\n"},
        {"string literal", [](TakNanoLogLine& r) { r << "tcpserver init"; }, "tcpserver init \n\n"},
        {"null char const*", [&](TakNanoLogLine& r) { r << nullText; }, "\n\n"},
        {"empty char const*", [&](TakNanoLogLine& r) { r << emptyText; }, "\n\n"},
        {"char const*", [&](TakNanoLogLine& r) { r << cText; }, "abc \n\n"},
        {"null char const* between", [&](TakNanoLogLine& r) { r << "a" << nullText << "b"; },
         "a b \n\n"},
        {"std::string", [](TakNanoLogLine& r) { r << std::string("abc"); }, "abc  \n\n"},
        {"empty std::string", [](TakNanoLogLine& r) { r << std::string(); }, "  \n\n"},
        {"std::string cut at NUL", [&](TakNanoLogLine& r) { r << withNul; }, "ab  \n\n"},
        {"std::string_view", [](TakNanoLogLine& r) { r << std::string_view("xyz"); }, "xyz \n\n"},
        {"char", [](TakNanoLogLine& r) { r << 'x'; }, "x \n\n"},
        {"int32", [](TakNanoLogLine& r) { r << int32_t{-5}; }, "-5 \n\n"},
        {"uint32", [](TakNanoLogLine& r) { r << uint32_t{4000000000u}; }, "4000000000 \n\n"},
        {"int64", [](TakNanoLogLine& r) { r << int64_t{-9000000000}; }, "-9000000000 \n\n"},
        {"uint64 max", [](TakNanoLogLine& r) { r << std::numeric_limits<uint64_t>::max(); },
         "18446744073709551615 \n\n"},
        {"long long", [](TakNanoLogLine& r) { r << -7LL; }, "-7 \n\n"},
        {"unsigned long long", [](TakNanoLogLine& r) { r << 7ULL; }, "7 \n\n"},
        {"size_t", [](TakNanoLogLine& r) { r << size_t{123}; }, "123 \n\n"},
        {"short promotes", [](TakNanoLogLine& r) { r << static_cast<short>(-3); }, "-3 \n\n"},
        {"double, 6 significant digits", [](TakNanoLogLine& r) { r << 3.14159265; },
         "3.14159 \n\n"},
        {"large double", [](TakNanoLogLine& r) { r << 1e20; }, "1e+20 \n\n"},
        {"message with values", [](TakNanoLogLine& r) { r << "server listen on port:" << 7300; },
         "server listen on port: 7300 \n\n"},
    };
    // A new record per case keeps one case's arguments out of the next one's expected body.
    for (const auto& c : cases) {
        TakNanoLogLine record = makeRecord();
        c.stream(record);
        EXPECT_EQ(body(record), c.expected) << c.name;
    }
}

// The array's text is copied when streamed, so the later strcpy does not change "mac-0001". The
// unterminated 4-byte array still prints all of "abcd", and the empty array adds nothing, not even
// a space.
TEST(TakNanoLogLineTest, WritableCharArrayIsCopiedNotStoredByAddress) {
    TakNanoLogLine record = makeRecord();
    {
        char local[16] = "mac-0001";
        record << local;
        std::strcpy(local, "overwritten");
    }
    char empty[8] = "";
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    record << empty << unterminated;
    EXPECT_EQ(body(record), "mac-0001 abcd \n\n");
}

TEST(TakNanoLogLineTest, HeaderLineCarriesTimeLevelThreadAndSource) {
    // Taken before the record exists, so the printed timestamp can be checked against it.
    auto const before = std::chrono::system_clock::now();
    TakNanoLogLine record = makeRecord();
    record << "tcpserver init";
    std::string const text = record.getLineLogInfo();

    // Group 1 is the local time to the second, group 2 its microseconds and group 3 the thread id;
    // the body follows the first newline.
    std::regex const header(
        R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.(\d{6})\]\[INFO\]\[(\d+)\])"
        R"(\[/src/comm-serd/main\.cpp:serveInit:48行\]\ntcpserver init \n\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, header)) << text;

    // The id must read exactly as std::thread::id streams into an ostream.
    std::ostringstream self;
    self << std::this_thread::get_id();
    EXPECT_EQ(m[3].str(), self.str());

    // Local time, to the microsecond: parse it back and compare with the clock.
    std::tm tm{};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // Lets mktime work out daylight saving, since the header prints local time.
    tm.tm_isdst = -1;
    auto const printed = std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
                         std::chrono::microseconds(std::stoll(m[2].str()));
    // Two seconds of slack covers a slow test machine and the rounding of the parse.
    EXPECT_LE(std::chrono::abs(printed - before), std::chrono::seconds(2));
}

// Levels 0 to 3 have names; any other value, including 255, prints XXXX, while level() still
// returns the raw number.
TEST(TakNanoLogLineTest, LevelNames) {
    const std::vector<std::pair<uint8_t, std::string>> levels = {
        {0, "INFO"}, {1, "DEBUG"}, {2, "WARN"}, {3, "ERROR"}, {4, "XXXX"}, {255, "XXXX"}};
    for (const auto& [level, name] : levels) {
        TakNanoLogLine record = makeRecord(level);
        std::string const text = record.getLineLogInfo();
        EXPECT_NE(text.find("][" + name + "]["), std::string::npos) << int(level) << ": " << text;
        EXPECT_EQ(record.level(), level);
    }
    // The LogLevel enum converts to the same number, so ERROR is 3.
    EXPECT_EQ(TakNanoLogLine(LogLevel::ERROR, kFile, kFunction, 1).level(), 3);
}

// Each argument adds a one-byte tag plus its payload: uint32 is 1+4=5 and double is 1+8=9. A
// literal stores only its 8-byte address, "abc" as a C string costs 1+3+1=5, and a std::string
// costs 1+3+1+1=6.
TEST(TakNanoLogLineTest, EncodedSizeOfEachArgumentKind) {
    struct SizeCase {
        const char* name;
        std::function<void(TakNanoLogLine&)> stream;
        size_t bytes;  // tag and payload
    };
    const char* const cText = "abc";
    const char* const nullText = nullptr;
    const std::vector<SizeCase> cases = {
        {"char", [](TakNanoLogLine& r) { r << 'c'; }, 2},
        {"uint32", [](TakNanoLogLine& r) { r << uint32_t{1}; }, 5},
        {"uint64", [](TakNanoLogLine& r) { r << uint64_t{1}; }, 9},
        {"int32", [](TakNanoLogLine& r) { r << int32_t{1}; }, 5},
        {"int64", [](TakNanoLogLine& r) { r << int64_t{1}; }, 9},
        {"double", [](TakNanoLogLine& r) { r << 1.0; }, 9},
        {"literal: the address only", [](TakNanoLogLine& r) { r << "a long literal text"; }, 9},
        {"C string with its NUL", [&](TakNanoLogLine& r) { r << cText; }, 5},
        {"null C string: nothing", [&](TakNanoLogLine& r) { r << nullText; }, 0},
        {"std::string with space and NUL", [](TakNanoLogLine& r) { r << std::string("abc"); }, 6},
    };
    for (const auto& c : cases) {
        TakNanoLogLine record = makeRecord();
        // Every record starts with exactly the header bytes used.
        ASSERT_EQ(record.bytesUsed(), TakNanoLogLine::kHeaderSize);
        c.stream(record);
        EXPECT_EQ(record.bytesUsed(), TakNanoLogLine::kHeaderSize + c.bytes) << c.name;
    }
}

// The 216 inline bytes hold 37 + 1 + 177 + 1; the next 2-byte char argument overflows them, moving
// the record to a 512-byte heap buffer.
TEST(TakNanoLogLineTest, GrowsOntoTheHeapAtTheInlineLimitAndDoubles) {
    TakNanoLogLine record = makeRecord();
    // Exactly fills the 216 inline bytes: header 37 + tag + 177 characters + NUL.
    std::string const fill(177, 'f');
    record << fill.c_str();
    EXPECT_EQ(record.bytesUsed(), 216u);
    EXPECT_FALSE(record.onHeap());
    EXPECT_EQ(record.bufferSize(), 216u);

    record << 'x';
    EXPECT_TRUE(record.onHeap());
    EXPECT_EQ(record.bufferSize(), 512u);

    std::string expected = fill + " x ";
    // Streams 5-byte int32 arguments until one no longer fits in 512, which doubles the buffer to
    // 1024.
    for (int i = 0; record.bufferSize() == 512u; ++i) {
        record << int32_t{i};
        expected += std::to_string(i) + " ";
    }
    EXPECT_EQ(record.bufferSize(), 1024u);

    // One argument larger than twice the buffer gets exactly the room it needs.
    std::string const big(3000, 'b');
    // Tag, 3000 characters, space and NUL exceed twice 1024, so the buffer is sized to exactly
    // this; with 600 bytes used it would be 3603.
    size_t const required = record.bytesUsed() + 1 + big.size() + 2;
    record << big;
    EXPECT_EQ(record.bufferSize(), required);
    expected += big + "  ";

    // Every argument survives each move of the buffer, in order.
    EXPECT_EQ(body(record), expected + "\n\n");
}

// 600 + 3 + 37 = 640 is more than twice the 216 inline bytes, so the buffer gets exactly that
// size.
TEST(TakNanoLogLineTest, SingleLargeArgumentOnAnInlineRecord) {
    TakNanoLogLine record = makeRecord();
    std::string const big(600, 'q');
    record << big;
    EXPECT_TRUE(record.onHeap());
    EXPECT_EQ(record.bufferSize(), TakNanoLogLine::kHeaderSize + 1 + 600 + 2);
    EXPECT_EQ(body(record), big + "  \n\n");
}

TEST(TakNanoLogLineTest, MovedRecordsStayValid) {
    std::string const big(400, 'h');
    TakNanoLogLine heap = makeRecord(2);
    heap << "first" << big;
    ASSERT_TRUE(heap.onHeap());
    std::string const text = heap.getLineLogInfo();

    TakNanoLogLine moved(std::move(heap));
    // The time is stripped because the two renderings are compared only on level, thread, source
    // and body.
    EXPECT_EQ(takWithoutTime(moved.getLineLogInfo()), takWithoutTime(text));

    // The moved-from record falls back to its header and can be used again.
    EXPECT_FALSE(heap.onHeap());
    // The moved-from record keeps level 2; 40 literals of 9 bytes bring it to 37 + 360 = 397
    // bytes, past 216, so it grows again from inline.
    for (int i = 0; i < 40; ++i) heap << "again";
    EXPECT_EQ(heap.level(), 2);
    std::string again;
    for (int i = 0; i < 40; ++i) again += "again ";
    EXPECT_EQ(body(heap), again + "\n\n");

    // Assignment replaces a heap buffer the target held; an inline record is copied whole.
    TakNanoLogLine inlineRecord = makeRecord(1);
    inlineRecord << int32_t{42};
    // Moving an inline record copies its bytes, so the source still renders "42 " afterwards.
    moved = std::move(inlineRecord);
    EXPECT_FALSE(moved.onHeap());
    EXPECT_EQ(body(moved), "42 \n\n");
    EXPECT_EQ(body(inlineRecord), "42 \n\n");
}

namespace {

// Counts sync calls, which an ostream flush reaches through its stream buffer.
class SyncCounter : public std::stringbuf {
public:
    int syncs = 0;

protected:
    int sync() override {
        ++syncs;
        return std::stringbuf::sync();
    }
};

}  // namespace

TEST(TakNanoLogLineTest, ErrorAndUnknownLevelsFlushTheStream) {
    for (uint8_t level = 0; level <= 4; ++level) {
        SyncCounter buffer;
        std::ostream os(&buffer);
        TakNanoLogLine record = makeRecord(level);
        record << "text";
        record.stringify(os);
        // Only levels 3 (ERROR) and 4 (unknown) flush; levels 0 to 2 leave the stream unflushed.
        EXPECT_EQ(buffer.syncs > 0, level >= 3) << int(level);
    }
}

// For log shippers: one object per line, every field present, and whatever a value held (quotes,
// a newline, bytes that are no UTF-8) escaped so that the line parses and stays one line.
TEST(TakNanoLogLineTest, JsonRecordsAreOneEscapedObjectPerLine) {
    // The destructor resets the format even when an ASSERT ends the test early.
    struct Restore {
        ~Restore() { TakNanolog::setRecordFormat(TakNanolog::ERecordFormat::Text); }
    } restore;
    TakNanolog::setRecordFormat(TakNanolog::ERecordFormat::Json);
    TakNanoLogLine record(LogLevel::WARN, kFile, kFunction, 48);
    record << "peer said:" << std::string("\"hi\"\nnext\x01\xff") << 42;
    std::string const text = record.getLineLogInfo();
    ASSERT_FALSE(text.empty());
    // The only newline is the final one, so any newline inside a value must have been escaped.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    // Time has microseconds and a ±hhmm offset; thread and line are bare numbers, and all other
    // values are quoted.
    std::regex const shape(
        R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d{4}","level":"WARN",)re"
        R"re("thread":\d+,"file":"/src/comm-serd/main\.cpp","function":"serveInit","line":48,)re"
        R"re("message":"(.*)"\}\n)re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
    // The message is the text format's (which writes control characters as \n, \x01), escaped.
    EXPECT_EQ(match[1].str(), R"re(peer said: \"hi\"\\nnext\\x01\ufffd  42)re") << text;
}
