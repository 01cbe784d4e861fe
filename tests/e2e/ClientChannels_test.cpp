// Client against the test receiver: streams opened, refused, never ready and closed; touch-back, images on the media channel, and channel resets that give up.
#include "ClientSessionFixture.h"

namespace TSL {
namespace {

using ::testing::_;
using Names = std::vector<std::string>;

// The client numbers its streams separately. Calls on client and manager take the client's id,
// while messages to the receiver and its own records use this one.
constexpr uint32_t kFirstPeerStreamId = 101;  // the receiver's first stream number

// The client, its stream manager, the listener and the receiver come from the base fixture. The
// client's clock moves only when a test moves it, so delays are tested by exact steps instead of
// sleeping.
class ClientChannelsTest : public ClientSessionTest {
protected:
    int openScreen() {
        // A return of 0 means only that the request was accepted. The outcome comes later, as
        // onClientStreamOpened or onClientOpenStreamFailed.
        return client->openStream(kStreamTypeScreenOutput, "SCREEN0", 1920, 1080, kVideoCodecH264, 48000, 1, 16, 4800,
                                  kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr);
    }

    // Connected, logged in, "SCREEN0" open and ready: its stream id.
    unsigned int openReadyScreen() {
        connect();
        logIn();
        EXPECT_EQ(openScreen(), 0);
        auto opened = listener.waitFor("onClientStreamOpened", kSessionWaitMs);
        EXPECT_TRUE(opened);
        // Without the callback the result is 0, which is why tests compare the id with 0: ASSERT
        // can't be used in a function that returns a value.
        return opened ? opened->streamId : 0;
    }

    // The event log covers the receiver's whole life, so a test with several rounds must compare
    // with a count taken beforehand.
    size_t refusedHandshakes(rcv::ChannelKind channel) {
        return receiver->events().count(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::HandshakeRefused && e.channel == channel; });
    }
};

// ---- Streams ----

TEST_F(ClientChannelsTest, StreamOpensWithTheReceiversNumberAndNoncesOnBothChannels) {
    // Set before the stream is opened, since gMock requires expectations to be in place before the
    // call they describe.
    EXPECT_CALL(delegate, openStream(_, _, _)).Times(1);
    unsigned int streamId = openReadyScreen();
    // No wait is needed: openReadyScreen has already waited for this event, and it stays recorded.
    auto opened = listener.waitFor("onClientStreamOpened", 0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, kStreamTypeScreenOutput);
    EXPECT_EQ(opened->value, kFirstPeerStreamId);
    EXPECT_EQ(opened->stream->uid(), std::string());
    auto stream = receiver->latestStream(kStreamTypeScreenOutput);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->id, kFirstPeerStreamId);
    EXPECT_EQ(stream->name, "SCREEN0");
    EXPECT_EQ(stream->encryptionType, 1);
    EXPECT_NE(stream->clientVideoNonce, 0u);
    // Each channel gets its own nonce, and the video one must not be zero.
    EXPECT_NE(stream->clientAudioNonce, stream->clientVideoNonce);
    EXPECT_TRUE(stream->videoUp);
    EXPECT_TRUE(stream->audioUp);
    EXPECT_TRUE(stream->ready);
    EXPECT_EQ(listener.count("onClientOpenStreamFailed"), 0u);
    EXPECT_NE(streamId, 0u);
}

// The stream is entered in the manager before the receiver answers, so a refusal has to take it
// out again, through exactly one closeStream on the delegate.
TEST_F(ClientChannelsTest, RefusedStreamReportsTheReceiversCodeAndIsClosedInTheManager) {
    rcv::Faults faults;
    faults.errorResponse["OpenStream"] = rcv::kNotSupported;
    receiver->setFaults(faults);
    connect();
    logIn();
    EXPECT_CALL(delegate, closeStream(_, _)).Times(1);
    ASSERT_EQ(openScreen(), 0);
    auto failed = listener.waitFor("onClientOpenStreamFailed", kSessionWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->streamId, 0xFFFFFFFFu);
    EXPECT_EQ(failed->type, kStreamTypeScreenOutput);
    EXPECT_EQ(failed->error, rcv::kNotSupported);
    // Polled, because the manager may let go of the stream a moment after the callback has been
    // recorded.
    EXPECT_TRUE(waitUntil([&] { return manager.getStreamType(failed->streamId) == kStreamTypeNone; }));
}

TEST_F(ClientChannelsTest, StreamNeverReadyFailsOnceTheAttachTimeIsOver) {
    rcv::Faults faults;
    // Both channels come up as usual, but the receiver doesn't send the "StreamReady" that would
    // complete the opening.
    faults.withholdStreamReady = true;
    receiver->setFaults(faults);
    connect();
    logIn();
    ASSERT_EQ(openScreen(), 0);
    // The clock is left alone until the audio channel is up, so the time advanced below counts
    // against a stream that is attaching and not one still being requested.
    ASSERT_TRUE(receiver->events().waitFor(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Audio; },
        kSessionWaitMs));
    // Stops one hook interval before the limit, where nothing may have failed yet. The next single
    // interval reaches the limit exactly and must bring the failure.
    advance(Client::kAttachTimeoutMs - Client::kEventLoopHookIntervalMs);
    EXPECT_EQ(listener.count("onClientOpenStreamFailed"), 0u);  // the hooks ran: nothing expired yet
    advance(Client::kEventLoopHookIntervalMs);
    auto failed = listener.waitFor("onClientOpenStreamFailed", 0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, kStreamTypeScreenOutput);
    EXPECT_EQ(failed->error, -992);
    EXPECT_EQ(manager.getStreamType(failed->streamId), kStreamTypeNone);
    EXPECT_EQ(listener.count("onClientStreamOpened"), 0u);

    // A late "StreamReady" finds nothing.
    ASSERT_EQ(receiver->sendStreamReady(kFirstPeerStreamId), rcv::kOk);
    // The log-out serves as a barrier: once it is reported, a late opening would have shown up in
    // the counts below.
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(listener.waitFor("onClientLoggedOut", kSessionWaitMs));
    EXPECT_EQ(listener.count("onClientStreamOpened"), 0u);
    EXPECT_EQ(listener.count("onClientStreamClosed"), 0u);
}

TEST_F(ClientChannelsTest, ClosingAStreamNamesItsReceiverNumberAndReportsTheClose) {
    unsigned int streamId = openReadyScreen();
    // The delegate hears the client's id, while the "CloseStream" message checked below must carry
    // the receiver's 101.
    EXPECT_CALL(delegate, closeStream(_, streamId)).Times(1);
    ASSERT_EQ(client->closeStream(streamId), 0);
    ASSERT_TRUE(listener.waitFor("onClientStreamClosed", kSessionWaitMs));
    auto close = receiver->waitForMessage("CloseStream", kSessionWaitMs);
    ASSERT_TRUE(close);
    EXPECT_EQ(rcv::ParamUint(*close, "STREAM_ID"), kFirstPeerStreamId);
    // Looks at the last two callbacks only: the warning must come directly before the close
    // itself.
    Names names = listener.names();
    EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"onClientStreamWillBeClosed", "onClientStreamClosed"}));
    EXPECT_EQ(manager.getStreamType(streamId), kStreamTypeNone);
}

// A stream closed before its "StreamReady" is reported closed once: its attach wait stays
// and only logs when it runs out, and a later log-out reports nothing more for it.
TEST_F(ClientChannelsTest, StreamClosedWhileAttachingIsReportedOnceAndItsWaitOnlyLogs) {
    rcv::Faults faults;
    faults.withholdStreamReady = true;
    receiver->setFaults(faults);
    connect();
    logIn();
    ASSERT_EQ(openScreen(), 0);
    ASSERT_TRUE(receiver->events().waitFor(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Audio; },
        kSessionWaitMs));
    auto stream = receiver->latestStream(kStreamTypeScreenOutput);
    ASSERT_TRUE(stream);
    unsigned int streamId = 0;
    // No callback has given the id yet, as the stream never opened, so it is looked up by asking
    // the manager about ids 1 to 15.
    ASSERT_TRUE(waitUntil([&] {
        for (unsigned int id = 1; id < 16 && streamId == 0; ++id) {
            if (manager.getStreamType(id) == kStreamTypeScreenOutput) {
                streamId = id;
            }
        }
        return streamId != 0;
    }));
    ASSERT_EQ(client->closeStream(streamId), 0);
    ASSERT_TRUE(listener.waitFor("onClientStreamClosed", kSessionWaitMs));
    // The expiry shows only in the log, so standard output is captured around this one step.
    testing::internal::CaptureStdout();
    advance(Client::kAttachTimeoutMs);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("WAITING FOR THE STREAM #" + std::to_string(streamId) + " TO ATTACH CHANNELS TIMEOUT."),
              std::string::npos)
        << logged;
    // Logging out closes what is still open. The counts afterwards show that this stream was no
    // longer among it.
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(listener.waitFor("onClientLoggedOut", kSessionWaitMs));
    EXPECT_EQ(listener.count("onClientOpenStreamFailed"), 0u);
    EXPECT_EQ(listener.count("onClientStreamClosed"), 1u);
    EXPECT_EQ(listener.count("onClientStreamOpened"), 0u);
}

// The receiver's "StreamReady" repeated: the stream is reported open once.
TEST_F(ClientChannelsTest, RepeatedStreamReadyReportsTheStreamOpenOnce) {
    openReadyScreen();
    // The receiver already sent one by itself when the stream became ready; this is the second.
    ASSERT_EQ(receiver->sendStreamReady(kFirstPeerStreamId), rcv::kOk);
    // Notifications are handled in order: once the next one is reported, so was the first.
    ASSERT_EQ(receiver->sendRemoteViewCount(2), rcv::kOk);
    ASSERT_TRUE(listener.waitFor("onClientNotifyRemoteViewCount", kSessionWaitMs));
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(listener.waitFor("onClientLoggedOut", kSessionWaitMs));
    EXPECT_EQ(listener.count("onClientStreamOpened"), 1u);
}

TEST_F(ClientChannelsTest, LogOutCancelsAStreamStillOpening) {
    rcv::Faults faults;
    // The request reaches the receiver but is never answered, so the stream stays in its opening
    // state.
    faults.withholdResponse.insert("OpenStream");
    receiver->setFaults(faults);
    connect();
    logIn();
    ASSERT_EQ(openScreen(), 0);
    // Makes sure the request has gone out before the log-out; otherwise the test might cancel
    // something not yet sent.
    ASSERT_TRUE(receiver->waitForMessage("OpenStream", kSessionWaitMs));
    ASSERT_EQ(client->logOut(), 0);
    auto failed = listener.waitFor("onClientOpenStreamFailed", kSessionWaitMs);
    ASSERT_TRUE(failed);
    // Cancelling has its own code, different from the -992 of an attach time-out and from any code
    // the receiver gives.
    EXPECT_EQ(failed->error, -979);
    ASSERT_TRUE(listener.waitFor("onClientLoggedOut", kSessionWaitMs));
    EXPECT_EQ(listener.count("onClientOpenStreamFailed"), 1u);
}

// ---- Touch-back ----

TEST_F(ClientChannelsTest, TouchesReachTheApplicationOnlyWhileTheScreenStreamsWithTouchBackOn) {
    connect();
    logIn();
    // The log-in callback runs on the client's event thread. Its id is kept to show below that
    // touches are delivered on another one.
    const std::thread::id eventThread = listener.waitFor("onClientLoggedIn", 0)->thread;
    struct Case {
        bool touchBack;
        bool streaming;
        // Also tells the cases apart. The only pair that delivers comes last, so the count must
        // stay at 0 through the first three.
        uint64_t timestamp;
    } cases[] = {{false, true, 1}, {true, false, 2}, {false, false, 3}, {true, true, 4}};
    int sent = 0;
    for (const Case& c : cases) {
        c.touchBack ? client->enableTouchBack() : client->disableTouchBack();
        client->setScreenStreaming(c.streaming);
        rcv::TouchRecord touch;
        touch.timestamp = c.timestamp;
        touch.points.push_back({9, 1, 2, 0.5f, 0.75f});
        ASSERT_EQ(receiver->sendTouch(touch), rcv::kOk);
        ++sent;
        // This counter also rises for touches that are then dropped. Waiting for it shows that a
        // missing callback means dropped and not merely late.
        ASSERT_TRUE(waitUntil([&] { return client->touchesArrived() == sent; }));
        if (!(c.touchBack && c.streaming)) {
            EXPECT_EQ(listener.count("onClientTouchEvent"), 0u) << c.timestamp;
            continue;
        }
        auto delivered = listener.waitFor("onClientTouchEvent", 0);
        ASSERT_TRUE(delivered);
        EXPECT_EQ(delivered->touch.timestamp, c.timestamp);
        ASSERT_EQ(delivered->touch.pointCount, 1);
        EXPECT_EQ(delivered->touch.points[0].id, 9);
        EXPECT_EQ(delivered->touch.points[0].state, 2u);
        EXPECT_EQ(delivered->touch.points[0].y, 0.75f);
        EXPECT_NE(delivered->thread, eventThread);
    }
    EXPECT_EQ(listener.count("onClientTouchEvent"), 1u);
}

// ---- Images ----

TEST_F(ClientChannelsTest, ImagesTravelOnTheMediaChannelBothWays) {
    unsigned int streamId = openReadyScreen();
    std::vector<char> jpeg(30000);
    for (size_t i = 0; i < jpeg.size(); ++i) {
        // Not a real JPEG, just a pattern. As 7 is odd, 256 successive bytes all differ, so lost
        // or shifted data would show in the comparison.
        jpeg[i] = static_cast<char>(i * 7 + 3);
    }
    // Stream id 0 means the default stream. A bad length or pointer gives -998 and an unknown
    // stream -987. The last case claims more bytes than the buffer holds, since the limit is at
    // least the 30,000 accepted in the first, so it must be refused before the data is read.
    struct Case {
        const char* what;
        unsigned int streamId;
        const char* data;
        int length;
        int expected;
    } cases[] = {
        {"the default stream", 0, jpeg.data(), 30000, 0},
        {"the stream by its id", streamId, jpeg.data(), 100, 0},
        {"an unknown stream", streamId + 100, jpeg.data(), 100, -987},
        {"no bytes", 0, jpeg.data(), 0, -998},
        {"null data", 0, nullptr, 10, -998},
        {"one byte over the limit", 0, jpeg.data(), Client::kMaxImageLength + 1, -998},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client->forwardImage(c.streamId, kImageFormatJPEG, 320, 180, c.data, c.length), c.expected)
            << c.what;
    }
    // Of the six calls only the first two succeed, so exactly two images may arrive.
    ASSERT_TRUE(waitUntil([&] { return receiver->images().size() == 2; }));
    auto image = receiver->images().front();
    EXPECT_EQ(image.header.clientId, 17u);
    // Sent for stream 0, the image must carry the receiver's number of the open screen.
    EXPECT_EQ(image.header.streamId, kFirstPeerStreamId);
    EXPECT_EQ(image.header.width, 320u);
    EXPECT_EQ(image.header.height, 180u);
    ASSERT_EQ(image.data.size(), jpeg.size());
    // Compared as unsigned bytes: where char is signed, values from 128 up would otherwise differ
    // from the receiver's uint8_t.
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), image.data.begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));

    // The other direction. The ids belong to neither this client nor its stream and must reach the
    // application unchanged.
    rcv::ImageHeader header;
    header.clientId = 18;
    header.streamId = 202;
    header.width = 64;
    header.height = 36;
    ASSERT_EQ(receiver->sendImage(header, rcv::Bytes(500, 0x5A)), rcv::kOk);
    auto received = listener.waitFor("onClientImageThumbnailDataReady", kSessionWaitMs);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->value, 18u);
    EXPECT_EQ(received->streamId, 202u);
    EXPECT_EQ(received->type, kImageFormatJPEG);
    EXPECT_EQ(received->width, 64);
    EXPECT_EQ(received->data, std::vector<char>(500, 0x5A));
}

// ---- Resets ----

// A side channel refused at log-in is tried again like a reset one: a transient refusal
// costs one pause, a lasting one ends in one onClientError; the log-in succeeds either way.
TEST_F(ClientChannelsTest, SideChannelRefusedAtLogInIsTriedAgainUntilTheLimit) {
    const std::vector<char> image(64, '\x33');
    struct Case {
        const char* what;
        rcv::ChannelKind kind;
        int refusals;  // -1: every handshake
    } cases[] = {
        {"HID refused once", rcv::ChannelKind::Hid, 1},
        {"media refused once", rcv::ChannelKind::Media, 1},
        {"HID refused for good", rcv::ChannelKind::Hid, -1},
        {"media refused for good", rcv::ChannelKind::Media, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same client and listener serve all four cases, so callbacks of the previous case are
        // cleared before counting.
        listener.clear();
        rcv::Faults faults;
        faults.handshake[c.kind] = {rcv::HandshakeFault::Mode::Refuse, rcv::kAccess, 0, c.refusals};
        receiver->setFaults(faults);
        const size_t refusedBefore = refusedHandshakes(c.kind);
        // One call that uses the channel under test. Its return code tells whether the channel
        // works, is being retried or is gone.
        const auto send = [&] {
            MouseEvent mouse{};
            return c.kind == rcv::ChannelKind::Hid
                       ? client->sendMouseEvent(&mouse)
                       : client->forwardImage(0, kImageFormatJPEG, 8, 8, image.data(), static_cast<int>(image.size()));
        };
        connect();
        logIn();
        // The log-in itself made the first attempt and was refused, yet logIn succeeded.
        EXPECT_EQ(refusedHandshakes(c.kind), refusedBefore + 1);
        EXPECT_EQ(send(), -989) << "another attempt is coming";
        if (c.refusals == 1) {
            advance(Client::kChannelResetFirstDelayMs);
            // The media case has no stream to name the image by: -987 once the channel is back.
            const int sent = c.kind == rcv::ChannelKind::Hid ? 0 : -987;
            EXPECT_TRUE(waitUntil([&] { return send() == sent; }));
            EXPECT_EQ(listener.count("onClientError"), 0u);
        } else {
            // The refusal at log-in was attempt 1, so the loop starts at 2. The pause doubles each
            // time: with a first delay d, attempts 2, 3 and 4 come after further waits of d, 2d
            // and 4d.
            uint32_t delay = Client::kChannelResetFirstDelayMs;
            for (int attempt = 2; attempt <= Client::kMaxChannelResetAttempts; ++attempt, delay *= 2) {
                advance(delay);
                EXPECT_EQ(refusedHandshakes(c.kind), refusedBefore + attempt);
            }
            auto error = listener.waitFor("onClientError", kSessionWaitMs);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->error, rcv::kAccess);
            // Thirty more hooks must bring neither another attempt nor a second error.
            advance(30 * Client::kEventLoopHookIntervalMs);
            EXPECT_EQ(refusedHandshakes(c.kind), refusedBefore + Client::kMaxChannelResetAttempts);
            EXPECT_EQ(listener.count("onClientError"), 1u);
            EXPECT_EQ(send(), c.kind == rcv::ChannelKind::Hid ? -998 : -995) << "no channel any more";
        }
        EXPECT_EQ(client->state(), Client::LOGGED_IN);
        // The fault is lifted and the connection ended, so the next case starts with a new connect
        // and log-in.
        receiver->setFaults({});
        ASSERT_EQ(client->disconnect(), 0);
        ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));
    }
}

// Only failed reopens count: a channel that comes back each time is reopened at once
// however often it breaks, and the limit still holds for the next series.
TEST_F(ClientChannelsTest, HidChannelThatComesBackEachTimeIsReopenedAtOnceAndTheLimitStillHolds) {
    constexpr int kBreaks = 8;
    connect();
    logIn();
    // The HID channel belongs to the session and not to a stream, so the session number tells the
    // receiver which one to drop.
    const int session = receiver->session()->number;
    const auto ups = [&] {
        return receiver->events().count(
            [](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Hid; });
    };
    for (int i = 0; i < kBreaks; ++i) {
        SCOPED_TRACE(i);
        // Time passes only between the breaks. After the drop the clock stands still, so a reopen
        // that waited for a delay would never come.
        advance(20000);
        const size_t before = ups();
        ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Hid, static_cast<uint32_t>(session)), rcv::kOk);
        // The client's clock stands still: only an immediate reopen brings the channel back.
        ASSERT_TRUE(waitUntil([&] { return ups() == before + 1; }));
    }
    MouseEvent mouse{};
    // Polled, because the receiver may record the channel as up before the client can send on it.
    EXPECT_TRUE(waitUntil([&] { return client->sendMouseEvent(&mouse) == 0; }));

    rcv::Faults faults;
    // No number of refusals is set, so every handshake from here on is refused.
    faults.handshake[rcv::ChannelKind::Hid].mode = rcv::HandshakeFault::Mode::Refuse;
    receiver->setFaults(faults);
    advance(20000);
    ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Hid, static_cast<uint32_t>(session)), rcv::kOk);
    ASSERT_TRUE(waitUntil([&] { return refusedHandshakes(rcv::ChannelKind::Hid) == 1; }));
    // The pauses start again from the first delay and all attempts are available, although the
    // channel has broken eight times before: successful reopens leave nothing behind.
    uint32_t delay = Client::kChannelResetFirstDelayMs;
    for (int attempt = 2; attempt <= Client::kMaxChannelResetAttempts; ++attempt, delay *= 2) {
        advance(delay);
        EXPECT_EQ(refusedHandshakes(rcv::ChannelKind::Hid), static_cast<size_t>(attempt));
    }
    ASSERT_TRUE(listener.waitFor("onClientError", kSessionWaitMs));
    advance(30 * Client::kEventLoopHookIntervalMs);
    EXPECT_EQ(listener.count("onClientError"), 1u);
    EXPECT_EQ(refusedHandshakes(rcv::ChannelKind::Hid), static_cast<size_t>(Client::kMaxChannelResetAttempts));
}

// The channel's own error and the receiver's "NotifyChannelReset" about the same break:
// one reopen, and the fresh channel stays up.
TEST_F(ClientChannelsTest, BreakReportedTwiceReopensTheChannelOnce) {
    connect();
    logIn();
    const int session = receiver->session()->number;
    const auto count = [&](rcv::EventKind kind) {
        return receiver->events().count(
            [&](const rcv::Event& e) { return e.kind == kind && e.channel == rcv::ChannelKind::Hid; });
    };
    // Both reports queue up behind a held event thread, as when they arrive together.
    client->holdHooks();
    // Moves the clock directly by one interval, so that a hook comes due and is held on the event
    // thread.
    gSessionNow.fetch_add(Client::kEventLoopHookIntervalMs);
    ASSERT_TRUE(waitUntil([&] { return client->hookHeld(); }));
    const uint64_t reports = client->resetReports();
    ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Hid, static_cast<uint32_t>(session)), rcv::kOk);
    // 0xFFFFFFFF stands where a stream id would, as the HID channel has no stream.
    ASSERT_EQ(receiver->sendChannelReset(0xFFFFFFFF, -989, kChannelTypeHid), rcv::kOk);
    // The result is kept and asserted only after releaseHooks. Asserting here would leave the test
    // on failure with the event thread still held.
    const bool queued = waitUntil([&] { return client->resetReports() == reports + 2; });
    client->releaseHooks();
    ASSERT_TRUE(queued);
    // Two in all: one from the log-in, one from the reopen.
    ASSERT_TRUE(waitUntil([&] { return count(rcv::EventKind::ChannelUp) == 2; }));
    MouseEvent mouse{};
    EXPECT_TRUE(waitUntil([&] { return client->sendMouseEvent(&mouse) == 0; }));
    // Gives the second report time to do harm, if it were taken for a new break. The counts below
    // must not have moved.
    advance(5 * Client::kEventLoopHookIntervalMs);
    EXPECT_EQ(count(rcv::EventKind::ChannelUp), 2u);
    EXPECT_EQ(count(rcv::EventKind::ChannelDown), 1u) << "the reopened channel was not closed";
    EXPECT_EQ(client->sendMouseEvent(&mouse), 0);

    // A report that comes after the reopen is a new break.
    ASSERT_EQ(receiver->sendChannelReset(0xFFFFFFFF, -989, kChannelTypeHid), rcv::kOk);
    EXPECT_TRUE(waitUntil([&] { return count(rcv::EventKind::ChannelUp) == 3; }));
    EXPECT_EQ(listener.count("onClientError"), 0u);
}

// A stream channel that breaks again soon after its reopen is reopened at once; while a
// failed reopen waits, its senders hear "try again", never the dead channel's failure.
TEST_F(ClientChannelsTest, StreamChannelBrokenAgainIsReopenedAtOnceAndSendersWaitWithTryAgain) {
    const unsigned int streamId = openReadyScreen();
    Stream* stream = listener.waitFor("onClientStreamOpened", 0)->stream;
    ASSERT_NE(stream, nullptr);
    const std::vector<char> frame(4000, '\x42');
    const auto send = [&] { return stream->sendVideo(1, true, 1920, 1080, frame.data(), static_cast<int>(frame.size()), 0); };
    const auto ups = [&] {
        return receiver->events().count([](const rcv::Event& e) {
            return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Video;
        });
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const size_t before = ups();
        // A stream's channel is dropped by the receiver's stream number, whereas the HID tests use
        // the session number.
        ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Video, kFirstPeerStreamId), rcv::kOk);
        ASSERT_TRUE(waitUntil([&] { return ups() == before + 1; }));
        EXPECT_TRUE(waitUntil([&] { return send() == 0; }));
        advance(5 * Client::kEventLoopHookIntervalMs);
    }

    rcv::Faults faults;
    // The final 1 limits the refusals to a single handshake, so the attempt after the first pause
    // succeeds.
    faults.handshake[rcv::ChannelKind::Video] = {rcv::HandshakeFault::Mode::Refuse, rcv::kAccess, 0, 1};
    receiver->setFaults(faults);
    const size_t before = ups();
    ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Video, kFirstPeerStreamId), rcv::kOk);
    ASSERT_TRUE(waitUntil([&] { return refusedHandshakes(rcv::ChannelKind::Video) == 1; }));
    EXPECT_EQ(send(), -989);
    // With delay d and hook interval h, this stops at d - h/2, still too early. The step of h
    // below reaches d + h/2, so a hook falls after the delay and the reopen takes place.
    advance(Client::kChannelResetFirstDelayMs - Client::kEventLoopHookIntervalMs / 2);
    EXPECT_EQ(send(), -989);
    EXPECT_EQ(ups(), before);
    advance(Client::kEventLoopHookIntervalMs);
    ASSERT_TRUE(waitUntil([&] { return ups() == before + 1; }));
    EXPECT_TRUE(waitUntil([&] { return send() == 0; }));
    EXPECT_EQ(listener.count("onClientError"), 0u);
    // One failed reopen is not the end of the stream: neither an error nor a close may be
    // reported.
    EXPECT_EQ(listener.count("onClientStreamClosed"), 0u);
    EXPECT_NE(streamId, 0u);
}

// Once the reopens of a stream's channel are given up, its senders hear that the stream has no
// such channel, not "try again" for ever.
TEST_F(ClientChannelsTest, StreamChannelThatCannotReopenLeavesItsSendersWithNoChannel) {
    openReadyScreen();
    Stream* stream = listener.waitFor("onClientStreamOpened", 0)->stream;
    ASSERT_NE(stream, nullptr);
    const std::vector<char> frame(4000, '\x42');
    const auto send = [&] { return stream->sendVideo(1, true, 1920, 1080, frame.data(), static_cast<int>(frame.size()), 0); };
    rcv::Faults faults;
    // Refuses every handshake of the video channel, so the series must run to its limit. Audio is
    // not touched.
    faults.handshake[rcv::ChannelKind::Video].mode = rcv::HandshakeFault::Mode::Refuse;
    receiver->setFaults(faults);
    ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Video, kFirstPeerStreamId), rcv::kOk);
    ASSERT_TRUE(waitUntil([&] { return refusedHandshakes(rcv::ChannelKind::Video) == 1; }));
    EXPECT_EQ(send(), eErrorCodeTryAgain);
    uint32_t delay = Client::kChannelResetFirstDelayMs;
    for (int attempt = 2; attempt <= Client::kMaxChannelResetAttempts; ++attempt, delay *= 2) {
        advance(delay);
        // Fatal, because advancing further before this attempt was made would put later attempts
        // out of step with the pauses.
        ASSERT_TRUE(waitUntil([&] { return refusedHandshakes(rcv::ChannelKind::Video) == static_cast<size_t>(attempt); }));
    }
    ASSERT_TRUE(listener.waitFor("onClientError", 0));
    // The answer changes when the client gives up: until then "try again", from now on a lasting
    // failure that tells the sender to stop.
    EXPECT_EQ(send(), eErrorCodeNotInitialized);
    // Borrows the first 960 bytes of the video buffer, as the content doesn't matter; only the
    // channel is being checked.
    EXPECT_EQ(stream->sendAudio(1, frame.data(), 960), eErrorCodeSuccess) << "the other channel of the stream goes on";
}

TEST_F(ClientChannelsTest, BrokenHidChannelThatCannotReopenGivesUpAfterBoundedAttempts) {
    connect();
    logIn();
    rcv::Faults faults;
    faults.handshake[rcv::ChannelKind::Hid].mode = rcv::HandshakeFault::Mode::Refuse;
    receiver->setFaults(faults);
    ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Hid, receiver->session()->number), rcv::kOk);
    ASSERT_TRUE(waitUntil([&] { return refusedHandshakes(rcv::ChannelKind::Hid) == 1; }));
    EXPECT_EQ(client->sendMouseEvent(nullptr), -989);  // reset, not yet open again
    uint32_t delay = Client::kChannelResetFirstDelayMs;
    for (int attempt = 2; attempt <= Client::kMaxChannelResetAttempts; ++attempt, delay *= 2) {
        // Checks each pause from both sides: one hook interval before its end the count must be
        // unchanged, and at its end it must be one higher. A retry that comes too early fails as
        // surely as a late one.
        advance(delay - Client::kEventLoopHookIntervalMs);
        EXPECT_EQ(refusedHandshakes(rcv::ChannelKind::Hid), static_cast<size_t>(attempt - 1));
        advance(Client::kEventLoopHookIntervalMs);
        EXPECT_EQ(refusedHandshakes(rcv::ChannelKind::Hid), static_cast<size_t>(attempt));
    }
    auto error = listener.waitFor("onClientError", 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error, rcv::kAccess);
    // Sixty hooks beyond the last attempt show that the client has stopped for good and doesn't
    // repeat the error.
    advance(60 * Client::kEventLoopHookIntervalMs);
    EXPECT_EQ(refusedHandshakes(rcv::ChannelKind::Hid), static_cast<size_t>(Client::kMaxChannelResetAttempts));
    EXPECT_EQ(listener.count("onClientError"), 1u);
}

TEST_F(ClientChannelsTest, ResetMediaChannelOpensAgainAndCarriesImages) {
    unsigned int streamId = openReadyScreen();
    // The reset is asked for by a call on the client, not caused by a break, so the old channel is
    // still working when it is replaced.
    ASSERT_EQ(client->resetChannel(0xFFFFFFFF, kChannelTypeMedia, -989), 0);
    ASSERT_TRUE(receiver->events().waitForCount(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Media; },
        2, kSessionWaitMs));
    // Repeats until the new channel takes the image. The polling ends at the first success, so
    // exactly one image may arrive.
    ASSERT_TRUE(waitUntil([&] { return client->forwardImage(streamId, kImageFormatJPEG, 8, 8, "img", 3) == 0; }));
    ASSERT_TRUE(waitUntil([&] { return receiver->images().size() == 1; }));
    // Leaves time for the end of the old channel to be noticed. If that were taken for a break, a
    // third opening would appear in the count below.
    advance(5 * Client::kEventLoopHookIntervalMs);
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(listener.waitFor("onClientLoggedOut", kSessionWaitMs));
    // The old channel's end caused no further reset.
    EXPECT_EQ(receiver->events().count([](const rcv::Event& e) {
        return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Media;
    }), 2u);
    EXPECT_EQ(listener.count("onClientError"), 0u);
}

}  // namespace
}  // namespace TSL
