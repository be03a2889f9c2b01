#include "log/TakPeerText.h"

#include <cstdio>
#include <ostream>

namespace TakNanolog {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Where escaped text goes: a string, or the record's stream.
struct StringOut {
    std::string& out;
    void operator()(std::string_view text) const { out.append(text); }
};
struct StreamOut {
    std::ostream& os;
    void operator()(std::string_view text) const {
        os.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
};

// The length of the well-formed UTF-8 sequence that starts at s[i], with its code point; 0 when
// the byte there starts none (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut short).
size_t utf8At(std::string_view s, size_t i, uint32_t* codePoint) {
    auto const b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    size_t length = 0;
    uint32_t cp = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) low = 0xA0;   // no overlong form
        if (b0 == 0xED) high = 0x9F;  // no surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) low = 0x90;   // no overlong form
        if (b0 == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        auto const b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    *codePoint = cp;
    return length;
}

// Code points past ASCII that a record shows escaped: C1 controls (U+0085 is a line break to
// some readers), the line and paragraph separators, and the controls that reorder text on
// screen.
bool escapedCodePoint(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The escape of an ASCII control character.
template <typename Out>
void escapeControl(unsigned char c, const Out& out) {
    switch (c) {
        case '\n':
            out("\\n");
            return;
        case '\r':
            out("\\r");
            return;
        case '\t':
            out("\\t");
            return;
        default: {
            char text[8];
            std::snprintf(text, sizeof text, "\\x%02x", c);
            out(text);
            return;
        }
    }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

template <typename Out>
void escapePeer(std::string_view text, const Out& out) {
    size_t plain = 0;  // start of the bytes not written yet, all shown as they are
    size_t i = 0;
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '[' && c != ']') {
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t const length = c < 0x80 ? 1 : utf8At(text, i, &cp);
        if (length > 1 && !escapedCodePoint(cp)) {
            i += length;  // a character shown as it is
            continue;
        }
        out(text.substr(plain, i - plain));
        if (length == 0) {
            out(kReplacement);
            i += 1;
        } else if (length > 1) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out(escape);
            i += length;
        } else if (c == '\\' || c == '[' || c == ']') {
            char const escape[3] = {'\\', static_cast<char>(c), '\0'};
            out(escape);
            i += 1;
        } else {
            escapeControl(c, out);
            i += 1;
        }
        plain = i;
    }
    out(text.substr(plain));
}

template <typename Out>
void peerText(std::string_view kept, uint64_t fullLength, const Out& out) {
    escapePeer(kept, out);
    if (fullLength > kept.size()) {
        out("...(" + std::to_string(fullLength) + " bytes)");
    }
}

template <typename Out>
void safeText(std::string_view text, const Out& out) {
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (!isControl(c)) continue;
        out(text.substr(plain, i - plain));
        escapeControl(c, out);
        plain = i + 1;
    }
    out(text.substr(plain));
}

}  // namespace

size_t peerTextKeptBytes(std::string_view value) {
    size_t cut = TakPeerText::kMaxBytes;
    if (value.size() <= cut) return value.size();
    // Back to the start of a character that the cut would split: at most three bytes back, the
    // last byte that is not a continuation byte.
    for (size_t back = 1; back <= 3 && back <= cut; ++back) {
        size_t const at = cut - back;
        if ((static_cast<unsigned char>(value[at]) & 0xC0u) == 0x80u) continue;
        uint32_t cp = 0;
        size_t const length = utf8At(value, at, &cp);
        if (length > back) cut = at;
        break;
    }
    return cut;
}

void appendPeerText(std::string& out, std::string_view kept, uint64_t fullLength) {
    peerText(kept, fullLength, StringOut{out});
}

std::string peerTextShown(std::string_view value) {
    std::string out;
    appendPeerText(out, value.substr(0, peerTextKeptBytes(value)), value.size());
    return out;
}

void appendSafeText(std::string& out, std::string_view text) { safeText(text, StringOut{out}); }

void writePeerText(std::ostream& os, std::string_view kept, uint64_t fullLength) {
    peerText(kept, fullLength, StreamOut{os});
}

void writeSafeText(std::ostream& os, std::string_view text) { safeText(text, StreamOut{os}); }

}  // namespace TakNanolog
