/*
 * Reads an INI file through inih, records each problem found as an STConfigError and converts
 * values on request. The constructor loads the file's text and builds an INIReader over it. When
 * the load succeeds, it scans the text through inih's stream interface to collect each key's
 * section, name and line, and to report lines that are no setting. Each typed getter records its
 * (section, key) as asked and reads through m_reader. A value the getter cannot take adds an error
 * and yields the default. unknownNames compares the scanned names with a known list and suggests
 * near misses by edit distance.
 */
#include "comm-serd/base/TakConfigReader.h"

#include <arpa/inet.h>
#include <ini.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <tuple>

namespace {

// Lines that are no setting reported at most; a file that is no configuration at all (a binary
// named by mistake) is named for what it is without a line for each of its lines.
constexpr int kMaxLinesReported = 20;

// Lower-cases byte by byte through an unsigned char, so bytes above 0x7F do not reach tolower as
// negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The file's text as inih reads it, a chunk at a time: a line, or the part of a line that fits
// the parser's buffer. The chunks are kept, so that a chunk number inih reports is a line of the
// file and a place in the text.
struct ChunkStream {
    struct Chunk {
        size_t offset = 0;
        size_t length = 0;
        int line = 0;  // the file's line the chunk belongs to, from 1
    };
    // text is the scanned copy; offset is the next byte to hand out; line counts file lines;
    // lineEnded says whether the last chunk ended with '\n'.
    std::string_view text;
    size_t offset = 0;
    int line = 0;
    bool lineEnded = true;
    std::vector<Chunk> chunks;

    // Copies at most size - 1 bytes, stopping after a '\n', and NUL-terminates them. The line
    // number advances only when the previous chunk ended a line, so a long line split over several
    // chunks keeps a single number. n is at least 1 here, so out[n - 1] is in range.
    static char* read(char* out, int size, void* self) {
        auto* stream = static_cast<ChunkStream*>(self);
        if (stream->offset >= stream->text.size() || size < 2) return nullptr;
        size_t const room = static_cast<size_t>(size - 1);
        size_t n = 0;
        while (n < room && stream->offset + n < stream->text.size()) {
            if (stream->text[stream->offset + n++] == '\n') break;
        }
        std::memcpy(out, stream->text.data() + stream->offset, n);
        out[n] = '\0';
        if (stream->lineEnded) ++stream->line;
        stream->lineEnded = out[n - 1] == '\n';
        // The chunk is recorded before inih parses it, so chunks.back() is the chunk inih is
        // working on when it calls back.
        stream->chunks.push_back({stream->offset, n, stream->line});
        stream->offset += n;
        return out;
    }
};

// The names of each setting inih takes, with the line it was on.
struct NameCollector {
    ChunkStream* stream = nullptr;
    std::vector<std::tuple<std::string, std::string, int>>* names = nullptr;

    static int take(void* self, const char* section, const char* name, const char* /*value*/) {
        auto* collector = static_cast<NameCollector*>(self);
        // The line is that of the chunk just read, which holds the key; 0 only if no chunk has
        // been read.
        int const line =
            collector->stream->chunks.empty() ? 0 : collector->stream->chunks.back().line;
        collector->names->emplace_back(section, name, line);
        // Returning 1 tells inih the name was taken, so parsing goes on.
        return 1;
    }
};

// Edits that turn a into b, a letter left out, added, changed or two neighbours swapped each
// counting one (the optimal string alignment distance), without regard to case.
size_t editDistance(std::string_view a, std::string_view b) {
    std::string const x = lower(a);
    std::string const y = lower(b);
    // d[i][j] is the distance between the first i letters of x and the first j of y. Row and
    // column 0 count the deletions or insertions from an empty string.
    std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
    for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        for (size_t j = 1; j <= y.size(); ++j) {
            size_t const change = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // The transposition case: "prot" against "port" swaps "ro" for "or" and costs 1, not
            // 2.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[x.size()][y.size()];
}

// The value in double quotes, with what a terminal would not show plainly escaped: a key given
// twice, or continued on an indented line, comes back from inih as lines joined by "\n".
std::string quoted(const std::string& value) {
    // For example, the value a"b followed by a newline and then c comes out as "a\"b\nc", and a
    // tab as \x09.
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string STConfigError::describe() const {
    // An error without a section concerns the file as a whole, so it carries no key or value.
    if (section.empty()) return file + ": " + problem;
    return file + ": [" + section + "] " + key + " = " + quoted(value) + ": " + problem;
}

namespace {

// The text of the file at path; false when it exists but is no regular file or cannot be read
// (a missing file reads as empty).
bool readConfigFile(const std::string& path, std::string* content, std::string* problem) {
    std::error_code ec;
    auto const status = std::filesystem::status(path, ec);
    // When nothing exists at the path, content stays empty and the call succeeds, so every key
    // takes its default.
    if (!std::filesystem::exists(status)) return true;
    if (!std::filesystem::is_regular_file(status)) {
        *problem = "is not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (in) content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Covers a stream that failed to open as well as one that failed while reading.
    if (!in || in.bad()) {
        *problem = "cannot be read";
        return false;
    }
    return true;
}

}  // namespace

TakConfigReader::TakConfigReader(std::string path)
    : m_path(std::move(path)),
      m_content([this] {
          std::string content;
          std::string problem;
          if (!readConfigFile(m_path, &content, &problem)) addError("", "", "", problem);
          return content;
      }()),
      m_reader(m_content.data(), m_content.size()) {
    if (m_errors.empty()) scan(m_content);
}

void TakConfigReader::scan(const std::string& content) {
    // inih reports the first line that is no setting and goes on reading the others. So the
    // file is read again with each such line blanked out until none is left: every line is
    // reported as inih sees it, and the names are those of the first reading.
    std::string text = content;
    for (int reported = 0;;) {
        ChunkStream stream;
        stream.text = text;
        std::vector<std::tuple<std::string, std::string, int>> names;
        NameCollector collector{&stream, &names};
        int const error =
            ini_parse_stream(&ChunkStream::read, &stream, &NameCollector::take, &collector);
        // Names come only from the first pass: blanking a line does not change which keys inih
        // takes.
        if (reported == 0) {
            for (auto& [section, key, line] : names) {
                m_entries.push_back({std::move(section), std::move(key), line});
            }
        }
        // 0 means no bad line. A negative value, or a number beyond the chunks read, is not a
        // chunk index and ends the scan.
        if (error <= 0 || static_cast<size_t>(error) > stream.chunks.size()) return;
        if (reported == kMaxLinesReported) {
            addError("", "", "",
                     "more lines after these are neither \"[section]\" nor \"key = value\": is it "
                     "a configuration file?");
            return;
        }
        ChunkStream::Chunk const& bad = stream.chunks[static_cast<size_t>(error) - 1];
        addError("", "", "",
                 "line " + std::to_string(bad.line) +
                     " is neither \"[section]\" nor \"key = value\" (comment lines start with "
                     "\";\" or \"#\")");
        ++reported;
        // The chunk inih named is overwritten with spaces, keeping its '\n', so later chunks keep
        // their offsets and line numbers.
        for (size_t i = bad.offset; i < bad.offset + bad.length; ++i) {
            if (text[i] != '\n') text[i] = ' ';
        }
    }
}

void TakConfigReader::ask(const std::string& section, const std::string& key) {
    // Case-folded, so that asked() matches names the way inih looks them up.
    m_asked.emplace(lower(section), lower(key));
}

std::string TakConfigReader::text(const std::string& section, const std::string& key,
                                  const std::string& def) {
    ask(section, key);
    return m_reader.Get(section, key, def);
}

std::string TakConfigReader::nearestName(std::string_view name,
                                         const std::vector<std::string_view>& candidates) {
    // Close enough to be a slip of the keyboard: one edit in a short name, a third of it in a
    // longer one.
    size_t const allowed = std::max<size_t>(1, name.size() / 3);
    std::string_view best;
    // Starting one past the allowance means a candidate must be within it to be chosen. The strict
    // < keeps the first of equally near candidates. With no candidates the result is empty.
    size_t bestDistance = allowed + 1;
    for (std::string_view candidate : candidates) {
        size_t const distance = editDistance(name, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return std::string(best);
}

std::vector<STConfigError> TakConfigReader::unknownNames(std::span<const STConfigKey> known) const {
    // The known section names, each once whatever its case, in their first spelling; these are
    // what suggestions show.
    std::vector<std::string_view> sections;
    for (const STConfigKey& k : known) {
        if (std::none_of(sections.begin(), sections.end(),
                         [&](std::string_view s) { return lower(s) == lower(k.section); })) {
            sections.push_back(k.section);
        }
    }
    auto const knownSection = [&](const std::string& section) -> std::string_view {
        for (std::string_view s : sections) {
            if (lower(s) == lower(section)) return s;
        }
        return {};
    };

    std::vector<STConfigError> found;
    // Each section, and each section and key pair, is reported only once, at its first line, even
    // when repeated.
    std::set<std::string> seen;  // lower-case "section" or "section]key" already reported
    auto const report = [&](const std::string& what, int line, std::string problem) {
        if (!seen.insert(what).second) return;
        found.push_back({m_path, "", "", "", "line " + std::to_string(line) + ": " + problem});
    };
    for (const STEntry& entry : m_entries) {
        if (entry.section.empty()) {
            // The leading ']' keeps keys without a section apart from section entries in seen.
            report("]" + lower(entry.key), entry.line,
                   "key " + entry.key + " comes before any [section]: not read");
            continue;
        }
        std::string_view const section = knownSection(entry.section);
        if (section.empty()) {
            std::string const meant = nearestName(entry.section, sections);
            report(lower(entry.section), entry.line,
                   "unknown section [" + entry.section + "]" +
                       (meant.empty() ? "" : " (did you mean [" + meant + "]?)") +
                       ": its keys are not read");
            continue;
        }
        bool isKnown = false;
        std::vector<std::string_view> keys;  // the section's keys
        std::string elsewhere;               // the same key name in another section
        for (const STConfigKey& k : known) {
            bool const sameKey = lower(k.key) == lower(entry.key);
            if (lower(k.section) == lower(section)) {
                isKnown = isKnown || sameKey;
                keys.push_back(k.key);
            } else if (sameKey && elsewhere.empty()) {
                elsewhere = "[" + std::string(k.section) + "] " + std::string(k.key);
            }
        }
        if (isKnown) continue;
        std::string const near = nearestName(entry.key, keys);
        std::string const meant =
            near.empty() ? elsewhere : "[" + std::string(section) + "] " + near;
        report(lower(entry.section) + "]" + lower(entry.key), entry.line,
               "unknown key [" + entry.section + "] " + entry.key +
                   (meant.empty() ? "" : " (did you mean " + meant + "?)") + ": not read");
    }
    return found;
}

long long TakConfigReader::integer(const std::string& section, const std::string& key,
                                   long long def, long long min, long long max) {
    ask(section, key);
    // An absent key gives def without error. A present but empty key fails the digits test below
    // and is reported.
    if (!m_reader.HasValue(section, key)) return def;
    std::string const value = m_reader.Get(section, key, "");
    bool const digits =
        !value.empty() && std::all_of(value.begin(), value.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
    long long number = 0;
    if (digits) {
        // from_chars fails on values beyond long long, so very long digit runs are refused rather
        // than wrapped.
        auto const [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        if (error == std::errc() && end == value.data() + value.size() && number >= min &&
            number <= max) {
            return number;
        }
    }
    addError(section, key, value,
             "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return def;
}

std::string TakConfigReader::address(const std::string& section, const std::string& key,
                                     const std::string& def) {
    ask(section, key);
    if (!m_reader.HasValue(section, key)) return def;
    std::string const value = m_reader.Get(section, key, "");
    // An empty value is accepted as "no address" and returned as such, not replaced by def.
    if (value.empty()) return value;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, value.c_str(), &v4) == 1 || inet_pton(AF_INET6, value.c_str(), &v6) == 1)
        return value;
    addError(section, key, value, "expected a numeric IPv4 or IPv6 address, or nothing");
    return def;
}

TakAddressMatcher TakConfigReader::addressList(const std::string& section, const std::string& key) {
    ask(section, key);
    if (!m_reader.HasValue(section, key)) return {};
    std::string const value = m_reader.Get(section, key, "");
    std::string error;
    std::optional<TakAddressMatcher> list = TakAddressMatcher::parse(value, &error);
    if (list) return *list;
    addError(section, key, value,
             "expected numeric IPv4 or IPv6 addresses or ADDRESS/PREFIX ranges, separated by "
             "commas or spaces: " +
                 error);
    return {};
}

bool TakConfigReader::splitHostPort(const std::string& value, std::string* host, int* port) {
    // The last ':' separates the port, so in "[::1]:7401" the host part is "[::1]". A leading ':'
    // means there is no host.
    size_t const colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string name = value.substr(0, colon);
    std::string const digits = value.substr(colon + 1);
    bool const bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']';
    if (bracketed) name = name.substr(1, name.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    // An IPv6 address is accepted only inside brackets. "::1:80" splits into "::1" and "80", which
    // is then not an IPv4 address, and is refused.
    bool const ok = bracketed ? inet_pton(AF_INET6, name.c_str(), &v6) == 1
                              : inet_pton(AF_INET, name.c_str(), &v4) == 1;
    // At most 5 digits keeps stoi within int. The range check then refuses "0" and "65536".
    if (!ok || digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    int const number = std::stoi(digits);
    if (number < 1 || number > 65535) return false;
    *host = name;
    *port = number;
    return true;
}

std::string TakConfigReader::hostPort(const std::string& section, const std::string& key,
                                      const std::string& def) {
    ask(section, key);
    if (!m_reader.HasValue(section, key)) return def;
    std::string const value = m_reader.Get(section, key, "");
    std::string host;
    int port = 0;
    // An empty value means "no endpoint" and is returned as it is.
    if (value.empty() || splitHostPort(value, &host, &port)) return value;
    addError(section, key, value,
             "expected HOST:PORT with a numeric address (IPv6 in brackets) and a port from 1 to "
             "65535, or nothing");
    return def;
}

bool TakConfigReader::flag(const std::string& section, const std::string& key, bool def) {
    static const std::vector<std::string> kWords = {"on",  "off", "true", "false",
                                                    "yes", "no",  "1",    "0"};
    std::size_t const none = kWords.size();
    std::size_t const index = oneOf(section, key, none, kWords);
    // kWords alternates true and false words, so an even index is true: "Yes" matches index 4 and
    // gives true, "0" matches index 7 and gives false.
    return index == none ? def : index % 2 == 0;
}

std::size_t TakConfigReader::oneOf(const std::string& section, const std::string& key,
                                   std::size_t def, const std::vector<std::string>& words) {
    ask(section, key);
    if (!m_reader.HasValue(section, key)) return def;
    std::string const value = m_reader.Get(section, key, "");
    auto const same = [&value](const std::string& word) {
        return std::equal(
            value.begin(), value.end(), word.begin(), word.end(),
            [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (same(words[i])) return i;
    }
    std::string expected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Words {"a", "b", "c"} give "a, b or c"; a single word stands alone.
        expected += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    addError(section, key, value, "expected " + expected);
    return def;
}

void TakConfigReader::addError(const std::string& section, const std::string& key,
                               const std::string& value, std::string problem) {
    // Every error records the reader's path, so describe() can name the file.
    m_errors.push_back({m_path, section, key, value, std::move(problem)});
}
