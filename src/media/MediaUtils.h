// Free helpers of the debug dumps and the application: file presence, wall-clock stamps.
#pragma once

#include <cstdint>
#include <string>

// True when the path can be opened for reading (a folder counts). The path is used as given.
bool IsFileExist(const char* path);
// Milliseconds since the epoch of the system clock.
int64_t GetCurTimestamp();
// Local time as "%H:%M:%S.mmm", for example 14:03:07.045.
std::string GetDateTime();
