// [Database] Host as one server or as the list of a cluster's servers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm-serd/db/TakDbDefine.h"

namespace {

TEST(TakDbServersTest, ListsAreReadInOrderWithTheDefaultPortForAHostAlone) {
    struct Case {
        const char* value;
        // The whole vector is compared, so both the order and the number of servers must match
        // exactly.
        std::vector<STDbServer> servers;
    };
    const Case cases[] = {
        {"127.0.0.1", {{"127.0.0.1", 3306}}},
        {"db.local", {{"db.local", 3306}}},
        {"", {{"", 3306}}},  // the client library's local socket, as before lists
        {"   ", {{"", 3306}}},
        {"127.0.0.1:13306", {{"127.0.0.1", 13306}}},
        {"a:1,b:2", {{"a", 1}, {"b", 2}}},
        {" 10.0.0.1:3307 ,  10.0.0.2:3308,10.0.0.3 ",
         {{"10.0.0.1", 3307}, {"10.0.0.2", 3308}, {"10.0.0.3", 3306}}},
        {"::1", {{"::1", 3306}}},
        {"[::1]:3307, [fe80::1]", {{"::1", 3307}, {"fe80::1", 3306}}},
        {"db1:65535,db2:1", {{"db1", 65535}, {"db2", 1}}},
        {"db:03306", {{"db", 3306}}},  // decimal, as every number of the file
    };
    for (const Case& c : cases) {
        // Every failure message below carries the input text, so a failing case can be identified.
        SCOPED_TRACE(c.value);
        std::vector<STDbServer> servers;
        std::string problem;
        // ASSERT_TRUE returns from the whole test at the first input that is refused, and prints
        // its problem text.
        ASSERT_TRUE(takParseDbServers(c.value, 3306, &servers, &problem)) << problem;
        EXPECT_EQ(servers, c.servers);
    }
}

// Duplicates are found after the default port is filled in, so "a,a:3306" is refused. Servers are
// counted from 1, so the empty entry in "a:1,,b:2" is server 2.
TEST(TakDbServersTest, MistakesAreRefusedWithWhatIsWrong) {
    struct Case {
        const char* value;
        // The message is matched with find, so the full text can hold more, such as the entry at
        // fault.
        const char* problem;  // a part of the problem's text
    };
    const Case cases[] = {
        {"a:1,,b:2", "server 2 of the list is empty"},
        {"a:1,", "server 2 of the list is empty"},
        {",a:1", "server 1 of the list is empty"},
        {"a:1, ,b:2", "server 2 of the list is empty"},
        {"a:0", "is not a whole number from 1 to 65535"},
        {"a:65536", "is not a whole number from 1 to 65535"},
        {"a:", "is not a whole number from 1 to 65535"},
        {"a:33o6", "is not a whole number from 1 to 65535"},
        {"a:-1", "is not a whole number from 1 to 65535"},
        {"a:1,b:99999999999", "is not a whole number from 1 to 65535"},
        {":3306", "names no host"},
        {"[::1]:", "is not a whole number from 1 to 65535"},
        {"[::1]x", "no :PORT"},
        {"[]:1", "no [IPv6 address]"},
        {"[::1", "no [IPv6 address]"},
        {"a b:1", "white space inside"},
        {"a:1 b:2", "white space inside"},  // commas separate servers
        {"a:1,a:1", "a:1 is listed twice"},
        {"a,a:3306", "a:3306 is listed twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<STDbServer> servers;
        std::string problem;
        // After a refusal only the return value and the message are checked, not the contents of
        // servers.
        EXPECT_FALSE(takParseDbServers(c.value, 3306, &servers, &problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

TEST(TakDbServersTest, ServersAreShownAsHostAndPort) {
    EXPECT_EQ((STDbServer{"10.0.0.1", 3306}).text(), "10.0.0.1:3306");
    EXPECT_EQ((STDbServer{"db.local", 1}).text(), "db.local:1");
    // An IPv6 host is bracketed so that its port can be told apart, the same form the parser reads
    // back.
    EXPECT_EQ((STDbServer{"::1", 3307}).text(), "[::1]:3307");
    // Settings without a list are their one server.
    STDbSettings const plain{"db", 3307, "u", "p", {}};
    // Settings with an empty servers list yield one server built from their host and port.
    EXPECT_EQ(plain.serverList(), (std::vector<STDbServer>{{"db", 3307}}));
    STDbSettings listed = plain;
    listed.servers = {{"a", 1}, {"b", 2}};
    // A non-empty list is returned unchanged in place of host and port.
    EXPECT_EQ(listed.serverList(), listed.servers);
}

}  // namespace
