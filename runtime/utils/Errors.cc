/*
 * Turns a status code into text for messages: a listed code gives its constant's name, a small
 * negative one is read as a negated errno, and the rest is printed in hexadecimal.
 */
#include <utils/Errors.h>

#include <stdio.h>
#include <string.h>

namespace android {

std::string statusToString(status_t status) {
    static const struct {
        status_t value;
        const char* name;
    } kNames[] = {
#define NERIX_STATUS_NAME(name) {name, #name}
            NERIX_STATUS_NAME(OK),
            NERIX_STATUS_NAME(UNKNOWN_ERROR),
            NERIX_STATUS_NAME(NO_MEMORY),
            NERIX_STATUS_NAME(INVALID_OPERATION),
            NERIX_STATUS_NAME(BAD_VALUE),
            NERIX_STATUS_NAME(BAD_TYPE),
            NERIX_STATUS_NAME(NAME_NOT_FOUND),
            NERIX_STATUS_NAME(PERMISSION_DENIED),
            NERIX_STATUS_NAME(NO_INIT),
            NERIX_STATUS_NAME(ALREADY_EXISTS),
            NERIX_STATUS_NAME(DEAD_OBJECT),
            NERIX_STATUS_NAME(FAILED_TRANSACTION),
            NERIX_STATUS_NAME(BAD_INDEX),
            NERIX_STATUS_NAME(NOT_ENOUGH_DATA),
            NERIX_STATUS_NAME(WOULD_BLOCK),
            NERIX_STATUS_NAME(TIMED_OUT),
            NERIX_STATUS_NAME(UNKNOWN_TRANSACTION),
            NERIX_STATUS_NAME(FDS_NOT_ALLOWED),
            NERIX_STATUS_NAME(UNEXPECTED_NULL),
#undef NERIX_STATUS_NAME
    };
    // The names are searched first, so a listed code that is also a negated errno, such as
    // DEAD_OBJECT (-EPIPE), gives its name.
    for (const auto& entry : kNames) {
        if (entry.value == status) {
            return entry.name;
        }
    }
    char buffer[64];
    // -5 becomes "-5 (Input/output error)", while 12345 becomes "0x3039". The lower bound also
    // keeps the smallest int, whose negation would overflow, away from -status.
    if (status < 0 && status > -4096) {
        snprintf(buffer, sizeof(buffer), "%d (%s)", status, strerror(-status));
    } else {
        snprintf(buffer, sizeof(buffer), "%#x", static_cast<unsigned>(status));
    }
    return buffer;
}

}  // namespace android
