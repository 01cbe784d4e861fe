// Result-code names, clocks, byte readers, string helpers, scanners, random bytes, checksums.
#include "TSLCommon.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace TSL {

// Supplies error names, clocks, little-endian readers, string and buffer helpers, random bytes,
// hex dumps, checksums and the release of media records. The tick functions subtract one monotonic
// reading, which TimeBase takes once and a static object requests at start-up. GenerateRandom asks
// a replaceable entropy function first and falls back to a random file. The console helpers share
// state: GetInput one buffer, HexDump one mutex.
const char* const ErrorCodeString[27] = {
    "eErrorCodeSuccess",       "eErrorCodeUnknown",       "eErrorCodeInvalid",
    "eErrorCodeNotInitialized", "eErrorCodeNotImplemented", "eErrorCodeNotSupported",
    "eErrorCodeBusy",          "eErrorCodeNoMem",         "eErrorCodeTimeout",
    "eErrorCodeEof",           "eErrorCodeCancel",        "eErrorCodeTryAgain",
    "eErrorCodeIO",            "eErrorCodeNotExist",      "eErrorCodeExist",
    "eErrorCodeFault",         "eErrorCodeAccess",        "eErrorCodeInProgress",
    "eErrorCodeOverflow",      "eErrorCodeUnderflow",     "eErrorCodeNoBuffers",
    "eErrorCodeInterrupted",   "eErrorCodeNoResources",   "eErrorCodeOutOfRange",
    "eErrorCodeOutOfOrder",    "eErrorCodeIsEmpty",       "eErrorCodeIsFull",
};

namespace {

constexpr unsigned int kLibraryVersion = 0x02090000;
constexpr int kOSType = 3;
constexpr int kInputBufferSize = 4096;

int64_t MonotonicNanos()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Function-local static: valid whichever translation unit asks first.
int64_t TimeBase()
{
    // The lambda runs once, even when several threads ask together, and mirrors the reading into
    // gTimeBase, so both hold the same value.
    static const int64_t base = [] {
        const int64_t now = MonotonicNanos();
        gTimeBase = now;
        return now;
    }();
    return base;
}

int64_t WallNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The re-entrant conversions fill a local tm, so concurrent callers don't overwrite each other.
// Text that doesn't fit the 64 bytes makes strftime return 0, which gives an empty string.
std::string FormatTime(const char* format, bool utc)
{
    const time_t now = time(nullptr);
    tm parts;
    if (utc)
        gmtime_r(&now, &parts);
    else
        localtime_r(&now, &parts);
    char text[64];
    const size_t n = strftime(text, sizeof(text), format, &parts);
    return std::string(text, n);
}

char gInputBuffer[kInputBufferSize];

struct StartUp {
    StartUp()
    {
        memset(kInvalidSessionId, 0xFF, sizeof(kInvalidSessionId));
        TimeBase();
    }
};

}  // namespace

unsigned char kInvalidSessionId[16];
// A constant initialiser is applied before any dynamic initialisation, so this 0 can't wipe a
// reading that TimeBase stored for an earlier static initialiser.
int64_t gTimeBase = 0;
static StartUp gStartUp;

const char* GetErrorString(int code)
{
    if (code == eErrorCodeSuccess)
        return ErrorCodeString[0];
    // The enum is contiguous from -999 to -974, so adding 1000 gives entries 1 to 26: -998 becomes
    // 2, eErrorCodeInvalid. Success has its own test because 0 + 1000 would lie outside the table.
    if (code >= eErrorCodeUnknown && code <= eErrorCodeIsFull)
        return ErrorCodeString[code + 1000];
    return "UNKNOWN ERROR CODE";
}

unsigned int GetVersion() { return kLibraryVersion; }
int GetOSType() { return kOSType; }

int64_t TickNanos() { return MonotonicNanos() - TimeBase(); }
int64_t TickMicros() { return TickNanos() / 1000; }
int64_t TickMillis() { return TickNanos() / 1000000; }

int64_t TimeSinceEpochNanos() { return WallNanos(); }
int64_t TimeSinceEpochMicros() { return WallNanos() / 1000; }
int64_t TimeSinceEpochMillis() { return WallNanos() / 1000000; }

std::string CurrentLocalDateString() { return FormatTime("%F", false); }
std::string CurrentLocalDateTimeString() { return FormatTime("%F %T %Z", false); }
std::string CurrentUTCDateTimeString() { return FormatTime("%F %T %Z", true); }

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t u32(const unsigned char* p)
{
    // Each byte is widened before its shift: as a promoted int, 0x80 or more moved left by 24
    // would not fit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t u64(const unsigned char* p)
{
    return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32;
}

float f32(const unsigned char* p)
{
    const uint32_t bits = u32(p);
    float value;
    // Copying the bits keeps to the aliasing rules, which a cast float pointer would break. Bytes
    // 00 00 80 3F give 1.0f.
    memcpy(&value, &bits, sizeof(value));
    return value;
}

std::string Trim(std::string s)
{
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

char* TrimTail(char* s)
{
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = '\0';
    return s;
}

char* TrimHead(char* s)
{
    while (*s == ' ')
        ++s;
    return s;
}

char* Trim(char* s) { return TrimHead(TrimTail(s)); }

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> pieces;
    const std::string text = Trim(s);
    size_t begin = 0;
    // Walks from separator to separator and drops pieces that are empty after trimming: "a,, b"
    // with ',' gives "a" and "b". When no separator is left, end becomes the text's size and begin
    // one more, which ends the loop.
    while (begin <= text.size()) {
        size_t end = text.find(sep, begin);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = Trim(text.substr(begin, end - begin));
        if (!piece.empty())
            pieces.push_back(std::move(piece));
        begin = end + 1;
    }
    return pieces;
}

std::string GetInput(const char* prompt)
{
    fputs(prompt, stdout);
    fflush(stdout);
    memset(gInputBuffer, 0, sizeof(gInputBuffer));
    // Reads at most 4094 characters; the rest of a longer line stays in stdin for the next call.
    // End of input before any character, or a read error, gives an empty string, the same as a
    // blank line.
    if (!fgets(gInputBuffer, kInputBufferSize - 1, stdin))
        return std::string();
    char* lineEnd = strchr(gInputBuffer, '\n');
    if (lineEnd)
        *lineEnd = '\0';
    return std::string(Trim(gInputBuffer));
}

int FindLineEndCrLf(const char* data, int len, int start)
{
    if (len < 1)
        return eErrorCodeInvalid;
    // The bound i + 1 < len keeps the second byte inside the data, so a '\r' in the last place is
    // no match.
    for (int i = start; i + 1 < len; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n')
            return i;
    }
    return eErrorCodeNotExist;
}

int FindFirstCharOffset(char c, const char* data, int len, int start)
{
    if (len < 1)
        return eErrorCodeInvalid;
    for (int i = start; i < len; ++i) {
        if (data[i] == c)
            return i;
    }
    return eErrorCodeNotExist;
}

namespace {

long KernelEntropy(void* buf, unsigned long len, unsigned int flags)
{
    return getrandom(buf, len, flags);
}

_RandomSources gRandomSources = {KernelEntropy, "/dev/urandom"};

// Fills len bytes from the random file; false when it cannot be opened or read.
bool ReadRandomFile(const char* path, unsigned char* buf, size_t len)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t filled = 0;
    while (filled < len) {
        const ssize_t n = read(fd, buf + filled, len - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    return filled == len;
}

}  // namespace

_RandomSources DefaultRandomSources()
{
    return {KernelEntropy, "/dev/urandom"};
}

void SetRandomSources(const _RandomSources& sources)
{
    // No lock guards the sources: set them while no other thread is in GenerateRandom.
    gRandomSources = sources;
}

int GenerateRandom(unsigned char* buf, int len)
{
    if (len <= 0)
        return eErrorCodeSuccess;
    // Protocol nonces key the log-in digest and the session key, so the bytes come
    // straight from the kernel's CSPRNG rather than from a seeded generator.
    const size_t wanted = static_cast<size_t>(len);
    size_t filled = 0;
    int error = 0;
    while (filled < wanted) {
        // The entropy function must follow getrandom's convention: a count, possibly short, or a
        // negative value with the cause in errno. A return of 0 is treated as an I/O error, since
        // retrying it could loop for ever.
        const long n = gRandomSources.entropy(buf + filled, wanted - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        filled += static_cast<size_t>(n);
    }
    if (filled == wanted)
        return eErrorCodeSuccess;
    // The fallback fills the whole buffer from its start, overwriting what the first source
    // delivered.
    if (ReadRandomFile(gRandomSources.randomFile, buf, wanted))
        return eErrorCodeSuccess;
    const int fileError = errno;
    // Clears any partial fill; unlike memset, explicit_bzero isn't dropped by the optimiser.
    explicit_bzero(buf, wanted);
    fprintf(stderr, "[E] GenerateRandom: no random source: getrandom: %s; %s: %s\n", strerror(error),
            gRandomSources.randomFile, strerror(fileError));
    fflush(stderr);
    return eErrorCodeIO;
}

std::mutex gHexDumpMutex;

void HexDump(const char* data, int len, int base)
{
    static constexpr int kRowBytes = 16;
    // The 12-character offset prefix and 16 cells of 3 characters make 60 columns; shorter rows
    // are padded to this width so that the text columns line up.
    static constexpr int kCellColumns = 60;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::lock_guard<std::mutex> lock(gHexDumpMutex);
    fputs("HEX DUMP:\n", stdout);
    fflush(stdout);
    for (int i = 0; i < len; i += kRowBytes) {
        const int rowLength = len - i < kRowBytes ? len - i : kRowBytes;
        const auto offset = static_cast<uint32_t>(i + base);
        char row[128];
        int n = snprintf(row, sizeof(row), "[%04X:%04X] ", offset >> 16, offset & 0xFFFF);
        for (int j = 0; j < rowLength; ++j) {
            const bool split = j == 7 && i + j != len - 1;
            n += snprintf(row + n, sizeof(row) - n, split ? "%02X-" : "%02X ", bytes[i + j]);
        }
        while (n < kCellColumns)
            row[n++] = ' ';
        row[n++] = '|';
        for (int j = 0; j < rowLength; ++j) {
            if (j == 8)
                row[n++] = ' ';
            const unsigned char c = bytes[i + j];
            row[n++] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
        }
        row[n++] = '|';
        row[n] = '\0';
        puts(row);
        fflush(stdout);
    }
}

int CalcuateSum(const unsigned char* data, int len)
{
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
    // An odd last byte counts as the high half of a word padded with zero: 01 02 03 gives 0x0102 +
    // 0x0300 = 0x0402.
    if (i < len)
        sum += static_cast<uint32_t>(data[i]) << 8;
    return static_cast<int>(sum);
}

unsigned int CalculateChecksum(const unsigned char* data, int len, unsigned int seed)
{
    uint32_t value = seed;
    if (len > 0)
        value += static_cast<uint32_t>(CalcuateSum(data, len));
    if (value > 0xFFFF) {
        // Folds the carries back into 16 bits. The addition can carry again: 0x1FFFF becomes
        // 0x10000, and the second step makes it 1. The complement then has its upper half set:
        // 0xFFFFFFFE, whose low 16 bits are 0xFFFE.
        value = (value >> 16) + (value & 0xFFFF);
        if (value > 0xFFFF)
            value = (value & 0xFFFF) + 1;
    }
    return ~value;
}

void releaseVideoData(VideoData** p)
{
    // Null and already released records are ignored; clearing the caller's pointer below makes a
    // second call do nothing.
    if (!p || !*p)
        return;
    delete[] (*p)->data;
    delete *p;
    *p = nullptr;
}

void releaseAudioData(AudioData** p)
{
    if (!p || !*p)
        return;
    delete[] (*p)->data;
    delete *p;
    *p = nullptr;
}

}  // namespace TSL
