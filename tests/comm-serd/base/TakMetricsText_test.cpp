/*
 * Tests the builder of the Prometheus text format. counter and gauge samples may be added in any
 * order, and text() groups each family under one HELP and TYPE, in the order families first
 * appear. Histograms write cumulative buckets, _sum and _count into the same builder.
 */
#include "comm-serd/base/TakMetricsText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "comm-serd/base/TakMetrics.h"

TEST(TakMetricsTextTest, FamiliesKeepTheirSamplesTogetherUnderOneHelpAndType) {
    TakMetricsText out;
    // The second a_total sample comes after b, yet is written under a_total's header. Labels keep
    // the order they were given in.
    out.counter("a_total", "First.", 1, {{"table", "x"}});
    out.gauge("b", "Second.", -2);
    out.counter("a_total", "First.", 3, {{"table", "y"}, {"reason", "too_large"}});
    EXPECT_EQ(out.text(),
              "# HELP a_total First.\n"
              "# TYPE a_total counter\n"
              "a_total{table=\"x\"} 1\n"
              "a_total{table=\"y\",reason=\"too_large\"} 3\n"
              "# HELP b Second.\n"
              "# TYPE b gauge\n"
              "b -2\n");
}

TEST(TakMetricsTextTest, LabelValuesAndHelpAreEscaped) {
    TakMetricsText out;
    // Backslash and newline are escaped in help text. A label value also has its double quote
    // escaped.
    out.gauge("g", "Line one\\two\nthree.", 18446744073709551LL, {{"v", "a\"b\\c\nd"}});
    EXPECT_EQ(out.text(),
              "# HELP g Line one\\\\two\\nthree.\n"
              "# TYPE g gauge\n"
              "g{v=\"a\\\"b\\\\c\\nd\"} 18446744073709551\n");
    EXPECT_EQ(TakMetricsText::escapeLabelValue("plain"), "plain");
}

TEST(TakMetricsTextTest, EmptyBuilderWritesNothing) { EXPECT_EQ(TakMetricsText().text(), ""); }

// Buckets count the observations up to their bound, cumulatively, the last one open: a time
// histogram in seconds, a histogram of counts as plain numbers.
TEST(TakMetricsTextTest, HistogramsWriteCumulativeBucketsOfTimesOrOfCounts) {
    TakMetrics::Histogram times;
    // Microseconds are written as seconds. 100 falls in 0.0001, 101 in 0.00025, and 3000000 only
    // in +Inf. The sum, 3000201, is written as 3.000201.
    for (uint64_t micros : {100, 101, 3000000}) times.observe(micros);
    TakMetrics::CountHistogram counts;
    // The cumulative counts are le 1: 1, le 2: 2, le 5: 4 (3 and 5), le 500: 6, and +Inf: 7. The
    // sum is 1511.
    for (uint64_t n : {1, 2, 3, 5, 499, 500, 501}) counts.observe(n);
    TakMetricsText out;
    times.render(out, "t_seconds", "Times.", {{"db", "x"}});
    counts.render(out, "n", "Counts.");
    std::string const text = out.text();
    for (const char* line : {
             "# TYPE t_seconds histogram\n",
             "t_seconds_bucket{db=\"x\",le=\"0.0001\"} 1\n",
             "t_seconds_bucket{db=\"x\",le=\"0.00025\"} 2\n",
             "t_seconds_bucket{db=\"x\",le=\"2.5\"} 2\n",
             "t_seconds_bucket{db=\"x\",le=\"+Inf\"} 3\n",
             "t_seconds_sum{db=\"x\"} 3.000201\n",
             "t_seconds_count{db=\"x\"} 3\n",
             "# TYPE n histogram\n",
             "n_bucket{le=\"1\"} 1\n",
             "n_bucket{le=\"2\"} 2\n",
             "n_bucket{le=\"5\"} 4\n",
             "n_bucket{le=\"10\"} 4\n",
             "n_bucket{le=\"500\"} 6\n",
             "n_bucket{le=\"+Inf\"} 7\n",
             "n_sum 1511\n",
             "n_count 7\n",
         }) {
        // Each line is found by search, so buckets not listed are not checked.
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    }
}
