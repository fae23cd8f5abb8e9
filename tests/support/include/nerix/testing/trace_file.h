#pragma once

// Reads a NERIX_TRACE_FILE back through python3's json (load_trace.py), after
// the wrapping the README documents, so a file that a strict JSON reader
// would refuse fails the test.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nerix::testing {

struct TraceEvent {
    std::string ph;
    long long pid;
    long long tid;
    std::string name;
    std::optional<long long> status;  // args.status of an end
    std::string argName;              // args.name: the process or thread of a metadata event
};

namespace internal {

inline std::string unhex(const std::string& field) {
    if (field == "-") {
        return "";
    }
    std::string out;
    for (size_t i = 0; i + 1 < field.size(); i += 2) {
        out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace internal

// Every event of the file in order; a file that does not load adds a failure.
inline std::vector<TraceEvent> loadTrace(const std::string& path) {
    const std::string command =
            std::string(NERIX_PYTHON) + " " + NERIX_LOAD_TRACE + " '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen: " << std::strerror(errno);
        return {};
    }
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        text.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << path << " does not load: " << text;
        return {};
    }
    std::vector<TraceEvent> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string ph, pid, tid, ts, name, status, argName;
        fields >> ph >> pid >> tid >> ts >> name >> status >> argName;
        TraceEvent event{
                ph,           std::stoll(pid),         std::stoll(tid), internal::unhex(name),
                std::nullopt, internal::unhex(argName)};
        if (status != "-") {
            event.status = std::stoll(status);
        }
        events.push_back(event);
    }
    return events;
}

}  // namespace nerix::testing
