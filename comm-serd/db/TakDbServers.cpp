/*
 * Parses a comma-separated list of database servers into STDbServer entries, and formats an entry
 * back as text. Each entry is trimmed, checked for white space inside it, and split into host and
 * port. A bracketed IPv6 address may be followed by :PORT, and an entry with exactly one colon is
 * read as host:port. Any other entry is a bare host that takes the default port. A blank value
 * gives a single entry with an empty host and the default port. An empty entry, a bad port or a
 * duplicate stops parsing with a problem text. text() puts brackets around any host containing a
 * colon.
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "comm-serd/db/TakDbDefine.h"

namespace {

constexpr std::string_view kSpace = " \t";

std::string_view trimmed(std::string_view s) {
    size_t const first = s.find_first_not_of(kSpace);
    // Text made only of spaces and tabs trims to an empty view.
    if (first == std::string_view::npos) return {};
    size_t const last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// A port written as a whole decimal number from 1 to 65535.
bool parsePort(std::string_view text, unsigned int* port) {
    // More than five characters are refused before any arithmetic, so the value cannot overflow.
    // For example, "065535" is refused for its length, and "0" is refused by the range check
    // below.
    if (text.empty() || text.size() > 5) return false;
    unsigned int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned int>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

// One entry of the list (trimmed, not empty); false with *problem on a mistake.
bool parseEntry(std::string_view entry, unsigned int defaultPort, STDbServer* server,
                std::string* problem) {
    // The entry has already been trimmed, so any space or tab found here lies between other
    // characters.
    if (entry.find_first_of(kSpace) != std::string_view::npos) {
        *problem =
            "white space inside \"" + std::string(entry) + "\" (separate servers with commas)";
        return false;
    }
    std::string_view host = entry;
    std::string_view portText;
    bool hasPort = false;
    if (entry.front() == '[') {
        size_t const close = entry.find(']');
        // A missing ] is refused, and so is an empty pair such as "[]" (close == 1).
        if (close == std::string_view::npos || close == 1) {
            *problem = "\"" + std::string(entry) + "\" is no [IPv6 address] or [IPv6 address]:PORT";
            return false;
        }
        host = entry.substr(1, close - 1);
        std::string_view const rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                *problem = "\"" + std::string(entry) + "\" has text after its ] that is no :PORT";
                return false;
            }
            portText = rest.substr(1);
            hasPort = true;
        }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        size_t const colon = entry.find(':');
        host = entry.substr(0, colon);
        portText = entry.substr(colon + 1);
        hasPort = true;
        if (host.empty()) {
            *problem = "\"" + std::string(entry) + "\" names no host before its port";
            return false;
        }
    }
    // Otherwise a host alone: a name, an IPv4 address or an IPv6 address without brackets.
    server->host = std::string(host);
    server->port = defaultPort;
    if (hasPort && !parsePort(portText, &server->port)) {
        *problem =
            "the port of \"" + std::string(entry) + "\" is not a whole number from 1 to 65535";
        return false;
    }
    return true;
}

}  // namespace

std::string STDbServer::text() const {
    // The brackets keep an IPv6 host apart from the port, so "::1" with port 3306 becomes
    // "[::1]:3306".
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return out + ":" + std::to_string(port);
}

std::vector<STDbServer> STDbSettings::serverList() const {
    // An explicit server list takes precedence; without one, the single host and port fields make
    // a one-entry list.
    if (!servers.empty()) return servers;
    return {STDbServer{host, port}};
}

bool takParseDbServers(std::string_view value, unsigned int defaultPort,
                       std::vector<STDbServer>* servers, std::string* problem) {
    servers->clear();
    if (trimmed(value).empty()) {
        // A blank value is not an error: it gives one server with an empty host and the default
        // port.
        servers->push_back(STDbServer{"", defaultPort});
        return true;
    }
    size_t start = 0;
    // n numbers the entries from 1 for the messages. For example, "a,,b" and "a," both report that
    // server 2 is empty.
    for (int n = 1;; ++n) {
        size_t const comma = value.find(',', start);
        std::string_view const entry = trimmed(value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (entry.empty()) {
            *problem = "server " + std::to_string(n) + " of the list is empty";
            return false;
        }
        STDbServer server;
        if (!parseEntry(entry, defaultPort, &server, problem)) return false;
        // The check runs after the entry is parsed, so it compares parsed servers rather than the
        // raw entry text.
        if (std::find(servers->begin(), servers->end(), server) != servers->end()) {
            *problem = server.text() + " is listed twice";
            return false;
        }
        servers->push_back(std::move(server));
        // The last entry has no comma after it; the list is complete only once that entry has been
        // parsed.
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}
