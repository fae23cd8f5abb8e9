// The example client and server that the README shows, run for real.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;

// Compared with the whole standard output of the example client in two tests, so a change to what
// it prints must be made here as well. "Hello, nerix!" is 13 characters long, hence the size.
constexpr char kExampleOutput[] =
        "read: Hello, nerix!\n"
        "list: hello.txt (13 bytes)\n"
        "erased hello.txt\n";

// Starts only the service manager, because the tests differ in the service they run: one uses the
// reference service, the other the example server.
class ExamplesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(stack_.startServiceManager()); }

    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

// The README shows each example whole, as the fenced block after a line
// "<!-- examples/<file> -->".
TEST(ReadmeTest, ListingsAreTheExampleFiles) {
    std::ifstream readme(NERIX_SOURCE_DIR "/README.md");
    ASSERT_TRUE(readme) << "cannot read README.md";
    std::map<std::string, std::string> listings;
    std::string line;
    while (std::getline(readme, line)) {
        const std::string open = "<!-- examples/";
        // rfind() with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind(open, 0) != 0) {
            continue;
        }
        // For "<!-- examples/client.cc -->" the prefix is 14 characters long and " -->" is found
        // at 23, so 9 characters are taken: "client.cc".
        const std::string file = line.substr(open.size(), line.find(" -->") - open.size());
        ASSERT_TRUE(std::getline(readme, line));
        ASSERT_EQ(line, "```cpp") << "the listing of " << file;
        std::string listing;
        // getline() drops the newline, so it is put back to match the file byte for byte. The
        // closing fence ends the loop and is not part of the listing.
        while (std::getline(readme, line) && line != "```") {
            listing += line + "\n";
        }
        // emplace() keeps the first listing and returns false when the file name is already there.
        EXPECT_TRUE(listings.emplace(file, listing).second) << file << " is shown twice";
    }
    for (const char* file : {"client.cc", "server.cc"}) {
        SCOPED_TRACE(file);
        std::ifstream source(std::string(NERIX_SOURCE_DIR "/examples/") + file);
        std::stringstream text;
        text << source.rdbuf();
        // Checked before listings[file] below, which would insert an empty listing for a missing
        // name and hide the real reason.
        ASSERT_EQ(listings.count(file), 1u) << "not shown in README.md";
        EXPECT_EQ(listings[file], text.str());
    }
}

// The README's client run where it finds nothing: it says so and fails.
TEST(ExamplesWithoutAServiceTest, ExampleClientReportsTheMissingServiceAndFails) {
    for (bool withServiceManager : {false, true}) {
        SCOPED_TRACE(withServiceManager ? "service manager, no service" : "nothing runs");
        Sandbox sandbox;
        Stack stack(sandbox.base());
        // Stack builds the environment anew at each start, so this has to come before the programs
        // are started.
        stack.addEnvironment("NERIX_SERVICE_WAIT_MS=100");
        if (withServiceManager) {
            ASSERT_TRUE(stack.startServiceManager());
        }
        // The last argument is a prefix for file names: the streams go to client.in, client.out
        // and client.err in the base directory.
        const Result result = run({kExampleClientProgram}, stack.env(), sandbox.base() + "/client");
        EXPECT_EQ(result.status, 1) << result;
        EXPECT_NE(result.err.find("no service vendor.zelkor.hardware.nerix@1.0::INerix/default\n"),
                  std::string::npos)
                << result;
        EXPECT_EQ(result.out, "");
    }
}

// The README's server run with no service manager: it says so and fails,
// rather than serve where no client can reach it.
TEST(ExamplesWithoutAServiceTest, ExampleServerWithoutAServiceManagerSaysSoAndFails) {
    Sandbox sandbox;
    Stack stack(sandbox.base());
    const Result result = run({kExampleServerProgram}, stack.env(), sandbox.base() + "/server");
    EXPECT_EQ(result.status, 1) << result;
    EXPECT_EQ(result.err, "no service manager (is nerix-servicemanager running?)\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(ExamplesTest, ExampleClientAgainstTheReferenceService) {
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    const Result result = run({kExampleClientProgram}, stack_.env(), sandbox_.base() + "/client");
    EXPECT_EQ(result.status, 0) << result;
    EXPECT_EQ(result.out, kExampleOutput);
    // The captured streams lie in the base directory and not in the root, so they do not count
    // here.
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.root())) << "the client erases its file";
}

TEST_F(ExamplesTest, ExampleClientAgainstTheExampleServer) {
    // The example server prints a ready line of its own, so startServiceProgram() is given that
    // text in place of kServiceReady.
    ASSERT_TRUE(
            stack_.startServiceProgram({kExampleServerProgram, "memory"},
                                       "serving vendor.zelkor.hardware.nerix@1.0::INerix/memory"));
    const Result result =
            run({kExampleClientProgram, "memory"}, stack_.env(), sandbox_.base() + "/client");
    EXPECT_EQ(result.status, 0) << result;
    EXPECT_EQ(result.out, kExampleOutput);

    // The nerix client talks to it like to any INerix.
    EXPECT_EQ(stack_.nerix({"--instance", "memory", "put", "", "a"}, "bytes").status, 0);
    // The size is 5 for "bytes". The whole line is compared, so this also shows that hello.txt,
    // which the example client erased, is no longer listed.
    const Result ls = stack_.nerix({"--instance", "memory", "--json", "ls"});
    EXPECT_EQ(ls.out,
              "[{\"name\":\"a\",\"escaped\":\"a\",\"size\":5,\"mode\":33188,\"mtime\":0}]\n")
            << ls;
    EXPECT_EQ(stack_.nerix({"--instance", "memory", "cat", "nodir", "a"}).err,
              "nerix: cat nodir/a: No such file or directory (ENOENT)\n");
}

}  // namespace
}  // namespace nerix::e2e
