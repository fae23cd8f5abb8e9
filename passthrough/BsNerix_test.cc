#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>

#include <cutils/trace.h>
#include <cutils/trace_capture.h>
#include <gtest/gtest.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <unistd.h>

#include "interface/testing/nerix_testing.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::details::addInstrumentationCallback;
using ::android::hardware::details::InstrumentationEvent;
using ::android::hardware::details::removeInstrumentationCallback;
using ::android::hardware::details::setInstrumentationEnabled;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using testing::EventRecorder;
using testing::FakeNerix;
using testing::HalTrace;
using testing::RecordedEvent;

constexpr InstrumentationEvent kEntry = InstrumentationEvent::PASSTHROUGH_ENTRY;
constexpr InstrumentationEvent kExit = InstrumentationEvent::PASSTHROUGH_EXIT;
// Repeats the wrapper's text, because the wrapper's own constant sits in an unnamed namespace and
// cannot be named here. A change to one needs the same change to the other.
constexpr char kQueueFull[] = "Passthrough oneway function queue exceeds maximum size.";

// Stays shut until opened; lets a test hold a thread inside a call.
class Gate {
  public:
    // A gate stays open for good, so a thread that waits later passes at once. The lock is
    // released before the notification so that a woken thread does not run straight into a held
    // mutex.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mCv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers both a spurious wakeup and an open() that came before wait().
        mCv.wait(lock, [this] { return mOpen; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mOpen = false;
};

// A count that can be waited for.
class Counter {
  public:
    void add() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCount;
        }
        mCv.notify_all();
    }
    // Returns as soon as the count has reached the target, even if it has already gone past it:
    // waitFor(1) with a count of 2 does not block. There is no timeout, so a task that does not
    // run shows up as a hanging test.
    void waitFor(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [&] { return mCount >= count; });
    }
    int value() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    int mCount = 0;
};

// The tests need nothing but an object whose sp can be passed and whose address can be compared,
// so the notification does nothing.
struct DeathRecipient : hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
};

// The implementation behind the wrapper: FakeNerix's scripted methods, and
// base operations that show what they were handed and what they passed on.
struct Impl : FakeNerix {
    // The result object the implementation last handed to its callback.
    const void* passed = nullptr;
    // The addresses of debug's two arguments as the implementation saw them. They equal those of
    // the caller's objects as long as the wrapper forwards references and makes no copies.
    const hidl_handle* debugFd = nullptr;
    const hidl_vec<hidl_string>* debugOptions = nullptr;
    // Stays at zero as long as the wrapper answers setHALInstrumentation itself instead of
    // forwarding it.
    std::atomic<int> halInstrumentationCalls{0};
    // Runs on the wrapper's runner thread, so what it captures must live until the queued tasks
    // are done. Left empty, the operation simply succeeds.
    std::function<Return<void>()> onNotifySyspropsChanged;
    // Called from the destructor, on whichever thread drops the last reference, which lets a test
    // see the moment of release.
    std::function<void()> onDestroy;

    ~Impl() override {
        if (onDestroy) {
            onDestroy();
        }
    }

    // Lets INerix produce the real answer and puts a lambda in between to note the address of the
    // object on its way to the wrapper's relay. The other base operations with a callback do the
    // same. `passed` may dangle once the callback has returned, so it is good for comparing but
    // not for reading through.
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        return INerix::interfaceChain([&](const hidl_vec<hidl_string>& chain) {
            passed = &chain;
            cb(chain);
        });
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        debugFd = &fd;
        debugOptions = &options;
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        return INerix::interfaceDescriptor([&](const hidl_string& name) {
            passed = &name;
            cb(name);
        });
    }
    Return<void> getHashChain(getHashChain_cb cb) override {
        return INerix::getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
            passed = &chain;
            cb(chain);
        });
    }
    Return<void> getDebugInfo(getDebugInfo_cb cb) override {
        return INerix::getDebugInfo([&](const DebugInfo& info) {
            passed = &info;
            cb(info);
        });
    }
    Return<void> setHALInstrumentation() override {
        ++halInstrumentationCalls;
        return Void();
    }
    Return<void> notifySyspropsChanged() override {
        if (onNotifySyspropsChanged) {
            return onNotifySyspropsChanged();
        }
        return Void();
    }
};

// Runs `peek` inside every event, while the reported addresses are alive,
// and notes the thread each event came from. Make it before the wrapper.
class Probe {
  public:
    using Peek = std::function<void(InstrumentationEvent, const std::vector<void*>&)>;

    // The callback is registered in the constructor's body, when all the members are built,
    // because it uses the mutex, the thread list and the peek function through `this`.
    explicit Probe(Peek peek = nullptr) : mPeek(std::move(peek)) {
        mToken = addInstrumentationCallback(
                "vendor.zelkor.hardware.nerix@1.0",
                [this](InstrumentationEvent event, const char*, const char*, const char*,
                       const char* method, std::vector<void*>* args) {
                    {
                        std::lock_guard<std::mutex> lock(mMutex);
                        mThreads.push_back(std::this_thread::get_id());
                    }
                    // Runs after the lock is released, so a peek may call threads() without
                    // blocking on itself. It runs on the thread that reports the event, and the
                    // argument addresses can be read through only until it returns.
                    if (mPeek) {
                        mPeek(event, *args);
                    }
                });
    }
    // Removal does not reach a one-way task already queued, since the task carries its own copy of
    // the callbacks and would still call into this object. The probe therefore has to outlive the
    // wrapper and its tasks; as a local declared before the wrapper it does.
    ~Probe() { removeInstrumentationCallback(mToken); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Returns a copy taken under the lock, because the runner's thread may be adding to the list
    // at the same time.
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

  private:
    const Peek mPeek;
    uint64_t mToken = 0;
    std::mutex mMutex;
    std::vector<std::thread::id> mThreads;
};

// What one forwarded call should report; the checks run inside the events.
struct Expect {
    // Both checks must be set before the call goes through the wrapper, since they run during it.
    // They capture locals of the form's lambda by reference, so they are valid only until that
    // lambda returns. An empty check is skipped.
    std::function<void(const std::vector<void*>&)> entry;
    std::function<void(const std::vector<void*>&)> exit;
    // The caller's callback ran after the exit event.
    bool callerCallback = false;
};

struct FormCase {
    const char* method;
    bool base;  // an inherited operation, reported as android.hidl.base's IBase
    // Makes the call through `wrapper`, checks its result, and says what the
    // events carry. `log` receives "cb" from the caller's callback.
    std::function<void(INerix& wrapper, Impl& impl, std::vector<std::string>& log, Expect& expect)>
            call;
};

// Compares where the arguments live, not what they hold. The size is asserted first, so a wrong
// count ends this helper before the loop can index past the shorter list; the caller's code goes
// on.
void expectArgs(const std::vector<void*>& args, const std::vector<const void*>& addresses) {
    ASSERT_EQ(args.size(), addresses.size());
    for (size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(args[i], addresses[i]) << "argument " << i;
    }
}

// A result callback that notes its call and the object it was given.
template <typename T>
std::function<void(const T&)> noting(std::vector<std::string>& log, const void** seen,
                                     std::function<void(const T&)> check = nullptr) {
    // `log` and the target of `seen` are held by reference and must outlive the call, while
    // `check` is copied in. The stored address is for comparing later, as the object itself may be
    // gone once the implementation returns.
    return [&log, seen, check](const T& value) {
        log.push_back("cb");
        *seen = &value;
        if (check) {
            check(value);
        }
    };
}

// The rows are the calls whose entry and exit both happen before the call returns.
// notifySyspropsChanged reports its exit later from another thread and setHALInstrumentation
// reports nothing, so those two have tests of their own.
const FormCase kForms[] = {
        {"interfaceChain", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             const void* seen = nullptr;
             std::vector<std::string> chain;
             expect.entry = [](const std::vector<void*>& args) { EXPECT_TRUE(args.empty()); };
             // Captures the implementation instead of the address, because `passed` is still null
             // here and gets its value during the call, just before the relay reports the exit.
             expect.exit = [&impl](const std::vector<void*>& args) {
                 expectArgs(args, {impl.passed});
             };
             expect.callerCallback = true;
             Return<void> ret = w.interfaceChain(noting<hidl_vec<hidl_string>>(
                     log, &seen, [&](const hidl_vec<hidl_string>& value) {
                         for (const hidl_string& s : value) {
                             chain.push_back(s);
                         }
                     }));
             EXPECT_TRUE(ret.isOk());
             // The implementation, the exit event and the caller all see one object: the relay
             // hands on the reference it was given.
             EXPECT_EQ(seen, impl.passed);
             EXPECT_EQ(chain, (std::vector<std::string>{"vendor.zelkor.hardware.nerix@1.0::INerix",
                                                        IBase::descriptor}));
         }},
        {"debug", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             hidl_handle fd;
             hidl_vec<hidl_string> options{"--all"};
             expect.entry = [&](const std::vector<void*>& args) {
                 // debug takes its inputs by reference, so the event's pointers lead to the
                 // caller's own objects although they passed through two forwarding functions.
                 expectArgs(args, {&fd, &options});
             };
             // debug returns Return<void>, so there is no value for the exit event to point at and
             // its argument list is empty.
             expect.exit = [](const std::vector<void*>& args) { EXPECT_TRUE(args.empty()); };
             EXPECT_TRUE(w.debug(fd, options).isOk());
             EXPECT_EQ(impl.debugFd, &fd);
             EXPECT_EQ(impl.debugOptions, &options);
         }},
        {"interfaceDescriptor", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             const void* seen = nullptr;
             std::string name;
             expect.entry = [](const std::vector<void*>& args) { EXPECT_TRUE(args.empty()); };
             expect.exit = [&impl](const std::vector<void*>& args) {
                 expectArgs(args, {impl.passed});
             };
             expect.callerCallback = true;
             EXPECT_TRUE(w.interfaceDescriptor(noting<hidl_string>(log, &seen,
                                                                   [&](const hidl_string& value) {
                                                                       name = value;
                                                                   }))
                                 .isOk());
             EXPECT_EQ(seen, impl.passed);
             EXPECT_EQ(name, "vendor.zelkor.hardware.nerix@1.0::INerix");
         }},
        {"getHashChain", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             const void* seen = nullptr;
             size_t size = 0;
             expect.entry = [](const std::vector<void*>& args) { EXPECT_TRUE(args.empty()); };
             expect.exit = [&impl](const std::vector<void*>& args) {
                 expectArgs(args, {impl.passed});
             };
             expect.callerCallback = true;
             EXPECT_TRUE(
                     w.getHashChain(noting<hidl_vec<hidl_array<uint8_t, 32>>>(
                                            log, &seen,
                                            [&](const hidl_vec<hidl_array<uint8_t, 32>>& value) {
                                                size = value.size();
                                            }))
                             .isOk());
             EXPECT_EQ(seen, impl.passed);
             // One hash for each interface in the chain, INerix and IBase.
             EXPECT_EQ(size, 2u);
         }},
        {"linkToDeath", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             sp<hidl_death_recipient> recipient = new DeathRecipient;
             expect.entry = [&](const std::vector<void*>& args) {
                 ASSERT_EQ(args.size(), 2u);
                 EXPECT_EQ(args[0], &recipient);
                 // The cookie is passed by value, so the event points at the forwarding path's own
                 // copy. Its address means nothing to the caller, which leaves the value to
                 // compare.
                 EXPECT_EQ(*static_cast<const uint64_t*>(args[1]), 77u);
             };
             expect.exit = [](const std::vector<void*>& args) {
                 ASSERT_EQ(args.size(), 1u);
                 // The exit event points at a plain bool taken out of the Return, not at the
                 // Return object, so the pointer can be cast to the value's type.
                 EXPECT_TRUE(*static_cast<const bool*>(args[0]));
             };
             Return<bool> ret = w.linkToDeath(recipient, 77);
             ASSERT_TRUE(ret.isOk());
             EXPECT_TRUE(ret);
         }},
        {"ping", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             expect.entry = [](const std::vector<void*>& args) { EXPECT_TRUE(args.empty()); };
             expect.exit = [](const std::vector<void*>& args) { EXPECT_TRUE(args.empty()); };
             EXPECT_TRUE(w.ping().isOk());
         }},
        {"getDebugInfo", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             const void* seen = nullptr;
             int32_t pid = 0;
             expect.entry = [](const std::vector<void*>& args) { EXPECT_TRUE(args.empty()); };
             expect.exit = [&impl](const std::vector<void*>& args) {
                 expectArgs(args, {impl.passed});
             };
             expect.callerCallback = true;
             EXPECT_TRUE(w.getDebugInfo(noting<DebugInfo>(log, &seen, [&](const DebugInfo& info) {
                              pid = info.pid;
                          })).isOk());
             EXPECT_EQ(seen, impl.passed);
             // INerix's own getDebugInfo answers with -1. Starting from 0 makes a callback that
             // did not run fail here.
             EXPECT_EQ(pid, -1);
         }},
        {"unlinkToDeath", true,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             sp<hidl_death_recipient> recipient = new DeathRecipient;
             expect.entry = [&](const std::vector<void*>& args) { expectArgs(args, {&recipient}); };
             expect.exit = [](const std::vector<void*>& args) {
                 ASSERT_EQ(args.size(), 1u);
                 EXPECT_TRUE(*static_cast<const bool*>(args[0]));
             };
             Return<bool> ret = w.unlinkToDeath(recipient);
             ASSERT_TRUE(ret.isOk());
             EXPECT_TRUE(ret);
         }},
        {"DirListFiles", false,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             hidl_string path("/data/nerix");
             const void* implPath = nullptr;
             const void* seen = nullptr;
             int32_t status = 0;
             impl.onDirListFiles = [&](const hidl_string& p, INerix::DirListFiles_cb cb) {
                 implPath = &p;
                 // The result lives on the implementation's stack, so the exit check and the
                 // caller's callback must both look at it inside cb(). The comparisons made
                 // afterwards use just the address.
                 IFileListResult result{};
                 // Differs from the 0 that `status` starts with, so the later check also shows
                 // that the caller's callback ran and read this result.
                 result.header.status = -2;
                 impl.passed = &result;
                 cb(result);
                 return Void();
             };
             expect.entry = [&](const std::vector<void*>& args) { expectArgs(args, {&path}); };
             expect.exit = [&impl](const std::vector<void*>& args) {
                 expectArgs(args, {impl.passed});
             };
             expect.callerCallback = true;
             EXPECT_TRUE(w.DirListFiles(path,
                                        noting<IFileListResult>(log, &seen,
                                                                [&](const IFileListResult& result) {
                                                                    status = result.header.status;
                                                                }))
                                 .isOk());
             EXPECT_EQ(implPath, &path);
             EXPECT_EQ(seen, impl.passed);
             EXPECT_EQ(status, -2);
         }},
        {"NerixWriteFile", false,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             hidl_string a1("dir"), a2("name"), a3("contents");
             std::vector<const void*> implArgs;
             impl.onNerixWriteFile = [&](const hidl_string& p1, const hidl_string& p2,
                                         const hidl_string& p3, uint32_t p4, uint8_t p5) {
                 implArgs = {&p1, &p2, &p3};
                 // Both numbers need the top bit of their types: 4000000000 is above 2147483647
                 // and 200 is above 127. A parameter cut to fewer bits on the way would not
                 // compare equal.
                 EXPECT_EQ(p4, 4000000000u);
                 EXPECT_EQ(p5, 200u);
                 return Return<int32_t>(7);
             };
             expect.entry = [&](const std::vector<void*>& args) {
                 ASSERT_EQ(args.size(), 5u);
                 EXPECT_EQ(args[0], &a1);
                 EXPECT_EQ(args[1], &a2);
                 EXPECT_EQ(args[2], &a3);
                 // The three strings are references and match by address; the two scalars are
                 // copies inside the wrapper and are compared by value.
                 EXPECT_EQ(*static_cast<const uint32_t*>(args[3]), 4000000000u);
                 EXPECT_EQ(*static_cast<const uint8_t*>(args[4]), 200u);
             };
             const void* exitArg = nullptr;
             expect.exit = [&](const std::vector<void*>& args) {
                 ASSERT_EQ(args.size(), 1u);
                 exitArg = args[0];
                 EXPECT_EQ(*static_cast<const int32_t*>(args[0]), 7);
             };
             Return<int32_t> ret = w.NerixWriteFile(a1, a2, a3, 4000000000u, 200);
             ASSERT_TRUE(ret.isOk());
             EXPECT_EQ(static_cast<int32_t>(ret), 7);
             // The event has to point at a copy of the value, not at the Return that the caller
             // receives. In the run with events off exitArg stays null, and the check holds as
             // well.
             EXPECT_NE(exitArg, static_cast<const void*>(&ret));
             EXPECT_EQ(implArgs, (std::vector<const void*>{&a1, &a2, &a3}));
         }},
        {"NerixReadFile", false,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             hidl_string a1("dir"), a2("name");
             std::vector<const void*> implArgs;
             const void* seen = nullptr;
             std::string data;
             impl.onNerixReadFile = [&](const hidl_string& p1, const hidl_string& p2,
                                        INerix::NerixReadFile_cb cb) {
                 implArgs = {&p1, &p2};
                 IReadResult result{};
                 result.data = "payload";
                 impl.passed = &result;
                 cb(result);
                 return Void();
             };
             expect.entry = [&](const std::vector<void*>& args) { expectArgs(args, {&a1, &a2}); };
             expect.exit = [&impl](const std::vector<void*>& args) {
                 expectArgs(args, {impl.passed});
             };
             expect.callerCallback = true;
             EXPECT_TRUE(w.NerixReadFile(a1, a2,
                                         noting<IReadResult>(log, &seen,
                                                             [&](const IReadResult& result) {
                                                                 data = result.data;
                                                             }))
                                 .isOk());
             EXPECT_EQ(implArgs, (std::vector<const void*>{&a1, &a2}));
             EXPECT_EQ(seen, impl.passed);
             EXPECT_EQ(data, "payload");
         }},
        {"EraseFileOrDirectory", false,
         [](INerix& w, Impl& impl, std::vector<std::string>& log, Expect& expect) {
             hidl_string a1("dir"), a2("name");
             std::vector<const void*> implArgs;
             impl.onEraseFileOrDirectory = [&](const hidl_string& p1, const hidl_string& p2) {
                 implArgs = {&p1, &p2};
                 // A negative number comes back as an ordinary value: the wrapper looks at the
                 // Return's status, not at the sign of what it holds, so an exit event is still
                 // reported.
                 return Return<int32_t>(-39);
             };
             expect.entry = [&](const std::vector<void*>& args) { expectArgs(args, {&a1, &a2}); };
             expect.exit = [](const std::vector<void*>& args) {
                 ASSERT_EQ(args.size(), 1u);
                 EXPECT_EQ(*static_cast<const int32_t*>(args[0]), -39);
             };
             Return<int32_t> ret = w.EraseFileOrDirectory(a1, a2);
             ASSERT_TRUE(ret.isOk());
             EXPECT_EQ(static_cast<int32_t>(ret), -39);
             EXPECT_EQ(implArgs, (std::vector<const void*>{&a1, &a2}));
         }},
};

void PrintTo(const FormCase& c, std::ostream* out) {
    *out << c.method;
}

// Each body builds a fresh implementation and wrapper, so a form starts without state from another
// one.
class FormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTest, ReportsEntryThenExitInsideOneSection) {
    const FormCase& form = GetParam();
    std::vector<std::string> log;
    Expect expect;
    HalTrace trace;
    EventRecorder events;
    // Declared after `log` and `expect`, which it uses by reference, and before the wrapper, which
    // must find it registered. Any event other than the two expected kinds is logged as "other"
    // and makes the order comparison fail.
    Probe probe([&](InstrumentationEvent event, const std::vector<void*>& args) {
        log.push_back(event == kEntry ? "entry" : event == kExit ? "exit" : "other");
        if (event == kEntry && expect.entry) {
            expect.entry(args);
        } else if (event == kExit && expect.exit) {
            expect.exit(args);
        }
    });
    sp<Impl> impl = new Impl;
    sp<BsNerix> wrapper = new BsNerix(impl);

    form.call(*wrapper, *impl, log, expect);

    // The relay ends the section and reports the exit before it passes the result on, so the
    // caller's callback comes last. DirListFiles logs entry, exit, cb, while NerixWriteFile has no
    // callback and logs entry, exit.
    std::vector<std::string> order{"entry", "exit"};
    if (expect.callerCallback) {
        order.push_back("cb");
    }
    EXPECT_EQ(log, order);
    const std::vector<RecordedEvent> recorded = events.events();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].event, kEntry);
    EXPECT_EQ(recorded[1].event, kExit);
    for (const RecordedEvent& e : recorded) {
        // Events name the interface that declares the operation, so inherited ones carry the base
        // package and IBase.
        EXPECT_EQ(e.package, form.base ? "android.hidl.base" : "vendor.zelkor.hardware.nerix");
        EXPECT_EQ(e.version, "1.0");
        EXPECT_EQ(e.interface, form.base ? "IBase" : "INerix");
        EXPECT_EQ(e.method, form.method);
    }
    // Unlike the events, the section name uses INerix even for inherited operations: ping is
    // reported as IBase's but traced as HIDL::INerix::ping::passthrough. Exactly one begin and one
    // end are expected.
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{
                      std::string("B:HIDL::INerix::") + form.method + "::passthrough", "E"}));
    EXPECT_EQ(impl->halInstrumentationCalls.load(), 0);
}

TEST_P(FormTest, QuietWithInstrumentationAndTagOff) {
    const FormCase& form = GetParam();
    // The wrapper brackets a call when either the flag or the tag is on, so both have to be off.
    // The flag is cleared before the wrapper is built because the wrapper keeps its own setting.
    setInstrumentationEnabled(false);
    atrace_set_enabled_tags(0);
    ::android::trace::Capture trace;
    std::vector<std::string> log;
    Expect expect;
    Probe probe;
    sp<Impl> impl = new Impl;
    sp<BsNerix> wrapper = new BsNerix(impl);

    // The form still checks its results and addresses, which shows that the quiet path forwards
    // the same way. Its entry and exit checks do not run, as this probe has no peek function.
    form.call(*wrapper, *impl, log, expect);

    EXPECT_TRUE(probe.threads().empty());
    EXPECT_TRUE(trace.events().empty());
    EXPECT_EQ(log,
              expect.callerCallback ? std::vector<std::string>{"cb"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Forms, FormTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<FormCase>& info) {
                             // The method name becomes part of the test's name, so it has to be
                             // unique within the table and made of letters and digits.
                             return std::string(info.param.method);
                         });

TEST(BsNerixTest, IsNotRemote) {
    sp<BsNerix> wrapper = new BsNerix(new Impl);
    EXPECT_FALSE(wrapper->isRemote());
}

TEST(BsNerixTest, ValueFormHandsBackAFailedStatusWithoutReportingAValue) {
    HalTrace trace;
    EventRecorder events;
    sp<Impl> impl = new Impl;
    impl->onNerixWriteFile = [](const hidl_string&, const hidl_string&, const hidl_string&,
                                uint32_t, uint8_t) {
        // A failed Return holds no value, and converting it to one would end the process. The
        // wrapper has to look at the status first.
        return Return<int32_t>(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy"));
    };
    sp<BsNerix> wrapper = new BsNerix(impl);

    Return<int32_t> ret = wrapper->NerixWriteFile("a", "b", "c", 1, 2);

    ASSERT_FALSE(ret.isOk());
    EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_EQ(ret.getStatus().exceptionMessage(), "busy");
    // There is no value to point at, so no exit event goes out, but the section is still ended. A
    // count of entries and exits is therefore uneven after a failure of this form.
    EXPECT_EQ(events.kinds(), (std::vector<InstrumentationEvent>{kEntry}));
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::NerixWriteFile::passthrough", "E"}));
}

TEST(BsNerixTest, FailedStatusOfACallbackFormComesBackUnchanged) {
    sp<Impl> impl = new Impl;
    impl->onDirListFiles = [](const hidl_string&, INerix::DirListFiles_cb cb) {
        // The result is delivered before the call fails. The two travel separately: the result
        // goes through the relay and the status comes back as the wrapper's own return value.
        cb(IFileListResult{});
        return Return<void>(Status::fromStatusT(::android::DEAD_OBJECT));
    };
    sp<BsNerix> wrapper = new BsNerix(impl);

    Return<void> ret = wrapper->DirListFiles("/", [](const IFileListResult&) {});

    ASSERT_FALSE(ret.isOk());
    // fromStatusT wraps a transport error in this exception code and keeps the original error
    // beside it, so both are checked.
    EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(ret.getStatus().transactionError(), ::android::DEAD_OBJECT);
}

// The wrapper does not enforce the result-callback rule: every result the
// implementation hands over ends the section, is reported and reaches the
// caller; without a result the section stays open.
struct CallbackCountCase {
    int calls;
};

void PrintTo(const CallbackCountCase& c, std::ostream* out) {
    *out << c.calls << " call(s)";
}

class CallbackCountTest : public ::testing::TestWithParam<CallbackCountCase> {};

TEST_P(CallbackCountTest, EveryResultIsReportedAndPassedOn) {
    const int calls = GetParam().calls;
    HalTrace trace;
    EventRecorder events;
    sp<Impl> impl = new Impl;
    impl->onNerixReadFile = [calls](const hidl_string&, const hidl_string&,
                                    INerix::NerixReadFile_cb cb) {
        for (int i = 0; i < calls; ++i) {
            IReadResult result{};
            // Numbers the results, so that two calls must arrive as 0, 1 and a lost, repeated or
            // swapped result would show.
            result.header.status = i;
            cb(result);
        }
        // With no result to hand over the implementation fails, which also shows that its status
        // reaches the caller when the relay was not used.
        return calls == 0 ? Return<void>(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE,
                                                                   "no result"))
                          : Void();
    };
    sp<BsNerix> wrapper = new BsNerix(impl);
    std::vector<int32_t> received;

    Return<void> ret = wrapper->NerixReadFile(
            "a", "b", [&](const IReadResult& result) { received.push_back(result.header.status); });

    std::vector<int32_t> expectedReceived;
    // Entry and begin are written once, before the implementation runs; exit and end are written
    // per result. Two results give entry, exit, exit and B, E, E, and no result leaves just the
    // entry and the begin.
    std::vector<InstrumentationEvent> expectedEvents{kEntry};
    std::vector<std::string> expectedSections{"B:HIDL::INerix::NerixReadFile::passthrough"};
    for (int i = 0; i < calls; ++i) {
        expectedReceived.push_back(i);
        expectedEvents.push_back(kExit);
        expectedSections.push_back("E");
    }
    EXPECT_EQ(received, expectedReceived);
    EXPECT_EQ(events.kinds(), expectedEvents);
    EXPECT_EQ(trace.sections(), expectedSections);
    if (calls == 0) {
        ASSERT_FALSE(ret.isOk());
        EXPECT_EQ(ret.getStatus().exceptionMessage(), "no result");
    } else {
        EXPECT_TRUE(ret.isOk());
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallbackCountTest,
                         ::testing::Values(CallbackCountCase{0}, CallbackCountCase{1},
                                           CallbackCountCase{2}),
                         [](const ::testing::TestParamInfo<CallbackCountCase>& info) {
                             return "Calls" + std::to_string(info.param.calls);
                         });

// Several callers inside the same callback call at once, each held there
// until all have arrived: each relay takes its own caller's result to that
// caller's callback alone, reported or not. The wrapper takes no lock, so
// under tsan this also shows that the callers share nothing they write.
struct ConcurrentCase {
    const char* name;
    bool instrumented;
};

void PrintTo(const ConcurrentCase& c, std::ostream* out) {
    *out << c.name;
}

class ConcurrentCallersTest : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentCallersTest, EachResultReachesItsOwnCaller) {
    constexpr int kCallers = 4;
    atrace_set_enabled_tags(0);
    EventRecorder events;
    setInstrumentationEnabled(GetParam().instrumented);
    sp<Impl> impl = new Impl;
    Counter inside;
    impl->onDirListFiles = [&](const hidl_string& path, INerix::DirListFiles_cb cb) {
        inside.add();
        inside.waitFor(kCallers);
        IFileListResult result{};
        result.header.status = std::stoi(path.c_str());
        cb(result);
        return Void();
    };
    sp<BsNerix> wrapper = new BsNerix(impl);

    std::vector<std::vector<int32_t>> received(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            EXPECT_TRUE(wrapper->DirListFiles(std::to_string(i),
                                              [&received, i](const IFileListResult& result) {
                                                  received[i].push_back(result.header.status);
                                              })
                                .isOk());
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }

    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(received[i], std::vector<int32_t>{i}) << "caller " << i;
    }
    std::vector<InstrumentationEvent> kinds = events.kinds();
    std::sort(kinds.begin(), kinds.end());
    std::vector<InstrumentationEvent> expected;
    if (GetParam().instrumented) {
        expected.insert(expected.end(), kCallers, kEntry);
        expected.insert(expected.end(), kCallers, kExit);
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(kinds, expected);
}

INSTANTIATE_TEST_SUITE_P(Callers, ConcurrentCallersTest,
                         ::testing::Values(ConcurrentCase{"Quiet", false},
                                           ConcurrentCase{"Instrumented", true}),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
                             return info.param.name;
                         });

// The flag and the tag are read afresh at entry and at exit: an
// implementation that switches one of them mid-call changes which of the
// call's two events, or which of its section's two records, appear.
enum class Switch { kFlag, kTag };

// `before` holds when the call starts and `after` from the middle of it on. `callbackForm` picks
// DirListFiles, whose exit is tested in the relay, over NerixWriteFile, whose exit is tested after
// the implementation returns.
struct ToggleCase {
    const char* name;
    Switch what;
    bool before;
    bool after;
    bool callbackForm;
    std::vector<InstrumentationEvent> events;
    std::vector<std::string> sections;
};

void PrintTo(const ToggleCase& c, std::ostream* out) {
    *out << c.name;
}

class ToggleTest : public ::testing::TestWithParam<ToggleCase> {};

constexpr char kListBegin[] = "B:HIDL::INerix::DirListFiles::passthrough";
constexpr char kWriteBegin[] = "B:HIDL::INerix::NerixWriteFile::passthrough";

TEST_P(ToggleTest, ExitFollowsTheStateOfTheMoment) {
    const ToggleCase& c = GetParam();
    EventRecorder events;
    HalTrace trace;
    // The two switches are read in different places. The tag is looked up at each test, while the
    // flag takes effect through the wrapper's own setting.
    auto set = [&](bool on) {
        if (c.what == Switch::kTag) {
            atrace_set_enabled_tags(on ? ATRACE_TAG_HAL : 0);
        } else {
            setInstrumentationEnabled(on);
        }
    };
    // Both are cleared once the recorders exist, so that just the switch under test can cause
    // output. The starting state is then set before the wrapper is built, because the wrapper
    // takes over the flag at that point.
    atrace_set_enabled_tags(0);
    setInstrumentationEnabled(false);
    set(c.before);
    sp<Impl> impl = new Impl;
    sp<BsNerix> wrapper = new BsNerix(impl);
    auto toggle = [&] {
        set(c.after);
        // Makes the running wrapper take over the flag that was just changed; without it a flag
        // case would keep its starting state. For a tag case it changes nothing.
        EXPECT_TRUE(wrapper->setHALInstrumentation().isOk());
    };
    impl->onDirListFiles = [&](const hidl_string&, INerix::DirListFiles_cb cb) {
        // Switches before the result is delivered, which is after the wrapper's test at entry and
        // before its test at exit.
        toggle();
        cb(IFileListResult{});
        return Void();
    };
    impl->onNerixWriteFile = [&](const hidl_string&, const hidl_string&, const hidl_string&,
                                 uint32_t, uint8_t) {
        toggle();
        return Return<int32_t>(1);
    };

    if (c.callbackForm) {
        EXPECT_TRUE(wrapper->DirListFiles("/", [](const IFileListResult&) {}).isOk());
    } else {
        EXPECT_TRUE(wrapper->NerixWriteFile("a", "b", "c", 0, 0).isOk());
    }

    EXPECT_EQ(events.kinds(), c.events);
    EXPECT_EQ(trace.sections(), c.sections);
}

// In ValueTagOffToOn the call starts on the unbracketed path and writes no begin; at the exit the
// tag is on, so a lone "E" appears, and with the flag off there is no event. CallbackOnToOff is
// the reverse for the flag: the entry is out before the switch, the relay then finds both off, and
// no section is recorded because the tag was off throughout.
INSTANTIATE_TEST_SUITE_P(
        Toggles, ToggleTest,
        ::testing::Values(
                ToggleCase{"CallbackOnToOff", Switch::kFlag, true, false, true, {kEntry}, {}},
                ToggleCase{"CallbackOffToOn", Switch::kFlag, false, true, true, {kExit}, {}},
                ToggleCase{"ValueOnToOff", Switch::kFlag, true, false, false, {kEntry}, {}},
                ToggleCase{"ValueOffToOn", Switch::kFlag, false, true, false, {kExit}, {}},
                ToggleCase{"CallbackTagOnToOff", Switch::kTag, true, false, true, {}, {kListBegin}},
                ToggleCase{"CallbackTagOffToOn", Switch::kTag, false, true, true, {}, {"E"}},
                ToggleCase{"ValueTagOnToOff", Switch::kTag, true, false, false, {}, {kWriteBegin}},
                ToggleCase{"ValueTagOffToOn", Switch::kTag, false, true, false, {}, {"E"}}),
        [](const ::testing::TestParamInfo<ToggleCase>& info) { return info.param.name; });

TEST(BsNerixTest, SetHalInstrumentationIsAnsweredByTheWrapper) {
    HalTrace trace;
    EventRecorder events;
    // Turned off before the wrapper is built, so the first ping reports no events. The trace tag
    // is separate and stays on, which is why that ping still leaves a section.
    setInstrumentationEnabled(false);
    sp<Impl> impl = new Impl;
    sp<BsNerix> wrapper = new BsNerix(impl);
    EXPECT_TRUE(wrapper->ping().isOk());
    EXPECT_TRUE(events.kinds().empty());

    setInstrumentationEnabled(true);
    // The wrapper takes over the new flag here. The call itself leaves no event and no section, so
    // the trace below still holds just the first ping.
    EXPECT_TRUE(wrapper->setHALInstrumentation().isOk());

    EXPECT_EQ(impl->halInstrumentationCalls.load(), 0);
    EXPECT_TRUE(events.kinds().empty());
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::ping::passthrough", "E"}));
    EXPECT_TRUE(wrapper->ping().isOk());
    EXPECT_EQ(events.kinds(), (std::vector<InstrumentationEvent>{kEntry, kExit}));
}

// The one-way call returns before the implementation runs; the task runs on
// the runner's thread and reports to the flag and callbacks of the moment it
// was queued, whatever the wrapper was reconfigured to since.
TEST(BsNerixTest, OnewayTaskRunsLaterOnTheRunnerWithTheCallbacksItWasQueuedWith) {
    atrace_set_enabled_tags(ATRACE_TAG_HAL);
    ::android::trace::Capture trace;
    EventRecorder queuedWith;
    Probe threads;
    sp<Impl> impl = new Impl;
    Gate release;
    Counter ran;
    // Needs no lock of its own: the runner writes it before ran.add(), and the test reads it after
    // waitFor(1), so the counter's mutex orders the two.
    std::thread::id implThread;
    // The first call holds the runner until released; the second is a
    // marker queued after the first is complete.
    impl->onNotifySyspropsChanged = [&] {
        // The count goes up after the wait, so it is still 0 while the first task is held, and the
        // second task finds 1 and passes through.
        if (ran.value() == 0) {
            implThread = std::this_thread::get_id();
            release.wait();
        }
        ran.add();
        return Void();
    };
    sp<BsNerix> wrapper = new BsNerix(impl);

    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    EXPECT_EQ(ran.value(), 0);

    // Switch instrumentation off and bring in a callback that must see nothing.
    EventRecorder later;
    // The first task is already queued with the flag and the callbacks it copied then, so this has
    // no effect on it. The second call is queued with the flag off and reports neither entry nor
    // exit.
    setInstrumentationEnabled(false);
    EXPECT_TRUE(wrapper->setHALInstrumentation().isOk());
    release.open();
    ran.waitFor(1);
    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    // The count rises inside the implementation, before the task ends its section and reports its
    // exit. Reaching 2 is not enough to read the recorders; letting go of the wrapper is what
    // waits for the rest.
    ran.waitFor(2);
    // The runner is done once the last reference is gone.
    wrapper.clear();

    const std::vector<RecordedEvent> events = queuedWith.events();
    // Both events belong to the first call. The second one shows up in the trace alone, since the
    // tag stayed on.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kEntry);
    EXPECT_EQ(events[1].event, kExit);
    for (const RecordedEvent& e : events) {
        EXPECT_EQ(e.package, "android.hidl.base");
        EXPECT_EQ(e.interface, "IBase");
        EXPECT_EQ(e.method, "notifySyspropsChanged");
        EXPECT_TRUE(e.args.empty());
    }
    EXPECT_TRUE(later.events().empty());
    const std::vector<std::thread::id> eventThreads = threads.threads();
    ASSERT_EQ(eventThreads.size(), 2u);
    EXPECT_EQ(eventThreads[0], std::this_thread::get_id());
    EXPECT_NE(implThread, std::this_thread::get_id());
    // The exit is reported from the thread that ran the implementation, the entry from the
    // caller's.
    EXPECT_EQ(eventThreads[1], implThread);

    // The caller's thread begins each call's section; the runner's thread
    // ends it once the implementation has run.
    const pid_t caller = gettid();
    std::vector<std::string> callerSections, runnerSections;
    for (const ::android::trace::Event& e : trace.events()) {
        (e.tid == caller ? callerSections : runnerSections)
                .push_back(e.begin ? "B:" + e.name : "E");
    }
    const std::string begin = "B:HIDL::INerix::notifySyspropsChanged::passthrough";
    EXPECT_EQ(callerSections, (std::vector<std::string>{begin, begin}));
    EXPECT_EQ(runnerSections, (std::vector<std::string>{"E", "E"}));
}

TEST(BsNerixTest, OnewayCallRefusedAtTheQueueLimit) {
    HalTrace trace;
    EventRecorder events;
    sp<Impl> impl = new Impl;
    Gate release;
    Counter started;
    Counter ran;
    impl->onNotifySyspropsChanged = [&] {
        started.add();
        // Just the first task finds a count of 1. Tasks run one after another on a single thread,
        // so the count cannot move between the two lines.
        if (started.value() == 1) {
            release.wait();
        }
        ran.add();
        return Void();
    };
    sp<BsNerix> wrapper = new BsNerix(impl);

    // The first task holds the runner's thread; the queue behind it takes
    // 3000 more.
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    // Makes sure the runner has taken the first task off the queue. Without this wait that task
    // could still fill a place, and the last of the 3000 calls below would be refused.
    started.waitFor(1);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk()) << "task " << i;
    }
    Return<void> refused = wrapper->notifySyspropsChanged();
    ASSERT_FALSE(refused.isOk());
    // The number behind EX_TRANSACTION_FAILED, written out so that the test holds the value a
    // caller sees as well as the name.
    EXPECT_EQ(refused.getStatus().exceptionCode(), -129);
    EXPECT_EQ(refused.getStatus().exceptionMessage(), kQueueFull);

    release.open();
    // One held task and 3000 queued ones.
    ran.waitFor(3001);
    // Runs after everything queued before it: the refused call never does.
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ran.waitFor(3002);
    wrapper.clear();
    // Still 3002 with the runner finished: 3001 tasks before the refusal and one after it.
    EXPECT_EQ(ran.value(), 3002);

    int entries = 0, exits = 0;
    for (InstrumentationEvent kind : events.kinds()) {
        (kind == kEntry ? entries : exits) += 1;
    }
    // The entry is reported before the task is queued, so the refused call counts here: 1 + 3000 +
    // 1 refused + 1 = 3003. Exits come from tasks that ran, which leaves 3002.
    EXPECT_EQ(entries, 3003);
    EXPECT_EQ(exits, 3002);
    // The refused call's section is never ended.
    int begins = 0, ends = 0;
    for (const std::string& s : trace.sections()) {
        (s == "E" ? ends : begins) += 1;
    }
    EXPECT_EQ(begins, 3003);
    EXPECT_EQ(ends, 3002);
}

// A failure of the queued call has nobody to go to; it must not end the
// process, and the task still reports its exit.
TEST(BsNerixTest, OnewayTaskDropsAFailedResult) {
    EventRecorder events;
    sp<Impl> impl = new Impl;
    Counter ran;
    impl->onNotifySyspropsChanged = [&] {
        // Fails the first task and lets the second succeed. Reading and then adding is not a race,
        // because the tasks run in turn on one thread.
        const bool first = ran.value() == 0;
        ran.add();
        return first ? Return<void>(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "refused"))
                     : Void();
    };
    sp<BsNerix> wrapper = new BsNerix(impl);

    // Success here means that the task was queued; the implementation's own failure cannot reach
    // the caller.
    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ran.waitFor(1);
    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    // A second task that runs shows that the runner outlived the first one's failure.
    ran.waitFor(2);
    wrapper.clear();

    // Both tasks reported their exit; the second call's entry may come
    // before the first task's exit.
    std::vector<InstrumentationEvent> kinds = events.kinds();
    // Sorting removes the timing between the two threads and leaves the counts; the entry kind
    // sorts before the exit kind.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<InstrumentationEvent>{kEntry, kEntry, kExit, kExit}));
}

// The queued task keeps its own reference: the implementation is alive for
// the task running when the last reference to the wrapper goes, and is
// released once the runner is done with it.
TEST(BsNerixTest, ImplementationOutlivesTheWrapperWhileATaskIsQueued) {
    Gate release;
    Counter started;
    // Declared before the implementation, whose destructor writes to it, and atomic because that
    // destructor may run on another thread.
    std::atomic<bool> destroyed{false};
    sp<Impl> impl = new Impl;
    impl->onDestroy = [&] { destroyed = true; };
    impl->onNotifySyspropsChanged = [&] {
        started.add();
        // Both tasks wait here. The first is held until the gate opens, and the second then passes
        // at once.
        release.wait();
        // The implementation is still whole here.
        EXPECT_FALSE(destroyed.load());
        return Void();
    };
    wp<Impl> weakImpl = impl;
    sp<BsNerix> wrapper = new BsNerix(impl);
    // From here on the strong references are the wrapper's and those of the queued tasks, so the
    // test itself does not keep the implementation alive.
    impl.clear();
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    // Gives one task that is running and one that is still queued when the wrapper goes.
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    started.waitFor(1);

    // Dropping the last reference waits for the runner, which is held at the gate. Done on this
    // thread it would block before release.open() and neither side could go on.
    std::thread releaser([w = std::move(wrapper)]() mutable { w.clear(); });
    // The promoted reference is a temporary that is gone at the end of this statement, so it does
    // not delay the release checked below.
    EXPECT_NE(weakImpl.promote(), nullptr);
    release.open();
    releaser.join();

    // After the join both tasks have run and their copies of the reference are gone, so the
    // implementation must have been destroyed by now.
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(weakImpl.promote(), nullptr);
}

TEST(BsNerixDeathTest, NeedsAnImplementation) {
    // Runs the death test in a freshly started process instead of a plain fork, which suits a test
    // binary whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The constructor checks the pointer before it starts the queue, so the process ends with this
    // message and no runner is involved.
    EXPECT_DEATH({ sp<BsNerix> wrapper = new BsNerix(nullptr); },
                 "BsNerix needs an implementation");
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0
