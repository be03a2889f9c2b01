#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "comm-serd/base/TakMetrics.h"

// The console's figures: its calls by method and result, how long each took, the connections
// refused at the accept, and the audit trail's failed writes.
struct TakConsoleFigures {
    enum class EMethod : size_t { NotifyPolicy, GetDeviceHostInfo, AuthDevice, kCount };
    // What a call came to. A method has only some of them (see kResultsOf in the .cpp).
    enum class EResult : size_t {
        Ok,                // notifyPolicy and getDeviceHostInfo answered (figures or not)
        NoAnswer,          // getDeviceHostInfo: no agent answered, the shares are unknown
        Succeed,           // authDevice: rpcRet_succeed
        AuthFailed,        // authDevice: rpcRet_authFailed
        CancelAuthFailed,  // authDevice: rpcRet_cancelAuthFailed
        Stopping,          // answered with an exception: the daemon is stopping
        Failed,            // answered with another exception
        Refused,           // not carried out: unreadable, too long, not complete in time
        kCount
    };
    // Why a connection was closed at its accept.
    enum class ERefusal : size_t { AllowFrom, MaxConnections, kCount };

    // Names as /metrics and the audit trail write them.
    static std::string_view methodName(EMethod method);
    static std::string_view resultName(EResult result);
    static std::string_view refusalName(ERefusal refusal);

    std::array<TakMetrics::Histogram, size_t(EMethod::kCount)> callDuration;
    // By method (plus one for calls of no method the service has) and result.
    std::array<std::array<TakMetrics::Counter, size_t(EResult::kCount)>,
               size_t(EMethod::kCount) + 1>
        calls;
    std::array<TakMetrics::Counter, size_t(ERefusal::kCount)> connectionsRefused;
    TakMetrics::Counter auditWriteFailures;

    // Why a TLS handshake on the console port was refused (with [Rpc] TlsCert set).
    enum class ETlsRefusal : size_t {
        NotTls,                // the first bytes were no TLS handshake (a plain Thrift client)
        NoCertificate,         // the console showed no client certificate
        UntrustedCertificate,  // its certificate does not chain to [Rpc] TlsClientCa
        ExpiredCertificate,    // its certificate is out of its validity period
        Timeout,               // the handshake was not done within [Rpc] CallTimeoutSeconds
        Failed,                // anything else: no common version or cipher, a broken message
        kCount
    };
    static const char* tlsRefusalName(ETlsRefusal reason);
    std::array<TakMetrics::Counter, size_t(ETlsRefusal::kCount)> tlsRefused;
    // TLS handshakes completed with a good client certificate.
    TakMetrics::Counter tlsAccepted;

    // Console calls passed on to the node that holds the device (in a cluster), by method
    // (getDeviceHostInfo, authDevice) and by what the hop came to.
    enum class EForward : size_t {
        Ok,       // the other node answered
        Timeout,  // it did not answer within the call's time
        Failed,   // no connection, a refused handshake, or an exception
        kCount
    };
    static std::string_view forwardName(EForward result);
    std::array<std::array<TakMetrics::Counter, size_t(EForward::kCount)>, 2> forwarded;
    // The row of forwarded for a method: 0 for getDeviceHostInfo, 1 for authDevice.
    static size_t forwardedRow(EMethod method) { return method == EMethod::AuthDevice ? 1 : 0; }

    static TakConsoleFigures& instance();

    // Observes the time from its construction to its end as one call of method.
    class CallTimer {
    public:
        explicit CallTimer(EMethod method) : m_method(method) {}
        ~CallTimer();
        CallTimer(const CallTimer&) = delete;
        CallTimer& operator=(const CallTimer&) = delete;

    private:
        const EMethod m_method;
        const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    };

private:
    TakConsoleFigures();
};
