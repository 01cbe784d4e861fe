// Interim configuration record of the application: the values it is handed instead of built-in constants.
#pragma once

#include <string>

// Used only while src/app/AppConfig.h is absent.
struct AppConfig {
    std::string loginToken;  // the receiver log-in access token; never logged
};
