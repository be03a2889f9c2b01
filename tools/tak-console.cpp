// A command-line console for comm-serd: its Thrift service and its admin endpoint.
//   tak-console [--host H] [--port P] [--json] [--verbose] notify
//   tak-console [--host H] [--port P] [--json] [--verbose] hostinfo MAC
//   tak-console [--host H] [--port P] [--json] [--verbose] auth MAC on|off
//   (the three with --tls-cert F --tls-key F --tls-ca F for a port that speaks TLS)
//   tak-console [--admin HOST:PORT] [--admin-token-file FILE] [--json] status | hosts
//   tak-console [--admin HOST:PORT] [--admin-token-file FILE] [--json] [--online]
//               [--unauthorized] devices
#include <httplib.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <wchar.h>

#include "common/TakCommandLine.h"
#include "common/TakJson.h"
#include "notifyService.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocketFactory;
using tak::rpc::notify::ERpcReturnValue;

namespace {

// Passed to TakCommandLine as the help text. The exit statuses it lists are the ones returned
// below: 0, 1 from status, devices and auth, 2 for a token file that cannot be read, 3 when no
// answer or no readable answer comes, and 4 from refusedToken.
const char* const kUsage =
    "usage: tak-console [--host HOST] [--port PORT] [--json] [--verbose] COMMAND\n"
    "Calls comm-serd's console service (Thrift, binary protocol, buffered transport).\n"
    "\n"
    "commands:\n"
    "  notify              push the pending policies to the online agents\n"
    "  hostinfo MAC        CPU, free memory and free disk of a connected host\n"
    "  auth MAC on|off     approve or revoke a host (a revoked host is disconnected)\n"
    "  status              health and the main figures (from the admin endpoint)\n"
    "  hosts               the connected agents (from the admin endpoint)\n"
    "  devices             every device of the registry (from the admin endpoint)\n"
    "\n"
    "options:\n"
    "  --host HOST   the daemon's address (default 127.0.0.1)\n"
    "  --port PORT   its [Rpc] Port (default 7400)\n"
    "  --tls-cert FILE  this console's client certificate (PEM): speak TLS, for a daemon with\n"
    "                [Rpc] TlsCert set; needs --tls-key and --tls-ca too\n"
    "  --tls-key FILE   the certificate's private key (PEM)\n"
    "  --tls-ca FILE    the CA that signed the daemon's certificate (PEM); the daemon's\n"
    "                certificate must name --host\n"
    "  --admin HOST:PORT  its [Admin] Listen (default 127.0.0.1:7401; IPv6 as [::1]:7401)\n"
    "  --admin-token-file FILE  the bearer token for the admin endpoint: the file of the\n"
    "                daemon's [Admin] TokenFile (default: $TAK_ADMIN_TOKEN_FILE, or none)\n"
    "  --json        print the answer as one JSON object (devices: one JSON array)\n"
    "  --online      devices: only the online ones\n"
    "  --unauthorized  devices: only the ones not authorized (held, refused or revoked)\n"
    "  --verbose     also print the Thrift library's own messages on standard error\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "exit status: 0 done, 1 the daemon refused (auth failed), is not healthy (status) or\n"
    "cannot read its registry (devices), 2 bad command line or a token file that cannot be\n"
    "read, 3 the daemon does not answer, 4 the admin endpoint refused the token (or its lack)\n";

// Thrift's TLS client: TLS 1.2 or 1.3 (its TLSv1_2 choice would be 1.2 alone).
class TlsClientFactory : public TSSLSocketFactory {
public:
    // SSLTLS alone would let the handshake settle on an older protocol. Setting the minimum on the
    // factory's own context raises the floor for every socket it creates, so only TLS 1.2 and 1.3
    // remain.
    TlsClientFactory() : TSSLSocketFactory(apache::thrift::transport::SSLTLS) {
        SSL_CTX_set_min_proto_version(ctx_->get(), TLS1_2_VERSION);
    }
};

// Thrift prints its own diagnostics (TOutput) on standard error; the console keeps them for
// --verbose and otherwise reports failures in its own words.
void dropThriftOutput(const char*) {}

std::string jsonString(const std::string& s) { return takJsonString(s); }

// JSON has no NaN or infinity, so these become null; hostinfo's figures are NaN when the host did
// not answer. Other values go through the stream's default format of six significant digits, so
// 12.3456789 prints as 12.3457.
std::string jsonNumber(double v) {
    if (std::isnan(v) || std::isinf(v)) return "null";
    std::ostringstream out;
    out << v;
    return out.str();
}

// A share in 0..1 shown as a percentage with one decimal, so 0.4567 becomes "45.7 %". NaN or
// infinity becomes "unknown" instead of a meaningless figure.
std::string percent(double share) {
    if (std::isnan(share) || std::isinf(share)) return "unknown";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", share * 100.0);
    return buf;
}

// "HOST:PORT", IPv6 in brackets.
bool splitAddress(const std::string& value, std::string* host, int* port) {
    // The last colon separates the port, so "[::1]:7401" splits into "[::1]" and "7401".
    size_t const colon = value.rfind(':');
    // Rejects a missing colon, an empty host such as ":7401", and an empty port such as "host:".
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return false;
    std::string name = value.substr(0, colon);
    std::string const digits = value.substr(colon + 1);
    // Brackets are stripped only when they enclose at least one character. A bare IPv6 host such
    // as "::1:7401" still holds a colon in its name and is refused, because its port could not be
    // told apart.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return false;
    }
    // Checking the length before atoi keeps an overlong digit string from overflowing. "65536"
    // passes this check and then fails the range test.
    if (digits.size() > 5) return false;
    for (unsigned char c : digits) {
        if (!std::isdigit(c)) return false;
    }
    int const number = std::atoi(digits.c_str());
    if (number < 1 || number > 65535) return false;
    *host = name;
    *port = number;
    return true;
}

// The admin endpoint as the command line gives it.
struct AdminEndpoint {
    // Filled by splitAddress from the --admin value, which main has already checked.
    std::string host;
    int port = 0;
    std::string where;      // "HOST:PORT" as given
    std::string tokenFile;  // empty: no token sent
    // What readToken read from tokenFile. It is sent as "Bearer <token>" only when it is not
    // empty.
    std::string token;
};

// The token of a token file: its content without the white space around it. False, with the
// reason in *error, when it cannot be read or holds nothing.
bool readToken(const std::string& file, std::string* token, std::string* error) {
    // errno below reports why the open failed, for example a missing file or one without read
    // permission.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot read the admin token file " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string const content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // Only spaces, tabs and line ends are trimmed, so "  abc\n" yields "abc". A file holding
    // nothing but these counts as empty and is an error, never an empty token.
    size_t const first = content.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        *error = "the admin token file " + file + " is empty";
        return false;
    }
    *token = content.substr(first, content.find_last_not_of(" \t\r\n") - first + 1);
    return true;
}

// A GET on the admin endpoint, with the bearer token when there is one; nothing when it does
// not answer (the reason in *error). An answer cut short (the daemon gives up on a client that
// takes it too slowly) is no answer.
std::optional<httplib::Result> adminGet(const AdminEndpoint& admin, const char* path,
                                        std::string* error) {
    // A new client for each request: status makes two calls, hosts and devices one each.
    httplib::Client client(admin.host, admin.port);
    // Connecting may take at most 3 seconds and reading the answer at most 10, so an endpoint that
    // does not answer ends in exit status 3 instead of a hang.
    client.set_connection_timeout(3, 0);
    client.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!admin.token.empty()) headers.emplace("Authorization", "Bearer " + admin.token);
    // A Result that holds no response means the transport failed; its error enum is turned into
    // text for the caller's message.
    auto result = client.Get(path, headers);
    if (!result) {
        *error = httplib::to_string(result.error());
        return std::nullopt;
    }
    return result;
}

// Whether the endpoint refused the request for want of the right token; if so, says so.
bool refusedToken(const AdminEndpoint& admin, const httplib::Result& result) {
    // The result must hold a response, since it is dereferenced here; callers check that first.
    // Any status other than 401, including 403, is left to the caller.
    if (result->status != 401) return false;
    // The message depends on whether a token was sent: with none, it points to --admin-token-file
    // and TAK_ADMIN_TOKEN_FILE; with one, it names the file whose token was refused.
    if (admin.token.empty()) {
        std::cerr << "tak-console: the admin endpoint at " << admin.where
                  << " asks for a bearer token: give the file of the daemon's [Admin] TokenFile "
                     "with --admin-token-file FILE (or TAK_ADMIN_TOKEN_FILE)"
                  << std::endl;
    } else {
        std::cerr << "tak-console: the admin endpoint at " << admin.where
                  << " refused the token of " << admin.tokenFile
                  << ": it is not the one of the daemon's [Admin] TokenFile" << std::endl;
    }
    return true;
}

// The exit status for a refused token, shared by status, hosts and devices.
constexpr int kTokenRefused = 4;

// The samples of a Prometheus text: "name{labels}" -> value.
std::map<std::string, double> parseMetrics(const std::string& text) {
    std::map<std::string, double> samples;
    size_t start = 0;
    // Works line by line; the last line may lack its newline, and then end becomes the text's
    // size.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string const line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space, so label values that contain spaces stay in the key.
        // strtod reads "NaN" and "+Inf" as well; text it cannot read gives 0. When a key repeats,
        // the later sample wins.
        size_t const space = line.rfind(' ');
        if (space == std::string::npos) continue;
        samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}

// The sum of the samples of one family (every label set).
double familySum(const std::map<std::string, double>& samples, const std::string& family) {
    double sum = 0;
    // The map is sorted, so every key that starts with the family name lies in one run from
    // lower_bound on. The loop ends at the first key outside that run.
    for (auto it = samples.lower_bound(family); it != samples.end(); ++it) {
        const std::string& key = it->first;
        if (key.compare(0, family.size(), family) != 0) break;
        // Only the bare name or the name followed by a label set counts, so a longer family that
        // shares the prefix is skipped. For example, {kind="a"} 3 and {kind="b"} 4 sum to 7. A
        // family with no samples sums to 0.
        if (key.size() == family.size() || key[family.size()] == '{') sum += it->second;
    }
    return sum;
}

long long sample(const std::map<std::string, double>& samples, const std::string& key) {
    auto it = samples.find(key);
    // A missing sample reads as 0. Otherwise the value is cast, which truncates toward zero.
    return it == samples.end() ? 0 : static_cast<long long>(it->second);
}

// The database names of the commserd_db_up samples.
std::vector<std::string> databases(const std::map<std::string, double>& samples) {
    std::vector<std::string> names;
    std::string const prefix = "commserd_db_up{database=\"";
    // The same prefix-run walk as familySum. The list of databases comes only from the
    // commserd_db_up samples.
    for (auto it = samples.lower_bound(prefix); it != samples.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        // Removes the prefix and the two closing characters, so commserd_db_up{database="main"}
        // gives main.
        names.push_back(it->first.substr(prefix.size(), it->first.size() - prefix.size() - 2));
    }
    return names;
}

// Prints the daemon's health and figures. It returns 0 when healthy, 1 when not, 3 when either
// endpoint does not answer, and 4 when the token is refused.
int status(const AdminEndpoint& admin, bool json) {
    const std::string& where = admin.where;
    std::string error;
    auto health = adminGet(admin, "/healthz", &error);
    // /metrics is asked only after /healthz answered, so error keeps the reason from whichever
    // call failed.
    auto metrics = health ? adminGet(admin, "/metrics", &error) : std::nullopt;
    // Only the /metrics answer is checked for 401. Its refusal is reported before the generic
    // no-answer message.
    if (metrics && refusedToken(admin, *metrics)) return kTokenRefused;
    // Any /healthz status counts as an answer because it carries the health itself. A /metrics
    // answer other than 200 comes with no transport error, so the message falls back to "no
    // metrics".
    if (!health || !metrics || (*metrics)->status != 200) {
        std::cerr << "tak-console: comm-serd's admin endpoint does not answer at " << where << ": "
                  << (error.empty() ? "no metrics" : error) << std::endl;
        return 3;
    }
    // Health comes from the status code. The body only adds detail.
    bool const healthy = (*health)->status == 200;
    // The body's lines: "ok" when healthy; otherwise the problems.
    std::vector<std::string> problems;
    {
        size_t start = 0;
        std::string const& body = (*health)->body;
        while (start < body.size()) {
            size_t end = body.find('\n', start);
            if (end == std::string::npos) end = body.size();
            std::string const line = body.substr(start, end - start);
            // When healthy, the "ok" line is dropped and any other lines remain. When not healthy,
            // every non-empty line is kept, even one that reads "ok".
            if (!line.empty() && !(healthy && line == "ok")) problems.push_back(line);
            start = end + 1;
        }
    }
    auto const m = parseMetrics((*metrics)->body);
    long long const connected = sample(m, "commserd_sessions{state=\"connected\"}");
    long long const exchanged = sample(m, "commserd_sessions{state=\"key_exchanged\"}");
    long long const registered = sample(m, "commserd_sessions{state=\"registered\"}");
    auto const uploads = static_cast<long long>(familySum(m, "commserd_uploads_total"));
    auto const rows = static_cast<long long>(familySum(m, "commserd_rows_stored_total"));
    auto const skipped = static_cast<long long>(familySum(m, "commserd_lines_skipped_total"));
    long long const errors = sample(m, "commserd_log_records_total{level=\"error\"}");
    long long const warnings = sample(m, "commserd_log_records_total{level=\"warn\"}");
    long long const spoolRecords = sample(m, "commserd_spool_pending_records");
    long long const spoolBytes = sample(m, "commserd_spool_pending_bytes");
    std::vector<std::string> const dbs = databases(m);
    // Each figure of a database is a separate sample keyed by its database label; a missing one
    // reads as 0.
    auto const dbFigure = [&](const char* family, const std::string& name) {
        return sample(m, std::string(family) + "{database=\"" + name + "\"}");
    };

    // The JSON is written by hand in one line. The keys follow a fixed order, and string values go
    // through jsonString.
    if (json) {
        std::cout << "{\"healthy\":" << (healthy ? "true" : "false") << ",\"problems\":[";
        for (size_t i = 0; i < problems.size(); ++i) {
            std::cout << (i ? "," : "") << jsonString(problems[i]);
        }
        std::cout << "],\"sessions\":{\"connected\":" << connected
                  << ",\"keyExchanged\":" << exchanged << ",\"registered\":" << registered
                  << "},\"uploads\":" << uploads << ",\"rowsStored\":" << rows
                  << ",\"linesSkipped\":" << skipped << ",\"spool\":{\"records\":" << spoolRecords
                  << ",\"bytes\":" << spoolBytes << "},\"databases\":{";
        for (size_t i = 0; i < dbs.size(); ++i) {
            std::cout << (i ? "," : "") << jsonString(dbs[i])
                      << ":{\"up\":" << (dbFigure("commserd_db_up", dbs[i]) ? "true" : "false")
                      << ",\"queuedTasks\":" << dbFigure("commserd_db_queued_tasks", dbs[i])
                      << ",\"queuedBytes\":" << dbFigure("commserd_db_queued_bytes", dbs[i]) << "}";
        }
        std::cout << "},\"errors\":" << errors << ",\"warnings\":" << warnings << "}" << std::endl;
    } else {
        std::cout << "comm-serd at " << where << ": " << (healthy ? "healthy" : "NOT healthy")
                  << std::endl;
        for (const auto& problem : problems) std::cout << "  " << problem << std::endl;
        std::cout << "sessions: " << connected << " connected, " << exchanged << " key exchanged, "
                  << registered << " registered" << std::endl;
        std::cout << "uploads: " << uploads << ", rows stored: " << rows
                  << ", lines skipped: " << skipped << std::endl;
        std::cout << "spool: " << spoolRecords << " records (" << spoolBytes
                  << " bytes) kept and not yet stored" << std::endl;
        for (const auto& name : dbs) {
            std::cout << "database " << name << ": "
                      << (dbFigure("commserd_db_up", name) ? "up" : "DOWN") << ", "
                      << dbFigure("commserd_db_queued_tasks", name) << " tasks queued ("
                      << dbFigure("commserd_db_queued_bytes", name) << " bytes)" << std::endl;
        }
        std::cout << "log records since start: " << errors << " errors, " << warnings << " warnings"
                  << std::endl;
    }
    // Health alone decides the exit status; a database shown DOWN does not change it unless
    // /healthz reports it.
    return healthy ? 0 : 1;
}

// ---- /sessions and /devices: JSON arrays of flat objects (strings, numbers, true/false) ----

struct JsonReader {
    // A reference to the body, which must outlive the reader. The reader only moves forward
    // through it.
    const std::string& text;
    size_t pos = 0;

    // Skips white space between tokens. string() does not call it inside a string, so spaces there
    // are kept.
    void space() {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    // Skips white space first. On a mismatch the position stays after that white space, which does
    // not change the next token.
    bool eat(char c) {
        space();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool string(std::string* out) {
        if (!eat('"')) return false;
        // Ends at the first unescaped quote. When the text runs out first, the closing eat('"')
        // fails and so does the string.
        while (pos < text.size() && text[pos] != '"') {
            char c = text[pos++];
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (pos >= text.size()) return false;
            c = text[pos++];
            switch (c) {
                case 'n':
                    *out += '\n';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'u': {
                    // Exactly four hex digits must follow. They are accumulated with the most
                    // significant digit first, so "0041" gives 0x41.
                    if (pos + 4 > text.size()) return false;
                    unsigned code = 0;
                    for (int k = 0; k < 4; ++k) {
                        char const h = text[pos++];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
                        code = code * 16 +
                               static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : std::tolower(h) - 'a' + 10);
                    }
                    appendUtf8(*out, code);
                    break;
                }
                default:
                    *out += c;
                    break;  // \" \\ \/
            }
        }
        return eat('"');
    }
    // A scalar as text: a string's value (*quoted true), or the literal (number, true, false,
    // null).
    bool value(std::string* out, bool* quoted) {
        // A literal is read as a run of letters, digits, '-' and '.'. A nested object or array
        // gives an empty run, so it fails. Text is appended to *out, which is expected to start
        // empty.
        space();
        *quoted = pos < text.size() && text[pos] == '"';
        if (*quoted) return string(out);
        while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) ||
                                     text[pos] == '-' || text[pos] == '.')) {
            *out += text[pos++];
        }
        return !out->empty();
    }
};

// A member of a flat object: its text, and whether it was a string (a host may be named "null").
struct JsonScalar {
    std::string text;
    bool quoted = false;
    // A quoted "true" is not the literal true, so a string value can never pass for a flag.
    bool is(const char* literal) const { return !quoted && text == literal; }
};
using JsonObject = std::map<std::string, JsonScalar>;

// A JSON array of flat objects (/sessions, /devices).
bool parseObjects(const std::string& body, std::vector<JsonObject>* rows) {
    // Accepts only an array of flat objects whose values are scalars; anything else fails the
    // whole parse. An empty array is accepted with no rows, and text after the closing bracket is
    // not read.
    JsonReader in{body};
    if (!in.eat('[')) return false;
    if (in.eat(']')) return true;
    do {
        if (!in.eat('{')) return false;
        JsonObject row;
        if (!in.eat('}')) {
            do {
                std::string key;
                JsonScalar value;
                if (!in.string(&key) || !in.eat(':') || !in.value(&value.text, &value.quoted)) {
                    return false;
                }
                // When a key repeats within one object, its last value wins.
                row[key] = std::move(value);
            } while (in.eat(','));
            if (!in.eat('}')) return false;
        }
        // Rows are appended to *rows, so the caller passes an empty vector.
        rows->push_back(std::move(row));
    } while (in.eat(','));
    return in.eat(']');
}

// The UTF-8 character at text[i]: its code point, and its length in *length (a byte that starts
// none is taken alone, as U+FFFD).
char32_t decode(const std::string& text, size_t i, size_t* length) {
    auto const byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char const c = byte(i);
    // The lead byte gives the length: below 0x80 it is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A continuation byte, or any other byte, starts no character.
    size_t const n = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
    *length = 1;
    // An invalid lead byte, or a sequence cut off by the end of the text, is consumed as a single
    // byte so the callers' loops still advance.
    if (n == 0 || i + n > text.size()) return c < 0x80 ? c : 0xFFFD;
    // Keeps the payload bits of the lead byte. For C3 A9 that is 0xC3 & 0x1F = 3, then (3 << 6) |
    // 0x29 = 0xE9.
    char32_t code = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        // A bad continuation byte also leaves *length at 1, so decoding starts again at the next
        // byte.
        if ((byte(i + k) & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    *length = n;
    return code;
}

// The columns a character takes on a terminal: two for the wide ones (CJK), none for combining
// marks, one otherwise.
size_t charColumns(char32_t code) {
    // wcwidth follows the current LC_CTYPE, which devices sets to UTF-8. A character it cannot
    // place, which gives -1, is counted as one column.
    int const width = wcwidth(static_cast<wchar_t>(code));
    return width < 0 ? 1 : static_cast<size_t>(width);
}

// Text an agent reported, made safe for a terminal: control characters (C0, DEL and C1, which
// a terminal may take as the start of an escape sequence) shown as "?".
std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0, length = 0; i < text.size(); i += length) {
        char32_t const code = decode(text, i, &length);
        // Both ranges are replaced; "a\x1bb" becomes "a?b", and U+0085 (C2 85) becomes one "?".
        // Every other character, including a byte decode could not read, is copied as its original
        // bytes.
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            out += '?';
        } else {
            out.append(text, i, length);
        }
    }
    // An empty value, including a member the row lacks, shows as "-" so that table cells are never
    // blank.
    return out.empty() ? "-" : out;
}

// Lists the agents. It returns 0, 3 when no answer or an unreadable one comes, and 4 when the
// token is refused.
int hosts(const AdminEndpoint& admin, bool json) {
    const std::string& where = admin.where;
    std::string error;
    auto result = adminGet(admin, "/sessions", &error);
    if (result && refusedToken(admin, *result)) return kTokenRefused;
    if (!result || (*result)->status != 200) {
        std::cerr << "tak-console: comm-serd's admin endpoint does not answer at " << where << ": "
                  << (error.empty() ? "no sessions" : error) << std::endl;
        return 3;
    }
    if (json) {
        // --json passes the daemon's array through as it came, before any parsing and with no
        // newline added.
        std::cout << (*result)->body;
        return 0;
    }
    std::vector<JsonObject> rows;
    if (!parseObjects((*result)->body, &rows)) {
        std::cerr << "tak-console: the admin endpoint at " << where
                  << " sent sessions that cannot be read" << std::endl;
        return 3;
    }
    // setw pads by bytes, not terminal columns, so a value with multi-byte characters can shift
    // the columns after it.
    std::cout << std::left << std::setw(20) << "MAC"
              << " " << std::setw(22) << "PEER"
              << " " << std::setw(21) << "CONNECTED SINCE"
              << " " << std::setw(4) << "KEY"
              << " "
              << "AUTHORIZED" << std::endl;
    // operator[] adds any member the row lacks, with empty text that printable shows as "-". That
    // is why the loop takes rows as non-const.
    for (auto& row : rows) {
        std::cout << std::left << std::setw(20) << printable(row["mac"].text) << " "
                  << std::setw(22) << printable(row["peer"].text) << " " << std::setw(21)
                  << printable(row["connectedSince"].text) << " " << std::setw(4)
                  << (row["keyExchanged"].is("true") ? "yes" : "no") << " "
                  << (row["authorized"].is("true")
                          ? "yes"
                          : (row["registered"].is("true") ? "refused" : "not yet"))
                  << std::endl;
    }
    std::cout << rows.size() << (rows.size() == 1 ? " session" : " sessions") << std::endl;
    return 0;
}

// The terminal columns of UTF-8 text, summed over its characters; a two-column character counts 2.
size_t columns(const std::string& text) {
    size_t n = 0;
    for (size_t i = 0, length = 0; i < text.size(); i += length) {
        n += charColumns(decode(text, i, &length));
    }
    return n;
}

// text cut to at most width columns (on a character's boundary, ending in "~" when cut), then
// padded with spaces to width.
std::string cell(const std::string& text, size_t width) {
    size_t const used = columns(text);
    // Text that fits is padded to exactly width columns.
    if (used <= width) return text + std::string(width - used, ' ');
    std::string out;
    size_t n = 0;
    for (size_t i = 0, length = 0; i < text.size(); i += length) {
        size_t const w = charColumns(decode(text, i, &length));
        // One column is kept free for the "~". For example, "abcdefgh" at width 6 keeps "abcde"
        // and gives "abcde~". A two-column character that would pass the bound is left out, and
        // the padding makes up the lost column.
        if (n + w + 1 > width) break;  // room for the "~"
        out.append(text, i, length);
        n += w;
    }
    return out + "~" + std::string(width - n - 1, ' ');
}

// Lists the registry, filtered by the daemon through query parameters. It returns 0, 1 when the
// daemon cannot read its registry (503), 3 for no answer, another status or an unreadable body,
// and 4 for a refused token.
int devices(const AdminEndpoint& admin, bool json, bool online, bool unauthorized) {
    const std::string& where = admin.where;
    // Character widths as a UTF-8 terminal shows them, whatever the caller's locale.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
    std::string path = "/devices";
    if (online) path += "?online=1";
    // Both filters together give "/devices?online=1&unauthorized=1".
    if (unauthorized) path += online ? "&unauthorized=1" : "?unauthorized=1";
    std::string error;
    auto result = adminGet(admin, path.c_str(), &error);
    if (!result) {
        std::cerr << "tak-console: comm-serd's admin endpoint does not answer at " << where << ": "
                  << error << std::endl;
        return 3;
    }
    if (refusedToken(admin, *result)) return kTokenRefused;
    const std::string& body = (*result)->body;
    // 503 is checked before the generic status test, so a database problem gives exit status 1 and
    // the daemon's reason, not the no-answer status 3.
    if ((*result)->status == 503) {
        // The daemon says why, in one line: the database is down, slow or busy.
        std::string const reason = body.substr(0, body.find('\n'));
        std::cerr << "tak-console: " << printable(reason) << std::endl;
        return 1;
    }
    if ((*result)->status != 200) {
        std::cerr << "tak-console: the admin endpoint at " << where << " answered "
                  << (*result)->status << " to " << path << ": "
                  << printable(body.substr(0, body.find('\n'))) << std::endl;
        return 3;
    }
    std::vector<JsonObject> rows;
    if (!parseObjects(body, &rows)) {
        std::cerr << "tak-console: the admin endpoint at " << where
                  << " sent devices that cannot be read" << std::endl;
        return 3;
    }
    // Unlike hosts, --json prints the body only after it has been parsed, so an unreadable answer
    // is reported as such in both modes.
    if (json) {
        std::cout << body;
        return 0;
    }
    // Columns as wide as their widest value, up to a bound; a longer value is cut.
    struct Column {
        const char* title;
        const char* member;
        size_t most;
    };
    // The order here is the column order. most is the cap in terminal columns: a MAC column never
    // passes 24, even if a value is longer.
    const Column table[] = {
        {"MAC", "mac", 24},      {"HOST NAME", "hostName", 32},    {"IP", "ip", 39},
        {"ONLINE", "online", 6}, {"AUTHORIZED", "authorized", 10}, {"UPDATED", "updated", 19},
        {"GROUP", "group", 24}};
    // Literal true, false and null become yes, no and "-". A quoted "null" stays the text null,
    // and every string goes through printable.
    auto const text = [](JsonObject& row, const char* member) {
        const JsonScalar& value = row[member];
        if (value.is("true")) return std::string("yes");
        if (value.is("false")) return std::string("no");
        if (value.is("null")) return std::string("-");
        return printable(value.text);
    };
    std::vector<size_t> widths;
    for (const Column& c : table) {
        // A column is at least as wide as its title. With MACs of 17 columns under the 3-column
        // title MAC, the width is 17.
        size_t width = columns(c.title);
        for (auto& row : rows) width = std::max(width, columns(text(row, c.member)));
        widths.push_back(std::min(width, c.most));
    }
    // Cells are joined by two spaces, each padded or cut by cell to its column's width.
    auto const line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            out += cell(cells[i], widths[i]);
            if (i + 1 < cells.size()) out += "  ";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();  // the last column's padding
        std::cout << out << '\n';
    };
    std::vector<std::string> titles;
    for (const Column& c : table) titles.push_back(c.title);
    line(titles);
    for (auto& row : rows) {
        std::vector<std::string> cells;
        for (const Column& c : table) cells.push_back(text(row, c.member));
        line(cells);
    }
    std::cout << rows.size() << (rows.size() == 1 ? " device" : " devices") << std::endl;
    return 0;
}

}  // namespace

// Admin commands are handled first and return before any Thrift setup. notify, hostinfo and auth
// fall through to one Thrift call over a plain or TLS socket; any exception there gives exit
// status 3.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 7400;
    bool json = false;
    bool verbose = false;
    bool online = false;
    bool unauthorized = false;
    // Kept as given for messages. splitAddress splits it again when an admin command runs.
    std::string admin = "127.0.0.1:7401";
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsCa;
    // Stays empty unless the option is given. Only then is TAK_ADMIN_TOKEN_FILE consulted, so the
    // option overrides the environment.
    std::optional<std::string> adminTokenFile;
    TakCommandLine commandLine("tak-console", kUsage);
    commandLine.text("--host", &host)
        .integer("--port", &port, 1, 65535)
        .flag("--json", &json)
        .flag("--verbose", &verbose)
        .flag("--online", &online)
        .flag("--unauthorized", &unauthorized)
        .text("--tls-cert", &tlsCert)
        .text("--tls-key", &tlsKey)
        .text("--tls-ca", &tlsCa)
        .option("--admin-token-file", "FILE",
                [&adminTokenFile](const std::string& value) {
                    // An empty file name is refused as a bad command line instead of being read.
                    if (value.empty()) return false;
                    adminTokenFile = value;
                    return true;
                })
        .option("--admin", "HOST:PORT", [&admin](const std::string& value) {
            std::string h;
            int p = 0;
            // The value is only checked here; a malformed address fails at parse time, before any
            // command runs.
            if (!splitAddress(value, &h, &p)) return false;
            admin = value;
            return true;
        });
    // When parse yields a status, for example after --help or a bad option, the program ends with
    // it.
    if (auto const status = commandLine.parse(argc, argv)) return *status;
    std::vector<std::string> const& args = commandLine.positional();
    if (args.empty()) {
        return commandLine.fail(
            "a command is required: notify, hostinfo, auth, status, hosts or devices");
    }
    std::string const& command = args[0];
    // Giving any one TLS file asks for TLS, so all three are then required. These checks come
    // before the command is chosen, so they apply to admin commands too.
    bool const tls = !tlsCert.empty() || !tlsKey.empty() || !tlsCa.empty();
    if (tls && (tlsCert.empty() || tlsKey.empty() || tlsCa.empty())) {
        return commandLine.fail("--tls-cert, --tls-key and --tls-ca go together");
    }
    if ((online || unauthorized) && command != "devices") {
        return commandLine.fail("--online and --unauthorized go with devices");
    }
    if (command == "notify") {
        if (args.size() != 1) return commandLine.fail("notify takes no argument");
    } else if (command == "hostinfo") {
        if (args.size() != 2) return commandLine.fail("usage: tak-console hostinfo MAC");
    } else if (command == "auth") {
        if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) {
            return commandLine.fail("usage: tak-console auth MAC on|off");
        }
    } else if (command == "status" || command == "hosts" || command == "devices") {
        if (args.size() != 1) return commandLine.fail(command + " takes no argument");
        AdminEndpoint endpoint;
        (void)splitAddress(admin, &endpoint.host, &endpoint.port);
        endpoint.where = admin;
        if (!adminTokenFile) {
            // An empty variable counts as unset.
            if (const char* const fromEnvironment = std::getenv("TAK_ADMIN_TOKEN_FILE");
                fromEnvironment != nullptr && *fromEnvironment != '\0') {
                adminTokenFile = fromEnvironment;
            }
        }
        if (adminTokenFile) {
            std::string error;
            endpoint.tokenFile = *adminTokenFile;
            // A token file that was named but cannot be read ends the program with status 2 before
            // any request.
            if (!readToken(endpoint.tokenFile, &endpoint.token, &error)) {
                std::cerr << "tak-console: " << error << std::endl;
                return 2;
            }
        }
        if (command == "devices") return devices(endpoint, json, online, unauthorized);
        return command == "status" ? status(endpoint, json) : hosts(endpoint, json);
    } else {
        return commandLine.fail("unknown command '" + command + "'");
    }
    // Thrift's messages are silenced only for the Thrift commands. The errors still reach the
    // console through exceptions and are reported below.
    if (!verbose) apache::thrift::GlobalOutput.setOutputFunction(dropThriftOutput);

    // The daemon's certificate must chain to --tls-ca and name --host.
    std::shared_ptr<TSSLSocketFactory> tlsFactory;
    std::shared_ptr<TSocket> socket;
    if (tls) {
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a daemon that refused this console
        // must give an error message, not end the program.
        std::signal(SIGPIPE, SIG_IGN);
        try {
            tlsFactory = std::make_shared<TlsClientFactory>();
            // Makes the factory check the daemon's certificate.
            tlsFactory->authenticate(true);
            tlsFactory->loadCertificate(tlsCert.c_str());
            tlsFactory->loadPrivateKey(tlsKey.c_str());
            tlsFactory->loadTrustedCertificates(tlsCa.c_str());
        } catch (const std::exception& e) {
            // Bad or mismatched TLS files are reported as a command-line failure, before any
            // connection is tried.
            return commandLine.fail(std::string("cannot use the TLS files: ") + e.what());
        }
        socket = tlsFactory->createSocket(host, port);
    } else {
        socket = std::make_shared<TSocket>(host, port);
    }
    // Thrift's socket timeouts are in milliseconds: 3 s to connect, 15 s for an answer and 5 s to
    // send.
    socket->setConnTimeout(3000);
    socket->setRecvTimeout(15000);
    socket->setSendTimeout(5000);
    auto transport = std::make_shared<TBufferedTransport>(socket);
    auto protocol = std::make_shared<TBinaryProtocol>(transport);
    tak::rpc::notify::notifyServiceClient client(protocol);
    try {
        // A failed connection or TLS handshake throws here and ends in exit status 3, as does any
        // failed call below.
        transport->open();
        if (command == "notify") {
            client.notifyPolicy();
            std::cout << (json ? "{\"notified\":true}" : "pending policies are being pushed")
                      << std::endl;
        } else if (command == "hostinfo") {
            tak::rpc::notify::STHostInfo info;
            client.getDeviceHostInfo(info, args[1]);
            // The host counts as answering when memory or disk is a number. With NaN in both, the
            // daemon got no figures, and JSON still prints them, as null.
            bool const answered = !std::isnan(info.fMemoryUse) || !std::isnan(info.fDiskUse);
            if (json) {
                std::cout << "{\"mac\":" << jsonString(args[1])
                          << ",\"answered\":" << (answered ? "true" : "false")
                          << ",\"cpuUse\":" << jsonNumber(info.fCpuUse)
                          << ",\"memoryFree\":" << jsonNumber(info.fMemoryUse)
                          << ",\"diskFree\":" << jsonNumber(info.fDiskUse) << "}" << std::endl;
            } else if (!answered) {
                std::cout << args[1]
                          << ": no answer (the host is not connected, or did not answer within "
                             "one second)"
                          << std::endl;
            } else {
                std::cout << args[1] << ": CPU " << info.fCpuUse << " %, free memory "
                          << percent(info.fMemoryUse) << ", free disk " << percent(info.fDiskUse)
                          << std::endl;
            }
        } else {
            bool const on = args[2] == "on";
            ERpcReturnValue::type const r = client.authDevice(args[1], on);
            // A result the generated name table lacks is shown as its number.
            auto const name = tak::rpc::notify::_ERpcReturnValue_VALUES_TO_NAMES.find(r);
            std::string const rname =
                name == tak::rpc::notify::_ERpcReturnValue_VALUES_TO_NAMES.end()
                    ? std::to_string(static_cast<int>(r))
                    : name->second;
            if (json) {
                std::cout << "{\"mac\":" << jsonString(args[1])
                          << ",\"auth\":" << (on ? "true" : "false")
                          << ",\"result\":" << static_cast<int>(r)
                          << ",\"name\":" << jsonString(rname) << "}" << std::endl;
            } else if (r == ERpcReturnValue::rpcRet_succeed) {
                std::cout << args[1] << (on ? ": approved" : ": revoked and disconnected")
                          << std::endl;
            } else {
                std::cout << args[1] << ": " << (on ? "approval" : "revocation") << " failed ("
                          << rname << "): the host is not registered, or the "
                          << "database did not answer in time" << std::endl;
            }
            // auth returns here, so its exit status can be 1 when the daemon refused; notify and
            // hostinfo end with 0.
            transport->close();
            return r == ERpcReturnValue::rpcRet_succeed ? 0 : 1;
        }
        transport->close();
    } catch (const std::exception& e) {
        // Any std::exception from the connection or the call, Thrift's own included, is reported
        // with the address and gives status 3.
        std::cerr << "tak-console: comm-serd does not answer at " << host << ":" << port << ": "
                  << e.what() << std::endl;
        return 3;
    }
    return 0;
}
