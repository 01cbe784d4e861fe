// Debug dump files, created only as plain names in the dump folder, never through a link.
#include "MediaDump.h"

#include "LoggerTool.h"
#include "MediaUtils.h"
#include "RootPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Appends debug data to a single file that Open creates and Close or the destructor releases. The
// descriptor doubles as the open flag, -1 meaning closed, and writes made while it is closed do
// nothing. The public calls that touch the descriptor or the binary flag take the mutex, and
// writeLocked relies on its caller holding it. The name given to the constructor serves Init
// alone; Open works from its own path.
MediaDump::MediaDump() : mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("MediaDump");
}

MediaDump::MediaDump(const char* name) : MediaDump()
{
    if (name)
        mName = name;
}

MediaDump::~MediaDump()
{
    mName.clear();
    Close();
}

bool MediaDump::Init()
{
    mInitialised = mName.empty() || IsFileExist(mName.c_str());
    return mInitialised;
}

bool MediaDump::Open(const char* path)
{
    if (!path)
        return false;
    std::lock_guard<std::mutex> lock(mLock);
    if (mFd >= 0)
        return false;

    const std::string devicePath = path;
    const size_t slash = devicePath.rfind('/');
    // The folder keeps its slash for the comparison: "/tmp/enc.h264" splits into "/tmp/" and
    // "enc.h264". "/tmp/a/b" gives "/tmp/a/" and a bare "enc.h264" gives an empty folder, so both
    // are refused.
    const std::string folder = slash == std::string::npos ? std::string() : devicePath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
    if (folder != kDumpFolder) {
        mLogger->SetLogMessage("Dump Path Refused: %s is not in %s", path, kDumpFolder);
        return false;
    }
    if (name.empty() || name == "." || name == "..") {
        mLogger->SetLogMessage("Dump Path Refused: %s has no plain file name", path);
        return false;
    }

    const std::string real = RootPath(kDumpFolder) + name;
    struct stat st {};
    // lstat reports a link itself and not its target, so a link fails the regular-file test. When
    // nothing is there, the code goes straight on to creation.
    if (lstat(real.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            mLogger->SetLogMessage("Dump Path Refused: %s is not a regular file", path);
            return false;
        }
        // The old file has to go because O_EXCL fails on an existing name. ENOENT means it
        // vanished after the check, which serves as well.
        if (unlink(real.c_str()) != 0 && errno != ENOENT) {
            mLogger->SetLogMessage("Fail to Remove %s: %s", path, strerror(errno));
            return false;
        }
    }
    // O_EXCL with O_NOFOLLOW: a link or file planted since the check makes this fail.
    const int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        mLogger->SetLogMessage("Fail to Open Dump %s: %s", path, strerror(errno));
        return false;
    }
    fchmod(fd, kFileMode);  // exactly owner read and write, whatever the umask
    mFd = fd;
    // Lets the first failed write to the new file be logged again.
    mWriteFailed = false;
    return true;
}

void MediaDump::writeLocked(const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(mFd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        // length is above 0 here, so a result of 0 means no progress; retrying it could loop
        // forever with the mutex held.
        if (n <= 0) {
            if (!mWriteFailed)
                mLogger->SetLogMessage("Fail to Write Dump: %s", n < 0 ? strerror(errno) : "nothing written");
            mWriteFailed = true;
            return;
        }
        // write may take only part: if 1,000 of 4,096 bytes go out, the next turn offers the
        // remaining 3,096.
        p += n;
        length -= static_cast<size_t>(n);
    }
}

void MediaDump::Output(const void* data, int length)
{
    if (!data || length <= 0)
        return;
    std::lock_guard<std::mutex> lock(mLock);
    if (mFd >= 0)
        writeLocked(data, static_cast<size_t>(length));
}

// Overload resolution picks this for a plain char*; const char* or unsigned char* goes to the
// const void* version, which ignores the binary flag.
void MediaDump::Output(char* data, int length)
{
    if (!data || length <= 0)
        return;
    std::lock_guard<std::mutex> lock(mLock);
    if (mFd >= 0 && mBinary)
        writeLocked(data, static_cast<size_t>(length));
}

void MediaDump::OutputText(const char* text)
{
    if (!text)
        return;
    std::lock_guard<std::mutex> lock(mLock);
    if (mFd >= 0 && !mBinary)
        writeLocked(text, strlen(text));
}

void MediaDump::Close()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mFd >= 0) {
        ::close(mFd);
        // Marks the file closed, so a second Close, such as the destructor's, does nothing and
        // Open can be used again.
        mFd = -1;
    }
}

void MediaDump::SetFileType(bool binary)
{
    std::lock_guard<std::mutex> lock(mLock);
    mBinary = binary;
}

bool MediaDump::IsOpen()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mFd >= 0;
}
