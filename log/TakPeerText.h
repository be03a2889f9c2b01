#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "log/TakNanoLogLine.h"

// A value that came from a peer, for a log record: an agent's MAC address, host name, addresses,
// versions and texts, a console's arguments, a database server's message (which may quote such a
// value). Every such value goes into a record through it:
//   TAK_LOG_WARN("audit upload dropped, ...: peer:" << m_peerAddr << "mac:" << TakPeerText(mac));
//
// The record keeps the value's first kMaxBytes bytes (cut on a UTF-8 character's boundary) and
// notes the full length of a longer one: "...(65536 bytes)". It is shown escaped, so that no value
// can end a record's line or pose as a record of its own:
//   \ [ ]                        \\ \[ \]   (the header's delimiters and the escape itself)
//   newline, CR, tab             \n \r \t
//   other C0 controls, DEL       \x00 ... \x1f, \x7f
//   C1 controls, U+2028, U+2029  \u0085, \u2028, \u2029
//   bidirectional controls       \u200e \u200f \u202a-\u202e \u2066-\u2069
//   a byte that is not UTF-8     U+FFFD (the replacement character), one per byte
// The logging thread only copies the bytes kept; the log writer escapes them when it formats
// the record. An escaped value is at most 4 x kMaxBytes bytes and the length note.
class TakPeerText {
public:
    static constexpr size_t kMaxBytes = 256;

    explicit TakPeerText(std::string_view text) : m_text(text) {}
    std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
};

inline TakNanolog::TakNanoLogLine& operator<<(TakNanolog::TakNanoLogLine& record,
                                              const TakPeerText& value) {
    return record.appendPeerText(value.text());
}

namespace TakNanolog {

// The bytes of a value kept in a record: at most TakPeerText::kMaxBytes, never ending inside a
// character that the cut would split (a value that is not UTF-8 there is cut at the limit).
size_t peerTextKeptBytes(std::string_view value);
// Appends a value as a record shows it (see TakPeerText): kept, escaped, then "...(N bytes)"
// when fullLength is larger than kept.
void appendPeerText(std::string& out, std::string_view kept, uint64_t fullLength);
// The whole value as a record shows it: appendPeerText of its kept bytes.
std::string peerTextShown(std::string_view value);
// Appends text with control characters (C0 and DEL) escaped as \n, \r, \t, \xNN and nothing else
// changed: what the writer does to every argument that is not a TakPeerText, so that no record
// holds a line break or a control character whatever a statement passes.
void appendSafeText(std::string& out, std::string_view text);
// The same two onto a stream, as the writer formats a record.
void writePeerText(std::ostream& os, std::string_view kept, uint64_t fullLength);
void writeSafeText(std::ostream& os, std::string_view text);

}  // namespace TakNanolog
