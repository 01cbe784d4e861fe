// One debug dump file: raw frames, H.264 units, PCM or text lines appended as they flow.
#pragma once

#include <memory>
#include <mutex>
#include <string>

class LoggerTool;

// A dump is opened once and stays open until Close or destruction; a second Open changes
// nothing. Dumps are written as root from paths that a world-writable settings file names,
// so Open takes only a plain file name in "/tmp/" (under the root prefix): a link or
// folder in the way is refused, an existing regular file is replaced, and the new file is
// created exclusively, without following links, readable by the owner only.
//
// Threads: Open, Close and the writes may come from different threads (a control thread
// opens, a capture or delivery thread writes); one mutex guards the file.
class MediaDump final {
public:
    // The only folder dumps are written to, as on the device.
    static constexpr const char* kDumpFolder = "/tmp/";
    static constexpr int kFileMode = 0600;

    MediaDump();
    explicit MediaDump(const char* name);
    ~MediaDump();
    MediaDump(const MediaDump&) = delete;
    MediaDump& operator=(const MediaDump&) = delete;

    // True when no name is held or a file of that name exists; initialised := the result.
    bool Init();
    // path is a device path ("/tmp/enc.h264"). False for a null or refused path, when a
    // file is open already (the first stays in use), or when the file cannot be made.
    bool Open(const char* path);
    // Appends the bytes when a file is open.
    void Output(const void* data, int length);
    // Appends the bytes when a file is open and binary mode is set.
    void Output(char* data, int length);
    // Writes the text without its terminator when a file is open and binary mode is off.
    void OutputText(const char* text);
    void Close();
    void SetFileType(bool binary);
    bool IsInitial() const { return mInitialised; }
    bool IsOpen();

private:
    void writeLocked(const void* data, size_t length);

    bool mInitialised = false;
    std::string mName;
    std::unique_ptr<LoggerTool> mLogger;
    std::mutex mLock;
    bool mBinary = true;  // guarded by mLock
    int mFd = -1;         // guarded by mLock
    bool mWriteFailed = false;  // guarded by mLock: a failed write is logged once
};
