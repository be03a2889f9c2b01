/*
 * Turns any bytes into a JSON string literal. takJsonAppend walks the text one byte at a time: it
 * escapes quote, backslash and control bytes, copies ASCII as is, and asks utf8Length whether a
 * byte opens a well-formed UTF-8 sequence, which it then copies whole. takJsonString only reserves
 * room for the text and the two quotes and calls it.
 */
#include "common/TakJson.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence that starts at text[i], or 0 when none does.
size_t utf8Length(std::string_view text, size_t i) {
    auto const byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char const c = byte(i);
    size_t length = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and lead bytes above 0xF4 would
    // encode past U+10FFFF, so these ranges leave them out before any decoding.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        min = 0x80;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        min = 0x800;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        min = 0x10000;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    // Example: "C3 A9" starts with code 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least
    // min 0x80, so length 2 is returned.
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are no characters.
    if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

}  // namespace

void takJsonAppend(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t const n = utf8Length(text, i)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\\ufffd";  // a byte that starts no UTF-8 character
            ++i;
        }
    }
    out += '"';
}

std::string takJsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    takJsonAppend(out, text);
    return out;
}
