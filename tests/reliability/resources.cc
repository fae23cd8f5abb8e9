#include "resources.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace nerix::reliability {

namespace {

size_t countEntries(const std::string& dir) {
    size_t count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return count;
}

}  // namespace

bool operator==(const Resources& a, const Resources& b) {
    return a.fds == b.fds && a.threads == b.threads;
}

std::ostream& operator<<(std::ostream& out, const Resources& r) {
    return out << r.fds << " descriptors, " << r.threads << " threads";
}

Resources resourcesOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {countEntries(proc + "/fd"), countEntries(proc + "/task")};
}

size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    while (status >> field) {
        if (field == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

}  // namespace nerix::reliability
