// What an answer to an upload is worth: once an agent has its answer, the upload is stored
// exactly once, whatever happens to the daemon afterwards (killed at any moment, started again
// over the same spool), and an upload the daemon could not keep on disk is never answered. A
// spool already in use by one daemon is refused by the next before it changes anything.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakDaemonProcess.h"
#include "support/TakDeviceTablesTest.h"
#include "support/TakEventually.h"
#include "support/TakSmallDisk.h"
#include "support/TakTempDir.h"
#include "support/TakTestAgents.h"
#include "support/TakTestDb.h"
#include "support/TakTestKeys.h"

namespace fs = std::filesystem;
namespace ComDefine = Tak::ComDefine;
namespace PolicyNotify = Tak::PolicyNotify;
using Tak::Business::MessageData;
using namespace std::chrono_literals;

namespace {

constexpr int kLinesPerUpload = 50;

std::string macOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "aa:00:00:22:%02x:%02x", i / 256, i % 256);
    return text;
}

// An upload whose lines carry its number: line k of upload id has item1 = id * 100 + k.
std::string uploadData(long long id, size_t padding = 0) {
    std::vector<std::vector<std::string>> lines;
    for (int k = 0; k < kLinesPerUpload; ++k) {
        lines.push_back({std::to_string(id * 100 + k), "durability" + std::string(padding, 'p'),
                         "b", "c", "d"});
    }
    return TakAgentClient::systemLogData(lines);
}

// A daemon over the given spool directory (the test's own, kept across restarts).
std::unique_ptr<TakDaemonProcess> startOverSpool(
    const fs::path& spool, std::vector<TakDaemonProcess::ConfigValue> more = {}) {
    more.push_back({"Spool", "Dir", spool.string() + "/"});
    return takStartDaemon(std::move(more));
}

int exitStatusOf(std::optional<int> status) {
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// Waits for the answer (not the receipt) to request seq; false when the connection ends first.
bool awaitAnswer(TakAgentClient& agent, uint32_t seq, int timeoutMs = 20000) {
    MessageData message;
    for (;;) {
        if (!agent.receive(message, timeoutMs)) return false;
        if (message.ndatatype() == ComDefine::PackDataAsr && message.nseqid() == seq) return true;
    }
}

// item1 -> how many rows carry it.
std::map<long long, long long> storedLines(TakTestDb& audit) {
    std::map<long long, long long> lines;
    for (const auto& row :
         audit.rows("select item1, count(*) from systemLog_kernelInfo group by item1")) {
        if (row.size() == 2 && row[0] && row[1]) lines[std::stoll(*row[0])] = std::stoll(*row[1]);
    }
    return lines;
}

using DurabilityTest = TakDeviceTablesTest;

TEST_F(DurabilityTest, EveryAnsweredLineIsStoredExactlyOnceAcrossTwentyKills) {
    constexpr int kRounds = 20;
    constexpr int kAgents = 8;
    TakTempDir work("tak-kill");
    fs::path const spool = work.path() / "spool";
    std::random_device device;
    unsigned const seed = device();
    std::mt19937 random(seed);
    std::printf("seed %u\n", seed);
    std::uniform_int_distribution<int> killAfter(1, 250);

    std::atomic<long long> nextId{1};
    std::mutex mutex;
    std::condition_variable cond;
    std::set<long long> answered;  // guarded by mutex
    int roundAnswers = 0;          // guarded by mutex

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto daemon = startOverSpool(spool);
        ASSERT_TRUE(daemon);
        std::vector<std::unique_ptr<TakAgentClient>> agents;
        for (int i = 0; i < kAgents; ++i) {
            agents.push_back(takConnectedAgent(*daemon));
            ASSERT_NE(agents.back()->sendDeviceInfo(macOf(i)), 0u);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            roundAnswers = 0;
        }
        std::vector<std::thread> senders;
        for (int i = 0; i < kAgents; ++i) {
            senders.emplace_back([&, i] {
                TakAgentClient& agent = *agents[i];
                for (;;) {
                    long long const id = nextId++;
                    uint32_t const seq = agent.sendAuditUpload(PolicyNotify::auditUpType_kernelInfo,
                                                               macOf(i), uploadData(id));
                    if (seq == 0 || !awaitAnswer(agent, seq)) return;  // the daemon is gone
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        answered.insert(id);
                        ++roundAnswers;
                    }
                    cond.notify_all();
                }
            });
        }
        int const after = killAfter(random);
        {
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(cond.wait_for(lock, 60s, [&] { return roundAnswers >= after; }))
                << roundAnswers << " answers, waiting for " << after;
        }
        ASSERT_TRUE(daemon->sendSignal(SIGKILL));
        ASSERT_TRUE(daemon->waitForExit(30s).has_value());
        // Each sender ends once its connection does (the daemon is gone); only then are the
        // connections closed, so no descriptor is closed while a sender still reads it.
        for (auto& t : senders) t.join();
        for (auto& agent : agents) agent->close();
    }

    // Started once more over the same spool, the daemon stores what it kept.
    auto daemon = startOverSpool(spool);
    ASSERT_TRUE(daemon);
    std::set<long long> const expected = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    }();
    std::printf("%zu answered uploads of %lld sent over %d kills\n", expected.size(),
                nextId.load() - 1, kRounds);
    auto const missing = [&] {
        std::map<long long, long long> const lines = storedLines(audit);
        size_t absent = 0;
        for (long long id : expected) {
            for (int k = 0; k < kLinesPerUpload; ++k) {
                if (lines.count(id * 100 + k) == 0) ++absent;
            }
        }
        return absent;
    };
    EXPECT_TRUE(takEventually([&] { return missing() == 0; }, 180s, 200ms))
        << missing() << " answered lines not stored";
    // An orderly stop stores what is left (uploads kept but never answered, too).
    ASSERT_TRUE(daemon->sendSignal(SIGTERM));
    EXPECT_EQ(exitStatusOf(daemon->waitForExit(120s)), 0) << daemon->standardError();
    EXPECT_EQ(daemon->logText().find("spool records kept for the next start"), std::string::npos);

    std::map<long long, long long> const lines = storedLines(audit);
    size_t twice = 0;
    for (const auto& [item, count] : lines) {
        if (count != 1) ++twice;
    }
    EXPECT_EQ(twice, 0u) << "lines stored more than once";
    EXPECT_EQ(missing(), 0u);
    // Whatever was stored is whole: an upload is stored with all its lines or not at all.
    std::map<long long, int> perUpload;
    for (const auto& [item, count] : lines) ++perUpload[item / 100];
    for (const auto& [id, count] : perUpload) EXPECT_EQ(count, kLinesPerUpload) << "upload " << id;
}

TEST_F(DurabilityTest, AnUploadTheSpoolsDiskRefusesIsAnsweredOnlyOnceTheDiskTakesIt) {
    TakTempDir work("tak-spool-disk");
    TakSmallDisk disk(work.path() / "disk", "4m");
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    auto daemon = startOverSpool(work.path() / "disk" / "spool");
    ASSERT_TRUE(daemon);
    auto agent = takConnectedAgent(*daemon);
    ASSERT_NE(agent->sendDeviceInfo(macOf(300)), 0u);
    uint32_t seq =
        agent->sendAuditUpload(PolicyNotify::auditUpType_kernelInfo, macOf(300), uploadData(1));
    ASSERT_TRUE(awaitAnswer(*agent, seq));

    disk.fill();
    // Larger than what is left of the segment's last page.
    seq = agent->sendAuditUpload(PolicyNotify::auditUpType_kernelInfo, macOf(300),
                                 uploadData(2, 1000));
    ASSERT_NE(seq, 0u);
    ASSERT_TRUE(daemon->waitForLog("spool: the disk refused a write"));
    // Its receipt came at once; its answer may not come while the disk refuses it.
    MessageData message;
    while (agent->receive(message, 300)) {
        EXPECT_NE(message.ndatatype(), ComDefine::PackDataAsr) << "answered before it was kept";
    }
    EXPECT_EQ(audit.number("select count(*) from systemLog_kernelInfo where item1 >= 200"), 0);
    // Agents are held back: the daemon does not serve as it should, and says why.
    auto const health = [&] {
        httplib::Client client("127.0.0.1", daemon->adminPort());
        auto result = client.Get("/healthz");
        return result ? std::to_string(result->status) + " " + result->body : std::string();
    };
    EXPECT_EQ(health(),
              "503 the spool's disk refuses writes: uploads wait unanswered, their agents are "
              "held back\n");

    disk.empty();
    ASSERT_TRUE(awaitAnswer(*agent, seq));
    EXPECT_EQ(health(), "200 ok\n");
    EXPECT_TRUE(daemon->waitForLog("spool: the disk takes writes again"));
    EXPECT_TRUE(takEventually([&] {
        return audit.number("select count(*) from systemLog_kernelInfo") == 2 * kLinesPerUpload;
    }));
}

TEST_F(DurabilityTest, ASecondDaemonOnTheSameSpoolStopsBeforeItChangesAnything) {
    TakTempDir work("tak-spool-lock");
    fs::path const spool = work.path() / "spool";
    auto first = startOverSpool(spool);
    ASSERT_TRUE(first);
    auto agent = takConnectedAgent(*first);
    ASSERT_NE(agent->sendDeviceInfo(macOf(400)), 0u);
    auto const online = [&] {
        return sec.number(
            "select count(*) from asset_auth_record where onlineState = 1 and "
            "macAddr = '" +
            macOf(400) + "'");
    };
    ASSERT_TRUE(takEventually([&] { return online() == 1; }));

    TakDaemonProcess::Options options;
    options.keyFile = takTestKeys().keyFile;
    options.config = {{"Spool", "Dir", spool.string()}};
    TakDaemonProcess second(options);
    ASSERT_TRUE(second.start());
    std::optional<int> const status = second.waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << "the second daemon runs";
    EXPECT_EQ(exitStatusOf(status), EX_CANTCREAT);
    EXPECT_NE(second.standardError().find("is in use by another process (pid " +
                                          std::to_string(first->pid()) + ")"),
              std::string::npos)
        << second.standardError();
    // It wrote no log file and marked no device offline.
    EXPECT_FALSE(fs::exists(second.logDir()));
    EXPECT_EQ(online(), 1);
}

}  // namespace
