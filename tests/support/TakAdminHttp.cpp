#include "support/TakAdminHttp.h"

#include <httplib.h>

#include <fstream>
#include <regex>

std::optional<TakAdminResponse> takAdminGet(const TakDaemonProcess& daemon, const std::string& path,
                                            int readSeconds) {
    httplib::Client client("127.0.0.1", daemon.adminPort());
    // Connecting is capped at two seconds; only reading the answer uses the caller's readSeconds.
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(readSeconds, 0);
    auto result = client.Get(path.c_str());
    // No response at all (refused, timed out) gives none; an HTTP error status still comes back as
    // a response.
    if (!result) return std::nullopt;
    return TakAdminResponse{result->status, result->body, result->get_header_value("Content-Type")};
}

std::optional<double> takMetric(const TakDaemonProcess& daemon, const std::string& series) {
    auto const res = takAdminGet(daemon, "/metrics");
    if (!res) return std::nullopt;
    // The leading newline and trailing space make this match a whole series at the start of a
    // line, so "x" matches neither "x_total 1" nor "x{a=\"b\"} 1".
    size_t const at = res->body.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    // stod parses from just after the space and stops at the line break, e.g. "\nfoo 12.5\n" gives
    // 12.5.
    return std::stod(res->body.substr(at + 1 + series.size() + 1));
}

std::vector<std::string> takDocumentedMetricFamilies() {
    std::ifstream in(std::string(TAK_SOURCE_DIR) + "/docs/operating.md");
    std::vector<std::string> families;
    std::regex const name("`((?:commserd|process)_[a-z_]+)`");
    for (std::string line; std::getline(in, line);) {
        // Only table rows whose first cell starts with one of the two prefixes count; the regex
        // then takes every back-quoted name within that first cell.
        if (line.rfind("| `commserd_", 0) != 0 && line.rfind("| `process_", 0) != 0) continue;
        std::string const first = line.substr(0, line.find('|', 1));
        for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) {
            families.push_back((*it)[1]);
        }
    }
    return families;
}
