#pragma once

// The record of one served call for the attached captures (hwbinder/Capture.h):
// made when a connection serves a call while a capture is attached, given the
// reply while it is still valid (inside the reply callback), and handed to
// every capture when the call is done.

#include <hwbinder/Capture.h>
#include <hwbinder/Parcel.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace android {
namespace hardware {
namespace details {

class CallRecorder {
  public:
    CallRecorder(pid_t pid, uid_t uid, uint32_t code, uint32_t flags, const Parcel& request);
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // The reply as the handler finished it.
    void reply(const Parcel& reply);
    // The call answered `status`: the record goes to every capture.
    void finish(status_t status);

  private:
    std::string mRecord;
    bool mReplied = false;
    uint64_t mStart;
    uint64_t mWall;
};

// Answers kCaptureTransaction, which every exported object takes: attaches
// a capture writing to the socket the request carries.
[[nodiscard]] status_t serveCaptureRequest(const Parcel& data);

}  // namespace details
}  // namespace hardware
}  // namespace android
