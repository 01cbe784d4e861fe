// Queries read their sources as files (the shell pipelines of old, without a shell).
#include "DeviceInfo.h"

#include "Log.h"
#include "TextFiles.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace KFSYS {

// Answers the host's information queries and compares dotted version numbers. Apart from the
// constant command version, a query reads a system file under the path SysOps gives, picks out one
// value and wraps it with JsonReply; a missing file or an empty value returns false and leaves
// reply untouched. isNewerFirmware joins both halves: it checks the form of the offered version,
// gets the device's own from getRkVersion and passes both to compareVersion.
const char* const kUartCmdVersion = "v1.11";

namespace {

constexpr const char* kVersionFile = "/etc/version";
constexpr const char* kLt7911VersionFile = "/sys/bus/i2c/devices/2-002b/fw_version";
constexpr const char* kCpuInfoFile = "/proc/cpuinfo";
constexpr const char* kMacFile = "/sys/class/net/wlan0/address";
constexpr size_t kLt7911VersionMax = 11;
constexpr size_t kSerialLineMax = 31;
// Six pairs of hex digits and five colons, 12 + 5, which leaves out the line feed after the
// address.
constexpr size_t kMacLength = 17;

bool IsFourFieldVersion(const std::string& text)
{
    static const std::regex kFourFields(R"(^\d+\.\d+\.\d+\.\d+$)");
    return std::regex_match(text, kFourFields);
}

}  // namespace

bool getUartCmdVersion(std::string& reply)
{
    reply = JsonReply({{"UARTCMD_VER", kUartCmdVersion}});
    LogNotice("VUP UART command version: %s\n", reply.c_str());
    return true;
}

bool getVersionFileValue(SysOps& ops, const std::string& key, std::string& reply)
{
    std::string value;
    const std::string needle = key + "=";
    if (auto lines = ReadLines(ops.path(kVersionFile))) {
        // The first line holding the key decides, even if its value is empty and the query then
        // fails. The value starts after the line's first "=", so "K=a=b" yields "a=b".
        for (const std::string& line : *lines) {
            if (line.find(needle) != std::string::npos) {
                value = line.substr(line.find('=') + 1);
                break;
            }
        }
    }
    if (value.empty())
        return false;
    reply = JsonReply({{key, value}});
    LogNotice(key == "RK_VERSION" ? "FIND VERSIONx: %s\n" : "FIND Model: %s\n", reply.c_str());
    return true;
}

bool getLt7911Version(SysOps& ops, std::string& reply)
{
    auto data = ReadFile(ops.path(kLt7911VersionFile), kLt7911VersionMax);
    if (!data)
        return false;
    // One line of at most 11 characters; a line feed that fits stays.
    std::string value = data->substr(0, data->find('\n') == std::string::npos ? data->size() : data->find('\n') + 1);
    LogNotice("lt7911VER:: %s\n", value.c_str());
    // Nothing read is no version: the host gets the failure code, not an empty value.
    if (cutAtLineFeed(value).empty())
        return false;
    reply = JsonReply({{"LT7911_VER", value}});
    LogNotice("LT79VER: %s\n", reply.c_str());
    return true;
}

bool getSerialNum(SysOps& ops, std::string& reply)
{
    auto lines = ReadLines(ops.path(kCpuInfoFile));
    if (!lines)
        return false;
    std::string value;
    bool any = false;
    // There is no break, so the last matching line wins; one without a third field leaves the
    // value empty and the query fails.
    for (const std::string& line : *lines) {
        if (line.find("Serial") == std::string::npos)
            continue;
        // The third blank-separated field, as awk '{print $3}' prints it.
        std::istringstream fields(line);
        // "Serial : 0123abcd" splits into "Serial", ":" and "0123abcd", the last being the one
        // kept.
        std::string field;
        std::string third;
        for (int i = 0; i < 3 && fields >> field; ++i)
            if (i == 2)
                third = field;
        value = third.substr(0, kSerialLineMax);
        any = true;
        LogNotice("VupSn:: %s\n", value.c_str());
    }
    if (!any || value.empty())
        return false;
    reply = JsonReply({{"SerialNum", value}});
    LogNotice("SerialNum: %s\n", reply.c_str());
    return true;
}

bool getMacAddr(SysOps& ops, std::string& reply)
{
    auto data = ReadFile(ops.path(kMacFile), kMacLength);
    if (!data)
        return false;
    const std::string value = cutAtLineFeed(*data);
    if (value.empty())
        return false;
    LogNotice("fget:: %s\n", value.c_str());
    reply = JsonReply({{"MAC_ADDR", value}});
    LogNotice("MAC: %s\n", reply.c_str());
    return true;
}

int32_t compareVersion(const std::string& a, const std::string& b)
{
    const std::vector<std::string> fa = split(a, ".");
    const std::vector<std::string> fb = split(b, ".");
    // The first differing field decides, by number and not as text: "1.10" against "1.9" gives 10
    // - 9 = 1. Fields past the shorter version are ignored, so "1.2" and "1.2.5" compare equal.
    for (size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
        // strtol stops at the first character that is no digit, so the line feed getRkVersion
        // leaves on the last field does no harm; a field without digits counts as 0.
        const long va = std::strtol(fa[i].c_str(), nullptr, 10);
        const long vb = std::strtol(fb[i].c_str(), nullptr, 10);
        if (va != vb) {
            // Fields beyond 32 bits give just the sign; a difference beyond 32 bits is clamped.
            if (va < INT32_MIN || va > INT32_MAX || vb < INT32_MIN || vb > INT32_MAX)
                return va > vb ? 1 : -1;
            // Subtracted in 64 bits, as two 32-bit fields can differ by more than int32_t holds:
            // 2000000000 - (-2000000000) is clamped to 2147483647.
            const long long d = static_cast<long long>(va) - static_cast<long long>(vb);
            return static_cast<int32_t>(std::clamp<long long>(d, INT32_MIN, INT32_MAX));
        }
    }
    return 0;
}

std::string getRkVersion(SysOps& ops)
{
    std::string last = "0";
    auto lines = ReadLines(ops.path(kVersionFile));
    if (!lines)
        return last;
    // grep RK_VERSION | cut -d '=' -f2: the second "="-field, or the whole line without "=".
    for (const std::string& line : *lines) {
        if (line.find("RK_VERSION") == std::string::npos)
            continue;
        const size_t eq = line.find('=');
        // "RK_VERSION=1.2=x" gives "1.2". Without a second "=" the count comes from npos and is
        // still huge, so substr runs to the end of the line. Each match overwrites the one before.
        last = (eq == std::string::npos ? line : line.substr(eq + 1, line.find('=', eq + 1) - eq - 1)) + "\n";
    }
    return last;
}

bool isNewerFirmware(SysOps& ops, const std::string& version)
{
    if (!IsFourFieldVersion(version))
        return false;
    const std::string own = getRkVersion(ops);
    if (own.empty())
        return false;
    return compareVersion(version, own) > 0;
}

}  // namespace KFSYS
