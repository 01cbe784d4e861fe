// Result-code names, checksums, scanners, string helpers, byte readers and random bytes.
#include "TSLCommon.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

namespace TSL {
namespace {

// The cases sit on the edges of the named range: -999 and -974 are its ends, -1000 and -973 the
// first codes past them. Zero is named as well, while its neighbours 1 and -1 get the fallback
// text.
TEST(ErrorString, NamesEveryCodeAndOnlyThose)
{
    struct Case {
        int code;
        const char* name;
    };
    const Case cases[] = {
        {0, "eErrorCodeSuccess"},          {-999, "eErrorCodeUnknown"},
        {-998, "eErrorCodeInvalid"},       {-992, "eErrorCodeTimeout"},
        {-982, "eErrorCodeOverflow"},      {-974, "eErrorCodeIsFull"},
        {-1000, "UNKNOWN ERROR CODE"},     {-973, "UNKNOWN ERROR CODE"},
        {1, "UNKNOWN ERROR CODE"},         {-1, "UNKNOWN ERROR CODE"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(GetErrorString(c.code), c.name) << c.code;
}

TEST(ErrorString, TableIsIndexedByCodePlus1000)
{
    // A code finds its slot by adding 1000, so -999 reads entry 1 and -974 entry 26. An entry
    // inserted in the middle of the table would shift the names after it.
    for (int code = -999; code <= -974; ++code)
        EXPECT_EQ(GetErrorString(code), ErrorCodeString[code + 1000]);
}

TEST(Version, ReadsAs2900AndOsType3)
{
    EXPECT_EQ(GetVersion(), 0x02090000u);
    EXPECT_EQ(GetOSType(), 3);
}

TEST(InvalidSessionId, IsAllOnesBeforeMain)
{
    for (unsigned char byte : kInvalidSessionId)
        EXPECT_EQ(byte, 0xFF);
}

std::vector<unsigned char> Bytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> bytes;
    for (int v : values)
        bytes.push_back(static_cast<unsigned char>(v));
    return bytes;
}

// The checksum adds big-endian 16-bit words, folds carries back into the low end and complements
// the result. In the first case 0x0001 + 0xF203 + 0xF4F5 + 0xF6F7 = 0x2DDF0, folded 0xDDF0 + 2 =
// 0xDDF2, complemented 0x220D. In abc the lone last byte counts as a high byte: 0x6162 + 0x6300 =
// 0xC462, complemented 0x3B9D.
TEST(Checksum, KnownAnswers)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        unsigned int seed;
        unsigned int checksum;
    };
    const Case cases[] = {
        {"RFC 1071 example", Bytes({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), 0, 0x220D},
        {"odd length abc", Bytes({'a', 'b', 'c'}), 0, 0x3B9D},
        {"empty", {}, 0, 0xFFFF},
        {"odd byte is a high byte", Bytes({0x01}), 0, 0xFEFF},
        {"seed alone on empty input", {}, 0x0100, 0xFEFF},
        {"carry folds end-around", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, 0x0000},
    };
    for (const Case& c : cases) {
        const unsigned int value = CalculateChecksum(c.bytes.data(), static_cast<int>(c.bytes.size()), c.seed);
        EXPECT_EQ(value & 0xFFFF, c.checksum) << c.what;
        // The complement covers 32 bits, so the upper half comes back as ones, as in 0xFFFF220D. A
        // caller that wants the 16-bit checksum must mask or narrow the value.
        EXPECT_EQ(value >> 16, 0xFFFFu) << c.what;
    }
}

TEST(Checksum, SumOfAbcIsUnfolded)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    // This is the sum before the complement, in the form CalculateChecksum takes as its seed. A
    // length of zero or below adds nothing and yields 0.
    EXPECT_EQ(CalcuateSum(abc, 3), 0xC462);
    EXPECT_EQ(CalcuateSum(abc, 1), 0x6100);
    EXPECT_EQ(CalcuateSum(abc, 0), 0);
    EXPECT_EQ(CalcuateSum(abc, -4), 0);
}

TEST(Checksum, HeaderAndPayloadChainLikeOneBuffer)
{
    std::vector<unsigned char> all(301);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<unsigned char>(i * 37 + 11);
    // The header lengths are even because the sum works on pairs of bytes: after an odd split the
    // payload's first byte would count as a high byte, though in the whole buffer it is a low one.
    // The total of 301 leaves a lone last byte in both computations.
    for (int headerLength : {0, 2, 4, 8, 16}) {
        const unsigned int chained = CalculateChecksum(all.data() + headerLength,
                                                       static_cast<int>(all.size()) - headerLength,
                                                       CalcuateSum(all.data(), headerLength));
        EXPECT_EQ(chained, CalculateChecksum(all.data(), static_cast<int>(all.size()), 0)) << headerLength;
    }
}

TEST(ByteReaders, ReadLittleEndianAtAnyAlignment)
{
    const unsigned char storage[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(u16(storage + 1), 0x0201);
    EXPECT_EQ(u32(storage + 1), 0x04030201u);
    EXPECT_EQ(u64(storage + 1), 0x0807060504030201ull);
    const unsigned char one[] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_FLOAT_EQ(f32(one), 1.0f);
    const unsigned char high[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(u32(high), 0xFFFFFFFFu);
}

TEST(Strings, TrimRemovesOnlySpaces)
{
    EXPECT_EQ(Trim(std::string("\ta ")), "\ta");
    EXPECT_EQ(Trim(std::string("   ")), "");
    EXPECT_EQ(Trim(std::string(" a b ")), "a b");
    char text[] = "  x y \n  ";
    EXPECT_STREQ(Trim(text), "x y \n");
    char tail[] = "  z  ";
    EXPECT_STREQ(TrimTail(tail), "  z");
    char head[] = "  z  ";
    EXPECT_STREQ(TrimHead(head), "z  ");
}

// Emptiness is judged after trimming: " a, ,b " splits into " a", " " and "b ", and the middle
// piece trims to nothing and is dropped.
TEST(Strings, SplitKeepsNonEmptyTrimmedPieces)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {" a, ,b ", {"a", "b"}},
        {"", {}},
        {",,,", {}},
        {"one", {"one"}},
        {"x ,y,, z", {"x", "y", "z"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Split(c.text, ','), c.pieces) << c.text;
}

TEST(Scanners, FindLineEndAndChar)
{
    // Offsets are a 0, b 1, CR 2, LF 3, c 4, CR 5. A line end needs both bytes inside len, so {3,
    // 0} finds none although the CR is at 2, and the CR at 5 has no LF after it. Not found is
    // -987, an empty text -998.
    const char text[] = "ab\r\nc\r";
    struct Case {
        int len;
        int start;
        int expected;
    };
    const Case lineEnds[] = {{4, 0, 2}, {6, 3, -987}, {6, 4, -987}, {4, 4, -987}, {0, 0, -998}, {3, 0, -987}};
    for (const Case& c : lineEnds)
        EXPECT_EQ(FindLineEndCrLf(text, c.len, c.start), c.expected) << c.len << "/" << c.start;
    EXPECT_EQ(FindFirstCharOffset('c', text, 6, 0), 4);
    EXPECT_EQ(FindFirstCharOffset('a', text, 6, 1), -987);
    EXPECT_EQ(FindFirstCharOffset('a', text, 6, 6), -987);
    EXPECT_EQ(FindFirstCharOffset('a', text, 0, 0), -998);
}

TEST(Random, FillsExactlyTheAskedBytes)
{
    unsigned char buf[64];
    memset(buf, 0xA5, sizeof(buf));
    GenerateRandom(buf, 0);
    for (unsigned char byte : buf)
        ASSERT_EQ(byte, 0xA5);
    GenerateRandom(buf + 8, 32);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], 0xA5);
    for (int i = 40; i < 64; ++i)
        EXPECT_EQ(buf[i], 0xA5);
    // 32 random bytes repeating a 0xA5 pattern by chance is out of reach.
    EXPECT_NE(memcmp(buf + 8, buf + 40, 24), 0);
}

TEST(Random, TwoDrawsDiffer)
{
    unsigned char a[16], b[16];
    GenerateRandom(a, sizeof(a));
    GenerateRandom(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

// Puts the system's random sources back however the test ends.
struct RandomSourcesGuard {
    ~RandomSourcesGuard() { SetRandomSources(DefaultRandomSources()); }
};

// The error is a template argument so that each instance is a plain function whose address fits
// the entropy pointer; a lambda with a capture would not convert.
template <int Error>
long RefusedEntropy(void*, unsigned long, unsigned int)
{
    errno = Error;
    return -1;
}

// Where getrandom is missing or refused, the random file serves; without either the
// caller hears -988 and keeps no bytes it could take for random ones.
TEST(Random, FallsBackToTheRandomFileAndFailsCleanlyWithoutEither)
{
    RandomSourcesGuard guard;
    TSL::Test::TempDir dir;
    const std::string file = dir.file("random");
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string pattern(64, '\x5C');
    fwrite(pattern.data(), 1, pattern.size(), f);
    fclose(f);
    const std::string missing = dir.file("none");
    struct Case {
        const char* what;
        long (*entropy)(void*, unsigned long, unsigned int);
        const char* randomFile;
        int expected;
        unsigned char byte;  // every byte drawn; 0 for random ones
    } cases[] = {
        {"getrandom missing (ENOSYS)", RefusedEntropy<ENOSYS>, file.c_str(), 0, 0x5C},
        {"getrandom refused (EPERM)", RefusedEntropy<EPERM>, file.c_str(), 0, 0x5C},
        {"neither source", RefusedEntropy<ENOSYS>, missing.c_str(), -988, 0x00},
        {"a random file too short", RefusedEntropy<EPERM>, file.c_str(), -988, 0x00},
        {"getrandom itself", DefaultRandomSources().entropy, missing.c_str(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetRandomSources({c.entropy, c.randomFile});
        // The file holds 64 bytes, so it cannot serve 100. The call must then fail and leave the
        // whole buffer zeroed, including the part the file could have filled.
        const size_t length = std::strcmp(c.what, "a random file too short") == 0 ? 100 : 32;
        std::vector<unsigned char> buf(length, 0xA5);
        EXPECT_EQ(GenerateRandom(buf.data(), static_cast<int>(buf.size())), c.expected);
        // A byte of 0 has two meanings in the table: with a failure the buffer must be all zeros,
        // with success the content is random and can be checked only for no longer being the 0xA5
        // prefill.
        if (c.byte != 0 || c.expected != 0) {
            EXPECT_EQ(buf, std::vector<unsigned char>(length, c.byte));
        } else {
            EXPECT_NE(buf, std::vector<unsigned char>(length, 0xA5));
        }
    }
}

TEST(Clock, TicksNeverGoBackwards)
{
    int64_t last = TickNanos();
    for (int i = 0; i < 10000; ++i) {
        const int64_t now = TickNanos();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_GE(TickMillis(), 0);
    EXPECT_GT(gTimeBase, 0);
    // The bound is in milliseconds: a count of seconds since the epoch would be about a thousand
    // times too small to pass.
    EXPECT_GT(TimeSinceEpochMillis(), 1600000000000LL);
}

TEST(Dates, FormatsAsIsoDate)
{
    const std::string date = CurrentLocalDateString();
    ASSERT_EQ(date.size(), 10u);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
    const std::string utc = CurrentUTCDateTimeString();
    ASSERT_GT(utc.size(), 20u) << utc;  // "YYYY-MM-DD HH:MM:SS ZONE"
    EXPECT_EQ(utc[10], ' ');
    EXPECT_EQ(utc[13], ':');
}

// Captures what HexDump prints to standard output.
std::string CaptureHexDump(const std::string& bytes, int base)
{
    // Text already buffered must reach the real output before the descriptor is swapped, or it
    // would land in the capture.
    fflush(stdout);
    char path[] = "/tmp/hexdumpXXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    HexDump(bytes.data(), static_cast<int>(bytes.size()), base);
    // stdio may still hold the dump, so it is flushed while descriptor 1 points at the file.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char chunk[512];
    // Both descriptors share one file offset, which stands at the end after the dump, so reading
    // has to rewind first.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;)
        out.append(chunk, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

TEST(HexDump, PrintsRowsWithOffsetsCellsAndText)
{
    // Eighteen letters and a NUL make 19 bytes: a full row of 16 and a row of 3. The text column
    // starts at 60, because 12 characters of offset and 16 cells of 3 fill a whole row; a shorter
    // row is padded up to there.
    const std::string out = CaptureHexDump(std::string("ABCDEFGHIJKLMNOPQR") + '\0', 0);
    const std::string first =
        "[0000:0000] 41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50 |ABCDEFGH IJKLMNOP|\n";
    std::string second = "[0000:0010] 51 52 00 ";
    second.append(60 - second.size(), ' ');
    second += "|QR.|\n";
    EXPECT_EQ(out, "HEX DUMP:\n" + first + second);
}

TEST(HexDump, EightBytesHaveNoDashAndNoInnerSpace)
{
    // The offset prints as two 16-bit halves, so 0x12340 becomes 0001:2340. The dash belongs
    // between the eighth and ninth cells and needs a ninth byte to appear.
    const std::string out = CaptureHexDump("01234567", 0x12340);
    std::string row = "[0001:2340] 30 31 32 33 34 35 36 37 ";
    row.append(60 - row.size(), ' ');
    row += "|01234567|\n";
    EXPECT_EQ(out, "HEX DUMP:\n" + row);
}

TEST(HexDump, HighBytesPrintAsTwoDigitsAndDots)
{
    // Where plain char is signed, a byte such as 0x80 passed to the formatter unconverted would
    // print as FFFFFF80, so the exact two-digit cells are checked.
    const std::string out = CaptureHexDump("\x80\xFF", 0);
    EXPECT_NE(out.find("80 FF "), std::string::npos) << out;
    EXPECT_NE(out.find("|..|"), std::string::npos) << out;
}

TEST(MediaData, ReleaseFreesAndClears)
{
    auto* video = new VideoData;
    video->data = new unsigned char[16];
    releaseVideoData(&video);
    EXPECT_EQ(video, nullptr);
    releaseVideoData(&video);  // a null record is left alone
    auto* audio = new AudioData;
    releaseAudioData(&audio);
    EXPECT_EQ(audio, nullptr);
}

}  // namespace
}  // namespace TSL
