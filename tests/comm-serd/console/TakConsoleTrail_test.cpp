// The console's audit file on its own: what a line holds, a file that cannot be written, and
// the roll.
#include "comm-serd/console/TakConsoleTrail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TakTempDir.h"

namespace fs = std::filesystem;
using EMethod = TakConsoleFigures::EMethod;
using EResult = TakConsoleFigures::EResult;

namespace {

// Reads the file in binary, so that line counts and searches see exactly the bytes the trail
// wrote.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a successful authDevice record with auth false, a fixed peer and a duration of 2150
// microseconds. The tests vary only the MAC, so every line built from it differs only there.
STConsoleCallRecord revoke(const std::string& mac) {
    STConsoleCallRecord record;
    record.peer = "10.0.0.5:51234";
    record.method = EMethod::AuthDevice;
    record.mac = mac;
    record.auth = false;
    record.result = EResult::Succeed;
    record.took = std::chrono::microseconds(2150);
    return record;
}

// Reads the process-wide counter of failed audit writes. Tests compare it against a value taken
// beforehand rather than against zero.
uint64_t failures() { return TakConsoleFigures::instance().auditWriteFailures.get(); }

TEST(TakConsoleTrailTest, ALineIsOneJsonObjectWhateverTheConsoleSent) {
    auto const when = std::chrono::system_clock::time_point(
        std::chrono::microseconds(1796899288123456));  // 2026-12-10T10:41:28.123456Z
    struct Case {
        const char* what;
        STConsoleCallRecord record;
        bool atAccept;
        std::string line;
    };
    STConsoleCallRecord refused;
    refused.peer = "[fd00::1]:4000";
    refused.reason = "allow_from";
    STConsoleCallRecord hostile = revoke(std::string("a\"\\\n\x01\xff", 6));
    hostile.method = EMethod::GetDeviceHostInfo;
    // With auth cleared, the line carries "auth":null, as the refusal case does.
    hostile.auth.reset();
    hostile.result = EResult::NoAnswer;
    // For 300 bytes, the expected line keeps the first 256 and appends the full size in
    // parentheses.
    STConsoleCallRecord longMac = revoke(std::string(300, 'm'));
    const Case cases[] = {
        {"a revoke", revoke("aa:bb:cc:dd:ee:ff"), false,
         R"({"time":"2026-12-10T10:41:28.123456Z","peer":"10.0.0.5:51234","method":"authDevice",)"
         R"("mac":"aa:bb:cc:dd:ee:ff","auth":false,"result":"succeed","reason":"","client":"-",)"
         R"("micros":2150})"},
        {"a refusal at the accept", refused, true,
         R"({"time":"2026-12-10T10:41:28.123456Z","peer":"[fd00::1]:4000","method":"-",)"
         R"("mac":null,"auth":null,"result":"refused","reason":"allow_from","client":"-",)"
         R"("micros":0})"},
        {"quotes, control characters and bytes that are no UTF-8", hostile, false,
         R"({"time":"2026-12-10T10:41:28.123456Z","peer":"10.0.0.5:51234",)"
         R"("method":"getDeviceHostInfo","mac":"a\"\\\u000a\u0001\ufffd","auth":null,)"
         R"("result":"no_answer","reason":"","client":"-","micros":2150})"},
        {"a MAC cut as the log cuts it", longMac, false,
         R"({"time":"2026-12-10T10:41:28.123456Z","peer":"10.0.0.5:51234","method":"authDevice",)"
         R"("mac":")" +
             std::string(256, 'm') +
             R"x(...(300 bytes)","auth":false,"result":"succeed","reason":"","client":"-",)x"
             R"("micros":2150})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // line() is static and takes the time as an argument, so the whole output can be compared
        // byte for byte.
        EXPECT_EQ(TakConsoleTrail::line(c.record, c.atAccept, when), c.line);
    }
}

TEST(TakConsoleTrailTest, ALineTheFileDoesNotTakeIsCountedAndTheFileIsTriedAgainLater) {
    TakTempDir dir;
    // A directory where the file should be: it cannot be opened until that is removed.
    fs::path const path = dir.path() / "audit.log";
    fs::create_directories(path);
    // A zero retry delay lets the third call reopen the path at once. The roll size is the default
    // kRollBytes, so no roll happens here.
    TakConsoleTrail trail(path.string(), TakConsoleTrail::kRollBytes, std::chrono::milliseconds(0));
    uint64_t const before = failures();
    trail.call(revoke("aa:00:00:00:00:01"));
    trail.call(revoke("aa:00:00:00:00:02"));
    // Each refused line adds one to the counter.
    EXPECT_EQ(failures(), before + 2);

    fs::remove(path);
    trail.call(revoke("aa:00:00:00:00:03"));
    // A successful write leaves the counter unchanged.
    EXPECT_EQ(failures(), before + 2);
    std::string const text = readAll(path);
    // Only the third record is in the file, so the two refused lines were dropped, not held for a
    // later write.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("aa:00:00:00:00:03"), std::string::npos) << text;
}

TEST(TakConsoleTrailTest, TheFileRollsBySizeAndOnRequestKeepingTheNewest) {
    TakTempDir dir;
    fs::path const path = dir.path() / "audit.log";
    // Built from the same MAC and a fixed-width time, this line has the length of every line
    // written in this test.
    std::string const line =
        TakConsoleTrail::line(revoke("aa:00:00:00:00:01"), false, std::chrono::system_clock::now());
    // Two lines a file.
    TakConsoleTrail trail(path.string(), 2 * (line.size() + 1));
    // Counts the rolled files by their "audit.log." prefix. The live file and "moved" are not
    // counted.
    auto const rolled = [&] {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            n += entry.path().filename().string().rfind("audit.log.", 0) == 0;
        }
        return n;
    };
    trail.call(revoke("aa:00:00:00:00:01"));
    EXPECT_EQ(rolled(), 0u);
    trail.call(revoke("aa:00:00:00:00:01"));
    // The second line reaches the limit, and the file is rolled at once. The path stays absent
    // until the next write.
    EXPECT_EQ(rolled(), 1u);
    EXPECT_FALSE(fs::exists(path));
    trail.call(revoke("aa:00:00:00:00:01"));
    // rotate() rolls the file holding one line even though it is under the size.
    trail.rotate();
    EXPECT_EQ(rolled(), 2u);
    // Nothing written since: nothing to roll.
    trail.rotate();
    EXPECT_EQ(rolled(), 2u);
    // These writes produce kKeepFiles further rolls on top of the two already made. The count
    // staying at kKeepFiles shows that the oldest files are deleted.
    for (int i = 0; i < 2 * TakConsoleTrail::kKeepFiles; ++i) {
        trail.call(revoke("aa:00:00:00:00:01"));
    }
    EXPECT_EQ(rolled(), static_cast<size_t>(TakConsoleTrail::kKeepFiles));
    // A file moved away by another program is not renamed again: a new one starts at the path.
    trail.call(revoke("aa:00:00:00:00:01"));
    fs::rename(path, dir.path() / "moved");
    // No file is at the path, so nothing is renamed. The next call creates a new file there, and
    // "moved" keeps its single line.
    trail.rotate();
    trail.call(revoke("aa:00:00:00:00:02"));
    std::string const moved = readAll(dir.path() / "moved");
    EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 1) << moved;
    EXPECT_NE(readAll(path).find("aa:00:00:00:00:02"), std::string::npos);
}

}  // namespace
