#include "bench/callgrind.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "bench/counters.h"

namespace nerix::bench {

namespace {

bool parseNumber(const std::string& text, uint64_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Callgrind may compress a name to "(id)" after its first use, written as
// "(id) name"; `names` remembers them for one kind of name.
std::string nameOf(const std::string& value, std::map<std::string, std::string>& names) {
    if (value.empty() || value[0] != '(') {
        return value;
    }
    const size_t close = value.find(')');
    if (close == std::string::npos) {
        return value;
    }
    const std::string id = value.substr(0, close + 1);
    if (close + 1 < value.size()) {
        return names[id] = value.substr(value.find_first_not_of(' ', close + 1));
    }
    return names[id];
}

bool isBenchmarkProgram(const std::string& object) {
    const std::string base = object.substr(object.rfind('/') + 1);
    return base == "nerix_bench" || base == "nerix_bench_server";
}

bool isCountingWrapper(std::string function) {
    // Recursion levels and clones of a function carry a suffix: "free'2".
    function = function.substr(0, function.find('\''));
    return std::any_of(std::begin(kCountingWrappers), std::end(kCountingWrappers),
                       [&function](const char* name) { return function == name; });
}

}  // namespace

std::string formatStretch(const Stretch& s) {
    std::ostringstream line;
    line << s.name << '\t' << s.calls << '\t' << s.clientPid << '\t' << s.clientPart << '\t'
         << s.serverPid << '\t' << s.serverPart;
    return line.str();
}

bool parseStretch(const std::string& line, Stretch* out) {
    std::vector<std::string> fields;
    size_t begin = 0;
    while (true) {
        const size_t tab = line.find('\t', begin);
        fields.push_back(line.substr(begin, tab == std::string::npos ? tab : tab - begin));
        if (tab == std::string::npos) {
            break;
        }
        begin = tab + 1;
    }
    uint64_t numbers[5];
    if (fields.size() != 6 || fields[0].empty()) {
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        if (!parseNumber(fields[i + 1], &numbers[i])) {
            return false;
        }
    }
    Stretch s;
    s.name = fields[0];
    s.calls = numbers[0];
    s.clientPid = static_cast<pid_t>(numbers[1]);
    s.clientPart = numbers[2];
    s.serverPid = static_cast<pid_t>(numbers[3]);
    s.serverPart = numbers[4];
    if (s.calls == 0 || s.clientPid <= 0 || s.clientPart == 0 ||
        (s.serverPid == 0) != (s.serverPart == 0)) {
        return false;
    }
    *out = s;
    return true;
}

// The format: header lines "key: value"; then "ob=", "fl=", "fn=" and the
// like set where the cost lines that follow belong; a cost line is the
// positions (as many as the "positions:" header names) then the events, Ir
// first; the cost line after "calls=" is what the call cost inclusively and
// is not the calling function's own.
bool parseProfilePart(std::istream& in, ProfilePart* out) {
    std::map<std::string, std::string> objects;
    std::map<std::string, std::string> functions;
    std::string object;
    std::string function;
    size_t positions = 1;
    bool afterCalls = false;
    bool haveTotals = false;
    ProfilePart part;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const char first = line[0];
        if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '*') {
            std::istringstream fields(line);
            std::string field;
            size_t read = 0;
            while (read < positions && fields >> field) {
                ++read;
            }
            // A cost line leaves out the events that are zero.
            uint64_t ir = 0;
            if (read != positions || (fields >> field && !parseNumber(field, &ir))) {
                return false;
            }
            if (!afterCalls && isBenchmarkProgram(object) && isCountingWrapper(function)) {
                part.wrappers += ir;
            }
            afterCalls = false;
            continue;
        }
        const size_t equals = line.find('=');
        const size_t colon = line.find(':');
        if (equals != std::string::npos && (colon == std::string::npos || equals < colon)) {
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "ob") {
                object = nameOf(value, objects);
            } else if (key == "cob") {
                nameOf(value, objects);
            } else if (key == "fn") {
                function = nameOf(value, functions);
            } else if (key == "cfn") {
                nameOf(value, functions);
            } else if (key == "calls") {
                afterCalls = true;
            } else if (key != "fl" && key != "fi" && key != "fe" && key != "cfi" && key != "cfl" &&
                       key != "jump" && key != "jcnd") {
                return false;
            }
            continue;
        }
        if (colon == std::string::npos) {
            return false;
        }
        const std::string key = line.substr(0, colon);
        std::istringstream value(line.substr(colon + 1));
        if (key == "positions") {
            positions = static_cast<size_t>(std::distance(std::istream_iterator<std::string>(value),
                                                          std::istream_iterator<std::string>()));
        } else if (key == "totals") {
            std::string firstEvent;
            value >> firstEvent;
            if (!parseNumber(firstEvent, &part.instructions)) {
                return false;
            }
            haveTotals = true;
        }
    }
    if (!haveTotals) {
        return false;
    }
    *out = part;
    return true;
}

bool perCallBetween(uint64_t fewerCalls, const ProfilePart& fewer, uint64_t moreCalls,
                    const ProfilePart& more, SideInstructions* out) {
    if (moreCalls <= fewerCalls) {
        return false;
    }
    const double calls = static_cast<double>(moreCalls - fewerCalls);
    const double total =
            (static_cast<double>(more.instructions) - static_cast<double>(fewer.instructions)) /
            calls;
    out->wrappers =
            (static_cast<double>(more.wrappers) - static_cast<double>(fewer.wrappers)) / calls;
    out->instructions = total - out->wrappers;
    return true;
}

namespace {

bool readPart(const std::string& dir, pid_t pid, uint64_t part, ProfilePart* out,
              std::string* error) {
    const std::string path = dir + "/cg." + std::to_string(pid) + "." + std::to_string(part);
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    if (!parseProfilePart(in, out)) {
        *error = "not a callgrind profile: " + path;
        return false;
    }
    return true;
}

}  // namespace

bool readProfiles(const std::string& dir, std::vector<ProfiledCase>* out, std::string* error) {
    std::ifstream in(dir + "/stretches");
    if (!in) {
        *error = "cannot open " + dir + "/stretches";
        return false;
    }
    std::vector<std::pair<std::string, std::vector<Stretch>>> byCase;
    std::string line;
    while (std::getline(in, line)) {
        Stretch s;
        if (!parseStretch(line, &s)) {
            *error = "not a stretch: " + line;
            return false;
        }
        auto it = std::find_if(byCase.begin(), byCase.end(),
                               [&s](const auto& entry) { return entry.first == s.name; });
        if (it == byCase.end()) {
            byCase.push_back({s.name, {}});
            it = byCase.end() - 1;
        }
        it->second.push_back(s);
    }
    std::vector<ProfiledCase> cases;
    for (auto& [name, stretches] : byCase) {
        if (stretches.size() != 2) {
            *error = name + ": " + std::to_string(stretches.size()) + " stretches, not 2";
            return false;
        }
        std::sort(stretches.begin(), stretches.end(),
                  [](const Stretch& a, const Stretch& b) { return a.calls < b.calls; });
        const Stretch& fewer = stretches[0];
        const Stretch& more = stretches[1];
        ProfiledCase c;
        c.name = name;
        c.hasServer = fewer.serverPid != 0;
        if (c.hasServer != (more.serverPid != 0)) {
            *error = name + ": a server in one stretch only";
            return false;
        }
        ProfilePart fewerPart;
        ProfilePart morePart;
        if (!readPart(dir, fewer.clientPid, fewer.clientPart, &fewerPart, error) ||
            !readPart(dir, more.clientPid, more.clientPart, &morePart, error)) {
            return false;
        }
        if (!perCallBetween(fewer.calls, fewerPart, more.calls, morePart, &c.client)) {
            *error = name + ": both stretches make " + std::to_string(fewer.calls) + " calls";
            return false;
        }
        if (c.hasServer) {
            if (!readPart(dir, fewer.serverPid, fewer.serverPart, &fewerPart, error) ||
                !readPart(dir, more.serverPid, more.serverPart, &morePart, error)) {
                return false;
            }
            perCallBetween(fewer.calls, fewerPart, more.calls, morePart, &c.server);
        }
        cases.push_back(std::move(c));
    }
    *out = std::move(cases);
    return true;
}

}  // namespace nerix::bench
