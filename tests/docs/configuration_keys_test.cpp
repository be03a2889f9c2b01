// The configuration tables of the documentation list the keys the daemon knows, no more and no
// fewer: each table's rows (| `Section` | `Key` | ...) are compared with
// TakGlobalInfoManager::knownKeys(), the list the daemon reads the file by and checks its names
// against.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "comm-serd/TakGlobalInfoManager.h"

namespace fs = std::filesystem;

namespace {

using Keys = std::set<std::pair<std::string, std::string>>;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cells of a table row, trimmed ("| a | b |" gives a, b).
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] != '|') {
            cell += row[i];
            continue;
        }
        size_t const first = cell.find_first_not_of(' ');
        size_t const last = cell.find_last_not_of(' ');
        out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        cell.clear();
    }
    return out;
}

// The (section, key) rows of the table whose header starts "| Section | Key |", the names in
// their `code spans`; a row whose first two cells are not code spans is reported as a failure.
Keys documentedKeys(const std::string& doc, const std::string& name) {
    Keys keys;
    std::istringstream lines(doc);
    std::string line;
    bool inTable = false;
    int tables = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("| Section | Key |", 0) == 0) {
            inTable = true;
            ++tables;
            continue;
        }
        if (!inTable) continue;
        if (line.empty() || line[0] != '|') {
            inTable = false;
            continue;
        }
        if (line.rfind("|---", 0) == 0) continue;
        std::vector<std::string> const row = cells(line);
        auto const span = [](const std::string& cell) {
            return cell.size() > 2 && cell.front() == '`' && cell.back() == '`';
        };
        if (row.size() < 2 || !span(row[0]) || !span(row[1])) {
            ADD_FAILURE() << name << ": a row of the key table that names no key: " << line;
            continue;
        }
        std::string const section = row[0].substr(1, row[0].size() - 2);
        std::string const key = row[1].substr(1, row[1].size() - 2);
        EXPECT_TRUE(keys.emplace(section, key).second)
            << name << ": listed twice: [" << section << "] " << key;
    }
    EXPECT_EQ(tables, 1) << name << ": the tables of keys";
    return keys;
}

}  // namespace

TEST(ConfigurationKeysTest, TheDocumentedKeysAreTheKnownKeys) {
    Keys known;
    for (const STConfigKey& k : TakGlobalInfoManager::knownKeys()) {
        known.emplace(std::string(k.section), std::string(k.key));
    }
    ASSERT_FALSE(known.empty());
    for (const char* file : {"docs/operating.md", "README.md"}) {
        SCOPED_TRACE(file);
        std::string const doc = readAll(fs::path(TAK_SOURCE_DIR) / file);
        ASSERT_FALSE(doc.empty());
        Keys const documented = documentedKeys(doc, file);
        // Spelt as the daemon's list spells them (the file's names are read without regard to
        // case, but an operator copies what the table shows).
        for (const auto& [section, key] : known) {
            EXPECT_EQ(documented.count({section, key}), 1u)
                << "[" << section << "] " << key << " is known to the daemon but not documented";
        }
        for (const auto& [section, key] : documented) {
            EXPECT_EQ(known.count({section, key}), 1u)
                << "[" << section << "] " << key
                << " is documented but the daemon does not know it";
        }
    }
}
