// The daemon's log under hostile agents: what they send can neither break a record nor pose as
// one of the daemon's, and a flood of registrations that the database refuses can neither fill
// the log directory nor have the rotation delete the record of the daemon's start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakDaemonProcess.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakEventually.h"
#include "support/TakLogRecords.h"
#include "support/TakTestAgents.h"

namespace fs = std::filesystem;
namespace PolicyNotify = Tak::PolicyNotify;
using namespace std::chrono_literals;

namespace {

// One byte more than the host name column (TEXT) holds: in the server's strict mode (the
// default) the registration fails with "Data too long".
constexpr size_t kHostNameBytes = 65536;
const std::string kStartRecord = "comm-serd starting: version:";
const std::string kSuppressed = "log records of one peer suppressed, over its limit: 127.0.0.1 ";
// A record header as the daemon writes it, behind a line break, then a record text of its own.
const std::string kForgedHeader =
    "[2026-01-01 00:00:00.000000][ERROR][1][TakDbConn.cpp:markLost:237行]";
const std::string kForged =
    "\n" + kForgedHeader + "\ndatabase connection lost: security_dev \x1b[2K\r";

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t directoryBytes(const fs::path& dir) {
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
}

size_t countOf(const std::vector<std::string>& records, const std::string& text) {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
        return r.find(text) != std::string::npos;
    }));
}

bool stoppedInOrder(TakDaemonProcess& daemon) {
    if (!daemon.sendSignal(SIGTERM)) return false;
    std::optional<int> const status = daemon.waitForExit(30s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

using HostileLogTest = TakDeviceTablesTest;

}  // namespace

// 2 600 registrations with a 64 KiB host name, each failing in the database, from one host: the
// statement with its values is never logged at ERROR, the failures beyond the peer's limit are
// counted in a record of their own, and the log directory stays small. Its first file holds the
// start-up record and stays while more files than the directory keeps follow it. The agents keep
// to at most 8 distinct MAC addresses per session, and a session ends only once the database has
// tried its registrations.
TEST_F(HostileLogTest, RegistrationsTheDatabaseRefusesLeaveTheLogSmallAndTheStartUpRecordInPlace) {
    constexpr int kFailing = 2600;
    constexpr int kFailingPerSession = 7;  // and one that is stored: 8 MAC addresses a session
    auto daemon = takStartDaemon();        // [Log] Level DEBUG: every record is kept
    ASSERT_TRUE(daemon);
    std::string const hostName(kHostNameBytes, 'h');
    auto const macOf = [](int session, int i) {
        char text[32];
        std::snprintf(text, sizeof text, "fl:%04x:%02x", session, i);
        return std::string(text);
    };

    auto const started = std::chrono::steady_clock::now();
    int sessions = 0;
    for (int sent = 0; sent < kFailing; ++sessions) {
        auto agent = takConnectedAgent(*daemon);
        ASSERT_TRUE(agent->encrypted());
        int const failing = std::min(kFailingPerSession, kFailing - sent);
        for (int i = 0; i < failing; ++i) {
            ASSERT_NE(agent->sendDeviceInfo(macOf(sessions, i), hostName), 0u);
        }
        sent += failing;
        // The security connection's worker runs registrations in the order they came: once
        // this one is stored, the session's failing ones have been tried.
        std::string const stored = macOf(sessions, kFailingPerSession);
        ASSERT_NE(agent->sendDeviceInfo(stored), 0u);
        ASSERT_TRUE(takEventually(
            [&] {
                return sec.number("select count(*) from asset_auth_record where macAddr = '" +
                                  stored + "'") == 1;
            },
            30s))
            << "session " << sessions;
    }
    EXPECT_EQ(sec.number("select count(*) from asset_auth_record"), sessions)
        << "only the registrations with a short host name are stored";

    // Thirty-one files after the first (SIGHUP starts the next one): the oldest files go, the
    // first, with the start-up record, stays.
    std::string const first = daemon->logFiles().front().string();
    std::string const stem = first.substr(0, first.size() - std::string("1.txt").size());
    for (int number = 2; number <= 32; ++number) {
        ASSERT_TRUE(daemon->sendSignal(SIGHUP));
        ASSERT_TRUE(
            daemon->waitForLog("previous file: " + stem + std::to_string(number - 1) + ".txt"))
            << number;
    }
    ASSERT_TRUE(stoppedInOrder(*daemon));
    auto const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<fs::path> const files = daemon->logFiles();
    ASSERT_FALSE(files.empty());
    uint64_t const bytes = directoryBytes(daemon->logDir());
    std::string const log = daemon->logText();
    std::vector<std::string> const records = takLogRecords(log);
    size_t longest = 0;
    for (const auto& r : records) longest = std::max(longest, r.size());
    size_t const failures = countOf(records, "mysql_stmt_execute failed:");
    uint64_t suppressed = 0;
    for (const auto& r : records) {
        size_t const at = r.find(kSuppressed + "records: ");
        if (at != std::string::npos) {
            suppressed += std::stoull(r.substr(at + kSuppressed.size() + 9));
        }
    }
    std::cout << "failing registrations: " << kFailing << " in " << sessions << " sessions, "
              << seconds << " s; log: " << files.size() << " files, " << bytes << " bytes, "
              << records.size() << " records, the longest " << longest
              << " bytes; failures written: " << failures << ", suppressed: " << suppressed
              << std::endl;

    EXPECT_LT(bytes, 16u * 1024 * 1024);
    EXPECT_LT(longest, 4096u) << "no record carries the statement's values";
    // The start-up record is where the run began: the first file, never deleted, beside the 30
    // newest.
    EXPECT_EQ(files.front().string(), first);
    EXPECT_NE(readAll(files.front()).find(kStartRecord), std::string::npos);
    EXPECT_EQ(countOf(records, kStartRecord), 1u);
    EXPECT_EQ(files.size(), 31u);
    EXPECT_FALSE(fs::exists(stem + "2.txt"));
    EXPECT_EQ(files.back().string(), stem + "32.txt");

    // Each failure was written or counted; at most 10 written per minute of the peer's.
    EXPECT_EQ(failures + suppressed, static_cast<uint64_t>(kFailing));
    EXPECT_GE(failures, 10u);
    EXPECT_LE(failures, 10u * (static_cast<size_t>(seconds / 60) + 1));
    // What failed, without the statement: the task, the statement's kind and table, the
    // server's error and the peer.
    for (const auto& r : records) {
        if (r.find("mysql_stmt_execute failed:") == std::string::npos) continue;
        if (r.find("][ERROR][") == std::string::npos) continue;
        EXPECT_NE(r.find("task: asset_auth_record statement: replace into asset_auth_record "
                         "error: 1406 Data too long for column 'hostName' at row 1 peer: "
                         "127.0.0.1:"),
                  std::string::npos)
            << r;
        EXPECT_EQ(r.find("hhhh"), std::string::npos) << r;
    }
}

// A MAC address and a host name carrying a record header of their own, behind a line break, and
// control characters: wherever they are logged (a device refused at the device limit, a
// registration the database refuses, an upload for another device) they are shown escaped. No
// line of the log starts with the forged header, and the log is made of the daemon's records
// and nothing else.
TEST_F(HostileLogTest, ForgedRecordHeaderInAMacAndAHostNameIsShownEscaped) {
    // Every new device is refused at the limit: the refusal names the MAC address.
    auto daemon = takStartDaemon({{"Limits", "DeviceLimit", "0"}});
    ASSERT_TRUE(daemon);
    std::string const forgedMac = "aa:bb:cc:dd:ee:01" + kForged;
    {
        auto agent = takConnectedAgent(*daemon);
        ASSERT_NE(agent->sendDeviceInfo(forgedMac), 0u);
        ASSERT_TRUE(daemon->waitForLog("device limit reached, device refused:"));
    }
    {
        // A host name one byte too long for its column: the failed statement's start, with the
        // host name's, is in a DEBUG record.
        std::string hostName = kForged;
        hostName.resize(kHostNameBytes, 'h');
        auto agent = takConnectedAgent(*daemon);
        ASSERT_NE(agent->sendDeviceInfo("aa:02", hostName), 0u);
        ASSERT_TRUE(daemon->waitForLog("failed statement:"));
    }
    {
        auto agent = takConnectedAgent(*daemon);
        ASSERT_NE(agent->sendAuditUpload(PolicyNotify::auditUpType_kernelInfo, forgedMac,
                                         TakAgentClient::systemLogData({{"1", "a"}})),
                  0u);
        ASSERT_TRUE(daemon->waitForLog("audit upload dropped"));
    }
    ASSERT_TRUE(stoppedInOrder(*daemon));

    std::string const log = daemon->logText();
    // Nothing but records, each with its header.
    std::vector<std::string> const records = takLogRecords(log);
    std::string joined;
    for (const auto& r : records) joined += r;
    EXPECT_EQ(joined, log);
    for (const auto& r : records) {
        std::string const text = r.substr(r.find('\n') + 1);
        // A record's text is one line, followed by the blank line that ends it.
        EXPECT_EQ(text.find('\n'), text.size() - 2) << r;
    }
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    for (size_t at = 0; at != std::string::npos; at = log.find('\n', at + 1)) {
        size_t const line = at == 0 ? 0 : at + 1;
        EXPECT_NE(log.compare(line, kForgedHeader.size(), kForgedHeader), 0)
            << "a line starts with the forged header:\n"
            << log.substr(line, 200);
    }

    // Shown escaped where the daemon logs them.
    std::string const shown =
        "aa:bb:cc:dd:ee:01\\n\\[2026-01-01 00:00:00.000000\\]\\[ERROR\\]\\[1\\]"
        "\\[TakDbConn.cpp:markLost:237行\\]\\ndatabase connection lost: security_dev "
        "\\x1b\\[2K\\r";
    auto const recordWith = [&records](const std::string& text) {
        for (const auto& r : records) {
            if (r.find(text) != std::string::npos) return r;
        }
        return std::string();
    };
    EXPECT_NE(recordWith("device limit reached, device refused:").find(shown), std::string::npos)
        << recordWith("device limit reached, device refused:");
    EXPECT_NE(recordWith("audit upload dropped").find("mac: " + shown), std::string::npos)
        << recordWith("audit upload dropped");
    // The statement as sent: the database's escaping first (a line break is \n there), then
    // the log's.
    std::string const statement = recordWith("failed statement:");
    EXPECT_NE(statement.find("'\\\\n\\[2026-01-01 00:00:00.000000\\]\\[ERROR\\]"),
              std::string::npos)
        << statement;
    EXPECT_NE(statement.find("...("), std::string::npos) << "cut, with its length: " << statement;
}
