// The process-wide configuration record and its mutex.
#include "AppConfig.h"

#include <mutex>

namespace {

std::mutex gAppConfigMutex;
AppConfig gAppConfig;  // guarded by gAppConfigMutex

}  // namespace

void SetAppConfig(const AppConfig& config)
{
    std::lock_guard<std::mutex> lock(gAppConfigMutex);
    gAppConfig = config;
}

AppConfig GetAppConfig()
{
    std::lock_guard<std::mutex> lock(gAppConfigMutex);
    return gAppConfig;
}
