#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace android::trace {

struct Event {
    bool begin;
    std::string name;  // empty for an end
    pid_t tid;
};

// While alive, records every atrace_begin_body / atrace_end_body call made in
// the process, in order. At most one may exist at a time.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Event> events() const;
    void clear();
};

}  // namespace android::trace
