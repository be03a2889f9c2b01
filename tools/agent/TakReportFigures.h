#pragma once

#include <string>
#include <vector>

// How the load generator and the benchmarks print their figures.
namespace TakReportFigures {

// The value at fraction p of sorted samples (nearest rank); 0 without samples.
double percentile(const std::vector<double>& sorted, double p);
// value with the given number of decimals.
std::string fixed(double value, int decimals);

}  // namespace TakReportFigures
