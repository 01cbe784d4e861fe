// The root prefix of fixed device paths, guarded for readers on any thread.
#include "RootPath.h"

#include <mutex>

namespace {

std::mutex& PrefixLock()
{
    static std::mutex lock;
    return lock;
}

// Never destroyed: engine threads may still resolve paths while the process exits.
std::string& Prefix()
{
    static std::string* prefix = new std::string();
    return *prefix;
}

}  // namespace

void SetRootPrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(PrefixLock());
    Prefix() = prefix;
}

std::string GetRootPrefix()
{
    std::lock_guard<std::mutex> lock(PrefixLock());
    return Prefix();
}

std::string RootPath(const char* devicePath)
{
    return GetRootPrefix() + (devicePath ? devicePath : "");
}
