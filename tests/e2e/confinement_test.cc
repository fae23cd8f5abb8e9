// Path escapes through the client and a real service: each is refused with
// its errno, and nothing outside the served root is read, written or removed.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;

// Serves one root that has three links leading out of it, so that both tests begin from the same
// set of escape routes.
class ConfinementTest : public ::testing::Test {
  protected:
    // startService() waits for the service to register, so the service manager has to be up first.
    // A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(stack_.startServiceManager());
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
        ASSERT_EQ(::symlink(sandbox_.outside().c_str(), sandbox_.in("out").c_str()), 0);
        ASSERT_EQ(::symlink((sandbox_.outside() + "/secret").c_str(), sandbox_.in("s").c_str()), 0);
        // A relative target is resolved from the directory that holds the link, not from the
        // working directory of the service.
        ASSERT_EQ(::symlink("../outside", sandbox_.in("up").c_str()), 0);
    }

    // Declared before stack_, whose initialiser calls sandbox_.base(). Members are destroyed in
    // reverse order, so the programs are stopped before the sandbox goes.
    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

TEST_F(ConfinementTest, EscapesAreRefusedAndTheOutsideIsUntouched) {
    const std::string outside = sandbox_.outside();
    const struct {
        std::vector<std::string> args;
        std::string errnoName;
    } kCases[] = {
            // Absolute paths name paths below the root.
            {{"ls", outside}, "ENOENT"},
            {{"ls", "/etc"}, "ENOENT"},
            {{"cat", outside, "secret"}, "ENOENT"},
            {{"put", outside, "secret"}, "ENOENT"},
            {{"put", "--append", outside, "secret"}, "ENOENT"},
            {{"rm", outside, "secret"}, "ENOENT"},
            {{"rm", "-r", outside, "dir"}, "ENOENT"},
            {{"mkdir", outside + "/new"}, "ENOENT"},
            {{"ls", "/../outside"}, "EXDEV"},
            // ".." above the root.
            {{"ls", ".."}, "EXDEV"},
            {{"ls", "../outside"}, "EXDEV"},
            {{"cat", "../outside", "secret"}, "EXDEV"},
            {{"put", "../outside", "new"}, "EXDEV"},
            {{"rm", "..", "outside"}, "EXDEV"},
            {{"rm", "../outside/dir", "keep"}, "EXDEV"},
            // Symlinks leading out, absolute and relative.
            {{"ls", "out"}, "EXDEV"},
            {{"ls", "up"}, "EXDEV"},
            {{"cat", "out", "secret"}, "EXDEV"},
            {{"cat", "up", "secret"}, "EXDEV"},
            {{"put", "out", "secret"}, "EXDEV"},
            {{"put", "up/dir", "keep"}, "EXDEV"},
            {{"rm", "out", "dir"}, "EXDEV"},
            {{"rm", "up", "secret"}, "EXDEV"},
            // A final symlink is never followed.
            {{"cat", "", "s"}, "ELOOP"},
            {{"put", "", "s"}, "ELOOP"},
            {{"put", "--append", "", "s"}, "ELOOP"},
            // Names that are not one component.
            {{"cat", "", "../outside/secret"}, "EINVAL"},
            {{"put", "", "../escaped"}, "EINVAL"},
            {{"rm", "", "../outside"}, "EINVAL"},
            // The root itself.
            {{"rm", "", "."}, "EINVAL"},
            {{"rm", "/", ".."}, "EINVAL"},
            {{"rm", "", ""}, "EINVAL"},
            {{"rm", "..", "root"}, "EXDEV"},
            {{"put", "", "."}, "EINVAL"},
            // Directories made outside.
            {{"mkdir", "../outside/new"}, "EXDEV"},
            {{"mkdir", "-p", "up/new"}, "EXDEV"},
            {{"mkdir", "out/new"}, "EXDEV"},
            {{"mkdir", "-p", "../escaped"}, "EINVAL"},
    };
    for (const auto& c : kCases) {
        const Result result = stack_.nerix(c.args, "overwritten");
        EXPECT_EQ(result.status, 1) << result;
        EXPECT_NE(result.err.find("(" + c.errnoName + ")\n"), std::string::npos) << result;
        EXPECT_EQ(result.out, "") << result;
    }
    EXPECT_TRUE(sandbox_.outsideUnchanged()) << "something outside the root changed";
    EXPECT_FALSE(std::filesystem::exists(sandbox_.base() + "/escaped"));
    EXPECT_FALSE(std::filesystem::exists(sandbox_.outside() + "/new"));
    EXPECT_TRUE(std::filesystem::is_directory(sandbox_.root()));

    // Erasing a link that leads out removes the link only.
    EXPECT_EQ(stack_.nerix({"rm", "", "out"}).status, 0);
    EXPECT_EQ(stack_.nerix({"rm", "", "s"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sandbox_.in("out"))));
    EXPECT_TRUE(sandbox_.outsideUnchanged()) << "erasing a symlink reached its target";
}

TEST_F(ConfinementTest, RemovingEverythingInTheRootKeepsTheRoot) {
    std::filesystem::create_directories(sandbox_.in("a/b"));
    writeHostFile(sandbox_.in("a/b/f"), "x");
    for (const char* name : {"a", "out", "s", "up"}) {
        EXPECT_EQ(stack_.nerix({"rm", "-r", "/", name}).status, 0) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(sandbox_.root()));
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.root()));
    EXPECT_TRUE(sandbox_.outsideUnchanged()) << "something outside the root changed";
    EXPECT_EQ(stack_.nerix({"ls"}).out, "");
}

}  // namespace
}  // namespace nerix::e2e
