// The console's allow list: which peers an [Rpc] AllowFrom value lets in, and which values are
// refused as configuration errors.
#include "comm-serd/base/TakAddressMatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TakAddressMatcherTest, MatchesPeersAgainstTheList) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        // An empty list lets everyone in.
        {"", "192.0.2.1", true},
        {" , ", "2001:db8::1", true},
        // Single IPv4 addresses, and the /32 that is the same.
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.1/32", "127.0.0.2", false},
        // IPv4 ranges, on and off a byte boundary.
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"192.168.4.0/22", "192.168.7.255", true},
        {"192.168.4.0/22", "192.168.8.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        // Several entries, commas and spaces mixed.
        {"127.0.0.1, 10.0.0.0/8 ::1,fd00::/8", "10.1.2.3", true},
        {"127.0.0.1, 10.0.0.0/8 ::1,fd00::/8", "fd12::5", true},
        {"127.0.0.1, 10.0.0.0/8 ::1,fd00::/8", "::1", true},
        {"127.0.0.1, 10.0.0.0/8 ::1,fd00::/8", "fe80::1", false},
        {"127.0.0.1,\t10.0.0.0/8", "10.0.0.1", true},
        // IPv6 addresses and prefixes, /128 and /0 included.
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::2", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "10.0.0.1", false},
        // An IPv4 peer seen as an IPv4-mapped address matches the IPv4 entries, and only them.
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"10.0.0.0/8", "::ffff:10.9.8.7", true},
        {"10.0.0.0/8", "::ffff:11.0.0.1", false},
        {"::/0", "::ffff:10.0.0.1", false},
        {"0.0.0.0/0", "::ffff:10.0.0.1", true},
        // An entry written in the mapped form is the IPv4 range it names.
        {"::ffff:10.0.0.0/104", "10.1.1.1", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.1.1.1", true},
        {"::ffff:10.0.0.0/104", "11.1.1.1", false},
        // The IPv4-compatible and unspecified addresses are no IPv4 peers.
        {"127.0.0.1", "::127.0.0.1", false},
        // Not an address at all.
        {"127.0.0.1", "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("list \"") + c.list + "\", peer " + c.peer);
        std::string error;
        auto const matcher = TakAddressMatcher::parse(c.list, &error);
        ASSERT_TRUE(matcher) << error;
        EXPECT_EQ(matcher->matches(c.peer), c.allowed);
    }
}

TEST(TakAddressMatcherTest, MatchesSocketAddressesOfBothFamilies) {
    auto const matcher = TakAddressMatcher::parse("10.0.0.0/8, fd00::/8", nullptr);
    ASSERT_TRUE(matcher);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "10.2.3.4", &v4.sin_addr), 1);
    EXPECT_TRUE(matcher->matches(reinterpret_cast<const sockaddr*>(&v4)));
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr), 1);
    EXPECT_FALSE(matcher->matches(reinterpret_cast<const sockaddr*>(&v4)));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.2.3.4", &v6.sin6_addr), 1);
    EXPECT_TRUE(matcher->matches(reinterpret_cast<const sockaddr*>(&v6)));
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::7", &v6.sin6_addr), 1);
    EXPECT_TRUE(matcher->matches(reinterpret_cast<const sockaddr*>(&v6)));
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::7", &v6.sin6_addr), 1);
    EXPECT_FALSE(matcher->matches(reinterpret_cast<const sockaddr*>(&v6)));

    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    EXPECT_FALSE(matcher->matches(&unix));
    EXPECT_TRUE(TakAddressMatcher().matches(&unix));
}

TEST(TakAddressMatcherTest, RefusesMalformedEntries) {
    struct Case {
        const char* list;
        const char* named;  // the entry the error names
    };
    const Case cases[] = {
        {"localhost", "\"localhost\""},
        {"127.0.0.1, 10.0.0.0/8, example.com", "\"example.com\""},
        {"10.0.0.256", "\"10.0.0.256\""},
        {"10.0.0", "\"10.0.0\""},
        {"10.0.0.0/33", "\"10.0.0.0/33\""},
        {"::/129", "\"::/129\""},
        {"10.0.0.0/", "\"10.0.0.0/\""},
        {"10.0.0.0/-1", "\"10.0.0.0/-1\""},
        {"10.0.0.0/8x", "\"10.0.0.0/8x\""},
        {"10.0.0.0/0008", "\"10.0.0.0/0008\""},
        {"/8", "\"/8\""},
        {"10.0.0.0/8/8", "\"10.0.0.0/8/8\""},
        {"10.0.0.1/8", "\"10.0.0.1/8\""},
        {"fd00::1/8", "\"fd00::1/8\""},
        {"fe80::1%eth0", "\"fe80::1%eth0\""},
        {"[::1]", "\"[::1]\""},
        {"127.0.0.1;10.0.0.1", "\"127.0.0.1;10.0.0.1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("list \"") + c.list + "\"");
        std::string error;
        EXPECT_FALSE(TakAddressMatcher::parse(c.list, &error));
        EXPECT_EQ(error.rfind(c.named, 0), 0u) << error;
    }
}

TEST(TakAddressMatcherTest, TextGivesEachEntryInItsNormalForm) {
    auto const matcher = TakAddressMatcher::parse(
        "127.0.0.1,10.0.0.0/8  2001:0db8::/32 ::ffff:10.0.0.0/104", nullptr);
    ASSERT_TRUE(matcher);
    EXPECT_EQ(matcher->text(), "127.0.0.1/32, 10.0.0.0/8, 2001:db8::/32, 10.0.0.0/8");
    EXPECT_EQ(TakAddressMatcher().text(), "");
}

}  // namespace
