#pragma once

// The benchmark server process (bench_server.cc) and the plain socket I/O of
// the ping-pong limit.

#include <android-base/unique_fd.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace nerix::bench {

// A child process running the benchmark server with `args`, its end of a
// stream socket pair as descriptor 3. Closing ours tells it to exit; stop()
// and the destructor do that and wait for it.
class PeerProcess {
  public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // False (with a message on stderr) when the process cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args);
    int fd() const { return mSocket.get(); }
    pid_t pid() const { return mPid; }
    // Closes our end and waits for the process to exit.
    void stop();

  private:
    android::base::unique_fd mSocket;
    pid_t mPid = -1;
};

// What the benchmark server (serve) is asked on its socket besides its
// counts: to attach a capture of its served calls with a reader that keeps
// up, and to detach it (askCounts sends another byte).
constexpr char kAttachCapture = 'a';
constexpr char kDetachCapture = 'd';

// Blocking I/O of exactly `size` bytes; false at the peer's end or an error.
bool sendExactly(int fd, const void* data, size_t size);
bool receiveExactly(int fd, void* data, size_t size);

}  // namespace nerix::bench
