#pragma once

// The nerix client's capture commands: `capture` records what a running
// service serves into a pcapng file, `decode` prints such a file by method
// and argument, `replay` sends its requests again and compares the replies. The file's form is
// described in hwbinder/Capture.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace android::hardware {
class Parcel;
}

namespace nerix::tools {

// One record of a capture file, as read, with where its block starts.
struct CaptureRecord {
    uint64_t offset = 0;
    uint8_t kind = 0;
    uint64_t monotonicNs = 0;
    uint64_t wallNs = 0;
    uint64_t durationNs = 0;
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t status = 0;
    std::string token;
    std::string request;                   // the parcel's wire form; empty when not recorded
    std::vector<uint32_t> requestObjects;  // kinds, st_mode after a descriptor's
    bool replied = false;
    std::string reply;
    std::vector<uint32_t> replyObjects;
    uint64_t count = 0;    // kRecordDropped: lost here; kRecordEnd: captured
    uint64_t dropped = 0;  // kRecordEnd
};

// Reads the records of a capture file held in `bytes`, each handed to `each`
// in file order. Returns the empty string when the whole file was read, else
// what is wrong and at which byte offset (the records before it were read);
// a file that does not end with an end record was cut short.
std::string readCaptureFile(std::string_view bytes,
                            const std::function<void(const CaptureRecord&)>& each);

// A recorded parcel made a parcel again, so that the interface's own readers
// take it apart (or a transport sends it); its descriptors are stand-ins and
// its binders placeholders. The codec's status when the bytes are malformed.
int32_t rebuildParcel(const std::string& bytes, ::android::hardware::Parcel* out);

// One record as `decode` prints it: a line of text, or a JSON object.
std::string describeRecord(const CaptureRecord& record, bool json);

// Runs `nerix capture` or `nerix decode` from the whole command line; -1
// when the command line is another command's (or asks for help).
int captureTools(int argc, char** argv);

// Reports a bad command line of `command`; always 2.
int usageError(const std::string& command, const std::string& message);

// The commands, with the arguments after the command.
int captureCommand(const std::string& instance, const std::vector<std::string>& args);
int decodeCommand(const std::vector<std::string>& args, bool json);
// `nerix replay FILE [INSTANCE] [--pace]` (tools/replay.cc).
int replayCommand(const std::string& instance, const std::vector<std::string>& args);

}  // namespace nerix::tools
