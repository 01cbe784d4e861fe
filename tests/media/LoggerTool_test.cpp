// LoggerTool: exact lines at both outputs, cutting at 1,023 characters, lines of many threads, the default sink, time texts.
#include "LoggerTool.h"

#include "CapturedLog.h"
#include "Logger.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using TSL::test::CapturedLog;

// Checks LoggerTool by comparing whole lines at its outputs. In most tests a CapturedLog is built
// before the first message and records the syslog copy, which ends in a newline, and the logger
// copy, which does not; its messages list holds the text without the tag. The default-sink test
// builds no CapturedLog, so its line goes through the shared logger and is read back from standard
// output. The time tests need neither.
TEST(LoggerTool, WritesTaggedLineToSyslogAtNoticeAndToTheLoggerAtLevel7)
{
    CapturedLog log;
    LoggerTool tool;
    tool.SetLogger("VideoDataListener");
    tool.SetLogMessage("x");
    tool.SetLogMessage("%d-%s", 42, "y");
    EXPECT_EQ(log.syslog.lines(), (std::vector<std::string>{"[VideoDataListener] x\n", "[VideoDataListener] 42-y\n"}));
    EXPECT_EQ(log.logger.lines(), (std::vector<std::string>{"[VideoDataListener] x", "[VideoDataListener] 42-y"}));
    EXPECT_EQ(log.lastSyslogPriority.load(), LOG_NOTICE);
    EXPECT_EQ(log.lastLoggerLevel.load(), TSL::Logger::kLevelInfo);
}

TEST(LoggerTool, UntaggedAndRetaggedLines)
{
    CapturedLog log;
    LoggerTool tool;
    // No tag is set yet, so the line keeps its brackets with nothing between them.
    tool.SetLogMessage("a");
    tool.SetLogger("First");
    tool.SetLogger("Second");
    tool.SetLogMessage("b");
    EXPECT_EQ(log.logger.lines(), (std::vector<std::string>{"[] a", "[Second] b"}));
}

TEST(LoggerTool, ReplacedSinkComesBackWhenTheNewOneGoes)
{
    CapturedLog outer;
    LoggerTool tool;
    tool.SetLogger("T");
    {
        // The inner capture takes over both outputs until its scope ends, and then the outer one
        // must receive lines again. The outer list holding just "[T] outer" also shows that the
        // inner line was not delivered twice.
        CapturedLog inner;
        tool.SetLogMessage("inner");
        EXPECT_EQ(inner.logger.lines(), std::vector<std::string>{"[T] inner"});
    }
    tool.SetLogMessage("outer");
    EXPECT_EQ(outer.logger.lines(), std::vector<std::string>{"[T] outer"});
}

TEST(LoggerTool, LongMessageIsCutTo1023CharactersAtBothOutputs)
{
    CapturedLog log;
    LoggerTool tool;
    tool.SetLogger("T");
    const std::string longText(2000, 'm');
    tool.SetLogMessage("%s", longText.c_str());
    // The limit applies to the formatted message and not to the tag: 2000 characters become 1023,
    // and "[T] " comes on top, giving 1027 at the logger and 1028 with the newline at syslog.
    const std::string cut(1023, 'm');
    EXPECT_EQ(log.syslog.lines(), std::vector<std::string>{"[T] " + cut + "\n"});
    EXPECT_EQ(log.logger.lines(), std::vector<std::string>{"[T] " + cut});
}

TEST(LoggerTool, LinesOfEightThreadsOnOneToolNeverMix)
{
    CapturedLog log;
    LoggerTool tool;
    tool.SetLogger("Mixed");
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&tool, t] {
            // One letter per thread, so a line that holds a second letter must have been mixed
            // from two writers.
            const std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                tool.SetLogMessage("%s", body.c_str());
                // The new tag equals the old one, so the expected prefix is the same whichever
                // thread gets in first.
                if (i == kLines / 2)
                    tool.SetLogger("Mixed");  // retagging races with the writers
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> lines = log.messages.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), 300u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
    }
    // "[Mixed] " fills indexes 0 to 7, so line[8] is the first letter of the body and tells which
    // thread wrote it.
    for (const std::string& line : log.syslog.lines())
        ASSERT_EQ(line, "[Mixed] " + std::string(300, line[8]) + "\n");
}

// Without a test sink the line reaches the protocol library's logger, which echoes it to
// standard output once its level lets level 7 through.
TEST(LoggerTool, DefaultSinkWritesThroughTheSharedLogger)
{
    TSL::Logger* logger = TSL::Logger::SharedInstance();
    logger->setLevel(TSL::Logger::kLevelInfo);
    LoggerTool tool;
    tool.SetLogger("VideoDataListener");
    testing::internal::CaptureStdout();
    tool.SetLogMessage("through the default sink");
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // The logger is shared by the whole process, so the level is raised again for the tests that
    // follow.
    logger->setLevel(TSL::Logger::kLevelWarning);
    EXPECT_NE(out.find("[VideoDataListener] through the default sink"), std::string::npos) << out;
}

TEST(LoggerTool, TimeTextsHaveDateTimeAndThreeDigitMilliseconds)
{
    // 45 ms must be padded to ".045". Date and hour are matched by shape alone, which keeps the
    // test independent of the time zone.
    const auto stamp = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(45);
    const std::string text = LoggerTool::FormatTime(stamp);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.045)"))) << text;
    const std::string now = LoggerTool::CurrentTimeStr();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << now;
}

}  // namespace
