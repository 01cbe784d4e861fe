// What the receiver program writes: each video stream as received, its audio, each image as a file;
// file names cleaned of peer text; the written stream is what ffprobe reads back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "MediaFileWriter.h"
#include "ReceiverFixture.h"
#include "RunProgram.h"
#include "TempDir.h"

namespace {

using fixture::ReceiverTest;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which then fails the comparison with the expected content.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct NameCase {
    const char* peer;
    const char* clean;
};

class ReceiverOutputNames : public testing::TestWithParam<NameCase> {};

// Characters such as slashes, blanks and tabs become underscores, and leading dots and slashes
// leave nothing behind, so a name cannot climb out of the directory. If nothing remains, "stream"
// stands in. The 40 digits are cut to 32.
INSTANTIATE_TEST_SUITE_P(Names, ReceiverOutputNames,
                         testing::Values(NameCase{"SCREEN0", "SCREEN0"}, NameCase{"../../etc/passwd", "etc_passwd"},
                                         NameCase{"a b\tc", "a_b_c"}, NameCase{"", "stream"}, NameCase{"///", "stream"},
                                         NameCase{"0123456789012345678901234567890123456789",
                                                  "01234567890123456789012345678901"}));

TEST_P(ReceiverOutputNames, FileNamesCarryOnlyCleanedPeerText) {
    EXPECT_EQ(rcv::MediaFileWriter::CleanName(GetParam().peer), GetParam().clean);
}

class ReceiverOutput : public ReceiverTest {
protected:
    // Logs in, opens a screen stream named name with its two channels and a media channel.
    void openAll(const std::string& name) {
        // The order is fixed: login yields the client id and session key, the OpenStream reply
        // yields the stream id and nonces, and the channels need these to be accepted and to
        // encrypt.
        mLogin = logIn(mCmd);
        ASSERT_EQ(mLogin.result, 0);
        char b[1024];
        std::snprintf(b, sizeof b,
                      "{\"METHOD\":\"OpenStream\",\"ID\":2,\"PARAMS\":{\"TYPE\":1,\"NAME\":\"%s\",\"ENCRYPTION_TYPE\":1,"
                      "\"VIDEO_CODEC\":2,\"WIDTH\":64,\"HEIGHT\":64,\"AUDIO_CODEC\":1,\"SAMPLE_RATE\":48000,"
                      "\"NUM_OF_CHANNELS\":1,\"BITS_PER_CHANNEL\":16,\"FRAMES_PER_CHUNK\":4800,\"POSITION\":1,"
                      "\"VIDEO_NONCE\":1,\"AUDIO_NONCE\":2}}",
                      scripted::B64(name).c_str());
        mCmd.send(b);
        auto r = mCmd.waitForResponse(2, 2000);
        ASSERT_TRUE(r && r->HasMember("RESULT"));
        const auto& res = (*r)["RESULT"];
        mStream = res["STREAM_ID"].GetUint();
        ASSERT_TRUE(mVideo.open(mReceiver->port(), mSecrets, scripted::kVideo, mLogin.clientId, mStream));
        // Each direction has its own starting nonce. Sending begins at the one the receiver
        // returned, and receiving at 1, the VIDEO_NONCE this side put in its request. Audio and
        // media get no receiving cipher because the tests read nothing from them.
        mVideo.out = scripted::Cipher(mLogin.sessionKey, res["VIDEO_NONCE"].GetUint64());
        mVideo.in = scripted::Cipher(mLogin.sessionKey, 1);
        ASSERT_TRUE(mAudio.open(mReceiver->port(), mSecrets, scripted::kAudio, mLogin.clientId, mStream));
        mAudio.out = scripted::Cipher(mLogin.sessionKey, res["AUDIO_NONCE"].GetUint64());
        ASSERT_TRUE(mMedia.open(mReceiver->port(), mSecrets, scripted::kMedia, mLogin.clientId, 0xFFFFFFFE));
        mMedia.out = scripted::Cipher(mLogin.sessionKey, mLogin.receiverMediaNonce);
        // The 16-byte configuration repeats the request's values, codec 2 and 64 by 64, as
        // little-endian numbers. It goes out as type 1, ahead of any frame.
        scripted::Bytes config(16, 0);
        config[0] = 2;
        config[4] = 64;
        config[8] = 64;
        mVideo.send(1, 0x01, 0, config);
    }

    // Sends access units as frames in acknowledgement mode, waiting for each acknowledgement.
    void sendFrames(const std::vector<scripted::Bytes>& units) {
        uint32_t serial = 1;
        for (const auto& au : units) {
            // Flag 2 announces the serial, and flag 1 is added for the first unit: 3 for serial 1,
            // then 2. Timestamps go up in steps of 200.
            ASSERT_TRUE(mVideo.send(0, uint8_t((serial == 1 ? 1 : 0) | 2), serial * 200, au, true, serial));
            // The next unit waits for this acknowledgement, so when the loop ends no frame is
            // still on its way and the receiver may be stopped.
            auto ack = mVideo.next(2000);
            ASSERT_TRUE(ack);
            ++serial;
        }
    }

    scripted::Command mCmd;
    scripted::LoginResult mLogin;
    scripted::Data mVideo, mAudio, mMedia;
    uint32_t mStream = 0;
};

TEST_F(ReceiverOutput, WritesStreamsAsReceivedAndEachImageAsAFile) {
    TSL::Test::TempDir dir("rcv-out");
    std::vector<std::string> files;
    {
        // The receiver gets a bare pointer to the writer but lives in the fixture, beyond this
        // block. It is therefore stopped before the block ends, and the files are compared after
        // the writer is gone.
        rcv::MediaFileWriter writer(dir.path());
        rcv::Config c = fixture::BaseConfig();
        c.sink = &writer;
        startReceiver(c);
        openAll("../SCREEN 0");
        sendFrames({{0, 0, 0, 1, 9, 0x10}, {0, 0, 0, 1, 9, 0x30, 1, 2}});
        mAudio.send(0, 0x01, 5, scripted::Bytes(6, 0x41));
        mAudio.send(0, 0x01, 6, scripted::Bytes(4, 0x42));
        for (uint8_t format : {4, 1}) {
            // A 22-byte image header and 3 data bytes, all preset to 0xEE. The client id, stream
            // id, format and length are then filled in, while width and height keep the preset
            // value.
            scripted::Bytes img(22 + 3, 0xEE);
            img[0] = 1;
            scripted::Le(&img[1], mLogin.clientId, 4);
            scripted::Le(&img[5], mStream, 4);
            img[9] = format;
            scripted::Le(&img[18], 3, 4);
            mMedia.send(0, 0, 0, img);
        }
        // Images and audio are not acknowledged, so the test waits until two of each have been
        // recorded. Stopping earlier could cut off data still under way.
        ASSERT_TRUE(mReceiver->events().waitForCount(
            [](const rcv::Event& e) { return e.kind == rcv::EventKind::Image; }, 2, 2000));
        ASSERT_TRUE(mReceiver->events().waitForCount(
            [](const rcv::Event& e) { return e.kind == rcv::EventKind::AudioBlock; }, 2, 2000));
        mReceiver->stop();
        files = writer.files();
        EXPECT_EQ(writer.writeErrors(), 0);
    }
    const std::string base = dir.path() + "/stream-" + std::to_string(mStream) + "-SCREEN_0";
    // The length 14 = 6 + 8 is given because the literal holds zero bytes and would otherwise end
    // at the first one. The units follow each other with nothing added between them.
    EXPECT_EQ(Slurp(base + ".h264"), std::string("\0\0\0\1\x09\x10\0\0\0\1\x09\x30\1\2", 14));
    EXPECT_EQ(Slurp(base + ".pcm"), "AAAAAABBBB");
    // Format 4 is written as .jpg and format 1 as .bin. The running number counts images of both
    // formats, so the second file is 0002.
    const std::string jpg = dir.path() + "/image-0001-c" + std::to_string(mLogin.clientId) + "-s" + std::to_string(mStream) + ".jpg";
    EXPECT_EQ(Slurp(jpg), "\xEE\xEE\xEE");
    const std::string bin = dir.path() + "/image-0002-c" + std::to_string(mLogin.clientId) + "-s" + std::to_string(mStream) + ".bin";
    EXPECT_EQ(Slurp(bin), "\xEE\xEE\xEE");
    // One video file, one audio file and two images.
    EXPECT_EQ(files.size(), 4u);
    for (const auto& f : files) EXPECT_EQ(f.find(".."), std::string::npos) << f;
}

// Splits an Annex B stream at its access unit delimiters (00 00 00 01 09).
std::vector<scripted::Bytes> AccessUnits(const std::string& stream) {
    const std::string aud("\0\0\0\1\x09", 5);
    std::vector<scripted::Bytes> units;
    size_t at = stream.find(aud);
    while (at != std::string::npos) {
        // The search starts behind the current delimiter, or it would find the same one again. The
        // last unit finds no further delimiter and runs to the end. Bytes before the first
        // delimiter are dropped, and a stream without any gives no units.
        size_t next = stream.find(aud, at + aud.size());
        std::string unit = stream.substr(at, next == std::string::npos ? std::string::npos : next - at);
        units.emplace_back(unit.begin(), unit.end());
        at = next;
    }
    return units;
}

TEST_F(ReceiverOutput, FfprobeReadsBackTheFramesTheClientSent) {
    TSL::Test::TempDir dir("rcv-ffprobe");
    const std::string source = dir.file("source.h264");
    // The aud=insert filter puts a delimiter before each frame, which AccessUnits relies on to cut
    // the stream. The picture is 64 by 64 to match what openAll announces.
    if (TSL::Test::RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=64x64:rate=5", "-frames:v", "5", "-c:v", "libx264", "-bsf:v",
                               "h264_metadata=aud=insert", "-f", "h264", "-y", source}) != 0)
        GTEST_SKIP() << "ffmpeg with libx264 is not available (scripts/install-deps.sh installs it)";
    const auto units = AccessUnits(Slurp(source));
    ASSERT_EQ(units.size(), 5u);
    {
        rcv::MediaFileWriter writer(dir.path());
        rcv::Config c = fixture::BaseConfig();
        c.sink = &writer;
        startReceiver(c);
        openAll("SCREEN0");
        sendFrames(units);
        mReceiver->stop();
    }
    const std::string written = dir.path() + "/stream-" + std::to_string(mStream) + "-SCREEN0.h264";
    // Joining the five units again must give the source byte for byte, so the writer may neither
    // add nor drop anything.
    EXPECT_EQ(Slurp(written), Slurp(source));
    const std::string report = dir.file("probe.csv");
    ASSERT_EQ(TSL::Test::RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                     "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                                     "-o", report, written}),
              0);
    // The fields are codec, width, height and the number of frames ffprobe actually read. The 5
    // shows that all frames can be decoded from the written file.
    EXPECT_EQ(Slurp(report), "h264,64,64,5\n");
}

}  // namespace
