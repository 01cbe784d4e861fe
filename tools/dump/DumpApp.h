// brindo's application object: options, the request to the dump service, and the framed output.
#pragma once

#include "DumpClient.h"
#include "DumpMemory.h"
#include "DumpVersion.h"
#include "SysOps.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Where the tool meets the unit, read once from the environment by main.
struct DumpSettings {
    // BRINDO_ENDPOINT; the dump service's address on the unit otherwise.
    std::string endpoint = kDefaultEndpoint;
    // BRINDO_TIMEOUT_MS: how long a send or receive may go without progress.
    int timeoutMs = DumpClient::kDefaultTimeoutMs;
    // BRINDO_ROOT, put before every device and library path (empty on the unit).
    std::string root;
    // LD_LIBRARY_PATH, none when unset.
    std::optional<std::string> ldLibraryPath;
    // The dump goes here.
    int outFd = 1;

    static constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:4894";
    // Longest BRINDO_TIMEOUT_MS accepted (one hour).
    static constexpr long kMaxTimeoutMs = 3600L * 1000;

    // Values that cannot be used are reported on standard error and left at their default.
    static DumpSettings FromEnvironment();
};

// One run of the tool, on the main thread. Owns its three components and the seam.
class DumpApp {
public:
    explicit DumpApp(DumpSettings settings);
    virtual ~DumpApp();

    DumpApp(const DumpApp&) = delete;
    DumpApp& operator=(const DumpApp&) = delete;

    // The whole flow; returns the exit status (DumpExit.h). Uses getopt_long, so one run
    // at a time in a process.
    int run(int argc, char** argv);

    // argsJson in the shapes the service understands; every word escaped as JSON
    // requires ('#', the request's field separator, as \u0023).
    static std::string BuildArgsJson(bool moduleMode, bool noArguments, const std::vector<std::string>& words);
    // The 1,024-byte request body: "/cam/rkaiq/%s#%s#", zero-padded. False (and body
    // untouched) when the text would not fit with its terminator.
    static bool BuildRequest(const std::string& serviceName, const std::string& argsJson, std::vector<char>* body);
    static std::string JsonString(const std::string& word);

    static constexpr size_t kModuleNameLimit = 255;
    static constexpr const char* kUsage =
        "usage: \n"
        "         brindo [moudle] [moudle ARGS] [--uri uriName] [uri ARGS] \n"
        "         --help: shows this help\n"
        "         --uri uriName: register service base on uriName \n"
        "         [uri ARGS]: optionally passing ARGS to service \n"
        "         moudle [moudle ARGS]: dumps only module, optionally passing ARGS to it\n";

private:
    // Parses the options; false when --help ended the run.
    bool parseOptions(int argc, char** argv);
    int dumpService(const std::vector<std::string>& words, bool noArguments);
    bool writeFramed(const std::vector<char>* payload);

    DumpSettings mSettings;
    std::unique_ptr<SysOps> mOps;
    std::unique_ptr<DumpClient> client;
    std::unique_ptr<DumpMemory> memory;
    std::unique_ptr<DumpVersion> version;

    std::string moduleName;
    std::string argsJson;
    std::string serviceName = "dump";
    bool moduleMode = true;
    bool freq = false;
    bool mem = false;
    bool versionDump = false;
    bool listAll = false;
    uint32_t replyId = 0;
    uint32_t replySize = 0;
    // The reply body, until printed.
    std::vector<char> payload;
    // Where the words after the options begin in argv.
    int mFirstWord = 1;
};
