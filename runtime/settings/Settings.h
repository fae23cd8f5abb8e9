#pragma once

// The runtime's settings: every environment variable that the runtime, the
// service and the programs read, in one table, each parsed by the one reader
// of its kind. README.md's Settings table lists the same names (a test holds
// the two together).
//
// A value that breaks its kind's rule gets the same answer wherever it is
// read: one warning that names the variable, the value and the rule, then
// the setting's default, as in
//
//   W settings: NERIX_SHM_THRESHOLD="-1" is not a number from 0 to 9223372036854775807; using 65536
//
// The exception are the settings that say where this process serves and
// whom it lets in (the kinds kAbsolutePath and kGroup: the runtime
// directory, the service manager's socket, the socket group). A process
// that fell back to a default there would serve or look where its peers do
// not, or share with nobody without being asked to, so the use that reads
// one fails instead, naming the variable, the value and the rule (socket.h).
//
// The readers read the environment each time and keep nothing. What is read
// once per process is kept by its user, read when its library loads or at
// first use and never on a call's path; a test sets a variable before that
// read or runs the case in a re-executed child.
//
// Nothing here reads a setting while it logs, so the log level is read like
// any other: by liblog, once, when it loads; a bad level is reported at the
// default level.

#include <log/log.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace nerix {
namespace settings {

enum class Kind {
    kFlag,          // "1" on; unset, empty or "0" off
    kNumber,        // a decimal integer from min to max
    kMask,          // a 64-bit mask, decimal or 0x hex
    kLevel,         // verbose, debug, info, warn, error or silent
    kAbsolutePath,  // a path from the root; refused otherwise
    kPath,          // a file or directory
    kPathList,      // directories separated by ':'
    kGroup,         // a group name or a numeric gid; refused otherwise
};

// The settings, in the order of kTable.
enum Name : size_t {
    kRuntimeDir,
    kXdgRuntimeDir,
    kServiceManagerSocket,
    kSocketGroup,
    kLogLevel,
    kTraceTags,
    kTraceFile,
    kHalInstrumentation,
    kServiceWaitMs,
    kCallTimeoutMs,
    kShmThreshold,
    kPassthrough,
    kPassthroughPath,
    kDebuggable,
    kRoot,
    kCount,
};

struct Setting {
    Name id;
    const char* name;
    Kind kind;
    int64_t min;       // kNumber
    int64_t max;       // kNumber
    int64_t fallback;  // kFlag, kNumber, kMask, kLevel (a log priority)
    const char* meaning;
};

// clang-format off
// id, variable, kind, min and max (kNumber), default, meaning
inline constexpr Setting kTable[kCount] = {
    {kRuntimeDir, "NERIX_RUNTIME_DIR", Kind::kAbsolutePath, 0, 0, 0,
     "the directory of the sockets"},
    {kXdgRuntimeDir, "XDG_RUNTIME_DIR", Kind::kAbsolutePath, 0, 0, 0,
     "its nerix/ is the runtime directory when NERIX_RUNTIME_DIR is unset"},
    {kServiceManagerSocket, "NERIX_SERVICEMANAGER_SOCKET", Kind::kAbsolutePath, 0, 0, 0,
     "the service manager's socket"},
    {kSocketGroup, "NERIX_SOCKET_GROUP", Kind::kGroup, 0, 0, 0,
     "the group whose members may connect too"},
    {kLogLevel, "NERIX_LOG_LEVEL", Kind::kLevel, 0, 0, ANDROID_LOG_INFO,
     "the lowest level logged"},
    {kTraceTags, "NERIX_TRACE_TAGS", Kind::kMask, 0, 0, 0,
     "the trace tags enabled"},
    {kTraceFile, "NERIX_TRACE_FILE", Kind::kPath, 0, 0, 0,
     "the file trace records are appended to"},
    {kHalInstrumentation, "NERIX_HAL_INSTRUMENTATION", Kind::kFlag, 0, 0, 0,
     "call instrumentation on"},
    {kServiceWaitMs, "NERIX_SERVICE_WAIT_MS", Kind::kNumber, 0, INT32_MAX, 5000,
     "how long a lookup waits for a registration"},
    {kCallTimeoutMs, "NERIX_CALL_TIMEOUT_MS", Kind::kNumber, INT32_MIN, INT32_MAX, 0,
     "how long a call to another process may take (0 or less: no limit)"},
    {kShmThreshold, "NERIX_SHM_THRESHOLD", Kind::kNumber, 0, INT64_MAX, 65536,
     "bodies of this many bytes go through shared memory (0: none)"},
    {kPassthrough, "NERIX_PASSTHROUGH", Kind::kFlag, 0, 0, 0,
     "a lookup may load the implementation in-process"},
    {kPassthroughPath, "NERIX_PASSTHROUGH_PATH", Kind::kPathList, 0, 0, 0,
     "where in-process implementations are looked for"},
    {kDebuggable, "NERIX_DEBUGGABLE", Kind::kFlag, 0, 0, 0,
     "objects tell their pid and address"},
    {kRoot, "NERIX_ROOT", Kind::kPath, 0, 0, 0,
     "the directory the in-process implementation serves"},
};
// clang-format on

constexpr bool inNameOrder() {
    for (size_t i = 0; i < kCount; ++i) {
        if (kTable[i].id != i) {
            return false;
        }
    }
    return true;
}
static_assert(inNameOrder(), "kTable is indexed by Name");

// The rule a kind's values follow, as the warning says it ("a number from 0
// to 10").
std::string rule(Name name);

// The readers, one per kind. Each logs a value that breaks the rule and
// returns the setting's default; unset and empty are the default without a
// word.
bool flag(Name name);
int64_t number(Name name);
uint64_t mask(Name name);
int level(Name name);  // an ANDROID_LOG_* priority
// kAbsolutePath, kPath, kPathList: the value as it is, "" when unset (the use
// refuses a kAbsolutePath that is not one).
std::string text(Name name);

// kGroup: the gid the setting names.
struct Group {
    bool set = false;    // the setting is set (not empty)
    bool known = false;  // and names a group: `gid`
    gid_t gid = 0;
};
Group group(Name name);

}  // namespace settings
}  // namespace nerix
