#pragma once

// Summaries of the per-iteration timings the benchmarks collect.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nerix::bench {

struct Latency {
    double median = 0;  // nanoseconds per call
    double p99 = 0;
};

// Per-call latency from `samples`, each the nanoseconds that `callsPerSample`
// consecutive calls took (nearest-rank percentiles). All zero when there are
// no samples.
Latency latencyOf(std::vector<int64_t> samples, size_t callsPerSample);

// "850 ns", "12.4 us", "3.21 ms": three significant digits.
std::string formatNanos(double nanos);
// "1.23 M", "45.6 k", "789".
std::string formatRate(double perSecond);

}  // namespace nerix::bench
