#pragma once

// Instructions per call from callgrind, for machines without a CPU
// instruction counter (most virtual machines).
//
// scripts/bench runs `nerix_bench --count-only` once under
//   valgrind --tool=callgrind --trace-children=yes --dump-before=...markProfile...
// Every reading of a process's counts marks its profile (bench/counters.h),
// so callgrind writes what the process did between two readings as one part
// file, DIR/cg.PID.PART. The counting run calls each counted case twice, N
// and then 3N times, and writes one Stretch line per run of calls to
// DIR/stretches, naming the parts that hold them in the benchmark process
// and in the benchmark server. A case's instructions per call are the
// difference of its two parts over the 2N calls between them, so that what
// surrounds the calls (reading the counts, asking the server) cancels out;
// the counting wrappers' own instructions (kCountingWrappers, their self cost
// in the benchmark programs) are left out, since the runtime would call
// libc's functions directly.

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace nerix::bench {

// One run of counted calls of one case in the counting run.
struct Stretch {
    std::string name;  // PATH/CASE, as the benchmark is named
    uint64_t calls = 0;
    pid_t clientPid = 0;
    uint64_t clientPart = 0;
    pid_t serverPid = 0;  // 0: no server process in this case
    uint64_t serverPart = 0;
};

// One tab-separated line (case names contain spaces and commas), without the
// newline; parseStretch reads it back and rejects anything else.
std::string formatStretch(const Stretch& stretch);
bool parseStretch(const std::string& line, Stretch* out);

// One part file: every instruction in it, and the self cost of the counting
// wrappers in the benchmark programs (objects named nerix_bench or
// nerix_bench_server). False when the text has no totals or a line that is
// not of the format.
struct ProfilePart {
    uint64_t instructions = 0;
    uint64_t wrappers = 0;
};
bool parseProfilePart(std::istream& in, ProfilePart* out);

// Per call, counting wrappers excluded; wrappers: what was excluded.
struct SideInstructions {
    double instructions = 0;
    double wrappers = 0;
};

struct ProfiledCase {
    std::string name;
    SideInstructions client;
    SideInstructions server;
    bool hasServer = false;
};

// The cases of the counting run whose profile is in `dir`, in the order of
// DIR/stretches. False, with the reason in *error, when a file is missing or
// malformed or a case has not exactly two stretches of different lengths.
bool readProfiles(const std::string& dir, std::vector<ProfiledCase>* out, std::string* error);

// What two stretches of one case give per call (the larger less the smaller
// over the difference in calls). False when the calls do not differ.
bool perCallBetween(uint64_t fewerCalls, const ProfilePart& fewer, uint64_t moreCalls,
                    const ProfilePart& more, SideInstructions* out);

}  // namespace nerix::bench
