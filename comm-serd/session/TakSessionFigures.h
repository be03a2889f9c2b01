#pragma once

#include "comm-serd/base/TakMetrics.h"

// The session layer's figures: agent sessions and their key exchanges, frames, the memory of
// incomplete frames, policy passes and host queries.
struct TakSessionFigures {
    using Counter = TakMetrics::Counter;
    using Gauge = TakMetrics::Gauge;

    static TakSessionFigures& instance();

    Gauge sessionsConnected;     // agent connections in the registry
    Gauge sessionsKeyExchanged;  // ... whose key exchange is done
    Counter connectionsAccepted;
    Counter handshakes;  // key exchanges completed
    Counter handshakeTimeouts;
    Counter handshakeBadAnswers;  // key answers that could not be taken
    Counter keyOffersFailed;      // key offers that could not be made (the server key)
    Counter framesIn;
    Counter framesOut;
    Counter framesTooLarge;
    Counter framesUndecryptable;
    Counter framesTimedOut;      // not complete [Limits] FrameSeconds after their header
    Gauge partialFrameBytes;     // memory held by incomplete frames, all sessions
    Gauge partialFramesPaused;   // sessions paused for [Limits] MaxPartialFrameBytes
    Counter partialFramePauses;  // times a session was paused for it

    Counter policyPasses;
    Counter policyPassesMerged;   // requests that joined a pass already asked for
    Counter policyRowsSent;       // sent to at least one session
    Counter policyRowsNoSession;  // the group's hosts have no session here: handed out unsent
    Counter policyRowsNoHost;     // no host in the group: left pending
    Counter policyRowsInvalid;    // NULL fields or an invalid dataType
    Counter policyErrorsRefused;  // errors that answered no policy pushed to that session
    Counter hostQueries;
    Counter hostQueryTimeouts;

private:
    TakSessionFigures();
    void renderSessions(TakMetricsText& out) const;
    void renderFrames(TakMetricsText& out) const;
    void renderPolicies(TakMetricsText& out) const;
};
