#define LOG_TAG "trace"

#include <cutils/trace.h>
#include <cutils/trace_capture.h>

#include <android-base/thread_annotations.h>
#include <android-base/unique_fd.h>
#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>
#include <vector>

#include "Settings.h"

extern "C" {
uint64_t atrace_enabled_tags = 0;
}

namespace {

enum class SinkKind { kNone, kJson, kMarker };

struct Sink {
    SinkKind kind = SinkKind::kNone;
    android::base::unique_fd fd;
};

// A record being written: in a buffer on the stack while it fits, so that
// tracing an event usually allocates nothing.
class Record {
  public:
    void append(const char* data, size_t size) {
        if (mSpilled.empty() && size <= sizeof(mInline) - mSize) {
            memcpy(mInline + mSize, data, size);
            mSize += size;
            return;
        }
        if (mSpilled.empty()) {
            mSpilled.assign(mInline, mSize);
        }
        mSpilled.append(data, size);
    }
    void append(const char* text) { append(text, strlen(text)); }
    void append(char c) { append(&c, 1); }

    const char* data() const { return mSpilled.empty() ? mInline : mSpilled.data(); }
    size_t size() const { return mSpilled.empty() ? mSize : mSpilled.size(); }

  private:
    char mInline[512];
    size_t mSize = 0;
    std::string mSpilled;
};

// One write(2) per record: on a file opened O_APPEND the kernel places it
// whole at the end, so records of any number of processes sharing the file
// never interleave. A short write (a full disk) loses the rest of that record
// only.
void writeRecord(int fd, const char* data, size_t size) {
    while (write(fd, data, size) < 0 && errno == EINTR) {
    }
}

// Opens the shared trace file for appending, never truncating what other
// processes wrote. The file is a trace-event JSON array left open at the end
// (records are "{...},\n"): the first process to find it empty writes the
// "[", under an exclusive lock, so no record can land before it.
android::base::unique_fd openTraceFile(const char* path) {
    android::base::unique_fd fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        return fd;
    }
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return android::base::unique_fd();
        }
    }
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && st.st_size == 0) {
        writeRecord(fd.get(), "[\n", 2);
    }
    flock(fd.get(), LOCK_UN);
    return fd;
}

const char* errnoName(int err) {
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : "unknown errno";
}

// Chosen on the first record, so a process that never traces neither
// creates the file nor opens the kernel's marker. Where records cannot go is
// said once.
Sink openSink() {
    Sink sink;
    if (const std::string path = nerix::settings::text(nerix::settings::kTraceFile);
        !path.empty()) {
        sink.fd = openTraceFile(path.c_str());
        if (!sink.fd.ok()) {
            const int err = errno;
            ALOGW("trace records are dropped: cannot open NERIX_TRACE_FILE %s: %s (%s)",
                  path.c_str(), strerror(err), errnoName(err));
            return sink;
        }
        sink.kind = SinkKind::kJson;
        return sink;
    }
    const char* const kMarkers[] = {"/sys/kernel/tracing/trace_marker",
                                    "/sys/kernel/debug/tracing/trace_marker"};
    int err = 0;
    for (const char* marker : kMarkers) {
        sink.fd.reset(open(marker, O_WRONLY | O_CLOEXEC));
        if (sink.fd.ok()) {
            sink.kind = SinkKind::kMarker;
            return sink;
        }
        err = err != 0 ? err : errno;
    }
    ALOGW("trace records are dropped: NERIX_TRACE_FILE is not set and %s cannot be opened: %s "
          "(%s)",
          kMarkers[0], strerror(err), errnoName(err));
    return sink;
}

const Sink& sink() {
    static const Sink instance = openSink();
    return instance;
}

// Appends `text` as the inside of a JSON string.
void appendJsonEscaped(Record* out, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"':
                out->append("\\\"");
                break;
            case '\\':
                out->append("\\\\");
                break;
            case '\n':
                out->append("\\n");
                break;
            case '\t':
                out->append("\\t");
                break;
            case '\r':
                out->append("\\r");
                break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    snprintf(buffer, sizeof(buffer), "\\u%04x", c);
                    out->append(buffer);
                } else {
                    out->append(static_cast<char>(c));
                }
        }
    }
}

void appendNumber(Record* out, long long value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out->append(digits, static_cast<size_t>(end - digits));
}

// Every record names its process and thread: asked of the kernel once per
// thread, and again in the child of a fork.
thread_local pid_t tThreadId = 0;
std::atomic<pid_t> gProcessId{0};

void forgetIdsInChild() {
    tThreadId = 0;
    gProcessId.store(0, std::memory_order_relaxed);
}

pid_t threadId() {
    if (tThreadId == 0) {
        tThreadId = gettid();
    }
    return tThreadId;
}

pid_t processId() {
    pid_t pid = gProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        gProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

long long nowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct CaptureState {
    android::base::Mutex mutex;
    bool active GUARDED_BY(mutex) = false;
    std::vector<android::trace::Event> events GUARDED_BY(mutex);
};

// Lets the tracing calls skip the mutex while no Capture exists.
std::atomic<bool> gCaptureActive{false};

CaptureState& captureState() {
    static CaptureState state;
    return state;
}

void capture(bool begin, const char* name, pid_t tid) {
    if (!gCaptureActive.load(std::memory_order_acquire)) {
        return;
    }
    CaptureState& state = captureState();
    android::base::MutexLock lock(state.mutex);
    if (state.active) {
        state.events.push_back({begin, name, tid});
    }
}

// The pid whose process_name event the file has; another pid (a forked
// child) names itself again.
std::atomic<pid_t> gNamedProcess{0};
// The pid under which this thread wrote its thread_name event.
thread_local pid_t tNamedIn = 0;

void appendNameEvent(Record* record, const char* what, pid_t pid, pid_t tid, const char* name) {
    record->append("{\"name\":\"");
    record->append(what);
    record->append("\",\"ph\":\"M\",\"pid\":");
    appendNumber(record, pid);
    record->append(",\"tid\":");
    appendNumber(record, tid);
    record->append(",\"args\":{\"name\":\"");
    appendJsonEscaped(record, name);
    record->append("\"}},\n");
}

// Trace viewers label processes and threads by metadata events; each goes
// out before the first record of its process or thread, in the same write.
void appendNames(Record* record, pid_t pid, pid_t tid) {
    if (gNamedProcess.load(std::memory_order_relaxed) != pid &&
        gNamedProcess.exchange(pid, std::memory_order_relaxed) != pid) {
        appendNameEvent(record, "process_name", pid, pid, program_invocation_short_name);
    }
    if (tNamedIn != pid) {
        tNamedIn = pid;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        appendNameEvent(record, "thread_name", pid, tid, name);
    }
}

// A slice's begin carries its name; its end may carry the call's status.
struct Slice {
    bool begin;
    const char* name;
    const int32_t* status;
};

void emit(const Slice& slice) {
    const pid_t tid = threadId();
    capture(slice.begin, slice.name, tid);
    const Sink& out = sink();
    const pid_t pid = processId();
    Record record;
    switch (out.kind) {
        case SinkKind::kNone:
            return;
        case SinkKind::kJson:
            appendNames(&record, pid, tid);
            record.append("{");
            if (slice.begin) {
                record.append("\"name\":\"");
                appendJsonEscaped(&record, slice.name);
                record.append("\",");
            }
            record.append(slice.begin ? "\"ph\":\"B\",\"pid\":" : "\"ph\":\"E\",\"pid\":");
            appendNumber(&record, pid);
            record.append(",\"tid\":");
            appendNumber(&record, tid);
            record.append(",\"ts\":");
            appendNumber(&record, nowMicros());
            if (slice.status != nullptr) {
                record.append(",\"args\":{\"status\":");
                appendNumber(&record, *slice.status);
                record.append("}");
            }
            record.append("},\n");
            break;
        case SinkKind::kMarker:
            record.append(slice.begin ? "B|" : "E|");
            appendNumber(&record, pid);
            if (slice.begin) {
                record.append("|");
                record.append(slice.name);
            }
            break;
    }
    writeRecord(out.fd.get(), record.data(), record.size());
}

__attribute__((constructor)) void initializeTracing() {
    atrace_set_enabled_tags(nerix::settings::mask(nerix::settings::kTraceTags));
    pthread_atfork(nullptr, nullptr, forgetIdsInChild);
}

}  // namespace

extern "C" {

void atrace_begin_body(const char* name) {
    emit(Slice{true, name != nullptr ? name : "", nullptr});
}

void atrace_end_body(void) {
    emit(Slice{false, "", nullptr});
}

void atrace_end_body_with_status(int32_t status) {
    emit(Slice{false, "", &status});
}

void atrace_set_enabled_tags(uint64_t tags) {
    __atomic_store_n(&atrace_enabled_tags, tags, __ATOMIC_RELEASE);
}

}  // extern "C"

namespace android::trace {

Capture::Capture() {
    CaptureState& state = captureState();
    android::base::MutexLock lock(state.mutex);
    LOG_ALWAYS_FATAL_IF(state.active, "only one trace::Capture may exist at a time");
    state.active = true;
    state.events.clear();
    gCaptureActive.store(true, std::memory_order_release);
}

Capture::~Capture() {
    CaptureState& state = captureState();
    android::base::MutexLock lock(state.mutex);
    state.active = false;
    state.events.clear();
    gCaptureActive.store(false, std::memory_order_release);
}

std::vector<Event> Capture::events() const {
    CaptureState& state = captureState();
    android::base::MutexLock lock(state.mutex);
    return state.events;
}

void Capture::clear() {
    CaptureState& state = captureState();
    android::base::MutexLock lock(state.mutex);
    state.events.clear();
}

}  // namespace android::trace
