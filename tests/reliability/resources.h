#pragma once

// Descriptors and threads of a process, from /proc/<pid>. Counted from
// inside the process itself, the descriptors include the one reading them.

#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace nerix::reliability {

struct Resources {
    size_t fds = 0;
    size_t threads = 0;
};
bool operator==(const Resources& a, const Resources& b);
std::ostream& operator<<(std::ostream& out, const Resources& r);

Resources resourcesOf(pid_t pid);
// What each descriptor of a process is ("3 -> socket:[1234]", one a line),
// to tell which one is left over.
std::string descriptorsOf(pid_t pid);
// The threads of a process by id and name ("4242 HwBinderDeath", one a
// line), to tell which one is left over.
std::string threadsOf(pid_t pid);
// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
size_t residentKiB(pid_t pid);

}  // namespace nerix::reliability
