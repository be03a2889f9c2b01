#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "comm-serd/ITakSessionManager.h"
#include "comm-serd/console/TakConsoleFigures.h"
#include "comm-serd/console/TakConsoleTrail.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"
#include "notifyService.h"

class TakRpcConnection;
class TakNodeForward;

// The console's calls, passed straight to the session manager. Consoles are served on a thread
// each, but their calls reach the session manager one at a time, in the order they take
// m_callMutex.
//
// In a cluster (setForward), a call about a device that none of this node's sessions holds is
// passed on to the live node that holds it (TakNodeForward), without the call's turn held:
// getDeviceHostInfo returns that node's answer, within the query's second from the call's turn
// (NaN shares when it does not answer in time, at once when no live node holds the device);
// a revoke changes the row here as always, closes this node's sessions, and then has the
// holder close its own.
class notifyServiceHandler : virtual public tak::rpc::notify::notifyServiceIf {
public:
    explicit notifyServiceHandler(std::weak_ptr<ITakSessionManager> sessionManager);

    // From now on a call that gets its turn is answered with an exception at once instead of
    // being carried out, so that a stop does not wait for a queue of one-second host queries.
    void stop();

    void notifyPolicy() override;
    void getDeviceHostInfo(tak::rpc::notify::STHostInfo& result, const std::string& mac) override;
    tak::rpc::notify::ERpcReturnValue::type authDevice(const std::string& mac,
                                                       const bool auth) override;
    // getDeviceHostInfo, saying whether figures came back (none: no agent answered within the
    // query's second, and the shares are NaN).
    bool hostInfo(tak::rpc::notify::STHostInfo& result, const std::string& mac);

    // The cluster's hops; set before the service starts (empty: a node alone, nothing passed on).
    void setForward(std::shared_ptr<TakNodeForward> forward);

    // How long a host query waits, for the agent here or for the node that holds it; and how
    // long the hop of a revoke may take.
    static constexpr std::chrono::milliseconds kHostQueryWait{1000};
    static constexpr std::chrono::milliseconds kRevokeHopWait{5000};

private:
    // A call that has its turn (holds m_callMutex) goes on; throws when the service is stopping.
    void throwIfStopping() TAK_REQUIRES(m_callMutex);

    std::weak_ptr<ITakSessionManager> m_sessionManager;
    TakMutex m_callMutex;  // held for a whole call; taken before any session-manager lock
    std::atomic<bool> m_stopping{false};
    TakMutex m_forwardMutex;  // a leaf
    std::shared_ptr<TakNodeForward> m_forward TAK_GUARDED_BY(m_forwardMutex);
};

// What the calls of one console connection share with the processor that reads them. Used by
// the connection's thread only.
struct STConsoleConnectionState {
    std::string peer;
    std::weak_ptr<TakRpcConnection> connection;
    // The method of the call being read, once its name has been read (kCount: none yet, or none
    // the service has).
    TakConsoleFigures::EMethod method = TakConsoleFigures::EMethod::kCount;
    // The record of the call being read or answered has been written.
    bool recorded = false;

    // A record of the call now: its peer and method, and the time since its first byte.
    STConsoleCallRecord startRecord() const;
};

// One console connection's side of the service: each call goes to the shared handler, and once
// it has its result (a value or an exception) it is written to the trail, before the reply.
class notifyServiceConnection : virtual public tak::rpc::notify::notifyServiceIf {
public:
    notifyServiceConnection(std::shared_ptr<notifyServiceHandler> handler,
                            std::shared_ptr<TakConsoleTrail> trail,
                            std::shared_ptr<STConsoleConnectionState> state);

    void notifyPolicy() override;
    void getDeviceHostInfo(tak::rpc::notify::STHostInfo& result, const std::string& mac) override;
    tak::rpc::notify::ERpcReturnValue::type authDevice(const std::string& mac,
                                                       const bool auth) override;

private:
    // Runs body, which returns the call's result; writes the record with that result, or with
    // the exception body threw (thrown on).
    template <class Body>
    void traced(STConsoleCallRecord record, Body&& body);

    std::shared_ptr<notifyServiceHandler> const m_handler;
    std::shared_ptr<TakConsoleTrail> const m_trail;
    std::shared_ptr<STConsoleConnectionState> const m_state;
};
