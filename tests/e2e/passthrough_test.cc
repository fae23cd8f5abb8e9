// The client's --passthrough mode: the implementation loaded into the client
// itself, with no service manager and no service running.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::readHostFile;
using ::nerix::testing::Sandbox;

// Runs the client program with `--passthrough` on a temporary root and checks its exit status, its
// output and the files left on the host. `local()` puts the mode and root options in front of a
// command, and the sandbox supplies both that root and the base directory the stack works from.
// The first test is one chain: `put` creates the file that `ls`, `cat` and `rm` then use, so its
// steps can't be reordered. Only the last test starts a service, to see the client refuse.
class ClientPassthroughTest : public ::testing::Test {
  protected:
    Result local(std::vector<std::string> args, const std::string& input = std::string()) {
        args.insert(args.begin(), {"--passthrough", "--root", sandbox_.root()});
        return stack_.nerix(args, input);
    }

    Sandbox sandbox_;
    // Must stay declared after `sandbox_`: members are initialized in declaration order, and this
    // initializer calls `sandbox_.base()`.
    Stack stack_{sandbox_.base()};
};

TEST_F(ClientPassthroughTest, AllOperationsWorkWithoutAnyServiceRunning) {
    std::string bytes;
    // Each byte value once, NUL and newline included, so content cut at a NUL or altered as text
    // fails the comparisons below.
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    const Result put = local({"put", "", "bin"}, bytes);
    EXPECT_EQ(put.status, 0) << put;
    EXPECT_EQ(readHostFile(sandbox_.in("bin")), bytes);

    const Result ls = local({"--json", "ls"});
    EXPECT_EQ(ls.status, 0) << ls;
    // `rfind` with position 0 can match only at the start, so this checks a prefix and leaves the
    // fields after `size` open.
    EXPECT_EQ(ls.out.rfind("[{\"name\":\"bin\",\"escaped\":\"bin\",\"size\":256,", 0), 0u) << ls;

    const Result cat = local({"cat", "", "bin"});
    EXPECT_EQ(cat.status, 0) << cat;
    EXPECT_EQ(cat.out, bytes);

    const Result missing = local({"cat", "", "missing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "nerix: cat missing: No such file or directory (ENOENT)\n");
    EXPECT_EQ(local({"ls", "../outside"}).status, 1);

    const Result rm = local({"rm", "", "bin"});
    EXPECT_EQ(rm.status, 0) << rm;
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("bin")));

    const Result ping = local({"ping"});
    EXPECT_EQ(ping.status, 0) << ping;
    EXPECT_EQ(ping.out, "vendor.zelkor.hardware.nerix@1.0::INerix/default answers (passthrough)\n");

    // The base operations reach the loaded implementation too.
    const Result describe = local({"describe"});
    EXPECT_EQ(describe.status, 0) << describe;
    // The newlines on both sides make this match a whole line, not part of a longer one.
    EXPECT_NE(describe.out.find("\ntransport     passthrough\n"), std::string::npos) << describe;
    const Result dump = local({"dump"});
    EXPECT_EQ(dump.status, 0) << dump;
    EXPECT_NE(dump.out.find("\nroot: " + sandbox_.root() + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.out.find("\nconnections: none\n"), std::string::npos) << dump;
    // Checked last so that it covers all the operations above, the `../outside` listing included.
    EXPECT_TRUE(sandbox_.outsideUnchanged()) << "something outside the root changed";
}

TEST_F(ClientPassthroughTest, UnusableRootIsReported) {
    // Bypasses `local()`, which would pass the sandbox's valid root.
    const Result result =
            stack_.nerix({"--passthrough", "--root", sandbox_.base() + "/missing", "ls"});
    // Status 3 means the implementation could not be used at all; a failed file operation gives 1.
    EXPECT_EQ(result.status, 3) << result;
    EXPECT_NE(result.err.find("NERIX_ROOT=" + sandbox_.base() + "/missing"), std::string::npos)
            << "the implementation's log line says why" << result;
    EXPECT_NE(result.err.find("nerix: cannot load the implementation for "
                              "vendor.zelkor.hardware.nerix@1.0::INerix/default with --root " +
                              sandbox_.base() + "/missing"),
              std::string::npos)
            << result;
}

TEST_F(ClientPassthroughTest, RefusedWhileARunningServiceHoldsTheInstance) {
    // Asserted, because without a running service there would be nothing to refuse.
    ASSERT_TRUE(stack_.startServiceManager());
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    const Result result = local({"ls"});
    EXPECT_EQ(result.status, 3) << result;
    EXPECT_EQ(result.err,
              "nerix: --passthrough: vendor.zelkor.hardware.nerix@1.0::INerix/default "
              "is served by a running service; stop it or drop --passthrough\n");
}

}  // namespace
}  // namespace nerix::e2e
