// MediaDump and the free helpers: opening once, binary and text writes, and dump paths that cannot be turned against other files.
#include "MediaDump.h"

#include "CapturedLog.h"
#include "MediaUtils.h"
#include "RootPath.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

// Tests MediaDump and the file and time helpers on real files in a temporary folder. The fixture
// sets that folder as the root prefix, so a path such as "/tmp/enc.h264" given to Open lands in
// the "tmp" folder below it, and the tests read the result back from there. A file under "etc"
// serves as the witness: whatever path or link a dump is given, its contents must stay "precious".
// Dumps are closed before their contents are read.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A root prefix with its own "tmp" folder, and a file outside it that dumps must never touch.
class DumpFixture : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(tmp());
        fs::create_directories(root.path() + "/etc");
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // a test starts.
        std::ofstream(victim()) << "precious";
        SetRootPrefix(root.path());
    }
    // The prefix is set through a free function and outlives the fixture, so it is cleared for
    // later tests.
    void TearDown() override { SetRootPrefix(""); }

    std::string tmp() const { return root.path() + "/tmp"; }
    std::string inTmp(const std::string& name) const { return tmp() + "/" + name; }
    std::string victim() const { return root.path() + "/etc/passwd"; }

    TSL::test::CapturedLog log;
    TSL::Test::TempDir root{"tsl-media-dump"};
};

TEST_F(DumpFixture, WritesBlocksInOrderIntoAFileOnlyTheOwnerReads)
{
    MediaDump dump;
    ASSERT_TRUE(dump.Init());
    ASSERT_TRUE(dump.Open("/tmp/enc.h264"));
    const unsigned char first[] = {0, 0, 0, 1, 0x67};
    // The cast picks the void form of Output. The char array below picks the char form, which
    // writes here because a new dump starts in binary mode.
    dump.Output(static_cast<const void*>(first), sizeof(first));
    char second[] = "tail";
    dump.Output(second, 4);
    dump.Close();
    // The length is given, 5 + 4 = 9, because the text begins with zero bytes and would otherwise
    // be taken as empty.
    EXPECT_EQ(ReadAll(inTmp("enc.h264")), std::string("\0\0\0\x01\x67tail", 9));
    struct stat st {};
    ASSERT_EQ(stat(inTmp("enc.h264").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DumpFixture, SecondOpenFailsAndTheFirstFileStaysInUse)
{
    MediaDump dump;
    ASSERT_TRUE(dump.Open("/tmp/first"));
    EXPECT_FALSE(dump.Open("/tmp/second"));
    dump.Output(static_cast<const void*>("abc"), 3);
    dump.Close();
    EXPECT_EQ(ReadAll(inTmp("first")), "abc");
    EXPECT_FALSE(fs::exists(inTmp("second")));
}

TEST_F(DumpFixture, TextModeTakesOnlyTextAndBinaryModeOnlyBytes)
{
    MediaDump dump;
    dump.SetFileType(false);
    ASSERT_TRUE(dump.Open("/tmp/stats.txt"));
    char bytes[] = "BIN";
    dump.Output(bytes, 3);  // the char form writes only in binary mode
    dump.OutputText("line 1\n");
    dump.Output(static_cast<const void*>("raw"), 3);  // the void form always writes
    dump.SetFileType(true);
    dump.OutputText("ignored");
    dump.Close();
    EXPECT_EQ(ReadAll(inTmp("stats.txt")), "line 1\nraw");
}

TEST_F(DumpFixture, WritesWithoutAnOpenFileDoNothing)
{
    MediaDump dump;
    EXPECT_FALSE(dump.Open(nullptr));
    dump.Output(static_cast<const void*>("x"), 1);
    dump.OutputText("x");
    dump.Close();
    EXPECT_FALSE(dump.IsOpen());
}

TEST_F(DumpFixture, RefusesPathsOutsideTheDumpFolderOrWithoutAPlainName)
{
    // Both folders really exist, so "/tmp/sub/x" is not turned down merely for a missing parent,
    // and "/tmp/folder" is a plain name that is already taken by a folder.
    fs::create_directories(inTmp("sub"));
    fs::create_directories(inTmp("folder"));
    const char* refused[] = {
        "/etc/passwd", "/tmp/../etc/passwd", "/tmp/sub/x", "/tmp/", "/tmp/.", "/tmp/..", "tmp/x", "x", "",
        "/tmp//x", "/userdata/x", "/tmp/folder",
    };
    for (const char* path : refused) {
        MediaDump dump;
        EXPECT_FALSE(dump.Open(path)) << path;
        EXPECT_FALSE(dump.IsOpen()) << path;
    }
    EXPECT_EQ(ReadAll(victim()), "precious");
    EXPECT_TRUE(fs::is_directory(inTmp("folder")));
    EXPECT_FALSE(fs::exists(inTmp("x")));
    // Twelve paths are tried and at least eleven must log this line, which leaves room for one to
    // fail with another message.
    EXPECT_GE(log.messages.count("Dump Path Refused"), std::size(refused) - 1);
}

TEST_F(DumpFixture, SymlinkInTheWayIsRefusedAndItsTargetUntouched)
{
    // The name itself is acceptable here, so the refusal has to come from what lies at that place.
    fs::create_symlink(victim(), inTmp("enc.h264"));
    MediaDump dump;
    EXPECT_FALSE(dump.Open("/tmp/enc.h264"));
    EXPECT_EQ(ReadAll(victim()), "precious");
    EXPECT_TRUE(fs::is_symlink(inTmp("enc.h264")));
    // A dangling link is refused too: following it would create a file elsewhere.
    fs::create_symlink(root.path() + "/etc/new", inTmp("dangling"));
    EXPECT_FALSE(dump.Open("/tmp/dangling"));
    EXPECT_FALSE(fs::exists(root.path() + "/etc/new"));
}

TEST_F(DumpFixture, ExistingRegularFileIsReplacedNotAppended)
{
    std::ofstream(inTmp("enc.h264")) << "old contents";
    // Starts with wider permissions, so 0600 at the end shows that they were tightened and not
    // just kept. "new" is also shorter than "old contents", so a leftover tail would show.
    chmod(inTmp("enc.h264").c_str(), 0644);
    MediaDump dump;
    ASSERT_TRUE(dump.Open("/tmp/enc.h264"));
    dump.Output(static_cast<const void*>("new"), 3);
    dump.Close();
    EXPECT_EQ(ReadAll(inTmp("enc.h264")), "new");
    struct stat st {};
    ASSERT_EQ(stat(inTmp("enc.h264").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DumpFixture, UnopenableFileGivesFalseAndALine)
{
    fs::remove_all(tmp());  // no dump folder at all
    MediaDump dump;
    EXPECT_FALSE(dump.Open("/tmp/enc.h264"));
    EXPECT_FALSE(dump.IsOpen());
    // The line names the path as the caller gave it, without the root prefix.
    EXPECT_EQ(log.messages.count("Fail to Open Dump /tmp/enc.h264"), 1u);
    dump.Output(static_cast<const void*>("x"), 1);  // does nothing
}

TEST_F(DumpFixture, InitChecksTheNameGiven)
{
    MediaDump unnamed;
    EXPECT_TRUE(unnamed.Init());
    EXPECT_TRUE(unnamed.IsInitial());
    // The constructor's name is checked by Init as a full path on disk, so it includes the root
    // here, unlike the paths given to Open.
    MediaDump present(victim().c_str());
    EXPECT_TRUE(present.Init());
    MediaDump missing((root.path() + "/nothing").c_str());
    EXPECT_FALSE(missing.Init());
    EXPECT_FALSE(missing.IsInitial());
}

TEST_F(DumpFixture, IsFileExistForFileFolderAndMissingPath)
{
    EXPECT_TRUE(IsFileExist(victim().c_str()));
    EXPECT_TRUE(IsFileExist(tmp().c_str()));
    EXPECT_FALSE(IsFileExist((root.path() + "/missing").c_str()));
    EXPECT_FALSE(IsFileExist(nullptr));
}

TEST(MediaUtils, DateTimeIsClockTimeWithThreeDigitMilliseconds)
{
    const std::string text = GetDateTime();
    // The tens digit of the seconds may be 6, which lets a leap second through.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-6]\d\.\d{3})"))) << text;
    const int64_t before = GetCurTimestamp();
    EXPECT_GT(before, 1600000000000LL);  // milliseconds, not seconds
    EXPECT_LE(before, GetCurTimestamp());
}

}  // namespace
