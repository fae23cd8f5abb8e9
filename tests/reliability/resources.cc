#include "resources.h"

#include <dirent.h>
#include <unistd.h>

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

std::string descriptorsOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            char target[256];
            const ssize_t n =
                    readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
            out += std::string(entry->d_name) + " -> " +
                   (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
        }
        closedir(d);
    }
    return out;
}

std::string threadsOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::string out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::string name;
            std::getline(std::ifstream(dir + "/" + entry->d_name + "/comm"), name);
            out += std::string(entry->d_name) + " " + name + "\n";
        }
        closedir(d);
    }
    return out;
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
