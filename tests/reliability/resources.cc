#include "resources.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace nerix::reliability {

namespace {

// Calls `each` with the name of every entry of `dir` but "." and "..".
template <typename Each>
void forEachEntry(const std::string& dir, const Each& each) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (entry->d_name[0] != '.') {
                each(std::string(entry->d_name));
            }
        }
        closedir(d);
    }
}

size_t countEntries(const std::string& dir) {
    size_t count = 0;
    forEachEntry(dir, [&](const std::string&) { ++count; });
    return count;
}

}  // namespace

// Compares counts only: one descriptor closed and another opened still compares equal.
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

std::string descriptorsOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string out;
    forEachEntry(dir, [&](const std::string& fd) {
        char target[256];
        const ssize_t n = readlink((dir + "/" + fd).c_str(), target, sizeof(target) - 1);
        out += fd + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    });
    return out;
}

std::string threadsOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::string out;
    forEachEntry(dir, [&](const std::string& tid) {
        std::string name;
        std::getline(std::ifstream(dir + "/" + tid + "/comm"), name);
        out += tid + " " + name + "\n";
    });
    return out;
}

size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    // Goes word by word: "VmRSS: 5120 kB" yields 5120.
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
