#pragma once

namespace android {

typedef void (*sysprop_change_callback)(void);

// Registers cb to run on every report_sysprop_change(); callbacks with a
// higher priority run first. Registering the same function again is ignored.
void add_sysprop_change_callback(sysprop_change_callback cb, int priority);

// Runs every registered callback once, highest priority first.
void report_sysprop_change();

}  // namespace android
