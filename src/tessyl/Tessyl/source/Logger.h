// The process-wide logger: timed lines with level letters and tags, console echo, hex dumps, rotating (optionally encrypted) log files and their reader.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>

#define TSL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace TSL {

class AESCFB;

// Letters of the levels 0 to 9 (syslog order; level 0 prints as a blank).
extern const char* const kLoggerLevelStringTable[10];
// Names of the user operations (Logger::OP) and client states (Logger::State).
extern const char* const kLoggerOPStringTable[45];
extern const char* const kLoggerStateStringTable[12];

// One line per call: "<yyyymmdd hh:mm:ss.mmm> <letter> <tag> <message>\n", at most
// kMaxLineLength bytes (a longer line is cut and loses its line feed). Only `log` lines
// are filtered by level; every other kind is always written.
//
// Threads: any thread may call any operation. mLock (not recursive) is held for a whole
// line: timestamp, line buffer, record buffers, the file, its size and rotation. The
// overridable steps (getTimestampString, write, consoleOutput, the file operations) run
// under it and must not log. mLevel is also read without the lock, so a line below the
// level costs one atomic load.
//
// Files: each line is one record (2-byte big-endian length, then the text), written with
// one unbuffered append, so a crash loses no written line. With a key, every record is
// AES-256-CFB encrypted on its own from the zero-padded key and a zero IV: the format is
// deterministic (equal lines give equal bytes) so that off-device readers and Cat can read
// any record alone. A record the system does not take whole is cut out of the file again;
// while file logging was working the record then goes to the next slot (which frees the
// oldest file), otherwise file logging pauses and a slot is tried again at most every
// kDefaultReopenIntervalMillis. A failure is reported once on standard error ("[E] "), and
// the recovery with the number of lines lost ("[W] ").
//
// The shared instance is never destroyed, so threads may log until the process is gone;
// at exit a hook closes its file (writing the end banner). Later lines go to the console.
class Logger {
public:
    enum Level : int {
        kLevelNone = 0,
        kLevelEmergency = 1,
        kLevelAlert = 2,
        kLevelCritical = 3,
        kLevelError = 4,
        kLevelWarning = 5,
        kLevelNotice = 6,
        kLevelInfo = 7,
        kLevelDebug = 8,
        kLevelVerbose = 9,
    };

    // User operations, written by `op` with their names from kLoggerOPStringTable.
    enum OP : int {
        kOpNop = 0,
        kOpBookmark,
        kOpUnbookmark,
        kOpConnect,
        kOpPinCode,
        kOpDisconnect,
        kOpPlay,
        kOpStop,
        kOpPause,
        kOpResume,
        kOpMute,
        kOpUnmute,
        kOpFullScreen,
        kOpAutoLayout,
        kOpRemoteView,
        kOpRemoteViewSnapshot,
        kOpRemoteViewCopy,
        kOpContentSharing,
        kOpContentSharingTabScreen,
        kOpContentSharingTabWindow,
        kOpContentSharingSelect,
        kOpContentSharingClick,
        kOpContentSharingDoubleClick,
        kOpModerator,
        kOpModeratorMute,
        kOpModeratorMuteAll,
        kOpModeratorUnmute,
        kOpModeratorPlay,
        kOpModeratorStop,
        kOpModeratorStopAll,
        kOpModeratorPause,
        kOpModeratorPauseAll,
        kOpModeratorResume,
        kOpModeratorLock,
        kOpModeratorUnlock,
        kOpModeratorEnableRemoteView,
        kOpModeratorDisableRemoteView,
        kOpKickOut,
        kOpKickOutAll,
        kOpSearch,
        kOpSearchEnter,
        kOpSearchCancel,
        kOpQuickLink,
        kOpControlPanelHide,
        kOpControlPanelExpand,
        kOpCount
    };

    // Client states, written by `state` with their names from kLoggerStateStringTable.
    enum State : int {
        kStateNone = 0,
        kStateOffline,
        kStateStandby,
        kStateConnecting,
        kStateConnected,
        kStateLoggedIn,
        kStateLoggedOut,
        kStateProjecting,
        kStatePaused,
        kStateStopped,
        kStateDisconnecting,
        kStateDisconnected,
        kStateCount
    };

    // Bit 0 of the console flags: echo every written line to standard output.
    static constexpr unsigned int kConsoleEcho = 1;

    static constexpr int kMaxNameLength = 31;
    static constexpr int kMaxFolderLength = 255;
    static constexpr int kMaxKeyLength = 32;
    static constexpr int kIvLength = 16;
    // A line with its terminator fits kLineCapacity bytes; a record carries 1 to
    // kMaxLineLength text bytes behind its 2-byte big-endian length.
    static constexpr int kLineCapacity = 8191;
    static constexpr int kMaxLineLength = kLineCapacity - 1;
    static constexpr int kRecordHeaderSize = 2;
    // The largest record text that Cat accepts.
    static constexpr int kMaxRecordTextLength = 8192;
    static constexpr int kDefaultFileCount = 5;
    static constexpr int kDefaultFileSize = 1048576;
    // Bounds of the values that "logger.conf" may set.
    static constexpr int kMaxConfigLevel = 8;
    static constexpr int kMinConfigFileCount = 2;
    static constexpr int kMinConfigFileSize = 262144;
    // After file logging failed, a slot is tried again at most this often.
    static constexpr int kDefaultReopenIntervalMillis = 5000;

    // The one logger of the process, created on the first call (thread-safe).
    static Logger* SharedInstance();

    // Closes as `close` does when open succeeded and close did not follow.
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // True while a log file is being written.
    virtual bool isOpen();

    // Starts file logging into folder + name + ".<slot>.last.log", continuing the first
    // slot whose file exists. The folder is a plain prefix (it ends in "/" to name a
    // directory). key/keyLength (up to 32 bytes, the caller keeps ownership) turn on
    // record encryption; a null key or a length of 0 or less writes plain records.
    // Without a name no file is written, but the folder still locates "logger.conf".
    // 0; -998 for a bad name, folder or key length; -994 when a file is already open;
    // -984 when the log file cannot be opened (nothing of this call is taken then).
    virtual int open(const char* name, const char* folder, const unsigned char* key, int keyLength,
                     int level, unsigned int consoleFlags);
    // Writes the end banner and stops file logging; lines go on to the console.
    virtual void close();

    // Levels outside 0 to 9 are taken as the nearest of them. Always writes the change.
    virtual void setLevel(int level);

    virtual void op(OP code);
    virtual void op(OP code, const char* format, ...) TSL_PRINTF(3, 4);
    virtual void api(const char* format, ...) TSL_PRINTF(2, 3);
    virtual void callback(const char* format, ...) TSL_PRINTF(2, 3);
    virtual void state(State code);
    virtual void state(State code, const char* format, ...) TSL_PRINTF(3, 4);
    virtual void error(const char* format, ...) TSL_PRINTF(2, 3);
    virtual void warning(const char* format, ...) TSL_PRINTF(2, 3);
    // Written only when level is not above the logger's level.
    virtual void log(int level, const char* format, ...) TSL_PRINTF(3, 4);

    // Hex dump at level 7 through this logger: a header line, then one line per 16 bytes
    // with offsets counted from base. Dumps of different threads never mix their lines.
    void hexDump(const char* data, int len, int base);
    // The same through the shared instance.
    static void HexDump(const char* data, int len, int base);

    // Prints the lines of a log file to standard output, decrypting with key (up to its
    // first 32 bytes) when given. Takes no lock; may read a file being written.
    // 0 at the end of the file; -984 when it cannot be opened; -988 when it ends inside
    // a record; -998 for a record length of 0 or above 8,192.
    static int Cat(const char* path, const unsigned char* key, int keyLength);

protected:
    // Level 5, console echo on, 5 files of 1 MiB, no file. Tests build their own loggers.
    Logger();

    // Reads "logger.conf" from the folder; runs under mLock, from `open` only.
    virtual void loadUserConfig();
    // The time of the line being written ("%Y%m%d %H:%M:%S.mmm", local time), kept in
    // the logger's own buffer. Runs under mLock; seconds is the current time.
    virtual const char* getTimestampString(int64_t seconds);
    virtual int writeBegin();
    virtual int writeEnd();
    // Stores the line in the line buffer as one record (when file logging is on), then
    // calls consoleOutput. 0 when stored or when no file is wanted; -984 or -988 when a
    // file is wanted but the line could not be stored in it.
    virtual int write();
    // Finishes the current file and starts the next slot. 0 or -984 (no file then).
    virtual int switchToNextLogFile();
    virtual void consoleOutput();

    // The line being written (terminated) and its length, for consoleOutput and write.
    const char* lineText() const { return reinterpret_cast<const char*>(mRecord) + kRecordHeaderSize; }
    int lineLength() const { return mLineLength; }

    // How long after a failure file logging waits before it tries a slot again.
    void setReopenIntervalMillis(int64_t millis);

private:
    // An append-only log file descriptor: closed with its owner, never copied.
    class File final {
    public:
        File() = default;
        ~File() { close(); }
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        bool open(const char* path);
        void close();
        bool isOpen() const { return mFd >= 0; }
        // Length of the file; -1 when it cannot be told.
        int64_t length() const;
        // Writes all len bytes unless the system refuses; returns the bytes written and
        // leaves errno set when fewer.
        int64_t append(const unsigned char* data, int64_t len);
        bool truncate(int64_t len);

    private:
        int mFd = -1;
    };

    // Exit hook of the shared instance: closes it, which writes the end banner.
    static void CloseAtExit();
    // Builds the line from time, letter, tag, name and message and writes it; the caller holds mLock.
    void writeLineLocked(int level, const char* tag, const char* name, const char* message);
    void writeLine(int level, const char* tag, const char* name, const char* message);
    void formatAndWrite(int level, const char* tag, const char* name, const char* format, va_list args);
    // The file half of write: the record in mRecord (plain) or mOutput (encrypted).
    int storeRecord();
    int appendRecord(const unsigned char* record, int64_t len);
    void reopenIfDue();
    void closeLocked();
    void reportFailure(const char* what, const char* path, int error);
    void formatPath(char* out, const char* suffixFormat, int index) const;

    std::mutex mLock;

    // File side; every field guarded by mLock.
    char mFolder[kMaxFolderLength + 1] = {};
    char mName[kMaxNameLength + 1] = {};
    // Room for the longest folder and name with any slot number.
    static constexpr int kPathCapacity = kMaxFolderLength + kMaxNameLength + 34;
    char mCurrentPath[kPathCapacity] = {};
    int mFileCount = kDefaultFileCount;
    int mFileSizeLimit = kDefaultFileSize;
    int mCurrentIndex = 0;
    // Bytes really in the current file: the point a failed record is cut back to.
    int64_t mCurrentSize = 0;
    File mFile;
    // Between a successful open and close.
    bool mOpened = false;
    // Open with a name: a missing file is a failure to recover from.
    bool mFileWanted = false;
    // The current file may end in a torn record: it is never appended to again.
    bool mCurrentTorn = false;
    // One report on standard error per failure, another when logging to file resumes.
    bool mFailureReported = false;
    int mLostLines = 0;  // lines not stored since the failure was reported
    bool mLineLost = false;  // the line being written failed its rotation or its write
    int64_t mReopenIntervalMillis = kDefaultReopenIntervalMillis;
    int64_t mNextReopenMillis = 0;
    // Above 0: records are encrypted under the caller's key padded with zeros to 32
    // bytes, which only mCipher holds, restarted from the zero IV for every record.
    int mKeyLength = 0;
    std::unique_ptr<AESCFB> mCipher;

    // Line side.
    std::atomic<int> mLevel{kLevelWarning};
    unsigned int mConsoleFlags = kConsoleEcho;  // guarded by mLock
    // Seconds last turned into mTimeText, so strftime runs once a second.
    int64_t mTimeTextSeconds = INT64_MIN;
    char mTimeText[32] = {};
    char mTimeTextMs[32] = {};
    // 2-byte length, then the line with its terminator.
    unsigned char mRecord[8448] = {};
    // 2-byte length, then the encrypted line.
    unsigned char mOutput[8448] = {};
    int mLineLength = 0;
};

}  // namespace TSL
