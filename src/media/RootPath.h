// The process-wide root prefix under which the media pipeline finds its fixed device paths.
#pragma once

#include <string>

// Fixed paths ("/tmp/debug.conf", "/etc/AudioIn.cfg", ...) are written as on the device and
// turned into real paths here. On the device the prefix is empty; tests and off-device runs
// point it at a folder of their own. Set it before any engine runs; any thread may read it.
void SetRootPrefix(const std::string& prefix);
std::string GetRootPrefix();
// The prefix followed by devicePath (which starts with '/').
std::string RootPath(const char* devicePath);
