// nerixrt_trace_writer SLICES [NAME]
//
// Traces SLICES slices under the HAL tag on each of two threads, named
// "writer-main" and "writer-side": slice i is named NAME, or "slice <i>"
// without one. On the side thread slice i ends with status -i, on the main
// thread with a plain end. Where the records go is the runtime's choice
// (NERIX_TRACE_TAGS, NERIX_TRACE_FILE), so several of these sharing one file
// show what tracing processes do to each other's records.

#include <cutils/trace.h>
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

void writeSlices(const char* threadName, int slices, const char* fixedName, bool withStatus) {
    pthread_setname_np(pthread_self(), threadName);
    for (int i = 0; i < slices; ++i) {
        const std::string name = fixedName != nullptr ? fixedName : "slice " + std::to_string(i);
        atrace_begin(ATRACE_TAG_HAL, name.c_str());
        if (!withStatus) {
            atrace_end(ATRACE_TAG_HAL);
        } else if (atrace_is_tag_enabled(ATRACE_TAG_HAL)) {
            atrace_end_body_with_status(-i);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        return 2;
    }
    const int slices = std::atoi(argv[1]);
    const char* name = argc == 3 ? argv[2] : nullptr;
    std::thread side(writeSlices, "writer-side", slices, name, true);
    writeSlices("writer-main", slices, name, false);
    side.join();
    return 0;
}
