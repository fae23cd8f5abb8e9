#define LOG_TAG "settings"

#include "Settings.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace nerix {
namespace settings {

namespace {

constexpr struct {
    const char* name;
    int priority;
} kLevels[] = {
        {"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG},
        {"info", ANDROID_LOG_INFO},       {"warn", ANDROID_LOG_WARN},
        {"error", ANDROID_LOG_ERROR},     {"silent", ANDROID_LOG_SILENT},
};

// A reader of one kind given a setting of another is a fault of the caller.
const Setting& checked(Name name, bool (*isKind)(Kind)) {
    LOG_ALWAYS_FATAL_IF(name >= kCount, "no setting %zu", static_cast<size_t>(name));
    LOG_ALWAYS_FATAL_IF(!isKind(kTable[name].kind), "%s is read as another kind",
                        kTable[name].name);
    return kTable[name];
}

template <Kind kKind>
bool is(Kind kind) {
    return kind == kKind;
}

bool isText(Kind kind) {
    return kind == Kind::kAbsolutePath || kind == Kind::kPath || kind == Kind::kPathList;
}

// The value, or null when the variable is unset or empty.
const char* valueOf(const Setting& setting) {
    const char* value = getenv(setting.name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The whole of `text` as digits of `base` (at least one), without overflow.
bool digits(const char* text, unsigned base, uint64_t* out) {
    uint64_t value = 0;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned>(*p - '0');
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned>(*p - 'a' + 10);
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = static_cast<unsigned>(*p - 'A' + 10);
        } else {
            return false;
        }
        if (value > (UINT64_MAX - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    *out = value;
    return p != text;
}

const char* levelName(int priority) {
    for (const auto& level : kLevels) {
        if (level.priority == priority) {
            return level.name;
        }
    }
    return "?";
}

// The one line every bad value gets.
void reportBad(const Setting& setting, const char* value, const std::string& fallback) {
    ALOGW("%s=\"%s\" is not %s; using %s", setting.name, value, rule(setting.id).c_str(),
          fallback.c_str());
}

}  // namespace

std::string rule(Name name) {
    const Setting& setting = checked(name, [](Kind) { return true; });
    switch (setting.kind) {
        case Kind::kFlag:
            return "1 or 0";
        case Kind::kNumber:
            return "a number from " + std::to_string(setting.min) + " to " +
                   std::to_string(setting.max);
        case Kind::kMask:
            return "a decimal or 0x-hex number of 64 bits";
        case Kind::kLevel: {
            std::string names = "one of";
            for (const auto& level : kLevels) {
                names += std::string(level.name == kLevels[0].name ? " " : ", ") + level.name;
            }
            return names;
        }
        case Kind::kAbsolutePath:
            return "an absolute path";
        case Kind::kPath:
            return "a path";
        case Kind::kPathList:
            return "directories separated by ':'";
        case Kind::kGroup:
            return "a group name or gid";
    }
    return "?";
}

bool flag(Name name) {
    const Setting& setting = checked(name, is<Kind::kFlag>);
    const char* value = valueOf(setting);
    if (value == nullptr) {
        return setting.fallback != 0;
    }
    if (strcmp(value, "1") == 0 || strcmp(value, "0") == 0) {
        return value[0] == '1';
    }
    reportBad(setting, value, std::to_string(setting.fallback));
    return setting.fallback != 0;
}

int64_t number(Name name) {
    const Setting& setting = checked(name, is<Kind::kNumber>);
    const char* value = valueOf(setting);
    if (value == nullptr) {
        return setting.fallback;
    }
    const bool negative = value[0] == '-';
    uint64_t magnitude = 0;
    if (digits(negative ? value + 1 : value, 10, &magnitude) &&
        magnitude <= static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
        // Two's complement: -2^63 is the negated magnitude as well.
        const int64_t result =
                negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        if (result >= setting.min && result <= setting.max) {
            return result;
        }
    }
    reportBad(setting, value, std::to_string(setting.fallback));
    return setting.fallback;
}

uint64_t mask(Name name) {
    const Setting& setting = checked(name, is<Kind::kMask>);
    const char* value = valueOf(setting);
    if (value == nullptr) {
        return static_cast<uint64_t>(setting.fallback);
    }
    const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    uint64_t bits = 0;
    if (digits(hex ? value + 2 : value, hex ? 16 : 10, &bits)) {
        return bits;
    }
    reportBad(setting, value, std::to_string(setting.fallback));
    return static_cast<uint64_t>(setting.fallback);
}

int level(Name name) {
    const Setting& setting = checked(name, is<Kind::kLevel>);
    const char* value = valueOf(setting);
    if (value == nullptr) {
        return static_cast<int>(setting.fallback);
    }
    for (const auto& level : kLevels) {
        if (strcmp(value, level.name) == 0) {
            return level.priority;
        }
    }
    reportBad(setting, value, levelName(static_cast<int>(setting.fallback)));
    return static_cast<int>(setting.fallback);
}

std::string text(Name name) {
    const char* value = valueOf(checked(name, isText));
    return value != nullptr ? value : std::string();
}

Group group(Name name) {
    const Setting& setting = checked(name, is<Kind::kGroup>);
    Group result;
    const char* value = valueOf(setting);
    if (value == nullptr) {
        return result;
    }
    result.set = true;
    uint64_t gid = 0;
    if (strspn(value, "0123456789") == strlen(value)) {
        // (gid_t)-1 means "no group" to chown and is nobody's.
        result.known = digits(value, 10, &gid) && gid < static_cast<gid_t>(-1);
        result.gid = result.known ? static_cast<gid_t>(gid) : 0;
        return result;
    }
    long bufSize = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(bufSize > 0 ? static_cast<size_t>(bufSize) : 1024);
    struct group entry {};
    struct group* found = nullptr;
    int rc;
    while ((rc = getgrnam_r(value, &entry, buf.data(), buf.size(), &found)) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    result.known = rc == 0 && found != nullptr;
    result.gid = result.known ? found->gr_gid : 0;
    return result;
}

}  // namespace settings
}  // namespace nerix
