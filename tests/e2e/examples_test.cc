// The example client and server that the README shows, run for real.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;

constexpr char kExampleOutput[] =
        "read: Hello, nerix!\n"
        "list: hello.txt (13 bytes)\n"
        "erased hello.txt\n";

class ExamplesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(stack_.startServiceManager()); }

    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

TEST_F(ExamplesTest, ExampleClientAgainstTheReferenceService) {
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    const Result result = run({kExampleClientProgram}, stack_.env(), sandbox_.base() + "/client");
    EXPECT_EQ(result.status, 0) << result;
    EXPECT_EQ(result.out, kExampleOutput);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.root())) << "the client erases its file";
}

TEST_F(ExamplesTest, ExampleClientAgainstTheExampleServer) {
    ASSERT_TRUE(stack_.startServiceProgram({kExampleServerProgram, "memory"}, "serving "));
    const Result result =
            run({kExampleClientProgram, "memory"}, stack_.env(), sandbox_.base() + "/client");
    EXPECT_EQ(result.status, 0) << result;
    EXPECT_EQ(result.out, kExampleOutput);

    // The nerix client talks to it like to any INerix.
    EXPECT_EQ(stack_.nerix({"--instance", "memory", "put", "", "a"}, "bytes").status, 0);
    const Result ls = stack_.nerix({"--instance", "memory", "--json", "ls"});
    EXPECT_EQ(ls.out,
              "[{\"name\":\"a\",\"escaped\":\"a\",\"size\":5,\"mode\":33188,\"mtime\":0}]\n")
            << ls;
    EXPECT_EQ(stack_.nerix({"--instance", "memory", "cat", "nodir", "a"}).err,
              "nerix: cat nodir/a: No such file or directory (ENOENT)\n");
}

}  // namespace
}  // namespace nerix::e2e
