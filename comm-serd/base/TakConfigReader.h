#pragma once

#include <INIReader.h>

#include <cassert>
#include <concepts>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm-serd/base/TakAddressMatcher.h"

// One thing wrong with the configuration file: a value a key cannot take, or the file itself.
struct STConfigError {
    std::string file;
    std::string section;  // empty when the problem is the file itself
    std::string key;
    std::string value;
    std::string problem;

    // FILE: [SECTION] KEY = "VALUE": PROBLEM   (or FILE: PROBLEM)
    std::string describe() const;
};

// A name the daemon reads: a key of a section, spelled as the documentation spells it.
struct STConfigKey {
    std::string_view section;
    std::string_view key;
    bool operator==(const STConfigKey&) const = default;
    auto operator<=>(const STConfigKey&) const = default;
};

// Reads an INI file with inih and checks values as they are taken. A value that its key cannot
// take gives the key's default and is recorded in errors(), so that start-up can refuse to run
// on a configuration it would misread. Every numeric key goes through number():
//
//   m_deviceLimit = reader.number("Limits", "DeviceLimit", kDefaultDeviceLimit, 0, 1 << 30);
//
// A missing file is no error: every key then has its default. A file that exists but cannot be
// read is an error, and so is each line that is neither "[section]" nor "key = value".
//
// The names the file holds are kept as written, with their lines: unknownNames() compares them
// with the names the daemon knows, so that a misspelt section or key ("[Databse]", "Prot") is
// reported instead of silently leaving its setting at the default.
class TakConfigReader {
public:
    explicit TakConfigReader(std::string path);

    const std::string& path() const { return m_path; }

    // The value as written (trimmed, an inline "; comment" removed), or def when the key is
    // absent.
    std::string text(const std::string& section, const std::string& key, const std::string& def);

    // A whole decimal number from min to max ("010" is ten; no sign, no hex, nothing after the
    // digits). An empty value is an error too: leaving the line out gives the default.
    template <std::integral T>
    T number(const std::string& section, const std::string& key, T def, T min, T max) {
        assert(std::in_range<long long>(min) && std::in_range<long long>(max) && min <= max);
        return static_cast<T>(integer(section, key, static_cast<long long>(def),
                                      static_cast<long long>(min), static_cast<long long>(max)));
    }

    // A numeric IPv4 or IPv6 address, or empty; def when the key is absent.
    std::string address(const std::string& section, const std::string& key, const std::string& def);

    // A list of addresses and ranges (see TakAddressMatcher); an empty list when the key is absent
    // or empty.
    TakAddressMatcher addressList(const std::string& section, const std::string& key);

    // "HOST:PORT" with a numeric IPv4 address, or a numeric IPv6 address in brackets
    // ("[::1]:7401"), and a port from 1 to 65535; or empty. def when the key is absent.
    std::string hostPort(const std::string& section, const std::string& key,
                         const std::string& def);
    // Splits a value of that form; false when it is not one.
    static bool splitHostPort(const std::string& value, std::string* host, int* port);
    // on/off, true/false, yes/no or 1/0, in any case; def when the key is absent.
    bool flag(const std::string& section, const std::string& key, bool def);

    // The index of the value among words (compared in any case); def when the key is absent.
    std::size_t oneOf(const std::string& section, const std::string& key, std::size_t def,
                      const std::vector<std::string>& words);

    // Records that the value of a key cannot be taken, for a check the caller makes itself on
    // a text() value (the key keeps its default).
    void refuse(const std::string& section, const std::string& key, const std::string& value,
                std::string problem) {
        addError(section, key, value, std::move(problem));
    }

    const std::vector<STConfigError>& errors() const { return m_errors; }

    // Each section the file holds that is not among known (once, at its first line), and each
    // key of a known section that is not; names compare without regard to case. The problem
    // says where it is and, when one is close, the known name meant ("did you mean
    // [Database]?"); section and key are those of the file, value is empty.
    std::vector<STConfigError> unknownNames(std::span<const STConfigKey> known) const;
    // The known name nearest to name among candidates (compared without regard to case, a
    // letter left out, added, changed or two swapped counting one), or empty when none is
    // close enough to be what was meant.
    static std::string nearestName(std::string_view name,
                                   const std::vector<std::string_view>& candidates);

    // Every (section, key) asked for so far, in lower case.
    const std::set<std::pair<std::string, std::string>>& asked() const { return m_asked; }

private:
    // A key = value line of the file, its names as written.
    struct STEntry {
        std::string section;
        std::string key;
        int line = 0;
    };
    // Reads the file's names and lines, and the lines that are no setting.
    void scan(const std::string& content);
    void ask(const std::string& section, const std::string& key);

    long long integer(const std::string& section, const std::string& key, long long def,
                      long long min, long long max);
    void addError(const std::string& section, const std::string& key, const std::string& value,
                  std::string problem);

    std::string m_path;
    std::vector<STConfigError> m_errors;  // before m_content, whose reading may add to it
    std::string m_content;
    INIReader m_reader;
    std::vector<STEntry> m_entries;
    std::set<std::pair<std::string, std::string>> m_asked;
};
