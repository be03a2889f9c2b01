/*
 * Serves the console's notify calls and writes a record of each. The handler gives calls their
 * turn through m_callMutex, refuses them once stop() is called, and passes them to the session
 * manager it holds weakly. In a cluster it also reaches the nodes that hold a device through a
 * TakNodeForward, which it copies under its own mutex and uses after the turn is released. Each
 * console connection wraps every call in traced(), which turns the call's result or exception into
 * a record for the trail, with the peer and elapsed time taken from the connection state, before
 * the reply or the rethrow.
 */
#include "comm-serd/notifyServiceHandler.h"

#include <thrift/TApplicationException.h>

#include <cmath>
#include <exception>
#include <limits>

#include "Tak.HostInfo.pb.h"
#include "comm-serd/TakNodeForward.h"
#include "comm-serd/console/TakRpcConnection.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

using tak::rpc::notify::ERpcReturnValue;
using tak::rpc::notify::STHostInfo;
using EMethod = TakConsoleFigures::EMethod;
using EResult = TakConsoleFigures::EResult;

namespace {
// traced compares an exception's text with this to tell a stop from other failures.
constexpr const char* kStoppingText = "comm-serd is stopping";
}  // namespace

notifyServiceHandler::notifyServiceHandler(std::weak_ptr<ITakSessionManager> sessionManager)
    : m_sessionManager(std::move(sessionManager)) {}

void notifyServiceHandler::stop() { m_stopping.store(true); }

void notifyServiceHandler::setForward(std::shared_ptr<TakNodeForward> forward) {
    TakLockGuard lock(m_forwardMutex);
    m_forward = std::move(forward);
}

void notifyServiceHandler::throwIfStopping() {
    if (m_stopping.load()) {
        throw apache::thrift::TApplicationException(
            apache::thrift::TApplicationException::INTERNAL_ERROR, kStoppingText);
    }
}

void notifyServiceHandler::notifyPolicy() {
    TakConsoleFigures::CallTimer timer(EMethod::NotifyPolicy);
    TakLockGuard lock(m_callMutex);  // the call's turn
    throwIfStopping();
    // With the session manager gone, the call does nothing and still succeeds.
    if (auto manager = m_sessionManager.lock()) manager->policyNotify();
}

void notifyServiceHandler::getDeviceHostInfo(STHostInfo& result, const std::string& mac) {
    (void)hostInfo(result, mac);
}

bool notifyServiceHandler::hostInfo(STHostInfo& result, const std::string& mac) {
    TakConsoleFigures::CallTimer timer(EMethod::GetDeviceHostInfo);
    std::shared_ptr<TakNodeForward> forward;
    {
        TakLockGuard lock(m_forwardMutex);
        forward = m_forward;
    }
    // As the agent's answer here, the other node's is waited for from the call's turn on.
    std::chrono::steady_clock::time_point deadline;
    {
        TakLockGuard lock(m_callMutex);  // the call's turn
        throwIfStopping();
        // The deadline starts once the turn is taken, so time spent waiting for the mutex does not
        // shorten the query.
        deadline = std::chrono::steady_clock::now() + kHostQueryWait;
        result.fCpuUse = 0;
        result.fMemoryUse = 0;
        result.fDiskUse = 0;
        auto const manager = m_sessionManager.lock();
        // The local path is taken when there is no cluster, or when a session here holds the
        // device; with no manager either, the figures stay empty and the call reports no answer.
        if (!forward || (manager && manager->holdsSession(mac))) {
            Tak::HostInfo::ResourceInfoAsr figures;
            if (manager) (void)manager->synGetHostInfo(mac, figures);
            // No answer leaves the figures at 0, so the shares are 0/0: NaN tells the console
            // "unknown".
            result.fCpuUse = static_cast<double>(figures.ncpurate());
            // Each share is a plain ratio: 2048 free of 8192 total gives 0.25.
            result.fMemoryUse =
                static_cast<double>(figures.nfreemem()) / static_cast<double>(figures.ntotalmem());
            result.fDiskUse = static_cast<double>(figures.nfreedisk()) /
                              static_cast<double>(figures.ntotaldisk());
            // The query leaves the figures empty when no agent answers within its second.
            return figures.ByteSizeLong() != 0;
        }
    }
    // None of this node's sessions holds the device: the node that does answers, within what is
    // left of the second. Without one (or without its answer in time) the shares are unknown.
    double const unknown = std::numeric_limits<double>::quiet_NaN();
    // The CPU figure keeps the 0 set above.
    result.fMemoryUse = unknown;
    result.fDiskUse = unknown;
    // forward is not null here, since the local branch returned whenever it was. Holders are tried
    // in turn until one answers Ok, all within the one deadline.
    for (const TakNodeStore::STNode& node : forward->holdersElsewhere(mac, deadline)) {
        if (forward->hostInfo(node, mac, result, deadline) == TakConsoleFigures::EForward::Ok) {
            // An Ok reply with both shares NaN still counts as no answer.
            return !std::isnan(result.fMemoryUse) || !std::isnan(result.fDiskUse);
        }
        // The figures are reset so a failed node's partial answer does not carry over to the next.
        result.fCpuUse = 0;
        result.fMemoryUse = unknown;
        result.fDiskUse = unknown;
    }
    return false;
}

ERpcReturnValue::type notifyServiceHandler::authDevice(const std::string& mac, const bool auth) {
    TakConsoleFigures::CallTimer timer(EMethod::AuthDevice);
    std::shared_ptr<TakNodeForward> forward;
    {
        TakLockGuard lock(m_forwardMutex);
        forward = m_forward;
    }
    bool ok = false;
    {
        TakLockGuard lock(m_callMutex);  // the call's turn
        throwIfStopping();
        TAK_LOG_DEBUG("authDevice:" << TakPeerText(mac) << static_cast<int32_t>(auth ? 1 : 0));
        // ok stays false when the session manager is gone, giving a failure code.
        if (auto manager = m_sessionManager.lock()) ok = manager->hostAuth(mac, auth);
    }
    // A revoked device keeps no session on any node: the nodes that hold it close theirs (the
    // row is changed already; what the console is told is that change).
    if (forward && !auth) {
        // The hops run without the call's turn and share one deadline; their results are ignored,
        // and the answer rests only on this node's change.
        auto const deadline = std::chrono::steady_clock::now() + kRevokeHopWait;
        for (const TakNodeStore::STNode& node : forward->holdersElsewhere(mac, deadline))
            (void)forward->revoke(node, mac, deadline);
    }
    if (ok) return ERpcReturnValue::rpcRet_succeed;
    return auth ? ERpcReturnValue::rpcRet_authFailed : ERpcReturnValue::rpcRet_cancelAuthFailed;
}

STConsoleCallRecord STConsoleConnectionState::startRecord() const {
    STConsoleCallRecord record;
    record.peer = peer;
    record.method = method;
    auto const now = std::chrono::steady_clock::now();
    auto const open = connection.lock();
    // Without a live connection the elapsed time is 0.
    auto const start = open ? open->callStart() : now;
    if (open && open->tls()) record.client = open->clientSubject();
    record.took = std::chrono::duration_cast<std::chrono::microseconds>(now - start);
    return record;
}

notifyServiceConnection::notifyServiceConnection(std::shared_ptr<notifyServiceHandler> handler,
                                                 std::shared_ptr<TakConsoleTrail> trail,
                                                 std::shared_ptr<STConsoleConnectionState> state)
    : m_handler(std::move(handler)), m_trail(std::move(trail)), m_state(std::move(state)) {}

template <class Body>
void notifyServiceConnection::traced(STConsoleCallRecord record, Body&& body) {
    // A fresh record is taken at the result, so its time covers the whole call; method, mac and
    // auth come from the call's own record, and recorded tells the processor the record is
    // written.
    auto const finish = [&](EResult result, std::string reason) {
        STConsoleCallRecord done = m_state->startRecord();
        done.method = record.method;
        done.mac = std::move(record.mac);
        done.auth = record.auth;
        done.result = result;
        done.reason = std::move(reason);
        m_state->recorded = true;
        if (m_trail) m_trail->call(done);
    };
    try {
        EResult const result = body();
        finish(result, std::string());
    } catch (const apache::thrift::TApplicationException& e) {
        bool const stopping = std::string_view(e.what()) == kStoppingText;
        finish(stopping ? EResult::Stopping : EResult::Failed, e.what());
        // Rethrown so the service still answers the console with the exception.
        throw;
    } catch (const std::exception& e) {
        finish(EResult::Failed, e.what());
        throw;
    }
}

void notifyServiceConnection::notifyPolicy() {
    STConsoleCallRecord record;
    record.method = EMethod::NotifyPolicy;
    traced(std::move(record), [&] {
        m_handler->notifyPolicy();
        return EResult::Ok;
    });
}

void notifyServiceConnection::getDeviceHostInfo(STHostInfo& result, const std::string& mac) {
    STConsoleCallRecord record;
    record.method = EMethod::GetDeviceHostInfo;
    record.mac = mac;
    traced(std::move(record),
           [&] { return m_handler->hostInfo(result, mac) ? EResult::Ok : EResult::NoAnswer; });
}

ERpcReturnValue::type notifyServiceConnection::authDevice(const std::string& mac, const bool auth) {
    STConsoleCallRecord record;
    record.method = EMethod::AuthDevice;
    record.mac = mac;
    record.auth = auth;
    // The initial value is never returned on failure, since traced rethrows before the return.
    ERpcReturnValue::type answer = ERpcReturnValue::rpcRet_succeed;
    traced(std::move(record), [&] {
        answer = m_handler->authDevice(mac, auth);
        switch (answer) {
            case ERpcReturnValue::rpcRet_succeed:
                return EResult::Succeed;
            case ERpcReturnValue::rpcRet_authFailed:
                return EResult::AuthFailed;
            case ERpcReturnValue::rpcRet_cancelAuthFailed:
                return EResult::CancelAuthFailed;
        }
        // Any return value other than the three above is recorded as Failed.
        return EResult::Failed;
    });
    return answer;
}
