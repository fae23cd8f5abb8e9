#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// numFds file descriptors followed by numInts integers, both in data[].
typedef struct native_handle {
    int version;  // sizeof(native_handle_t)
    int numFds;
    int numInts;
    int data[];
} native_handle_t;

// Largest numFds and numInts a handle may have.
#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

// Allocates a handle with room for the given counts (each 0..1024), fds set
// to -1 and ints to 0; NULL when a count is out of range or memory runs out.
native_handle_t* native_handle_create(int numFds, int numInts);
// Frees the handle without closing its fds; 0, or -EINVAL for a bad handle.
int native_handle_delete(native_handle_t* h);
// Closes the handle's fds; 0, or -EINVAL for a bad handle.
int native_handle_close(const native_handle_t* h);
// New handle with dup'ed fds and copied ints; NULL on failure.
native_handle_t* native_handle_clone(const native_handle_t* h);

#ifdef __cplusplus
}
#endif
