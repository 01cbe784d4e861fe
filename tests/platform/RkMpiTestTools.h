// Helpers of the stand-in's tests: a fixture that resets the layer, programs run with their output in a file, NV12 frames.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rk_mpi_standin.h"
#include "rk_mpi_testctl.h"

extern char** environ;

namespace RkMpiTestTools {

// Hang guard of every wait in these tests: far beyond what any step needs.
constexpr int kHangGuardMs = 10000;

// Every test starts and ends with a layer as loaded.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { RkMpiTest::Reset(); }
    void TearDown() override { RkMpiTest::Reset(); }
};

// Runs argv (looked up in PATH, no shell) with standard output and error both written to
// outputPath. The exit status, or -1 when it did not start or exit normally.
inline int RunWithOutput(const std::vector<std::string>& argv, const std::string& outputPath) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::string text = ReadText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline bool HaveProgram(const char* name) {
    return RunWithOutput({name, "-version"}, "/dev/null") == 0;
}

// Sets up and enables VI device 0, pipe 0, channel 0 at width x height.
inline void EnableVideoInput(uint32_t width, uint32_t height, uint32_t depth = 2) {
    VI_DEV_ATTR_S dev{};
    ASSERT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_VI_EnableDev(0), RK_SUCCESS);
    VI_CHN_ATTR_S chn{};
    chn.width = width;
    chn.height = height;
    chn.pixelFormat = RK_FMT_YUV420SP;
    chn.depth = depth;
    ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 0, &chn), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_VI_EnableChn(0, 0), RK_SUCCESS);
}

// The channel attributes the H.264 engine builds: profile by rate, CBR with gop 2048.
inline VENC_CHN_ATTR_S EncoderAttr(uint32_t width, uint32_t height, uint32_t profile, uint32_t fps,
                                   uint32_t bitRate) {
    VENC_CHN_ATTR_S attr{};
    attr.encAttr.codecType = RK_VIDEO_ID_AVC;
    attr.encAttr.profile = profile;
    attr.encAttr.picWidth = attr.encAttr.virWidth = width;
    attr.encAttr.picHeight = attr.encAttr.virHeight = height;
    attr.encAttr.streamBufCount = 10;
    attr.encAttr.h264.level = 4;
    attr.rcAttr.rcMode = VENC_RC_MODE_H264CBR;
    attr.rcAttr.h264Cbr.gop = 2048;
    attr.rcAttr.h264Cbr.srcFrameRateNum = attr.rcAttr.h264Cbr.dstFrameRateNum = fps;
    attr.rcAttr.h264Cbr.srcFrameRateDen = attr.rcAttr.h264Cbr.dstFrameRateDen = 1;
    attr.rcAttr.h264Cbr.bitRate = bitRate;
    return attr;
}

// A sound device's attributes as the engines set them: 16-bit, frameCount 4.
inline AIO_ATTR_S SoundAttr(const char* card, uint32_t samplesPerFrame, int32_t soundMode, uint32_t chnCount) {
    AIO_ATTR_S attr{};
    attr.soundCard.channels = 1;
    attr.soundCard.sampleRate = 48000;
    attr.soundCard.bitWidth = AUDIO_BIT_WIDTH_16;
    attr.sampleRate = 48000;
    attr.bitWidth = AUDIO_BIT_WIDTH_16;
    attr.soundMode = soundMode;
    attr.frameCount = 4;
    attr.samplesPerFrame = samplesPerFrame;
    attr.chnCount = chnCount;
    snprintf(attr.cardName, sizeof attr.cardName, "%s", card);
    return attr;
}

}  // namespace RkMpiTestTools
