/*
 * Checks the cast question against an object with a scripted answer. The object counts how often
 * its chain is asked for, which lets the tests tell an answer given by a shortcut from one found
 * in the chain, and a failed call from a plain no.
 */
#include <hidl/HidlTransportSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace android {
namespace hardware {
namespace details {
namespace {

using ::android::hidl::base::V1_0::IBase;

// Answers interfaceChain with a fixed chain, or with a failed status.
struct ChainedObject : public IBase {
    ChainedObject(std::vector<std::string> chain, status_t failure = OK)
        : mChain(std::move(chain)), mFailure(failure) {}

    Return<void> interfaceChain(interfaceChain_cb cb) override {
        ++calls;
        // On failure the callback is not run, so the caller has the status alone to go by.
        if (mFailure != OK) {
            return Status::fromStatusT(mFailure);
        }
        std::vector<hidl_string> chain(mChain.begin(), mChain.end());
        cb(hidl_vec<hidl_string>(chain));
        return Void();
    }

    int calls = 0;

  private:
    const std::vector<std::string> mChain;
    const status_t mFailure;
};

// Runs from the most derived interface to the base.
const std::vector<std::string> kChain = {"vendor.x@1.1::IChild", "vendor.x@1.0::IParent",
                                         IBase::descriptor};

TEST(CanCastTest, NullInterfaceCannotBeCast) {
    Return<bool> cast = canCastInterface(nullptr, "vendor.x@1.0::IParent");
    ASSERT_TRUE(cast.isOk());
    EXPECT_FALSE(cast);
}

TEST(CanCastTest, AnythingIsAnIBaseWithoutAsking) {
    // Asking this object would fail, so a good answer with zero calls shows that the chain was not
    // needed.
    sp<ChainedObject> object = new ChainedObject({}, DEAD_OBJECT);
    Return<bool> cast = canCastInterface(object.get(), IBase::descriptor);
    ASSERT_TRUE(cast.isOk());
    EXPECT_TRUE(cast);
    EXPECT_EQ(object->calls, 0);
}

TEST(CanCastTest, AnswersWhetherTheTargetIsInTheChain) {
    struct Case {
        const char* castTo;
        bool expected;
    };
    // Names must match whole: version 1.0 of IChild is absent though 1.1 is there, "IChil" is just
    // a prefix, and the empty name matches nothing.
    for (const Case& c : {Case{"vendor.x@1.1::IChild", true}, Case{"vendor.x@1.0::IParent", true},
                          Case{"vendor.x@1.0::IChild", false}, Case{"vendor.x@1.1::IChil", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.castTo);
        sp<ChainedObject> object = new ChainedObject(kChain);
        Return<bool> cast = canCastInterface(object.get(), c.castTo);
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<bool>(cast), c.expected);
        EXPECT_EQ(object->calls, 1);
    }
}

TEST(CanCastTest, FailedQuestionAnswersWithItsStatus) {
    // The switch affects logging alone, so the same status must come back either way.
    for (bool emitError : {false, true}) {
        SCOPED_TRACE(emitError);
        sp<ChainedObject> object = new ChainedObject(kChain, DEAD_OBJECT);
        Return<bool> cast = canCastInterface(object.get(), "vendor.x@1.0::IParent", emitError);
        ASSERT_FALSE(cast.isOk());
        EXPECT_EQ(cast.getStatus().transactionError(), DEAD_OBJECT);
    }
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android
