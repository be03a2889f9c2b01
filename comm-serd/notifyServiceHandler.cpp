#include "comm-serd/notifyServiceHandler.h"

#include <thrift/TApplicationException.h>

#include <exception>

#include "Tak.HostInfo.pb.h"
#include "comm-serd/console/TakRpcConnection.h"
#include "common/TakLockGuard.h"
#include "log/TakNanolog.h"
#include "log/TakPeerText.h"

using tak::rpc::notify::ERpcReturnValue;
using tak::rpc::notify::STHostInfo;
using EMethod = TakConsoleFigures::EMethod;
using EResult = TakConsoleFigures::EResult;

namespace {
constexpr const char* kStoppingText = "comm-serd is stopping";
}  // namespace

notifyServiceHandler::notifyServiceHandler(std::weak_ptr<ITakSessionManager> sessionManager)
    : m_sessionManager(std::move(sessionManager)) {}

void notifyServiceHandler::stop() { m_stopping.store(true); }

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
    if (auto manager = m_sessionManager.lock()) manager->policyNotify();
}

void notifyServiceHandler::getDeviceHostInfo(STHostInfo& result, const std::string& mac) {
    (void)hostInfo(result, mac);
}

bool notifyServiceHandler::hostInfo(STHostInfo& result, const std::string& mac) {
    TakConsoleFigures::CallTimer timer(EMethod::GetDeviceHostInfo);
    TakLockGuard lock(m_callMutex);  // the call's turn
    throwIfStopping();
    result.fCpuUse = 0;
    result.fMemoryUse = 0;
    result.fDiskUse = 0;
    Tak::HostInfo::ResourceInfoAsr figures;
    if (auto manager = m_sessionManager.lock()) (void)manager->synGetHostInfo(mac, figures);
    // No answer leaves the figures at 0, so the shares are 0/0: NaN tells the console "unknown".
    result.fCpuUse = static_cast<double>(figures.ncpurate());
    result.fMemoryUse =
        static_cast<double>(figures.nfreemem()) / static_cast<double>(figures.ntotalmem());
    result.fDiskUse =
        static_cast<double>(figures.nfreedisk()) / static_cast<double>(figures.ntotaldisk());
    // The query leaves the figures empty when no agent answers within its second.
    return figures.ByteSizeLong() != 0;
}

ERpcReturnValue::type notifyServiceHandler::authDevice(const std::string& mac, const bool auth) {
    TakConsoleFigures::CallTimer timer(EMethod::AuthDevice);
    TakLockGuard lock(m_callMutex);  // the call's turn
    throwIfStopping();
    TAK_LOG_DEBUG("authDevice:" << TakPeerText(mac) << static_cast<int32_t>(auth ? 1 : 0));
    bool ok = false;
    if (auto manager = m_sessionManager.lock()) ok = manager->hostAuth(mac, auth);
    if (ok) return ERpcReturnValue::rpcRet_succeed;
    return auth ? ERpcReturnValue::rpcRet_authFailed : ERpcReturnValue::rpcRet_cancelAuthFailed;
}

STConsoleCallRecord STConsoleConnectionState::startRecord() const {
    STConsoleCallRecord record;
    record.peer = peer;
    record.method = method;
    auto const now = std::chrono::steady_clock::now();
    auto const open = connection.lock();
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
        return EResult::Failed;
    });
    return answer;
}
