#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "agent/TakAgentClient.h"
#include "support/TakDaemonProcess.h"

// The built daemon with the tests' server key and the given configuration keys, started and
// listening for agents (a failed start is a test failure, and the pointer is then empty).
std::unique_ptr<TakDaemonProcess> takStartDaemon(
    std::vector<TakDaemonProcess::ConfigValue> config = {});

// An agent connected to the daemon's agent port that has checked the key offer against the
// tests' server key and sent its key answer: from now on it speaks encrypted.
std::unique_ptr<TakAgentClient> takConnectedAgent(const TakDaemonProcess& daemon);

// Answers the next host query the agent receives (within 5 s) with CPU cpu % and a quarter of
// 8 GiB of memory and of 100 units of disk free, on the thread returned (the caller joins it).
std::thread takAnswerNextHostQuery(TakAgentClient& agent, int cpu);

// Answers every request the agent receives (the daemon's host queries) with the same figures,
// CPU 5 % and a quarter of 4 units of memory and of disk free, on a thread of its own, for as
// long as this lives.
class TakHostFiguresAnswerer {
public:
    explicit TakHostFiguresAnswerer(TakAgentClient& agent);
    ~TakHostFiguresAnswerer();
    TakHostFiguresAnswerer(const TakHostFiguresAnswerer&) = delete;
    TakHostFiguresAnswerer& operator=(const TakHostFiguresAnswerer&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
