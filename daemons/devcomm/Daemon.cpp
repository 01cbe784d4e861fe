// Start-up, the update report and the main thread's wait.
#include "Daemon.h"

#include "DataHandler.h"
#include "DeviceInfo.h"
#include "Log.h"
#include "Pairing.h"
#include "TextFiles.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace KFSYS {

namespace {

constexpr const char* kUpdateResultFile = "/userdata/cfg/.rUpdateCfg";
constexpr std::chrono::seconds kAroundReport{1};
constexpr std::chrono::seconds kQuitPoll{1};
constexpr uint16_t kUpdateSucceeded = 1202;
constexpr uint16_t kUpdateFailed = 1203;

}  // namespace

// Second half of an update: DataHandler::onUpdate leaves the result line before it reboots, and
// the next start reports it here.
void ReportLastUpdate(SysOps& ops, DevCommunication& channel)
{
    const std::string path = ops.path(kUpdateResultFile);
    auto lines = ReadLines(path);
    if (!lines) {
        LogNotice("Vup is not under Update process.\n");
        return;
    }
    std::string result;
    for (const std::string& line : *lines) {
        if (line.find("result=") != std::string::npos) {
            // The first matching line wins, and its value is what follows its first '=':
            // "result=Success" gives "Success".
            result = line.substr(line.find('=') + 1);
            break;
        }
    }
    LogNotice("Update completed. Result:%s\n", result.c_str());
    ops.sleepFor(kAroundReport);
    // Only the exact word Success yields 1202; another value, or a file without a result line,
    // yields 1203.
    channel.sendCmd({result == "Success" ? kUpdateSucceeded : kUpdateFailed});
    ::unlink(path.c_str());
    // Flushes the removal to storage, or a power cut could bring the file back and repeat the
    // report.
    ops.run({"sync"});
    ops.sleepFor(kAroundReport);
}

int RunTavrel(int argc, char** argv, SysOps& ops, const std::atomic<bool>& quit, const std::atomic<int>& signalNumber)
{
    if (argc < 3) {
        std::printf("Usage:\n   %s <device-path> <baud rate>\n   for example: %s /dev/ttyACM0 1500000\n", argv[0],
                    argv[0]);
        return 0;
    }
    // Declared before the channel, which holds a pointer to it, so it is destroyed after the
    // channel.
    DataHandler handler(ops);
    ChannelConfig config;
    config.devicePath = argv[1];
    // Text that does not start with a number gives 0.
    config.baudRate = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
    DevCommunication channel;
    channel.start(config, &handler);
    LogNotice("UART command version:%s\n", kUartCmdVersion);
    std::string pairData;
    if (!readPairData(ops, pairData))
        LogNotice("Get pair data faild.\n");
    ReportLastUpdate(ops, channel);
    // Sleeps in one-second steps, so a quit request is noticed within about a second.
    while (!quit)
        ops.sleepFor(kQuitPoll);
    std::printf("caught signal: %d\n", signalNumber.load());
    std::fflush(stdout);
    channel.stop();
    return 0;
}

}  // namespace KFSYS
