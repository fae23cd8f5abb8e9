/*
 * Checks the percentile choice and the text formatting on small inputs with results worked out by
 * hand.
 */
#include "bench/stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nerix::bench {
namespace {

TEST(LatencyOfTest, MedianAndP99AreNearestRanksPerCall) {
    std::vector<int64_t> samples;
    // The values are 10 to 2000 in steps of 10, so the sample at rank k is 10 * k.
    for (int64_t i = 200; i >= 1; --i) {
        samples.push_back(i * 10);  // unsorted on purpose
    }
    const Latency one = latencyOf(samples, 1);
    EXPECT_DOUBLE_EQ(one.median, 1000);  // rank 100 of 200
    EXPECT_DOUBLE_EQ(one.p99, 1980);     // rank 198 of 200
    // Same ranks, but each sample now covers ten calls: 1000 / 10 and 1980 / 10.
    const Latency batched = latencyOf(samples, 10);
    EXPECT_DOUBLE_EQ(batched.median, 100);
    EXPECT_DOUBLE_EQ(batched.p99, 198);
}

TEST(LatencyOfTest, SmallAndEmptySampleSets) {
    EXPECT_DOUBLE_EQ(latencyOf({7}, 1).median, 7);
    EXPECT_DOUBLE_EQ(latencyOf({7}, 1).p99, 7);
    // With three samples the ranks are ceil(1.5) = 2 and ceil(2.97) = 3.
    EXPECT_DOUBLE_EQ(latencyOf({5, 1, 9}, 1).median, 5);
    EXPECT_DOUBLE_EQ(latencyOf({5, 1, 9}, 1).p99, 9);
    EXPECT_DOUBLE_EQ(latencyOf({}, 1).median, 0);
    // Zero calls per sample gives the zero default instead of a division by zero.
    EXPECT_DOUBLE_EQ(latencyOf({3}, 0).p99, 0);
}

TEST(FormatTest, ThreeSignificantDigitsWithUnit) {
    const struct {
        double value;
        std::string nanos;
        std::string rate;
    } cases[] = {
            {1.234, "1.23 ns", "1.23"},   {12.34, "12.3 ns", "12.3"},     {850, "850 ns", "850"},
            {12400, "12.4 us", "12.4 k"}, {3210000, "3.21 ms", "3.21 M"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatNanos(c.value), c.nanos) << c.value;
        EXPECT_EQ(formatRate(c.value), c.rate) << c.value;
    }
}

}  // namespace
}  // namespace nerix::bench
