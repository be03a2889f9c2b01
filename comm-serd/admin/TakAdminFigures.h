#pragma once

#include "comm-serd/base/TakMetrics.h"

// The admin endpoint's own figures.
struct TakAdminFigures {
    TakMetrics::Gauge connections;           // connections being served now
    TakMetrics::Counter connectionsRefused;  // closed at once: their address had the most it may
    TakMetrics::Counter requestsExpired;     // cut at their deadline

    static TakAdminFigures& instance();

private:
    TakAdminFigures();
};
