// The tool's one seam to the unit: the root prefix of device files and the runner of outside commands.
#pragma once

#include <string>
#include <utility>
#include <vector>

// On the unit the root is empty; tests point it at a temp dir so that every sysfs, debugfs
// and library path the tool reads lies inside it. Commands go through run() only, with an
// argument vector and never a shell.
class SysOps {
public:
    explicit SysOps(std::string root) : mRoot(std::move(root)) {}
    virtual ~SysOps() = default;

    SysOps(const SysOps&) = delete;
    SysOps& operator=(const SysOps&) = delete;

    const std::string& root() const { return mRoot; }
    // The root prefix followed by the device path; a relative path (a directory taken
    // from LD_LIBRARY_PATH) is put under the root too, not glued to its last name.
    std::string path(const std::string& devicePath) const
    {
        if (mRoot.empty() || devicePath.empty() || devicePath.front() == '/')
            return mRoot + devicePath;
        return mRoot + "/" + devicePath;
    }

    // Runs argv[0], looked up in PATH, with standard input on /dev/null, standard error
    // inherited and every descriptor above 2 closed, and collects its standard output
    // (at most kMaxOutputBytes; the rest is read and dropped so the child never blocks).
    // Returns the exit status, or -1 when it could not be started or did not exit
    // normally; a status other than 0 is reported on standard error.
    virtual int run(const std::vector<std::string>& argv, std::string* output);

    static constexpr size_t kMaxOutputBytes = 1 << 20;

private:
    std::string mRoot;
};
