// KF's media bridge: the stream manager's requests onto the source, deliveries to the current stream, thumbnails with a busy client, channel resets and the camera road.
#include "CentralStore.h"
#include "DebuggerSetting.h"
#include "KFMediaFixture.h"

#include <chrono>
#include <future>
#include <thread>

namespace TSL::test {
namespace {

using std::chrono::seconds;

constexpr int kNotExist = -987;

class KFMediaTest : public MediaTest {
protected:
    // Streams outlive the KF that points at them.
    MediaStream screen{5, kStreamTypeScreenOutput};
    MediaStream remote{6, kStreamTypeRemoteViewInput};
    MediaStream vc{7, kStreamTypeVideoConferenceInput};
    MediaStream speaker{8, kStreamTypeSpeakerOutput};
    MediaKF kf;
    MediaClient* client = nullptr;

    void SetUp() override
    {
        MediaTest::SetUp();
        if (withRecycler) {
            // init starts the recycler, which deletes a released client at once.
            ASSERT_EQ(0, CentralStore::SharedInstance()->set("DEVICE_FINDER_BROADCAST_OPEN", false, true));
            ASSERT_EQ(kf.init(), 0);
        }
        client = kf.addClient("10.0.0.2");
        ASSERT_NE(client, nullptr);
    }
    bool withRecycler = false;
    void openAll()
    {
        for (MediaStream* s : {&screen, &remote, &vc, &speaker}) {
            kf.openStream(client, s);
        }
    }
    StreamManager::Delegate* delegate() { return kf.asStreamManagerDelegate(); }
};

TEST_F(KFMediaTest, DelegateReachesTheSourceForTheScreenStreamOnly)
{
    openAll();
    struct Case {
        unsigned int sid;
        int start, resume, unmute;  // answers
        bool reaches;               // the source sees the request
    };
    const Case cases[] = {
        {5, 0, 0, 0, true},                        // screen
        {6, 0, 0, 0, false},                       // remote view
        {7, 0, kNotExist, kNotExist, false},       // conference input
        {8, 0, kNotExist, kNotExist, false},       // speaker
        {99, kNotExist, kNotExist, kNotExist, false},  // never opened
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid);
        const size_t before = kf.sources.lines().size();
        EXPECT_EQ(delegate()->startStream(nullptr, c.sid), c.start);
        EXPECT_EQ(delegate()->resumeStream(nullptr, c.sid), c.resume);
        EXPECT_EQ(delegate()->unmuteStream(nullptr, c.sid), c.unmute);
        delegate()->stopStream(nullptr, c.sid);
        delegate()->pauseStream(nullptr, c.sid);
        delegate()->muteStream(nullptr, c.sid);
        delegate()->closeStream(nullptr, c.sid);
        const auto all = kf.sources.lines();
        const std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
        const std::string id = std::to_string(c.sid);
        if (c.reaches) {
            // Close only logs: the source is closed when the client says the stream ends.
            EXPECT_EQ(got, (std::vector<std::string>{"Start " + id, "Resume " + id, "Unmute " + id, "Stop " + id,
                                                     "Pause " + id, "Mute " + id}));
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    EXPECT_EQ(kf.lines.count("4 ****** THE STREAM #99 IS NOT EXIST."), 7u);
}

TEST_F(KFMediaTest, KeyFrameRequestAnswersByTheEncodersVerdict)
{
    openAll();
    kf.keyFrameAnswer = 1;
    EXPECT_EQ(delegate()->reqStreamKeyFrame(nullptr, 5), 0);
    kf.keyFrameAnswer = 0;
    EXPECT_LT(delegate()->reqStreamKeyFrame(nullptr, 5), 0);
    EXPECT_EQ(delegate()->reqStreamKeyFrame(nullptr, 7), 0);
    EXPECT_EQ(delegate()->reqStreamKeyFrame(nullptr, 99), kNotExist);
    EXPECT_EQ(kf.sources.count("KeyFrame"), 2u);
}

TEST_F(KFMediaTest, OpenByConfigTypeAndASecondScreenStreamStartsTheSourceAgain)
{
    StreamConfig config{};
    config.type = kStreamTypeVideoConferenceInput;
    EXPECT_EQ(delegate()->openStream(nullptr, 7, &config), 0);
    EXPECT_EQ(kf.sources.lines().size(), 0u);

    config.type = kStreamTypeScreenOutput;
    EXPECT_EQ(delegate()->openStream(nullptr, 5, &config), 0);
    kf.openStream(client, &screen);
    kf.willClose(client, 5);  // closes and uninitialises the source

    // A second connection's screen stream: the source is started again before it opens.
    EXPECT_EQ(delegate()->openStream(nullptr, 9, &config), 0);
    EXPECT_EQ(kf.sources.lines(),
              (std::vector<std::string>{"Init 5", "Open 5", "Close 5", "Uninit 5", "Init 9", "Open 9"}));

    // A source that cannot start refuses the open.
    kf.initResult = -1098;
    EXPECT_EQ(delegate()->openStream(nullptr, 10, &config), -1098);
    EXPECT_EQ(kf.sources.count("Open 10"), 0u);

    // In VC-only mode there is no source to start.
    kf.setVCMode(true);
    kf.initResult = 0;
    EXPECT_EQ(delegate()->openStream(nullptr, 11, &config), 0);
    EXPECT_EQ(kf.sources.count("Init 11"), 0u);
}

TEST_F(KFMediaTest, DeliveriesGoToTheCurrentStreamWhileSending)
{
    VideoMeta video;
    video.width = 1920;
    video.height = 1080;
    AudioMeta audio;
    audio.timestamp = 77;
    const char unit[100] = {};
    SourceEngine* source = kf.asSourceEngine();

    // Before the screen stream opens nothing is sent or counted.
    source->onVideoStreamArrived(&video, unit, sizeof unit);
    source->onAudioStreamArrived(&audio, unit, 10);
    EXPECT_EQ(kf.videoUnitsCounted(), 0u);

    kf.openStream(client, &screen);
    source->onVideoStreamArrived(&video, unit, sizeof unit);
    source->onAudioStreamArrived(&audio, unit, 10);
    EXPECT_EQ(screen.videoSends.load(), 1);
    EXPECT_EQ(screen.lastVideo, "1920x1080 100");
    EXPECT_EQ(screen.lastAudio, "77 10");
    EXPECT_EQ(kf.videoUnitsCounted(), 1u);

    // A refused unit is not counted.
    screen.sendResult = -997;
    source->onVideoStreamArrived(&video, unit, sizeof unit);
    EXPECT_EQ(kf.videoUnitsCounted(), 1u);

    screen.sendResult = 0;
    kf.detachCurrentStream();
    EXPECT_EQ(kf.sendVideo(0, 0, false, 1, 1, unit, 1), kNotExist);
    EXPECT_EQ(kf.sendAudio(0, 0, unit, 1), kNotExist);
    ThumbnailMeta thumb{160, 90};
    source->onScreenThumbnailArrived(&thumb, unit, 5);
    EXPECT_EQ(kf.thumbnailsCounted(), 0u);
    EXPECT_EQ(client->calls.count("forwardImage"), 0u);

    // The speaker form goes to the speaker stream, timestamp 0.
    EXPECT_EQ(kf.sendAudio(0, unit, 4), kNotExist);
    kf.openStream(client, &speaker);
    EXPECT_EQ(kf.sendAudio(0, unit, 4), 0);
    EXPECT_EQ(speaker.lastAudio, "0 4");
}

TEST_F(KFMediaTest, UnitsRefusedDuringAChannelResetAskForOneKeyFrameOnceTakenAgain)
{
    kf.openStream(client, &screen);
    VideoMeta video;
    const char unit[8] = {};
    SourceEngine* source = kf.asSourceEngine();
    screen.sendResult = -989;
    for (int i = 0; i < 5; ++i) {
        source->onVideoStreamArrived(&video, unit, sizeof unit);
    }
    EXPECT_EQ(kf.sources.count("KeyFrame"), 0u);  // it would be refused too
    screen.sendResult = 0;
    for (int i = 0; i < 3; ++i) {
        source->onVideoStreamArrived(&video, unit, sizeof unit);
    }
    EXPECT_EQ(kf.sources.matching("KeyFrame"), (std::vector<std::string>{"KeyFrame 5"}));

    // A run that ends on an IDR needs none.
    screen.sendResult = -989;
    source->onVideoStreamArrived(&video, unit, sizeof unit);
    screen.sendResult = 0;
    video.keyFrame = true;
    source->onVideoStreamArrived(&video, unit, sizeof unit);
    EXPECT_EQ(kf.sources.count("KeyFrame"), 1u);
}

class KFMediaRecyclerTest : public KFMediaTest {
protected:
    KFMediaRecyclerTest() { withRecycler = true; }
};

TEST_F(KFMediaRecyclerTest, ThumbnailHandOverHoldsNoLockAndKeepsAReleasedClientAlive)
{
    kf.openStream(client, &screen);
    ThumbnailMeta thumb{320, 180};
    const char jpeg[64] = {};
    client->hold(true);
    auto delivery = std::async(std::launch::async, [&] {
        kf.asSourceEngine()->onScreenThumbnailArrived(&thumb, jpeg, sizeof jpeg);
    });
    ASSERT_TRUE(client->calls.waitFor("forwardImage 5 4 320x180 64"));

    // While the client's event thread is busy, its other events take the locks freely: the
    // screen stream's end (current-stream write lock, registry mutex) and the client's release.
    ASSERT_NE(kf.addClient("10.0.0.3"), nullptr);
    auto events = std::async(std::launch::async, [&] {
        kf.willClose(client, 5);
        kf.releaseClientByUID("10.0.0.2");
        kf.releaseClientByUID("10.0.0.3");
    });
    ASSERT_EQ(events.wait_for(seconds(10)), std::future_status::ready) << "a lock is held across forwardImage";
    EXPECT_EQ(kf.sources.count("Uninit 5"), 1u);
    // The recycler deletes in order: once the later client is gone, the pinned one would be.
    for (int i = 0; i < 1000 && kf.alive.load() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(kf.alive.load(), 1) << "the client was deleted during its hand-over";

    client->hold(false);
    ASSERT_EQ(delivery.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(kf.thumbnailsCounted(), 1u);
    // The last unpin hands it to the recycler.
    for (int i = 0; i < 1000 && kf.alive.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(kf.alive.load(), 0);
}

TEST_F(KFMediaTest, FailedThumbnailIsLoggedAndNotCounted)
{
    kf.openStream(client, &screen);
    client->imageResult = -989;
    ThumbnailMeta thumb{160, 90};
    kf.asSourceEngine()->onScreenThumbnailArrived(&thumb, "x", 1);
    EXPECT_EQ(kf.thumbnailsCounted(), 0u);
    EXPECT_EQ(kf.lines.count("4 Send Thumbnail Image FAILED. UID=10.0.0.2, UCID=1, SID=5, ERR=-989"), 1u);
}

TEST_F(KFMediaTest, FailingConferenceChannelIsResetThroughItsOwnClient)
{
    // No screen stream is current: the conference stream's own client is asked.
    kf.openStream(client, &vc);
    Stream::VideoDataListener* video = kf.asVideoDataListener();
    Stream::AudioDataListener* audio = kf.asAudioDataListener();
    video->onStreamHandleVideoDataError(&vc, -5);
    video->onStreamHandleVideoConnectionFailed(&vc, -5);
    audio->onStreamHandleAudioDataError(&vc, -5);
    audio->onStreamHandleAudioConnectionFailed(&vc, -5);
    EXPECT_EQ(client->calls.matching("resetChannel"),
              (std::vector<std::string>{"resetChannel 7 2 -989", "resetChannel 7 2 -989", "resetChannel 7 3 -989",
                                        "resetChannel 7 3 -989"}));

    // A closed stream, or a closed client, is only logged.
    vc.state = static_cast<_StreamState>(0);
    video->onStreamHandleVideoDataError(&vc, -5);
    vc.state = static_cast<_StreamState>(3);
    client->mState = Client::CLOSED;
    audio->onStreamHandleAudioDataError(&vc, -5);
    EXPECT_EQ(client->calls.count("resetChannel"), 4u);
    EXPECT_EQ(kf.lines.count("4 onStreamHandleVideoDataError #7 type:3 error:-5"), 2u);
}

TEST_F(KFMediaTest, ConferencePicturesReachTheCameraOnlyWhenBothSidesAreUp)
{
    kf.openStream(client, &vc);
    Stream::VideoDataListener* video = kf.asVideoDataListener();
    const char unit[32] = {};
    struct Case {
        bool uvc, speakerOpen;
        Stream* stream;
        int size;
        bool reaches;
    };
    MediaStream other{11, kStreamTypeRemoteViewInput};
    const Case cases[] = {
        {false, false, &vc, 32, false}, {true, false, &vc, 32, false}, {false, true, &vc, 32, false},
        {true, true, &vc, 0, false},    {true, true, &other, 32, false}, {true, true, &vc, 32, true},
    };
    for (const Case& c : cases) {
        kf.UVCInit(c.uvc);
        if (c.speakerOpen) {
            kf.openStream(client, &speaker);  // the speaker stream makes the conference ready
        }
        const size_t before = kf.camera.lines().size();
        video->onStreamHandleVideoData(c.stream, 0, false, unit, c.size);
        EXPECT_EQ(kf.camera.lines().size() - before, c.reaches ? 1u : 0u) << c.uvc << c.speakerOpen << c.size;
    }
}

TEST_F(KFMediaTest, ConferenceSoundIsDroppedWithTheReasonLogged)
{
    kf.openStream(client, &vc);
    Stream::AudioDataListener* audio = kf.asAudioDataListener();
    audio->onStreamHandleAudioData(&vc, 0, "ab", 2);
    EXPECT_EQ(kf.lines.count("7 The UVC is not init"), 1u);
    kf.UVCInit(true);
    kf.openStream(client, &speaker);
    audio->onStreamHandleAudioData(&vc, 0, "ab", 2);  // the laptop does not record: silent
    kf.PlayToPC(true);
    audio->onStreamHandleAudioData(&vc, 0, "ab", 0);
    EXPECT_EQ(kf.lines.count("7 The Audio Data is Null or Size is not Incorrect 0"), 1u);
    audio->onStreamHandleAudioData(&vc, 0, "ab", 2);
    EXPECT_EQ(kf.lines.count("7 The Audioplayback object is nullptr"), 1u);
    EXPECT_EQ(kf.lines.count("7 The UVC is not init"), 1u);
}

TEST_F(KFMediaTest, BlankCameraPictureNeedsTheCameraAndData)
{
    kf.ClearVCScreen("\xFF\xD8", 2);
    kf.UVCInit(true);
    kf.ClearVCScreen("\xFF\xD8", 0);
    kf.ClearVCScreen("\xFF\xD8", 2);
    EXPECT_EQ(kf.camera.lines(), (std::vector<std::string>{"2"}));
    EXPECT_EQ(kf.lines.count("7 The Virtual Camera didn't Initial or the Screen Data is Empty"), 2u);
    EXPECT_EQ(kf.lines.count("7 Insert the Black Screen"), 1u);
}

// The application may change the debug settings while sound is delivered; the dump flags
// are shared between the two threads (the thread sanitizer build sees a race here).
TEST_F(KFMediaTest, DebugSettingsChangeWhileSoundIsDelivered)
{
    AudioMeta audio;
    const char block[16] = {};
    std::atomic<bool> deliver{true};
    std::atomic<int> delivered{0};
    std::thread delivery([&] {
        while (deliver) {
            kf.asSourceEngine()->onAudioStreamArrived(&audio, block, sizeof block);
            ++delivered;
        }
    });
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    DebuggerSetting settings;  // not loaded: every dump is off
    constexpr int kChanges = 50;
    for (int i = 0; i < kChanges; ++i) {
        kf.EnableDebugMode(&settings);
    }
    deliver = false;
    delivery.join();
    EXPECT_EQ(kf.lines.count("7 Debug Mode On for Wireless USB Speaker"), 0u) << "no dump was asked for";
}

}  // namespace
}  // namespace TSL::test
