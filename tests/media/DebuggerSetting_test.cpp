// DebuggerSetting: "/tmp/debug.conf" texts to the dump queries, missing and broken files, limits and reloads.
#include "DebuggerSetting.h"

#include "RootPath.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A root prefix with a "tmp" folder for the settings file.
class DebugConfFixture : public testing::Test {
protected:
    // The prefix makes the settings path "/tmp/debug.conf" resolve inside the temporary folder, so
    // a file of that name on the host plays no part. The folder must exist first, since opening a
    // stream for writing creates no directories.
    void SetUp() override
    {
        std::filesystem::create_directories(root.path() + "/tmp");
        SetRootPrefix(root.path());
    }
    // The prefix outlives the fixture object, so it is cleared before the folder it points to is
    // removed.
    void TearDown() override { SetRootPrefix(""); }

    // Replaces the whole file. The temporary stream closes at the end of the statement, so a load
    // right after it sees the full text.
    void write(const std::string& text)
    {
        std::ofstream(root.path() + "/tmp/debug.conf", std::ios::binary | std::ios::trunc) << text;
    }

    TSL::Test::TempDir root{"tsl-media-debugconf"};
    DebuggerSetting settings;
};

// An entry counts only with an output path, Enable and Output together. The dump path is the two
// strings joined as they are: "/tmp/x-" and "e" give "/tmp/x-e".
TEST_F(DebugConfFixture, QueriesFollowTheFile)
{
    struct Case {
        const char* name;
        const char* text;
        bool encoded;
        const char* encodedPath;
        bool raw;
        int rawCount;
    } cases[] = {
        {"output path and enabled entry", R"({"OutputPath":"/tmp/","EncodedScreen":{"Enable":true,"Output":"enc.h264"}})",
         true, "/tmp/enc.h264", false, 0},
        {"no output path", R"({"EncodedScreen":{"Enable":true,"Output":"enc.h264"}})", false, "", false, 0},
        {"no Enable", R"({"OutputPath":"/tmp/","EncodedScreen":{"Output":"enc.h264"}})", false, "", false, 0},
        {"no Output", R"({"OutputPath":"/tmp/","EncodedScreen":{"Enable":true}})", false, "", false, 0},
        {"raw without Count", R"({"OutputPath":"/tmp/","RawScreen":{"Enable":true,"Output":"raw.nv12"}})", false, "",
         true, 10},
        {"raw with negative Count",
         R"({"OutputPath":"/tmp/","RawScreen":{"Enable":true,"Output":"raw.nv12","Count":-1}})", false, "", true, -1},
        {"no separator added", R"({"OutputPath":"/tmp/x-","EncodedScreen":{"Enable":true,"Output":"e"}})", true,
         "/tmp/x-e", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        // A new object for each case, because a reload keeps entries that the next text lacks.
        DebuggerSetting fresh;
        ASSERT_TRUE(fresh.Init());
        // The preset values show that a query answering false leaves its output arguments alone.
        std::string path = "untouched";
        EXPECT_EQ(fresh.IsDumpEncodedScreen(path), c.encoded);
        EXPECT_EQ(path, c.encoded ? c.encodedPath : "untouched");
        std::string rawPath = "untouched";
        int count = 12345;
        EXPECT_EQ(fresh.IsDumpRawScreen(rawPath, count), c.raw);
        // A missing Count gives 10, while -1 is handed on unchanged.
        EXPECT_EQ(count, c.raw ? c.rawCount : 12345);
        if (c.raw) {
            EXPECT_EQ(rawPath, "/tmp/raw.nv12");
        }
    }
}

// Each entry has its own Output name, so a query that reads another entry's settings returns the
// wrong path and fails the comparison.
TEST_F(DebugConfFixture, EveryEntryFeedsItsOwnQuery)
{
    write(R"({"Performance_Info_Display":true,"OutputPath":"/tmp/",
        "ThumbnailScreen":{"Enable":true,"Output":"t"},"EncodedScreen":{"Enable":true,"Output":"e"},
        "RawScreen":{"Enable":true,"Output":"r","Count":3},"AudioRecord":{"Enable":true,"Output":"a"},
        "VCAudioRecord":{"Enable":true,"Output":"vr"},"VCAudioPlayback":{"Enable":true,"Output":"vp"}})");
    ASSERT_TRUE(settings.Init());
    EXPECT_TRUE(settings.IsOutputPerforInfo());
    std::string t, e, r, a, vr, vp;
    int count = 0;
    EXPECT_TRUE(settings.IsDumpThumbnailScreen(t));
    EXPECT_TRUE(settings.IsDumpEncodedScreen(e));
    EXPECT_TRUE(settings.IsDumpRawScreen(r, count));
    EXPECT_TRUE(settings.IsDumpRecordAudio(a));
    EXPECT_TRUE(settings.IsDumpRecordVCAudio(vr));
    EXPECT_TRUE(settings.IsDumpPlaybackVCAudio(vp));
    EXPECT_EQ((std::vector<std::string>{t, e, r, a, vr, vp}),
              (std::vector<std::string>{"/tmp/t", "/tmp/e", "/tmp/r", "/tmp/a", "/tmp/vr", "/tmp/vp"}));
    EXPECT_EQ(count, 3);
}

// A missing file makes Init() fail, unlike an empty or broken one, which counts as loaded.
TEST_F(DebugConfFixture, MissingFileFailsInitAndLeavesEverythingOff)
{
    EXPECT_FALSE(settings.Init());
    EXPECT_FALSE(settings.IsInitial());
    EXPECT_FALSE(settings.IsLoaded());
    std::string path;
    EXPECT_FALSE(settings.IsDumpEncodedScreen(path));
    EXPECT_FALSE(settings.IsOutputPerforInfo());
}

TEST_F(DebugConfFixture, EmptyOrInvalidFileLoadsWithEverythingOff)
{
    // "[1,2]" is valid JSON but not an object; the last text breaks off after a comma. Both end
    // like the empty file: loaded, with nothing switched on.
    for (const char* text : {"", "{not json", "[1,2]", "{\"OutputPath\":\"/tmp/\","}) {
        SCOPED_TRACE(text);
        write(text);
        DebuggerSetting fresh;
        EXPECT_TRUE(fresh.Init());
        EXPECT_TRUE(fresh.IsLoaded());
        std::string path;
        EXPECT_FALSE(fresh.IsDumpEncodedScreen(path));
        EXPECT_FALSE(fresh.IsOutputPerforInfo());
    }
}

TEST_F(DebugConfFixture, InvalidFileKeepsWhatWasLoadedBefore)
{
    write(R"({"OutputPath":"/tmp/","EncodedScreen":{"Enable":true,"Output":"e"}})");
    ASSERT_TRUE(settings.Init());
    write("{broken");
    // Despite its name this reads the settings file again. It returns true for the broken text,
    // and the output path survives along with the entry, or the query below would fail.
    EXPECT_TRUE(settings.loadCertificate());
    std::string path;
    EXPECT_TRUE(settings.IsDumpEncodedScreen(path));
}

TEST_F(DebugConfFixture, OnlyTheFirst4095BytesAreRead)
{
    // The text ends inside an open string, so the padding letters belong to the value of Pad. It
    // must stay shorter than 4093 bytes, or the unsigned subtractions below would wrap.
    const std::string head = R"({"OutputPath":"/tmp/","EncodedScreen":{"Enable":true,"Output":"e"},"Pad":")";
    // The closing quote and brace sit exactly at bytes 4,096 and 4,097: cut off, so the
    // text is not JSON and nothing is taken from it.
    std::string text = head + std::string(4095 - head.size(), 'p') + "\"}";
    ASSERT_EQ(text.size(), 4097u);
    write(text);
    EXPECT_TRUE(settings.Init());
    std::string path;
    EXPECT_FALSE(settings.IsDumpEncodedScreen(path));

    // The same object ending within the limit is read.
    text = head + std::string(4093 - head.size(), 'p') + "\"}";
    ASSERT_EQ(text.size(), 4095u);
    write(text + std::string(905, ' '));  // 5,000 bytes in all; the tail is never read
    DebuggerSetting fresh;
    EXPECT_TRUE(fresh.Init());
    EXPECT_TRUE(fresh.IsDumpEncodedScreen(path));
}

// Reloading merges entry by entry: RawScreen is in the second file and is switched off,
// EncodedScreen is not and stays on with its path.
TEST_F(DebugConfFixture, ReloadKeepsEntriesTheNewFileLacks)
{
    write(R"({"OutputPath":"/tmp/","EncodedScreen":{"Enable":true,"Output":"e"},
        "RawScreen":{"Enable":true,"Output":"r","Count":5}})");
    ASSERT_TRUE(settings.Init());
    write(R"({"OutputPath":"/tmp/","RawScreen":{"Enable":false}})");
    ASSERT_TRUE(settings.loadCertificate());
    std::string path;
    int count = 0;
    EXPECT_TRUE(settings.IsDumpEncodedScreen(path));
    EXPECT_EQ(path, "/tmp/e");
    EXPECT_FALSE(settings.IsDumpRawScreen(path, count));
    // The top-level keys are read again every time, with their defaults.
    write(R"({"EncodedScreen":{"Enable":true,"Output":"e"}})");
    ASSERT_TRUE(settings.loadCertificate());
    // EncodedScreen is enabled in this file, but OutputPath is missing and falls back to its
    // default, so the path from the earlier loads no longer helps. A broken file, by contrast,
    // leaves it in place.
    EXPECT_FALSE(settings.IsDumpEncodedScreen(path));
    settings.Uninit();
    EXPECT_FALSE(settings.IsInitial());
}

}  // namespace
