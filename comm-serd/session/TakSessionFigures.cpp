/*
 * Declares the session layer's figures with the metrics registry and writes them out when /metrics
 * is rendered. The single TakSessionFigures is made on first use and never destroyed. Its
 * constructor hands TakMetrics three renderers, one per rank: sessions, frames and policies. Each
 * renderer writes its counters and gauges as series that share a family name and help text and
 * differ by label. The registered-sessions gauge and the count of policy errors come from
 * TakBsFigures instead. The two name tables follow their enums' order, and static_asserts keep
 * each table as long as its enum's kCount.
 */
#include "comm-serd/session/TakSessionFigures.h"

#include <iterator>

#include "comm-serd/business/TakBsFigures.h"

namespace {
// Declared when the program starts, so that /metrics shows them before the first agent.
[[maybe_unused]] const bool kDeclared = (TakSessionFigures::instance(), true);
}  // namespace

// The reason's numeric value indexes kNames directly, so the names must stay in the enum's order.
// For example, ESessionClose::Refused is 7 and gives kNames[7], "refused". A value at or past
// kCount, made by casting some other number, gives "-".
const char* sessionCloseName(ESessionClose reason) {
    static const char* const kNames[] = {
        "peer_closed",       "keepalive",     "connection_failed", "output_over_limit",
        "handshake_timeout", "frame_timeout", "frame_too_large",   "refused",
        "revoked",           "server_stop"};
    // Adding a reason to the enum without adding its name here stops the build.
    static_assert(std::size(kNames) == size_t(ESessionClose::kCount));
    size_t const i = static_cast<size_t>(reason);
    return i < std::size(kNames) ? kNames[i] : "-";
}

// The first call is made during static initialisation through kDeclared, so the renderers are
// declared before any session counts anything.
TakSessionFigures& TakSessionFigures::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakSessionFigures& figures = *new TakSessionFigures;
    return figures;
}

// The renderers capture this. That holds for the program's whole life because the instance is
// never destroyed.
TakSessionFigures::TakSessionFigures() {
    TakMetrics& metrics = TakMetrics::instance();
    metrics.declare(TakMetrics::kRankSessions,
                    [this](TakMetricsText& out) { renderSessions(out); });
    metrics.declare(TakMetrics::kRankFrames, [this](TakMetricsText& out) { renderFrames(out); });
    metrics.declare(TakMetrics::kRankPolicies,
                    [this](TakMetricsText& out) { renderPolicies(out); });
}

// connected, key_exchanged and registered are three series of one gauge family, told apart by
// their state label.
void TakSessionFigures::renderSessions(TakMetricsText& out) const {
    const char* const sessionsHelp = "Agent sessions now, by how far they got.";
    out.gauge("commserd_sessions", sessionsHelp, sessionsConnected.get(), {{"state", "connected"}});
    out.gauge("commserd_sessions", sessionsHelp, sessionsKeyExchanged.get(),
              {{"state", "key_exchanged"}});
    // Registration is the business layer's: it admits the device.
    out.gauge("commserd_sessions", sessionsHelp, TakBsFigures::instance().sessionsRegistered.get(),
              {{"state", "registered"}});
    out.counter("commserd_connections_total", "Agent connections accepted.",
                connectionsAccepted.get());
    out.counter("commserd_handshakes_total", "Key exchanges completed.", handshakes.get());
    // The histogram writes its own series under the name given here.
    handshakeDuration.render(out, "commserd_handshake_duration_seconds",
                             "Time from an agent's connection to its completed key exchange.");
    const char* const pendingHelp =
        "Connections without a completed key exchange: waiting for a key offer, or holding one.";
    out.gauge("commserd_handshakes_pending", pendingHelp, handshakesWaiting.get(),
              {{"state", "waiting"}});
    out.gauge("commserd_handshakes_pending", pendingHelp, handshakesInFlight.get(),
              {{"state", "in_flight"}});
    out.gauge("commserd_key_offers_stocked", "Key offers made ahead and ready.",
              keyOffersStocked.get());
    const char* const offersHelp = "Key offers handed out: made ahead, or made for the connection.";
    out.counter("commserd_key_offers_total", offersHelp, keyOffersAhead.get(), {{"made", "ahead"}});
    out.counter("commserd_key_offers_total", offersHelp, keyOffersOnDemand.get(),
                {{"made", "on_demand"}});
    // These names are indexed by EHandshakeFailure's value, so they must keep the enum's order.
    static const char* const kFailureNames[] = {"timeout", "bad_answer", "no_key_offer",
                                                "malformed", "peer_gone"};
    static_assert(std::size(kFailureNames) == size_t(EHandshakeFailure::kCount));
    // handshakeFailures has kCount entries, the same number as kFailureNames, so r is always a
    // valid index into both.
    for (size_t r = 0; r < handshakeFailures.size(); ++r) {
        out.counter("commserd_handshake_failures_total",
                    "Sessions that ended without a key exchange, by the first cause seen.",
                    handshakeFailures[r].get(), {{"reason", kFailureNames[r]}});
    }
    // Each index is cast back to ESessionClose so that the label uses the same name the log shows.
    for (size_t r = 0; r < closes.size(); ++r) {
        out.counter("commserd_session_closes_total", "Agent sessions that ended, by reason.",
                    closes[r].get(), {{"reason", sessionCloseName(ESessionClose(r))}});
    }
    out.counter("commserd_frames_total", "Frames received from and sent to agents.", framesIn.get(),
                {{"direction", "in"}});
    out.counter("commserd_frames_total", "Frames received from and sent to agents.",
                framesOut.get(), {{"direction", "out"}});
}

// The figures for refused frames and for the memory held by incomplete frames.
void TakSessionFigures::renderFrames(TakMetricsText& out) const {
    const char* const refusedHelp = "Frames from agents that were refused, by reason.";
    out.counter("commserd_frames_refused_total", refusedHelp, framesTooLarge.get(),
                {{"reason", "too_large"}});
    out.counter("commserd_frames_refused_total", refusedHelp, framesUndecryptable.get(),
                {{"reason", "undecryptable"}});
    out.counter("commserd_frames_refused_total", refusedHelp, framesTimedOut.get(),
                {{"reason", "timeout"}});
    out.gauge("commserd_partial_frame_bytes",
              "Memory held by frames whose body has not arrived in full, all sessions.",
              partialFrameBytes.get());
    out.gauge("commserd_partial_frame_paused_sessions",
              "Sessions whose reading is paused because incomplete frames are at [Limits] "
              "MaxPartialFrameBytes.",
              partialFramesPaused.get());
    out.counter("commserd_partial_frame_pauses_total",
                "Times a session's reading was paused for [Limits] MaxPartialFrameBytes.",
                partialFramePauses.get());
}

// The figures for policy passes, their pending rows and host queries.
void TakSessionFigures::renderPolicies(TakMetricsText& out) const {
    out.counter("commserd_policy_passes_total", "Policy passes (console notifyPolicy calls).",
                policyPasses.get());
    out.counter("commserd_policy_passes_merged_total",
                "Policy pass requests (console notifyPolicy calls) that joined a pass already "
                "asked for and not yet started.",
                policyPassesMerged.get());
    out.counter("commserd_policy_passes_for_nodes_total",
                "Policy passes asked for by a console call at another node of the cluster.",
                policyPassesForNodes.get());
    const char* const rowsHelp = "Pending policy rows a pass handled, by outcome.";
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsSent.get(),
                {{"outcome", "sent"}});
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsNoSession.get(),
                {{"outcome", "no_session"}});
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsNoHost.get(),
                {{"outcome", "no_host"}});
    out.counter("commserd_policy_rows_total", rowsHelp, policyRowsInvalid.get(),
                {{"outcome", "invalid"}});
    // The errors come back through the business layer, which records them on the row.
    out.counter("commserd_policy_agent_errors_total", "Errors agents reported for pushed policies.",
                TakBsFigures::instance().policyAgentErrors.get());
    out.counter(
        "commserd_policy_errors_refused_total",
        "Policy errors from agents dropped: they answered no policy pushed to that session.",
        policyErrorsRefused.get());
    out.counter("commserd_host_queries_total", "Host queries (console getDeviceHostInfo).",
                hostQueries.get());
    out.counter("commserd_host_query_timeouts_total",
                "Host queries that got no answer within one second.", hostQueryTimeouts.get());
}
