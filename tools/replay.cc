// nerix replay: the INerix requests of a capture file sent again, in the order
// they were served, to a service (another build serving a copy of the tree,
// say), each reply compared with the captured one.
//
// What is compared: the call's status and exception; a listing's entries by
// name, size and mode (not mtime: the replay's own writes happen at another
// time); a read's status and bytes; a write's or an erase's result. A request
// that carried a binder or a descriptor cannot be sent again and is listed as
// skipped; the base interface's calls are not sent.

#include <hidl/Status.h>
#include <hwbinder/Capture.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binder/internal/wire.h"
#include "capture.h"
#include "format.h"

namespace nerix::tools {

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
namespace nerixv = ::vendor::zelkor::hardware::nerix::V1_0;

constexpr int kExitSame = 0;
constexpr int kExitDiffers = 1;
constexpr int kExitError = 3;

// What a reply says, as named facts compared one by one.
using Facts = std::vector<std::pair<std::string, std::string>>;

std::string abbreviated(const std::string& bytes) {
    if (bytes.size() <= 32) {
        return "\"" + escapeName(bytes) + "\"";
    }
    return "<" + std::to_string(bytes.size()) + " bytes starting \"" +
           escapeName(bytes.substr(0, 24)) + "\">";
}

Facts factsOf(uint32_t code, status_t transport, const Parcel* reply) {
    Facts facts = {{"status", ::android::statusToString(transport)}};
    if (reply == nullptr) {
        return facts;
    }
    Status status;
    status_t err = OK;
    switch (code) {
        case nerixv::kTransactDirListFiles: {
            const nerixv::IFileListResult* result;
            err = nerixv::wire::readFileListReply(*reply, &status, &result);
            if (err == OK && status.isOk()) {
                facts.emplace_back("result status", std::to_string(result->header.status));
                facts.emplace_back("entries", std::to_string(result->files.size()));
                for (const auto& file : result->files) {
                    const std::string name(file.name.c_str(), file.name.size());
                    facts.emplace_back("entry \"" + escapeName(name) + "\"",
                                       modeString(file.attributes.mode) + " " +
                                               std::to_string(file.attributes.size));
                }
            }
            break;
        }
        case nerixv::kTransactNerixReadFile: {
            const nerixv::IReadResult* result;
            err = nerixv::wire::readReadReply(*reply, &status, &result);
            if (err == OK && status.isOk()) {
                facts.emplace_back("result status", std::to_string(result->header.status));
                facts.emplace_back("data", std::string(result->data.c_str(), result->data.size()));
            }
            break;
        }
        default: {
            int32_t result;
            err = nerixv::wire::readInt32Reply(*reply, &status, &result);
            if (err == OK && status.isOk()) {
                facts.emplace_back("result", std::to_string(result));
            }
            break;
        }
    }
    if (err != OK) {
        facts.emplace_back("reply", "malformed (" + ::android::statusToString(err) + ")");
    } else if (!status.isOk()) {
        facts.emplace_back("exception", status.description());
    }
    return facts;
}

// The differences of two fact lists, one line each: facts are matched by
// name, so that a listing's extra or missing entry reads as such.
std::vector<std::string> differences(const Facts& captured, const Facts& replayed) {
    std::vector<std::string> lines;
    auto find = [](const Facts& facts, const std::string& name) -> const std::string* {
        for (const auto& [key, value] : facts) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    };
    for (const auto& [name, value] : captured) {
        const std::string* other = find(replayed, name);
        if (other == nullptr) {
            lines.push_back(name + ": captured " + abbreviated(value) + ", replayed none");
        } else if (*other != value) {
            lines.push_back(name + ": captured " + abbreviated(value) + ", replayed " +
                            abbreviated(*other));
        }
    }
    for (const auto& [name, value] : replayed) {
        if (find(captured, name) == nullptr) {
            lines.push_back(name + ": captured none, replayed " + abbreviated(value));
        }
    }
    return lines;
}

}  // namespace

int replayCommand(const std::string& defaultInstance, const std::vector<std::string>& args) {
    std::string instance = defaultInstance;
    std::string path;
    bool pace = false;
    for (const std::string& arg : args) {
        if (arg == "--pace") {
            pace = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError("replay", "unexpected '" + arg + "'");
        } else if (path.empty()) {
            path = arg;
        } else if (instance == defaultInstance) {
            instance = arg;
        } else {
            return usageError("replay", "wrong number of arguments");
        }
    }
    if (path.empty()) {
        return usageError("replay", "wrong number of arguments");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "nerix: cannot open %s: %s\n", path.c_str(), errnoText(errno).c_str());
        return kExitError;
    }
    std::ostringstream content;
    content << in.rdbuf();
    std::vector<CaptureRecord> calls;
    const std::string wrong = readCaptureFile(content.str(), [&](const CaptureRecord& record) {
        if (record.kind == ::android::hardware::kRecordCall) {
            calls.push_back(record);
        }
    });
    if (!wrong.empty()) {
        std::fprintf(stderr, "nerix: %s: %s\n", path.c_str(), wrong.c_str());
        return kExitError;
    }
    const std::string fq = std::string(nerixv::INerix::descriptor) + "/" + instance;
    sp<nerixv::INerix> service = nerixv::INerix::tryGetService(instance);
    auto* remote = dynamic_cast<::android::hardware::IInterface*>(service.get());
    if (service == nullptr || remote == nullptr) {
        std::fprintf(stderr, "nerix: no service %s (is the service running?)\n", fq.c_str());
        return kExitError;
    }
    const sp<::android::hardware::IBinder> binder =
            ::android::hardware::IInterface::asBinder(remote);
    size_t replayed = 0;
    size_t differing = 0;
    size_t skipped = 0;
    size_t base = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t firstNs = calls.empty() ? 0 : calls.front().monotonicNs;
    for (size_t i = 0; i < calls.size(); ++i) {
        const CaptureRecord& call = calls[i];
        if (call.code < nerixv::kTransactDirListFiles ||
            call.code > nerixv::kTransactEraseFileOrDirectory) {
            ++base;
            continue;
        }
        const std::string line = describeRecord(call, false);
        // The call as decode shows it, without the time and the outcome.
        const std::string shown = line.substr(0, line.find(" -> "));
        if (!call.requestObjects.empty()) {
            std::printf("skipped #%zu %s: it passed a binder or a descriptor\n", i + 1,
                        shown.c_str());
            ++skipped;
            continue;
        }
        Parcel request;
        if (rebuildParcel(call.request, &request) != OK) {
            std::printf("skipped #%zu %s: the captured request is malformed\n", i + 1,
                        shown.c_str());
            ++skipped;
            continue;
        }
        if (pace && call.monotonicNs >= firstNs) {
            std::this_thread::sleep_until(start +
                                          std::chrono::nanoseconds(call.monotonicNs - firstNs));
        }
        Parcel reply;
        const status_t status = binder->transact(call.code, request, &reply, call.flags);
        if (status == ::android::DEAD_OBJECT) {
            std::fprintf(stderr, "nerix: %s died during the replay (DEAD_OBJECT)\n", fq.c_str());
            return kExitError;
        }
        Parcel captured;
        const bool hadReply = call.replied && rebuildParcel(call.reply, &captured) == OK;
        const auto lines =
                differences(factsOf(call.code, call.status, hadReply ? &captured : nullptr),
                            factsOf(call.code, status, status == OK ? &reply : nullptr));
        ++replayed;
        if (!lines.empty()) {
            ++differing;
            std::printf("differs #%zu %s\n", i + 1, shown.c_str());
            for (const std::string& difference : lines) {
                std::printf("  %s\n", difference.c_str());
            }
        }
    }
    std::printf(
            "replayed %zu calls: %zu matched, %zu differed; %zu skipped, %zu base-interface "
            "calls not sent\n",
            replayed, replayed - differing, differing, skipped, base);
    return differing == 0 ? kExitSame : kExitDiffers;
}

}  // namespace nerix::tools
