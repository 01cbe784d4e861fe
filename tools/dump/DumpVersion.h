// The local version dump (--version): the tool's version and the version lines of the camera engine's library.
#pragma once

#include "SysOps.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Collects the runs of printable bytes (or tabs) of a byte stream, fed in blocks of any
// size. A run ends at any other byte, at the end, or when it holds kRunLimit characters
// and one more printable byte comes (that byte is dropped); runs shorter than kMinRun are
// discarded. The sink returns false to stop the scan.
class PrintableRuns final {
public:
    using Sink = std::function<bool(const std::string& run)>;
    explicit PrintableRuns(Sink sink) : mSink(std::move(sink)) {}

    // False once the sink has stopped the scan; later calls do nothing.
    bool feed(const unsigned char* data, size_t len);
    // Hands on the run in progress at the end of the stream.
    bool finish();

    static constexpr size_t kRunLimit = 4095;
    static constexpr size_t kMinRun = 4;

private:
    bool endRun();

    Sink mSink;
    std::string mRun;
    bool mStopped = false;
};

class DumpVersion {
public:
    // ldLibraryPath: the value of LD_LIBRARY_PATH, none when it is unset.
    DumpVersion(SysOps& ops, std::optional<std::string> ldLibraryPath)
        : mOps(ops), mLdLibraryPath(std::move(ldLibraryPath)) {}
    virtual ~DumpVersion() = default;

    DumpVersion(const DumpVersion&) = delete;
    DumpVersion& operator=(const DumpVersion&) = delete;

    // Every matching line of the library rather than the first.
    void setListAll(bool listAll) { mListAll = listAll; }

    std::string text() const;
    // 0 when the text was written, 1 when writing failed.
    int dump(int fd) const;

    // The kDirectoryCount directories searched in order: the entries of LD_LIBRARY_PATH
    // (at most kDirectoryCount - kBuiltInCount, each cut to kDirectoryLength characters),
    // then the built-in ones, then empty entries.
    static std::vector<std::string> LibraryDirectories(const std::optional<std::string>& ldLibraryPath);
    // "%s/%s%s" with each directory, "librkaiq" and ".so", under the root.
    std::vector<std::string> libraryPaths() const;
    // Appends the runs of the file that hold kVersionMark, each with a line end (only
    // the first without listAll); returns how many. A file that is missing, unreadable or
    // not a regular file gives 0.
    static int SearchLibrary(const std::string& path, bool listAll, std::string* text);

    static constexpr int kDirectoryCount = 30;
    static constexpr int kBuiltInCount = 8;
    static constexpr size_t kDirectoryLength = 1023;
    static constexpr const char* kVersionMark = "AIQ v";
    static constexpr const char* kToolVersion = "v2.2";

private:
    SysOps& mOps;
    std::optional<std::string> mLdLibraryPath;
    bool mListAll = false;
};
