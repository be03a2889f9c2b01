#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "comm-serd/net/TakEventLoopThread.h"
#include "comm-serd/session/TakBaseSession.h"
#include "common/TakMutex.h"

class TakDbConn;
class TakDbResult;

// Policy distribution: pushes the console's pending policy rows to the online agents of each
// row's group, then marks the rows it handed out done one second later.
//
// Passes run on a thread of their own (tak-policy-time), never on the agents' pool, one at a
// time: a request made while a pass waits to start is that pass (it reads the pending rows when
// it starts), and passes start at least kPassSpacing apart, so a storm of requests costs a few
// passes. The one-second time-out of each pass runs there too.
class TakPolicyPasses : public std::enable_shared_from_this<TakPolicyPasses> {
public:
    // The security database's connection, or null.
    using Connection = std::function<std::shared_ptr<TakDbConn>()>;
    // The sessions whose agents reported one of the MAC addresses, in admission order.
    using SessionsWithMac = std::function<std::vector<std::shared_ptr<TakBaseSession>>(
        const std::vector<std::string>&)>;

    static constexpr std::chrono::milliseconds kPassSpacing{100};
    // The target named in the envelope of a push.
    static constexpr const char* kPolicyTarget = "taksecd";

    // Make it with std::make_shared; starts its thread.
    TakPolicyPasses(Connection connection, SessionsWithMac sessionsWithMac);
    // Joins the thread: a pass under way ends first, pending time-outs are dropped.
    ~TakPolicyPasses();
    TakPolicyPasses(const TakPolicyPasses&) = delete;
    TakPolicyPasses& operator=(const TakPolicyPasses&) = delete;

    // Asks for a pass and returns at once.
    void policyNotify();

private:
    // The queued pass, on the policy thread: now, or once kPassSpacing has passed since the
    // last one started.
    void startQueuedPass();
    // One pass (policy thread).
    void runPolicyPass();
    // The time-out pass of the rows one pass handed to at least one session.
    void timeout(const std::set<int>& ids);

    enum class ERowOutcome { Sent, NoSession, NoHost, Invalid };
    ERowOutcome sendPolicyRow(const std::shared_ptr<TakDbConn>& conn, TakDbResult& row,
                              std::set<int>& sentIds);

    const Connection m_connection;
    const SessionsWithMac m_sessionsWithMac;
    TakMutex m_passMutex;                                // one pass at a time
    std::atomic<bool> m_passQueued{false};               // a pass is asked for and has not started
    std::chrono::steady_clock::time_point m_nextPassAt;  // policy thread only
    // Runs the passes and their time-out timers.
    TakEventLoopThread m_loopThread{"tak-policy-time"};
};
