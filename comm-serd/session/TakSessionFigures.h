#pragma once

#include <array>
#include <cstddef>

#include "comm-serd/base/TakMetrics.h"

// Why an agent's session ended (commserd_session_closes_total{reason}).
enum class ESessionClose : size_t {
    PeerClosed,        // the agent closed or reset the connection
    Keepalive,         // TCP keepalive found the agent gone
    ConnectionFailed,  // any other error of the connection
    OutputOverLimit,   // the agent did not take what was sent to it
    HandshakeTimeout,  // no key exchange within [Limits] HandshakeSeconds
    FrameTimeout,      // a frame not complete within [Limits] FrameSeconds
    FrameTooLarge,     // a frame announced beyond [Limits] MaxFrameBytes
    Refused,           // its registration was refused (revoked, device limit, new devices rate)
    Revoked,           // the console revoked its device
    ServerStop,        // the daemon stopped
    kCount
};

// The reason's name, as /metrics and the log show it ("peer_closed").
const char* sessionCloseName(ESessionClose reason);

// Why a key exchange failed (commserd_handshake_failures_total{reason}); one per session that
// ended without one.
enum class EHandshakeFailure : size_t {
    Timeout,     // no answer within [Limits] HandshakeSeconds
    BadAnswer,   // an answer that did not decrypt with the offered key (a wrong key)
    NoKeyOffer,  // the server key could not make an offer
    Malformed,   // an answer that is not a key answer, or a frame too large
    PeerGone,    // the agent left before answering (one that cannot verify the offer does)
    kCount
};

// The session layer's figures: agent sessions and their key exchanges, frames, the memory of
// incomplete frames, policy passes and host queries.
struct TakSessionFigures {
    using Counter = TakMetrics::Counter;
    using Gauge = TakMetrics::Gauge;

    static TakSessionFigures& instance();

    Gauge sessionsConnected;     // agent connections in the registry
    Gauge sessionsKeyExchanged;  // ... whose key exchange is done
    Counter connectionsAccepted;
    Counter handshakes;                       // key exchanges completed
    TakMetrics::Histogram handshakeDuration;  // accept to key exchange
    Gauge handshakesWaiting;    // connections waiting for a place to get their key offer
    Gauge handshakesInFlight;   // connections holding an offer, exchange not completed
    Gauge keyOffersStocked;     // offers made ahead and ready
    Counter keyOffersAhead;     // handed out from the stock
    Counter keyOffersOnDemand;  // made for the connection (the stock was empty or stale)
    std::array<Counter, size_t(EHandshakeFailure::kCount)> handshakeFailures;
    std::array<Counter, size_t(ESessionClose::kCount)> closes;
    Counter framesIn;
    Counter framesOut;
    Counter framesTooLarge;
    Counter framesUndecryptable;
    Counter framesTimedOut;      // not complete [Limits] FrameSeconds after their header
    Gauge partialFrameBytes;     // memory held by incomplete frames, all sessions
    Gauge partialFramesPaused;   // sessions paused for [Limits] MaxPartialFrameBytes
    Counter partialFramePauses;  // times a session was paused for it

    Counter policyPasses;
    Counter policyPassesMerged;    // requests that joined a pass already asked for
    Counter policyPassesForNodes;  // passes asked for by another node's console call
    Counter policyRowsSent;        // sent to at least one session
    Counter policyRowsNoSession;   // the group's hosts have no session here: handed out unsent
    Counter policyRowsNoHost;      // no host in the group: left pending
    Counter policyRowsInvalid;     // NULL fields or an invalid dataType
    Counter policyErrorsRefused;   // errors that answered no policy pushed to that session
    Counter hostQueries;
    Counter hostQueryTimeouts;

private:
    TakSessionFigures();
    void renderSessions(TakMetricsText& out) const;
    void renderFrames(TakMetricsText& out) const;
    void renderPolicies(TakMetricsText& out) const;
};
