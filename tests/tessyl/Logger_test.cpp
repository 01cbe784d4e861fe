// Logger lines: format, level letters and tags, level filter, cutting, console echo and hex dumps.
#include "Logger.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using TSL::Logger;

// All 21 characters are fixed, so tests can compare whole lines and work out exact line lengths
// from it.
constexpr const char* kFixedTime = "20240102 03:04:05.678";

// A logger with a fixed clock whose written lines are kept instead of printed.
class RecordingLogger final : public Logger {
public:
    RecordingLogger() = default;

    std::vector<std::string> lines;

protected:
    // The time passed in is ignored, which makes each recorded line start with the same text.
    const char* getTimestampString(int64_t) override { return kFixedTime; }
    // The string is built from pointer and length, so exactly the bytes of the current line are
    // kept, with or without a line feed at the end.
    void consoleOutput() override { lines.emplace_back(lineText(), lineLength()); }
};

// A logger that prints as the shared one does, with the real clock.
class PlainLogger final : public Logger {
public:
    PlainLogger() = default;
};

std::string Line(const std::string& rest)
{
    // Only the time and one space are added; the caller supplies the level letter, the tag and,
    // where one is expected, the line feed.
    return std::string(kFixedTime) + " " + rest;
}

TEST(LoggerLine, EveryKindCarriesItsLetterAndTag)
{
    struct Case {
        const char* name;
        std::function<void(Logger&)> write;
        std::string expected;
    };
    // In each expected line the level letter comes first and the two-letter tag second. Level 0
    // has a space as its letter, so "  NR plain" is that letter, the separating space and the tag.
    // A level below 0 shows as "?", and op or state values without a name become UNKNOWN while
    // their message is still appended.
    const Case cases[] = {
        {"error", [](Logger& l) { l.error("bad %d", 1); }, Line("E ER bad 1\n")},
        {"warning", [](Logger& l) { l.warning("odd %s", "x"); }, Line("W WN odd x\n")},
        {"api", [](Logger& l) { l.api("open(%u)", 3u); }, Line("N CA open(3)\n")},
        {"callback", [](Logger& l) { l.callback("onX"); }, Line("N CB onX\n")},
        {"op", [](Logger& l) { l.op(Logger::kOpDisconnect); }, Line("N OP DISCONNECT\n")},
        {"op with message", [](Logger& l) { l.op(Logger::kOpDisconnect, "from %s", "tv"); },
         Line("N OP DISCONNECT from tv\n")},
        {"first op", [](Logger& l) { l.op(Logger::kOpNop); }, Line("N OP NOP\n")},
        {"last op", [](Logger& l) { l.op(Logger::kOpControlPanelExpand); }, Line("N OP CONTROL-PANEL-EXPAND\n")},
        {"op out of table", [](Logger& l) { l.op(static_cast<Logger::OP>(45)); }, Line("N OP UNKNOWN\n")},
        {"state", [](Logger& l) { l.state(Logger::kStateLoggedIn); }, Line("N ST LOGGED-IN\n")},
        {"state with message", [](Logger& l) { l.state(Logger::kStateDisconnected, "after %d ms", 30); },
         Line("N ST DISCONNECTED after 30 ms\n")},
        {"state out of table", [](Logger& l) { l.state(static_cast<Logger::State>(-1), "x"); },
         Line("N ST UNKNOWN x\n")},
        {"log at level 0", [](Logger& l) { l.log(0, "plain"); }, Line("  NR plain\n")},
        {"log below level 0", [](Logger& l) { l.log(-1, "odd"); }, Line("? NR odd\n")},
        {"percent in argument", [](Logger& l) { l.error("%s", "100%"); }, Line("E ER 100%\n")},
    };
    for (const Case& c : cases) {
        RecordingLogger logger;
        // Level 0 is the strictest setting, yet every case must still give a line: log is called
        // with levels 0 and -1 only, and the other kinds are not filtered.
        logger.setLevel(0);
        // Changing the level writes a line of its own, which would otherwise be counted with the
        // line under test.
        logger.lines.clear();
        c.write(logger);
        // The size has to be asserted because the next check reads element 0; a wrong count ends
        // the test and names the case.
        ASSERT_EQ(logger.lines.size(), 1u) << c.name;
        EXPECT_EQ(logger.lines[0], c.expected) << c.name;
    }
}

TEST(LoggerLine, LogIsFilteredByLevelAndOthersAreNot)
{
    struct Case {
        int loggerLevel;
        int lineLevel;
        bool written;
    };
    // A line is written when its level is not above the logger's: with the logger at 5, a line at
    // 5 passes and one at 6 is dropped.
    const Case cases[] = {
        {5, 7, false}, {5, 6, false}, {5, 5, true}, {5, 4, true}, {5, 0, true},
        {0, 0, true},  {0, 1, false}, {9, 9, true}, {9, 10, false}, {7, 8, false},
    };
    for (const Case& c : cases) {
        RecordingLogger logger;
        logger.setLevel(c.loggerLevel);
        logger.lines.clear();
        logger.log(c.lineLevel, "x");
        EXPECT_EQ(logger.lines.size(), c.written ? 1u : 0u) << c.loggerLevel << " " << c.lineLevel;
    }

    // The other kinds ignore the level, even the lowest.
    RecordingLogger logger;
    logger.setLevel(0);
    logger.lines.clear();
    logger.error("e");
    logger.warning("w");
    logger.api("a");
    logger.callback("c");
    logger.op(Logger::kOpPlay);
    logger.state(Logger::kStateStandby);
    // Six calls, one of each kind other than log, must give six lines.
    EXPECT_EQ(logger.lines.size(), 6u);
}

TEST(LoggerLine, NewLoggerFiltersAtWarning)
{
    RecordingLogger logger;
    // setLevel is not called here, so the filter is the one a new logger starts with, and there is
    // no level-change line to clear.
    logger.log(Logger::kLevelInfo, "info");
    logger.log(Logger::kLevelWarning, "warning");
    ASSERT_EQ(logger.lines.size(), 1u);
    EXPECT_EQ(logger.lines[0], Line("W NR warning\n"));
}

TEST(LoggerLine, SetLevelWritesTheChangeWithLetters)
{
    struct Case {
        int from;
        int to;
        std::string expected;
        int effective;
    };
    // Levels outside 0 to 9 are clamped: 12 becomes 9 with the letter V, and -3 becomes 0 with a
    // space. The change line has the letter W even when the new level is 0, where a log call at
    // warning level would be dropped.
    const Case cases[] = {
        {5, 7, Line("W CA LOG LEVEL: W => I\n"), 7},
        {7, 0, Line("W CA LOG LEVEL: I =>  \n"), 0},
        {0, 9, Line("W CA LOG LEVEL:   => V\n"), 9},
        {5, 12, Line("W CA LOG LEVEL: W => V\n"), 9},
        {5, -3, Line("W CA LOG LEVEL: W =>  \n"), 0},
    };
    for (const Case& c : cases) {
        RecordingLogger logger;
        // The starting level is set first so that the letter left of the arrow is known; the line
        // this writes is then cleared.
        logger.setLevel(c.from);
        logger.lines.clear();
        logger.setLevel(c.to);
        ASSERT_EQ(logger.lines.size(), 1u);
        EXPECT_EQ(logger.lines[0], c.expected);
        logger.lines.clear();
        // The pair of calls finds the exact threshold. After setLevel(12) the effective level is
        // 9, so "at" is logged at 9 and kept, while "above" is logged at 10 and dropped.
        logger.log(c.effective, "at");
        logger.log(c.effective + 1, "above");
        ASSERT_EQ(logger.lines.size(), 1u) << c.to;
        EXPECT_NE(logger.lines[0].find(" at\n"), std::string::npos);
    }
}

TEST(LoggerLine, LongLinesAreCutAt8190WithoutLineFeed)
{
    // "<time> I NR " takes 27 characters, the line feed one more.
    const size_t prefix = strlen(kFixedTime) + 6;
    struct Case {
        size_t messageLength;
        size_t lineLength;
        bool endsWithLineFeed;
    };
    // The first message has 8162 characters, and 27 + 8162 + 1 is exactly 8190. One more character
    // fills the line and leaves no room for the line feed. Of the 9000 characters only 8163
    // remain, and an empty message still gives 28 characters.
    const Case cases[] = {
        {8190 - prefix - 1, 8190, true},
        {8190 - prefix, 8190, false},
        {9000, 8190, false},
        {0, prefix + 1, true},
    };
    for (const Case& c : cases) {
        RecordingLogger logger;
        logger.setLevel(Logger::kLevelInfo);
        logger.lines.clear();
        const std::string message(c.messageLength, 'x');
        logger.log(Logger::kLevelInfo, "%s", message.c_str());
        ASSERT_EQ(logger.lines.size(), 1u);
        const std::string& line = logger.lines[0];
        EXPECT_EQ(line.size(), c.lineLength) << c.messageLength;
        EXPECT_EQ(line.back() == '\n', c.endsWithLineFeed) << c.messageLength;
        // Line("I NR ") is itself 27 characters long, so this shows that cutting takes from the
        // end and leaves the start whole.
        EXPECT_EQ(line.compare(0, prefix, Line("I NR ")), 0);
    }
}

TEST(LoggerLine, TimestampIsLocalTimeWithMilliseconds)
{
    PlainLogger logger;
    testing::internal::CaptureStdout();
    logger.warning("now");
    const std::string out = testing::internal::GetCapturedStdout();
    // "yyyymmdd hh:mm:ss.mmm": 'd' stands for any digit.
    const std::string shape = "dddddddd dd:dd:dd.ddd W WN now\n";
    // The loop below indexes the output by the length of the shape, so the sizes must match before
    // it runs.
    ASSERT_EQ(out.size(), shape.size()) << out;
    // The letter d appears in the shape only as a placeholder, so every other character must match
    // literally.
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(out[i])) != 0 : out[i] == shape[i])
            << out << " at " << i;
}

TEST(LoggerLine, ConsoleEchoFollowsItsFlag)
{
    PlainLogger echoing;
    // Google Test allows one stdout capture at a time, so each capture must be collected before
    // the next begins.
    testing::internal::CaptureStdout();
    echoing.log(Logger::kLevelWarning, "seen");
    echoing.log(Logger::kLevelInfo, "filtered");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" W NR seen\n"), std::string::npos);
    EXPECT_EQ(out.find("filtered"), std::string::npos);

    // Without a name no file is opened; the flags still switch the echo off.
    PlainLogger quiet;
    // Opening without a name still succeeds with 0, although isOpen then stays false.
    ASSERT_EQ(quiet.open(nullptr, nullptr, nullptr, 0, Logger::kLevelInfo, 0), 0);
    EXPECT_FALSE(quiet.isOpen());
    // The capture begins after open and ends after close, so close must print nothing either.
    testing::internal::CaptureStdout();
    quiet.error("unseen");
    quiet.close();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
}

TEST(LoggerHexDump, LinesShowOffsetsBytesAndCharacters)
{
    struct Case {
        const char* name;
        std::string bytes;
        int base;
        std::vector<std::string> expected;
    };
    // The character column starts at position 60: 12 for the offset part plus 16 bytes of 3
    // characters each. Four bytes end at 12 + 4 * 3 = 24, so 36 spaces fill the gap.
    const std::string pad24(60 - 24, ' ');
    // The heading gives base and length in decimal, so 0x12345 shows as 74565, while row offsets
    // are hexadecimal in two halves, 0001:2345. The dash and the gap in the character column
    // appear only when a ninth byte follows. Bytes 00 and 7F print as dots, and the explicit
    // length 4 keeps the leading zero byte in the string.
    const Case cases[] = {
        {"empty", "", 0, {"HEX DUMP: 0 0"}},
        {"one full run",
         "0123456789ABCDEF",
         0,
         {"HEX DUMP: 0 16", "[0000:0000] 30 31 32 33 34 35 36 37-38 39 41 42 43 44 45 46 |01234567 89ABCDEF|"}},
        {"twenty bytes",
         "0123456789ABCDEFabcd",
         0,
         {"HEX DUMP: 0 20", "[0000:0000] 30 31 32 33 34 35 36 37-38 39 41 42 43 44 45 46 |01234567 89ABCDEF|",
          "[0000:0010] 61 62 63 64 " + pad24 + "|abcd|"}},
        {"eight bytes take no dash",
         "01234567",
         0,
         {"HEX DUMP: 0 8", "[0000:0000] 30 31 32 33 34 35 36 37 " + std::string(60 - 36, ' ') + "|01234567|"}},
        {"nine bytes",
         "012345678",
         0,
         {"HEX DUMP: 0 9", "[0000:0000] 30 31 32 33 34 35 36 37-38 " + std::string(60 - 39, ' ') + "|01234567 8|"}},
        {"base splits into halves",
         std::string("\x00\x7f %", 4),
         0x12345,
         {"HEX DUMP: 74565 4", "[0001:2345] 00 7F 20 25 " + pad24 + "|.. %|"}},
    };
    for (const Case& c : cases) {
        RecordingLogger logger;
        logger.setLevel(Logger::kLevelInfo);
        logger.lines.clear();
        logger.hexDump(c.bytes.data(), static_cast<int>(c.bytes.size()), c.base);
        // Heading and rows arrive as separate lines, each with its own time, letter and tag; an
        // empty dump gives the heading alone.
        ASSERT_EQ(logger.lines.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(logger.lines[i], Line("I NR " + c.expected[i] + "\n")) << c.name << " line " << i;
    }
}

TEST(LoggerHexDump, IsFilteredLikeLog)
{
    RecordingLogger logger;
    logger.setLevel(Logger::kLevelWarning);
    logger.lines.clear();
    // Filtering covers the heading too, so nothing at all is recorded.
    logger.hexDump("abc", 3, 0);
    EXPECT_TRUE(logger.lines.empty());
}

// The logger's dump and the console dump of TSLCommon share the one process-wide mutex:
// while the logger writes its dump lines, another thread cannot take TSL::gHexDumpMutex.
TEST(LoggerHexDump, HoldsTheProcessWideHexDumpMutexForTheWholeDump)
{
    // consoleOutput runs once for each line in the middle of hexDump, which makes it the place to
    // test whether the mutex is held.
    class ProbingLogger final : public Logger {
    public:
        std::vector<bool> heldForOthers;

    protected:
        void consoleOutput() override
        {
            bool taken = false;
            // The attempt needs a different thread, because trying to lock a mutex the calling
            // thread already holds does not tell what others would see. Joining at once makes it
            // valid to read taken afterwards.
            std::thread([&] {
                taken = TSL::gHexDumpMutex.try_lock();
                // A successful attempt must be undone, or the mutex would stay locked after the
                // probing thread ends.
                if (taken)
                    TSL::gHexDumpMutex.unlock();
            }).join();
            heldForOthers.push_back(!taken);
        }
    } logger;
    logger.setLevel(Logger::kLevelInfo);
    // The level change also passed through consoleOutput and left an entry from outside the dump.
    logger.heldForOthers.clear();
    // Nineteen bytes fill one row of 16 and a second of 3.
    logger.hexDump("0123456789abcdefXYZ", 19, 0);
    EXPECT_EQ(logger.heldForOthers, std::vector<bool>(3, true));  // the heading and two rows
}

}  // namespace
