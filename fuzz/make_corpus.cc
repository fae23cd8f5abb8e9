// Writes the fuzzers' seed corpora: valid messages as the library itself
// writes them. The proxy makes every request, the stub answers it behind an
// implementation with fixed results, and both parcels are recorded on the
// way. Usage: nerix_make_corpus <corpus dir> (replaces <dir>/<fuzzer>/).

#include <android/hidl/base/1.0/IHwBase.h>
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Capture.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "interface/testing/nerix_testing.h"
#include "runtime/hwbinder/socket/SharedRegion.h"
#include "runtime/hwbinder/socket/WireMessage.h"

namespace {

using ::android::DEAD_OBJECT;
using ::android::INVALID_OPERATION;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
namespace hal = ::vendor::zelkor::hardware::nerix::V1_0;
namespace base = ::android::hidl::base::V1_0;
namespace fz = ::nerix::fuzz;
namespace details = ::android::hardware::details;

using Bytes = std::vector<uint8_t>;

// Keeps one directory per fuzzer under mRoot. One object has to serve the whole run: mCleared
// lives in it, and a second Corpus on the same root would delete what the first one wrote.
class Corpus {
  public:
    explicit Corpus(std::filesystem::path root) : mRoot(std::move(root)) {}

    // `fuzzer` has to be a plain, non-empty directory name, because the directory it forms with
    // mRoot is deleted with its contents; an empty name would delete mRoot itself. A repeated
    // `name` replaces the earlier seed.
    void add(const std::string& fuzzer, const std::string& name, const Bytes& input) {
        std::filesystem::path dir = mRoot / fuzzer;
        // insert().second is true just for a fuzzer's first seed. "codec" gets seeds from both
        // addExchanges and addItems, so clearing on each call would leave only the last file.
        if (mCleared.insert(fuzzer).second) {
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
        }
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data()),
                  static_cast<std::streamsize>(input.size()));
        if (!out) {
            fz::fail("cannot write a corpus file");
        }
    }

  private:
    const std::filesystem::path mRoot;
    std::set<std::string> mCleared;
};

// A request and the stub's reply to it, as they travelled.
struct Exchange {
    uint32_t code = 0;
    uint32_t flags = 0;
    Bytes request;
    // Stays empty when the stub hands over no finished reply; addExchanges then writes no reply
    // seeds for the exchange.
    Bytes reply;
};

// Hands each transaction to the stub through the codec, as a peer process
// would receive it, and records both messages.
class RecordingBinder : public IBinder {
  public:
    explicit RecordingBinder(sp<BHwBinder> stub) : mStub(std::move(stub)) {}

    [[nodiscard]] status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags, TransactCallback callback) override {
        Exchange exchange{code, flags, fz::messageOf(data), {}};
        Parcel request;
        status_t err = fz::decodeMessage(exchange.request.data(), exchange.request.size(),
                                         Parcel::kDefaultSizeLimit, 0, &request);
        if (err != OK) {
            fz::fail("a request the proxy wrote does not decode");
        }
        Parcel scratch;
        err = mStub->transact(code, request, reply != nullptr ? reply : &scratch, flags,
                              [&](Parcel& finished) {
                                  exchange.reply = fz::messageOf(finished);
                                  if (callback) {
                                      callback(finished);
                                  }
                              });
        mExchanges.push_back(std::move(exchange));
        return err;
    }
    [[nodiscard]] status_t linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) override {
        return INVALID_OPERATION;
    }
    [[nodiscard]] status_t unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t,
                                         wp<DeathRecipient>*) override {
        return INVALID_OPERATION;
    }
    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}

    // Needs at least one transaction before it. The reference holds only until the next one,
    // because push_back may move the stored exchanges.
    const Exchange& last() const { return mExchanges.back(); }

  private:
    const sp<BHwBinder> mStub;
    std::vector<Exchange> mExchanges;
};

// Unlike assert, this is a plain function, so the proxy calls and parcel writes passed as `ok` run
// in every build. `what` is the text the process stops with.
void check(bool ok, const char* what) {
    if (!ok) {
        fz::fail(what);
    }
}

// `status` travels inside the result, so a listing with a negative status is still a successful
// call to the proxy. The first attribute grows with the index: three names get 0, 4096 and 8192.
hal::IFileListResult fileList(const std::vector<std::string>& names, int32_t status) {
    hal::IFileListResult result{};
    result.header.status = status;
    result.files.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        result.files[i].name = names[i];
        result.files[i].attributes = {4096 * i, 0100644, 1700000000};
    }
    return result;
}

// Takes a std::string so that data with NUL bytes in it keeps its full length.
hal::IReadResult readResult(const std::string& data, int32_t status) {
    hal::IReadResult result{};
    result.header.status = status;
    result.data = data;
    return result;
}

// Puts a fuzzer's one-byte fields before a message. For the codec fuzzer a single 0 means the
// default size limit and as many descriptors as the header claims.
Bytes prefixed(std::initializer_list<uint8_t> prefix, const Bytes& message) {
    Bytes out(prefix);
    fz::appendBytes(&out, message);
    return out;
}

// The call records of every exchange, as a capture of them would hold them.
std::string gCaptureRecords;

std::string callRecord(const Exchange& exchange) {
    std::string record;
    auto put32 = [&](uint32_t value) { record.append(reinterpret_cast<const char*>(&value), 4); };
    auto parcel = [&](const Bytes& bytes) {
        put32(static_cast<uint32_t>(bytes.size()));
        record.append(bytes.begin(), bytes.end());
        record.append((4 - bytes.size() % 4) % 4, '\0');
        put32(0);  // no objects described
    };
    record += char(::android::hardware::kCaptureVersion);
    record += char(::android::hardware::kRecordCall);
    record.append(2, '\0');
    record.append(24, '\x01');  // the times
    for (uint32_t value : {100u, 1000u, exchange.code, exchange.flags, 0u, 0u}) {
        put32(value);  // pid, uid, code, flags, status, no token
    }
    parcel(exchange.request);
    parcel(exchange.reply);
    return ::android::hardware::captureBlock(record, 1700000000000000000u);
}

// The whole file, with an end record of fixed times, so that the corpus is
// the same at every run.
Bytes captureFile(const std::string& records) {
    std::string end;
    end += char(::android::hardware::kCaptureVersion);
    end += char(::android::hardware::kRecordEnd);
    end.append(2, '\0');
    for (uint64_t value : {uint64_t{1}, uint64_t{1700000000000000000u}, uint64_t{1}, uint64_t{0}}) {
        end.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
    const std::string file = ::android::hardware::captureFileHeader() + records +
                             ::android::hardware::captureBlock(end, 1700000000000000000u);
    return Bytes(file.begin(), file.end());
}

// The request's length goes in front of it because the script follows with no separator. A request
// of 40 bytes with a script of 48 gives 3 * 4 + 40 + 48 = 100 bytes, and the script starts at byte
// 52.
Bytes stubInput(const Exchange& exchange, const Bytes& script) {
    Bytes out;
    fz::appendU32(&out, exchange.code);
    fz::appendU32(&out, exchange.flags);
    fz::appendU32(&out, static_cast<uint32_t>(exchange.request.size()));
    fz::appendBytes(&out, exchange.request);
    fz::appendBytes(&out, script);
    return out;
}

// Every request and reply of the four methods and of the base operations.
void addExchanges(Corpus* corpus) {
    sp<hal::testing::FakeNerix> impl = new hal::testing::FakeNerix;
    hal::IFileListResult listing;
    hal::IReadResult read;
    int32_t value = 0;
    impl->onDirListFiles = [&](const hidl_string&, hal::INerix::DirListFiles_cb cb) {
        cb(listing);
        return Void();
    };
    impl->onNerixReadFile = [&](const hidl_string&, const hidl_string&,
                                hal::INerix::NerixReadFile_cb cb) {
        cb(read);
        return Void();
    };
    impl->onNerixWriteFile = [&](const hidl_string&, const hidl_string&, const hidl_string&,
                                 uint32_t, uint8_t) { return Return<int32_t>(value); };
    impl->onEraseFileOrDirectory = [&](const hidl_string&, const hidl_string&) {
        return Return<int32_t>(value);
    };
    sp<RecordingBinder> binder = new RecordingBinder(new hal::BnHwNerix(impl));
    sp<hal::BpHwNerix> proxy = new hal::BpHwNerix(binder);

    // A script that picks small answers with every field set.
    const Bytes script(48, 0x5a);
    auto record = [&](const std::string& name) {
        const Exchange& exchange = binder->last();
        corpus->add("codec", "request-" + name, prefixed({0}, exchange.request));
        corpus->add("stub", name, stubInput(exchange, script));
        const std::string call = callRecord(exchange);
        gCaptureRecords += call;
        corpus->add("capture_decode", name, captureFile(call));
        if (!exchange.reply.empty()) {
            corpus->add("codec", "reply-" + name, prefixed({0}, exchange.reply));
            if (exchange.code >= hal::kTransactDirListFiles &&
                exchange.code <= hal::kTransactEraseFileOrDirectory) {
                uint8_t method = static_cast<uint8_t>(exchange.code - hal::kTransactDirListFiles);
                corpus->add("proxy_reply", name, prefixed({method}, exchange.reply));
            }
        }
    };

    listing = fileList({"a.txt", "dir", std::string("nul\0inside", 10)}, 0);
    check(proxy->DirListFiles("/data/nerix", [](const auto&) {}).isOk(), "DirListFiles");
    record("DirListFiles");
    listing = fileList({}, -2);
    check(proxy->DirListFiles("", [](const auto&) {}).isOk(), "DirListFiles empty");
    record("DirListFiles-empty");

    value = 11;
    check(proxy->NerixWriteFile("/data/nerix", "f.bin", std::string("a\0b", 3), 3, 1).isOk(),
          "NerixWriteFile");
    record("NerixWriteFile");

    read = readResult(std::string("contents\0more", 13), 0);
    check(proxy->NerixReadFile("/data/nerix", "f.bin", [](const auto&) {}).isOk(), "NerixReadFile");
    record("NerixReadFile");
    read = readResult("", -13);
    check(proxy->NerixReadFile("", "", [](const auto&) {}).isOk(), "NerixReadFile empty");
    record("NerixReadFile-error");

    value = -21;
    check(proxy->EraseFileOrDirectory("/data/nerix", "dir").isOk(), "EraseFileOrDirectory");
    record("EraseFileOrDirectory");

    check(proxy->interfaceChain([](const auto&) {}).isOk(), "interfaceChain");
    record("interfaceChain");
    check(proxy->interfaceDescriptor([](const auto&) {}).isOk(), "interfaceDescriptor");
    record("interfaceDescriptor");
    check(proxy->getHashChain([](const auto&) {}).isOk(), "getHashChain");
    record("getHashChain");
    check(proxy->ping().isOk(), "ping");
    record("ping");
    check(proxy->getDebugInfo([](const auto&) {}).isOk(), "getDebugInfo");
    record("getDebugInfo");
    check(proxy->setHALInstrumentation().isOk(), "setHALInstrumentation");
    record("setHALInstrumentation");

    native_handle_t* handle = native_handle_create(2, 3);
    for (int i = 0; i < 2; ++i) {
        handle->data[i] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    for (int i = 0; i < 3; ++i) {
        handle->data[2 + i] = 100 + i;
    }
    check(proxy->debug(hidl_handle(handle), hidl_vec<hidl_string>{"--all", "-v"}).isOk(), "debug");
    record("debug");
    native_handle_close(handle);
    native_handle_delete(handle);

    // Exceptions and failures a service can answer instead of a result.
    const std::pair<const char*, Status> failures[] = {
            {"exception", Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad path")},
            {"transaction-failed", Status::fromStatusT(DEAD_OBJECT)},
    };
    for (const auto& [name, status] : failures) {
        Parcel reply;
        check(status.writeToParcel(&reply) == OK, "status reply");
        Bytes message = fz::messageOf(reply);
        for (uint8_t method = 0; method < 4; ++method) {
            corpus->add("proxy_reply", std::string(name) + "-" + std::to_string(method + 1),
                        prefixed({method}, message));
        }
        corpus->add("codec", std::string("reply-") + name, prefixed({0}, message));
    }
}

// Parcels that carry the other kinds of item: scalars, binders, handles.
void addItems(Corpus* corpus) {
    Parcel parcel;
    sp<IBinder> object = new BHwBinder;
    // The && chain stops at the first write that fails, so the message below is only made from a
    // parcel with every item in it. The null binder and null handle take the decoder through its
    // cases for absent objects.
    check(parcel.writeInt8(-3) == OK && parcel.writeUint16(65535) == OK &&
                  parcel.writeInt64(-5) == OK && parcel.writeDouble(2.5) == OK &&
                  parcel.writeBool(true) == OK && parcel.writeByteString("text", 4) == OK &&
                  parcel.writeStrongBinder(object) == OK &&
                  parcel.writeStrongBinder(nullptr) == OK &&
                  parcel.writeNativeHandleNoDup(nullptr) == OK,
          "item parcel");
    Bytes message = fz::messageOf(parcel);
    corpus->add("codec", "items", prefixed({0}, message));
    // One message under three control bytes. kCodecLimitPage is 2, which sets bits 0-1 and leaves
    // the descriptor count exact; kCodecFdsOneMore is 8, which keeps the default limit and adds
    // one descriptor to those claimed.
    corpus->add("codec", "items-page-limit", prefixed({fz::kCodecLimitPage}, message));
    corpus->add("codec", "items-fd-more", prefixed({fz::kCodecFdsOneMore}, message));
}

// Writes the array as one buffer, then what each element points to as children of it. The parent
// goes first because the children need its handle.
template <typename T>
Bytes arrayMessage(const std::vector<T>& objects) {
    Parcel parcel;
    size_t handle;
    check(parcel.writeBuffer(objects.data(), objects.size() * sizeof(T), &handle) == OK,
          "array buffer");
    for (size_t i = 0; i < objects.size(); ++i) {
        // The offset tells which element the child belongs to: 0, sizeof(T), 2 * sizeof(T) and so
        // on. The unqualified name is looked up by argument type, which finds the overload for
        // each T.
        check(writeEmbeddedToParcel(objects[i], &parcel, handle, i * sizeof(T)) == OK,
              "embedded data");
    }
    return fz::messageOf(parcel);
}

// Makes one seed for each leading part of `all`: four elements give name-1 to name-4. The count is
// stored less one, so `all` must not be empty for a seed to appear and should stay within the
// fuzzer's four elements.
template <typename T>
void addArrays(Corpus* corpus, uint8_t type, const std::string& name, const std::vector<T>& all) {
    for (size_t count = 1; count <= all.size(); ++count) {
        std::vector<T> objects(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
        corpus->add("embedded", name + "-" + std::to_string(count),
                    prefixed({type, static_cast<uint8_t>(count - 1)}, arrayMessage(objects)));
    }
}

void addEmbedded(Corpus* corpus) {
    std::vector<hal::IFileInfo> infos(4);
    const char* names[] = {"a", "", "long-name-of-an-entry", "x"};
    for (size_t i = 0; i < infos.size(); ++i) {
        infos[i].name = names[i];
        infos[i].attributes = {i, 040755, 7};
    }
    // The type byte has to agree with T, as it is all that tells the fuzzer how to read the array.
    addArrays(corpus, fz::kEmbeddedFileInfo, "IFileInfo", infos);
    addArrays(corpus, fz::kEmbeddedFileListResult, "IFileListResult",
              std::vector<hal::IFileListResult>{fileList({"one", "two"}, 0), fileList({}, -2),
                                                fileList({"three"}, 0)});
    addArrays(corpus, fz::kEmbeddedReadResult, "IReadResult",
              std::vector<hal::IReadResult>{readResult("data", 0), readResult("", -5),
                                            readResult(std::string("\0\0", 2), 0)});
}

}  // namespace

// A framing chunk: `fds` descriptors with `bytes`.
void appendChunk(Bytes* out, uint8_t fds, const Bytes& bytes) {
    fz::appendU8(out, fds);
    fz::appendU8(out, static_cast<uint8_t>(bytes.size()));
    fz::appendU8(out, static_cast<uint8_t>(bytes.size() >> 8));
    fz::appendBytes(out, bytes);
}

// A TRANSACTION carrying the codec message `parcel` (its header and body).
Bytes transactionOf(const Bytes& parcel, uint32_t seq) {
    details::WireMessageHeader header = details::makeHeader(details::kMessageTransaction);
    header.seq = seq;
    std::memcpy(&header.parcel, parcel.data(), sizeof(header.parcel));
    Bytes out(reinterpret_cast<const uint8_t*>(&header),
              reinterpret_cast<const uint8_t*>(&header) + sizeof(header));
    out.insert(out.end(), parcel.begin() + sizeof(header.parcel), parcel.end());
    return out;
}

// Streams of messages cut into sendmsg calls the ways a peer may send them.
void addFraming(Corpus* corpus) {
    Parcel small;
    check(small.writeInt32(7) == OK && small.writeByteString("framing", 7) == OK, "framing parcel");
    const Bytes message = transactionOf(fz::messageOf(small), 1);
    // A record that owns one descriptor, as the reader sees it.
    details::WireParcelHeader owning{};
    owning.dataSize = sizeof(details::FlatObject);
    owning.objectCount = 1;
    owning.fdCount = 1;
    Bytes owningParcel(reinterpret_cast<const uint8_t*>(&owning),
                       reinterpret_cast<const uint8_t*>(&owning) + sizeof(owning));
    // bodySize derives the length from the header just filled in, so the body ends where the next
    // message in a stream begins. The added bytes are zero.
    owningParcel.resize(owningParcel.size() + details::ParcelCodec::bodySize(owning));
    const Bytes withFd = transactionOf(owningParcel, 2);
    // A body larger than what a connection reads ahead.
    details::WireParcelHeader large{};
    large.dataSize = 3 * details::MessageReader::kReadAhead;
    Bytes largeParcel(reinterpret_cast<const uint8_t*>(&large),
                      reinterpret_cast<const uint8_t*>(&large) + sizeof(large));
    largeParcel.resize(largeParcel.size() + details::ParcelCodec::bodySize(large), 'x');
    const Bytes big = transactionOf(largeParcel, 3);

    Bytes one;
    appendChunk(&one, 0, message);
    corpus->add("framing", "one", one);

    Bytes glued;
    // Two messages back to back, so that one sendmsg holds the end of the first and the start of
    // the second.
    Bytes both = message;
    both.insert(both.end(), withFd.begin(), withFd.end());
    appendChunk(&glued, 0, message);
    appendChunk(&glued, 1, withFd);
    appendChunk(&glued, 0, both);
    corpus->add("framing", "glued-with-descriptor", glued);

    Bytes split;
    // Ten bytes end inside the message header, so a reader has to keep the partial header until
    // the second chunk arrives.
    appendChunk(&split, 0, Bytes(message.begin(), message.begin() + 10));
    appendChunk(&split, 0, Bytes(message.begin() + 10, message.end()));
    corpus->add("framing", "split-header", split);

    Bytes pieces;
    // The last piece holds what is left: 25000 bytes would go out as 10000, 10000 and 5000. The
    // small message after them shows whether the reader finds the end of the large body.
    for (size_t at = 0; at < big.size(); at += 10000) {
        const size_t end = std::min(big.size(), at + 10000);
        appendChunk(&pieces, 0, Bytes(big.begin() + at, big.begin() + end));
    }
    appendChunk(&pieces, 0, message);
    corpus->add("framing", "large-body", pieces);

    // A region offered with its descriptor, then a request whose body lies
    // in it.
    details::WireMessageHeader offer = details::makeHeader(details::kMessageRegion);
    offer.seq = 4;
    offer.count = details::kRegionSize;
    details::WireMessageHeader inRegion = details::makeHeader(details::kMessageTransaction);
    inRegion.seq = 5;
    // With this flag the body lies in the region, so the header is sent with no body bytes and the
    // next message follows it at once.
    inRegion.flags = details::kFlagBodyInRegion;
    inRegion.count = 4096;
    inRegion.parcel = large;
    Bytes region;
    appendChunk(&region, 1,
                Bytes(reinterpret_cast<const uint8_t*>(&offer),
                      reinterpret_cast<const uint8_t*>(&offer) + sizeof(offer)));
    appendChunk(&region, 0,
                Bytes(reinterpret_cast<const uint8_t*>(&inRegion),
                      reinterpret_cast<const uint8_t*>(&inRegion) + sizeof(inRegion)));
    appendChunk(&region, 0, message);
    corpus->add("framing", "body-in-region", region);
}

// A region as the shm fuzzer's peer offers it: `kind` of descriptor, room
// for `units` * kShmSizeUnit bytes, holding `body` (a codec message: its
// parcel header goes into the announcing header) at `offset`, and `slices`;
// the client waits for the reply kShmReplySeq.
constexpr uint32_t kShmReplySeq = 7;

Bytes shmInput(uint8_t kind, uint8_t units, const Bytes& message, uint64_t offset,
               const std::vector<std::pair<uint64_t, uint64_t>>& slices) {
    details::WireParcelHeader header{};
    std::memcpy(&header, message.data(), sizeof(header));
    Bytes out;
    fz::appendU8(&out, kind);
    fz::appendU8(&out, static_cast<uint8_t>(units - 1));
    fz::appendU32(&out, header.dataSize);
    fz::appendU32(&out, header.objectCount);
    fz::appendU32(&out, header.buffersSize);
    auto appendU64 = [&out](uint64_t value) {
        fz::appendU32(&out, static_cast<uint32_t>(value));
        fz::appendU32(&out, static_cast<uint32_t>(value >> 32));
    };
    appendU64(offset);
    fz::appendU8(&out, static_cast<uint8_t>(slices.size()));
    for (const auto& [at, length] : slices) {
        appendU64(at);
        appendU64(length);
    }
    fz::appendU32(&out, kShmReplySeq);
    out.resize(out.size() + offset, 'z');
    out.insert(out.end(), message.begin() + sizeof(header), message.end());
    return out;
}

// Reply bodies in regions, where they belong and where they do not.
void addShm(Corpus* corpus) {
    Parcel reply;
    const Bytes outer(16, 'o');
    const Bytes inner(3000, 'i');
    size_t handle = 0;
    size_t child = 0;
    check(reply.writeInt32(0) == OK &&
                  reply.writeBuffer(outer.data(), outer.size(), &handle) == OK &&
                  reply.writeEmbeddedBuffer(inner.data(), inner.size(), &child, handle, 0) == OK,
          "region parcel");
    const Bytes message = fz::messageOf(reply);
    const uint8_t units = 16;  // 8 KiB
    const uint64_t size = uint64_t{units} * fz::kShmSizeUnit;
    corpus->add("shm", "body", shmInput(fz::kShmProper, units, message, 0, {}));
    corpus->add("shm", "body-at-offset", shmInput(fz::kShmProper, units, message, 64, {}));
    corpus->add("shm", "slices-at-the-edges",
                shmInput(fz::kShmProper, units, message, 0,
                         {{size - 1, 1}, {size, 0}, {size, 1}, {UINT64_MAX, 2}}));
    const char* names[] = {
            "",           "no-shrink-seal", "no-grow-seal", "no-seal-seal", "write-sealed",
            "no-sealing", "short",          "long",         "read-only",    "pipe"};
    static_assert(sizeof(names) / sizeof(names[0]) == fz::kShmKinds, "a name for every kind");
    for (uint8_t kind = fz::kShmProper + 1; kind < fz::kShmKinds; ++kind) {
        corpus->add("shm", names[kind], shmInput(kind, units, message, 0, {}));
    }
    // The region's bytes up to the wake-up's words, then the ready, waiting
    // and progress words.
    const auto withWords = [&](uint32_t ready, uint32_t waiting, uint32_t progress) {
        Bytes out = shmInput(fz::kShmProper, units, message, 0, {});
        out.resize(out.size() - (message.size() - sizeof(details::WireParcelHeader)) +
                           details::regionFileSize(size) - details::kRegionControlBytes,
                   'z');
        fz::appendU32(&out, ready);
        fz::appendU32(&out, waiting);
        fz::appendU32(&out, progress);
        return out;
    };
    // The reply's body marked ready, and a client said to sleep on it.
    corpus->add("shm", "reply-ready", withWords(kShmReplySeq, 1, 0));
    // Pending, half of it said to be in place, or more than all of it.
    const auto half =
            static_cast<uint32_t>((message.size() - sizeof(details::WireParcelHeader)) / 2);
    corpus->add("shm", "reply-half-published", withWords(~kShmReplySeq, 1, half));
    corpus->add("shm", "progress-past-the-slice", withWords(~kShmReplySeq, 0, UINT32_MAX));
    // The content ends after the ready word's low byte, which holds the
    // seq's: the bytes past it read as 0, so the word holds the seq.
    Bytes cut = withWords(kShmReplySeq, 1, 0);
    cut.resize(cut.size() - 3 * sizeof(uint32_t) + 1);
    corpus->add("shm", "reply-ready-word-cut-short", cut);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    Corpus corpus(argv[1]);
    addExchanges(&corpus);
    addItems(&corpus);
    addEmbedded(&corpus);
    addFraming(&corpus);
    addShm(&corpus);
    corpus.add("capture_decode", "every-exchange", captureFile(gCaptureRecords));
    return 0;
}
