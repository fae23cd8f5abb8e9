#pragma once

// status_t: how a call of the runtime went, as the caller must act on it.
//
// Every function that returns a status_t is [[nodiscard]]: a status is
// handled, passed up, or dropped on purpose with a (void) cast and a comment
// that says why dropping it is right there.
//
// What each status asks of the caller:
//
//   OK                   Done; the out-parameters hold the result.
//   BAD_VALUE            Bad input: an argument out of range, or bytes from a
//                        peer that do not decode (the codec names the check
//                        that refused them, at debug level). Retrying the same
//                        input fails the same way; a peer that sent it is
//                        faulty, not dead.
//   BAD_TYPE             The data is of another interface than expected (a
//                        wrong interface token, a reply of the wrong form).
//                        Bad input too: do not retry.
//   NOT_ENOUGH_DATA      A read past the end of a parcel: the peer sent less
//                        than the protocol asks. Bad input.
//   UNEXPECTED_NULL      A null where the reader needs an object. Bad input.
//   BAD_INDEX, FDS_NOT_ALLOWED
//                        Not returned by this runtime; named for code that
//                        tests for them.
//   UNKNOWN_TRANSACTION  The object does not know the call's code: an older
//                        or another interface. Do not retry.
//   NAME_NOT_FOUND       No such name: no service registered under it, no
//                        endpoint for the process, no such export. It may
//                        appear later (a service that registers late).
//   ALREADY_EXISTS       Someone holds it already (a live listener on the
//                        path, a second context manager). Not ours to take.
//   PERMISSION_DENIED    Refused for who we are (uid, socket group, an open
//                        runtime directory). Retrying as the same user fails.
//   INVALID_OPERATION    Not allowed in this state (sizing a thread pool that
//                        runs already). A fault in the caller's order.
//   NO_INIT              Not set up yet, or never reached (no connection made).
//   NO_MEMORY            Out of memory or descriptors. Transient: the caller
//                        may retry later; nothing about the peer is implied.
//   WOULD_BLOCK          The peer refused us for now (over its connection
//                        bounds), or an operation would have to wait. The
//                        peer is alive: retry later.
//   TIMED_OUT            No answer in the time allowed (a stopped or busy
//                        peer). The peer is not taken for dead: retry, or
//                        give up, as the caller's own deadline says.
//   DEAD_OBJECT          The peer process is gone (its connection ended).
//                        Every later call to it fails the same: find the
//                        service again; linked death recipients are told.
//   FAILED_TRANSACTION   The call did not go through as sent: over the size
//                        limit, or a field that does not fit the wire. Not a
//                        death; retrying the same parcel fails again.
//   UNKNOWN_ERROR        A failure with no better name (e.g. a handler that
//                        failed without saying why). Do not build on it.
//   other -errno         What the system call said (statusToString names it).

#include <errno.h>
#include <stdint.h>

#include <string>

namespace android {

typedef int32_t status_t;

enum {
    OK = 0,
    NO_ERROR = OK,
    UNKNOWN_ERROR = (-2147483647 - 1),
    NO_MEMORY = -ENOMEM,
    INVALID_OPERATION = -ENOSYS,
    BAD_VALUE = -EINVAL,
    BAD_TYPE = (UNKNOWN_ERROR + 1),
    NAME_NOT_FOUND = -ENOENT,
    PERMISSION_DENIED = -EPERM,
    NO_INIT = -ENODEV,
    ALREADY_EXISTS = -EEXIST,
    DEAD_OBJECT = -EPIPE,
    FAILED_TRANSACTION = (UNKNOWN_ERROR + 2),
    BAD_INDEX = -EOVERFLOW,
    NOT_ENOUGH_DATA = -ENODATA,
    WOULD_BLOCK = -EWOULDBLOCK,
    TIMED_OUT = -ETIMEDOUT,
    UNKNOWN_TRANSACTION = -EBADMSG,
    FDS_NOT_ALLOWED = (UNKNOWN_ERROR + 7),
    UNEXPECTED_NULL = (UNKNOWN_ERROR + 8),
};

// The constant's name ("DEAD_OBJECT"), else "-errno (strerror)" for other
// negative errno values, else the value in hex.
std::string statusToString(status_t status);

}  // namespace android
