// The logger: line building, level filter, console echo, hex dumps, log-file records, rotation, "logger.conf" and Cat.
#include "Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AESCFB.h"
#include "Json.h"
#include "TSLCommon.h"

namespace TSL {

// The level is the index, so the order here must follow the level values. log drops lines whose
// level is above mLevel, which means that the letters further back are the first to be filtered
// out. No assertion ties this table's size to the levels.
const char* const kLoggerLevelStringTable[10] = {" ", "M", "A", "C", "E", "W", "N", "I", "D", "V"};

const char* const kLoggerOPStringTable[45] = {
    "NOP",
    "BOOKMARK",
    "UNBOOKMARK",
    "CONNECT",
    "PIN-CODE",
    "DISCONNECT",
    "PLAY",
    "STOP",
    "PAUSE",
    "RESUME",
    "MUTE",
    "UNMUTE",
    "FULL-SCREEN",
    "AUTO-LAYOUT",
    "REMOTE-VIEW",
    "REMOTE-VIEW-SNAPSHOT",
    "REMOTE-VIEW-COPY",
    "CONTENT-SHARING",
    "CONTENT-SHARING-TAB-SCREEN",
    "CONTENT-SHARING-TAB-WINDOW",
    "CONTENT-SHARING-SELECT",
    "CONTENT-SHARING-CLICK",
    "CONTENT-SHARING-DOUBLE-CLICK",
    "MODERATOR",
    "MODERATOR-MUTE",
    "MODERATOR-MUTE-ALL",
    "MODERATOR-UNMUTE",
    "MODERATOR-PLAY",
    "MODERATOR-STOP",
    "MODERATOR-STOP-ALL",
    "MODERATOR-PAUSE",
    "MODERATOR-PAUSE-ALL",
    "MODERATOR-RESUME",
    "MODERATOR-LOCK",
    "MODERATOR-UNLOCK",
    "MODERATOR-ENABLE-REMOTE-VIEW",
    "MODERATOR-DISABLE-REMOTE-VIEW",
    "KICK-OUT",
    "KICK-OUT-ALL",
    "SEARCH",
    "SEARCH-ENTER",
    "SEARCH-CANCEL",
    "QUICK-LINK",
    "CONTROL-PANEL-HIDE",
    "CONTROL-PANEL-EXPAND",
};

const char* const kLoggerStateStringTable[12] = {
    "NONE",      "OFFLINE", "STANDBY", "CONNECTING", "CONNECTED",     "LOGGED-IN",
    "LOGGED-OUT", "PROJECTING", "PAUSED", "STOPPED", "DISCONNECTING", "DISCONNECTED",
};

// These stop the build when a code is added without its name, which would let the bounds checks in
// op and state read past a table. Only the counts are compared, so two swapped names go unnoticed.
static_assert(std::size(kLoggerOPStringTable) == Logger::kOpCount);
static_assert(std::size(kLoggerStateStringTable) == Logger::kStateCount);

namespace {

// The letters and names that lines carry; codes outside the tables print as these.
constexpr const char* kUnknownLetter = "?";
constexpr const char* kUnknownName = "UNKNOWN";

// The tag follows the level letter in a line. It tells apart lines of the same level: api,
// callback, op and state all write at kLevelNotice.
constexpr const char* kTagLog = "NR";
constexpr const char* kTagApi = "CA";
constexpr const char* kTagCallback = "CB";
constexpr const char* kTagError = "ER";
constexpr const char* kTagWarning = "WN";
constexpr const char* kTagOp = "OP";
constexpr const char* kTagState = "ST";

// The folder is joined to the name as it is, so it has to end with its own separator. Folder
// "logs/", name "app" and slot 2 give "logs/app.2.last.log" while the file is being written and
// "logs/app.2.log" once it is finished.
constexpr const char* kCurrentFileFormat = "%s%s.%d.last.log";
constexpr const char* kFinishedFileFormat = "%s%s.%d.log";
constexpr const char* kConfigFileName = "logger.conf";
constexpr int kConfigPathCapacity = 1024;
constexpr int kConfigTextCapacity = 4096;
constexpr mode_t kLogFileMode = 0644;

// The caller's message, formatted on its own stack before the lock is taken.
constexpr int kMessageBufferSize = 8192;
constexpr int kHexDumpLineCapacity = 96;
constexpr int kHexDumpBytesPerLine = 16;
constexpr int kHexDumpHalfLine = 8;
// The address prefix "[0000:0000] " takes 12 columns and sixteen bytes take three each, 12 + 48 =
// 60, so the character column starts right behind a full row.
constexpr int kHexDumpCharColumn = 60;

const unsigned char kZeroIv[Logger::kIvLength] = {};


const char* LevelLetter(int level)
{
    // log hands its caller's level through without clamping it, so the range is tested before the
    // table is indexed.
    return level >= Logger::kLevelNone && level <= Logger::kLevelVerbose ? kLoggerLevelStringTable[level]
                                                                          : kUnknownLetter;
}

int ClampLevel(int level)
{
    return std::clamp(level, static_cast<int>(Logger::kLevelNone), static_cast<int>(Logger::kLevelVerbose));
}

void PutBigEndian16(unsigned char* p, int value)
{
    // The high byte goes first: 300 is stored as 0x01 0x2C, which Cat puts together again as 1 *
    // 256 + 44.
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

// The record key: the caller's bytes followed by zeros up to the AES-256 key size.
void PadKey(unsigned char (&out)[Logger::kMaxKeyLength], const unsigned char* key, int keyLength)
{
    memset(out, 0, sizeof(out));
    // open refuses a key that is too long, but Cat checks no upper limit, so the copy is cut here
    // to stay inside the array.
    if (key != nullptr && keyLength > 0)
        memcpy(out, key, std::min(keyLength, Logger::kMaxKeyLength));
}

// RAII for the stdio streams of the configuration and of Cat.
struct FileCloser {
    // unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(FILE* f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;



}  // namespace

// ---- the log file descriptor -------------------------------------------------------

bool Logger::File::open(const char* path)
{
    // An earlier descriptor is given back first, so reopening does not leak it.
    close();
    // A signal can interrupt the open, which is then repeated. O_APPEND makes each write go to the
    // current end of the file, so after a truncate the next record lands directly behind the last
    // whole one.
    do
        mFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    while (mFd < 0 && errno == EINTR);
    return mFd >= 0;
}

void Logger::File::close()
{
    if (mFd >= 0)
        ::close(mFd);
    // The -1 makes a second close do nothing; the old number could by then belong to another file
    // of the process.
    mFd = -1;
}

int64_t Logger::File::length() const
{
    struct stat st;
    return fstat(mFd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t Logger::File::append(const unsigned char* data, int64_t len)
{
    int64_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped. A result
    // smaller than len tells the caller that writing failed, with the reason in errno.
    while (done < len) {
        const ssize_t n = ::write(mFd, data + done, static_cast<size_t>(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the failure report.
            if (n == 0)
                errno = ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

bool Logger::File::truncate(int64_t len)
{
    return ftruncate(mFd, static_cast<off_t>(len)) == 0;
}

// ---- creation --------------------------------------------------------------------

Logger* Logger::SharedInstance()
{
    // Never destroyed: other threads may still log while the process exits.
    static Logger* const instance = [] {
        Logger* logger = new Logger();
        // Registering inside the initialiser of the static happens exactly once, even when several
        // threads ask for the instance at the same time.
        atexit(CloseAtExit);
        return logger;
    }();
    return instance;
}

void Logger::CloseAtExit()
{
    Logger* logger = SharedInstance();
    std::lock_guard<std::mutex> lock(logger->mLock);
    // mOpened is tested and not the file, because a logger opened without a name has no file but
    // still gets its end line. One that was never opened writes nothing.
    if (logger->mOpened)
        logger->closeLocked();
}

Logger::Logger() : mCipher(std::make_unique<AESCFB>()) {}

Logger::~Logger()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mOpened)
        closeLocked();
}

// ---- lines ---------------------------------------------------------------------

const char* Logger::getTimestampString(int64_t)
{
    timeval now;
    gettimeofday(&now, nullptr);
    // The text up to the seconds is kept between calls, so localtime_r and strftime run only when
    // the second changes. Both text buffers are members, and writeLineLocked calls this with mLock
    // held.
    if (now.tv_sec != mTimeTextSeconds) {
        const time_t seconds = now.tv_sec;
        tm parts;
        localtime_r(&seconds, &parts);
        strftime(mTimeText, sizeof(mTimeText), "%Y%m%d %H:%M:%S", &parts);
        mTimeTextSeconds = now.tv_sec;
    }
    // The seconds text, then ".%03d" of the milliseconds.
    const size_t n = strlen(mTimeText);
    // The digits are placed by hand and keep their leading zeros: 45678 microseconds are 45
    // milliseconds, written as "045".
    const int millis = static_cast<int>(now.tv_usec / 1000);
    memcpy(mTimeTextMs, mTimeText, n);
    mTimeTextMs[n] = '.';
    mTimeTextMs[n + 1] = static_cast<char>('0' + millis / 100);
    mTimeTextMs[n + 2] = static_cast<char>('0' + millis / 10 % 10);
    mTimeTextMs[n + 3] = static_cast<char>('0' + millis % 10);
    mTimeTextMs[n + 4] = '\0';
    return mTimeTextMs;
}

void Logger::writeLineLocked(int level, const char* tag, const char* name, const char* message)
{
    const char* time = getTimestampString(static_cast<int64_t>(::time(nullptr)));
    // The line is built in mRecord right behind the room for the header, so storeRecord can put
    // the length in front and append both as one piece without copying. The buffer is shared,
    // hence the need to hold mLock.
    char* line = reinterpret_cast<char*>(mRecord) + kRecordHeaderSize;
    const int n = name != nullptr
                      ? snprintf(line, kLineCapacity, "%s %s %s %s %s\n", time, LevelLetter(level), tag, name, message)
                      : snprintf(line, kLineCapacity, "%s %s %s %s\n", time, LevelLetter(level), tag, message);
    // snprintf returns the length it would have needed, which can exceed what fits, or a negative
    // number on failure. The clamp keeps the stored length inside the buffer.
    mLineLength = std::clamp(n, 0, kMaxLineLength);
    write();
}

void Logger::writeLine(int level, const char* tag, const char* name, const char* message)
{
    // std::mutex is not recursive, so code that already holds mLock must call writeLineLocked
    // instead.
    std::lock_guard<std::mutex> lock(mLock);
    writeLineLocked(level, tag, name, message);
}

void Logger::formatAndWrite(int level, const char* tag, const char* name, const char* format, va_list args)
{
    char message[kMessageBufferSize];
    // Longer messages are cut to 8190 characters. After a failure the buffer's content is not
    // reliable, so an empty message is logged in its place.
    if (vsnprintf(message, kMessageBufferSize - 1, format, args) < 0)
        message[0] = '\0';
    writeLine(level, tag, name, message);
}

void Logger::setLevel(int level)
{
    level = ClampLevel(level);
    std::lock_guard<std::mutex> lock(mLock);
    // exchange stores the new level and returns the old one in a single step, for a line such as
    // "LOG LEVEL: I => E". The line skips the level test in log, so it is written whatever the new
    // level is.
    const int old = mLevel.exchange(level, std::memory_order_relaxed);
    char message[64];
    snprintf(message, sizeof(message), "LOG LEVEL: %s => %s", LevelLetter(old), LevelLetter(level));
    writeLineLocked(kLevelWarning, kTagApi, nullptr, message);
}

void Logger::op(OP code)
{
    // Without extra text the name takes the message's place. The level filter sits in log alone,
    // so op, state, api, callback, error and warning lines are written at every level setting.
    writeLine(kLevelNotice, kTagOp, nullptr, code >= 0 && code < kOpCount ? kLoggerOPStringTable[code] : kUnknownName);
}

void Logger::op(OP code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // With extra text the name becomes a column of its own, as in "N OP PLAY" followed by the
    // formatted message.
    formatAndWrite(kLevelNotice, kTagOp, code >= 0 && code < kOpCount ? kLoggerOPStringTable[code] : kUnknownName,
                   format, args);
    va_end(args);
}

void Logger::state(State code)
{
    writeLine(kLevelNotice, kTagState, nullptr,
              code >= 0 && code < kStateCount ? kLoggerStateStringTable[code] : kUnknownName);
}

void Logger::state(State code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    formatAndWrite(kLevelNotice, kTagState,
                   code >= 0 && code < kStateCount ? kLoggerStateStringTable[code] : kUnknownName, format, args);
    va_end(args);
}

// This is a macro because va_start has to run in the variadic function itself. It relies on the
// last named parameter being called format, and it expands to several statements, so it cannot be
// the unbraced body of an if.
#define TSL_LOGGER_FORMAT(level, tag)                        \
    va_list args;                                            \
    va_start(args, format);                                  \
    formatAndWrite(level, tag, nullptr, format, args);       \
    va_end(args)

void Logger::api(const char* format, ...) { TSL_LOGGER_FORMAT(kLevelNotice, kTagApi); }
void Logger::callback(const char* format, ...) { TSL_LOGGER_FORMAT(kLevelNotice, kTagCallback); }
void Logger::error(const char* format, ...) { TSL_LOGGER_FORMAT(kLevelError, kTagError); }
void Logger::warning(const char* format, ...) { TSL_LOGGER_FORMAT(kLevelWarning, kTagWarning); }

void Logger::log(int level, const char* format, ...)
{
    // Checked ahead of the lock: a line below the level costs one atomic load.
    if (level > mLevel.load(std::memory_order_relaxed))
        return;
    TSL_LOGGER_FORMAT(level, kTagLog);
}

#undef TSL_LOGGER_FORMAT

void Logger::consoleOutput()
{
    if (mConsoleFlags & kConsoleEcho)
        fputs(lineText(), stdout);
}

void Logger::hexDump(const char* data, int len, int base)
{
    // Holding this lock for the whole dump keeps two dumps from mixing their rows. Each row still
    // takes mLock by itself, so other lines can fall in between. The order is this mutex first,
    // then mLock.
    std::lock_guard<std::mutex> dumpLock(gHexDumpMutex);
    log(kLevelInfo, "HEX DUMP: %d %d", base, len);
    // Null data leaves just the heading line, and so does a length of zero or less.
    if (data == nullptr)
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (int offset = 0; offset < len; offset += kHexDumpBytesPerLine) {
        const int run = std::min(kHexDumpBytesPerLine, len - offset);
        // The sum is unsigned, so a large base wraps instead of overflowing a signed int. Base
        // 0x12345 and offset 0x10 give 0x12355, printed as [0001:2355].
        const unsigned int at = static_cast<unsigned int>(base) + static_cast<unsigned int>(offset);
        char line[kHexDumpLineCapacity];
        int n = snprintf(line, sizeof(line), "[%04X:%04X] ", at >> 16, at & 0xFFFF);
        // Each byte takes three columns. A dash follows the eighth byte if more come after it; a
        // row of exactly eight ends with a space.
        for (int i = 0; i < run; ++i)
            n += snprintf(line + n, sizeof(line) - n, "%02X%c", bytes[offset + i],
                          i == kHexDumpHalfLine - 1 && i + 1 < run ? '-' : ' ');
        // Only a short last row needs filling: five bytes end at column 12 + 15 = 27 and get 33
        // spaces, which keeps the character column aligned.
        while (n < kHexDumpCharColumn)
            line[n++] = ' ';
        line[n++] = '|';
        for (int i = 0; i < run; ++i) {
            // The gap mirrors the dash in the hex part. The longest row is 60 + 1 + 17 + 1 = 79
            // characters and a terminator, within the 96 of the buffer.
            if (i == kHexDumpHalfLine)
                line[n++] = ' ';
            const unsigned char c = bytes[offset + i];
            line[n++] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
        }
        line[n++] = '|';
        line[n] = '\0';
        // The row goes through "%s" because its character part can contain a percent sign, which
        // must not be read as a format.
        log(kLevelInfo, "%s", line);
    }
}

void Logger::HexDump(const char* data, int len, int base)
{
    SharedInstance()->hexDump(data, len, base);
}

// ---- files -----------------------------------------------------------------------

void Logger::formatPath(char* out, const char* suffixFormat, int index) const
{
    // Both file formats take folder, name and slot in this order, and a new one must do the same.
    snprintf(out, kPathCapacity, suffixFormat, mFolder, mName, index);
}

bool Logger::isOpen()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mFile.isOpen();
}

int Logger::open(const char* name, const char* folder, const unsigned char* key, int keyLength, int level,
                 unsigned int consoleFlags)
{
    // A null name means logging without a file, whereas an empty one is refused. All argument
    // checks come before the lock and before any change, so a refused call leaves the logger as it
    // was.
    if (name != nullptr && (name[0] == '\0' || strlen(name) > kMaxNameLength))
        return eErrorCodeInvalid;
    if (folder != nullptr && (folder[0] == '\0' || strlen(folder) > kMaxFolderLength))
        return eErrorCodeInvalid;
    if (keyLength > kMaxKeyLength)
        return eErrorCodeInvalid;

    std::lock_guard<std::mutex> lock(mLock);
    // Only an open file makes the logger busy; one opened for the console alone can be opened
    // again with other settings.
    if (mFile.isOpen())
        return eErrorCodeBusy;

    // The copies below leave out the terminator, which this zero fill supplies.
    memset(mFolder, 0, sizeof(mFolder));
    memset(mName, 0, sizeof(mName));
    memset(mCurrentPath, 0, sizeof(mCurrentPath));
    if (folder != nullptr)
        memcpy(mFolder, folder, strlen(folder));
    if (name != nullptr)
        memcpy(mName, name, strlen(name));
    mCurrentIndex = 0;
    mCurrentSize = 0;
    mCurrentTorn = false;
    mFailureReported = false;
    mLostLines = 0;

    if (name != nullptr) {
        char path[sizeof(mCurrentPath)];
        // A file still carrying the ".last.log" name was being written when an earlier run
        // stopped. The first such slot is continued, and slot 0 is used when there is none.
        for (int i = 0; i < mFileCount; ++i) {
            formatPath(path, kCurrentFileFormat, i);
            if (access(path, F_OK) == 0) {
                mCurrentIndex = i;
                break;
            }
        }
        formatPath(mCurrentPath, kCurrentFileFormat, mCurrentIndex);
        if (!mFile.open(mCurrentPath)) {
            // errno is saved at once because closeLocked makes calls that can change it.
            const int error = errno;
            closeLocked();
            fprintf(stderr, "[E] Logger: cannot open log file %s: %s\n", mCurrentPath, strerror(error));
            return eErrorCodeAccess;
        }
        // Bytes already in a continued file count towards the size limit. A length that cannot be
        // read (-1) counts as 0.
        mCurrentSize = std::max<int64_t>(mFile.length(), 0);
        mFileWanted = true;
    }

    mLevel.store(ClampLevel(level), std::memory_order_relaxed);
    mConsoleFlags = consoleFlags;

    mKeyLength = 0;
    if (key != nullptr && keyLength > 0) {
        // The cipher keeps the only copy of the padded key.
        unsigned char padded[kMaxKeyLength];
        PadKey(padded, key, keyLength);
        mCipher->setKey(padded);
        mCipher->setIv(kZeroIv);
        // A plain memset on a buffer that is not read again may be optimised away; explicit_bzero
        // is not.
        explicit_bzero(padded, sizeof(padded));
        // A length above 0 is what makes storeRecord encrypt, so it is set once the cipher has its
        // key.
        mKeyLength = keyLength;
    }

    mOpened = true;
    // The configuration is read after the level argument is stored, so a valid LOG_LEVEL in the
    // file wins over it. It also needs mFolder, and it comes before the begin line so that its
    // limits already apply to that line.
    loadUserConfig();
    writeBegin();
    return eErrorCodeSuccess;
}

void Logger::close()
{
    std::lock_guard<std::mutex> lock(mLock);
    closeLocked();
}

void Logger::closeLocked()
{
    // The end line must go out while the file is open and the key is still set, since it is stored
    // and encrypted like any other line.
    writeEnd();
    mFile.close();
    // With this cleared, storeRecord returns success for later lines and does not try to reopen
    // the file.
    mFileWanted = false;
    mOpened = false;
    if (mKeyLength > 0) {
        // The log key does not outlive the file it was given for.
        mKeyLength = 0;
        mCipher->generateKey();
        mCipher->generateIv();
        mCipher->updateKeyAndIv();
    }
}

void Logger::setReopenIntervalMillis(int64_t millis)
{
    std::lock_guard<std::mutex> lock(mLock);
    // A retry that is already scheduled keeps its time; the new interval counts from the next one
    // that is set.
    mReopenIntervalMillis = millis;
}

void Logger::loadUserConfig()
{
    char path[kConfigPathCapacity];
    // With an empty folder the path is just the file name, so it is looked up in the working
    // directory. A missing file leaves the settings as they are.
    snprintf(path, sizeof(path), "%s%s", mFolder, kConfigFileName);
    UniqueFile file(fopen(path, "r"));
    if (!file)
        return;
    char text[kConfigTextCapacity];
    // One byte is kept back for the terminator, so at most 4095 bytes are read and the rest of a
    // longer file is ignored.
    const size_t n = fread(text, 1, sizeof(text) - 1, file.get());
    if (n == 0)
        return;
    text[n] = '\0';
    Json json;
    if (json.parse(text) != eErrorCodeSuccess)
        return;
    // Each setting is tested by itself: one that is out of range is passed over and the others
    // still apply.
    const int level = json.getIntValue("LOG_LEVEL", -1);
    if (level >= kLevelNone && level <= kMaxConfigLevel)
        mLevel.store(level, std::memory_order_relaxed);
    const int count = json.getIntValue("FILE_COUNT", -1);
    if (count >= kMinConfigFileCount)
        mFileCount = count;
    const int size = json.getIntValue("FILE_SIZE", -1);
    if (size >= kMinConfigFileSize)
        mFileSizeLimit = size;
}

int Logger::writeBegin()
{
    const unsigned int v = GetVersion();
    char message[80];
    // The version holds one part in each byte, highest first: 0x01020304 is printed as 1.2.3.4.
    snprintf(message, sizeof(message), ">>>>>>>>>> LOG BEGIN (TSL/%u.%u.%u.%u)<<<<<<<<<<", v >> 24, (v >> 16) & 0xFF,
             (v >> 8) & 0xFF, v & 0xFF);
    writeLineLocked(kLevelNotice, kTagLog, nullptr, message);
    return eErrorCodeSuccess;
}

int Logger::writeEnd()
{
    writeLineLocked(kLevelNotice, kTagLog, nullptr, ">>>>>>>>>> LOG END <<<<<<<<<<");
    return eErrorCodeSuccess;
}

int Logger::write()
{
    // storeRecord sets this flag but never clears it, so it is reset for each line.
    mLineLost = false;
    const int result = storeRecord();
    // A line the log file should have taken but lost is not echoed either.
    if (!mLineLost)
        consoleOutput();
    return result;
}

int Logger::switchToNextLogFile()
{
    // With three files and slot 1 in use, "app.1.last.log" becomes "app.1.log", "app.2.log" is
    // deleted and "app.2.last.log" is opened. The next switch goes on to slot 0.
    mFile.close();
    char finished[sizeof(mCurrentPath)];
    formatPath(finished, kFinishedFileFormat, mCurrentIndex);
    unlink(finished);
    rename(mCurrentPath, finished);

    // A count of zero or less stays on slot 0, which also avoids a division by zero.
    mCurrentIndex = mFileCount > 0 ? (mCurrentIndex + 1) % mFileCount : 0;
    formatPath(finished, kFinishedFileFormat, mCurrentIndex);
    unlink(finished);  // the oldest file

    formatPath(mCurrentPath, kCurrentFileFormat, mCurrentIndex);
    // The flag is cleared before the open because mCurrentPath already names the new slot. If the
    // open fails, reopenIfDue then retries this path instead of moving on by another slot.
    mCurrentTorn = false;
    if (!mFile.open(mCurrentPath))
        return eErrorCodeAccess;
    // A file left in this slot (the count was lowered, or an earlier run stopped here)
    // keeps its bytes, and they count towards the limit.
    mCurrentSize = std::max<int64_t>(mFile.length(), 0);
    return eErrorCodeSuccess;
}

void Logger::reopenIfDue()
{
    const int64_t now = TickMillis();
    if (now < mNextReopenMillis)
        return;
    // The next time is set before the attempt, so a failed one also waits the full interval.
    mNextReopenMillis = now + mReopenIntervalMillis;
    // Nothing may be appended behind a partial record, because Cat would read the following bytes
    // as part of it. The retry therefore starts a new slot.
    if (mCurrentTorn) {
        switchToNextLogFile();
        return;
    }
    if (mFile.open(mCurrentPath))
        mCurrentSize = std::max<int64_t>(mFile.length(), 0);
}

void Logger::reportFailure(const char* what, const char* path, int error)
{
    // One message is printed per run of failures. storeRecord clears the flag once a record is
    // written again.
    if (mFailureReported)
        return;
    mFailureReported = true;
    fprintf(stderr, "[E] Logger: %s %s: %s\n", what, path, strerror(error));
}

int Logger::appendRecord(const unsigned char* record, int64_t len)
{
    const int64_t written = mFile.append(record, len);
    if (written == len) {
        // The size grows by whole records only, so it always marks the end of the last complete
        // one. The truncate below depends on that.
        mCurrentSize += len;
        return eErrorCodeSuccess;
    }
    const int error = errno;
    // Cut the partial record out again so the file stays a clean sequence of records.
    if (written > 0 && !mFile.truncate(mCurrentSize))
        mCurrentTorn = true;
    // truncate can overwrite errno, and storeRecord still needs the reason why the write failed.
    errno = error;
    return eErrorCodeIO;
}

int Logger::storeRecord()
{
    // A logger without a file ends here, and write goes on to the console.
    if (!mFileWanted)
        return eErrorCodeSuccess;
    if (!mFile.isOpen()) {
        reopenIfDue();
        if (!mFile.isOpen()) {
            ++mLostLines;
            return eErrorCodeAccess;
        }
    }

    const int n = mLineLength;
    // The switch runs only when the line does not fit: with a limit of 1000 and 950 bytes used, a
    // line of 60 exceeds the remaining 50. After a successful switch the line is written to the
    // new file.
    if (n > mFileSizeLimit - mCurrentSize && switchToNextLogFile() != eErrorCodeSuccess) {
        reportFailure("cannot open log file", mCurrentPath, errno);
        mNextReopenMillis = TickMillis() + mReopenIntervalMillis;
        ++mLostLines;
        mLineLost = true;
        return eErrorCodeAccess;
    }

    const unsigned char* record = mRecord;
    if (mKeyLength > 0) {
        // Each record is encrypted from the key and the zero IV alone, so any record
        // can be read without the ones before it.
        PutBigEndian16(mOutput, n);
        mCipher->setIv(kZeroIv);
        // The header stays plain because Cat needs the length before it can decrypt. The output
        // goes to a second buffer, so mRecord keeps the readable line.
        mCipher->encrypt(mRecord + kRecordHeaderSize, n, mOutput + kRecordHeaderSize);
        record = mOutput;
    } else {
        PutBigEndian16(mRecord, n);
    }
    // Header and text are appended together, so a failed write can be undone by cutting back to a
    // single offset.
    const int64_t len = n + kRecordHeaderSize;

    int result = appendRecord(record, len);
    if (result != eErrorCodeSuccess) {
        // While file logging was working, a fresh slot (which also frees the oldest file)
        // gets the record; once failing, only the rate-limited retries try again, so a
        // full disk does not eat the older files one line at a time.
        const bool wasWorking = !mFailureReported;
        // This call sets mFailureReported, so wasWorking has to be read before it.
        reportFailure("cannot write log file", mCurrentPath, errno);
        // A torn file forces the switch even during a lasting failure, since it can take no more
        // records. The buffer still holds the record, so it can be appended again unchanged.
        if (wasWorking || mCurrentTorn)
            result = switchToNextLogFile() == eErrorCodeSuccess ? appendRecord(record, len) : eErrorCodeAccess;
    }
    if (result != eErrorCodeSuccess) {
        // Closing the file sends the following lines through reopenIfDue, which spaces out the
        // attempts.
        mFile.close();
        mNextReopenMillis = TickMillis() + mReopenIntervalMillis;
        ++mLostLines;
        mLineLost = true;
        return result;
    }
    // The flag is still set on the first record stored after a failure. If the new slot took the
    // record at once, the message reports 0 lines lost.
    if (mFailureReported) {
        fprintf(stderr, "[W] Logger: writing log file %s again, %d lines lost\n", mCurrentPath, mLostLines);
        mFailureReported = false;
        mLostLines = 0;
    }
    return eErrorCodeSuccess;
}

// ---- reading log files --------------------------------------------------------------

int Logger::Cat(const char* path, const unsigned char* key, int keyLength)
{
    if (path == nullptr)
        return eErrorCodeInvalid;
    const bool encrypted = key != nullptr && keyLength > 0;
    AESCFB cipher;
    if (encrypted) {
        unsigned char padded[kMaxKeyLength];
        // The key is padded in the same way as in open, so the bytes given there also work here.
        PadKey(padded, key, keyLength);
        cipher.setKey(padded);
        explicit_bzero(padded, sizeof(padded));
    }
    UniqueFile file(fopen(path, "rb"));
    if (!file)
        return eErrorCodeAccess;

    // The extra byte is for the terminator that fputs needs after a record of the greatest length.
    unsigned char text[kMaxRecordTextLength + 1];
    for (;;) {
        unsigned char header[kRecordHeaderSize];
        const size_t got = fread(header, 1, sizeof(header), file.get());
        // Reaching the end exactly between two records is the normal finish. An end inside a
        // header or a text means a cut file and gives eErrorCodeIO.
        if (got == 0)
            return ferror(file.get()) ? eErrorCodeIO : eErrorCodeSuccess;
        if (got < sizeof(header))
            return eErrorCodeIO;
        const size_t n = static_cast<size_t>(header[0]) << 8 | header[1];
        // The length comes from the file, so it is checked before fread fills the fixed buffer
        // with that many bytes.
        if (n == 0 || n > kMaxRecordTextLength)
            return eErrorCodeInvalid;
        if (fread(text, 1, n, file.get()) != n)
            return eErrorCodeIO;
        if (encrypted) {
            // storeRecord starts each record from the zero IV, so the cipher must be set back here
            // for each record as well. Otherwise the state left by one record would garble the
            // start of the next.
            cipher.setIv(kZeroIv);
            cipher.decrypt(text, static_cast<int>(n), text);
        }
        text[n] = '\0';
        fputs(reinterpret_cast<const char*>(text), stdout);
    }
}

}  // namespace TSL
