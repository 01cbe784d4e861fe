// Legacy text frames: "#"-separated JSON objects with pairing, update and USB members.
#include "DataHandler.h"
#include "DevCommunication.h"
#include "../devcomm/RecordingOps.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The temp root, removed when the fuzzer exits.
struct Root {
    Root() { path = ::mkdtemp(name); }
    ~Root() { std::filesystem::remove_all(path); }
    char name[32] = "/tmp/tavrel-fuzz-XXXXXX";
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Root root;
    static KFSYS::Test::RecordingOps ops(root.path, {}, true);
    static KFSYS::DataHandler handler(ops);
    static KFSYS::DevCommunication channel;
    handler.dataReceivedOld(reinterpret_cast<const char*>(data), static_cast<int>(size), &channel);
    return 0;
}
