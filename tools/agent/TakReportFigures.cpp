/*
 * Number helpers for the reports: nearest-rank percentiles over samples the caller has already
 * sorted, and fixed-decimal text through snprintf.
 */
#include "TakReportFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace TakReportFigures {

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // rank is ceil(p*n), clamped to 1..n, then made 0-based. For example, n=10 and p=0.9 give rank
    // 9, which is index 8. p=0 gives the first sample, and p above 1 gives the last.
    auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace TakReportFigures
