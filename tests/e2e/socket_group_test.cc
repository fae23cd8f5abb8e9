// Sharing a service with a second user through NERIX_SOCKET_GROUP, with the
// real programs running as other users: members of the group (by primary or
// supplementary membership) look the service up and call it, whoever owns
// it; everyone else is kept out and told so. The test runs the programs as
// unused numeric ids, so it needs root.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;

constexpr char kDefault[] = "vendor.zelkor.hardware.nerix@1.0::INerix/default";
constexpr char kContent[] = "shared with the group\n";

// `count` numbers from `from` on that no user and no group has.
std::vector<unsigned> unusedIds(unsigned from, size_t count) {
    std::vector<unsigned> ids;
    for (unsigned id = from; ids.size() < count; ++id) {
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) {
            ids.push_back(id);
        }
    }
    return ids;
}

class SocketGroupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to run the programs as other users";
        }
        const std::vector<unsigned> ids = unusedIds(47100, 9);
        group_ = ids[0];
        owner_ = Identity{ids[1], ids[2], {group_}};
        members_ = {{"PrimaryGroup", Identity{ids[3], group_, {}}},
                    {"SupplementaryGroup", Identity{ids[4], ids[5], {ids[6], group_}}}};
        outsider_ = Identity{ids[7], ids[8], {ids[8]}};
        // Everyone may pass through the test's directory; what is in it
        // keeps its own modes.
        ASSERT_EQ(chmod(sandbox_.base().c_str(), 0755), 0);
        writeHostFile(sandbox_.in("hello.txt"), kContent);
        stack_.addEnvironment("NERIX_SOCKET_GROUP=" + std::to_string(group_));
    }

    // Hands the runtime directory and the served tree to `who`.
    void giveTo(const Identity& who) {
        for (const std::string& path : {stack_.runtimeDir(), sandbox_.root()}) {
            ASSERT_EQ(chown(path.c_str(), who.uid, who.gid), 0) << path;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox_.root())) {
            ASSERT_EQ(lchown(entry.path().c_str(), who.uid, who.gid), 0) << entry.path();
        }
    }

    // The owner's service manager and service, sharing through the group.
    void startStack(const std::optional<Identity>& owner) {
        if (owner) {
            giveTo(*owner);
        }
        stack_.setIdentity(owner);
        ASSERT_TRUE(stack_.startServiceManager());
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
    }

    // Runs the client as `who` with exactly `settings` (besides TZ).
    Result clientAs(const Identity& who, const std::vector<std::string>& settings,
                    const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kClientProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> overrides = settings;
        overrides.push_back("TZ=UTC");
        return run(argv, cleanEnvironment(overrides),
                   sandbox_.base() + "/io/client-" + std::to_string(++runs_), std::string(), who);
    }

    std::string shared() const { return "NERIX_RUNTIME_DIR=" + stack_.runtimeDir(); }
    std::string groupSetting() const { return "NERIX_SOCKET_GROUP=" + std::to_string(group_); }

    gid_t group_ = 0;
    Identity owner_{};
    std::vector<std::pair<const char*, Identity>> members_;
    Identity outsider_{};
    int runs_ = 0;
    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

// The owner is another user (a member of the group), or root, which need
// not be in the group to share through it.
class SocketGroupOwnerTest : public SocketGroupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SocketGroupOwnerTest, MembersLookUpAndCallTheServiceOfTheDirectorysOwner) {
    const bool byRoot = GetParam();
    startStack(byRoot ? std::nullopt : std::optional<Identity>(owner_));
    struct stat dir {};
    ASSERT_EQ(stat(stack_.runtimeDir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
    EXPECT_EQ(dir.st_gid, group_);
    EXPECT_EQ(dir.st_uid, byRoot ? 0u : owner_.uid);

    for (const auto& [name, member] : members_) {
        SCOPED_TRACE(name);
        const Result ping = clientAs(member, {shared(), groupSetting()}, {"ping"});
        EXPECT_EQ(ping.status, 0) << ping;
        EXPECT_EQ(ping.err, "") << ping;
        const Result cat = clientAs(member, {shared(), groupSetting()}, {"cat", "", "hello.txt"});
        EXPECT_EQ(cat.status, 0) << cat;
        EXPECT_EQ(cat.out, kContent) << cat;
    }
}

INSTANTIATE_TEST_SUITE_P(SocketGroup, SocketGroupOwnerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OwnedByRoot" : "OwnedByAnotherUser";
                         });

TEST_F(SocketGroupTest, ClientsThatCannotReachTheServiceAreToldWhyAndNeverOfADeath) {
    startStack(owner_);
    const std::string dir = stack_.runtimeDir();
    const std::string owner = std::to_string(owner_.uid);
    const std::string outsider = std::to_string(outsider_.uid);
    const std::string group = std::to_string(group_);
    // A runtime directory of one's own, pointing at the owner's manager.
    const std::string ownDir = sandbox_.base() + "/own-run";
    ASSERT_EQ(mkdir(ownDir.c_str(), 0700), 0);
    const Identity& member = members_.back().second;
    struct Case {
        const char* name;
        Identity who;
        std::vector<std::string> settings;
        std::string message;
        std::vector<std::string> args = {"cat", "", "hello.txt"};
    } cases[] = {
            {"OutsiderNamingTheGroup",
             outsider_,
             {shared(), groupSetting()},
             "runtime directory " + dir +
                     " (NERIX_RUNTIME_DIR) cannot be shared: NERIX_SOCKET_GROUP is not a group "
                     "of this user (PERMISSION_DENIED)"},
            {"OutsiderInTheSharedDirectory",
             outsider_,
             {shared()},
             "runtime directory " + dir + " (NERIX_RUNTIME_DIR) belongs to uid " + owner +
                     " and is shared with group " + group + ", which this user (uid " + outsider +
                     ") is not in (PERMISSION_DENIED)"},
            {"OutsiderAtTheManagersSocket",
             outsider_,
             {"NERIX_RUNTIME_DIR=" + ownDir,
              "NERIX_SERVICEMANAGER_SOCKET=" + dir + "/servicemanager.sock"},
             "the service manager at " + dir +
                     "/servicemanager.sock is another user's, and this user is not in its socket "
                     "group (NERIX_SOCKET_GROUP) (PERMISSION_DENIED)"},
            {"MemberWithItsOwnDirectory",
             member,
             {"NERIX_RUNTIME_DIR=" + ownDir, groupSetting(),
              "NERIX_SERVICEMANAGER_SOCKET=" + dir + "/servicemanager.sock"},
             std::string("service ") + kDefault +
                     " has no socket in this runtime directory (it stopped, or serves in "
                     "another NERIX_RUNTIME_DIR) (NAME_NOT_FOUND)"},
            // Notifications come to an endpoint of the watcher's own.
            {"MemberWatching",
             member,
             {shared(), groupSetting()},
             "watch: this user cannot be notified in another user's runtime directory (only its "
             "owner serves there) (PERMISSION_DENIED)",
             {"watch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(ownDir.c_str(), c.who.uid, c.who.gid), 0);
        const Result result = clientAs(c.who, c.settings, c.args);
        EXPECT_EQ(result.status, 3) << result;
        EXPECT_EQ(result.out, "") << result;
        EXPECT_EQ(result.err, "nerix: " + c.message + "\n") << result;
    }
    // The service served on all along.
    const Result cat = clientAs(member, {shared(), groupSetting()}, {"cat", "", "hello.txt"});
    EXPECT_EQ(cat.out, kContent) << cat;
}

}  // namespace
}  // namespace nerix::e2e
