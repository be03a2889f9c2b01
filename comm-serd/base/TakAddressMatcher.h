#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A list of addresses and address ranges that a peer is matched against ([Rpc] AllowFrom):
// numeric IPv4 and IPv6 addresses, each alone or with a prefix length ("10.0.0.0/8",
// "fd00::/8"), separated by commas and/or white space. An empty list matches every peer.
//
// An IPv4 peer seen through a dual-stack socket as an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is matched as the IPv4 address it is, and an entry written in that form ("::ffff:10.0.0.0/104")
// is taken as the IPv4 range it names. An entry whose address has bits set beyond its prefix
// ("10.0.0.1/8") is refused: it is almost always a typing error that would let in far more than
// meant.
//
// A value: copied freely, never changed once parsed, used from any thread.
class TakAddressMatcher {
public:
    // Matches every peer.
    TakAddressMatcher() = default;

    // The list, or nothing with *error naming the first entry that is not an address or range.
    static std::optional<TakAddressMatcher> parse(std::string_view list, std::string* error);

    bool empty() const { return m_ranges.empty(); }
    // Whether the peer's address is in one of the ranges (always, for an empty list). An
    // address of another family than IPv4 or IPv6 matches only an empty list.
    bool matches(const sockaddr* address) const;
    // The same for a numeric address; false for a text that is none.
    bool matches(std::string_view numericAddress) const;

    // The list as parsed, each entry in its normal form ("10.0.0.0/8"), separated by ", ".
    std::string text() const;

private:
    struct Range {
        bool v4 = false;
        std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
        int prefix = 0;                   // bits
    };
    static std::optional<Range> parseEntry(std::string_view entry, std::string* error);
    bool matchesV4(const uint8_t* address) const;
    bool matchesV6(const uint8_t* address) const;

    std::vector<Range> m_ranges;
};
