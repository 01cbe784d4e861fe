// dbus-send by argument vector; the bus address comes from the file dbus-launch leaves.
#include "UpdateSignal.h"

#include "Log.h"
#include "TextFiles.h"

namespace KFSYS {

namespace {

// Sends the daemon's state values over the session bus by running dbus-send. sendUpdateSignal
// reads the address file anew on each call, so an address written later is picked up, and passes
// what BusAddressFromEnvFile finds to the child's environment alone.
constexpr const char* kDbusEnvFile = "/tmp/dbus_env";
constexpr const char* kAddressName = "DBUS_SESSION_BUS_ADDRESS";
constexpr size_t kEnvFileMax = 4096;

}  // namespace

// The first usable assignment wins. export DBUS_SESSION_BUS_ADDRESS='unix:path=/tmp/x'; gives
// unix:path=/tmp/x. Lines with an empty value or an unclosed quote are passed over.
std::optional<std::string> BusAddressFromEnvFile(const std::string& text)
{
    const std::string assignment = std::string(kAddressName) + "=";
    for (const std::string& raw : split(text, "\n")) {
        size_t start = raw.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        std::string line = raw.substr(start);
        if (line.rfind("export ", 0) == 0)
            line = line.substr(7);
        if (line.rfind(assignment, 0) != 0)
            continue;
        std::string value = line.substr(assignment.size());
        if (!value.empty() && (value[0] == '\'' || value[0] == '"')) {
            const size_t close = value.find(value[0], 1);
            if (close == std::string::npos)
                continue;
            value = value.substr(1, close - 1);
        } else {
            // An unquoted value ends at the first semicolon, space or tab, as it would in sh.
            value = value.substr(0, value.find_first_of("; \t"));
        }
        if (!value.empty())
            return value;
    }
    return std::nullopt;
}

void sendUpdateSignal(SysOps& ops, int value)
{
    RunOptions options;
    if (auto text = ReadFile(ops.path(kDbusEnvFile), kEnvFileMax)) {
        if (auto address = BusAddressFromEnvFile(*text))
            options.environment.push_back(std::string(kAddressName) + "=" + *address);
    }
    // run waits for dbus-send to end, so signals sent one after another by a thread keep their
    // order.
    const RunResult r = ops.run({"dbus-send", "--session", "--type=signal", "/com/kestrafin/corvash/sys",
                                 "com.kestrafin.corvash.sys.update", "int32:" + std::to_string(value)},
                                options);
    if (!r.started || r.status != 0)
        LogNotice("update signal %d not sent (status %d)\n", value, r.status);
}

}  // namespace KFSYS
