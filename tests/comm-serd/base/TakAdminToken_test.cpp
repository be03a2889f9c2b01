/*
 * Tests reading the admin token from its file, resolving that file's path, and checking a request
 * header against the token. readFile either fills the token and returns no problem, or returns a
 * problem text and leaves the token as it was. set installs a token that check then compares, and
 * required reports whether a token is in force.
 */
#include "comm-serd/base/TakAdminToken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TakTempDir.h"

namespace fs = std::filesystem;

using EVerdict = TakAdminToken::EVerdict;

// Each case writes the file again with its own content and mode. An empty problem means the token
// must be read. Otherwise the problem is only the part of the message inside the parentheses.
TEST(TakAdminTokenTest, ReadsTheTokenAndRefusesAFileThatCannotBeUsed) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        std::string token;    // when it can be used
        std::string problem;  // the reason in the parentheses, otherwise
    };
    // One reason covers inner white space, a second line, a control byte and bytes above ASCII
    // alike.
    std::string const notOneWord =
        "not one word of visible ASCII characters: white space, a second line or a control "
        "character within it";
    // Leading and trailing spaces, tabs, CR and blank lines are trimmed. Group read (0640) passes,
    // and only the bits for other users are refused. kMaxFileBytes bytes are read, and one more is
    // refused with a message naming 4096.
    const std::vector<Case> cases = {
        {"as the package makes it", "0123456789abcdef\n", 0640, "0123456789abcdef", ""},
        {"white space around it", " \t tok-en_1.~+/=\r\n\n", 0600, "tok-en_1.~+/=", ""},
        {"at the longest", std::string(TakAdminToken::kMaxFileBytes, 'x'), 0600,
         std::string(TakAdminToken::kMaxFileBytes, 'x'), ""},
        {"empty", "", 0640, "", "empty"},
        {"white space only", "\n  \n", 0640, "", "empty"},
        {"two words", "one two\n", 0640, "", notOneWord},
        {"two lines", "one\ntwo\n", 0640, "", notOneWord},
        {"a control character", std::string("to\0ken", 6), 0640, "", notOneWord},
        {"not ASCII", "t\xc3\xb6ken", 0640, "", notOneWord},
        {"readable by others", "token\n", 0644, "",
         "other users may read or write it, mode 0644: "
         "chmod o-rw"},
        {"writable by others", "token\n", 0602, "",
         "other users may read or write it, mode 0602: "
         "chmod o-rw"},
        {"too long", std::string(TakAdminToken::kMaxFileBytes + 1, 'x'), 0600, "",
         "longer than 4096 bytes"},
    };
    TakTempDir dir("tak-admin-token");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const file = dir.writeFile("token", c.content);
        // The mode is set after the content is written, so it decides which permission check this
        // case meets.
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // This sentinel shows that a refused file leaves the output untouched.
        std::string token = "(before)";
        auto const problem = TakAdminToken::readFile(file.string(), &token);
        if (c.problem.empty()) {
            // *problem is printed only when the expectation fails, that is, only when a problem is
            // present.
            EXPECT_FALSE(problem) << *problem;
            EXPECT_EQ(token, c.token);
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, "the admin token file ([Admin] TokenFile) cannot be used (" +
                                    c.problem + "): " + file.string());
            EXPECT_EQ(token, "(before)");
        }
    }
    // A missing file reports the system's error text in the parentheses.
    std::string token;
    EXPECT_EQ(TakAdminToken::readFile(dir.file("missing"), &token),
              "the admin token file ([Admin] TokenFile) cannot be used (No such file or "
              "directory): " +
                  dir.file("missing"));
    fs::create_directory(dir.path() / "directory");
    // With mode 0750 the directory passes the permission check, so only the regular-file check can
    // refuse it.
    ASSERT_EQ(chmod(dir.file("directory").c_str(), 0750), 0);
    EXPECT_EQ(TakAdminToken::readFile(dir.file("directory"), &token),
              "the admin token file ([Admin] TokenFile) cannot be used (not a regular file): " +
                  dir.file("directory"));
}

// A relative path is joined onto the configuration directory as written, with ".." kept. An
// absolute path is kept, and an empty path stays empty.
TEST(TakAdminTokenTest, ARelativePathIsTakenFromTheConfigurationDirectory) {
    EXPECT_EQ(TakAdminToken::resolve("/etc/comm-serd/config", "admin.token"),
              "/etc/comm-serd/config/admin.token");
    EXPECT_EQ(TakAdminToken::resolve("/etc/comm-serd/config", "../admin.token"),
              "/etc/comm-serd/config/../admin.token");
    EXPECT_EQ(TakAdminToken::resolve("/etc/comm-serd/config", "/run/keys/admin"),
              "/run/keys/admin");
    EXPECT_EQ(TakAdminToken::resolve("/etc/comm-serd/config", ""), "");
}

// The scheme word matches in any case, and white space around the token is skipped. The token
// itself is compared exactly. A missing, unknown or glued-on scheme, or no token after it, gives
// NoToken. A token that differs in any way gives BadToken.
TEST(TakAdminTokenTest, OnlyTheRightBearerTokenPasses) {
    TakAdminToken token;
    EXPECT_FALSE(token.required());
    // No token configured: every request passes, with or without a header.
    for (const char* header : {"", "Bearer anything", "Basic dXNlcjpwdw=="}) {
        EXPECT_EQ(token.check(header), EVerdict::Allowed) << header;
    }

    EXPECT_TRUE(token.set("s3cr3t-T0ken"));
    EXPECT_TRUE(token.required());
    struct Case {
        const char* header;
        EVerdict verdict;
    };
    for (const Case& c : std::vector<Case>{
             {"Bearer s3cr3t-T0ken", EVerdict::Allowed},
             {"bearer s3cr3t-T0ken", EVerdict::Allowed},
             {"BEARER \t s3cr3t-T0ken  ", EVerdict::Allowed},
             {"", EVerdict::NoToken},
             {"s3cr3t-T0ken", EVerdict::NoToken},
             {"Basic czNjcjN0LVQwa2Vu", EVerdict::NoToken},
             {"Bearer", EVerdict::NoToken},
             {"Bearer   ", EVerdict::NoToken},
             {"Bearers3cr3t-T0ken", EVerdict::NoToken},
             {"Token s3cr3t-T0ken", EVerdict::NoToken},
             {"Bearer s3cr3t-T0ke", EVerdict::BadToken},
             {"Bearer s3cr3t-T0ken2", EVerdict::BadToken},
             {"Bearer S3CR3T-T0KEN", EVerdict::BadToken},
             {"Bearer s3cr3t T0ken", EVerdict::BadToken},
         }) {
        EXPECT_EQ(token.check(c.header), c.verdict) << '"' << c.header << '"';
    }

    // Set again: the same token is no change; a new one replaces the old at once.
    EXPECT_FALSE(token.set("s3cr3t-T0ken"));
    // set reports whether the token changed. After the change the old token gets BadToken, not
    // NoToken, because the scheme is still right.
    EXPECT_TRUE(token.set("rotated"));
    EXPECT_EQ(token.check("Bearer s3cr3t-T0ken"), EVerdict::BadToken);
    EXPECT_EQ(token.check("Bearer rotated"), EVerdict::Allowed);
}
