/*
 * Parses a list of numeric addresses, each with an optional prefix length, into ranges and tests
 * peer addresses against them. Each range keeps up to 16 network-order bytes and a v4 flag. parse
 * splits the list on separators and hands each token to parseEntry, and the first bad token fails
 * the whole list. matches dispatches by address family to matchesV4 or matchesV6, which unwraps
 * IPv4-mapped IPv6 peers so that they meet IPv4 ranges only. text prints every range back in its
 * normal form.
 */
#include "comm-serd/base/TakAddressMatcher.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Whether the first `prefix` bits of a and b are equal.
bool samePrefix(const uint8_t* a, const uint8_t* b, int prefix) {
    // Whole bytes are compared first, then the leftover bits under a mask: for prefix 20, bytes 0
    // and 1 are compared, then byte 2 under 0xF0. A prefix of 0 compares nothing and matches every
    // address of the family, and prefix 32 returns before reading a[4].
    int const whole = prefix / 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    int const rest = prefix % 8;
    if (rest == 0) return true;
    // The shift is done in int and the cast keeps its low byte: for rest 3, 0xFF << 5 is 0x1FE0,
    // which becomes 0xE0.
    auto const mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// Whether any bit after the first `prefix` of the `size` bytes is set.
bool bitsBeyond(const uint8_t* bytes, int size, int prefix) {
    for (int bit = prefix; bit < size * 8; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8))) return true;
    }
    return false;
}

bool isV4Mapped(const uint8_t* v6) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(v6, kMapped, sizeof kMapped) == 0;
}

}  // namespace

std::optional<TakAddressMatcher> TakAddressMatcher::parse(std::string_view list,
                                                          std::string* error) {
    TakAddressMatcher matcher;
    size_t i = 0;
    // An empty list, or one of separators only, leaves m_ranges empty, and such a matcher matches
    // every peer.
    while (i < list.size()) {
        if (isSeparator(list[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < list.size() && !isSeparator(list[end])) ++end;
        std::optional<Range> range = parseEntry(list.substr(i, end - i), error);
        if (!range) return std::nullopt;
        matcher.m_ranges.push_back(*range);
        i = end;
    }
    return matcher;
}

std::optional<TakAddressMatcher::Range> TakAddressMatcher::parseEntry(std::string_view entry,
                                                                      std::string* error) {
    auto const fail = [&](const std::string& why) {
        if (error) *error = "\"" + std::string(entry) + "\": " + why;
        return std::nullopt;
    };
    // Without a slash, npos makes substr take the whole entry as the address.
    size_t const slash = entry.find('/');
    std::string const address(entry.substr(0, slash));
    Range range;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        range.v4 = true;
        std::memcpy(range.bytes.data(), &v4, 4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::memcpy(range.bytes.data(), &v6, 16);
    } else {
        return fail("not a numeric IPv4 or IPv6 address");
    }
    int const bits = range.v4 ? 32 : 128;
    range.prefix = bits;
    if (slash != std::string_view::npos) {
        std::string_view const digits = entry.substr(slash + 1);
        // At most three digits keeps the sum small before the range check; leading zeros are
        // accepted, so "008" reads as 8.
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return fail("expected a prefix length after '/'");
        }
        int prefix = 0;
        for (char c : digits) prefix = prefix * 10 + (c - '0');
        if (prefix > bits) {
            return fail("a prefix length from 0 to " + std::to_string(bits));
        }
        range.prefix = prefix;
    }
    if (bitsBeyond(range.bytes.data(), bits / 8, range.prefix)) {
        return fail("the address has bits set beyond its prefix length");
    }
    // ::ffff:a.b.c.d/N with N >= 96 names IPv4 addresses, which peers are matched as.
    if (!range.v4 && range.prefix >= 96 && isV4Mapped(range.bytes.data())) {
        std::array<uint8_t, 16> v4bytes{};
        std::memcpy(v4bytes.data(), range.bytes.data() + 12, 4);
        range.bytes = v4bytes;
        range.prefix -= 96;
        range.v4 = true;
    }
    return range;
}

bool TakAddressMatcher::matchesV4(const uint8_t* address) const {
    return std::any_of(m_ranges.begin(), m_ranges.end(), [&](const Range& r) {
        return r.v4 && samePrefix(r.bytes.data(), address, r.prefix);
    });
}

bool TakAddressMatcher::matchesV6(const uint8_t* address) const {
    // Mapped peers are never compared with IPv6 ranges, so "::/0" does not match an IPv4 peer.
    if (isV4Mapped(address)) return matchesV4(address + 12);
    return std::any_of(m_ranges.begin(), m_ranges.end(), [&](const Range& r) {
        return !r.v4 && samePrefix(r.bytes.data(), address, r.prefix);
    });
}

bool TakAddressMatcher::matches(const sockaddr* address) const {
    // With no ranges even a null address matches; the null check only matters once ranges exist.
    if (m_ranges.empty()) return true;
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        auto const* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return matchesV4(reinterpret_cast<const uint8_t*>(&v4->sin_addr));
    }
    if (address->sa_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return matchesV6(reinterpret_cast<const uint8_t*>(&v6->sin6_addr));
    }
    return false;
}

bool TakAddressMatcher::matches(std::string_view numericAddress) const {
    std::string const text(numericAddress);
    in_addr v4{};
    in6_addr v6{};
    // A text that is not a numeric address is refused even by an empty list, unlike a null
    // sockaddr.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return m_ranges.empty() || matchesV4(reinterpret_cast<const uint8_t*>(&v4));
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return m_ranges.empty() || matchesV6(reinterpret_cast<const uint8_t*>(&v6));
    }
    return false;
}

std::string TakAddressMatcher::text() const {
    std::string out;
    for (const Range& r : m_ranges) {
        // The buffer fits the longest IPv6 text; for an IPv4 range inet_ntop reads only the first
        // 4 bytes.
        char buffer[INET6_ADDRSTRLEN] = {};
        inet_ntop(r.v4 ? AF_INET : AF_INET6, r.bytes.data(), buffer, sizeof buffer);
        if (!out.empty()) out += ", ";
        out += buffer;
        out += "/" + std::to_string(r.prefix);
    }
    return out;
}
