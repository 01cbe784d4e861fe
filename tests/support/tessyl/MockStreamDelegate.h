// Mock stream-manager delegate and listener: every answer 0 unless a test says otherwise.
#pragma once

#include "StreamManager.h"

#include <gmock/gmock.h>

namespace TSL {

// Stands in for the side that carries out a stream manager's requests. gMock answers a call that
// has no action with the return type's default, which for int is 0; a test that needs a failure
// sets a non-zero return with ON_CALL or EXPECT_CALL.
class MockStreamDelegate : public StreamManager::Delegate {
public:
    MockStreamDelegate();
    ~MockStreamDelegate() override;

    // The override in the last argument makes the compiler reject a signature that no longer
    // matches the base class.
    MOCK_METHOD(int, openStream, (StreamManager*, unsigned int, const StreamConfig*), (override));
    MOCK_METHOD(int, closeStream, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, startStream, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, stopStream, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, pauseStream, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, resumeStream, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, reqStreamKeyFrame, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, muteStream, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, unmuteStream, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(int, setStreamVolume, (StreamManager*, unsigned int, unsigned char), (override));
    // A plain matcher compares the rect pointer, not the rectangle; use Pointee to check the
    // contents.
    MOCK_METHOD(int, setStreamLayout,
                (StreamManager*, unsigned int, _StreamLayoutPosition, const StreamLayoutRect*, int, int), (override));
};

// The reports return nothing, so they need no action. Without an expectation gMock only prints a
// warning, which NiceMock silences and StrictMock turns into a failure.
class MockStreamManagerListener : public StreamManager::Listener {
public:
    MockStreamManagerListener();
    ~MockStreamManagerListener() override;

    // Saving this argument keeps only the pointer, so the Stream must still exist when the test
    // uses it.
    MOCK_METHOD(void, onStreamManagerStreamOpened, (StreamManager*, Stream*), (override));
    MOCK_METHOD(void, onStreamManagerStreamClosed, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(void, onStreamManagerStreamStarted, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(void, onStreamManagerStreamStopped, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(void, onStreamManagerStreamPaused, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(void, onStreamManagerStreamResumed, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(void, onStreamManagerStreamMuted, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(void, onStreamManagerStreamUnmuted, (StreamManager*, unsigned int), (override));
    MOCK_METHOD(void, onStreamManagerStreamVolumeChanged, (StreamManager*, unsigned int, unsigned char), (override));
    MOCK_METHOD(void, onStreamManagerStreamLayoutChanged,
                (StreamManager*, unsigned int, _StreamLayoutPosition, const StreamLayoutRect*, int, int), (override));
};

}  // namespace TSL
