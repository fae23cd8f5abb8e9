#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT
} android_LogPriority;

int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
        __attribute__((format(printf, 3, 0)));

// Prints "tag: message" to stderr (and to the installed logger), then aborts.
void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
        __attribute__((noreturn, format(printf, 3, 4)));

// Messages below this priority are dropped; the start value comes from
// NERIX_LOG_LEVEL (verbose|debug|info|warn|error|silent, default info).
void __android_log_set_minimum_priority(int prio);
int __android_log_get_minimum_priority(void);

// When set, messages that pass the filter go here instead of stderr.
typedef void (*__android_logger_function)(int prio, const char* tag, const char* msg);
void __android_log_set_logger(__android_logger_function logger);

#ifdef __cplusplus
}
#endif

#ifndef LOG_TAG
#define LOG_TAG "nerix"
#endif

#define LOG_PRI(prio, tag, ...) __android_log_print(prio, tag, __VA_ARGS__)

#define ALOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__)
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

#define LOG_ALWAYS_FATAL(...) __android_log_assert(NULL, LOG_TAG, __VA_ARGS__)

// The message is optional: without one the assert prints the condition.
#define __nerix_log_second(dummy, second, ...) second
#define __nerix_log_rest(first, ...) , ##__VA_ARGS__
#define __nerix_log_assert_cond(cond, tag, ...) \
    __android_log_assert(cond, tag,             \
                         __nerix_log_second(0, ##__VA_ARGS__, NULL) __nerix_log_rest(__VA_ARGS__))

#define LOG_ALWAYS_FATAL_IF(cond, ...)                                                        \
    ((__builtin_expect(!!(cond), 0)) ? __nerix_log_assert_cond(#cond, LOG_TAG, ##__VA_ARGS__) \
                                     : (void)0)

#define LOG_FATAL_IF(cond, ...) LOG_ALWAYS_FATAL_IF(cond, ##__VA_ARGS__)

#define ALOG_ASSERT(cond, ...) LOG_FATAL_IF(!(cond), ##__VA_ARGS__)
