// Log files: slot choice, records and their encryption, rotation, "logger.conf", Cat, write failures, concurrent writers.
#include "Logger.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TSLCommon.h"
#include "TempDir.h"

namespace {

using TSL::Logger;
using TSL::Test::TempDir;
using Bytes = std::vector<unsigned char>;

// The text is 21 characters long (8 for the date, a space, 12 for the time), which is the 21 in
// kLineOverhead. A value of another length would shift the length arithmetic and the substr
// offsets that tests take from that constant.
constexpr const char* kFixedTime = "20240102 03:04:05.678";
// "<time> W WN " before the message and the line feed after it.
constexpr size_t kLineOverhead = 21 + 6 + 1;
// The smallest FILE_SIZE that ConfigValuesInRangeReplaceTheDefaults expects to be accepted; 262143
// falls back to the default there. Rotation tests use it to fill files with as few lines as
// possible.
constexpr int kMinFileSize = 262144;

// A logger with a fixed clock, so line lengths are known, and a settable retry interval.
class FileLogger final : public Logger {
public:
    FileLogger() = default;
    // Closed here, while the fixed clock is still this object's.
    ~FileLogger() override
    {
        if (isOpen())
            close();
    }
    using Logger::setReopenIntervalMillis;

protected:
    // Returns a string literal, not a shared buffer, so the pointer stays valid and several
    // threads may log through one FileLogger at once. The time passed in is ignored.
    const char* getTimestampString(int64_t) override { return kFixedTime; }
};

std::string Line(const std::string& rest)
{
    return std::string(kFixedTime) + " " + rest;
}

std::string Warning(const std::string& message)
{
    return Line("W WN " + message + "\n");
}

std::string VersionText()
{
    const unsigned int v = TSL::GetVersion();
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
           "." + std::to_string(v & 0xFF);
}

std::string BeginBanner()
{
    return Line("N NR >>>>>>>>>> LOG BEGIN (TSL/" + VersionText() + ")<<<<<<<<<<\n");
}

const std::string kEndBanner = Line("N NR >>>>>>>>>> LOG END <<<<<<<<<<\n");

// A file that is missing or cannot be opened reads as an empty string, just like an empty file.
// ReadRecords then returns no lines and leaves clean true.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any existing content. The stream is flushed and closed on return, so a logger opened
// next sees all the bytes.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Builds the on-disk form of an unencrypted record: the text length in two bytes, high byte first,
// then the text. The length does not count its own two bytes, so a text of 1000 bytes is stored as
// 0x03 0xE8 and takes 1002 bytes.
std::string PlainRecord(const std::string& text)
{
    return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)} + text;
}

// Decrypts one record text on its own: AES-256-CFB128 under the zero-padded key and a zero IV.
std::string OpenSslDecrypt(const std::string& cipherText, const Bytes& key)
{
    unsigned char padded[32] = {};
    // A shorter key leaves the rest of the 32 bytes zero; bytes past 32 are ignored.
    memcpy(padded, key.data(), std::min<size_t>(key.size(), sizeof(padded)));
    const unsigned char iv[16] = {};
    // CFB is a stream mode without padding, so the plain text is exactly as long as the cipher
    // text and the final call adds nothing.
    std::string out(cipherText.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int tail = 0;
    // The chain stops at the first failing step. The context is freed before the result is
    // checked, so a failure is reported without leaking it.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, padded, iv) == 1 &&
                    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(cipherText.data()),
                                      static_cast<int>(cipherText.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

// A log file read without the logger: lines (decrypted when a key is given), the raw
// record bytes, and whether the file is a clean sequence of records.
struct Records {
    std::vector<std::string> lines;
    std::vector<std::string> raw;
    bool clean = true;
};

// Walks the file record by record and stops at the first one that breaks the framing. Records
// before the fault are kept, so a caller can check both what survived and, through clean, whether
// anything followed it. An empty key means the texts are returned as stored.
Records ReadRecords(const std::string& path, const Bytes& key = {})
{
    const std::string bytes = ReadBytes(path);
    Records r;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) {
            r.clean = false;
            break;
        }
        // The casts to unsigned char keep bytes of 0x80 and above from turning negative before the
        // shift. Bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
        const size_t n = static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
        // The subtraction cannot wrap, because the check above has made sure that two bytes are
        // left. The upper limit here is stricter than the 8192 that Cat is expected to accept.
        if (n == 0 || n > 8190 || bytes.size() - at - 2 < n) {
            r.clean = false;
            break;
        }
        const std::string text = bytes.substr(at + 2, n);
        r.raw.push_back(bytes.substr(at, n + 2));
        // Each text is decrypted from a fresh IV, so one record never depends on those before it.
        r.lines.push_back(key.empty() ? text : OpenSslDecrypt(text, key));
        at += n + 2;
    }
    return r;
}

// Returns the names as a sorted set, so tests can compare a folder's whole content without
// depending on directory order. Subdirectories and links are listed too, and "logger.conf" shows
// up where a test wrote one.
std::set<std::string> FileNames(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Gives -1 for a missing file, which tells it apart from an empty one. Links are followed.
int64_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The slot whose current file exists, or -1.
int CurrentSlot(const std::string& dir, const std::string& name)
{
    for (const std::string& f : FileNames(dir)) {
        const std::string prefix = name + ".";
        const std::string suffix = ".last.log";
        // The strict size comparison demands at least one character between prefix and suffix. For
        // "app.12.last.log" the rest after "app." is "12.last.log", and stoi stops at the dot to
        // give 12. A finished "app.12.log" fails the suffix test.
        if (f.size() > prefix.size() + suffix.size() && f.compare(0, prefix.size(), prefix) == 0 &&
            f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0)
            return std::stoi(f.substr(prefix.size()));
    }
    return -1;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would be counted
    // separately.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A warning whose whole line (with time, letter, tag and line feed) is length bytes.
void WarnWithLineLength(Logger& logger, size_t length, char fill = 'x')
{
    // The length must be at least kLineOverhead (28), or the unsigned subtraction wraps around. A
    // length of 4000 leaves 3972 fill characters, and the record takes 4002 bytes in the file.
    const std::string message(length - kLineOverhead, fill);
    logger.warning("%s", message.c_str());
}

// GoogleTest builds a new fixture object for each test, so each test constructs its own dir. Tests
// that loop over configurations create a further local TempDir per round, so files of one round
// cannot affect slot choice in the next.
class LoggerFile : public testing::Test {
protected:
    // The trailing slash matters: open puts the folder string straight in front of the file name,
    // as FolderWithoutSlashIsAPlainPrefix shows.
    std::string folder() const { return dir.path() + "/"; }
    std::string path(const std::string& file) const { return dir.file(file); }
    void writeConfig(const std::string& text) const { WriteBytes(path("logger.conf"), text); }
    // Opens without a key, so records are stored as plain text, and without console echo. The
    // result of open is passed on so that callers can check it.
    int openPlain(FileLogger& logger, int level = Logger::kLevelInfo) const
    {
        return logger.open("app", folder().c_str(), nullptr, 0, level, 0);
    }

    TempDir dir{"tsl-logger"};
};

TEST_F(LoggerFile, OpenRefusesBadArgumentsAndChangesNothing)
{
    // A folder of exactly 255 characters that exists.
    const std::string base = folder();
    // Fills up to 255 characters including the final slash: a base of 20 characters gets 234
    // letters 'd'. The new directory name itself stays below 255 characters, the usual limit for
    // one path component.
    const std::string longFolder = base + std::string(255 - base.size() - 1, 'd') + "/";
    ASSERT_EQ(longFolder.size(), 255u);
    ASSERT_EQ(mkdir(longFolder.c_str(), 0755), 0);
    // Longer than the largest keyLength in the cases, so even the refused length of 33 describes
    // bytes that exist.
    const unsigned char key[40] = {1, 2, 3};

    struct Case {
        std::string name;
        std::string folder;
        int keyLength;
        int expected;
    };
    // The cases sit on both sides of each limit: names of 31 and 32 characters, folders of 255 and
    // 256, keys of 32 and 33 bytes. A folder that does not exist is an access error, not an
    // invalid argument.
    const Case cases[] = {
        {std::string(31, 'n'), base, 0, 0},
        {std::string(32, 'n'), base, 0, TSL::eErrorCodeInvalid},
        {"", base, 0, TSL::eErrorCodeInvalid},
        {"app", longFolder, 0, 0},
        {"app", longFolder.substr(0, 254) + "e/", 0, TSL::eErrorCodeInvalid},
        {"app", "", 0, TSL::eErrorCodeInvalid},
        {"app", base, 32, 0},
        {"app", base, 33, TSL::eErrorCodeInvalid},
        {"app", base + "missing/", 0, TSL::eErrorCodeAccess},
    };
    for (const Case& c : cases) {
        const std::set<std::string> before = FileNames(dir.path());
        {
            FileLogger logger;
            EXPECT_EQ(logger.open(c.name.c_str(), c.folder.c_str(), key, c.keyLength, 7, 0), c.expected)
                << c.name.size() << " " << c.folder.size() << " " << c.keyLength;
            EXPECT_EQ(logger.isOpen(), c.expected == 0);
            logger.error("after open");  // a refused open leaves a working logger
        }
        // A refused open must leave no file behind. After an accepted one the file is removed,
        // since the next case in the same folder would otherwise start with a log file already
        // there. The logger's scope has ended by now, so the file is closed.
        if (c.expected != 0)
            EXPECT_EQ(FileNames(dir.path()), before);
        else
            std::filesystem::remove(c.folder + c.name + ".0.last.log");
    }
}

TEST_F(LoggerFile, SecondOpenIsBusyAndCloseAllowsAnother)
{
    FileLogger logger;
    ASSERT_EQ(openPlain(logger), 0);
    EXPECT_EQ(openPlain(logger), TSL::eErrorCodeBusy);
    logger.close();
    EXPECT_FALSE(logger.isOpen());
    EXPECT_EQ(openPlain(logger), 0);
}

TEST_F(LoggerFile, BannersFrameTheLinesOfARun)
{
    {
        FileLogger logger;
        ASSERT_EQ(openPlain(logger), 0);
        logger.warning("one");
        // openPlain opened at kLevelInfo, so this more detailed level must not reach the file; the
        // expected lines below leave it out.
        logger.log(Logger::kLevelVerbose, "filtered");
        logger.close();
        logger.warning("after close");  // console only
    }
    const Records r = ReadRecords(path("app.0.last.log"));
    EXPECT_TRUE(r.clean);
    EXPECT_EQ(r.lines, (std::vector<std::string>{BeginBanner(), Warning("one"), kEndBanner}));
    EXPECT_EQ(FileNames(dir.path()), std::set<std::string>{"app.0.last.log"});
}

TEST_F(LoggerFile, DestructorClosesAnOpenLogger)
{
    {
        FileLogger logger;
        ASSERT_EQ(openPlain(logger), 0);
    }
    EXPECT_EQ(ReadRecords(path("app.0.last.log")).lines, (std::vector<std::string>{BeginBanner(), kEndBanner}));
}

TEST_F(LoggerFile, KeyTurnsOnRecordEncryptionReadableRecordByRecord)
{
    const unsigned char keyBytes[32] = {'k', 'e', 'y', '-', 'f', 'o', 'r', '-', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                        'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x'};
    struct Case {
        const unsigned char* key;
        int keyLength;
        bool encrypted;
    };
    // Encryption needs both a key pointer and a positive length: a null key with length 8 stays
    // plain, and so does a real key with length 0 or -1. A single byte is enough to turn it on.
    const Case cases[] = {
        {nullptr, 8, false}, {keyBytes, 0, false}, {keyBytes, -1, false},
        {keyBytes, 8, true}, {keyBytes, 1, true},  {keyBytes, 32, true},
    };
    for (const Case& c : cases) {
        const std::string file = path("app.0.last.log");
        // Without this, open would continue the previous case's file, and records made under
        // another key would come first.
        std::filesystem::remove(file);
        {
            FileLogger logger;
            ASSERT_EQ(logger.open("app", folder().c_str(), c.key, c.keyLength, 7, 0), 0);
            logger.warning("same");
            logger.warning("same");
            logger.warning("other");
        }
        const Bytes key = c.encrypted ? Bytes(c.key, c.key + c.keyLength) : Bytes{};
        const Records r = ReadRecords(file, key);
        EXPECT_TRUE(r.clean);
        EXPECT_EQ(r.lines, (std::vector<std::string>{BeginBanner(), Warning("same"), Warning("same"), Warning("other"),
                                                     kEndBanner}))
            << c.keyLength;
        ASSERT_EQ(r.raw.size(), 5u);
        // Each record stands alone: equal texts give equal bytes.
        EXPECT_EQ(r.raw[1], r.raw[2]);
        // The stored bytes must equal the plain record exactly when no encryption is expected, so
        // a key that was silently ignored fails here.
        EXPECT_EQ(r.raw[1] == PlainRecord(Warning("same")), !c.encrypted) << c.keyLength;
    }
}

TEST_F(LoggerFile, OpenContinuesTheFirstExistingSlot)
{
    // Two slots have a current file and slots 0 and 1 have none. The lowest existing one, 2, must
    // be continued: no new file may appear in slot 0, and slot 3 must stay untouched.
    WriteBytes(path("app.2.last.log"), PlainRecord("old two\n"));
    WriteBytes(path("app.3.last.log"), PlainRecord("old three\n"));
    {
        FileLogger logger;
        ASSERT_EQ(openPlain(logger), 0);
        logger.warning("new");
    }
    EXPECT_EQ(ReadRecords(path("app.2.last.log")).lines,
              (std::vector<std::string>{"old two\n", BeginBanner(), Warning("new"), kEndBanner}));
    EXPECT_EQ(ReadRecords(path("app.3.last.log")).lines, std::vector<std::string>{"old three\n"});
    EXPECT_EQ(FileNames(dir.path()), (std::set<std::string>{"app.2.last.log", "app.3.last.log"}));
}

TEST_F(LoggerFile, FolderWithoutSlashIsAPlainPrefix)
{
    FileLogger logger;
    ASSERT_EQ(logger.open("app", path("logs").c_str(), nullptr, 0, 7, 0), 0);
    EXPECT_EQ(FileNames(dir.path()), std::set<std::string>{"logsapp.0.last.log"});
}

TEST_F(LoggerFile, LineFillingTheRoomExactlyStaysAndOneByteMoreRotates)
{
    // With 0 extra bytes the line text ends exactly at the limit and stays; with 1 it must go to
    // the next slot. The int values convert to size_t without loss.
    for (const size_t extra : {0, 1}) {
        TempDir local("tsl-logger-fit");
        const std::string f = local.path() + "/";
        WriteBytes(f + "logger.conf", R"({"FILE_SIZE": 262144})");
        FileLogger logger;
        ASSERT_EQ(logger.open("app", f.c_str(), nullptr, 0, 7, 0), 0);
        const std::string current = f + "app.0.last.log";
        // Each round adds 4002 bytes and the loop ends with at most 6000 left, so between 1999 and
        // 6000 bytes remain. That keeps the last line longer than kLineOverhead and within the
        // 8190 bytes ReadRecords accepts.
        while (kMinFileSize - FileSize(current) > 6000)
            WarnWithLineLength(logger, 4000);
        const int64_t before = FileSize(current);
        WarnWithLineLength(logger, static_cast<size_t>(kMinFileSize - before) + extra, 'z');
        if (extra == 0) {
            // The limit is compared with the old size plus the text alone, so the two length bytes
            // of the last record may go past it. This is why size checks elsewhere allow limit +
            // 2.
            EXPECT_EQ(FileSize(current), kMinFileSize + 2);
            EXPECT_EQ(FileNames(local.path()), (std::set<std::string>{"logger.conf", "app.0.last.log"}));
        } else {
            EXPECT_EQ(FileSize(f + "app.0.log"), before);
            const Records next = ReadRecords(f + "app.1.last.log");
            ASSERT_EQ(next.lines.size(), 1u);
            EXPECT_EQ(next.lines[0].size(), static_cast<size_t>(kMinFileSize - before) + 1);
        }
    }
}

TEST_F(LoggerFile, RotationKeepsCountSlotsAndDropsTheOldest)
{
    writeConfig(R"({"FILE_COUNT": 3, "FILE_SIZE": 262144})");
    constexpr int kLines = 200;
    {
        FileLogger logger;
        ASSERT_EQ(openPlain(logger), 0);
        for (int i = 0; i < kLines; ++i) {
            char message[8000];
            // The message has 5 + 1 + 7990 = 7996 characters, which fits the buffer, and makes a
            // line of 8024 bytes. 32 such records fit in a file, so 200 lines fill six files and
            // put 8 lines in a seventh.
            snprintf(message, sizeof(message), "%05d %7990s", i, "");
            logger.warning("%s", message);
        }
    }
    const int current = CurrentSlot(dir.path(), "app");
    ASSERT_GE(current, 0);
    // Slots are reused in a circle, so the one after the current is the next to be overwritten and
    // holds the oldest lines. With current 0, slot 1 is the oldest and slot 2 the middle one.
    const int oldest = (current + 1) % 3;
    const int middle = (current + 2) % 3;
    EXPECT_EQ(FileNames(dir.path()),
              (std::set<std::string>{"logger.conf", "app." + std::to_string(oldest) + ".log",
                                     "app." + std::to_string(middle) + ".log",
                                     "app." + std::to_string(current) + ".last.log"}));

    // Oldest to newest, the files hold the last lines without a gap.
    std::vector<std::string> lines;
    for (const std::string& file : {"app." + std::to_string(oldest) + ".log", "app." + std::to_string(middle) + ".log",
                                    "app." + std::to_string(current) + ".last.log"}) {
        EXPECT_LE(FileSize(path(file)), kMinFileSize + 2) << file;
        const Records r = ReadRecords(path(file));
        EXPECT_TRUE(r.clean) << file;
        lines.insert(lines.end(), r.lines.begin(), r.lines.end());
    }
    ASSERT_EQ(lines.back(), kEndBanner);
    lines.pop_back();
    ASSERT_GT(lines.size(), 60u);  // more than two files' worth: the third is in use
    // The end banner has been removed and the begin banner went with the first, overwritten file,
    // so the count is of numbered lines only. With 72 kept lines the first must be number 128, and
    // each next one is higher by one.
    const int first = kLines - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(std::stoi(lines[i].substr(kLineOverhead - 1)), first + static_cast<int>(i)) << i;
}

// The level, file size limit and slot count that a logger opened at level 7 shows.
struct Observed {
    // The start values mean "not seen" and match no expected case, so a logger that stores nothing
    // or never rotates fails the comparison.
    int level = -1;
    int64_t finishedSize = 0;
    int slots = 0;
};

// Finds out the settings from the files alone. It needs a freshly opened logger writing plain
// records to slot 0 of dir under the name "app", and it leaves the folder full of filler lines.
Observed Observe(FileLogger& logger, const std::string& dir)
{
    Observed o;
    // Writes one line per level in rising order; the last one found in the file is the highest
    // level let through. Under level 7 the last is "level 7", and the text after its final space
    // gives 7.
    for (int level = 0; level <= 9; ++level)
        logger.log(level, "level %d", level);
    const Records first = ReadRecords(dir + "/app.0.last.log");
    for (const std::string& line : first.lines)
        if (line.find(" NR level ") != std::string::npos)
            o.level = std::stoi(line.substr(line.rfind(' ') + 1));

    // Full lines until the slots wrap around to 0.
    int previous = 0;
    // One line at a time, so that no slot change is missed. The upper bound ends the loop if the
    // slots never wrap.
    for (int lines = 0; lines < 10000 && o.slots == 0; ++lines) {
        WarnWithLineLength(logger, Logger::kMaxLineLength);
        const int slot = CurrentSlot(dir, "app");
        // The first move from 0 to 1 is the moment when "app.0.log" is finished and not yet
        // overwritten by a later round.
        if (slot == 1 && previous == 0)
            o.finishedSize = FileSize(dir + "/app.0.log");
        // The slot left just before the wrap is the highest one: going from 4 to 0 means 5 slots.
        if (slot == 0 && previous != 0)
            o.slots = previous + 1;
        previous = slot;
    }
    return o;
}

TEST_F(LoggerFile, ConfigValuesInRangeReplaceTheDefaults)
{
    struct Case {
        const char* text;  // null: no "logger.conf"
        int level;
        int fileSize;
        int slots;
    };
    // A value that is out of range or of the wrong type is ignored and the default stays: level 7
    // from open, 1048576 bytes, 5 slots. Text that is cut off, empty or not an object changes
    // nothing, even if it holds a valid level. The LOG_LEVEL 0 case still expects 5 slots, which
    // Observe counts by writing warnings, so warnings must be stored at level 0 too.
    const Case cases[] = {
        {nullptr, 7, 1048576, 5},
        {R"({"LOG_LEVEL": 9})", 7, 1048576, 5},
        {R"({"LOG_LEVEL": 8})", 8, 1048576, 5},
        {R"({"LOG_LEVEL": 0})", 0, 1048576, 5},
        {R"({"LOG_LEVEL": -1})", 7, 1048576, 5},
        {R"({"LOG_LEVEL": "3"})", 7, 1048576, 5},
        {R"({"LOG_LEVEL": 3.0})", 7, 1048576, 5},
        {R"({"FILE_SIZE": 262143})", 7, 1048576, 5},
        {R"({"FILE_SIZE": 262144})", 7, 262144, 5},
        {R"({"FILE_SIZE": 4294967296})", 7, 1048576, 5},
        {R"({"FILE_COUNT": 1})", 7, 1048576, 5},
        {R"({"FILE_COUNT": 2, "FILE_SIZE": 300000})", 7, 300000, 2},
        {R"({"LOG_LEVEL": 3, "FILE_COUNT": 3, "FILE_SIZE": 262144})", 3, 262144, 3},
        {R"({"LOG_LEVEL": 3, "FILE_COUNT": 3)", 7, 1048576, 5},
        {"", 7, 1048576, 5},
        {"[3]", 7, 1048576, 5},
    };
    for (const Case& c : cases) {
        TempDir local("tsl-logger-conf");
        if (c.text != nullptr)
            WriteBytes(local.file("logger.conf"), c.text);
        FileLogger logger;
        ASSERT_EQ(logger.open("app", (local.path() + "/").c_str(), nullptr, 0, 7, 0), 0);
        const Observed o = Observe(logger, local.path());
        const char* label = c.text != nullptr ? c.text : "(none)";
        EXPECT_EQ(o.level, c.level) << label;
        // Together with the next check this pins the limit from both sides: the finished file may
        // not exceed it by more than the length bytes, and one more longest line must not have
        // fitted.
        EXPECT_LE(o.finishedSize, c.fileSize + 2) << label;
        EXPECT_GT(o.finishedSize + Logger::kMaxLineLength + 2, c.fileSize) << label;
        EXPECT_EQ(o.slots, c.slots) << label;
    }
}

TEST_F(LoggerFile, ContinuedFileCountsTowardsTheLimit)
{
    // A continued file of 300,000 bytes: over a 262,144 limit, under the default.
    std::string old;
    // Each record takes 1002 bytes, so the loop ends after 300 of them with 300,600 bytes.
    while (old.size() < 300000)
        old += PlainRecord(std::string(999, 'o') + "\n");
    for (const bool lowered : {false, true}) {
        TempDir local("tsl-logger-cont");
        WriteBytes(local.file("app.0.last.log"), old);
        if (lowered)
            WriteBytes(local.file("logger.conf"), R"({"FILE_SIZE": 262144})");
        {
            FileLogger logger;
            ASSERT_EQ(logger.open("app", (local.path() + "/").c_str(), nullptr, 0, 7, 0), 0);
        }
        // Under the lowered limit even the begin banner finds no room, so the old file is finished
        // byte for byte unchanged and the run starts in slot 1. Under the default limit the run is
        // appended to it.
        if (lowered) {
            EXPECT_EQ(ReadBytes(local.file("app.0.log")), old);
            EXPECT_EQ(ReadRecords(local.file("app.1.last.log")).lines,
                      (std::vector<std::string>{BeginBanner(), kEndBanner}));
        } else {
            EXPECT_EQ(ReadBytes(local.file("app.0.last.log")),
                      old + PlainRecord(BeginBanner()) + PlainRecord(kEndBanner));
        }
    }
}

TEST_F(LoggerFile, CatPrintsRecordsUntilTheFirstFault)
{
    const std::string a = PlainRecord("alpha\n");
    const std::string b = PlainRecord("beta\n");
    const std::string longest = PlainRecord(std::string(8192, 'L'));
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        std::string printed;
    };
    // A file that ends inside a record is an I/O error, while an impossible length is an invalid
    // file; records before the fault are printed either way. b.substr(0, 4) keeps both length
    // bytes and "be", b.substr(0, 1) only half a length. 0x20 0x01 is 8193, one above the limit.
    // The zero length is built with a count because a string literal would end at its first zero
    // byte.
    const Case cases[] = {
        {"empty", "", 0, ""},
        {"two records", a + b, 0, "alpha\nbeta\n"},
        {"longest record", longest, 0, std::string(8192, 'L')},
        {"cut inside a text", a + b.substr(0, 4), TSL::eErrorCodeIO, "alpha\n"},
        {"cut inside a length", a + b.substr(0, 1), TSL::eErrorCodeIO, "alpha\n"},
        {"length zero", a + std::string(2, '\0') + "x", TSL::eErrorCodeInvalid, "alpha\n"},
        {"length above 8192", a + "\x20\x01" + std::string(8193, 'x'), TSL::eErrorCodeInvalid, "alpha\n"},
    };
    for (const Case& c : cases) {
        const std::string file = path("cat.log");
        WriteBytes(file, c.bytes);
        testing::internal::CaptureStdout();
        const int result = Logger::Cat(file.c_str(), nullptr, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
    EXPECT_EQ(Logger::Cat(path("missing.log").c_str(), nullptr, 0), TSL::eErrorCodeAccess);
}

TEST_F(LoggerFile, CatDecryptsWithTheKeyAndReadsAFileBeingWritten)
{
    const unsigned char key[8] = {'s', '3', 'c', 'r', '3', 't', '-', '8'};
    FileLogger logger;
    ASSERT_EQ(logger.open("app", folder().c_str(), key, sizeof(key), 7, 0), 0);
    logger.warning("first %d", 1);
    logger.error("second");
    const std::string file = path("app.0.last.log");
    // There is no end banner, because the logger is still open while Cat reads. Lines must
    // therefore be in the file as soon as the logging call returns.
    const std::string expected = BeginBanner() + Warning("first 1") + Line("E ER second\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(Logger::Cat(file.c_str(), key, sizeof(key)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    // A key longer than 32 bytes is cut to 32; only the first 8 are non-zero here.
    unsigned char longKey[40] = {};
    memcpy(longKey, key, sizeof(key));
    // This byte lies past the cut, so the first 32 bytes equal the zero-padded 8-byte key and the
    // output must be the same.
    longKey[35] = 'x';
    testing::internal::CaptureStdout();
    EXPECT_EQ(Logger::Cat(file.c_str(), longKey, sizeof(longKey)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    testing::internal::CaptureStdout();
    // The record lengths are not encrypted, so Cat gets through the file without a key and
    // succeeds, but the texts it prints are unreadable.
    EXPECT_EQ(Logger::Cat(file.c_str(), nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("second"), std::string::npos);
}

// The lines of slots 0, 1, ... in order, each file checked for clean framing.
std::vector<std::string> LinesOfSlots(const std::string& dir, const std::vector<std::string>& files)
{
    std::vector<std::string> lines;
    for (const std::string& f : files) {
        const Records r = ReadRecords(dir + "/" + f);
        EXPECT_TRUE(r.clean) << f;
        lines.insert(lines.end(), r.lines.begin(), r.lines.end());
    }
    return lines;
}

// "line <i>" padded to width characters.
std::string Numbered(int i, int width = 89)
{
    char message[2048];
    // "line ", three digits and a space make 9 characters, and the right-aligned word fills the
    // rest. With the default width the line is 89 + 28 = 117 bytes and its record 119. The result
    // has the full width only while i is below 1000 and the width below the buffer size.
    snprintf(message, sizeof(message), "line %03d %*s", i, width - 9, "padding");
    return message;
}

TEST_F(LoggerFile, ShortWriteIsCutBackAndTheLineGoesToTheNextSlot)
{
    constexpr rlim_t kFileLimit = 8192;
    constexpr int kLines = 240;  // about three files' worth
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_GE(saved.rlim_max, kFileLimit);
    // By default this signal ends the process. When it is ignored, a write that crosses the file
    // size limit is cut short and one that starts at the limit fails with an error, which is the
    // case the logger has to handle.
    const sighandler_t savedHandler = signal(SIGXFSZ, SIG_IGN);

    std::string errors;
    {
        FileLogger logger;
        ASSERT_EQ(openPlain(logger), 0);
        testing::internal::CaptureStderr();
        rlimit limited = saved;
        limited.rlim_cur = kFileLimit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        for (int i = 0; i < kLines; ++i)
            logger.warning("%s", Numbered(i).c_str());
        // Restored before the captured output is read and before the logger's destructor writes
        // the end banner, so the limit affects only the loop above.
        setrlimit(RLIMIT_FSIZE, &saved);
        errors = testing::internal::GetCapturedStderr();
    }
    signal(SIGXFSZ, savedHandler);

    const int last = CurrentSlot(dir.path(), "app");
    ASSERT_GE(last, 2);
    std::vector<std::string> files;
    for (int slot = 0; slot < last; ++slot) {
        files.push_back("app." + std::to_string(slot) + ".log");
        // A record that was cut short must have been removed again, so that LinesOfSlots below
        // finds clean framing in each file.
        EXPECT_LE(FileSize(path(files.back())), static_cast<int64_t>(kFileLimit));
    }
    files.push_back("app." + std::to_string(last) + ".last.log");

    // The files read in slot order must give each line once and in order: the line whose write
    // failed is repeated in the next slot, neither lost nor stored twice.
    std::vector<std::string> expected{BeginBanner()};
    for (int i = 0; i < kLines; ++i)
        expected.push_back(Warning(Numbered(i)));
    expected.push_back(kEndBanner);
    EXPECT_EQ(LinesOfSlots(dir.path(), files), expected);
    // Each move to another slot gives one error and one notice of recovery without loss, so both
    // counts equal the number of moves.
    EXPECT_EQ(Count(errors, "[E] "), static_cast<size_t>(last)) << errors;
    EXPECT_EQ(Count(errors, "again, 0 lines lost"), static_cast<size_t>(last)) << errors;
}

TEST_F(LoggerFile, FullDiskKeepsFramingReportsOnceAndResumes)
{
    // The mount point for a small tmpfs. Making "/" recursively private before mounting keeps the
    // tmpfs from showing up outside this thread's namespace.
    const std::string mountPoint = path("fs");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // Only this thread enters the new mount namespace; the logger writes from it alone.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace: " << strerror(errno);

    std::string errors;
    std::vector<std::string> firstFile;
    std::vector<std::string> secondFile;
    int stored = 0;
    {
        FileLogger logger;
        logger.setReopenIntervalMillis(0);  // retry on every line
        ASSERT_EQ(logger.open("app", (mountPoint + "/").c_str(), nullptr, 0, 7, 0), 0);
        testing::internal::CaptureStderr();
        // A record takes 1030 bytes, so 200 lines need about 206,000 bytes, more than three times
        // the 64 KiB there are. The disk runs full in slot 0, whose file is then finished as
        // "app.0.log".
        for (int i = 0; i < 200; ++i)
            logger.warning("%s", Numbered(i, 1000).c_str());
        const Records first = ReadRecords(mountPoint + "/app.0.log");
        EXPECT_TRUE(first.clean);
        firstFile = first.lines;
        // The begin banner is not one of the numbered lines.
        stored = static_cast<int>(firstFile.size()) - 1;
        // Gives the space back, which works only because the logger no longer holds this file
        // open; a deleted file keeps its blocks until it is closed.
        std::filesystem::remove(mountPoint + "/app.0.log");
        logger.warning("space again");
        logger.close();
        errors = testing::internal::GetCapturedStderr();
        const Records second = ReadRecords(mountPoint + "/app.1.last.log");
        EXPECT_TRUE(second.clean);
        // Results are copied out of the mount, because the files are gone once it is unmounted.
        // The unmount itself waits for the end of this scope, when the logger is closed.
        secondFile = second.lines;
    }
    umount(mountPoint.c_str());

    // 64 KiB hold about 63 such lines.
    ASSERT_GT(stored, 30);
    ASSERT_LT(stored, 100);
    std::vector<std::string> expected{BeginBanner()};
    for (int i = 0; i < stored; ++i)
        expected.push_back(Warning(Numbered(i, 1000)));
    EXPECT_EQ(firstFile, expected);
    // The many failed attempts in between must leave nothing in slot 1, neither whole lines nor
    // fragments.
    EXPECT_EQ(secondFile, (std::vector<std::string>{Warning("space again"), kEndBanner}));
    // However many lines fail in a row, the error is reported once. The number lost follows at
    // recovery: with 63 stored lines it is 137.
    EXPECT_EQ(Count(errors, "[E] "), 1u) << errors;
    EXPECT_NE(errors.find("No space left on device"), std::string::npos) << errors;
    EXPECT_NE(errors.find("again, " + std::to_string(200 - stored) + " lines lost"), std::string::npos) << errors;
}

TEST_F(LoggerFile, FailedWriteMovesToTheNextSlot)
{
    // Opening /dev/full works but each write to it fails with "No space left on device". As slot 0
    // already has a current file, open picks it, and the begin banner is the first write to fail.
    ASSERT_EQ(symlink("/dev/full", path("app.0.last.log").c_str()), 0);
    std::string errors;
    {
        FileLogger logger;
        // Capturing starts before open, because the failure already happens while open writes the
        // banner.
        testing::internal::CaptureStderr();
        ASSERT_EQ(openPlain(logger), 0);
        logger.warning("kept");
        logger.close();
        errors = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(ReadRecords(path("app.1.last.log")).lines,
              (std::vector<std::string>{BeginBanner(), Warning("kept"), kEndBanner}));
    struct stat st;
    // lstat looks at the link itself, which shows that the slot's entry was renamed and its target
    // left alone.
    ASSERT_EQ(lstat(path("app.0.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Count(errors, "[E] "), 1u) << errors;
    EXPECT_NE(errors.find("No space left on device"), std::string::npos) << errors;
    EXPECT_EQ(Count(errors, "again, 0 lines lost"), 1u) << errors;
}

TEST_F(LoggerFile, FailedRotationIsRetriedAtTheReopenInterval)
{
    struct Case {
        int64_t intervalMillis;
        bool resumes;
    };
    // With interval 0 each line tries again; with an hour no retry falls within the test.
    for (const Case c : {Case{0, true}, Case{3600 * 1000, false}}) {
        TempDir local("tsl-logger-rot");
        const std::string f = local.path() + "/";
        WriteBytes(f + "logger.conf", R"({"FILE_SIZE": 262144})");
        // A directory where the next slot's file should go cannot be opened for appending.
        WriteBytes(f + "app.0.last.log", "");
        // Open continues the first slot that has a current file. The empty file in slot 0 makes
        // sure it is that one, and not this directory, which bears the name of slot 1's file.
        ASSERT_EQ(mkdir((f + "app.1.last.log").c_str(), 0755), 0);
        std::string errors;
        FileLogger logger;
        logger.setReopenIntervalMillis(c.intervalMillis);
        ASSERT_EQ(logger.open("app", f.c_str(), nullptr, 0, 7, 0), 0);
        testing::internal::CaptureStderr();
        // The logger closes itself when it cannot open the next slot, and that ends the loop.
        while (logger.isOpen())
            WarnWithLineLength(logger, Logger::kMaxLineLength);
        for (int i = 0; i < 3; ++i)
            logger.warning("while failing %d", i);
        ASSERT_EQ(rmdir((f + "app.1.last.log").c_str()), 0);
        logger.warning("after");
        EXPECT_EQ(logger.isOpen(), c.resumes);
        errors = testing::internal::GetCapturedStderr();

        EXPECT_EQ(Count(errors, "[E] "), 1u) << errors;
        EXPECT_NE(errors.find("Is a directory"), std::string::npos) << errors;
        EXPECT_TRUE(ReadRecords(f + "app.0.log").clean);
        if (c.resumes) {
            EXPECT_EQ(ReadRecords(f + "app.1.last.log").lines, std::vector<std::string>{Warning("after")});
            // The line that caused the rotation and the three written while failing make 4.
            EXPECT_NE(errors.find("again, 4 lines lost"), std::string::npos) << errors;
        } else {
            // The retry is not due yet, so even with the obstacle gone nothing may be created.
            EXPECT_FALSE(std::filesystem::exists(f + "app.1.last.log"));
        }
    }
}

// The line whose rotation fails is dropped whole: neither stored nor echoed. The lines
// after it, with no file to go to, still reach the console.
TEST_F(LoggerFile, LineLostToAFailedRotationIsNotEchoedEither)
{
    TempDir local("tsl-logger-echo");
    const std::string f = local.path() + "/";
    WriteBytes(f + "logger.conf", R"({"FILE_SIZE": 262144})");
    WriteBytes(f + "app.0.last.log", "");
    ASSERT_EQ(mkdir((f + "app.1.last.log").c_str(), 0755), 0);
    FileLogger logger;
    logger.setReopenIntervalMillis(3600 * 1000);
    ASSERT_EQ(logger.open("app", f.c_str(), nullptr, 0, 7, Logger::kConsoleEcho), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int written = 0;
    while (logger.isOpen()) {
        WarnWithLineLength(logger, Logger::kMaxLineLength, 'y');
        // Also counts the last line, the one whose rotation fails, hence the written - 1 below.
        ++written;
    }
    logger.warning("no file now");
    const std::string echoed = testing::internal::GetCapturedStdout();
    // Only ends the capture; the error text is of no interest here.
    testing::internal::GetCapturedStderr();
    size_t longLines = 0;
    // Goes through the echoed output line by line and adds one for each line with a run of 20 'y'.
    // Searching for a run instead of comparing whole lines leaves open what else the console form
    // contains. A match found only in a later line lies past end and does not count.
    for (size_t start = 0, end; (end = echoed.find('\n', start)) != std::string::npos; start = end + 1)
        longLines += echoed.compare(start, end - start, "") != 0 &&
                     echoed.find(std::string(20, 'y'), start) < end;
    EXPECT_EQ(longLines, static_cast<size_t>(written - 1));
    EXPECT_EQ(Count(echoed, "no file now"), 1u);
}

TEST_F(LoggerFile, EightThreadsWriteWholeRecordsInTheirOwnOrder)
{
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 1000;
    // The 8000 records of up to 148 bytes come to just under 1.2 million bytes, between four and
    // five files. That forces several rotations yet stays far below 50 slots, so no line is
    // overwritten and all can be checked.
    writeConfig(R"({"FILE_COUNT": 50, "FILE_SIZE": 262144})");
    const unsigned char key[8] = {'t', 'h', 'r', 'e', 'a', 'd', 's', '!'};
    {
        FileLogger logger;
        ASSERT_EQ(logger.open("app", folder().c_str(), key, sizeof(key), 7, 0), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kLinesPerThread; ++i)
                    logger.warning("thread %d line %d %100s", t, i, "padding");
            });
        for (std::thread& th : threads)
            th.join();
    }
    const int last = CurrentSlot(dir.path(), "app");
    ASSERT_GE(last, 2);  // the run rotated while threads were writing
    // The next line number expected from each thread. Lines of different threads may mix freely,
    // but those of one thread must come in order, across file borders too.
    std::vector<int> next(kThreads, 0);
    for (int slot = 0; slot <= last; ++slot) {
        const std::string file = path("app." + std::to_string(slot) + (slot == last ? ".last.log" : ".log"));
        const Records r = ReadRecords(file, Bytes(key, key + sizeof(key)));
        EXPECT_TRUE(r.clean) << file;
        for (const std::string& line : r.lines) {
            int t = -1;
            int i = -1;
            // The offset skips the time, letter and tag, 27 characters. Banners have the same
            // layout, but their text does not match the pattern.
            if (sscanf(line.c_str() + kLineOverhead - 1, "thread %d line %d", &t, &i) != 2)
                continue;  // a banner
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(i, next[t]) << line;
            // "%100s" puts 93 spaces before the 7 letters of "padding". Comparing the whole line
            // shows that no other thread's text was mixed into it.
            ASSERT_EQ(line, Warning("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                    std::string(93, ' ') + "padding"));
            ++next[t];
        }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLinesPerThread));
}

TEST_F(LoggerFile, SharedInstanceEndsItsFileAtExitWhileAnotherThreadLogs)
{
    const std::string f = folder();
    fflush(nullptr);  // the child must not print the parent's buffered output again
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework, so both ways out end the process.
    // Failures are reported through the exit status, since assertions made here would not reach
    // the parent.
    if (child == 0) {
        Logger* logger = Logger::SharedInstance();
        if (logger->open("shared", f.c_str(), nullptr, 0, 7, 0) != 0)
            _exit(2);
        // The thread is detached and its loop never ends, so it is still logging while the process
        // exits.
        std::thread([logger] {
            for (int i = 0;; ++i)
                logger->warning("background %d", i);
        }).detach();
        for (int i = 0; i < 100; ++i)
            logger->warning("main %d", i);
        // exit, unlike _exit, runs exit handlers and static destructors, which is when the shared
        // instance has to end its file.
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, such as a crash during shutdown.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const Records r = ReadRecords(path("shared.0.last.log"));
    EXPECT_TRUE(r.clean);
    // The two banners and the 100 lines of the main thread are certain; how many background lines
    // join them is a matter of timing.
    ASSERT_GE(r.lines.size(), 102u);
    EXPECT_NE(r.lines.front().find("LOG BEGIN"), std::string::npos);
    // The end banner must be the very last record, so no background line may follow it. Only the
    // part after the time is compared, because the shared instance runs on the real clock.
    EXPECT_NE(r.lines.back().find(" N NR >>>>>>>>>> LOG END <<<<<<<<<<\n"), std::string::npos);
}

}  // namespace
