#include "comm-serd/console/TakConsoleFigures.h"

namespace {
// Declared when the program starts, so that /metrics shows them before the first call.
[[maybe_unused]] const bool kDeclared = (TakConsoleFigures::instance(), true);
}  // namespace

TakConsoleFigures& TakConsoleFigures::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakConsoleFigures& figures = *new TakConsoleFigures;
    return figures;
}

TakConsoleFigures::TakConsoleFigures() {
    TakMetrics::instance().declare(TakMetrics::kRankConsole, [this](TakMetricsText& out) {
        static const char* const kNames[] = {"notifyPolicy", "getDeviceHostInfo", "authDevice"};
        static_assert(std::size(kNames) == size_t(EMethod::kCount));
        for (size_t m = 0; m < callDuration.size(); ++m) {
            callDuration[m].render(out, "commserd_console_call_duration_seconds",
                                   "Console calls, from their arrival to their reply, by method.",
                                   {{"method", kNames[m]}});
        }
        out.counter("commserd_console_tls_accepted_total",
                    "TLS handshakes on the console port completed with a trusted client "
                    "certificate.",
                    tlsAccepted.get());
        for (size_t r = 0; r < tlsRefused.size(); ++r) {
            out.counter("commserd_console_tls_refused_total",
                        "TLS handshakes on the console port refused, by reason.",
                        tlsRefused[r].get(),
                        {{"reason", tlsRefusalName(static_cast<ETlsRefusal>(r))}});
        }
    });
}

const char* TakConsoleFigures::tlsRefusalName(ETlsRefusal reason) {
    static const char* const kNames[] = {
        "not_tls", "no_certificate", "untrusted_certificate", "expired_certificate",
        "timeout", "failed"};
    static_assert(std::size(kNames) == size_t(ETlsRefusal::kCount));
    return kNames[static_cast<size_t>(reason)];
}

TakConsoleFigures::CallTimer::~CallTimer() {
    auto const took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - m_start);
    instance().callDuration[static_cast<size_t>(m_method)].observe(
        static_cast<uint64_t>(took.count()));
}
