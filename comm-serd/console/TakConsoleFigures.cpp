/*
 * Keeps the console's counters in one process-wide object that is made on first use and never
 * freed. Its constructor registers a render callback with TakMetrics, which walks the arrays and
 * prints each counter with its labels. Counting code indexes the arrays by the enums, and the name
 * functions turn enum values into label text. Each static_assert ties a name table to its enum's
 * kCount, so adding a value without a name fails to compile.
 */
#include "comm-serd/console/TakConsoleFigures.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace {
// Declared when the program starts, so that /metrics shows them before the first call.
[[maybe_unused]] const bool kDeclared = (TakConsoleFigures::instance(), true);

using EResult = TakConsoleFigures::EResult;

// The results each method can come to, in the order printed; the last row is for calls of no
// method the service has.
const std::initializer_list<EResult> kResultsOf[] = {
    {EResult::Ok, EResult::Stopping, EResult::Failed, EResult::Refused},
    {EResult::Ok, EResult::NoAnswer, EResult::Stopping, EResult::Failed, EResult::Refused},
    {EResult::Succeed, EResult::AuthFailed, EResult::CancelAuthFailed, EResult::Stopping,
     EResult::Failed, EResult::Refused},
    {EResult::Refused},
};
}  // namespace

std::string_view TakConsoleFigures::methodName(EMethod method) {
    static constexpr std::string_view kNames[] = {"notifyPolicy", "getDeviceHostInfo", "authDevice",
                                                  "unknown"};
    static_assert(std::size(kNames) == size_t(EMethod::kCount) + 1);
    // std::min clamps any value at or past kCount to "unknown". EMethod::kCount, the extra row of
    // calls, therefore prints as "unknown".
    return kNames[std::min(static_cast<size_t>(method), size_t(EMethod::kCount))];
}

std::string_view TakConsoleFigures::resultName(EResult result) {
    static constexpr std::string_view kNames[] = {"ok",         "no_answer",        "succeed",
                                                  "authFailed", "cancelAuthFailed", "stopping",
                                                  "failed",     "refused"};
    static_assert(std::size(kNames) == size_t(EResult::kCount));
    // There is no clamp here, so result must be below EResult::kCount.
    return kNames[static_cast<size_t>(result)];
}

std::string_view TakConsoleFigures::refusalName(ERefusal refusal) {
    static constexpr std::string_view kNames[] = {"allow_from", "max_connections"};
    static_assert(std::size(kNames) == size_t(ERefusal::kCount));
    return kNames[static_cast<size_t>(refusal)];
}

TakConsoleFigures& TakConsoleFigures::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakConsoleFigures& figures = *new TakConsoleFigures;
    return figures;
}

TakConsoleFigures::TakConsoleFigures() {
    // kResultsOf must have one list per row of calls, the methods plus the unknown row, or the
    // loop below would read past it.
    static_assert(std::size(kResultsOf) == size_t(EMethod::kCount) + 1);
    TakMetrics::instance().declare(TakMetrics::kRankConsole, [this](TakMetricsText& out) {
        // Only the results listed in kResultsOf[m] are printed, so counters a method cannot reach
        // are never shown. The last row prints only "refused", under method "unknown".
        for (size_t m = 0; m < calls.size(); ++m) {
            for (EResult r : kResultsOf[m]) {
                out.counter("commserd_console_calls_total",
                            "Console calls, by method and by what they came to.",
                            calls[m][size_t(r)].get(),
                            {{"method", std::string(methodName(EMethod(m)))},
                             {"result", std::string(resultName(r))}});
            }
        }
        // callDuration has no unknown row, so only real methods get a histogram.
        for (size_t m = 0; m < callDuration.size(); ++m) {
            callDuration[m].render(out, "commserd_console_call_duration_seconds",
                                   "Console calls, from their arrival to their reply, by method.",
                                   {{"method", std::string(methodName(EMethod(m)))}});
        }
        for (size_t r = 0; r < connectionsRefused.size(); ++r) {
            out.counter("commserd_console_connections_refused_total",
                        "Console connections closed at their accept, by why.",
                        connectionsRefused[r].get(),
                        {{"reason", std::string(refusalName(ERefusal(r)))}});
        }
        out.counter("commserd_console_audit_write_failures_total",
                    "Lines of the console's audit trail that could not be written to its file.",
                    auditWriteFailures.get());
        out.counter("commserd_console_tls_accepted_total",
                    "TLS handshakes on the console port completed with a trusted client "
                    "certificate.",
                    tlsAccepted.get());
        for (size_t m = 0; m < forwarded.size(); ++m) {
            // forwarded's two rows are labelled here by hand: 0 for getDeviceHostInfo and 1 for
            // authDevice, the same mapping as forwardedRow.
            EMethod const method = m == 0 ? EMethod::GetDeviceHostInfo : EMethod::AuthDevice;
            for (size_t r = 0; r < forwarded[m].size(); ++r) {
                out.counter("commserd_console_forwarded_total",
                            "Console calls passed on to the cluster node that holds the device, "
                            "by method and by what the hop came to.",
                            forwarded[m][r].get(),
                            {{"method", std::string(methodName(method))},
                             {"result", std::string(forwardName(EForward(r)))}});
            }
        }
        for (size_t r = 0; r < tlsRefused.size(); ++r) {
            // tlsRefusalName already returns a C string, so it goes into the label without a
            // string_view conversion.
            out.counter("commserd_console_tls_refused_total",
                        "TLS handshakes on the console port refused, by reason.",
                        tlsRefused[r].get(),
                        {{"reason", tlsRefusalName(static_cast<ETlsRefusal>(r))}});
        }
    });
}

std::string_view TakConsoleFigures::forwardName(EForward result) {
    static constexpr std::string_view kNames[] = {"ok", "timeout", "failed"};
    static_assert(std::size(kNames) == size_t(EForward::kCount));
    return kNames[static_cast<size_t>(result)];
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
    // The time since construction is observed in whole microseconds; for example, 2.5 ms is
    // recorded as 2500. The destructor also runs during stack unwinding, so a call that throws is
    // timed too. m_method must be below kCount, since callDuration has no unknown row.
    instance().callDuration[static_cast<size_t>(m_method)].observe(
        static_cast<uint64_t>(took.count()));
}
