/*
 * Builds a temporary directory with two trees, one to work in and one that must stay untouched,
 * and removes it all on destruction. The constructor fills the second tree with known files and
 * records a snapshot of it; a later check takes a new snapshot and compares the two. Setup and
 * file errors are thrown as exceptions.
 */
#pragma once

// A temporary directory for one test: `root` is the tree a service serves,
// `outside` a tree beside it that no operation may ever change.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nerix::testing {

inline void writeHostFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open also leaves the stream in a failed state, so this check covers it too.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `top` (relative path -> type, permissions and content or
// link target), to tell whether anything there changed.
inline std::map<std::string, std::string> snapshot(const std::string& top) {
    namespace stdfs = std::filesystem;
    std::map<std::string, std::string> result;
    for (const auto& entry : stdfs::recursive_directory_iterator(top)) {
        struct stat st;
        // lstat describes a symbolic link itself, where stat would follow it to its target.
        if (::lstat(entry.path().c_str(), &st) != 0) {
            throw std::runtime_error("cannot stat " + entry.path().string());
        }
        std::ostringstream desc;
        // The mode in octal holds both file type and permissions: a regular file with mode 0644
        // and content "keep me" is described as "100644 keep me".
        desc << std::oct << st.st_mode << " ";
        if (S_ISREG(st.st_mode)) {
            desc << readHostFile(entry.path());
        } else if (S_ISLNK(st.st_mode)) {
            desc << stdfs::read_symlink(entry.path()).string();
        }
        result[stdfs::relative(entry.path(), top).string()] = desc.str();
    }
    return result;
}

class Sandbox {
  public:
    Sandbox() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
                std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/nerix-test.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and
        // afterwards the pattern is the real path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory from " + pattern);
        }
        // Has to be set before root() and outside() are used, as both derive their paths from it.
        mBase = pattern;
        std::filesystem::create_directory(root());
        std::filesystem::create_directories(outside() + "/dir");
        writeHostFile(outside() + "/secret", "sentinel");
        writeHostFile(outside() + "/dir/keep", "keep me");
        // Taken last, once the outside tree is complete; a file added after this would count as a
        // change.
        mOutsideBefore = snapshot(outside());
    }
    // A copy would share the directory, and the first destructor to run would delete it under the
    // other.
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mBase, ignored);
    }

    const std::string& base() const { return mBase; }
    std::string root() const { return mBase + "/root"; }
    std::string outside() const { return mBase + "/outside"; }
    // Host path of `relative` below the root.
    std::string in(const std::string& relative) const { return root() + "/" + relative; }

    // Added or removed entries, new content and changed permissions all count; timestamps and
    // ownership are not compared.
    bool outsideUnchanged() const { return snapshot(outside()) == mOutsideBefore; }

  private:
    std::string mBase;
    std::map<std::string, std::string> mOutsideBefore;
};

}  // namespace nerix::testing
