/*
 * Tests the notifier that passes systemd-style notify messages to a callback. It sends READY once
 * both the agent and console listeners are open, STATUS lines while waiting, and STOPPING once,
 * with nothing sent after STOPPING. A Recorder keeps every message in order, so each case compares
 * the whole sequence.
 */
#include "comm-serd/base/TakServiceNotifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Recorder {
    std::vector<std::string> sent;
    // The callback captures this, so a copy of a Recorder would still push into the original. sent
    // is declared first, so it exists before notifier.
    TakServiceNotifier notifier{[this](const std::string& s) { sent.push_back(s); }};
};

// The two ports given to the open calls appear in the READY status.
const std::string kReady = "READY=1\nSTATUS=agents on port 7300, console on port 7400";
const std::string kStopping = "STOPPING=1\nSTATUS=stopping";

}  // namespace

TEST(TakServiceNotifierTest, ReadyOnceBothListenersAreOpenInEitherOrder) {
    struct Case {
        const char* name;
        std::function<void(TakServiceNotifier&)> steps;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"agents, then console",
         [](TakServiceNotifier& n) {
             n.agentListenerOpen(7300);
             n.consoleListenerOpen(7400);
         },
         {kReady}},
        {"console, then agents",
         [](TakServiceNotifier& n) {
             n.consoleListenerOpen(7400);
             n.agentListenerOpen(7300);
         },
         {kReady}},
        {"agents only", [](TakServiceNotifier& n) { n.agentListenerOpen(7300); }, {}},
        {"console only, served again after a failure",
         [](TakServiceNotifier& n) {
             n.consoleListenerOpen(7400);
             n.consoleListenerOpen(7400);
         },
         {}},
        {"the console listener is served again after ready: no second ready",
         [](TakServiceNotifier& n) {
             n.agentListenerOpen(7300);
             n.consoleListenerOpen(7400);
             n.consoleListenerOpen(7400);
         },
         {kReady}},
        {"a status while waiting for the console port",
         [](TakServiceNotifier& n) {
             n.agentListenerOpen(7300);
             n.status("console port 7400 cannot be opened");
             n.consoleListenerOpen(7400);
         },
         {"STATUS=console port 7400 cannot be opened", kReady}},
        {"stop after ready, twice",
         [](TakServiceNotifier& n) {
             n.agentListenerOpen(7300);
             n.consoleListenerOpen(7400);
             n.stopping();
             n.stopping();
         },
         {kReady, kStopping}},
        {"stop during start-up: never ready, no status after it",
         [](TakServiceNotifier& n) {
             n.agentListenerOpen(7300);
             n.stopping();
             n.status("console port 7400 cannot be opened");
             n.consoleListenerOpen(7400);
         },
         {kStopping}},
    };
    // Each case gets a fresh Recorder. ready() must agree with whether READY was actually sent.
    for (const auto& c : cases) {
        Recorder r;
        c.steps(r.notifier);
        EXPECT_EQ(r.sent, c.expected) << c.name;
        bool const readySent =
            std::find(c.expected.begin(), c.expected.end(), kReady) != c.expected.end();
        EXPECT_EQ(r.notifier.ready(), readySent) << c.name;
    }
}

// The console listener opens on a second thread while the agents listener opens on this one. Over
// 200 rounds exactly one READY must be sent, however the two calls interleave.
TEST(TakServiceNotifierTest, ListenersOpeningOnTwoThreadsAtOnceGiveOneReady) {
    for (int round = 0; round < 200; ++round) {
        Recorder r;
        std::thread console([&] { r.notifier.consoleListenerOpen(7400); });
        r.notifier.agentListenerOpen(7300);
        console.join();
        ASSERT_EQ(r.sent, std::vector<std::string>{kReady}) << "round " << round;
    }
}
