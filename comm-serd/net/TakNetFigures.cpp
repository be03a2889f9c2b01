#include "comm-serd/net/TakNetFigures.h"

namespace {
// Declared when the program starts, so that /metrics shows them before the first byte.
[[maybe_unused]] const bool kDeclared = (TakNetFigures::instance(), true);
}  // namespace

TakNetFigures& TakNetFigures::instance() {
    // Never destroyed: the threads that count may outlive every other static.
    static TakNetFigures& figures = *new TakNetFigures;
    return figures;
}

TakNetFigures::TakNetFigures() {
    TakMetrics::instance().declare(TakMetrics::kRankNet, [this](TakMetricsText& out) {
        out.counter("commserd_bytes_total", "Bytes received from and sent to agents.",
                    bytesIn.get(), {{"direction", "in"}});
        out.counter("commserd_bytes_total", "Bytes received from and sent to agents.",
                    bytesOut.get(), {{"direction", "out"}});
    });
}
