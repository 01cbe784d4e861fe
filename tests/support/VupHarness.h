// Vup as a child process on a temporary device root: its own network namespace, a private session bus with a recorder of the client states, the media stand-in's controls and the process figures a leak check compares.
#pragma once

#include "TempDir.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TSL::Test {

// A child started from an argument vector (no shell), standard output and error in one file.
// The destructor kills and reaps a child still running.
class ChildProcess final {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    bool running();
    void signal(int number);
    // The exit status once it ended by itself; -128 - signal when a signal ended it; nullopt
    // when it still runs at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline);

private:
    pid_t mPid = -1;
    bool mReaped = false;
    int mStatus = 0;
};

// What /proc says of a running process.
struct ProcessFigures {
    int threads = 0;
    int descriptors = 0;
    long residentKiB = 0;
};
std::optional<ProcessFigures> ReadProcessFigures(pid_t pid);
// One line a thread: its name, scheduler state and the kernel function it waits in.
std::string DescribeThreads(pid_t pid);

// Polls done() every few milliseconds until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline);

std::string ReadWholeFile(const std::string& path);
std::string Hex(const std::vector<unsigned char>& bytes);

// The throwaway secrets and TLS material Vup's configuration names.
struct VupSecrets {
    std::vector<unsigned char> handshakeKey;  // 32 bytes
    std::vector<unsigned char> handshakeIv;   // 32 bytes, the IV block
    std::string checksumSeed;                 // 18 characters
    std::string accessToken;                  // 32 characters; the receiver checks their bytes
    std::string caPem, certPem, keyPem;
    static VupSecrets Fresh();                // random key, IV block, seed and token
};

class VupHarness final {
public:
    // The state signal and the control signal on the session bus.
    static constexpr const char* kStatePath = "/com/kestrafin/corvash/wps";
    static constexpr const char* kStateInterface = "com.kestrafin.corvash.wps";
    static constexpr const char* kCtlPath = "/com/kestrafin/corvash/sys";
    static constexpr const char* kCtlMember = "com.kestrafin.corvash.sys.ctl";

    VupHarness();
    ~VupHarness();

    // Moves this process into a fresh network namespace with lo up. False with the reason when
    // the machine does not allow it (the caller skips).
    static bool EnterNetworkNamespace(std::string* why);
    static std::string VupProgram();

    // The device root, the configuration, the bus and its recorder. False with the reason when
    // a tool is missing or the bus does not come up.
    bool start(const VupSecrets& secrets, std::string* why);

    // Lines of the stand-in's control files ("video", "encoder", "sound").
    void setMediaControl(const std::string& file, const std::string& text);

    // Starts Vup with these arguments; extra environment entries replace the harness's own.
    bool startVup(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
    ChildProcess* vup() { return mVup.get(); }
    // SIGINT and the exit status (nullopt when it outlived the deadline).
    std::optional<int> stopVup(std::chrono::milliseconds deadline);
    std::string vupLog() const;

    // The client states Vup sent, in order, and waits on them.
    std::vector<int> states() const;
    bool waitForStates(const std::vector<int>& sequence, std::chrono::milliseconds deadline,
                       size_t from = 0) const;
    bool sendCtl(int value);

    const TempDir& work() const { return mWork; }
    const TempDir& root() const { return mRoot; }
    std::vector<std::string> environment() const;

private:
    bool runTool(const std::vector<std::string>& argv);
    void writeConfig(const VupSecrets& secrets);

    TempDir mWork{"vup-e2e"};
    TempDir mRoot{"vup-root"};
    std::string mBusAddress;
    std::unique_ptr<ChildProcess> mBus;
    std::unique_ptr<ChildProcess> mMonitor;
    std::unique_ptr<ChildProcess> mVup;
    int mVupRuns = 0;
};

// True when `sequence` occurs in `states` in order, from index `from` on, other states between
// allowed.
bool ContainsInOrder(const std::vector<int>& states, const std::vector<int>& sequence, size_t from = 0);

}  // namespace TSL::Test
