#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>
#include <nerix/fs/confined_root.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vendor::zelkor::hardware::nerix::V1_0::implementation {

// The reference INerix: a file service over the directory tree below one root
// directory, chosen when the object is made.
//
// Arguments:
//  - DirListFiles(path):                 `path` is a directory relative to the
//                                        root; "" and "/" are the root itself.
//  - NerixWriteFile(dir, name, data, mode, flags):
//      arg1 `dir`    directory relative to the root, as for DirListFiles;
//      arg2 `name`   one path component: the file inside `dir`;
//      arg3 `data`   the new content, every byte of it (its size counts, NULs
//                    included);
//      arg4 `mode`   permission bits (at most 0777) of a file the call creates;
//                    an existing file keeps its own. With kDirectoryBit
//                    (S_IFDIR) added, the call makes the directory dir/name
//                    with those permission bits instead: `data` must be empty
//                    and `flags` 0 (else -EINVAL); its parent must exist
//                    (-ENOENT), and an existing dir/name of any type is
//                    -EEXIST. One call makes one level;
//      arg5 `flags`  0 replaces the content, 1 appends to it (creating the
//                    file when missing), both all or nothing: a reader sees
//                    the old or the new content, never a mix, and a write
//                    that fails or is cut short by a crash leaves the old
//                    (see ConfinedRoot::write); anything else is -EINVAL.
//  - NerixReadFile(dir, name):           the whole content of dir/name.
//  - EraseFileOrDirectory(dir, name):    removes dir/name: a file, a symlink
//                                        (never its target) or a directory
//                                        with everything below it (the nerix
//                                        client asks for -r before it sends
//                                        a directory here).
//
// Results: 0 on success, otherwise a negative errno value: the int32 result of
// the two writing calls, `header.status` of the two structured results. A
// structured result always comes through its callback exactly once; on an
// error it holds the status and empty content.
//
// `header` of IFileListResult and IReadResult: `status` as above, `reserved`
// always 0. `attributes` of IFileInfo, taken from the entry itself (a symlink
// is described as a symlink):
//  - size   bytes (for a symlink the length of its target);
//  - mode   st_mode: file type and permission bits;
//  - mtime  modification time, seconds since the epoch, low 32 bits.
//
// Errno values:
//  - ENOENT   a missing directory or file;
//  - ENOTDIR  a component of a directory path is not a directory;
//  - EISDIR   reading or writing a directory;
//  - EXDEV    a path that would leave the root: absolute, ".." above the root,
//             or through a symlink pointing outside;
//  - ELOOP    the file named is a symlink (read, write), or a /proc magic link
//             inside the tree;
//  - EPERM    a directory or file on a kernel pseudo-filesystem (procfs,
//             sysfs, debugfs, cgroup, ...) mounted below the root, or an
//             erase that would descend into one;
//  - EINVAL   a bad `name` (empty, "." or "..", containing '/' or NUL, longer
//             than NAME_MAX, or starting with ".nerix-tmp.", the service's
//             temporary files), a NUL in a directory path, bad `mode` or
//             `flags`, or a file that is neither regular, directory nor
//             symlink;
//  - EEXIST   making a directory where dir/name exists;
//  - EFBIG    content larger than kMaxFileSize (read and write), an append
//             that would make the file larger than that (nothing is
//             written), or a listing larger than one reply can carry (see
//             kListEntryCost);
//  - EAGAIN   a directory path kept changing under concurrent renames; retry;
//  - ENOSPC   no room for the new file (an append needs room for the whole
//             file, old content and appended, while the old one exists);
//  - others   as the kernel reports them (EACCES, EDQUOT, ...).
// The root itself can never be replaced or erased: no valid `name` denotes it.
//
// debug(fd, options) writes a state dump to fd: the root, the uptime, the
// binder threads of the process (as configured, and all that run including
// the reserve), how many calls of each method were served
// and how many of them failed (a nonzero status), and the connections other
// processes have open with this one, by peer pid. It never waits on the reader: a pipe that stays
// full for kDumpWriteMillis cuts the dump short.
class Nerix : public INerix {
  public:
    // The largest content one call reads, writes or appends to a file (see
    // V1_0::kMaxFileSize).
    static constexpr size_t kMaxFileSize = V1_0::kMaxFileSize;
    // What one entry of a listing takes in a reply besides its name's bytes;
    // a listing whose entries add up to more than kMaxFileSize is -EFBIG.
    static constexpr size_t kListEntryCost = 96;
    static constexpr uint32_t kPermissionBits = 0777;
    // Added to NerixWriteFile's mode, makes a directory (S_IFDIR).
    static constexpr uint32_t kDirectoryBit = 0040000;
    static constexpr int kDumpWriteMillis = 1000;

    // Serves the tree below `root` (see ConfinedRoot::open); not null.
    // `rootPath` is how the root is named in the dump.
    Nerix(std::unique_ptr<::nerix::fs::ConfinedRoot> root, std::string rootPath);

    ::android::hardware::Return<void>
    debug(const ::android::hardware::hidl_handle& fd,
          const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;

    ::android::hardware::Return<void> DirListFiles(const ::android::hardware::hidl_string& path,
                                                   DirListFiles_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> NerixWriteFile(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2,
            const ::android::hardware::hidl_string& arg3, uint32_t arg4, uint8_t arg5) override;
    ::android::hardware::Return<void> NerixReadFile(const ::android::hardware::hidl_string& arg1,
                                                    const ::android::hardware::hidl_string& arg2,
                                                    NerixReadFile_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> EraseFileOrDirectory(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2) override;

  private:
    // Calls of one method: all of them, and those that answered a nonzero status.
    struct CallCount {
        std::atomic<uint64_t> served{0};
        std::atomic<uint64_t> failed{0};
    };
    enum Method { kDirListFiles, kNerixWriteFile, kNerixReadFile, kEraseFileOrDirectory, kMethods };
    int32_t count(Method method, int32_t status);

    const std::unique_ptr<::nerix::fs::ConfinedRoot> mRoot;
    const std::string mRootPath;
    const std::chrono::steady_clock::time_point mStarted;
    CallCount mCalls[kMethods];
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0::implementation
