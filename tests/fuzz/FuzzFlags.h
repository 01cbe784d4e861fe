// Flags a fuzz target adds to its own command line from LLVMFuzzerInitialize: quiet output, and the JSON dictionary for targets that read message text.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace TSL::Fuzz {

// The library writes some lines straight to standard output and error (past the quiet
// logger): -close_fd_mask=3 keeps them out of the fuzz logs. With withJsonDictionary the
// target also gets json.dict beside this header. Flags given on the command line come
// after ours, so they win.
inline void AddFlags(int* argc, char*** argv, bool withJsonDictionary)
{
    static std::vector<char*> args;
    static std::string quiet = "-close_fd_mask=3";
    static std::string dictionary;
    if (*argc < 1)
        return;
    args.assign(*argv, *argv + 1);
    args.push_back(quiet.data());
    if (withJsonDictionary) {
        // __FILE__ is relative to the build tree's root when the build gave a relative
        // path; the targets live two folders below that root (tests/fuzz/).
        std::string header = __FILE__;
        if (header.front() != '/') {
            char exe[4096];
            const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
            for (int up = 0; up < 3; ++up)
                self = self.substr(0, self.find_last_of('/'));
            header = self + "/" + header;
        }
        dictionary = "-dict=" + header.substr(0, header.find_last_of('/') + 1) + "json.dict";
        args.push_back(dictionary.data());
    }
    args.insert(args.end(), *argv + 1, *argv + *argc);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

}  // namespace TSL::Fuzz
