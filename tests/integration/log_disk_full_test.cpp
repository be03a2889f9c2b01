// The daemon with its log directory on a file system that fills up (a small tmpfs the test
// mounts, so root only): agents are served all the while, the records the file cannot take are
// dropped and counted on /metrics, and once there is room again the daemon writes to its log file
// again, starting with a record of how many it dropped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tak.Business.pb.h"
#include "agent/TakAgentClient.h"
#include "support/TakDaemonProcess.h"
#include "support/TakEventually.h"
#include "support/TakSmallDisk.h"
#include "support/TakTempDir.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kDroppedNote = "log records dropped while the log file could not be written: ";

// A counter of the daemon's /metrics, or nothing when it cannot be read.
std::optional<double> metric(const TakDaemonProcess& daemon, const std::string& name) {
    httplib::Client client("127.0.0.1", daemon.adminPort());
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    auto result = client.Get("/metrics");
    if (!result || result->status != 200) return std::nullopt;
    std::istringstream lines(result->body);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

// A new agent that registers under mac and stays connected; false when the daemon did not
// answer.
bool registered(const TakDaemonProcess& daemon, const std::string& mac,
                std::vector<std::unique_ptr<TakAgentClient>>& agents) {
    agents.push_back(takConnectedAgent(daemon));
    TakAgentClient& agent = *agents.back();
    if (!agent.encrypted()) return false;
    uint32_t const seq = agent.sendDeviceInfo(mac);
    Tak::Business::MessageData ack;
    return seq != 0 && agent.receive(ack) && ack.nseqid() == seq;
}

class LogDiskFullTest : public testing::Test {
protected:
    void SetUp() override {
        if (!TakTestDb::available()) GTEST_SKIP() << "TAK_TEST_DB_PORT is not set";
        m_disk = std::make_unique<TakSmallDisk>(m_logDir, "256k");
        if (!m_disk->mounted()) GTEST_SKIP() << m_disk->whyNot();
    }

    void TearDown() override {
        if (m_daemon && HasFailure()) {
            std::string const log = m_daemon->logText();
            std::cerr << "the end of the log:\n"
                      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << std::endl;
        }
        // The daemon holds its log file open: it goes first.
        m_agents.clear();
        m_daemon.reset();
        m_disk.reset();
    }

    TakTempDir m_base;
    fs::path const m_logDir = m_base.path() / "logs";
    std::unique_ptr<TakSmallDisk> m_disk;
    std::unique_ptr<TakDaemonProcess> m_daemon;
    std::vector<std::unique_ptr<TakAgentClient>> m_agents;
};

}  // namespace

TEST_F(LogDiskFullTest, DaemonServesWhileTheLogDiskIsFullAndLogsAgainOnceThereIsRoom) {
    TakTestDb db;
    ASSERT_TRUE(db.connected()) << db.error();
    ASSERT_TRUE(db.truncate({"asset_auth_record"})) << db.error();
    m_daemon = takStartDaemon({{"Log", "Dir", m_logDir.string() + "/"}});
    ASSERT_TRUE(m_daemon);
    ASSERT_TRUE(m_daemon->waitForLog("\nserver listen on port:"));
    ASSERT_EQ(m_daemon->logFiles().size(), 1u);
    fs::path const file = m_daemon->logFiles()[0];
    ASSERT_EQ(metric(*m_daemon, "commserd_log_records_dropped_total"), 0.0);

    m_disk->fill();
    // Agents register while the file takes nothing more, until the writer has dropped records.
    int agents = 0;
    std::optional<double> dropped;
    do {
        ASSERT_TRUE(registered(*m_daemon, "full-" + std::to_string(agents), m_agents)) << agents;
        ++agents;
        dropped = metric(*m_daemon, "commserd_log_records_dropped_total");
        ASSERT_TRUE(dropped);
    } while (*dropped == 0 && agents < 200);
    ASSERT_GT(*dropped, 0) << "nothing dropped after " << agents << " registrations";
    EXPECT_TRUE(takEventually([&] {
        return m_daemon->standardError().find("log file cannot be written: " + file.string() +
                                              ": No space left on device") != std::string::npos;
    })) << m_daemon->standardError();
    // Served all the while: every registration is in the database.
    EXPECT_TRUE(takEventually(
        [&] {
            return db.number(
                       "select count(*) from asset_auth_record where macAddr like "
                       "'full-%' and onlineState = 1") == agents;
        },
        20s, 50ms));
    ASSERT_TRUE(registered(*m_daemon, "full-more", m_agents));
    EXPECT_EQ(m_daemon->logText().find(kDroppedNote), std::string::npos);

    m_disk->empty();
    // The writer tries again within 5 s, even with nothing new to write.
    ASSERT_TRUE(m_daemon->waitForLog(kDroppedNote, 20s));
    std::string const log = m_daemon->logText();
    std::smatch note;
    ASSERT_TRUE(std::regex_search(
        log, note,
        std::regex(R"(\n\[[^\]\n]*\]\[INFO\]\[[^\n]*\]\n)" + kDroppedNote + R"((\d+) \n\n)")))
        << "the record of the dropped ones starts a line";
    double const total = *metric(*m_daemon, "commserd_log_records_dropped_total");
    EXPECT_EQ(std::stod(note[1].str()), total) << "the record counts every dropped one";
    EXPECT_GE(total, *dropped);
    EXPECT_EQ(m_daemon->logFiles(), std::vector<fs::path>{file}) << "the same file goes on";

    // Written to the file again: a new connection's records come after the note.
    ASSERT_TRUE(registered(*m_daemon, "full-after", m_agents));
    EXPECT_TRUE(takEventually([&] {
        std::string const text = m_daemon->logText();
        return text.find("new connect:", static_cast<size_t>(note.position(0))) !=
               std::string::npos;
    }));
    EXPECT_EQ(metric(*m_daemon, "commserd_log_records_dropped_total"), total);

    ASSERT_TRUE(m_daemon->sendSignal(SIGTERM));
    std::optional<int> const status = m_daemon->waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::string const last = "comm-serd stopped \n\n";
    std::string const end = m_daemon->logText();
    ASSERT_GE(end.size(), last.size());
    EXPECT_EQ(end.substr(end.size() - last.size()), last);
}
