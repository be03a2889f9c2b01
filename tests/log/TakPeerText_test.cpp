#include "log/TakPeerText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using TakNanolog::LogLevel;
using TakNanolog::TakNanoLogLine;

namespace {

TakNanoLogLine makeRecord() { return TakNanoLogLine(LogLevel::WARN, "/src/x.cpp", "f", 7); }

// The text after the header line.
std::string body(TakNanoLogLine& record) {
    std::string const text = record.getLineLogInfo();
    // Escaped arguments hold no line break, so the first '\n' ends the header. If there were none,
    // `npos + 1` wraps to 0 and the whole text would be returned.
    return text.substr(text.find('\n') + 1);
}

std::string a(size_t n) { return std::string(n, 'a'); }

// `name` labels failures, `value` is the raw input and `shown` is the expected text for both tests
// that use the table.
struct ShownCase {
    const char* name;
    std::string value;
    std::string shown;
};

const std::vector<ShownCase>& shownCases() {
    // The table is static, so it is built once and the two tests that read it share it.
    static const std::vector<ShownCase> cases = {
        {"plain MAC address", "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"empty", "", ""},
        {"newline", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"escape sequence", "\x1b[31mred", "\\x1b\\[31mred"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"brackets", "[ERROR]", "\\[ERROR\\]"},
        {"a backslash is told from an escape", "a\\nb", "a\\\\nb"},
        {"forged record header",
         "aa\n[2026-01-01 00:00:00.000000][ERROR][1][x.cpp:f:1行]\ndatabase connection lost",
         "aa\\n\\[2026-01-01 00:00:00.000000\\]\\[ERROR\\]\\[1\\]\\[x.cpp:f:1行\\]\\n"
         "database connection lost"},
        {"UTF-8 kept as it is", "主机-é-😀", "主机-é-😀"},
        {"byte that is never UTF-8",
         "a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"lone continuation byte", "\x80", "\xEF\xBF\xBD"},
        {"sequence cut short at the end", "a\xe4\xb8", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong slash", "\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"C1 next line",
         "a\xc2\x85"
         "b",
         "a\\u0085b"},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\u2028b"},
        {"right-to-left override",
         "\xe2\x80\xae"
         "gpj.exe",
         "\\u202egpj.exe"},
        {"exactly 256 bytes: whole", a(256), a(256)},
        {"257 bytes: 256 and the length", a(257), a(256) + "...(257 bytes)"},
        {"64 KiB host name", std::string(65536, 'h'), std::string(256, 'h') + "...(65536 bytes)"},
        {"256 bytes ending in a two-byte character: whole", a(254) + "é", a(254) + "é"},
        {"two-byte character across the cut", a(255) + "é", a(255) + "...(257 bytes)"},
        {"three-byte character across the cut", a(254) + "主", a(254) + "...(257 bytes)"},
        {"four-byte character across the cut", a(253) + "😀", a(253) + "...(257 bytes)"},
        {"character right after the cut", a(256) + "é", a(256) + "...(258 bytes)"},
        {"escaped control right at the cut", a(255) + "\n\n", a(255) + "\\n...(257 bytes)"},
        {"broken sequence at the cut is replaced, not dropped",
         a(254) + "\xe4\xb8"
                  "x",
         a(254) + "\xEF\xBF\xBD\xEF\xBF\xBD...(257 bytes)"},
    };
    return cases;
}

}  // namespace

TEST(TakPeerTextTest, ValueIsShownEscapedAndCut) {
    for (const auto& c : shownCases()) {
        EXPECT_EQ(TakNanolog::peerTextShown(c.value), c.shown) << c.name;
    }
}

TEST(TakPeerTextTest, RecordShowsThePeersValueAsPeerTextShownSays) {
    for (const auto& c : shownCases()) {
        TakNanoLogLine record = makeRecord();
        {
            // The record keeps a copy: the value's storage may go before the writer formats it.
            std::string value = c.value;
            // The expected body is "mac: ", then the shown value, then " 42 ", because each
            // argument is followed by a space.
            record << "mac:" << TakPeerText(value) << 42;
            // Overwriting the source after streaming shows that the record formats from its own
            // copy and not from the caller's string.
            std::fill(value.begin(), value.end(), 'X');
        }
        EXPECT_EQ(body(record), "mac: " + c.shown + " 42 \n\n") << c.name;
    }
}

TEST(TakPeerTextTest, RecordCopiesOnlyTheBytesShown) {
    // Tag, full length, bytes kept, then the 256 bytes: a 64 KiB value costs the logging thread
    // a copy of 256 bytes.
    TakNanoLogLine record = makeRecord();
    size_t const before = record.bytesUsed();
    std::string const big(65536, 'h');
    record << TakPeerText(big);
    // The cost stays fixed past `kMaxBytes`. Storing the full length of 65536 lets the record
    // print "...(65536 bytes)", as in the table's 64 KiB case.
    EXPECT_EQ(record.bytesUsed() - before, 1 + 8 + 2 + TakPeerText::kMaxBytes);
}

// Whatever a statement passes that is not a peer's value, the record holds no line break and no
// control character but those that end its header line and the record itself.
TEST(TakPeerTextTest, EveryOtherArgumentHasItsControlCharactersEscaped) {
    struct Case {
        const char* name;
        std::function<void(TakNanoLogLine&)> stream;
        std::string expected;
    };
    // ESC becomes `\x1b` but the '[' stays, unlike in a peer value, where brackets are escaped.
    const char* const cText = "c\x1b[0m";
    // The remaining bytes of the array are zero, and the expected "r\\rs" shows that streaming
    // stops at the first NUL.
    char array[8] = "r\rs";
    // The two std::string cases expect two spaces before "\n\n", while the other argument types
    // expect one.
    const std::vector<Case> cases = {
        {"literal", [](TakNanoLogLine& r) { r << "line\nbreak"; }, "line\\nbreak \n\n"},
        {"std::string", [](TakNanoLogLine& r) { r << std::string("x\r\ny"); }, "x\\r\\ny  \n\n"},
        {"string_view", [](TakNanoLogLine& r) { r << std::string_view("t\tv"); }, "t\\tv \n\n"},
        {"C string", [&](TakNanoLogLine& r) { r << cText; }, "c\\x1b[0m \n\n"},
        {"char array", [&](TakNanoLogLine& r) { r << array; }, "r\\rs \n\n"},
        {"char", [](TakNanoLogLine& r) { r << '\n'; }, "\\n \n\n"},
        // Only control characters: brackets, backslashes and other bytes stay as they are.
        {"nothing else changes", [](TakNanoLogLine& r) { r << std::string("[a]\\b\xff"); },
         "[a]\\b\xff  \n\n"},
    };
    for (const auto& c : cases) {
        TakNanoLogLine record = makeRecord();
        c.stream(record);
        EXPECT_EQ(body(record), c.expected) << c.name;
    }
}

TEST(TakPeerTextTest, SafeTextEscapesEveryControlCharacterAndNothingElse) {
    std::string all;
    // Every byte value from 0 through 255 is fed in once, in order, so the expected text can be
    // built by the same loop.
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    std::string out;
    TakNanolog::appendSafeText(out, all);
    for (unsigned char c : out) {
        // No raw control byte, meaning below 0x20 or equal to 0x7F, may survive in the output.
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control character " << int(c) << " in " << out;
    }
    std::string expected;
    for (int c = 0; c < 256; ++c) {
        if (c == '\n') {
            expected += "\\n";
        } else if (c == '\r') {
            expected += "\\r";
        } else if (c == '\t') {
            expected += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // "\\x7f" plus its NUL needs five bytes, so eight is enough. Lowercase hex gives, for
            // example, `\x1b` for 27.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            expected += hex;
        } else {
            // Bytes from 0x80 up are kept unchanged here, unlike `peerTextShown`, which replaces
            // bytes that are not valid UTF-8.
            expected.push_back(static_cast<char>(c));
        }
    }
    EXPECT_EQ(out, expected);
}
