#include "log/TakPeerLogLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/TakNanoLogger.h"
#include "log/TakPeerLog.h"
#include "support/TakLogState.h"
#include "support/TakSyncPointCounter.h"
#include "support/TakTempDir.h"

using TakNanolog::PeerLogLimit;
using namespace std::chrono_literals;

namespace {

PeerLogLimit::Settings settings(uint32_t records, std::chrono::seconds window = 60s,
                                size_t maxSources = 4096) {
    PeerLogLimit::Settings s;
    s.recordsPerWindow = records;
    s.window = window;
    s.maxSources = maxSources;
    return s;
}

struct Step {
    std::string source;
    int second;  // since the start of the script
    bool pass;
    uint64_t suppressedBefore;
};

// Runs the steps on a limit and says where one went otherwise.
void runScript(PeerLogLimit& limit, const std::vector<Step>& steps) {
    auto const start = PeerLogLimit::Clock::now();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        PeerLogLimit::Verdict const v =
            limit.admit(s.source, start + std::chrono::seconds(s.second));
        EXPECT_EQ(v.pass, s.pass) << "step " << i << ": " << s.source << " at " << s.second << " s";
        EXPECT_EQ(v.suppressedBefore, s.suppressedBefore)
            << "step " << i << ": " << s.source << " at " << s.second << " s";
    }
}

}  // namespace

TEST(TakPeerLogLimitTest, EachSourceHasItsOwnWindowOfRecords) {
    PeerLogLimit limit;
    limit.configure(settings(3));
    runScript(limit, {
                         // The first three of a window pass, the rest are counted.
                         {"10.0.0.1", 0, true, 0},
                         {"10.0.0.1", 1, true, 0},
                         {"10.0.0.1", 2, true, 0},
                         {"10.0.0.1", 3, false, 0},
                         // Another source is not held back by the first.
                         {"10.0.0.2", 3, true, 0},
                         {"10.0.0.1", 59, false, 0},
                         // The window started with the first record: at 60 s a new one begins,
                         // and the record it lets through reports the two suppressed.
                         {"10.0.0.1", 60, true, 2},
                         {"10.0.0.1", 61, true, 0},
                         {"10.0.0.1", 62, true, 0},
                         {"10.0.0.1", 63, false, 0},
                         // The second source's window started at 3 s.
                         {"10.0.0.2", 62, true, 0},
                         {"10.0.0.2", 63, true, 0},
                         // A window with nothing suppressed reports nothing.
                         {"10.0.0.2", 64, true, 0},
                         // A source quiet for longer than a window starts afresh.
                         {"10.0.0.1", 600, true, 1},
                     });
}

TEST(TakPeerLogLimitTest, OffLetsEverythingThrough) {
    PeerLogLimit limit;
    EXPECT_FALSE(limit.enabled());
    std::vector<Step> steps;
    for (int i = 0; i < 100; ++i) steps.push_back({"10.0.0.1", 0, true, 0});
    runScript(limit, steps);

    limit.configure(settings(1));
    EXPECT_TRUE(limit.enabled());
    runScript(limit, {{"10.0.0.1", 0, true, 0}, {"10.0.0.1", 0, false, 0}});
    limit.configure(settings(0));
    EXPECT_FALSE(limit.enabled());
    runScript(limit, {{"10.0.0.1", 0, true, 0}, {"10.0.0.1", 0, true, 0}});
}

TEST(TakPeerLogLimitTest, EndedWindowsAreReportedOnceAndForgotten) {
    PeerLogLimit limit;
    limit.configure(settings(1));
    auto const t0 = PeerLogLimit::Clock::now();
    for (int i = 0; i < 5; ++i) (void)limit.admit("10.0.0.1", t0);        // 4 suppressed
    (void)limit.admit("10.0.0.2", t0);                                    // none suppressed
    for (int i = 0; i < 3; ++i) (void)limit.admit("10.0.0.3", t0 + 30s);  // 2, window not ended

    EXPECT_TRUE(limit.takeEnded(t0 + 59s, false).empty());
    auto const ended = limit.takeEnded(t0 + 60s, false);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].source, "10.0.0.1");
    EXPECT_EQ(ended[0].records, 4u);
    EXPECT_TRUE(limit.takeEnded(t0 + 60s, false).empty()) << "reported once";
    // Forgotten: its next record starts a window with nothing to report.
    EXPECT_EQ(limit.admit("10.0.0.1", t0 + 61s).suppressedBefore, 0u);

    // At the stop every window ends.
    auto const all = limit.takeEnded(t0 + 61s, true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].source, "10.0.0.3");
    EXPECT_EQ(all[0].records, 2u);
}

TEST(TakPeerLogLimitTest, SourcesBeyondTheMostFollowedShareOneWindow) {
    PeerLogLimit limit;
    limit.configure(settings(2, 60s, 2));
    runScript(limit, {
                         {"10.0.0.1", 0, true, 0},
                         {"10.0.0.2", 0, true, 0},
                         // No room: the others count together.
                         {"10.0.0.3", 1, true, 0},
                         {"10.0.0.4", 1, true, 0},
                         {"10.0.0.5", 1, false, 0},
                         // Once the first windows have ended with nothing to report, there is
                         // room again.
                         {"10.0.0.6", 61, true, 0},
                     });
    auto const left = limit.takeEnded(PeerLogLimit::Clock::now() + 1h, true);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].source, PeerLogLimit::kOtherSources);
    EXPECT_EQ(left[0].records, 1u);
}

TEST(TakPeerLogLimitTest, SourceOfAnAddressIsTheAddressWithoutItsPortAndADeviceItself) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.1.2.3:40022", "10.1.2.3"},
        {"::1:40022", "::1"},
        {"[::1]:40022", "::1"},
        {"[fe80::1]:7", "fe80::1"},
        {"10.1.2.3", "10.1.2.3"},
        {"unknown", "unknown"},
        {"host:", "host:"},
        {"host:port", "host:port"},
        // A MAC address that ends like a port stays whole.
        {TakNanolog::devicePeer("aa:bb:cc:dd:ee:11"), "device aa:bb:cc:dd:ee:11"},
        {TakNanolog::devicePeer(std::string(100, 'm')), "device " + std::string(64, 'm')},
    };
    for (const auto& [peer, source] : cases) {
        EXPECT_EQ(TakNanolog::peerSource(peer), source) << peer;
    }
}

TEST(TakPeerLogLimitTest, PeerScopesNestOnTheirOwnThread) {
    using TakNanolog::TakLogPeerScope;
    EXPECT_EQ(TakLogPeerScope::current(), "");
    {
        TakLogPeerScope outer("10.0.0.1:5");
        EXPECT_EQ(TakLogPeerScope::current(), "10.0.0.1:5");
        {
            TakLogPeerScope inner("device aa:bb");
            EXPECT_EQ(TakLogPeerScope::current(), "device aa:bb");
            std::string elsewhere = "unset";
            std::thread([&elsewhere] { elsewhere = TakLogPeerScope::current(); }).join();
            EXPECT_EQ(elsewhere, "");
        }
        EXPECT_EQ(TakLogPeerScope::current(), "10.0.0.1:5");
    }
    EXPECT_EQ(TakLogPeerScope::current(), "");
}

namespace {

class TakPeerLogTest : public testing::Test {
protected:
    void SetUp() override {
        TakLogState::setWriterConfig(0, 10, 30);
        TakNanolog::m_callback = [this](std::string text) { m_records.push_back(std::move(text)); };
    }

    size_t count(const std::string& text) {
        size_t n = 0;
        for (const auto& r : m_records) n += r.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    TakLogState m_state;
    std::vector<std::string> m_records;
};

}  // namespace

// The statements: records of a peer beyond its limit are neither built nor written but counted;
// DEBUG and INFO records, records below the level and statements without a peer are not bounded.
TEST_F(TakPeerLogTest, StatementsOfOnePeerAreBoundedAndTheRestCounted) {
    TakNanolog::peerLogLimit().configure(settings(2));
    uint64_t const suppressedBefore = TakNanolog::logCounters.suppressed.load();
    int built = 0;
    auto const argument = [&built] { return ++built; };
    for (int i = 0; i < 5; ++i) {
        // Other ports of the same host count with it.
        std::string const peer = "10.0.0.7:" + std::to_string(4000 + i);
        TAK_LOG_PEER_WARN(peer, "refused:" << peer << argument());
        TAK_LOG_PEER_ERROR(TakNanolog::devicePeer("aa:bb"), "device error:" << i);
        TAK_LOG_DEBUG("debug of the peer:" << peer);
    }
    TAK_LOG_PEER_WARN("10.0.0.8:1", "refused:"
                                        << "other");
    TAK_LOG_PEER_WARN(std::string(), "refused:"
                                         << "no peer");
    EXPECT_EQ(count("refused: 10.0.0.7:"), 2u);
    EXPECT_EQ(built, 2) << "a suppressed record is not built";
    EXPECT_EQ(count("device error:"), 2u);
    EXPECT_EQ(count("debug of the peer:"), 5u);
    EXPECT_EQ(count("refused: other"), 1u);
    EXPECT_EQ(count("refused: no peer"), 1u);
    EXPECT_EQ(TakNanolog::logCounters.suppressed.load() - suppressedBefore, 6u);

    // Below the level a record uses up nothing of its peer's limit.
    TakNanolog::setLevel(TakNanolog::LogLevel::ERROR);
    for (int i = 0; i < 5; ++i) TAK_LOG_PEER_WARN("10.0.0.9:1", "hidden:" << i);
    TakNanolog::setLevel(TakNanolog::LogLevel::DEBUG);
    TAK_LOG_PEER_WARN("10.0.0.9:1", "shown:" << 1);
    EXPECT_EQ(count("shown: 1"), 1u);

    // The stop reports what each source had suppressed, one record each, its value escaped.
    TAK_LOG_PEER_WARN(TakNanolog::devicePeer("aa:bb"), "device error:" << 9);
    m_records.clear();
    TakNanolog::reportSuppressedPeers(true);
    EXPECT_EQ(count("log records of one peer suppressed, over its limit: 10.0.0.7 records: 3 "
                    "limit: 2 per seconds: 60"),
              1u);
    EXPECT_EQ(count("log records of one peer suppressed, over its limit: device aa:bb records: 4 "),
              1u);
    EXPECT_EQ(m_records.size(), 2u);
    for (const auto& r : m_records) EXPECT_NE(r.find("][WARN]["), std::string::npos) << r;
}

// The log writer reports a window that ended without a record of the peer to carry it, and the
// windows still open when it stops.
TEST_F(TakPeerLogTest, WriterReportsEndedWindowsAndTheOpenOnesAtItsStop) {
    TakTempDir dir;
    TakSyncPointCounter sleeps("NanoLogger::pop:sleep");
    TakNanolog::nanologger = std::make_unique<TakNanolog::NanoLogger>(
        TakNanolog::GuaranteedLogger(), dir.dirWithSlash(), "limit.log", 5);
    TakNanolog::atomic_nanologger.store(TakNanolog::nanologger.get());
    std::string const file = TakNanolog::nanologger->currentFileName();

    TakNanolog::peerLogLimit().configure(settings(1, 1s));
    for (int i = 0; i < 4; ++i) TAK_LOG_PEER_WARN("10.0.1.1:1", "first peer:" << i);
    std::string const report = "log records of one peer suppressed, over its limit: 10.0.1.1 ";
    // The writer looks every second: wait for its report in the file.
    for (;;) {
        int const seen = sleeps.count();
        if (TakTempDir::readFile(file).find(report + "records: 3 ") != std::string::npos) break;
        ASSERT_TRUE(sleeps.waitFor(seen + 1)) << TakTempDir::readFile(file);
    }

    TakNanolog::peerLogLimit().configure(settings(1, 3600s));
    for (int i = 0; i < 3; ++i) TAK_LOG_PEER_WARN("10.0.1.2:1", "second peer:" << i);
    // Stopped while it is the published logger, as the daemon stops it.
    TakNanolog::nanologger->shutdown();
    TakLogState::dropLogger();
    std::string const text = TakTempDir::readFile(file);
    EXPECT_NE(text.find("log records of one peer suppressed, over its limit: 10.0.1.2 records: 2 "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("first peer: 1"), std::string::npos);
    EXPECT_EQ(text.find("second peer: 1"), std::string::npos);
}
