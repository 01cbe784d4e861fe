// The local version dump (--version): the tool's version and the version lines of the camera engine's library.
#include "DumpVersion.h"

#include "DumpExit.h"
#include "DumpText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// Where the library is looked for after LD_LIBRARY_PATH's directories; the last two are
// empty, which gives "/librkaiq.so".
constexpr const char* kBuiltInDirectories[DumpVersion::kBuiltInCount] = {
    "/lib/", "/lib64/", "/oem/usr/lib", "/usr/lib", "/vendor/lib", "/system/lib", "", "",
};

constexpr const char* kLibraryName = "librkaiq";
constexpr const char* kLibrarySuffix = ".so";
// The library is read in blocks of this size, not byte by byte.
constexpr size_t kReadBlock = 64 * 1024;

// Printable in the C locale, or a tab: what GNU strings counts as text.
inline bool IsText(unsigned char c)
{
    return (c >= 0x20 && c < 0x7f) || c == '\t';
}

}  // namespace

bool PrintableRuns::feed(const unsigned char* data, size_t len)
{
    for (size_t i = 0; i < len && !mStopped; ++i) {
        const unsigned char c = data[i];
        if (!IsText(c)) {
            endRun();
        } else if (mRun.size() < kRunLimit) {
            mRun.push_back(static_cast<char>(c));
        } else {
            // The run is full: it ends here and this byte goes with it.
            endRun();
        }
    }
    return !mStopped;
}

bool PrintableRuns::finish()
{
    if (!mStopped)
        endRun();
    return !mStopped;
}

bool PrintableRuns::endRun()
{
    if (mRun.size() >= kMinRun && !mSink(mRun))
        mStopped = true;
    mRun.clear();
    return !mStopped;
}

std::vector<std::string> DumpVersion::LibraryDirectories(const std::optional<std::string>& ldLibraryPath)
{
    std::vector<std::string> dirs;
    constexpr int kFromEnvironment = kDirectoryCount - kBuiltInCount;
    if (ldLibraryPath) {
        const std::string& value = *ldLibraryPath;
        size_t start = 0;
        while (start <= value.size() && static_cast<int>(dirs.size()) < kFromEnvironment) {
            size_t end = value.find(':', start);
            if (end == std::string::npos)
                end = value.size();
            // An empty entry names no directory.
            if (end > start)
                dirs.push_back(value.substr(start, std::min(end - start, kDirectoryLength)));
            start = end + 1;
        }
    }
    for (const char* dir : kBuiltInDirectories)
        dirs.emplace_back(dir);
    dirs.resize(kDirectoryCount);
    return dirs;
}

std::vector<std::string> DumpVersion::libraryPaths() const
{
    std::vector<std::string> paths;
    for (const std::string& dir : LibraryDirectories(mLdLibraryPath))
        paths.push_back(mOps.path(dir + "/" + kLibraryName + kLibrarySuffix));
    return paths;
}

int DumpVersion::SearchLibrary(const std::string& path, bool listAll, std::string* text)
{
    if (access(path.c_str(), R_OK) != 0)
        return 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "open %s error.\n", path.c_str());
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    int found = 0;
    PrintableRuns runs([&](const std::string& run) {
        if (run.find(kVersionMark) == std::string::npos)
            return true;
        text->append(run);
        text->push_back('\n');
        ++found;
        return listAll;
    });
    std::vector<unsigned char> block(kReadBlock);
    for (;;) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !runs.feed(block.data(), static_cast<size_t>(n)))
            break;
    }
    runs.finish();
    ::close(fd);
    return found;
}

std::string DumpVersion::text() const
{
    std::string text = "dumpsys version:";
    text += kToolVersion;
    text += "\n\n";
    AppendHeading(&text, std::string(kLibraryName) + " version");
    for (const std::string& path : libraryPaths()) {
        if (SearchLibrary(path, mListAll, &text) > 0)
            break;
    }
    text.push_back('\n');
    return text;
}

int DumpVersion::dump(int fd) const
{
    return WriteAll(fd, text()) ? kExitOk : kExitWriteFailed;
}
