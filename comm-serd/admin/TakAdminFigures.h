#pragma once

#include "comm-serd/base/TakMetrics.h"

// The admin endpoint's own figures.
struct TakAdminFigures {
    TakMetrics::Gauge connections;           // connections being served now
    TakMetrics::Counter connectionsRefused;  // closed at once: their address had the most it may
    TakMetrics::Counter requestsExpired;     // cut at their deadline
    // Answered 401 for want of the bearer token of [Admin] TokenFile: none sent, or a wrong one.
    TakMetrics::Counter refusedNoToken;
    TakMetrics::Counter refusedBadToken;

    static TakAdminFigures& instance();

private:
    TakAdminFigures();
};
