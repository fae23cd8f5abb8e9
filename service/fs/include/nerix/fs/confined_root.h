#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nerix {
namespace fs {

// One entry of a directory listing, taken from the entry itself (a symlink is
// described as a symlink, never as its target).
struct Entry {
    std::string name;
    uint64_t size;    // st_size; for a symlink the length of its target
    uint32_t mode;    // st_mode: file type and permission bits
    int64_t mtimeNs;  // modification time since the epoch; saturates outside the int64 range
};

// File operations confined to the directory tree below one root directory.
//
// Every call returns 0 on success or a negative errno value; nothing throws.
// Output arguments are only written on success. All methods are const and may
// be called from several threads at once.
//
// Paths from a caller:
//  - `dir` names a directory relative to the root; "" and "/" both mean the
//    root itself. It is resolved by the kernel strictly beneath the root, so
//    any other absolute path, a ".." that leaves the root, a symlink whose
//    target leaves the root and any /proc magic link fail with the kernel's
//    errno: -EXDEV (absolute path or absolute symlink, escape through "..")
//    or -ELOOP (a magic link reached inside the tree, e.g. a /proc mounted
//    there). Symlinks whose targets stay inside the tree are
//    followed. A missing component gives -ENOENT, a non-directory -ENOTDIR.
//    A `dir` containing a NUL byte gives -EINVAL.
//  - `name` is exactly one path component: non-empty, at most NAME_MAX bytes,
//    no '/', no NUL byte, not "." or "..", not starting with ".nerix-tmp."
//    (the names of temporary files, see write()). Anything else gives -EINVAL,
//    so no `name` ever denotes the root, which therefore can never be replaced
//    or erased, nor a temporary file, which list() leaves out too.
//  - The final component `name` is never followed when it is a symlink: read
//    and write give -ELOOP, erase removes the link itself, list describes the
//    link.
//
// Kernel pseudo-filesystems (procfs, sysfs, debugfs, tracefs, securityfs,
// configfs, cgroup and cgroup2, bpf, pstore, efivarfs, selinuxfs and the
// like) mounted below the root are not served: their files are the kernel's
// interfaces, not content. A `dir` on one, or a file on one (a pseudo-file
// mounted over a file of the tree), gives -EPERM for every operation, and an
// erase that would descend into one stops there with -EPERM. Each is told by
// the filesystem of the opened descriptor, never of a path. Other mounts below
// the root are served like the rest of the tree.
//
// Rename races inside the tree (a directory swapped for a symlink between two
// steps) cannot move any operation outside the root: the directory is opened
// once and all later steps work relative to that descriptor. A `dir` with ".."
// whose resolution keeps being interrupted by renames elsewhere on the system
// gives -EAGAIN after repeated attempts; retrying later is safe.
class ConfinedRoot {
  public:
    // write() flags.
    static constexpr uint8_t kReplace = 0;
    static constexpr uint8_t kAppend = 1;

    // Opens `rootPath` (a symlink there is followed: the root is chosen by the
    // operator, not by a caller). The root stays the directory opened here even
    // if it is renamed later. -ENOENT if missing, -ENOTDIR if not a directory,
    // -EPERM on a kernel pseudo-filesystem, -EINVAL if `out` is null or
    // `rootPath` contains a NUL byte.
    static int open(const std::string& rootPath, std::unique_ptr<ConfinedRoot>* out);

    // Entries of `dir`, sorted by name in byte order, without "." and "..".
    // An entry removed while listing is left out. -EINVAL if `out` is null.
    int list(std::string_view dir, std::vector<Entry>* out) const;

    // Writes `data` (every byte, NULs included) to dir/name, all or nothing.
    //  - kReplace: the new content goes to a temporary file in the same
    //    directory, is flushed to disk and renamed over the target, then the
    //    directory is flushed. The temporary file has no name while it is
    //    written where the filesystem allows (O_TMPFILE); it is named
    //    ".nerix-tmp." plus a random suffix just before the rename, or from
    //    the start elsewhere. It is removed on every failure.
    //  - kAppend: the same with the old content followed by `data` (a file
    //    that is missing is created with `data`). The new file keeps the old
    //    one's owner and group where the process may give them (CAP_CHOWN
    //    gives any; without it only the process's own groups). It takes room
    //    for the whole new file while the old one still exists, and the
    //    permission to read the file and to write its directory.
    //  - any other `flags`: -EINVAL.
    // Readers and crashes see either the whole old or the whole new content,
    // and a write that fails (-ENOSPC, -EFBIG, ...) leaves the old. Either way
    // the name gets a new file: other hard links of the old one, and anyone
    // holding it open, keep the old content. Writers of one name through one
    // ConfinedRoot (write() and erase()) take turns, so none undoes another's
    // work; a writer outside the service is not held back.
    // `data` larger than `maxSize` bytes, or an append that would make the file
    // larger than that, gives -EFBIG and changes nothing, so every file written
    // here can be read whole with the same `maxSize` (a writer outside the
    // service can still make one larger; read() then refuses it).
    // A file created by the call gets exactly the permission bits `mode & 0777`
    // (the process umask does not apply; setuid, setgid and sticky bits are
    // never applied). An existing file keeps its 0777 permission bits on both
    // replace and append; its setuid, setgid and sticky bits, extended
    // attributes and ACLs do not survive either. The target being a directory
    // gives -EISDIR, a symlink -ELOOP, any other non-regular file -EINVAL.
    int write(std::string_view dir, std::string_view name, std::string_view data, uint32_t mode,
              uint8_t flags, size_t maxSize) const;

    // Makes the directory dir/name with exactly the permission bits
    // `mode & 0777` (no umask; setuid, setgid and sticky bits are never
    // applied), then flushes `dir`. Parents are not made: a missing `dir` is
    // -ENOENT. An existing dir/name of any type, a symlink included, is
    // -EEXIST. `dir` and `name` follow the rules above.
    int makeDirectory(std::string_view dir, std::string_view name, uint32_t mode) const;

    // Reads dir/name whole into `out`. A file larger than `maxSize` bytes gives
    // -EFBIG and nothing is read. A directory gives -EISDIR, a symlink -ELOOP,
    // any other non-regular file -EINVAL (it is not opened). -EINVAL if `out`
    // is null.
    int read(std::string_view dir, std::string_view name, size_t maxSize, std::string* out) const;

    // Removes dir/name: a file, a symlink (never its target) or a directory
    // with everything below it. The descent never follows a symlink; a
    // directory swapped for a symlink during the descent stops the erase with
    // -ELOOP or -ENOTDIR. On an error the erase stops and whatever was already
    // removed stays removed. -ENOENT if dir/name does not exist. It takes
    // turns with the writers of dir/name (see write()).
    int erase(std::string_view dir, std::string_view name) const;

    // Removes the temporary files that writes cut short by a crash left
    // below the root (regular files named ".nerix-tmp.*", in every directory
    // a caller's `dir` can reach) and answers how many. Meant for the start
    // of a service, before it serves: it would also remove the temporary file
    // of a write in progress. Directories it cannot open are skipped.
    size_t removeLeftovers() const;

    // Why open() refused `rootPath` with `err` (a negative errno), for an
    // operator: "No such file or directory (ENOENT)", and for -EPERM that the
    // path is on a kernel pseudo-filesystem.
    static std::string openErrorText(int err);

  private:
    // A name in one directory: the directory's device and inode, and the name.
    using NameKey = std::tuple<dev_t, ino_t, std::string>;
    // Holds one name for a writer, while it lives.
    class NameLock;

    explicit ConfinedRoot(android::base::unique_fd root) : root_(std::move(root)) {}

    android::base::unique_fd root_;
    mutable std::mutex namesMutex_;
    mutable std::condition_variable namesFree_;
    // The names writers hold.
    mutable std::set<NameKey> busyNames_;
};

}  // namespace fs
}  // namespace nerix
