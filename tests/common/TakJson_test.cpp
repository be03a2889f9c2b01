// What an agent or a console sent, written into a JSON document (the admin endpoint's answers,
// tak-console's --json output, the log's JSON records), must leave the document valid.
#include "common/TakJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TakJsonTest, StringsAreEscapedAndAlwaysUtf8) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"aa:bb:cc", "\"aa:bb:cc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("nl\n tab\t nul\0 del\x7f", 18),
         "\"nl\\u000a tab\\u0009 nul\\u0000 del\\u007f\""},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        {"\xff", "\"\\ufffd\""},                        // never a UTF-8 byte
        {"a\xc3", "\"a\\ufffd\""},                      // cut short at the end
        {"\xc3(", "\"\\ufffd(\""},                      // a lead byte without its continuation
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong "/"
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(takJsonString(c.text), c.json);
    }
}
