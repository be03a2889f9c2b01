// The device registry as an operator reads it: /devices on the admin endpoint and
// tak-console devices, with their filters, as JSON and as a table, on a registry whose host names
// hold quotes, control bytes and bytes that are not UTF-8; a 503 while the database is away; and
// a registry of 50 000 devices read whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TakAdminHttp.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"
#include "support/TakTestMariaDb.h"
#include "support/TakTestShell.h"

using namespace std::chrono_literals;

namespace {

const std::string kConsole = std::string(TAK_BIN_DIR) + "/tak-console";

// The "mac" members of a /devices answer, in order.
std::vector<std::string> macsOf(const std::string& json) {
    std::vector<std::string> macs;
    std::regex const mac("\\{\"mac\":\"([^\"]*)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), mac), end; it != end; ++it) {
        macs.push_back((*it)[1]);
    }
    return macs;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The terminal columns of text: one a character, two for the CJK ideographs of the seed.
size_t columnsOf(const std::string& text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        n += c == 0xE4 || c == 0xE6 ? 2 : 1;  // 主 U+4E3B, 机 U+673A
    }
    return n;
}

bool waitForOfflineReset(TakDaemonProcess& daemon) {
    // The daemon sets every row offline as it starts: the test's rows go in after that.
    return daemon.waitForLog("devices marked offline at start-up:");
}

// A registry of the test's own server, whose hostName column holds bytes (as an older table's
// may), so that a host name that is not UTF-8 reaches the daemon as it was stored.
TEST(DeviceInventoryTest, FiltersJsonAndTableOnAHostileRegistryAndA503WhileTheDatabaseIsAway) {
    if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
    TakTestMariaDb server(TakTestMariaDb::defaultBase("devices"));
    ASSERT_TRUE(server.start()) << server.output();
    TakTestDb db("security_dev", server.port());
    ASSERT_TRUE(db.connected()) << db.error();
    ASSERT_TRUE(db.exec("alter table asset_auth_record modify hostName BLOB NULL")) << db.error();
    ASSERT_TRUE(db.truncate({"asset_auth_record"}));
    auto daemon = takStartDaemon({{"Database", "Port", std::to_string(server.port())}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForOfflineReset(*daemon));

    std::string const hostile = std::string("q\"uote\\ \x01\x1b[31m red \xff\xfe end");
    struct Seed {
        std::string mac;
        std::string host;
        int online;
        int auth;
        const char* group;  // null: NULL
    };
    std::vector<Seed> const seeds = {
        {"aa:00:00:00:70:01", "plain-host", 1, 1, "g1"},
        {"aa:00:00:00:70:02", hostile, 1, 0, nullptr},
        {"aa:00:00:00:70:03", "offline-authorized", 0, 1, "g2"},
        {"aa:00:00:00:70:04", "\xe4\xb8\xbb\xe6\x9c\xba", 0, 0, "g1"},
        {"aa:00:00:00:70:05", "", 1, 1, "g\"2"},
        {"aa:00:00:00:70:06", std::string(40, 'x'), 0, 1, "g3"},
    };
    for (const Seed& s : seeds) {
        // The host name as bytes, whatever the connection's character set.
        ASSERT_TRUE(
            db.exec("insert into asset_auth_record (id, macAddr, hostName, localIpAddr, "
                    "netIpAddr, onlineState, authState, update_time, group_id) values "
                    "('id-" +
                    s.mac + "', '" + s.mac + "', X'" + TakTestShell::toHex(s.host) + "', '10.0.0." +
                    s.mac.substr(16) + "', '192.0.2.1:4711', " + std::to_string(s.online) + ", " +
                    std::to_string(s.auth) + ", '2026-12-10 10:53:2" + s.mac.substr(16) + "', " +
                    (s.group ? "'" + db.escape(s.group) + "'" : std::string("NULL")) + ")"))
            << db.error();
    }

    std::string const admin = " --admin 127.0.0.1:" + std::to_string(daemon->adminPort()) + " ";
    struct Case {
        std::string options;  // of tak-console
        std::string query;    // of /devices
        std::vector<int> rows;
    };
    for (const Case& c : std::vector<Case>{
             {"", "", {1, 2, 3, 4, 5, 6}},
             {"--online", "?online=1", {1, 2, 5}},
             {"--unauthorized", "?unauthorized=1", {2, 4}},
             {"--online --unauthorized", "?online=1&unauthorized=1", {2}},
         }) {
        SCOPED_TRACE(c.options);
        std::vector<std::string> expected;
        for (int row : c.rows) expected.push_back(seeds[row - 1].mac);
        auto res = takAdminGet(*daemon, "/devices" + c.query, 10);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->contentType, "application/json");
        EXPECT_EQ(macsOf(res->body), expected);

        // --json prints the array as the endpoint gives it.
        std::string out;
        ASSERT_EQ(TakTestShell::run(kConsole + admin + "--json " + c.options + " devices", out), 0)
            << out;
        EXPECT_EQ(out, res->body);

        // The table: a title line, a line per device, the count.
        ASSERT_EQ(TakTestShell::run(kConsole + admin + c.options + " devices", out), 0) << out;
        std::vector<std::string> const lines = linesOf(out);
        ASSERT_EQ(lines.size(), c.rows.size() + 2) << out;
        EXPECT_EQ(lines.back(),
                  std::to_string(c.rows.size()) + (c.rows.size() == 1 ? " device" : " devices"));
        EXPECT_EQ(lines[0].rfind("MAC ", 0), 0u) << out;
        // Aligned: every row's IP starts under the title's, whatever the host name holds.
        size_t const ipColumn = columnsOf(lines[0].substr(0, lines[0].find("IP ")));
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const std::string& line = lines[i + 1];
            std::string const ip = "10.0.0." + seeds[c.rows[i] - 1].mac.substr(16) + " ";
            SCOPED_TRACE(line);
            EXPECT_EQ(line.rfind(seeds[c.rows[i] - 1].mac, 0), 0u);
            ASSERT_NE(line.find(ip), std::string::npos);
            EXPECT_EQ(columnsOf(line.substr(0, line.find(ip))), ipColumn);
        }
    }

    // What the agent sent, escaped: quotes and backslashes, control bytes, and a U+FFFD for each
    // byte that starts no UTF-8 character; NULL shows as null.
    auto res = takAdminGet(*daemon, "/devices?unauthorized=1", 10);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("{\"mac\":\"aa:00:00:00:70:02\",\"hostName\":"
                             "\"q\\\"uote\\\\ \\u0001\\u001b[31m red \\ufffd\\ufffd end\","
                             "\"ip\":\"10.0.0.2\",\"peer\":\"192.0.2.1:4711\",\"online\":true,"
                             "\"authorized\":false,\"updated\":\"2026-12-10 10:53:22\","
                             "\"group\":null}"),
              std::string::npos)
        << res->body;
    EXPECT_NE(res->body.find("\"hostName\":\"\xe4\xb8\xbb\xe6\x9c\xba\""), std::string::npos);
    // The table shows no control byte to the terminal.
    std::string out;
    ASSERT_EQ(TakTestShell::run(kConsole + admin + "devices", out), 0) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find("q\"uote\\ ??[31m red"), std::string::npos) << out;
    // A host name wider than its column is cut, and says so.
    EXPECT_NE(out.find(" " + std::string(31, 'x') + "~  10.0.0.6 "), std::string::npos) << out;

    // The database goes away: the answer says so, and so does the console (exit 1).
    ASSERT_TRUE(server.stop()) << server.output();
    std::string const away =
        "the device registry cannot be read: database security_dev is not connected";
    EXPECT_TRUE(takEventually(
        [&] {
            res = takAdminGet(*daemon, "/devices", 10);
            return res && res->status == 503;
        },
        30s, 50ms));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.rfind(away, 0), 0u) << res->body;
    EXPECT_EQ(TakTestShell::run(kConsole + admin + "devices", out, true), 1) << out;
    EXPECT_EQ(out.rfind("tak-console: " + away, 0), 0u) << out;
    // And reads it again once it is back.
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_TRUE(takEventually(
        [&] {
            res = takAdminGet(*daemon, "/devices", 10);
            return res && res->status == 200;
        },
        30s, 50ms));
    EXPECT_EQ(macsOf(res->body).size(), seeds.size());
}

TEST(DeviceInventoryTest, ARegistryOfFiftyThousandDevicesIsReadWhole) {
    if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
    TakTestDb sec("security_dev");
    ASSERT_TRUE(sec.connected()) << sec.error();
    ASSERT_TRUE(sec.truncate({"asset_auth_record"}));
    auto daemon = takStartDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForOfflineReset(*daemon));
    // Every second device online, every third not authorized; host names of 20 characters.
    constexpr int kDevices = 50000;
    ASSERT_TRUE(sec.exec(
        "insert into asset_auth_record (id, create_time, update_time, macAddr, localIpAddr, "
        "netIpAddr, hostName, systemVersion, onlineState, authState, group_id) select "
        "concat('id-', seq), now(), now(), concat('aa:bb:', lpad(hex(seq), 8, '0')), "
        "concat('10.1.', seq div 256, '.', seq mod 256), concat('192.0.2.1:', 1024 + seq), "
        "concat('host-', lpad(seq, 15, '0')), 'Linux 6.1', seq mod 2, seq mod 3 <> 0, "
        "concat('group-', seq mod 10) from seq_1_to_" +
        std::to_string(kDevices)))
        << sec.error();

    long const rssBefore = daemon->statusField("VmRSS");
    auto const asked = std::chrono::steady_clock::now();
    auto res = takAdminGet(*daemon, "/devices", 10);
    auto const took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
    std::vector<std::string> const macs = macsOf(res->body);
    EXPECT_EQ(macs.size(), static_cast<size_t>(kDevices));
    // Each once, in order: no page lost or read twice at its edges.
    EXPECT_TRUE(std::is_sorted(macs.begin(), macs.end()));
    EXPECT_EQ(std::set<std::string>(macs.begin(), macs.end()).size(), macs.size());
    long const rssAfter = daemon->statusField("VmHWM");
    std::printf(
        "/devices of %d devices: %zu bytes in %.0f ms; daemon VmRSS %ld kB before, "
        "VmHWM %ld kB after\n",
        kDevices, res->body.size(), std::chrono::duration<double, std::milli>(took).count(),
        rssBefore, rssAfter);

    std::string const admin = " --admin 127.0.0.1:" + std::to_string(daemon->adminPort()) + " ";
    struct Case {
        std::string options;
        bool online;
        bool unauthorized;
    };
    for (const Case& c :
         {Case{"", false, false}, Case{"--online", true, false},
          Case{"--unauthorized", false, true}, Case{"--online --unauthorized", true, true}}) {
        SCOPED_TRACE(c.options);
        int devices = 0;
        for (int seq = 1; seq <= kDevices; ++seq) {
            devices += (!c.online || seq % 2 == 1) && (!c.unauthorized || seq % 3 == 0);
        }
        std::string out;
        auto const started = std::chrono::steady_clock::now();
        ASSERT_EQ(TakTestShell::run(kConsole + admin + c.options + " devices", out), 0)
            << out.substr(0, 500);
        std::printf(
            "tak-console %s devices: %.0f ms\n", c.options.c_str(),
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        std::vector<std::string> const lines = linesOf(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::to_string(devices) + " devices");
        EXPECT_EQ(lines.size(), static_cast<size_t>(devices) + 2);
    }
}

}  // namespace
