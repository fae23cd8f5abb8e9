/*
 * Reduces timing samples to a per-call median and 99th percentile, and renders times and rates as
 * short text. latencyOf() picks both percentiles through rank(), while the two formatters scale a
 * value to its unit and leave the digits to threeDigits().
 */
#include "bench/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nerix::bench {

namespace {

// The value at rank ceil(fraction * n) of the sorted samples.
int64_t rank(std::vector<int64_t>& samples, double fraction) {
    // Needs at least one sample, since clamp requires 1 <= n. For n = 200 and fraction 0.99 the
    // rank is 198, so index 197.
    const size_t n = samples.size();
    size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(n)));
    index = std::clamp<size_t>(index, 1, n) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(index),
                     samples.end());
    return samples[index];
}

std::string threeDigits(double value, const char* unit) {
    char text[32];
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    std::snprintf(text, sizeof(text), "%.*f%s", decimals, value, unit);
    return text;
}

}  // namespace

// `samples` is taken by value because rank() reorders it; the second call still finds the right
// value, as only the order changed.
Latency latencyOf(std::vector<int64_t> samples, size_t callsPerSample) {
    Latency latency;
    if (samples.empty() || callsPerSample == 0) {
        return latency;
    }
    const double calls = static_cast<double>(callsPerSample);
    latency.median = static_cast<double>(rank(samples, 0.5)) / calls;
    latency.p99 = static_cast<double>(rank(samples, 0.99)) / calls;
    return latency;
}

std::string formatNanos(double nanos) {
    if (nanos < 1e3) {
        return threeDigits(nanos, " ns");
    }
    if (nanos < 1e6) {
        return threeDigits(nanos / 1e3, " us");
    }
    return threeDigits(nanos / 1e6, " ms");
}

std::string formatRate(double perSecond) {
    if (perSecond >= 1e6) {
        return threeDigits(perSecond / 1e6, " M");
    }
    if (perSecond >= 1e3) {
        return threeDigits(perSecond / 1e3, " k");
    }
    return threeDigits(perSecond, "");
}

}  // namespace nerix::bench
