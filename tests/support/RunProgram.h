// Runs a program with an argument vector (no shell in between) and waits for it.
#pragma once

#include <string>
#include <vector>

namespace TSL::Test {

// argv[0] is looked up in PATH. Returns the exit status, or -1 when the program could
// not be started or did not exit normally. Its standard output and error are shown
// only when quiet is false; otherwise they go to /dev/null.
int RunProgram(const std::vector<std::string>& argv, bool quiet = true);

}  // namespace TSL::Test
