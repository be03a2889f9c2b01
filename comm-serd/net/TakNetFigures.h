#pragma once

#include "comm-serd/base/TakMetrics.h"

// The network layer's figures: the bytes its channels move (commserd_bytes_total).
struct TakNetFigures {
    TakMetrics::Counter bytesIn;
    TakMetrics::Counter bytesOut;

    static TakNetFigures& instance();

private:
    TakNetFigures();
};
