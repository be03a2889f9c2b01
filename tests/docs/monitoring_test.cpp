// The dashboard and the alerting rules the package ships ask only for figures the daemon
// serves: every metric name in them is one of the families the operators' guide lists (which
// the admin integration test compares with a real scrape). With promtool installed, the rules
// must also load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/TakAdminHttp.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The metric names a file asks for, a histogram's series by their family's name.
std::set<std::string> namesIn(const std::string& text) {
    std::set<std::string> names;
    std::regex const metric("\\b((?:commserd|process)_[a-z_]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), metric), end; it != end; ++it) {
        std::string name = (*it)[1];
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            std::string const s(suffix);
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
                name.resize(name.size() - s.size());
            }
        }
        names.insert(name);
    }
    return names;
}

TEST(MonitoringTest, TheDashboardAndTheRulesAskOnlyForServedFigures) {
    std::vector<std::string> const listed = takDocumentedMetricFamilies();
    std::set<std::string> const served(listed.begin(), listed.end());
    ASSERT_FALSE(served.empty());
    for (const char* file : {"comm-serd-dashboard.json", "comm-serd-alerts.yml"}) {
        SCOPED_TRACE(file);
        std::string const text =
            readAll(std::string(TAK_SOURCE_DIR) + "/packaging/monitoring/" + file);
        std::set<std::string> const asked = namesIn(text);
        EXPECT_FALSE(asked.empty());
        for (const std::string& name : asked) {
            EXPECT_TRUE(served.count(name) != 0) << name << " is no figure of /metrics";
        }
    }
}

TEST(MonitoringTest, TheRulesLoadInPrometheus) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool is not installed";
    }
    std::string const command = "promtool check rules '" + std::string(TAK_SOURCE_DIR) +
                                "/packaging/monitoring/comm-serd-alerts.yml' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    EXPECT_EQ(pclose(out), 0) << text;
}

}  // namespace
