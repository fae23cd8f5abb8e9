// Arbitrary bytes as a capture file through nerix decode's reader, every
// record it yields described both ways: the reader must stop at the first
// damage with an error, never read past the input or make room for a size
// the input only claims.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/capture.h"

namespace {

volatile size_t gSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string error =
            nerix::tools::readCaptureFile(bytes, [](const nerix::tools::CaptureRecord& record) {
                gSink = gSink + nerix::tools::describeRecord(record, false).size() +
                        nerix::tools::describeRecord(record, true).size();
            });
    gSink = gSink + error.size();
    return 0;
}
