#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ATRACE_TAG_NEVER 0
#define ATRACE_TAG_ALWAYS (1 << 0)
#define ATRACE_TAG_HAL (1 << 11)
#define ATRACE_TAG_NOT_READY (1ULL << 63)

// Enabled tag mask; set at load from NERIX_TRACE_TAGS (decimal or 0x-hex).
extern uint64_t atrace_enabled_tags;

static inline uint64_t atrace_get_enabled_tags(void) {
    return __atomic_load_n(&atrace_enabled_tags, __ATOMIC_ACQUIRE);
}

static inline int atrace_is_tag_enabled(uint64_t tag) {
    return (atrace_get_enabled_tags() & tag) != 0;
}

// Record the start and end of a slice on the calling thread. Events go to the
// file named by NERIX_TRACE_FILE, else to the kernel trace marker when it can
// be opened, else nowhere (said once, in a log line). The sink is opened at
// the first record. The file is shared: every process appends to it, in the
// trace-event JSON Array Format with the closing bracket left off ("[" then
// one "{...}," line per event), each process and thread named by a metadata
// event before its first record.
void atrace_begin_body(const char* name);
void atrace_end_body(void);
// Ends the slice like atrace_end_body, with `status` (the call's status code)
// in the end record's args.
void atrace_end_body_with_status(int32_t status);

// Replaces the enabled tag mask at run time.
void atrace_set_enabled_tags(uint64_t tags);

static inline void atrace_begin(uint64_t tag, const char* name) {
    if (__builtin_expect(atrace_is_tag_enabled(tag), 0)) {
        atrace_begin_body(name);
    }
}

static inline void atrace_end(uint64_t tag) {
    if (__builtin_expect(atrace_is_tag_enabled(tag), 0)) {
        atrace_end_body();
    }
}

#ifdef __cplusplus
}
#endif
