// Result codes of the protocol library and the free helpers every class shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TSL {

// Every operation that can fail returns 0 or one of these negative codes.
enum ErrorCode : int {
    eErrorCodeSuccess = 0,
    eErrorCodeUnknown = -999,
    eErrorCodeInvalid = -998,
    eErrorCodeNotInitialized = -997,
    eErrorCodeNotImplemented = -996,
    eErrorCodeNotSupported = -995,
    eErrorCodeBusy = -994,
    eErrorCodeNoMem = -993,
    eErrorCodeTimeout = -992,
    eErrorCodeEof = -991,
    eErrorCodeCancel = -990,
    eErrorCodeTryAgain = -989,
    eErrorCodeIO = -988,
    eErrorCodeNotExist = -987,
    eErrorCodeExist = -986,
    eErrorCodeFault = -985,
    eErrorCodeAccess = -984,
    eErrorCodeInProgress = -983,
    eErrorCodeOverflow = -982,
    eErrorCodeUnderflow = -981,
    eErrorCodeNoBuffers = -980,
    eErrorCodeInterrupted = -979,
    eErrorCodeNoResources = -978,
    eErrorCodeOutOfRange = -977,
    eErrorCodeOutOfOrder = -976,
    eErrorCodeIsEmpty = -975,
    eErrorCodeIsFull = -974,
};

// Entry 0 names success, entry k (1..26) names code k - 1000: index with code + 1000.
extern const char* const ErrorCodeString[27];

// A session identifier whose 16 bytes are all 0xFF.
extern unsigned char kInvalidSessionId[16];

// The monotonic clock's reading in nanoseconds that the tick functions count from.
// It is taken at start-up, or earlier on the first tick that another translation
// unit's static initialiser reads, so the ticks never go backwards.
extern int64_t gTimeBase;

const char* GetErrorString(int code);

unsigned int GetVersion();  // 0x02090000, read as 2.9.0.0
int GetOSType();            // 3

// Monotonic time since gTimeBase; never decreases.
int64_t TickMillis();
int64_t TickMicros();
int64_t TickNanos();

// Wall clock since the Unix epoch; for protocol timestamps only.
int64_t TimeSinceEpochMillis();
int64_t TimeSinceEpochMicros();
int64_t TimeSinceEpochNanos();

std::string CurrentLocalDateString();      // "%F"
std::string CurrentLocalDateTimeString();  // "%F %T %Z"
std::string CurrentUTCDateTimeString();    // "%F %T %Z" in UTC

// Little-endian readers at any alignment.
uint16_t u16(const unsigned char* p);
uint32_t u32(const unsigned char* p);
uint64_t u64(const unsigned char* p);
float f32(const unsigned char* p);

// Only ' ' is trimmed; tabs and line ends stay.
std::string Trim(std::string s);
// Cuts trailing blanks in place and returns a pointer past the leading ones, which stay
// in the buffer: use the returned pointer, not s.
char* Trim(char* s);
char* TrimTail(char* s);
char* TrimHead(char* s);
std::vector<std::string> Split(const std::string& s, char sep);

// Console helper: prompts and reads one line. Not reentrant (one shared buffer).
std::string GetInput(const char* prompt);

// Offset of the first "\r\n" at or after start; -998 when len < 1, -987 when none.
int FindLineEndCrLf(const char* data, int len, int start);
// Offset of the first c at or after start; -998 when len < 1, -987 when none.
int FindFirstCharOffset(char c, const char* data, int len, int start);

// Fills len bytes from the operating system's random source (nothing when len <= 0).
void GenerateRandom(unsigned char* buf, int len);

// Console hex dump to standard output; dumps of different threads never interleave.
void HexDump(const char* data, int len, int base);

// Sum of big-endian 16-bit words (RFC 1071), neither folded nor complemented.
int CalcuateSum(const unsigned char* data, int len);
// RFC 1071 checksum with seed added to the sum; the low 16 bits are the checksum.
unsigned int CalculateChecksum(const unsigned char* data, int len, unsigned int seed);

// Media data records: each owns one payload array allocated with new[].
struct VideoData {
    unsigned char* data = nullptr;
    int size = 0;
};
struct AudioData {
    unsigned char* data = nullptr;
    int size = 0;
};
void releaseVideoData(VideoData** p);
void releaseAudioData(AudioData** p);

}  // namespace TSL
