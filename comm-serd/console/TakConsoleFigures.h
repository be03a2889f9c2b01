#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "comm-serd/base/TakMetrics.h"

// The console's calls: how long each took, by method, from its arrival to its reply (waiting
// for its turn included).
struct TakConsoleFigures {
    enum class EMethod : size_t { NotifyPolicy, GetDeviceHostInfo, AuthDevice, kCount };

    std::array<TakMetrics::Histogram, size_t(EMethod::kCount)> callDuration;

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
