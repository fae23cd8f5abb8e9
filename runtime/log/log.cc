#include <log/log.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "Settings.h"

namespace {

char priorityLetter(int prio);

// The start of every line: "2026-05-01T10:12:00.123Z 4242 4243 I tag: ", that
// is UTC time to the millisecond, pid, thread id, level letter and tag, each
// field one word, so that lines from many processes sort and parse alike.
std::string linePrefix(int prio, const char* tag) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char head[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. The division cuts nanoseconds
    // down to milliseconds: 123999999 prints as 123.
    int length = snprintf(head, sizeof(head), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %d %ld %c ",
                          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                          utc.tm_sec, now.tv_nsec / 1000000, static_cast<int>(getpid()),
                          static_cast<long>(syscall(SYS_gettid)), priorityLetter(prio));
    // A negative snprintf result must not be cast to a size, so it gives an empty head. The tag is
    // appended afterwards and is not limited by the buffer.
    std::string prefix(head, length > 0 ? static_cast<size_t>(length) : 0);
    prefix += tag;
    prefix += ": ";
    return prefix;
}

// Starts at info, a constant, so that the warning about a bad
// NERIX_LOG_LEVEL, written while the setting is read below, passes at the
// default level.
std::atomic<int> gMinimumPriority{ANDROID_LOG_INFO};
std::atomic<__android_logger_function> gLogger{nullptr};
[[maybe_unused]] const bool gLevelRead =
        (gMinimumPriority.store(nerix::settings::level(nerix::settings::kLogLevel)), true);

// Priorities outside the message range count as info (unknown, default) or
// fatal (anything above).
int normalize(int prio) {
    if (prio < ANDROID_LOG_VERBOSE) {
        return ANDROID_LOG_INFO;
    }
    return prio > ANDROID_LOG_FATAL ? ANDROID_LOG_FATAL : prio;
}

char priorityLetter(int prio) {
    static const char kLetters[] = "VDIWEF";
    // normalize keeps the value within 2 to 7, so the index stays within 0 to 5: info is 4 and
    // picks letter 2, 'I'.
    return kLetters[normalize(prio) - ANDROID_LOG_VERBOSE];
}

std::string format(const char* fmt, va_list ap) {
    char buffer[512];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves ap for
    // a second pass.
    va_copy(copy, ap);
    int length = vsnprintf(buffer, sizeof(buffer), fmt, copy);
    va_end(copy);
    if (length < 0) {
        return fmt;
    }
    // The length excludes the terminator: 511 characters fit the buffer, 512 need the second pass.
    if (static_cast<size_t>(length) < sizeof(buffer)) {
        return std::string(buffer, length);
    }
    std::string text(length, '\0');
    vsnprintf(text.data(), text.size() + 1, fmt, ap);
    return text;
}

// One write(2) per line keeps lines from different threads apart.
int writeLine(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        // A short write continues from where it stopped, so only then does a line take more than
        // one call.
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        done += n;
    }
    return static_cast<int>(done);
}

const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
    // Only the comparison uses the normalized value; the logger receives the priority as the
    // caller gave it.
    if (normalize(prio) < gMinimumPriority.load(std::memory_order_relaxed)) {
        return 0;
    }
    tag = orEmpty(tag);
    text = orEmpty(text);
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    if (__android_logger_function logger = gLogger.load(std::memory_order_acquire)) {
        logger(prio, tag, text);
        return 1;
    }
    std::string line = linePrefix(prio, tag);
    line += text;
    line += '\n';
    return writeLine(line);
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    // Checked here as well as in __android_log_write, to spare dropped messages the cost of
    // formatting.
    if (normalize(prio) < gMinimumPriority.load(std::memory_order_relaxed)) {
        return 0;
    }
    return __android_log_write(prio, tag, format(orEmpty(fmt), ap).c_str());
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    tag = orEmpty(tag);
    std::string message;
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        message = format(fmt, ap);
        va_end(ap);
    } else {
        message = "assertion failed: " + std::string(cond != nullptr ? cond : "");
    }
    // Stderr comes first, so the message is out even if the logger crashes or never returns.
    writeLine(linePrefix(ANDROID_LOG_FATAL, tag) + message + "\n");
    if (__android_logger_function logger = gLogger.load(std::memory_order_acquire)) {
        logger(ANDROID_LOG_FATAL, tag, message.c_str());
    }
    abort();
}

void __android_log_set_minimum_priority(int prio) {
    // Stored without normalizing: silent is 8, above the highest normalized priority of 7, and so
    // drops everything but asserts.
    gMinimumPriority.store(prio, std::memory_order_relaxed);
}

int __android_log_get_minimum_priority(void) {
    return gMinimumPriority.load(std::memory_order_relaxed);
}

void __android_log_set_logger(__android_logger_function logger) {
    gLogger.store(logger, std::memory_order_release);
}

}  // extern "C"
