#include "capture.h"

#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Status.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Capture.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "ParcelCodec.h"
#include "binder/internal/wire.h"
#include "format.h"

namespace nerix::tools {

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::base::unique_fd;
using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
namespace nerixv = ::vendor::zelkor::hardware::nerix::V1_0;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTransport = 3;

// Bounds-checked reads through a record.
class Cursor {
  public:
    explicit Cursor(std::string_view bytes) : mBytes(bytes) {}
    template <typename T>
    bool read(T* out) {
        if (mBytes.size() - mPos < sizeof(T)) {
            return false;
        }
        std::memcpy(out, mBytes.data() + mPos, sizeof(T));
        mPos += sizeof(T);
        return true;
    }
    // `size` bytes then the padding to 4.
    bool bytes(size_t size, std::string* out) {
        const size_t padded = size + (4 - size % 4) % 4;
        if (padded < size || mBytes.size() - mPos < padded) {
            return false;
        }
        out->assign(mBytes.data() + mPos, size);
        mPos += padded;
        return true;
    }
    bool objects(std::vector<uint32_t>* out) {
        uint32_t count;
        if (!read(&count)) {
            return false;
        }
        // Each takes 4 bytes at least: a count past the rest is a lie, not
        // something to make room for.
        if (count > (mBytes.size() - mPos) / 4) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t kind;
            if (!read(&kind)) {
                return false;
            }
            out->push_back(kind);
            if (kind == ::android::hardware::kObjectDescriptor) {
                uint32_t mode;
                if (!read(&mode)) {
                    return false;
                }
                out->push_back(mode);
            }
        }
        return true;
    }
    bool parcel(std::string* bytes, std::vector<uint32_t>* objects) {
        uint32_t size;
        return read(&size) && this->bytes(size, bytes) && this->objects(objects);
    }

  private:
    std::string_view mBytes;
    size_t mPos = 0;
};

std::string at(uint64_t offset) {
    return "at byte offset " + std::to_string(offset);
}

// What is wrong with a record, or "".
std::string parseRecord(std::string_view bytes, CaptureRecord* record) {
    Cursor in(bytes);
    uint8_t version;
    uint8_t kind;
    uint16_t reserved;
    if (!in.read(&version) || !in.read(&kind) || !in.read(&reserved)) {
        return "a record shorter than its head";
    }
    if (version != ::android::hardware::kCaptureVersion) {
        return "a record of version " + std::to_string(version) + " (this nerix reads " +
               std::to_string(::android::hardware::kCaptureVersion) + ")";
    }
    record->kind = kind;
    switch (kind) {
        case ::android::hardware::kRecordCall: {
            uint32_t tokenSize;
            if (!in.read(&record->monotonicNs) || !in.read(&record->wallNs) ||
                !in.read(&record->durationNs) || !in.read(&record->pid) || !in.read(&record->uid) ||
                !in.read(&record->code) || !in.read(&record->flags) || !in.read(&record->status) ||
                !in.read(&tokenSize) || !in.bytes(tokenSize, &record->token) ||
                !in.parcel(&record->request, &record->requestObjects) ||
                !in.parcel(&record->reply, &record->replyObjects)) {
                return "a call record cut short";
            }
            record->replied = !record->reply.empty();
            return "";
        }
        case ::android::hardware::kRecordDropped:
            if (!in.read(&record->monotonicNs) || !in.read(&record->wallNs) ||
                !in.read(&record->count)) {
                return "a drop record cut short";
            }
            return "";
        case ::android::hardware::kRecordEnd:
            if (!in.read(&record->monotonicNs) || !in.read(&record->wallNs) ||
                !in.read(&record->count) || !in.read(&record->dropped)) {
                return "an end record cut short";
            }
            return "";
        default:
            return "a record of unknown kind " + std::to_string(kind);
    }
}

uint32_t le32(std::string_view bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

}  // namespace

std::string readCaptureFile(std::string_view bytes,
                            const std::function<void(const CaptureRecord&)>& each) {
    constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
    constexpr uint32_t kInterface = 1;
    constexpr uint32_t kEnhancedPacket = 6;
    size_t pos = 0;
    bool interface = false;
    bool ended = false;  // the last record read is an end record
    while (pos < bytes.size()) {
        const size_t left = bytes.size() - pos;
        if (left < 12) {
            return "a block cut short " + at(pos) + " (" + std::to_string(left) + " bytes left)";
        }
        const uint32_t type = le32(bytes, pos);
        const uint32_t length = le32(bytes, pos + 4);
        if (pos == 0 && type != kSectionHeader) {
            return "not a pcapng file (no section header " + at(0) + ")";
        }
        if (length < 12 || length % 4 != 0) {
            return "a block of impossible length " + std::to_string(length) + " " + at(pos);
        }
        if (length > left) {
            return "a block of " + std::to_string(length) + " bytes " + at(pos) + " with only " +
                   std::to_string(left) + " left (the file is cut short)";
        }
        if (le32(bytes, pos + length - 4) != length) {
            return "a block whose closing length differs from its opening one " + at(pos);
        }
        const std::string_view body = bytes.substr(pos + 8, length - 12);
        if (type == kSectionHeader) {
            if (body.size() < 4 || le32(body, 0) != 0x1A2B3C4D) {
                return "a section that is not little-endian " + at(pos);
            }
            interface = false;
        } else if (type == kInterface) {
            if (body.size() < 2 || (uint8_t(body[0]) | uint32_t(uint8_t(body[1])) << 8) !=
                                           ::android::hardware::kCaptureLinkType) {
                return "an interface that is not a nerix capture " + at(pos);
            }
            interface = true;
        } else if (type == kEnhancedPacket) {
            if (!interface) {
                return "a packet before its interface " + at(pos);
            }
            if (body.size() < 20 || le32(body, 0) != 0 || le32(body, 12) > body.size() - 20) {
                return "a packet block cut short " + at(pos);
            }
            CaptureRecord record;
            record.offset = pos;
            if (std::string wrong = parseRecord(body.substr(20, le32(body, 12)), &record);
                !wrong.empty()) {
                return wrong + " " + at(pos);
            }
            ended = record.kind == ::android::hardware::kRecordEnd;
            each(record);
        }
        pos += length;
    }
    if (!interface) {
        return "no nerix capture interface in the file (" + std::to_string(bytes.size()) +
               " bytes)";
    }
    if (!ended) {
        return "no end record: the file stops " + at(pos) + " (cut short?)";
    }
    return "";
}

namespace {

std::string base64(std::string_view bytes) {
    static const char kDigits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t chunk = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            chunk |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            chunk |= uint8_t(bytes[i + 2]);
        out += kDigits[chunk >> 18];
        out += kDigits[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[chunk & 63] : '=';
    }
    return out;
}

// FNV-1a, 64 bits: enough to tell contents apart at a glance.
std::string digest(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (char c : bytes) {
        hash = (hash ^ uint8_t(c)) * 0x100000001b3u;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "fnv1a64:%016" PRIx64, hash);
    return text;
}

std::string wallText(uint64_t ns) {
    const time_t seconds = time_t(ns / 1000000000u);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  unsigned(ns % 1000000000u / 1000));
    return text;
}

const char* methodName(uint32_t code) {
    switch (code) {
        case nerixv::kTransactDirListFiles:
            return "DirListFiles";
        case nerixv::kTransactNerixWriteFile:
            return "NerixWriteFile";
        case nerixv::kTransactNerixReadFile:
            return "NerixReadFile";
        case nerixv::kTransactEraseFileOrDirectory:
            return "EraseFileOrDirectory";
        case 0x0f000001:
            return "IBase::interfaceChain";
        case 0x0f000002:
            return "IBase::debug";
        case 0x0f000003:
            return "IBase::interfaceDescriptor";
        case 0x0f000004:
            return "IBase::getHashChain";
        case 0x0f000005:
            return "IBase::setHALInstrumentation";
        case 0x0f000006:
            return "IBase::ping";
        case 0x0f000007:
            return "IBase::getDebugInfo";
        case 0x0f000008:
            return "IBase::notifySyspropsChanged";
        case ::android::hardware::kCaptureTransaction:
            return "capture";
        default:
            return nullptr;
    }
}

// Stands in for every binder a recorded parcel names.
class PlaceholderResolver : public ::android::hardware::details::BinderResolver {
  public:
    status_t resolve(const ::android::hardware::details::FlatBinder&,
                     sp<::android::hardware::IBinder>* out) override {
        *out = new ::android::hardware::BHwBinder;
        return OK;
    }
};

}  // namespace

[[nodiscard]] status_t rebuildParcel(const std::string& bytes, Parcel* out) {
    using ::android::hardware::details::ParcelCodec;
    using ::android::hardware::details::WireParcelHeader;
    if (bytes.size() < sizeof(WireParcelHeader)) {
        return ::android::BAD_VALUE;
    }
    WireParcelHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    constexpr uint32_t kMaxStandIns = 64;
    if (header.fdCount > kMaxStandIns) {
        return ::android::BAD_VALUE;
    }
    std::vector<unique_fd> fds;
    for (uint32_t i = 0; i < header.fdCount; ++i) {
        fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    PlaceholderResolver resolver;
    return ParcelCodec::decodeBytes(bytes.data(), bytes.size(), std::move(fds), &resolver,
                                    Parcel::kDefaultSizeLimit, out);
}

namespace {

// The pieces of a described call, as text and as JSON members.
struct Described {
    std::string text;
    std::string json;
    void add(const char* name, const std::string& text, const std::string& json) {
        this->text += (this->text.empty() ? "" : ", ") + std::string(name) + "=" + text;
        this->json += (this->json.empty() ? "" : ",") + jsonString(name) + ":" + json;
    }
    void name(const char* key, const hidl_string& value) {
        const std::string_view bytes(value.c_str(), value.size());
        add(key, "\"" + escapeName(bytes) + "\"", jsonString(escapeName(bytes)));
    }
    void content(const char* key, const hidl_string& value) {
        const std::string_view bytes(value.c_str(), value.size());
        add(key, "<" + std::to_string(bytes.size()) + " bytes " + digest(bytes) + ">",
            jsonString(base64(bytes)));
    }
    void number(const char* key, int64_t value) {
        add(key, std::to_string(value), std::to_string(value));
    }
};

// The request's arguments, or what is wrong with it.
std::string describeRequest(const CaptureRecord& record, Described* args) {
    Parcel parcel;
    if (status_t err = rebuildParcel(record.request, &parcel); err != OK) {
        return "the request is malformed (" + ::android::statusToString(err) + ")";
    }
    status_t err = OK;
    switch (record.code) {
        case nerixv::kTransactDirListFiles: {
            const hidl_string* path;
            if ((err = nerixv::wire::readDirListFilesRequest(parcel, &path)) == OK) {
                args->name("path", *path);
            }
            break;
        }
        case nerixv::kTransactNerixWriteFile: {
            const hidl_string *dir, *name, *data;
            uint32_t mode;
            uint8_t flags;
            if ((err = nerixv::wire::readNerixWriteFileRequest(parcel, &dir, &name, &data, &mode,
                                                               &flags)) == OK) {
                args->name("dir", *dir);
                args->name("name", *name);
                args->content("data", *data);
                char octal[16];
                std::snprintf(octal, sizeof(octal), "0%o", mode);
                args->add("mode", octal, std::to_string(mode));
                args->number("flags", flags);
            }
            break;
        }
        case nerixv::kTransactNerixReadFile:
        case nerixv::kTransactEraseFileOrDirectory: {
            const hidl_string *dir, *name;
            if ((err = nerixv::wire::readTwoStringRequest(parcel, &dir, &name)) == OK) {
                args->name("dir", *dir);
                args->name("name", *name);
            }
            break;
        }
        default:
            return "";
    }
    return err == OK ? "" : "the request is malformed (" + ::android::statusToString(err) + ")";
}

std::string describeReply(const CaptureRecord& record, Described* results) {
    Parcel parcel;
    if (status_t err = rebuildParcel(record.reply, &parcel); err != OK) {
        return "the reply is malformed (" + ::android::statusToString(err) + ")";
    }
    Status status;
    status_t err = OK;
    switch (record.code) {
        case nerixv::kTransactDirListFiles: {
            const nerixv::IFileListResult* result;
            if ((err = nerixv::wire::readFileListReply(parcel, &status, &result)) == OK &&
                status.isOk()) {
                results->number("status", result->header.status);
                std::string text = "[";
                std::string json = "[";
                for (size_t i = 0; i < result->files.size(); ++i) {
                    const auto& file = result->files[i];
                    const std::string_view name(file.name.c_str(), file.name.size());
                    char attributes[96];
                    std::snprintf(attributes, sizeof(attributes), " %s %" PRIu64 " %" PRIu32,
                                  modeString(file.attributes.mode).c_str(), file.attributes.size,
                                  file.attributes.mtime);
                    text += (i ? ", " : "") + ("\"" + escapeName(name) + "\"") + attributes;
                    json += std::string(i ? "," : "") +
                            "{\"name\":" + jsonString(escapeName(name)) +
                            ",\"size\":" + std::to_string(file.attributes.size) +
                            ",\"mode\":" + std::to_string(file.attributes.mode) +
                            ",\"mtime\":" + std::to_string(file.attributes.mtime) + "}";
                }
                results->add("files", text + "]", json + "]");
            }
            break;
        }
        case nerixv::kTransactNerixReadFile: {
            const nerixv::IReadResult* result;
            if ((err = nerixv::wire::readReadReply(parcel, &status, &result)) == OK &&
                status.isOk()) {
                results->number("status", result->header.status);
                results->content("data", result->data);
            }
            break;
        }
        case nerixv::kTransactNerixWriteFile:
        case nerixv::kTransactEraseFileOrDirectory: {
            int32_t result;
            if ((err = nerixv::wire::readInt32Reply(parcel, &status, &result)) == OK &&
                status.isOk()) {
                results->number("result", result);
            }
            break;
        }
        default:
            return "";
    }
    if (err != OK) {
        return "the reply is malformed (" + ::android::statusToString(err) + ")";
    }
    if (!status.isOk()) {
        results->add("exception", status.description(), jsonString(status.description()));
    }
    return "";
}

std::string objectsJson(const std::vector<uint32_t>& objects) {
    std::string out = "[";
    for (size_t i = 0; i < objects.size(); ++i) {
        const uint32_t kind = objects[i];
        out += i ? "," : "";
        if (kind == ::android::hardware::kObjectDescriptor && i + 1 < objects.size()) {
            out += "{\"descriptor\":" + std::to_string(objects[++i]) + "}";
        } else {
            out += kind == ::android::hardware::kObjectLocalBinder ? "\"local binder\""
                                                                   : "\"remote binder\"";
        }
    }
    return out + "]";
}

}  // namespace

std::string describeRecord(const CaptureRecord& record, bool json) {
    char line[256];
    if (record.kind == ::android::hardware::kRecordDropped) {
        if (json) {
            std::snprintf(line, sizeof(line),
                          "{\"offset\":%" PRIu64 ",\"kind\":\"dropped\",\"monotonicNs\":%" PRIu64
                          ",\"wallNs\":%" PRIu64 ",\"dropped\":%" PRIu64 "}",
                          record.offset, record.monotonicNs, record.wallNs, record.count);
        } else {
            std::snprintf(line, sizeof(line), "%s %" PRIu64 " records dropped here",
                          wallText(record.wallNs).c_str(), record.count);
        }
        return line;
    }
    if (record.kind == ::android::hardware::kRecordEnd) {
        if (json) {
            std::snprintf(
                    line, sizeof(line),
                    "{\"offset\":%" PRIu64 ",\"kind\":\"end\",\"monotonicNs\":%" PRIu64
                    ",\"wallNs\":%" PRIu64 ",\"captured\":%" PRIu64 ",\"dropped\":%" PRIu64 "}",
                    record.offset, record.monotonicNs, record.wallNs, record.count, record.dropped);
        } else {
            std::snprintf(line, sizeof(line), "%s end: %" PRIu64 " captured, %" PRIu64 " dropped",
                          wallText(record.wallNs).c_str(), record.count, record.dropped);
        }
        return line;
    }
    const char* method = methodName(record.code);
    const std::string name = method != nullptr ? method : "code " + std::to_string(record.code);
    Described args;
    Described results;
    std::string wrong = describeRequest(record, &args);
    if (wrong.empty() && record.replied) {
        wrong = describeReply(record, &results);
    }
    const std::string status = ::android::statusToString(record.status);
    if (json) {
        std::string out;
        std::snprintf(line, sizeof(line),
                      "{\"offset\":%" PRIu64 ",\"kind\":\"call\",\"monotonicNs\":%" PRIu64
                      ",\"wallNs\":%" PRIu64 ",\"durationNs\":%" PRIu64 ",\"pid\":%" PRId32
                      ",\"uid\":%" PRIu32 ",\"code\":%" PRIu32 ",\"flags\":%" PRIu32
                      ",\"status\":%" PRId32,
                      record.offset, record.monotonicNs, record.wallNs, record.durationNs,
                      record.pid, record.uid, record.code, record.flags, record.status);
        out = line;
        out += ",\"method\":" + (method != nullptr ? jsonString(method) : "null");
        out += ",\"interface\":" + jsonString(record.token);
        out += ",\"args\":{" + args.json + "},\"results\":{" + results.json + "}";
        if (!wrong.empty()) {
            out += ",\"malformed\":" + jsonString(wrong);
        }
        out += ",\"request\":" + jsonString(base64(record.request));
        out += ",\"requestObjects\":" + objectsJson(record.requestObjects);
        out += ",\"reply\":" + (record.replied ? jsonString(base64(record.reply)) : "null");
        out += ",\"replyObjects\":" + objectsJson(record.replyObjects) + "}";
        return out;
    }
    std::snprintf(line, sizeof(line), "%s pid %" PRId32 " uid %" PRIu32 " ",
                  wallText(record.wallNs).c_str(), record.pid, record.uid);
    std::string out = line + name + "(" + args.text + ")";
    if (record.flags & ::android::hardware::IBinder::FLAG_ONEWAY) {
        out += " one-way";
    }
    out += " -> " + status;
    if (!results.text.empty()) {
        out += " " + results.text;
    }
    std::snprintf(line, sizeof(line), " in %.1f us", double(record.durationNs) / 1000.0);
    out += line;
    if (!wrong.empty() || method == nullptr) {
        out += " [" + (wrong.empty() ? std::string("unknown code") : wrong) + "; request " +
               std::to_string(record.request.size()) + " bytes " + base64(record.request) + "]";
    }
    return out;
}

int decodeCommand(const std::vector<std::string>& args, bool json) {
    if (args.size() != 1) {
        return usageError("decode", "wrong number of arguments");
    }
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "nerix: cannot open %s: %s\n", args[0].c_str(),
                     errnoText(errno).c_str());
        return kExitFailed;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    const std::string wrong = readCaptureFile(bytes, [json](const CaptureRecord& record) {
        std::puts(describeRecord(record, json).c_str());
    });
    if (!wrong.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "nerix: %s: %s\n", args[0].c_str(), wrong.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

int captureCommand(const std::string& defaultInstance, const std::vector<std::string>& args) {
    std::string instance = defaultInstance;
    std::string output = "-";
    std::optional<uint64_t> count;
    std::optional<double> duration;
    bool positional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 == args.size()) {
                return std::nullopt;
            }
            return args[++i];
        };
        auto usage = [](const std::string& message) { return usageError("capture", message); };
        if (arg == "-o") {
            auto v = value();
            if (!v || v->empty())
                return usage("-o needs a FILE");
            output = *v;
        } else if (arg == "--count") {
            auto v = value();
            char* end = nullptr;
            if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) {
                return usage("--count wants a number of records");
            }
            count = std::strtoull(v->c_str(), &end, 10);
            if (*count == 0)
                return usage("--count wants a number of records");
        } else if (arg == "--duration") {
            auto v = value();
            char* end = nullptr;
            if (!v || v->empty())
                return usage("--duration wants seconds");
            duration = std::strtod(v->c_str(), &end);
            if (*end != '\0' || !(*duration > 0) || *duration > 86400) {
                return usage("--duration wants seconds from 0 to 86400, not '" + *v + "'");
            }
        } else if (!positional && (arg.empty() || arg[0] != '-')) {
            instance = arg;
            positional = true;
        } else {
            return usage("unexpected '" + arg + "'");
        }
    }
    const std::string fq = std::string(nerixv::INerix::descriptor) + "/" + instance;
    // A user who may not reach the service manager learns why (the
    // runtime directory is another user's, say) before anything else.
    const auto manager = ::android::hardware::defaultServiceManager();
    if (manager == nullptr || !manager->isRemote()) {
        std::fprintf(stderr, "nerix: capture of %s refused: %s\n", fq.c_str(),
                     ::android::hardware::details::noServiceManagerReason().c_str());
        return kExitTransport;
    }
    sp<nerixv::INerix> service = nerixv::INerix::tryGetService(instance);
    if (service == nullptr) {
        std::fprintf(stderr, "nerix: no service %s (is the service running?)\n", fq.c_str());
        return kExitTransport;
    }
    auto* remote = dynamic_cast<::android::hardware::IInterface*>(service.get());
    if (remote == nullptr || !service->isRemote()) {
        std::fprintf(stderr, "nerix: %s is not served by another process\n", fq.c_str());
        return kExitTransport;
    }
    // Blocked by captureTools before any thread started.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    unique_fd signals(signalfd(-1, &stop, SFD_CLOEXEC));
    unique_fd stream;
    status_t err = ::android::hardware::requestCapture(
            ::android::hardware::IInterface::asBinder(remote), &stream);
    if (err == ::android::PERMISSION_DENIED) {
        std::fprintf(stderr, "nerix: capture of %s refused: this user may not call it\n",
                     fq.c_str());
        return kExitFailed;
    }
    if (err != OK) {
        std::fprintf(stderr, "nerix: cannot capture %s: %s\n", fq.c_str(),
                     ::android::statusToString(err).c_str());
        return err == -EBUSY ? kExitFailed : kExitTransport;
    }
    unique_fd file(output == "-"
                           ? dup(STDOUT_FILENO)
                           : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.ok()) {
        std::fprintf(stderr, "nerix: cannot write %s: %s\n", output.c_str(),
                     errnoText(errno).c_str());
        return kExitFailed;
    }
    const std::string shownOutput = output == "-" ? "standard output" : output;
    std::fprintf(stderr, "nerix: capturing %s to %s\n", fq.c_str(), shownOutput.c_str());
    std::fflush(stderr);
    if (!writeAll(file.get(), ::android::hardware::captureFileHeader())) {
        std::fprintf(stderr, "nerix: cannot write %s: %s\n", shownOutput.c_str(),
                     errnoText(errno).c_str());
        return kExitFailed;
    }
    ::android::hardware::CaptureCounts counts;
    std::string buffered;
    const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(int64_t((duration ? *duration : 86400.0) * 1000.0));
    int status = kExitOk;
    bool done = false;
    while (!done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd polled[2] = {{stream.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        if (poll(polled, 2, int(std::min<int64_t>(left.count(), 1000))) < 0 && errno != EINTR) {
            break;
        }
        if (polled[1].revents != 0) {
            break;
        }
        if (polled[0].revents == 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = read(stream.get(), chunk, sizeof(chunk));
        if (n <= 0) {
            std::fprintf(stderr, "nerix: %s went away\n", fq.c_str());
            status = kExitTransport;
            break;
        }
        buffered.append(chunk, size_t(n));
        // Whole blocks only go to the file, one record each.
        size_t used = 0;
        while (buffered.size() - used >= 12) {
            uint32_t length;
            std::memcpy(&length, buffered.data() + used + 4, sizeof(length));
            if (buffered.size() - used < length) {
                break;
            }
            // An Enhanced Packet Block's record starts 28 bytes in.
            if (length >= 28 + 28 + 4 &&
                buffered[used + 29] == char(::android::hardware::kRecordDropped)) {
                uint64_t lost;
                std::memcpy(&lost, buffered.data() + used + 28 + 20, sizeof(lost));
                counts.dropped += lost;
            } else {
                ++counts.captured;
            }
            if (!writeAll(file.get(), std::string_view(buffered).substr(used, length))) {
                std::fprintf(stderr, "nerix: cannot write %s: %s\n", shownOutput.c_str(),
                             errnoText(errno).c_str());
                return kExitFailed;
            }
            used += length;
            if (count && counts.captured >= *count) {
                done = true;
                break;
            }
        }
        buffered.erase(0, used);
    }
    if (!writeAll(file.get(), ::android::hardware::captureEndBlock(counts)) ||
        (fsync(file.get()) != 0 && errno != EINVAL && errno != EROFS)) {
        std::fprintf(stderr, "nerix: cannot write %s: %s\n", shownOutput.c_str(),
                     errnoText(errno).c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "nerix: captured %" PRIu64 " records, %" PRIu64 " dropped\n",
                 counts.captured, counts.dropped);
    return status;
}

}  // namespace nerix::tools

namespace nerix::tools {

int usageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "nerix: %s: %s\nTry 'nerix help %s'.\n", command.c_str(), message.c_str(),
                 command.c_str());
    return kExitUsage;
}

int captureTools(int argc, char** argv) {
    // The command is the first word that is neither an option nor the value
    // of one; the other commands' options are the main parser's to judge.
    const std::vector<std::string> valued = {"--instance", "--root", "--timeout", "--mode"};
    std::string command;
    for (int i = 1; i < argc && command.empty(); ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            return -1;
        }
        if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
            ++i;
        } else if (!word.empty() && word[0] != '-') {
            command = word;
        }
    }
    if (command != "capture" && command != "decode" && command != "replay") {
        return -1;
    }
    std::string instance = "default";
    bool json = false;
    std::vector<std::string> rest;
    bool seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            return -1;  // the main parser shows the command's help
        }
        if (word == "--instance" || word.rfind("--instance=", 0) == 0) {
            if (word == "--instance" && i + 1 == argc) {
                return usageError(command, "--instance needs a value");
            }
            instance = word == "--instance" ? argv[++i] : word.substr(11);
            if (instance.empty()) {
                return usageError(command, "--instance needs a non-empty name");
            }
        } else if (word == "--json" && command == "decode") {
            json = true;
        } else if (!seen && word == command) {
            seen = true;
        } else if (!seen) {
            return usageError(command, "'" + word + "' does not go with " + command);
        } else {
            rest.push_back(word);
        }
    }
    if (command == "capture") {
        // Taken through a signalfd; every thread started from here on
        // inherits the mask.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        return captureCommand(instance, rest);
    }
    if (command == "decode") {
        return decodeCommand(rest, json);
    }
    if (command == "replay") {
        return replayCommand(instance, rest);
    }
    return -1;
}

}  // namespace nerix::tools
