// Proxy and stub in two real processes over the socket transport: a child
// process serves a BnHwNerix as its context object, the test process calls
// it through a BpHwNerix.

#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>

#include <gtest/gtest.h>
#include <hwbinder/ProcessState.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interface/testing/nerix_testing.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using testing::FakeNerix;

// Serves until the test closes `stop`; reports the registration on `ready`.
[[noreturn]] void serveInChild(int ready, int stop) {
    sp<FakeNerix> impl = new FakeNerix;
    impl->onDirListFiles = [](const hidl_string& path, INerix::DirListFiles_cb cb) {
        IFileListResult list{};
        // The child's pid travels in the status field, so the parent can compare it with what fork
        // returned and know that the answer was made in the other process.
        list.header.status = static_cast<int32_t>(getpid());
        list.files.resize(2);
        list.files[0].name = std::string(path) + "/one";
        list.files[1].name = std::string(path) + "/two";
        list.files[1].attributes.size = 4096;
        cb(list);
        return Void();
    };
    impl->onNerixWriteFile = [](const hidl_string& a, const hidl_string& b, const hidl_string& c,
                                uint32_t arg4, uint8_t arg5) -> Return<int32_t> {
        // The lengths and arg4 are summed first and the sign is applied last: "ab", "" and "c"
        // with 10 give 2 + 0 + 1 + 10 = 13, and an arg5 of 255 turns that into -13.
        return static_cast<int32_t>(a.size() + b.size() + c.size() + arg4) * (arg5 == 255 ? -1 : 1);
    };
    impl->onNerixReadFile = [](const hidl_string& a, const hidl_string&,
                               INerix::NerixReadFile_cb cb) {
        IReadResult result{};
        result.header.reserved = 0xa5a5a5a5;
        result.data = std::string("contents of ") + std::string(a);
        cb(result);
        return Void();
    };
    sp<BnHwNerix> stub = new BnHwNerix(impl);
    // Registration comes before the report on `ready`, because the parent asks for the context
    // object as soon as it has read an OK status.
    status_t err = ProcessState::self()->becomeContextManager(stub);
    // The status is written on failure too, so the parent sees the error code and not just an end
    // of file.
    if (write(ready, &err, sizeof(err)) != sizeof(err) || err != OK) {
        _exit(1);
    }
    char byte;
    // This thread only waits here while calls are served on other threads. A closed pipe makes
    // read return 0 and ends the loop; a negative result, such as an interrupted read, tries
    // again.
    while (read(stop, &byte, 1) < 0) {
    }
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // process through fork.
    _exit(0);
}

struct Recipient : public hidl_death_recipient {
    void serviceDied(uint64_t cookie, const wp<IBase>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        died = cookie;
        changed.notify_all();
    }
    bool waitForDeath() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before the first wait, so a death reported before this call is
        // not missed. After 60 seconds without one the result is false.
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return died != 0; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    // Zero means that no death has been seen, so a recipient has to be linked with a non-zero
    // cookie or waitForDeath would time out.
    uint64_t died = 0;
};

TEST(CrossProcessTest, CallsReachAServiceInAnotherProcess) {
    char dirTemplate[] = "/tmp/nerix-binder-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array.
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    // Both variables are set before the fork so that the child inherits the same values as the
    // parent.
    setenv("NERIX_RUNTIME_DIR", dir.c_str(), 1);
    setenv("NERIX_SERVICEMANAGER_SOCKET", (dir + "/servicemanager.sock").c_str(), 1);

    // `ready` carries one status_t from child to parent. `stop` runs the other way and carries no
    // data, only the end of file.
    int ready[2];
    int stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // If the child kept its own copy of this write end, its read on `stop` could never reach
        // end of file.
        close(stop[1]);
        serveInChild(ready[1], stop[0]);
    }
    // With the parent's copy of the write end closed, a child that dies before reporting makes the
    // read below return 0 instead of blocking forever.
    close(ready[1]);
    close(stop[0]);
    status_t served = -1;
    ASSERT_EQ(read(ready[0], &served, sizeof(served)), static_cast<ssize_t>(sizeof(served)));
    ASSERT_EQ(served, OK);

    {
        // The inner scope releases the proxy and the recipient before the pipes are closed and the
        // directory is removed.
        sp<BpHwNerix> proxy = new BpHwNerix(ProcessState::self()->getContextObject());
        ASSERT_NE(::android::hardware::IInterface::asBinder(proxy.get()), nullptr);

        int listings = 0;
        ASSERT_TRUE(proxy->DirListFiles("/d", [&](const IFileListResult& list) {
                             ++listings;
                             EXPECT_EQ(list.header.status, child);
                             // A failed ASSERT in this callback leaves only the callback, not the
                             // test body; the failure is still recorded.
                             ASSERT_EQ(list.files.size(), 2u);
                             EXPECT_EQ(std::string(list.files[0].name), "/d/one");
                             EXPECT_EQ(std::string(list.files[1].name), "/d/two");
                             EXPECT_EQ(list.files[1].attributes.size, 4096u);
                         }).isOk());
        EXPECT_EQ(listings, 1);

        Return<int32_t> written = proxy->NerixWriteFile("ab", "", "c", 10, 255);
        ASSERT_TRUE(written.isOk());
        EXPECT_EQ(static_cast<int32_t>(written), -13);

        std::string data;
        uint32_t reserved = 0;
        ASSERT_TRUE(proxy->NerixReadFile("f", "", [&](const IReadResult& r) {
                             data = r.data;
                             reserved = r.header.reserved;
                         }).isOk());
        EXPECT_EQ(data, "contents of f");
        EXPECT_EQ(reserved, 0xa5a5a5a5u);

        // The service's death reaches the linked recipient, and later calls
        // fail as transport errors.
        sp<Recipient> recipient = new Recipient;
        ASSERT_TRUE(proxy->linkToDeath(recipient, 42).withDefault(false));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Reaping the child leaves no zombie behind and confirms that it has ended before the test
        // waits for the notice.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(recipient->waitForDeath());
        // `died` is read without the lock; that works because waitForDeath has already seen the
        // write under the mutex.
        EXPECT_EQ(recipient->died, 42u);
        Return<int32_t> afterDeath = proxy->EraseFileOrDirectory("x", "y");
        EXPECT_FALSE(afterDeath.isOk());
        EXPECT_TRUE(afterDeath.isDeadObject());
    }
    close(ready[0]);
    close(stop[1]);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0
