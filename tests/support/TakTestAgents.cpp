/*
 * Helpers that start the daemon with the tests' key, connect an agent and complete its handshake,
 * and answer the daemon's host queries from agent threads.
 */
#include "support/TakTestAgents.h"

#include <gtest/gtest.h>

#include <string>

#include "Tak.HostInfo.pb.h"
#include "support/TakTestKeys.h"

std::unique_ptr<TakDaemonProcess> takStartDaemon(
    std::vector<TakDaemonProcess::ConfigValue> config) {
    TakDaemonProcess::Options options;
    options.keyFile = takTestKeys().keyFile;
    options.config = std::move(config);
    auto daemon = std::make_unique<TakDaemonProcess>(options);
    if (!daemon->start()) {
        ADD_FAILURE() << "the daemon did not start";
        return nullptr;
    }
    // Both listeners: the agents' and, on its own thread, the console's.
    if (!daemon->waitForOutput("\nserver listen on port:") ||
        !daemon->waitForOutput("rpc server listen on port:")) {
        // The daemon's standard output so far is attached to the failure, to show which listener
        // line never appeared.
        ADD_FAILURE() << "the daemon did not open its listeners:\n" << daemon->standardOutput();
        return nullptr;
    }
    return daemon;
}

std::unique_ptr<TakAgentClient> takConnectedAgent(const TakDaemonProcess& daemon) {
    auto agent = std::make_unique<TakAgentClient>();
    agent->setServerPoint(takTestKeys().point);
    // A failed connect or handshake is recorded as a test failure, but the agent is still
    // returned.
    EXPECT_TRUE(agent->connect("127.0.0.1", daemon.agentPort())) << "cannot connect";
    std::string error;
    EXPECT_TRUE(agent->handshake(&error)) << error;
    return agent;
}

std::thread takAnswerNextHostQuery(TakAgentClient& agent, int cpu) {
    // The thread holds a reference to agent, so the agent must outlive the join.
    return std::thread([&agent, cpu] {
        Tak::Business::MessageData query;
        // If no query arrives within 5000 ms, the thread returns without answering.
        if (!agent.receiveNonAck(query, 5000)) return;
        Tak::HostInfo::ResourceInfoAsr answer;
        answer.set_ncpurate(cpu);
        // 8ull << 30 is 8 GiB of total memory and 2ull << 30 is the 2 GiB free, a quarter of it.
        answer.set_ntotalmem(8ull << 30);
        answer.set_nfreemem(2ull << 30);
        answer.set_ntotaldisk(100);
        answer.set_nfreedisk(25);
        (void)agent.sendAnswer(query, answer.SerializeAsString());
    });
}

TakHostFiguresAnswerer::TakHostFiguresAnswerer(TakAgentClient& agent)
    : m_thread([this, &agent] {
          Tak::HostInfo::ResourceInfoAsr answer;
          answer.set_ncpurate(5);
          answer.set_ntotalmem(4);
          answer.set_nfreemem(1);
          answer.set_ntotaldisk(4);
          answer.set_nfreedisk(1);
          std::string const bytes = answer.SerializeAsString();
          while (!m_stop.load()) {
              Tak::Business::MessageData query;
              // The 100 ms receive timeout bounds how long the destructor's join waits after
              // m_stop is set.
              if (agent.receiveNonAck(query, 100)) (void)agent.sendAnswer(query, bytes);
          }
      }) {}

TakHostFiguresAnswerer::~TakHostFiguresAnswerer() {
    m_stop.store(true);
    m_thread.join();
}
