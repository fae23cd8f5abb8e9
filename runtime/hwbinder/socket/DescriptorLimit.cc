#include "DescriptorLimit.h"

namespace android {
namespace hardware {
namespace details {

rlim_t descriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);  // cannot fail for this resource
    if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur;
}

std::string descriptorLimitProblem(rlim_t descriptors) {
    if (descriptors >= kMinDescriptors) {
        return std::string();
    }
    return "the descriptor limit RLIMIT_NOFILE is " + std::to_string(descriptors) +
           " (hard), too low: a process of this runtime needs at least " +
           std::to_string(kMinDescriptors);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
