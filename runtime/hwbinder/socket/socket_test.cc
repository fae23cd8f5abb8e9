#include "socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace android {
namespace hardware {
namespace details {
namespace {

using android::base::unique_fd;

// Sets or unsets one environment variable and puts the old value back when it goes.
class EnvGuard {
  public:
    // The old value is copied before unsetenv, since the pointer from getenv need not stay valid
    // once the environment changes. A variable that was not set leaves old_ empty, which tells the
    // destructor to unset it again.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* old = getenv(name)) {
            old_ = old;
        }
        unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& value) { setenv(name_, value.c_str(), 1); }
    void unset() { unsetenv(name_); }

  private:
    // Kept as a bare pointer, so the name must outlive the guard; the fixture passes string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A private scratch directory, removed with everything in it.
class TempDir {
  public:
    // mkdtemp writes the generated name over the X's, hence the writable array rather than a
    // literal. On failure path_ stays empty, which SetUp() turns into a test failure.
    TempDir() {
        char tmpl[] = "/tmp/nerix-sock-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = tmpl;
        }
    }
    ~TempDir() {
        // The error_code overload reports filesystem errors through its argument, so a failed
        // removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A forked process running body; its return value is the exit code. Killed and reaped if the
// test ends without waiting for it.
class Child {
  public:
    // fork() returns 0 in the child, which runs body on its own copy of the parent's memory and
    // descriptors. A failed fork leaves pid_ at -1, and wait() then returns -1.
    explicit Child(const std::function<int()>& body) : pid_(fork()) {
        if (pid_ == 0) {
            // _exit skips the destructors of objects that live outside body. A normal return would
            // unwind into the test and let the child remove the scratch directory the parent is
            // still using.
            _exit(body());
        }
    }
    ~Child() {
        // The check matters for more than tidiness: after wait() or a failed fork pid_ is -1, and
        // kill(-1, SIGKILL) would hit every process we may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Not copyable, because two owners of one pid would both kill and reap it.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Exit code, or 128 + signal number when it was killed.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        // Forget the pid once it is reaped, so the destructor cannot signal a process that has
        // since been given the same number.
        pid_ = -1;
        // A body that returned 3 gives 3; a child ended by signal 9 gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_;
};

// Deliberately empty: the delivery itself is what interrupts a blocking call. Ignoring the signal
// would interrupt nothing, and its default action would end the process.
void onAlarm(int) {}

// Interrupts this process with SIGALRM (no SA_RESTART) every few microseconds so blocking
// socket calls return early: EINTR or a partial count.
class AlarmStorm {
  public:
    // The handler goes in before the timer starts, because an alarm arriving first would kill the
    // process. intervalMicros lands in tv_usec, so it must stay below 1,000,000.
    explicit AlarmStorm(long intervalMicros) {
        struct sigaction action {};
        action.sa_handler = onAlarm;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &old_);
        // The first pair is the repeat period, the second the delay to the first alarm; a zero
        // delay would leave the timer disarmed.
        itimerval timer{{0, intervalMicros}, {0, intervalMicros}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~AlarmStorm() {
        // A zeroed timer value disarms it. This comes before the old action is restored, or a late
        // alarm could meet the default action and kill the process.
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    AlarmStorm(const AlarmStorm&) = delete;
    AlarmStorm& operator=(const AlarmStorm&) = delete;

  private:
    struct sigaction old_ {};
};

// Repeatable pseudo-random bytes: the same size and seed give the same result in any process, so a
// receiver can rebuild what was sent instead of being told. Each byte is the low one of a 32-bit
// state stirred by shifts and XORs.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // A zero state would stay zero through every step, so the lowest bit is forced on. As a result
    // seeds 6 and 7 both start from 7 and give the same bytes.
    uint32_t x = seed | 1;
    for (auto& byte : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return out;
}

// Hash that depends on byte order: each byte is XORed in before the multiplication, which wraps
// modulo 2^64 as unsigned arithmetic does. An empty range returns the starting value.
uint64_t checksum(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h;
}

// The directory iterator holds a descriptor of its own while it runs, so the count includes it.
// That extra is the same in each call, which makes differences exact though the absolute number is
// one too high.
size_t openFdCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// A descriptor that can be told apart from others by its size.
unique_fd sizedMemfd(off_t size) {
    unique_fd fd(memfd_create("nerix-socket-test", MFD_CLOEXEC));
    // ftruncate gives the empty file its length without writing data. If it fails the descriptor
    // is dropped, so callers have one thing to check: ok().
    if (fd.ok() && ftruncate(fd.get(), size) != 0) {
        fd.reset();
    }
    return fd;
}

// Returns -1 when fstat fails, which cannot match the size of a sizedMemfd().
off_t fileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Uses lstat, so a symlink reports its own mode and not its target's. The result includes the file
// type bits, which is why tests compare with values such as S_IFDIR | 0700; 0 therefore means that
// nothing could be found at path.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The failure value is gid_t's -1, which is not a usable group id.
gid_t fileGroup(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

[[nodiscard]] status_t sendBytes(int fd, const void* data, size_t size, const int* fds = nullptr,
                                 size_t nfds = 0) {
    iovec iov{const_cast<void*>(data), size};
    return sendAll(fd, &iov, 1, fds, nfds);
}

bool isRoot() {
    return geteuid() == 0;
}

// Every test starts from an environment with none of the runtime's variables set.
class SocketTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. Without a scratch directory
    // tmpPath("a") would be "/a", in the root of the file system.
    void SetUp() override { ASSERT_FALSE(tmp_.path().empty()) << "mkdtemp failed"; }

    std::string tmpPath(const std::string& name) const { return tmp_.path() + "/" + name; }

    // The guards are built before SetUp() and the test body, and googletest makes a new fixture
    // for each test, so no value set in one test reaches the next. Tests change these variables
    // through the guards.
    EnvGuard runtimeDirEnv_{"NERIX_RUNTIME_DIR"};
    EnvGuard xdgEnv_{"XDG_RUNTIME_DIR"};
    EnvGuard serviceManagerEnv_{"NERIX_SERVICEMANAGER_SOCKET"};
    EnvGuard groupEnv_{"NERIX_SOCKET_GROUP"};
    TempDir tmp_;
};

// The sender runs in its own process because 4 MiB normally exceeds what the socket buffers hold:
// sendAll has to continue after partial writes while recvAll drains the other end.
TEST_F(SocketTest, LargeMessageCrossesProcessesIntact) {
    constexpr size_t kSize = 4 << 20;
    unique_fd parentEnd, childEnd;
    ASSERT_EQ(socketPair(&parentEnd, &childEnd), OK);
    Child child([&] {
        parentEnd.reset();
        std::vector<uint8_t> data = pattern(kSize, 7);
        // The checksum travels as the last 8 bytes, after pieces of 12,345 and 4,181,959 bytes, so
        // the stream is 4,194,312 bytes long. Its native byte order is fine between processes on
        // one machine.
        uint64_t sum = checksum(data.data(), data.size());
        // Uneven split so the boundary falls in the middle of a kernel buffer.
        iovec iov[] = {{data.data(), 12345}, {data.data() + 12345, kSize - 12345}, {&sum, 8}};
        return sendAll(childEnd.get(), iov, 3, nullptr, 0) == OK ? 0 : 1;
    });
    // With the parent's copy closed, a child that dies early gives recvAll an end of stream;
    // otherwise the read would wait forever.
    childEnd.reset();

    std::vector<uint8_t> got(kSize);
    uint64_t sentSum = 0;
    ASSERT_EQ(recvAll(parentEnd.get(), got.data(), got.size(), nullptr, 0), OK);
    // This second read finds the checksum only if the first one stopped exactly at kSize.
    ASSERT_EQ(recvAll(parentEnd.get(), &sentSum, sizeof(sentSum), nullptr, 0), OK);
    EXPECT_EQ(checksum(got.data(), got.size()), sentSum);
    EXPECT_TRUE(got == pattern(kSize, 7));
    // Waiting comes after reading, since the child can be blocked in sendAll until its data is
    // taken.
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(SocketTest, InterruptedTransfersOfManySmallIovecsKeepEveryByte) {
    // 3000 iovecs of 0..300 bytes pointing at the source in reverse chunk order, so the stream
    // only matches when each partial write resumes at the right iovec and offset. One fd rides
    // along and must arrive once, with the first bytes.
    constexpr size_t kCount = 3000;
    std::vector<size_t> sizes(kCount);
    size_t total = 0;
    for (size_t i = 0; i < kCount; ++i) {
        // 37 and 301 share no factor, so every length from 0 to 300 occurs: 0, 37, 74 and so on to
        // 296, then 32. The first iovec is empty, so the descriptor has to travel with the first
        // real byte of a later one. Linux takes at most 1024 iovecs per call, so 3000 also need
        // several calls.
        sizes[i] = (i * 37) % 301;
        total += sizes[i];
    }
    const std::vector<uint8_t> source = pattern(total, 11);
    std::vector<iovec> iov(kCount);
    std::vector<uint8_t> expected;
    // end walks down from the end of source. iov[0] is empty, iov[1] covers the last 37 bytes,
    // iov[2] the 74 before them, and end reaches 0 after the last chunk. expected collects the
    // same chunks in sending order.
    size_t end = total;
    for (size_t i = 0; i < kCount; ++i) {
        end -= sizes[i];
        iov[i] = {const_cast<uint8_t*>(source.data()) + end, sizes[i]};
        expected.insert(expected.end(), source.begin() + end, source.begin() + end + sizes[i]);
    }

    unique_fd readEnd, writeEnd;
    ASSERT_EQ(socketPair(&readEnd, &writeEnd), OK);
    // Small buffers make the kernel take the data in many pieces. It adjusts the requested size,
    // so 4096 is a request and not the exact capacity.
    const int small = 4096;
    ASSERT_EQ(setsockopt(writeEnd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(readEnd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    // Both ends run in their own process so the signals never reach the test runner.
    Child writer([&] {
        readEnd.reset();
        // The storm has to be alive during the transfer; its destructor stops the timer when the
        // body returns.
        AlarmStorm storm(200);
        const int passed = writeEnd.get();
        return sendAll(writeEnd.get(), iov.data(), iov.size(), &passed, 1) == OK ? 0 : 1;
    });
    Child reader([&] {
        writeEnd.reset();
        AlarmStorm storm(300);
        std::vector<uint8_t> got(total);
        std::vector<unique_fd> fds;
        size_t done = 0;
        while (done < total) {
            size_t n = 0;
            // The last read is shortened so it cannot run past total. The loop condition keeps cap
            // at 1 or more, which recvSome requires.
            const size_t cap = std::min<size_t>(97, total - done);
            if (recvSome(readEnd.get(), got.data() + done, cap, &n, &fds, kMaxFdsPerMessage) !=
                        OK ||
                n < 1 || n > cap) {
                return 1;
            }
            // recvSome appends, so fds must hold one entry after the first read and still one
            // after each later read. This catches a descriptor that comes late as well as one sent
            // again when a partial write resumes.
            if (fds.size() != 1) {
                return 3;
            }
            done += n;
        }
        return got == expected ? 0 : 2;
    });
    // The parent lets go of both ends, so if one child dies the other gets an error or an end of
    // stream instead of hanging.
    readEnd.reset();
    writeEnd.reset();
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(reader.wait(), 0) << "1: a read failed, 2: the stream differs, 3: fd count wrong";
}

TEST_F(SocketTest, PassedPipeEndWorksInTheReceivingProcess) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    unique_fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    unique_fd parentEnd, childEnd;
    ASSERT_EQ(socketPair(&parentEnd, &childEnd), OK);
    Child child([&] {
        parentEnd.reset();
        // The inherited pipe ends are closed so that the only way for the child to write to the
        // pipe is through the descriptor it receives.
        readEnd.reset();
        writeEnd.reset();
        char byte;
        std::vector<unique_fd> fds;
        if (recvAll(childEnd.get(), &byte, 1, &fds, 1) != OK || fds.size() != 1) {
            return 1;
        }
        // Descriptors passed over a socket do not inherit the sender's close-on-exec flag, so this
        // checks that the receiving side asked for it.
        if ((fcntl(fds[0].get(), F_GETFD) & FD_CLOEXEC) == 0) {
            return 2;
        }
        return write(fds[0].get(), "ping", 4) == 4 ? 0 : 3;
    });
    childEnd.reset();

    const int fd = writeEnd.get();
    ASSERT_EQ(sendBytes(parentEnd.get(), "x", 1, &fd, 1), OK);
    // The read loop below ends only when no write end is left open. With the parent's closed, the
    // last one is the child's received copy, which goes when its body returns.
    writeEnd.reset();
    std::string got;
    char buf[16];
    ssize_t n;
    while ((n = read(readEnd.get(), buf, sizeof(buf))) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(SocketTest, MaximumFdCountArrivesInOrderAndOneMoreIsRefused) {
    std::vector<unique_fd> owned;
    std::vector<int> raw;
    // The bound is inclusive: this makes 254 files of 1 to 254 bytes, one more than a message may
    // carry. Together with the 253 copies received later, the process needs room for over 507 open
    // descriptors.
    for (size_t i = 0; i <= kMaxFdsPerMessage; ++i) {
        owned.push_back(sizedMemfd(static_cast<off_t>(i + 1)));
        ASSERT_TRUE(owned.back().ok());
        raw.push_back(owned.back().get());
    }
    unique_fd a, b;
    ASSERT_EQ(socketPair(&a, &b), OK);

    // The refusal must come before any byte leaves. The non-blocking peek at the other end proves
    // it: an empty queue gives EAGAIN, where a partly sent message would give a byte.
    EXPECT_EQ(sendBytes(a.get(), "x", 1, raw.data(), kMaxFdsPerMessage + 1), BAD_VALUE);
    char probe;
    EXPECT_EQ(recv(b.get(), &probe, 1, MSG_DONTWAIT), -1) << "refused message was sent";
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(sendBytes(a.get(), "y", 1, raw.data(), kMaxFdsPerMessage), OK);
    std::vector<unique_fd> fds;
    ASSERT_EQ(recvAll(b.get(), &probe, 1, &fds, kMaxFdsPerMessage), OK);
    EXPECT_EQ(probe, 'y');
    ASSERT_EQ(fds.size(), kMaxFdsPerMessage);
    for (size_t i = 0; i < fds.size(); ++i) {
        // Size i + 1 identifies the original, so this checks the order as well as the number.
        EXPECT_EQ(fileSize(fds[i].get()), static_cast<off_t>(i + 1)) << "fd " << i;
    }
}

// Ancillary data on a stream socket needs a byte to travel with, so descriptors alone are refused,
// while sending nothing at all succeeds.
TEST_F(SocketTest, FdsNeedAtLeastOneByte) {
    unique_fd a, b;
    ASSERT_EQ(socketPair(&a, &b), OK);
    const int fd = a.get();
    EXPECT_EQ(sendAll(a.get(), nullptr, 0, &fd, 1), BAD_VALUE);
    EXPECT_EQ(sendAll(a.get(), nullptr, 0, nullptr, 0), OK);
}

struct RefusedFdsCase {
    const char* name;
    bool some;        // recvSome instead of recvAll
    bool nullVector;  // no place for fds at all
    size_t maxFds;
    // One 4-byte message is sent for each entry, carrying that many descriptors: {2, 2} means
    // eight bytes and four descriptors.
    std::vector<size_t> fdsPerMessage;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusedFdsCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedFdsTest : public SocketTest, public ::testing::WithParamInterface<RefusedFdsCase> {};

TEST_P(RefusedFdsTest, AreClosedAndLeaveTheVectorAlone) {
    const RefusedFdsCase& c = GetParam();
    // Taken before the inner scope opens. When that scope ends, the sockets and the vector are
    // closed, so the final count matches only if the receive call closed what it refused.
    const size_t before = openFdCount();
    {
        unique_fd a, b;
        ASSERT_EQ(socketPair(&a, &b), OK);
        size_t bytes = 0;
        for (size_t count : c.fdsPerMessage) {
            // The originals close at the end of each round. The queued message holds its own
            // references, so the descriptors still arrive.
            std::vector<unique_fd> owned;
            std::vector<int> raw;
            for (size_t i = 0; i < count; ++i) {
                owned.push_back(sizedMemfd(1));
                raw.push_back(owned.back().get());
            }
            ASSERT_EQ(sendBytes(a.get(), "abcd", 4, raw.data(), raw.size()), OK);
            bytes += 4;
        }
        std::vector<unique_fd> fds;
        // A descriptor already in the vector must survive the refusal untouched, so success is the
        // old size and the same number in the first place.
        fds.push_back(sizedMemfd(42));
        const int kept = fds[0].get();
        std::vector<unique_fd>* out = c.nullVector ? nullptr : &fds;
        std::vector<char> buf(bytes);
        size_t got = 0;
        const status_t st = c.some ? recvSome(b.get(), buf.data(), buf.size(), &got, out, c.maxFds)
                                   : recvAll(b.get(), buf.data(), buf.size(), out, c.maxFds);
        EXPECT_EQ(st, BAD_VALUE);
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_EQ(fds[0].get(), kept);
    }
    EXPECT_EQ(openFdCount(), before) << "a refused descriptor stayed open";
}

// In the case with {2, 2} and a limit of 3, the first message is acceptable on its own and the
// second brings the total to 4. The two descriptors already received must then be closed too.
INSTANTIATE_TEST_SUITE_P(
        Socket, RefusedFdsTest,
        ::testing::Values(RefusedFdsCase{"AllTooMany", false, false, 3, {4}},
                          RefusedFdsCase{"AllNoVector", false, true, 8, {1}},
                          RefusedFdsCase{"AllTooManyOverTwoMessages", false, false, 3, {2, 2}},
                          RefusedFdsCase{"AllZeroAllowed", false, false, 0, {1}},
                          RefusedFdsCase{"SomeTooMany", true, false, 3, {4}},
                          RefusedFdsCase{"SomeNoVector", true, true, 8, {1}}),
        [](const ::testing::TestParamInfo<RefusedFdsCase>& info) { return info.param.name; });

TEST_F(SocketTest, FdsFromSeveralMessagesAccumulateWithinTheLimit) {
    unique_fd a, b;
    ASSERT_EQ(socketPair(&a, &b), OK);
    unique_fd one = sizedMemfd(1), two = sizedMemfd(2), three = sizedMemfd(3);
    const int first[] = {one.get(), two.get()};
    const int second[] = {three.get()};
    ASSERT_EQ(sendBytes(a.get(), "ab", 2, first, 2), OK);
    ASSERT_EQ(sendBytes(a.get(), "cd", 2, second, 1), OK);
    std::vector<unique_fd> fds;
    // The limit of 3 passed below counts what the call adds, not what the vector holds: with this
    // entry in front, three more are accepted and the size becomes 4.
    fds.push_back(sizedMemfd(9));
    char buf[4];
    ASSERT_EQ(recvAll(b.get(), buf, 4, &fds, 3), OK);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(fds.size(), 4u);
    EXPECT_EQ(fileSize(fds[0].get()), 9);
    EXPECT_EQ(fileSize(fds[1].get()), 1);
    EXPECT_EQ(fileSize(fds[2].get()), 2);
    EXPECT_EQ(fileSize(fds[3].get()), 3);
}

TEST_F(SocketTest, RecvSomeReturnsWhatIsQueued) {
    unique_fd a, b;
    ASSERT_EQ(socketPair(&a, &b), OK);
    ASSERT_EQ(sendBytes(a.get(), "header+body", 11), OK);
    char buf[64];
    size_t got = 0;
    // Eleven bytes are waiting and 64 are allowed; the call returns with the eleven and does not
    // wait for more.
    ASSERT_EQ(recvSome(b.get(), buf, sizeof(buf), &got, nullptr, 0), OK);
    EXPECT_EQ(std::string(buf, got), "header+body");
    // Zero capacity is refused as an argument error, since a read of zero bytes could not be told
    // from an end of stream.
    EXPECT_EQ(recvSome(b.get(), buf, 0, &got, nullptr, 0), BAD_VALUE);
}

TEST_F(SocketTest, RecvAvailableTakesWhatIsQueuedAndNeverWaits) {
    unique_fd a, b;
    ASSERT_EQ(socketPair(&a, &b), OK);
    char buf[64];
    size_t got = 0;
    EXPECT_EQ(recvAvailable(b.get(), buf, sizeof(buf), &got, nullptr, 0), WOULD_BLOCK);
    ASSERT_EQ(sendBytes(a.get(), "queued", 6), OK);
    ASSERT_EQ(recvAvailable(b.get(), buf, sizeof(buf), &got, nullptr, 0), OK);
    EXPECT_EQ(std::string(buf, got), "queued");
    EXPECT_EQ(recvAvailable(b.get(), buf, sizeof(buf), &got, nullptr, 0), WOULD_BLOCK);
    EXPECT_EQ(recvAvailable(b.get(), buf, 0, &got, nullptr, 0), BAD_VALUE);

    // The sender's copy is closed by the end of the block and a queued descriptor is not in our
    // table, so the count must be the same after the refused receive.
    const size_t before = openFdCount();
    {
        unique_fd passed = sizedMemfd(1);
        const int fd = passed.get();
        ASSERT_EQ(sendBytes(a.get(), "x", 1, &fd, 1), OK);
    }
    EXPECT_EQ(recvAvailable(b.get(), buf, sizeof(buf), &got, nullptr, 0), BAD_VALUE)
            << "descriptors where none may come";
    EXPECT_EQ(openFdCount(), before) << "the refused descriptor stayed open";
    // With the peer closed and nothing queued, no byte can ever come, which must be reported
    // differently from a peer that is merely quiet.
    a.reset();
    EXPECT_EQ(recvAvailable(b.get(), buf, sizeof(buf), &got, nullptr, 0), DEAD_OBJECT);
}

struct PeerGoneCase {
    const char* name;
    size_t childSends;    // bytes the child writes before exiting
    bool childHoldsData;  // child exits with our data unread (connection reset)
};

void PrintTo(const PeerGoneCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerGoneTest : public SocketTest, public ::testing::WithParamInterface<PeerGoneCase> {};

TEST_P(PeerGoneTest, IsDeadObject) {
    const PeerGoneCase& c = GetParam();
    unique_fd parentEnd, childEnd;
    ASSERT_EQ(socketPair(&parentEnd, &childEnd), OK);
    if (c.childHoldsData) {
        // Queued before the fork, so it is certain to be unread when the child exits. Linux then
        // reports a connection reset to this end instead of a plain end of stream.
        ASSERT_EQ(sendBytes(parentEnd.get(), "unread", 6), OK);
    }
    Child child([&] {
        parentEnd.reset();
        const std::vector<uint8_t> data = pattern(c.childSends, 3);
        return (data.empty() || sendBytes(childEnd.get(), data.data(), data.size()) == OK) ? 0 : 1;
    });
    childEnd.reset();
    // The child is reaped before reading, so its end is known to be closed. It cannot block on the
    // way: the 100 bytes at most that it sends fit in the socket buffer.
    ASSERT_EQ(child.wait(), 0);

    std::vector<uint8_t> buf(200);
    // Asking for 200 bytes means that the case with 100 sent ends in the middle of the read, which
    // must be an error and not a short success.
    EXPECT_EQ(recvAll(parentEnd.get(), buf.data(), buf.size(), nullptr, 0), DEAD_OBJECT);
}

INSTANTIATE_TEST_SUITE_P(Socket, PeerGoneTest,
                         ::testing::Values(PeerGoneCase{"EofBeforeFirstByte", 0, false},
                                           PeerGoneCase{"EofMidMessage", 100, false},
                                           PeerGoneCase{"ResetWithUnreadData", 0, true}),
                         [](const ::testing::TestParamInfo<PeerGoneCase>& info) {
                             return info.param.name;
                         });

TEST_F(SocketTest, SendToClosedPeerIsDeadObjectWithoutSigpipe) {
    unique_fd a, b;
    ASSERT_EQ(socketPair(&a, &b), OK);
    b.reset();
    // An unsuppressed SIGPIPE would end the whole test process here, so getting a status back is
    // itself part of the check.
    EXPECT_EQ(sendBytes(a.get(), "x", 1), DEAD_OBJECT);
}

TEST_F(SocketTest, TimeoutsGiveTimedOut) {
    unique_fd a, b;
    ASSERT_EQ(socketPair(&a, &b), OK);
    // One negative value is enough to refuse the call, even with the other one valid.
    EXPECT_EQ(setSocketTimeouts(a.get(), -1, 10), BAD_VALUE);
    ASSERT_EQ(setSocketTimeouts(a.get(), 20, 20), OK);
    char byte;
    EXPECT_EQ(recvAll(a.get(), &byte, 1, nullptr, 0), TIMED_OUT);
    // Far more than the socket buffers hold, with nobody reading.
    const std::vector<uint8_t> big(16 << 20);
    // Part of the data goes into the buffers before the timeout, so the stream is of no further
    // use; the rest of the test only looks at socket options.
    EXPECT_EQ(sendBytes(a.get(), big.data(), big.size()), TIMED_OUT);
    ASSERT_EQ(setSocketTimeouts(a.get(), 0, 0), OK);
    timeval tv{};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(a.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
}

TEST_F(SocketTest, ListenerMakesAPrivateSocketInAPrivateDirectory) {
    runtimeDirEnv_.set(tmpPath("run"));
    status_t err = UNKNOWN_ERROR;
    // The directory is created by this lookup, the socket file later by listenUnix.
    const std::string path = servicemanagerSocketPath(&err);
    ASSERT_EQ(err, OK);
    EXPECT_EQ(path, tmpPath("run/servicemanager.sock"));
    EXPECT_EQ(fileMode(tmpPath("run")), S_IFDIR | 0700);

    unique_fd listener, client, server;
    ASSERT_EQ(listenUnix(path, &listener), OK);
    EXPECT_EQ(fileMode(path), S_IFSOCK | 0600);
    EXPECT_NE(fcntl(listener.get(), F_GETFD) & FD_CLOEXEC, 0);
    // For a Unix-domain stream socket connect finishes once the kernel has queued the connection,
    // so one thread can connect first and accept afterwards.
    ASSERT_EQ(connectUnix(path, &client), OK);
    ASSERT_EQ(acceptUnix(listener.get(), &server), OK);
    EXPECT_NE(fcntl(client.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(server.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(sendBytes(client.get(), "hi", 2), OK);
    char buf[2];
    ASSERT_EQ(recvAll(server.get(), buf, 2, nullptr, 0), OK);
    EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST_F(SocketTest, StaleSocketIsReplacedButALiveOneIsKept) {
    const std::string path = tmpPath("s.sock");
    unique_fd stale;
    ASSERT_EQ(listenUnix(path, &stale), OK);
    stale.reset();  // the file stays behind with nobody listening
    EXPECT_EQ(connectUnix(path, &stale), DEAD_OBJECT);

    unique_fd live;
    ASSERT_EQ(listenUnix(path, &live), OK);
    unique_fd second;
    // The failed attempt must leave both the path and its output argument alone.
    EXPECT_EQ(listenUnix(path, &second), ALREADY_EXISTS);
    EXPECT_FALSE(second.ok());

    // The live listener still owns the path.
    unique_fd client, server;
    ASSERT_EQ(connectUnix(path, &client), OK);
    EXPECT_EQ(acceptUnix(live.get(), &server), OK);
}

TEST_F(SocketTest, ListenerWithAFullBacklogCountsAsLive) {
    const std::string path = tmpPath("busy.sock");
    unique_fd listener;
    ASSERT_EQ(listenUnix(path, &listener), OK);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::vector<unique_fd> pending;
    for (;;) {
        // Non-blocking, because a blocking connect would wait for room once the backlog is full;
        // this one fails with EAGAIN, which ends the loop.
        pending.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(pending.back().ok());
        if (connect(pending.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        // Bounds the loop in case connections never stop being accepted.
        ASSERT_LT(pending.size(), 10000u) << "backlog never filled";
    }
    unique_fd second;
    // A full queue means that someone owns the socket although no new connection gets through.
    // Treating that failure as a stale file would take the path from a running server.
    EXPECT_EQ(listenUnix(path, &second), ALREADY_EXISTS);
    EXPECT_TRUE(S_ISSOCK(fileMode(path)));
}

TEST_F(SocketTest, ListenerLeavesOtherFilesAlone) {
    const std::string path = tmpPath("plain");
    unique_fd file(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.ok());
    unique_fd listener;
    // The file at path is not a socket, so replacing it would destroy unrelated data.
    EXPECT_EQ(listenUnix(path, &listener), ALREADY_EXISTS);
    EXPECT_TRUE(S_ISREG(fileMode(path)));
}

TEST_F(SocketTest, ConnectToMissingSocketIsNameNotFound) {
    unique_fd fd;
    EXPECT_EQ(connectUnix(tmpPath("missing.sock"), &fd), NAME_NOT_FOUND);
    EXPECT_FALSE(fd.ok());
}

TEST_F(SocketTest, PathsMustFitTheSocketAddress) {
    // On Linux sun_path has 108 bytes, which leaves 107 characters. fits is padded to exactly that
    // length and tooLong goes one over.
    const size_t limit = sizeof(sockaddr_un::sun_path) - 1;  // room for the terminator
    std::string fits = tmp_.path() + "/";
    fits.append(limit - fits.size(), 'a');
    unique_fd listener;
    ASSERT_EQ(listenUnix(fits, &listener), OK);
    unique_fd client;
    EXPECT_EQ(connectUnix(fits, &client), OK);

    const std::string tooLong = fits + "b";
    // The explicit length keeps the zero byte inside the string. Handled as a C string the path
    // would end after the "a" and name a different file.
    const std::string withNul = tmpPath(std::string("a\0b", 3));
    for (const std::string& bad : {tooLong, withNul, std::string()}) {
        unique_fd fd;
        EXPECT_EQ(listenUnix(bad, &fd), BAD_VALUE) << bad.size();
        EXPECT_EQ(connectUnix(bad, &fd), BAD_VALUE) << bad.size();
    }
}

TEST_F(SocketTest, AcceptErrorsAreMapped) {
    unique_fd a, b, out;
    ASSERT_EQ(socketPair(&a, &b), OK);
    // A connected socket cannot accept; the kernel answers with EINVAL.
    EXPECT_EQ(acceptUnix(a.get(), &out), BAD_VALUE) << "not a listener";

    const std::string path = tmpPath("accept.sock");
    unique_fd listener;
    ASSERT_EQ(listenUnix(path, &listener), OK);
    // The receive timeout of a listening socket also limits how long accept waits.
    ASSERT_EQ(setSocketTimeouts(listener.get(), 0, 10), OK);
    EXPECT_EQ(acceptUnix(listener.get(), &out), TIMED_OUT);

    unique_fd client;
    // A connection is queued before the fork, so the failure in the child cannot be put down to an
    // empty queue.
    ASSERT_EQ(connectUnix(path, &client), OK);
    Child child([&] {
        // Cap descriptors at the lowest free number so the next one cannot be allocated.
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // The soft limit is one above the highest number allowed: if 7 is the lowest free
        // descriptor, a limit of 7 permits 0 to 6, all taken. Doing this in a child leaves the
        // test process's limit as it was.
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &limit);
        unique_fd accepted;
        return acceptUnix(listener.get(), &accepted) == NO_MEMORY ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(SocketTest, PeerCredentialsNameTheConnectingProcess) {
    const std::string path = tmpPath("cred.sock");
    unique_fd listener;
    ASSERT_EQ(listenUnix(path, &listener), OK);
    Child child([&] {
        listener.reset();
        unique_fd fd;
        if (connectUnix(path, &fd) != OK) {
            return 1;
        }
        char byte;
        // Waits until the parent has looked; the parent's close ends it as well.
        (void)recvAll(fd.get(), &byte, 1, nullptr, 0);
        return 0;
    });
    unique_fd server;
    ASSERT_EQ(acceptUnix(listener.get(), &server), OK);
    PeerCred cred{};
    ASSERT_EQ(peerCredentials(server.get(), &cred), OK);
    EXPECT_EQ(cred.pid, child.pid());
    EXPECT_EQ(cred.uid, getuid());
    EXPECT_EQ(cred.gid, getgid());
    EXPECT_TRUE(peerAllowed(cred));
    server.reset();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(SocketTest, PeerAllowedRules) {
    const uid_t me = geteuid();
    const uid_t stranger = me == 54321 ? 54322 : 54321;
    struct Case {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;  // supplementary
        const char* group;
        bool allowed;
    } cases[] = {
            {me, 777, {}, nullptr, true},
            {0, 777, {}, nullptr, true},
            {stranger, 777, {}, nullptr, false},
            {stranger, 778, {777}, nullptr, false},
            {stranger, 777, {}, "777", true},
            {stranger, 778, {}, "777", false},
            {stranger, 778, {776, 777, 779}, "777", true},
            {stranger, 778, {776, 779}, "777", false},
            {stranger, 777, {777}, "no-such-group-nerix", false},
    };
    for (const Case& c : cases) {
        if (c.group != nullptr) {
            groupEnv_.set(c.group);
        } else {
            groupEnv_.unset();
        }
        EXPECT_EQ(peerAllowed(PeerCred{1, c.uid, c.gid, c.groups}), c.allowed)
                << "uid " << c.uid << " gid " << c.gid << " with " << c.groups.size()
                << " supplementary groups, socket group " << (c.group ? c.group : "-");
    }
}

struct BadDirCase {
    const char* name;
    // Prepares something at path (or not) and returns the value for NERIX_RUNTIME_DIR.
    std::function<std::string(const std::string& tmp)> setup;
    status_t expected;
};

void PrintTo(const BadDirCase& c, std::ostream* os) {
    *os << c.name;
}

// The mode is set by chmod because the umask trims the one given to mkdir: with umask 022, asking
// for 0720 would yield 0700 and the case would test nothing. A directory that already exists just
// gets the new mode.
std::string makeDir(const std::string& path, mode_t mode) {
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
}

class BadRuntimeDirTest : public SocketTest, public ::testing::WithParamInterface<BadDirCase> {};

TEST_P(BadRuntimeDirTest, IsRefused) {
    const BadDirCase& c = GetParam();
    // The cases are built when tests are registered, before there is a scratch directory, so each
    // carries a function that prepares its path here.
    runtimeDirEnv_.set(c.setup(tmp_.path()));
    status_t err = OK;
    EXPECT_EQ(runtimeDir(&err), "");
    EXPECT_EQ(err, c.expected);
    EXPECT_EQ(servicemanagerSocketPath(&err), "");
    EXPECT_EQ(err, c.expected);
}

// The cases with extra permission bits set one group or other bit pattern each, with no socket
// group configured. ParentMissing shows that only the last component of the path is created, not
// its parents.
INSTANTIATE_TEST_SUITE_P(
        Socket, BadRuntimeDirTest,
        ::testing::Values(BadDirCase{"GroupWritable",
                                     [](const std::string& t) { return makeDir(t + "/d", 0720); },
                                     PERMISSION_DENIED},
                          BadDirCase{"GroupReadable",
                                     [](const std::string& t) { return makeDir(t + "/d", 0750); },
                                     PERMISSION_DENIED},
                          BadDirCase{"OtherSearchable",
                                     [](const std::string& t) { return makeDir(t + "/d", 0701); },
                                     PERMISSION_DENIED},
                          BadDirCase{"Symlink",
                                     [](const std::string& t) {
                                         // The target would be accepted on its own, so the link is
                                         // the only ground for refusal.
                                         makeDir(t + "/real", 0700);
                                         symlink((t + "/real").c_str(), (t + "/link").c_str());
                                         return t + "/link";
                                     },
                                     PERMISSION_DENIED},
                          BadDirCase{"DanglingSymlink",
                                     [](const std::string& t) {
                                         // A check that followed the link would find nothing
                                         // there; the expected status shows that the link itself
                                         // is examined.
                                         symlink((t + "/nowhere").c_str(), (t + "/link").c_str());
                                         return t + "/link";
                                     },
                                     PERMISSION_DENIED},
                          BadDirCase{"NotADirectory",
                                     [](const std::string& t) {
                                         // The descriptor closes on return and the empty file
                                         // stays behind.
                                         unique_fd f(open((t + "/f").c_str(),
                                                          O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                                         return t + "/f";
                                     },
                                     BAD_VALUE},
                          BadDirCase{"ParentMissing",
                                     [](const std::string& t) { return t + "/missing/run"; },
                                     NAME_NOT_FOUND},
                          BadDirCase{"Relative",
                                     [](const std::string&) { return std::string("rel/run"); },
                                     BAD_VALUE}),
        [](const ::testing::TestParamInfo<BadDirCase>& info) { return info.param.name; });

TEST_F(SocketTest, RuntimeDirOwnedBySomeoneElseIsRefused) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give the directory away";
    }
    const std::string dir = makeDir(tmpPath("d"), 0700);
    // The mode remains 0700, so ownership is the only thing wrong. The kernel would let root use
    // the directory anyway, which means the refusal comes from runtimeDir itself.
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    runtimeDirEnv_.set(dir);
    status_t err = OK;
    EXPECT_EQ(runtimeDir(&err), "");
    EXPECT_EQ(err, PERMISSION_DENIED);
}

TEST_F(SocketTest, RuntimeDirComesFromTheEnvironment) {
    status_t err = UNKNOWN_ERROR;
    xdgEnv_.set(tmp_.path());
    EXPECT_EQ(runtimeDir(&err), tmpPath("nerix"));
    EXPECT_EQ(err, OK);
    EXPECT_EQ(fileMode(tmpPath("nerix")), S_IFDIR | 0700);

    // XDG_RUNTIME_DIR is still set, so this also shows which of the two variables wins.
    runtimeDirEnv_.set(tmpPath("explicit"));
    EXPECT_EQ(runtimeDir(&err), tmpPath("explicit"));
    EXPECT_EQ(err, OK);
    EXPECT_EQ(fileMode(tmpPath("explicit")), S_IFDIR | 0700);
    // An existing private directory is taken as it is.
    EXPECT_EQ(runtimeDir(nullptr), tmpPath("explicit"));

    serviceManagerEnv_.set("/elsewhere/sm.sock");
    runtimeDirEnv_.set(tmpPath("missing/run"));  // not consulted
    EXPECT_EQ(servicemanagerSocketPath(&err), "/elsewhere/sm.sock");
    EXPECT_EQ(err, OK);
    serviceManagerEnv_.set("relative.sock");
    EXPECT_EQ(servicemanagerSocketPath(&err), "");
    EXPECT_EQ(err, BAD_VALUE);
}

TEST_F(SocketTest, RuntimeDirDefaultsToTmp) {
    const std::string expected = "/tmp/nerix-" + std::to_string(geteuid());
    // Unlike the other tests this one uses a real per-user path that may be in use, so it is
    // removed only if it was not there before.
    const bool existed = fileMode(expected) != 0;
    status_t err = UNKNOWN_ERROR;
    EXPECT_EQ(runtimeDir(&err), expected);
    EXPECT_EQ(err, OK);
    EXPECT_EQ(fileMode(expected), S_IFDIR | 0700);
    if (!existed) {
        rmdir(expected.c_str());
    }
}

TEST_F(SocketTest, SocketGroupOpensDirectoryAndSocketToTheGroup) {
    // Our own group needs no privileges to hand files to, so this runs for ordinary users.
    const gid_t gid = getegid();
    const group* entry = getgrgid(gid);
    std::vector<std::string> names = {std::to_string(gid)};
    if (entry != nullptr) {
        // The name is copied into a string at once, because getgrgid returns storage that a later
        // group lookup may overwrite. A gid without an entry is tested by number only.
        names.push_back(entry->gr_name);
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The directory starts at 0700, so finding 0750 below shows that an existing private
        // directory is opened to the group.
        const std::string dir = makeDir(tmpPath("run-" + name), 0700);
        runtimeDirEnv_.set(dir);
        groupEnv_.set(name);
        status_t err = UNKNOWN_ERROR;
        const std::string path = servicemanagerSocketPath(&err);
        ASSERT_EQ(err, OK);
        EXPECT_EQ(fileMode(dir), S_IFDIR | 0750);
        EXPECT_EQ(fileGroup(dir), gid);
        unique_fd listener;
        ASSERT_EQ(listenUnix(path, &listener), OK);
        EXPECT_EQ(fileMode(path), S_IFSOCK | 0660);
        EXPECT_EQ(fileGroup(path), gid);
    }
    // Group write or any access for others is still refused.
    runtimeDirEnv_.set(makeDir(tmpPath("open"), 0770));
    status_t err = OK;
    // The group variable still holds the last name from the loop, so 0750 would pass here; the
    // group's write bit is what gets 0770 refused.
    EXPECT_EQ(runtimeDir(&err), "");
    EXPECT_EQ(err, PERMISSION_DENIED);
}

TEST_F(SocketTest, SocketGroupMustBeKnownAndOursUnlessWeAreRoot) {
    runtimeDirEnv_.set(tmpPath("run"));
    status_t err = OK;
    unique_fd listener;

    groupEnv_.set("no-such-group-nerix");
    EXPECT_EQ(runtimeDir(&err), "");
    EXPECT_EQ(err, BAD_VALUE);
    EXPECT_EQ(listenUnix(tmpPath("a.sock"), &listener), BAD_VALUE);

    std::vector<gid_t> mine(static_cast<size_t>(getgroups(0, nullptr)));
    mine.resize(static_cast<size_t>(getgroups(static_cast<int>(mine.size()), mine.data())));
    mine.push_back(getegid());
    gid_t foreign = 60000;
    while (std::find(mine.begin(), mine.end(), foreign) != mine.end()) {
        ++foreign;
    }
    groupEnv_.set(std::to_string(foreign));
    // Root shares through any group; everyone else only through their own.
    const auto refusedForeignGroup = [&] {
        status_t refusal = OK;
        unique_fd socket;
        return runtimeDir(&refusal) == "" && refusal == PERMISSION_DENIED &&
               listenUnix(tmpPath("a.sock"), &socket) == PERMISSION_DENIED &&
               fileMode(tmpPath("a.sock")) == 0u;
    };
    if (!isRoot()) {
        EXPECT_TRUE(refusedForeignGroup());
        return;
    }
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
    Child nobody([&] {
        const gid_t nogroup = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(65534) != 0) {
            return 100;
        }
        runtimeDirEnv_.set(tmpPath("nobody"));
        return refusedForeignGroup() ? 0 : 1;
    });
    EXPECT_EQ(nobody.wait(), 0);
    EXPECT_EQ(runtimeDir(&err), tmpPath("run"));
    EXPECT_EQ(err, OK);
    EXPECT_EQ(fileMode(tmpPath("run")), S_IFDIR | 0750);
    EXPECT_EQ(fileGroup(tmpPath("run")), foreign);
    ASSERT_EQ(listenUnix(tmpPath("a.sock"), &listener), OK);
    EXPECT_EQ(fileMode(tmpPath("a.sock")), S_IFSOCK | 0660);
    EXPECT_EQ(fileGroup(tmpPath("a.sock")), foreign);
}

TEST_F(SocketTest, SocketGroupIsHandedToFilesWhenItIsASupplementaryGroup) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to join a group";
    }
    const std::string dir = tmpPath("run");
    // Run in a child because setgroups and setenv change the whole process. The exit codes tell
    // the stages apart: 1 for joining the group, 2 for path or listener, 3 for the directory, 4
    // for the socket file.
    Child child([&] {
        const gid_t extra = 65534;
        if (setgroups(1, &extra) != 0) {
            return 1;
        }
        setenv("NERIX_RUNTIME_DIR", dir.c_str(), 1);
        setenv("NERIX_SOCKET_GROUP", "65534", 1);
        status_t err = UNKNOWN_ERROR;
        const std::string path = servicemanagerSocketPath(&err);
        unique_fd listener;
        if (err != OK || listenUnix(path, &listener) != OK) {
            return 2;
        }
        // The effective gid is unchanged, so these files carry the extra group only if it was
        // assigned explicitly.
        if (fileMode(dir) != (S_IFDIR | 0750) || fileGroup(dir) != extra) {
            return 3;
        }
        return fileMode(path) == (S_IFSOCK | 0660) && fileGroup(path) == extra ? 0 : 4;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(SocketTest, UidWithoutAccessIsRefused) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to switch to another uid";
    }
    // mkdtemp makes the directory 0700. Search permission for others lets the second uid reach the
    // socket, so that the socket's own mode decides.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
    const std::string path = tmpPath("private.sock");
    unique_fd listener;
    ASSERT_EQ(listenUnix(path, &listener), OK);
    auto connectAsNobody = [&] {
        const gid_t nogroup = 65534;
        // The uid goes last: once root is given up, the process may no longer change its groups.
        // 100 marks a failure of this step.
        if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(65534) != 0) {
            return 100;
        }
        unique_fd fd;
        // Status codes are negated errno values and an exit code must be small and non-negative,
        // so the sign is flipped: PERMISSION_DENIED, which is -EPERM, comes back as 1 and OK as 0.
        return -connectUnix(path, &fd);
    };
    Child refused(connectAsNobody);
    EXPECT_EQ(refused.wait(), -PERMISSION_DENIED);

    // Same uid once the file lets it in: the refusal came from the socket's mode.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    Child admitted(connectAsNobody);
    EXPECT_EQ(admitted.wait(), OK);
    unique_fd server;
    // The refused attempt never reached the queue, so this is the admitted one. Its process is
    // already gone, but the connection stays queued and keeps the credentials taken at connect
    // time.
    ASSERT_EQ(acceptUnix(listener.get(), &server), OK);
    PeerCred cred{};
    ASSERT_EQ(peerCredentials(server.get(), &cred), OK);
    EXPECT_EQ(cred.uid, 65534u);
    // Getting through the file mode is not enough: with no socket group set, peerAllowed still
    // turns this uid away.
    EXPECT_FALSE(peerAllowed(cred));
}

// Switches a forked child to uid and gid with exactly `groups` besides.
bool becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

TEST_F(SocketTest, PeerCredentialsCarryTheSupplementaryGroups) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to switch to another uid";
    }
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
    const std::string path = tmpPath("open.sock");
    unique_fd listener;
    ASSERT_EQ(listenUnix(path, &listener), OK);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const std::vector<gid_t> groups = {47313, 47311, 47312};
    Child child([&] {
        unique_fd fd;
        if (!becomeUser(47301, 47310, groups) || connectUnix(path, &fd) != OK) {
            return 1;
        }
        char byte;
        // Waits until the parent has looked; the parent's close ends it as well.
        (void)recvAll(fd.get(), &byte, 1, nullptr, 0);
        return 0;
    });
    unique_fd server;
    ASSERT_EQ(acceptUnix(listener.get(), &server), OK);
    PeerCred cred{};
    ASSERT_EQ(peerCredentials(server.get(), &cred), OK);
    EXPECT_EQ(cred.uid, 47301u);
    EXPECT_EQ(cred.gid, 47310u);
    std::vector<gid_t> got = cred.groups;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<gid_t>{47311, 47312, 47313}));
    const std::pair<const char*, bool> settings[] = {
            {"47312", true}, {"47310", true}, {"47314", false}};
    for (const auto& [group, allowed] : settings) {
        groupEnv_.set(group);
        EXPECT_EQ(peerAllowed(cred), allowed) << "socket group " << group;
    }
    server.reset();
    EXPECT_EQ(child.wait(), 0);
}

// Another user's runtime directory as a user of `groups` sees it.
struct ForeignDirCase {
    const char* name;
    gid_t dirGroup;
    mode_t mode;
    bool symlinked;
    gid_t userGid;
    std::vector<gid_t> userGroups;
    const char* socketGroup;  // nullptr: unset
    status_t expected;
    const char* reason;  // the end of *why, after the directory's name; "" when used
};

void PrintTo(const ForeignDirCase& c, std::ostream* os) {
    *os << c.name;
}

class ForeignRuntimeDirTest : public SocketTest,
                              public ::testing::WithParamInterface<ForeignDirCase> {};

constexpr uid_t kDirOwner = 47401;
constexpr uid_t kUser = 47402;
constexpr gid_t kShared = 47450;

TEST_P(ForeignRuntimeDirTest, IsUsedOnlyWhenSharedWithOurSocketGroup) {
    const ForeignDirCase& c = GetParam();
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give the directory away and switch users";
    }
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
    const std::string dir = tmpPath("shared");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), kDirOwner, c.dirGroup), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    const std::string used = c.symlinked ? tmpPath("link") : dir;
    if (c.symlinked) {
        ASSERT_EQ(symlink(dir.c_str(), used.c_str()), 0);
    }
    runtimeDirEnv_.set(used);
    if (c.socketGroup != nullptr) {
        groupEnv_.set(c.socketGroup);
    }
    Child child([&] {
        if (!becomeUser(kUser, c.userGid, c.userGroups)) {
            return 100;
        }
        status_t err = UNKNOWN_ERROR;
        std::string why;
        const std::string got = runtimeDir(&err, &why);
        const std::string expectedWhy =
                *c.reason == '\0' ? ""
                                  : "runtime directory " + used + " (NERIX_RUNTIME_DIR) " +
                                            c.reason + " (" + statusToString(c.expected) + ")";
        if (err != c.expected || got != (c.expected == OK ? used : "") || why != expectedWhy) {
            fprintf(stderr, "got %s: \"%s\"\nwanted: \"%s\"\n", statusToString(err).c_str(),
                    why.c_str(), expectedWhy.c_str());
            return 1;
        }
        // A member calls what serves there, but cannot serve there itself.
        unique_fd listener;
        return c.expected != OK || listenUnix(used + "/p-0000000000000001.sock", &listener) ==
                                           PERMISSION_DENIED
                       ? 0
                       : 2;
    });
    EXPECT_EQ(child.wait(), 0);
    // The directory is the owner's as it was.
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, kDirOwner);
    EXPECT_EQ(st.st_gid, c.dirGroup);
}

INSTANTIATE_TEST_SUITE_P(
        Socket, ForeignRuntimeDirTest,
        ::testing::Values(
                ForeignDirCase{"SharedWithASupplementaryMember",
                               kShared,
                               0750,
                               false,
                               47460,
                               {47461, kShared},
                               "47450",
                               OK,
                               ""},
                ForeignDirCase{"SharedWithAPrimaryMember",
                               kShared,
                               0750,
                               false,
                               kShared,
                               {},
                               "47450",
                               OK,
                               ""},
                ForeignDirCase{"SharedButTheMemberDoesNotSayIt",
                               kShared,
                               0750,
                               false,
                               kShared,
                               {},
                               nullptr,
                               PERMISSION_DENIED,
                               "belongs to uid 47401, not to this user (uid 47402); it is shared "
                               "with group 47450: set NERIX_SOCKET_GROUP=47450 to use it"},
                ForeignDirCase{"SharedWithAGroupWeAreNotIn",
                               kShared,
                               0750,
                               false,
                               47460,
                               {47461},
                               nullptr,
                               PERMISSION_DENIED,
                               "belongs to uid 47401 and is shared with group 47450, which this "
                               "user (uid 47402) is not in"},
                ForeignDirCase{"SharedWithAnotherGroupOfOurs",
                               47461,
                               0750,
                               false,
                               47460,
                               {47461, kShared},
                               "47450",
                               PERMISSION_DENIED,
                               "belongs to uid 47401, not to this user (uid 47402), and is not "
                               "shared with NERIX_SOCKET_GROUP (it must be in group 47450 with "
                               "mode 0750)"},
                ForeignDirCase{"WritableByTheGroup",
                               kShared,
                               0770,
                               false,
                               kShared,
                               {},
                               "47450",
                               PERMISSION_DENIED,
                               "belongs to uid 47401, not to this user (uid 47402), and is not "
                               "shared with NERIX_SOCKET_GROUP (it must be in group 47450 with "
                               "mode 0750)"},
                ForeignDirCase{"SearchableByOthers",
                               kShared,
                               0751,
                               false,
                               kShared,
                               {},
                               "47450",
                               PERMISSION_DENIED,
                               "belongs to uid 47401, not to this user (uid 47402), and is not "
                               "shared with NERIX_SOCKET_GROUP (it must be in group 47450 with "
                               "mode 0750)"},
                ForeignDirCase{"Private",
                               kShared,
                               0700,
                               false,
                               kShared,
                               {},
                               "47450",
                               PERMISSION_DENIED,
                               "belongs to uid 47401, not to this user (uid 47402), and is not "
                               "shared with NERIX_SOCKET_GROUP (it must be in group 47450 with "
                               "mode 0750)"},
                ForeignDirCase{"ASymlinkToAShared",
                               kShared,
                               0750,
                               true,
                               kShared,
                               {},
                               "47450",
                               PERMISSION_DENIED,
                               "is a symlink"}),
        [](const ::testing::TestParamInfo<ForeignDirCase>& info) { return info.param.name; });

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android
