/*
 * Allocates, frees, closes and copies native handles, each a single malloc block with the fds
 * first in data[] and the ints after them. Memory and descriptors are released separately:
 * native_handle_close leaves the block allocated, and native_handle_delete leaves the fds open, so
 * an owner of both closes first and then deletes.
 */
#include <cutils/native_handle.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// These bounds also keep the size sum in native_handle_create small: at most 2048 ints follow the
// header.
bool validCounts(int numFds, int numInts) {
    return numFds >= 0 && numFds <= NATIVE_HANDLE_MAX_FDS && numInts >= 0 &&
           numInts <= NATIVE_HANDLE_MAX_INTS;
}

// Reads through h, so callers rule out null first.
bool validHandle(const native_handle_t* h) {
    return h->version == static_cast<int>(sizeof(native_handle_t)) &&
           validCounts(h->numFds, h->numInts);
}

}  // namespace

extern "C" {

native_handle_t* native_handle_create(int numFds, int numInts) {
    if (!validCounts(numFds, numInts)) {
        return nullptr;
    }
    size_t size = sizeof(native_handle_t) + sizeof(int) * (numFds + numInts);
    auto* h = static_cast<native_handle_t*>(malloc(size));
    if (h == nullptr) {
        return nullptr;
    }
    h->version = sizeof(native_handle_t);
    h->numFds = numFds;
    h->numInts = numInts;
    // -1 marks an unset slot, which close and clone skip, so a partly filled handle can be closed.
    for (int i = 0; i < numFds; ++i) {
        h->data[i] = -1;
    }
    memset(h->data + numFds, 0, sizeof(int) * numInts);
    return h;
}

int native_handle_delete(native_handle_t* h) {
    if (h == nullptr) {
        return 0;
    }
    if (!validHandle(h)) {
        return -EINVAL;
    }
    free(h);
    return 0;
}

// The numbers stay in data[] afterwards, so close a handle once: a second call would hit whatever
// has since reused them.
int native_handle_close(const native_handle_t* h) {
    if (h == nullptr) {
        return 0;
    }
    if (!validHandle(h)) {
        return -EINVAL;
    }
    for (int i = 0; i < h->numFds; ++i) {
        if (h->data[i] >= 0) {
            close(h->data[i]);
        }
    }
    return 0;
}

native_handle_t* native_handle_clone(const native_handle_t* h) {
    if (h == nullptr || !validHandle(h)) {
        return nullptr;
    }
    native_handle_t* copy = native_handle_create(h->numFds, h->numInts);
    if (copy == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < h->numFds; ++i) {
        if (h->data[i] < 0) {
            continue;
        }
        copy->data[i] = fcntl(h->data[i], F_DUPFD_CLOEXEC, 0);
        if (copy->data[i] < 0) {
            // Slots from the failed one on hold -1, so this closes just the dups made so far. If
            // the second of two fds fails, only data[0] is closed.
            native_handle_close(copy);
            native_handle_delete(copy);
            return nullptr;
        }
    }
    memcpy(copy->data + h->numFds, h->data + h->numFds, sizeof(int) * h->numInts);
    return copy;
}

}  // extern "C"
