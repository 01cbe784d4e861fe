// Host frames into the command protocol: every command answered by an accepting fake, no
// real sleeps, files only under a temp root.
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

KFSYS::DataHandler& Handler()
{
    static Root root;
    static KFSYS::Test::RecordingOps ops(root.path, {}, true);
    static KFSYS::DataHandler handler(ops);
    return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Not started: replies meet a released channel, as after a USB switch.
    static KFSYS::DevCommunication channel;
    KFSYS::DataHandler& handler = Handler();
    handler.dataReceived(reinterpret_cast<const char*>(data), static_cast<int>(size), &channel);
    return 0;
}
