#include "bench/callgrind.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nerix::bench {
namespace {

TEST(StretchTest, LinesRoundTripAndMalformedOnesAreRejected) {
    Stretch remote;
    remote.name = "remote/DirListFiles, 3 entries";
    remote.calls = 300;
    remote.clientPid = 4242;
    remote.clientPart = 7;
    remote.serverPid = 4250;
    remote.serverPart = 3;
    Stretch back;
    ASSERT_TRUE(parseStretch(formatStretch(remote), &back));
    EXPECT_EQ(back.name, remote.name);
    EXPECT_EQ(back.calls, 300u);
    EXPECT_EQ(back.clientPid, 4242);
    EXPECT_EQ(back.clientPart, 7u);
    EXPECT_EQ(back.serverPid, 4250);
    EXPECT_EQ(back.serverPart, 3u);

    const char* malformed[] = {
            "",
            "direct/NerixWriteFile\t100\t42\t2\t0",        // a field short
            "direct/NerixWriteFile\t100\t42\t2\t0\t0\t1",  // a field over
            "\t100\t42\t2\t0\t0",                          // no name
            "direct/NerixWriteFile\t0\t42\t2\t0\t0",       // no calls
            "direct/NerixWriteFile\t100\t42\t0\t0\t0",     // no client part
            "direct/NerixWriteFile\t100\t42\t2\t9\t0",     // a server without a part
            "direct/NerixWriteFile\t100\t42\t2\t0\t5",     // a part without a server
            "direct/NerixWriteFile\t-100\t42\t2\t0\t0",    // not a number
            "direct/NerixWriteFile\t100 \t42\t2\t0\t0",    // trailing space
            "direct/NerixWriteFile 100 42 2 0 0",          // spaces for tabs
    };
    for (const char* line : malformed) {
        Stretch s;
        EXPECT_FALSE(parseStretch(line, &s)) << line;
    }
}

// A part as callgrind writes it with --compress-strings=no; `body` follows
// the header.
std::string part(const std::string& body, const std::string& totals) {
    return "# callgrind format\nversion: 1\ncreator: callgrind-3.19.0\npid: 10\n"
           "cmd:  nerix_bench --count-only\npart: 2\n\ndesc: Trigger: --dump-before=x\n\n"
           "positions: line\nevents: Ir\nsummary: " +
           totals + "\n\n" + body + "\ntotals: " + totals + "\n";
}

TEST(ProfilePartTest, WrappersAreTheSelfCostOfTheirNamesInTheBenchmarkPrograms) {
    const struct {
        const char* what;
        std::string text;
        uint64_t instructions;
        uint64_t wrappers;
    } cases[] = {
            {"self cost, the inclusive cost of a call left out",
             part("ob=/b/bin/nerix_bench\nfl=???\nfn=sendmsg\n0 2400\n"
                  "cob=/usr/lib/libc.so.6\ncfi=???\ncfn=sendmsg\ncalls=100 28\n0 5200\n0 1200\n",
                  "8800"),
             8800, 3600},
            {"the server program counts; a name with its recursion level too",
             part("ob=/b/bin/nerix_bench_server\nfn=free'2\n0 100\n+1 100\n", "200"), 200, 200},
            {"libc's function of the same name is the program's work",
             part("ob=/usr/lib/libc.so.6\nfn=sendmsg\n0 2800\n", "2800"), 2800, 0},
            {"a function that is no wrapper in the benchmark program",
             part("ob=/b/bin/nerix_bench\nfn=nerix::bench::markProfile()\n0 30\n"
                  "fn=mallocator()\n0 5\n",
                  "35"),
             35, 0},
            {"a program of a similar name is not one of them",
             part("ob=/b/bin/nerix_bench_helper\nfn=malloc\n0 10\n", "10"), 10, 0},
            {"compressed names: an id keeps its object and function",
             part("ob=(1) /b/bin/nerix_bench\nfn=(4) recvmsg\n0 12\nob=(2) /lib/libc.so.6\n"
                  "fn=(5) recvmsg\n0 40\nob=(1)\nfn=(4)\n0 12\nfn=(6) main\n0 1\n",
                  "65"),
             65, 24},
            {"inlined code in another file stays with its function",
             part("ob=/b/bin/nerix_bench\nfn=malloc\nfi=counters.cc\n0 3\nfe=other.cc\n0 2\n", "5"),
             5, 5},
            {"a cost line without its event costs nothing",
             part("ob=/b/bin/nerix_bench\nfn=write\n0\n0 4\n", "4"), 4, 4},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        ProfilePart p;
        ASSERT_TRUE(parseProfilePart(in, &p)) << c.what;
        EXPECT_EQ(p.instructions, c.instructions) << c.what;
        EXPECT_EQ(p.wrappers, c.wrappers) << c.what;
    }
}

TEST(ProfilePartTest, TextThatIsNotAProfileIsRejected) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
            {"no totals", "positions: line\nevents: Ir\nob=x\nfn=y\n0 5\n"},
            {"a cost that is not a number", part("ob=x\nfn=y\n0 five\n", "5")},
            {"an unknown key", part("ob=x\nfn=y\nwho=z\n0 5\n", "5")},
            {"a line of no kind", part("ob=x\nfn=y\nhello\n", "5")},
            {"totals that are not a number", part("", "many")},
            {"a cost line without its positions",
             "positions: instr line\nevents: Ir\nob=x\nfn=y\n0\ntotals: 0\n"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        ProfilePart p;
        EXPECT_FALSE(parseProfilePart(in, &p)) << c.what;
    }
}

TEST(PerCallBetweenTest, TheDifferenceOverTheCallsBetweenWithoutTheWrappers) {
    SideInstructions s;
    // 100 calls cost 250,000 with 9,000 in wrappers plus a constant 50,000;
    // 300 calls: 650,000 and 27,000.
    ASSERT_TRUE(perCallBetween(100, {300000, 9000}, 300, {700000, 27000}, &s));
    EXPECT_DOUBLE_EQ(s.wrappers, 90);
    EXPECT_DOUBLE_EQ(s.instructions, 1910);
    EXPECT_FALSE(perCallBetween(100, {1, 0}, 100, {2, 0}, &s));
    EXPECT_FALSE(perCallBetween(300, {1, 0}, 100, {2, 0}, &s));
}

class ReadProfilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/nerix-callgrind-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        mDir = name;
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    void write(const std::string& file, const std::string& text) {
        std::ofstream(mDir + "/" + file) << text;
    }
    void writePart(pid_t pid, uint64_t number, uint64_t total, uint64_t wrappers) {
        write("cg." + std::to_string(pid) + "." + std::to_string(number),
              part("ob=/b/bin/nerix_bench\nfn=malloc\n0 " + std::to_string(wrappers) +
                           "\nob=/lib/libnerix.so\nfn=work\n0 " + std::to_string(total - wrappers) +
                           "\n",
                   std::to_string(total)));
    }
    void writeStretches(const std::vector<Stretch>& stretches) {
        std::string text;
        for (const Stretch& s : stretches) {
            text += formatStretch(s) + "\n";
        }
        write("stretches", text);
    }

    std::string mDir;
};

Stretch stretch(const char* name, uint64_t calls, uint64_t clientPart, pid_t serverPid = 0,
                uint64_t serverPart = 0) {
    Stretch s;
    s.name = name;
    s.calls = calls;
    s.clientPid = 100;
    s.clientPart = clientPart;
    s.serverPid = serverPid;
    s.serverPart = serverPart;
    return s;
}

TEST_F(ReadProfilesTest, EachCaseFromItsTwoStretchesOnEachSide) {
    writeStretches({stretch("direct/NerixWriteFile", 100, 2),
                    stretch("direct/NerixWriteFile", 300, 4),
                    stretch("remote/NerixWriteFile", 300, 8, 200, 4),
                    stretch("remote/NerixWriteFile", 100, 6, 200, 2)});
    writePart(100, 2, 10000, 0);
    writePart(100, 4, 26000, 0);
    writePart(100, 6, 500000, 9000);
    writePart(100, 8, 1300000, 27000);
    writePart(200, 2, 450000, 8000);
    writePart(200, 4, 1250000, 26000);
    std::vector<ProfiledCase> cases;
    std::string error;
    ASSERT_TRUE(readProfiles(mDir, &cases, &error)) << error;
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases[0].name, "direct/NerixWriteFile");
    EXPECT_FALSE(cases[0].hasServer);
    EXPECT_DOUBLE_EQ(cases[0].client.instructions, 80);
    EXPECT_EQ(cases[1].name, "remote/NerixWriteFile");
    ASSERT_TRUE(cases[1].hasServer);
    EXPECT_DOUBLE_EQ(cases[1].client.instructions, 3910);
    EXPECT_DOUBLE_EQ(cases[1].client.wrappers, 90);
    EXPECT_DOUBLE_EQ(cases[1].server.instructions, 3910);
    EXPECT_DOUBLE_EQ(cases[1].server.wrappers, 90);
}

TEST_F(ReadProfilesTest, IncompleteProfilesAreErrors) {
    const struct {
        const char* what;
        std::vector<Stretch> stretches;
    } cases[] = {
            {"one stretch of a case", {stretch("direct/NerixWriteFile", 100, 2)}},
            {"three stretches of a case",
             {stretch("direct/NerixWriteFile", 100, 2), stretch("direct/NerixWriteFile", 300, 4),
              stretch("direct/NerixWriteFile", 900, 6)}},
            {"stretches of the same length",
             {stretch("direct/NerixWriteFile", 100, 2), stretch("direct/NerixWriteFile", 100, 4)}},
            {"a missing part",
             {stretch("direct/NerixWriteFile", 100, 2), stretch("direct/NerixWriteFile", 300, 9)}},
            {"a server in one stretch only",
             {stretch("remote/NerixWriteFile", 100, 2, 200, 2),
              stretch("remote/NerixWriteFile", 300, 4)}},
            {"a missing server part",
             {stretch("remote/NerixWriteFile", 100, 2, 200, 2),
              stretch("remote/NerixWriteFile", 300, 4, 200, 9)}},
    };
    writePart(100, 2, 10000, 0);
    writePart(100, 4, 26000, 0);
    writePart(100, 6, 74000, 0);
    writePart(200, 2, 10000, 0);
    for (const auto& c : cases) {
        writeStretches(c.stretches);
        std::vector<ProfiledCase> profiles;
        std::string error;
        EXPECT_FALSE(readProfiles(mDir, &profiles, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    write("stretches", "not a stretch\n");
    std::vector<ProfiledCase> profiles;
    std::string error;
    EXPECT_FALSE(readProfiles(mDir, &profiles, &error));
    EXPECT_FALSE(readProfiles(mDir + "/nowhere", &profiles, &error));
}

}  // namespace
}  // namespace nerix::bench
