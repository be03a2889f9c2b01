/*
 * Tests the reader of the ini configuration file. Typed getters (number, text, address, hostPort,
 * flag) look up a section and key without regard to case. On absence or error they return the
 * default, and each error appends one STConfigError naming the file, section, key, value and
 * problem. The file is read when the reader is built, and lines that are no setting are reported
 * then while the other lines are still used. Every pair asked for is remembered, and unknownNames
 * reports the file's names outside a given known list, with a nearest-name guess.
 */
#include "comm-serd/base/TakConfigReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/TakTempDir.h"

namespace {

// A reader over a file with the given text.
struct ConfigFile {
    // Members are built in declaration order. dir exists before path writes the file into it, and
    // path is set before reader reads that file in its constructor.
    explicit ConfigFile(const std::string& text)
        : path(dir.writeFile("config.ini", text).string()), reader(path) {}
    TakTempDir dir;
    std::string path;
    TakConfigReader reader;
};

}  // namespace

// Each case puts one line under [S] and asks for N with default 7400 in 1..65535. Only plain
// decimal digits pass: no sign, no prefix and no trailing text.
TEST(TakConfigReaderTest, NumbersAreWholeDecimalsWithinTheirRange) {
    struct Case {
        const char* line;              // the line under [S], or nothing for an absent key
        std::optional<long long> got;  // the value read; nothing when it is an error
    };
    // The key N takes 1 to 65535, defaults to 7400.
    const std::vector<Case> cases = {
        {"N = 7401", 7401},
        {"n=1", 1},
        {"N = 65535", 65535},
        {"N = 010", 10},  // decimal, not octal
        {"N = 7401 ; the console", 7401},
        {"N =  7401\t", 7401},
        {"", 7400},  // absent: the default, no error
        {"N = 0", std::nullopt},
        {"N = 65536", std::nullopt},
        {"N = 99999999999999999999999", std::nullopt},
        {"N = -1", std::nullopt},
        {"N = +7401", std::nullopt},
        {"N = abc", std::nullopt},
        {"N = 7401x", std::nullopt},
        {"N = 0x1cf9", std::nullopt},
        {"N = 74 01", std::nullopt},
        {"N = 7401 # the console", std::nullopt},  // "#" after a value is not a comment
        {"N = 7401;comment", std::nullopt},        // nor ";" without white space before it
        {"N =", std::nullopt},                     // empty: leave the line out for the default
        {"N = 7401\nN = 7402", std::nullopt},      // given twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ConfigFile file(std::string("[S]\n") + c.line + "\n");
        // The section is asked as "s" while the file has [S], and "n=1" still matches. Names
        // ignore case, but an error keeps the caller's spelling.
        int const value = file.reader.number("s", "N", 7400, 1, 65535);
        if (c.got) {
            EXPECT_EQ(value, *c.got);
            // errors()[0] is read only when the expectation fails, that is, only when there is an
            // error.
            EXPECT_TRUE(file.reader.errors().empty()) << file.reader.errors()[0].describe();
        } else {
            EXPECT_EQ(value, 7400) << "an error keeps the default";
            ASSERT_EQ(file.reader.errors().size(), 1u);
            const STConfigError& error = file.reader.errors()[0];
            EXPECT_EQ(error.file, file.path);
            EXPECT_EQ(error.section, "s");
            EXPECT_EQ(error.key, "N");
            EXPECT_EQ(error.problem, "expected a whole number from 1 to 65535");
        }
    }
}

// The range takes the type of the arguments. With uint64_t the top is 1 << 40 = 1099511627776.
TEST(TakConfigReaderTest, WideAndUnsignedRanges) {
    ConfigFile file(
        "[L]\nBytes = 1099511627776\nTooMany = 1099511627777\nLimit = 0\nHuge = "
        "18446744073709551615\n");
    // Bytes equals the top of the range, so it is read. TooMany is one more, so it keeps the
    // default 5.
    EXPECT_EQ(file.reader.number("L", "Bytes", uint64_t{5}, uint64_t{1}, uint64_t{1} << 40),
              uint64_t{1} << 40);
    EXPECT_EQ(file.reader.number("L", "TooMany", uint64_t{5}, uint64_t{1}, uint64_t{1} << 40), 5u);
    // The minimum here is 0, so Limit = 0 is a valid value and no error.
    EXPECT_EQ(file.reader.number("L", "Limit", 50000, 0, 1 << 30), 0);
    // 18446744073709551615 fits in uint64_t but not under 65535, so Huge keeps the default 3u and
    // reports an error.
    EXPECT_EQ(file.reader.number("L", "Huge", 3u, 1u, 65535u), 3u);
    ASSERT_EQ(file.reader.errors().size(), 2u);
    EXPECT_EQ(file.reader.errors()[0].key, "TooMany");
    EXPECT_EQ(file.reader.errors()[0].problem, "expected a whole number from 1 to 1099511627776");
    EXPECT_EQ(file.reader.errors()[1].key, "Huge");
}

TEST(TakConfigReaderTest, DescriptionNamesFileSectionKeyAndValue) {
    // PORT is given twice, so the error is "given twice". Its second value "7\" keeps the quotes
    // as written.
    ConfigFile file("[Limits]\nDeviceLimit = lots\n[IPInfo]\nPORT = 7300\nPORT = \"7\\\"\n");
    (void)file.reader.number("Limits", "DeviceLimit", 50000, 0, 1 << 30);
    (void)file.reader.number("IPInfo", "PORT", 7300, 1, 65535);
    // DeviceLimit fails as text that is no number, and PORT because it is given twice. There is
    // one error each, in the order they were asked.
    ASSERT_EQ(file.reader.errors().size(), 2u);
    // The names as the caller spells them, the value as written, quoted.
    EXPECT_EQ(file.reader.errors()[0].describe(),
              file.path + ": [Limits] DeviceLimit = \"lots\": expected a whole number from 0 to " +
                  std::to_string(1 << 30));
    // The described value joins both PORT values with an escaped newline, then quotes the result
    // and escapes each quote and backslash inside it.
    EXPECT_EQ(file.reader.errors()[1].describe(),
              file.path +
                  ": [IPInfo] PORT = \"7300\\n\\\"7\\\\\\\"\": expected a whole number from 1 to "
                  "65535");
}

TEST(TakConfigReaderTest, Addresses) {
    // "All =" is empty, and the others hold a numeric IPv4, a numeric IPv6, a host name and a bad
    // octet.
    ConfigFile file("[R]\nV4 = 127.0.0.1\nV6 = ::1\nAll =\nName = localhost\nBad = 127.0.0.256\n");
    EXPECT_EQ(file.reader.address("R", "V4", ""), "127.0.0.1");
    EXPECT_EQ(file.reader.address("R", "V6", ""), "::1");
    // An empty value is returned as empty, not as the default "x".
    EXPECT_EQ(file.reader.address("R", "All", "x"), "");
    EXPECT_EQ(file.reader.address("R", "Absent", "d"), "d");
    // A host name and an out-of-range octet are errors, so the empty default is returned and each
    // error keeps the value as written.
    EXPECT_EQ(file.reader.address("R", "Name", ""), "");
    EXPECT_EQ(file.reader.address("R", "Bad", ""), "");
    ASSERT_EQ(file.reader.errors().size(), 2u);
    EXPECT_EQ(file.reader.errors()[0].value, "localhost");
    EXPECT_EQ(file.reader.errors()[1].value, "127.0.0.256");
}

// hostPort takes a numeric host and a decimal port from 1 to 65535. An IPv6 host must be in
// brackets, and an IPv4 host must not be.
TEST(TakConfigReaderTest, HostAndPort) {
    struct Case {
        const char* value;
        const char* host;  // nullptr: an error, the default is kept
        int port;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:7401", "127.0.0.1", 7401},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"[::1]:65535", "::1", 65535},
        {"[::]:9100", "::", 9100},
        {"localhost:7401", nullptr, 0},  // numeric addresses only
        {"::1:7401", nullptr, 0},        // IPv6 needs its brackets
        {"[127.0.0.1]:7401", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":7401", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:+80", nullptr, 0},
        {"127.0.0.1:0000080", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ConfigFile file(std::string("[A]\nListen = ") + c.value + "\n");
        std::string const value = file.reader.hostPort("A", "Listen", "d:1");
        std::string host;
        int port = 0;
        if (c.host) {
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(file.reader.errors().empty());
            // splitHostPort agrees with hostPort. A value that passes splits into host and port,
            // with the brackets removed.
            ASSERT_TRUE(TakConfigReader::splitHostPort(value, &host, &port));
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(value, "d:1");
            ASSERT_EQ(file.reader.errors().size(), 1u);
            EXPECT_EQ(file.reader.errors()[0].value, c.value);
            // splitHostPort refuses the same values on its own, without the reader.
            EXPECT_FALSE(TakConfigReader::splitHostPort(c.value, &host, &port));
        }
    }
    // Empty turns the endpoint off; absent gives the default.
    ConfigFile file("[A]\nListen =\n");
    EXPECT_EQ(file.reader.hostPort("A", "Listen", "d:1"), "");
    EXPECT_EQ(file.reader.hostPort("A", "Other", "d:1"), "d:1");
    EXPECT_TRUE(file.reader.errors().empty());
}

// A missing file gives no error and every default. A directory in the file's place gives one
// error.
TEST(TakConfigReaderTest, TheFileItself) {
    // Missing: silent, every default.
    TakTempDir dir;
    TakConfigReader missing(dir.file("config.ini"));
    EXPECT_TRUE(missing.errors().empty());
    EXPECT_EQ(missing.number("S", "N", 7, 1, 9), 7);
    EXPECT_EQ(missing.text("S", "T", "d"), "d");
    EXPECT_TRUE(missing.errors().empty());

    // A line that is no setting: reported with its number; the other lines are still read.
    ConfigFile bad("[S]\n; comment\n# comment\nPORT 7300\nN = 5\n");
    ASSERT_EQ(bad.reader.errors().size(), 1u);
    EXPECT_EQ(bad.reader.errors()[0].describe(),
              bad.path +
                  ": line 4 is neither \"[section]\" nor \"key = value\" (comment lines start "
                  "with \";\" or \"#\")");
    EXPECT_EQ(bad.reader.number("S", "N", 7, 1, 9), 5);

    // Something else in its place.
    std::filesystem::create_directories(dir.path() / "dir.ini");
    TakConfigReader directory(dir.file("dir.ini"));
    ASSERT_EQ(directory.errors().size(), 1u);
    EXPECT_EQ(directory.errors()[0].describe(), dir.file("dir.ini") + ": is not a regular file");
}

// ";" ends a value only with white space before it, and "#" never does inside a value. "E =" gives
// empty text, not the default.
TEST(TakConfigReaderTest, TextIsTrimmedAndLosesOnlyASpacedSemicolonComment) {
    ConfigFile file("[S]\nA =  two words  \nB = p;w\nC = x # y\nD = x ; y\nE =\n");
    EXPECT_EQ(file.reader.text("s", "a", ""), "two words");
    EXPECT_EQ(file.reader.text("S", "B", ""), "p;w");
    EXPECT_EQ(file.reader.text("S", "C", ""), "x # y");
    EXPECT_EQ(file.reader.text("S", "D", ""), "x");
    EXPECT_EQ(file.reader.text("S", "E", "d"), "");
    EXPECT_EQ(file.reader.text("S", "F", "d"), "d");
    EXPECT_TRUE(file.reader.errors().empty());
}

TEST(TakConfigReaderTest, EveryLineThatIsNoSettingIsReportedWithItsNumber) {
    // The names around them are still read, and a line too long for inih's buffer counts as the
    // one line of the file it is.
    std::string const longValue(300, 'v');
    // The lines are: 1 [S], 2 A, 3 no setting, 4 blank, 5 unclosed [T, 6 Long with 300 bytes, 7 B,
    // 8 indented, 9 no setting.
    ConfigFile file("[S]\nA = 1\nnot a setting\n\n[T\nLong = " + longValue +
                    "\nB = 2\n  continued\nstill none\n");
    std::vector<std::string> problems;
    for (const auto& e : file.reader.errors()) problems.push_back(e.problem);
    std::string const tail =
        " is neither \"[section]\" nor \"key = value\" (comment lines start "
        "with \";\" or \"#\")";
    // The value past inih's 200 bytes is a line of its own to inih, which has no "=": line 6.
    EXPECT_EQ(problems, (std::vector<std::string>{"line 3" + tail, "line 5" + tail, "line 6" + tail,
                                                  "line 9" + tail}));
    EXPECT_EQ(file.reader.number("S", "A", 7, 1, 9), 1);
    EXPECT_EQ(file.reader.text("S", "B", ""), "2\ncontinued");
}

// Names match the known list without regard to case. A guess may name a key of another section.
// Keys under an unknown section are covered by that section's report alone. Each unknown name is
// reported once, at its first line.
TEST(TakConfigReaderTest, UnknownSectionsAndKeysAreNamedWithTheNearestKnownName) {
    const std::vector<STConfigKey> known = {{"Database", "Host"},
                                            {"Database", "Port"},
                                            {"Log", "Level"},
                                            {"IPInfo", "PORT"},
                                            {"Limits", "MaxFrameBytes"}};
    struct Case {
        const char* file;
        std::vector<std::string> problems;  // in the order of the file
    };
    const std::vector<Case> cases = {
        {"[Database]\nHost = h\nport = 1\n[log]\nLEVEL = INFO\n", {}},  // any case
        {"[Databse]\nPort = 1\nHost = h\n",
         {"line 2: unknown section [Databse] (did you mean [Database]?): its keys are not read"}},
        {"[Database]\nProt = 1\n",
         {"line 2: unknown key [Database] Prot (did you mean [Database] Port?): not read"}},
        {"[Limits]\nMaxFrameByte = 1\nmaxframebytes = 2\n",
         {"line 2: unknown key [Limits] MaxFrameByte (did you mean [Limits] MaxFrameBytes?): not "
          "read"}},
        // The name of a key of another section.
        {"[Database]\nLevel = INFO\n",
         {"line 2: unknown key [Database] Level (did you mean [Log] Level?): not read"}},
        // Nothing close: no guess.
        {"[Spooler]\nDir = x\n[Database]\nCompression = on\n",
         {"line 2: unknown section [Spooler]: its keys are not read",
          "line 4: unknown key [Database] Compression: not read"}},
        {"Port = 1\n[Database]\nPort = 2\n",
         {"line 1: key Port comes before any [section]: not read"}},
        // Each name once, at its first line.
        {"[Databse]\nA = 1\n[Databse]\nB = 2\n[Database]\nProt = 1\nProt = 2\n",
         {"line 2: unknown section [Databse] (did you mean [Database]?): its keys are not read",
          "line 6: unknown key [Database] Prot (did you mean [Database] Port?): not read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ConfigFile file(c.file);
        std::vector<std::string> problems;
        // unknownNames returns its findings instead of adding them to errors(), and each one still
        // names the file.
        for (const auto& e : file.reader.unknownNames(known)) {
            EXPECT_EQ(e.file, file.path);
            problems.push_back(e.problem);
        }
        EXPECT_EQ(problems, c.problems);
        EXPECT_TRUE(file.reader.errors().empty()) << "unknown names are not errors of the file";
    }
}

// One edit is a left-out, added or changed letter, or two neighbours swapped, with case ignored.
// The number of edits allowed shrinks with the length of the name.
TEST(TakConfigReaderTest, NearestNameAllowsASlipOfTheKeyboardAndNoMore) {
    const std::vector<std::string_view> names = {"Database", "Port", "PORT", "Host", "Listen"};
    struct Case {
        const char* written;
        const char* meant;  // "": none close enough
    };
    const std::vector<Case> cases = {
        {"Databse", "Database"},    // a letter left out
        {"Dattabase", "Database"},  // one added
        {"Prot", "Port"},           // two swapped
        {"Pord", "Port"},           // one changed
        {"DATABSE", "Database"},    // without regard to case
        {"Lsiten", "Listen"},
        {"Dtbs", ""},  // four edits are too many for a short name
        {"Pt", ""},    // two are too many for two letters
        {"Timeout", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // "Pord" is one change from both "Port" and "PORT" when case is ignored. The expected
        // answer is "Port", the one listed first.
        EXPECT_EQ(TakConfigReader::nearestName(c.written, names), c.meant);
    }
}

// asked() holds lower-cased section and key pairs for every getter call. That includes keys absent
// from the file and keys asked through flag.
TEST(TakConfigReaderTest, RemembersWhatWasAskedForWithoutRegardToCase) {
    ConfigFile file("[S]\nN = 1\n");
    (void)file.reader.number("S", "N", 7, 1, 9);
    (void)file.reader.text("Other", "Absent", "");
    (void)file.reader.flag("S", "On", true);
    using Asked = std::set<std::pair<std::string, std::string>>;
    EXPECT_EQ(file.reader.asked(), (Asked{{"other", "absent"}, {"s", "n"}, {"s", "on"}}));
}
