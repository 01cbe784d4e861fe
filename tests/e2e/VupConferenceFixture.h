// A Vup conference session against the test receiver: the laptop's side of the USB gadget (uevents, the touch FIFO, the gadget's sound card and camera record) and checks of each conference path.
#pragma once

#include "H264Clip.h"
#include "VupDrive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VupE2e {

// Client states of the conference feature.
enum ConferenceState : int {
    kNoVcDevice = 9,
    kHaveVcDevice = 10,
    kVcConnectSuccess = 11,
    kInitialVirtualVcDevice = 13,
    kVirtualVcReady = 14,
};

constexpr int32_t kVcStream = 3;
constexpr int32_t kSpeakerStream = 4;
constexpr uint32_t kCodecH264 = 2;
constexpr int kGadgetCameraAndSound = 0;
// The sound card of the USB audio gadget, as the media stand-in names its capture file.
constexpr const char* kGadgetCard = "default:CARD=UAC1Gadget";
constexpr size_t kTouchReportBytes = 13;
constexpr uint32_t kKernelGroup = 1;  // the uevent multicast group Vup listens on
constexpr int kConferenceKey = 2;     // the LED daemon's `key` value that starts a conference
constexpr int32_t kStreamErrorCode = -988;  // what the receiver reports when a stream fails

// A user-space netlink sender of uevent datagrams (Vup takes them with UEVENT_ANY_SENDER).
class UeventSender final {
public:
    UeventSender() : mFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
    {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~UeventSender()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    UeventSender(const UeventSender&) = delete;
    UeventSender& operator=(const UeventSender&) = delete;

    bool ok() const { return mFd >= 0; }

    // The header, then each string with its terminating NUL, as the kernel sends them.
    bool send(const std::string& header, const std::vector<std::string>& strings)
    {
        std::string message = header;
        message.push_back('\0');
        for (const std::string& s : strings) {
            message += s;
            message.push_back('\0');
        }
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_groups = kKernelGroup;
        return ::sendto(mFd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(message.size());
    }

    // A u_audio event: its USB state, direction and status.
    bool audio(const std::string& event, const std::string& direction, const std::string& status)
    {
        return send("change@/devices/virtual/u_audio/uac1",
                    {"ACTION=change", "DEVPATH=/devices/virtual/u_audio/uac1", "SUBSYSTEM=u_audio",
                     "USB_STATE=" + event, "STREAM_DIRECTION=" + direction, status});
    }

    // A u_hid output report the laptop set, as hexadecimal numbers.
    bool hidReport(const std::string& hex)
    {
        return send("change@/devices/virtual/u_hid/hidg0",
                    {"ACTION=change", "DEVPATH=/devices/virtual/u_hid/hidg0", "SUBSYSTEM=devices",
                     "ACTION=SET_REPORT", "REPORT_DATA=" + hex, "SUBSYSTEM=u_hid"});
    }

private:
    int mFd;
};

// The width and height in a JPEG's first frame header, or 0x0.
inline std::pair<int, int> JpegSize(const std::vector<unsigned char>& jpeg)
{
    for (size_t i = 2; i + 8 < jpeg.size();) {
        if (jpeg[i] != 0xff)
            return {0, 0};
        const unsigned char marker = jpeg[i + 1];
        const size_t length = (size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        if (marker >= 0xc0 && marker <= 0xc2)
            return {(jpeg[i + 7] << 8) | jpeg[i + 8], (jpeg[i + 5] << 8) | jpeg[i + 6]};
        i += 2 + length;
    }
    return {0, 0};
}

inline std::vector<unsigned char> FileBytes(const std::string& path)
{
    std::vector<unsigned char> bytes;
    TSL::Test::ReadWholeFile(path, &bytes);
    return bytes;
}

inline bool Contains(const std::vector<unsigned char>& haystack, const std::vector<unsigned char>& needle)
{
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
                                  haystack.end();
}

class VupConferenceTest : public VupE2eTest {
protected:
    // Samples of the laptop's sound on the unit's speaker: a 16-bit counter, so order and
    // gaps show in what reaches the receiver.
    static constexpr size_t kRampSamples = 65536;

    void SetUp() override
    {
        VupE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!TSL::Test::H264ToolsAvailable())
            GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are needed";
        sender = std::make_unique<UeventSender>();
        if (!sender->ok())
            GTEST_SKIP() << "no netlink uevent socket: " << std::strerror(errno);
        {
            // Vup takes uevents only from the kernel unless told otherwise.
            std::ofstream conf(harness->root().file("etc/Vup/Vup.conf"), std::ios::app);
            conf << "UEVENT_ANY_SENDER=true\n";
        }
        // The black picture Vup's install puts beside the program.
        const std::string black =
            std::filesystem::path(TSL::Test::VupHarness::VupProgram()).parent_path() / "bkscreen720.jpg";
        blackPicture = FileBytes(black);
        ASSERT_FALSE(blackPicture.empty()) << "the black picture is not built: " << black;
        std::filesystem::create_directories(harness->root().file("usr/share/Vup"));
        ASSERT_TRUE(TSL::Test::WriteWholeFile(harness->root().file("usr/share/Vup/bkscreen720.jpg"), blackPicture));

        std::vector<unsigned char> ramp;
        for (size_t i = 0; i < kRampSamples; ++i) {
            ramp.push_back(static_cast<unsigned char>(i & 0xff));
            ramp.push_back(static_cast<unsigned char>(i >> 8));
        }
        ASSERT_TRUE(TSL::Test::WriteWholeFile(harness->work().file("ramp.pcm"), ramp));
        std::filesystem::create_directories(harness->work().file("ao"));
        harness->setMediaControl("sound", "feed * tone 440\nfeed " + std::string(kGadgetCard) + " file " +
                                              harness->work().file("ramp.pcm") + " loop\ncapture " +
                                              harness->work().file("ao") + "\n");

        TSL::Test::H264ClipSpec shape;
        shape.frames = 20;
        shape.keyInterval = 10;
        std::vector<unsigned char> clip;
        ASSERT_TRUE(TSL::Test::MakeH264Clip(harness->work().file("clip.h264"), shape));
        ASSERT_TRUE(TSL::Test::ReadWholeFile(harness->work().file("clip.h264"), &clip));
        units = TSL::Test::SplitAccessUnits(clip);
        ASSERT_EQ(units.size(), static_cast<size_t>(shape.frames));

        // The laptop's end of the touch device, open before Vup opens its own.
        hidReader = ::open(harness->root().file("dev/hidg0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(hidReader, 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        VupE2eTest::TearDown();
        if (hidReader >= 0)
            ::close(hidReader);
    }

    std::string gadgetFile(const std::string& name) const { return harness->work().file("gadget/" + name); }
    std::string microphoneCapture() const { return harness->work().file("ao/" + std::string(kGadgetCard) + ".pcm"); }

    bool sendKey(int key) { return SendSystemSignal(*harness, "key", key); }

    // The two conference streams once both run; they are the newest of their kind.
    struct Conference {
        uint32_t vc = 0;
        uint32_t speaker = 0;
    };
    Conference conferenceStarted(uint32_t notVc = 0, uint32_t notSpeaker = 0)
    {
        Conference c;
        const bool started = TSL::Test::WaitUntil(
            [&] {
                const auto vc = receiver->latestStream(kVcStream);
                const auto speaker = receiver->latestStream(kSpeakerStream);
                if (!vc || !speaker || vc->id == notVc || speaker->id == notSpeaker ||
                    vc->state != rcv::StreamState::Started || speaker->state != rcv::StreamState::Started)
                    return false;
                c = {vc->id, speaker->id};
                return true;
            },
            kDeadline);
        EXPECT_TRUE(started) << "the conference streams did not start; " << harness->vupLog();
        return c;
    }

    // The offer of camera, sound and speaker: the gadget comes up in mode 0 and both streams
    // start on their own (-M).
    Conference offerConference()
    {
        const size_t from = harness->states().size();
        EXPECT_EQ(receiver->sendVcAvailable(true, true, true), rcv::kOk);
        EXPECT_TRUE(harness->waitForStates({kInitialVirtualVcDevice, kHaveVcDevice}, kDeadline, from))
            << harness->vupLog();
        EXPECT_EQ(ReadWholeFile(gadgetFile("modes.txt")), std::to_string(kGadgetCameraAndSound) + "\n");
        const Conference c = conferenceStarted();
        EXPECT_TRUE(harness->waitForStates({kVcConnectSuccess, kVcConnectSuccess}, kDeadline, from))
            << harness->vupLog();
        return c;
    }

    // Camera, microphone and speaker, and the laptop's controls of them.
    void expectEveryPath(const Conference& c)
    {
        ASSERT_NO_FATAL_FAILURE(expectCameraPath(c.vc));
        ASSERT_NO_FATAL_FAILURE(expectMicrophonePath(c.vc));
        ASSERT_NO_FATAL_FAILURE(expectSpeakerPath(c.speaker));
        ASSERT_NO_FATAL_FAILURE(expectGadgetControls(c));
    }

    // Units and a JPEG still sent on the VC stream reach the camera byte for byte, and the
    // units decode.
    void expectCameraPath(uint32_t vc)
    {
        const size_t before = FileBytes(gadgetFile("camera.h264")).size();
        const size_t stills = stillCount();
        ASSERT_EQ(receiver->sendInputVideoConfig(vc, kCodecH264, 320, 240), rcv::kOk);
        std::vector<unsigned char> expected;
        uint64_t timestamp = 1000;
        for (const TSL::Test::AccessUnit& unit : units) {
            ASSERT_EQ(receiver->sendInputFrame(vc, timestamp += 33, unit.keyFrame, unit.data), rcv::kOk);
            expected.insert(expected.end(), unit.data.begin(), unit.data.end());
            // Paced by the gadget's consumer: its bounded queue drops the oldest picture
            // when the host reads slower than pictures come, as a busy machine's may.
            ASSERT_TRUE(TSL::Test::WaitUntil(
                [&] { return FileBytes(gadgetFile("camera.h264")).size() >= before + expected.size(); }, kDeadline))
                << "the camera stopped taking units; " << harness->vupLog();
        }
        const std::vector<unsigned char> still = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x4a, 0x46,
                                                  static_cast<unsigned char>(vc), 0xff, 0xd9};
        ASSERT_EQ(receiver->sendInputFrame(vc, timestamp += 33, true, still), rcv::kOk);

        std::vector<unsigned char> camera;
        const bool arrived = TSL::Test::WaitUntil(
            [&] {
                camera = FileBytes(gadgetFile("camera.h264"));
                return camera.size() >= before + expected.size() && stillCount() > stills;
            },
            kDeadline);
        ASSERT_TRUE(arrived) << "the camera got " << camera.size() - before << " of " << expected.size()
                             << " bytes; " << harness->vupLog();
        const std::vector<unsigned char> got(camera.begin() + static_cast<long>(before), camera.end());
        EXPECT_EQ(got, expected) << "the camera's units differ from those sent";
        const std::string part = harness->work().file("camera-part.h264");
        ASSERT_TRUE(TSL::Test::WriteWholeFile(part, got));
        EXPECT_EQ(TSL::Test::CountDecodedH264Frames(part), static_cast<int>(units.size()));
        EXPECT_EQ(latestStill(), still);
    }

    // The receiver's sound on the VC stream reaches the gadget's playback (the laptop's
    // microphone) in order, once the laptop records.
    void expectMicrophonePath(uint32_t vc)
    {
        constexpr size_t kBlockBytes = 1920;  // 20 ms of 48 kHz mono 16-bit sound
        // Sound sent before the laptop records is dropped: repeat the event and a probe block
        // until one comes through.
        uint8_t probeSeed = 0;
        std::vector<unsigned char> probe;
        const bool recording = TSL::Test::WaitUntil(
            [&] {
                if (Contains(FileBytes(microphoneCapture()), probe))
                    return true;
                sender->audio("SET_INTERFACE", "IN", "STREAM_STATE=ON");
                probe = Pattern(kBlockBytes, ++probeSeed, vc);
                receiver->sendInputAudio(vc, 0, probe);
                std::this_thread::sleep_for(50ms);
                return false;
            },
            kDeadline);
        ASSERT_TRUE(recording) << "no VC sound reached the gadget's playback; " << harness->vupLog();
        std::vector<unsigned char> expected;
        for (uint8_t block = 0; block < 5; ++block) {
            const std::vector<unsigned char> bytes = Pattern(kBlockBytes, static_cast<uint8_t>(0x80 + block), vc);
            ASSERT_EQ(receiver->sendInputAudio(vc, 2000 + block, bytes), rcv::kOk);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(TSL::Test::WaitUntil([&] { return Contains(FileBytes(microphoneCapture()), expected); }, kDeadline))
            << "the VC sound did not reach the gadget's playback whole and in order";
    }

    // The laptop's sound on the unit's speaker reaches the "Speaker" stream in capture order:
    // each block whole, and each later than the one before. Whole blocks may be missing:
    // the capture drops what a late reader misses, as the device's does.
    void expectSpeakerPath(uint32_t speaker)
    {
        ASSERT_TRUE(sender->audio("SET_INTERFACE", "OUT", "STREAM_STATE=ON"));
        constexpr size_t kBlocks = 5;
        ASSERT_TRUE(TSL::Test::WaitUntil([&] { return receiver->audioBlocks(speaker).size() >= kBlocks; }, kDeadline))
            << "no speaker sound reached the receiver; " << harness->vupLog();
        const auto sample = [](const rcv::Bytes& bytes, size_t i) { return unsigned(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
        constexpr unsigned kHalfRamp = kRampSamples / 2;
        std::optional<unsigned> last;
        size_t block = 0;
        for (const rcv::AudioBlock& b : receiver->audioBlocks(speaker)) {
            ASSERT_GE(b.data.size(), 2u);
            ASSERT_EQ(b.data.size() % 2, 0u);
            const unsigned first = sample(b.data, 0);
            if (last) {
                const unsigned ahead = (first - *last) & 0xffff;
                EXPECT_TRUE(ahead >= 1 && ahead < kHalfRamp) << "block " << block << " starts at sample " << first
                                                              << " after " << *last << ": out of order";
            }
            for (size_t i = 1; i < b.data.size() / 2; ++i) {
                ASSERT_EQ(sample(b.data, i), (sample(b.data, i - 1) + 1) & 0xffff)
                    << "block " << block << " is not whole at sample " << i;
            }
            last = sample(b.data, b.data.size() / 2 - 1);
            ++block;
        }
    }

    // The laptop's speaker volume and mute, and its conferencing application's microphone
    // mute, reach the receiver on the two streams.
    void expectGadgetControls(const Conference& c)
    {
        const auto heard = [&](uint32_t stream, const std::string& what, size_t from) {
            return receiver->events()
                .waitFor(
                    [&](const rcv::Event& e) {
                        return e.kind == rcv::EventKind::StreamState && e.streamId == stream && e.text == what;
                    },
                    kDeadlineMs, from)
                .has_value();
        };
        size_t from = receiver->events().size();
        ASSERT_TRUE(sender->audio("SET_VOLUME", "OUT", "VOLUME=40"));
        EXPECT_TRUE(heard(c.speaker, "volume 40", from)) << "no SetStreamVolume 40 on the speaker stream";
        from = receiver->events().size();
        ASSERT_TRUE(sender->audio("SET_MUTE", "OUT", "MUTE=1"));
        EXPECT_TRUE(heard(c.speaker, "muted", from)) << "the speaker stream was not muted";
        from = receiver->events().size();
        ASSERT_TRUE(sender->hidReport("03 04"));
        EXPECT_TRUE(heard(c.vc, "muted", from)) << "the VC stream was not muted";
    }

    // Bytes that tell blocks apart: seed and stream in every byte's pattern.
    static std::vector<unsigned char> Pattern(size_t size, uint8_t seed, uint32_t stream)
    {
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(seed * 31 + stream * 7 + i * 13);
        return bytes;
    }

    size_t stillCount() const
    {
        size_t count = 0;
        while (std::filesystem::exists(stillName(count + 1)))
            ++count;
        return count;
    }
    std::string stillName(size_t n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "still-%04zu.jpg", n);
        return gadgetFile(name);
    }
    std::vector<unsigned char> latestStill() const
    {
        const size_t n = stillCount();
        return n == 0 ? std::vector<unsigned char>{} : FileBytes(stillName(n));
    }

    // Touch reports the laptop read from the touch device so far.
    std::vector<unsigned char> readTouchReports(size_t atLeast)
    {
        std::vector<unsigned char> bytes;
        TSL::Test::WaitUntil(
            [&] {
                unsigned char buffer[256];
                ssize_t n;
                while ((n = ::read(hidReader, buffer, sizeof buffer)) > 0)
                    bytes.insert(bytes.end(), buffer, buffer + n);
                return bytes.size() >= atLeast;
            },
            kDeadline);
        return bytes;
    }

    std::unique_ptr<UeventSender> sender;
    std::vector<unsigned char> blackPicture;
    std::vector<TSL::Test::AccessUnit> units;
    int hidReader = -1;
};

}  // namespace VupE2e
