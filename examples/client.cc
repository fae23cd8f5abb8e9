// A client of your own: writes, reads, lists and erases one file through the
// INerix instance NAME (default "default").
//
//   nerix-example-client [NAME]
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstdio>
#include <string>

using ::android::sp;
using namespace ::vendor::zelkor::hardware::nerix::V1_0;

// Every call returns a Return<...>: its transport status must be looked at.
template <typename R>
bool delivered(const R& ret, const char* what) {
    if (!ret.isOk()) {
        std::fprintf(stderr, "%s: %s\n", what, ret.description().c_str());
    }
    return ret.isOk();
}

int main(int argc, char** argv) {
    const std::string instance = argc > 1 ? argv[1] : "default";
    sp<INerix> nerix = INerix::getService(instance);  // waits a little for the service
    if (nerix == nullptr) {
        std::fprintf(stderr, "no service %s/%s\n", INerix::descriptor, instance.c_str());
        return 1;
    }

    auto written = nerix->NerixWriteFile("", "hello.txt", "Hello, nerix!", 0644, 0 /* replace */);
    if (!delivered(written, "write") || written != 0) {
        return 1;
    }

    int32_t status = 0;
    auto read = nerix->NerixReadFile("", "hello.txt", [&](const IReadResult& result) {
        // The result lives only during the callback: copy what you keep.
        status = result.header.status;
        std::printf("read: %s\n", std::string(result.data).c_str());
    });
    if (!delivered(read, "read") || status != 0) {
        return 1;
    }

    auto listed = nerix->DirListFiles("", [&](const IFileListResult& result) {
        status = result.header.status;
        for (const IFileInfo& file : result.files) {
            std::printf("list: %s (%llu bytes)\n", file.name.c_str(),
                        static_cast<unsigned long long>(file.attributes.size));
        }
    });
    if (!delivered(listed, "list") || status != 0) {
        return 1;
    }

    auto erased = nerix->EraseFileOrDirectory("", "hello.txt");
    if (!delivered(erased, "erase") || erased != 0) {
        return 1;
    }
    std::printf("erased hello.txt\n");
    return 0;
}
