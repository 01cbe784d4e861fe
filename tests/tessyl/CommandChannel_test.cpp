// Command channel without a socket: receiver texts through the dispatcher and method table, responses against the registry, time-outs on a test clock.
#include "CommandChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CommandChannelRecorder.h"
#include "CommandPacketHandler.h"
#include "RPCCommon.h"
#include "TSLCommon.h"

namespace TSL {
namespace {

using test::CommandChannelRecorder;
using test::Format;

// The channel with its pre-connection steps in reach of the tests.
class TestChannel final : public CommandChannel {
public:
    // The tests never call open() with arguments the channel accepts, so the null constructor
    // arguments suffice. Sessions start through attach(), which the using-declaration below brings
    // into reach.
    TestChannel() : CommandChannel(nullptr, nullptr, nullptr, nullptr, nullptr, false) {}
    using CommandChannel::attach;

    // Calls the channel's own packet callback, as if the framer had just completed one text
    // packet. This skips framing entirely, so the tests built on it cover dispatch alone; the
    // tests under "Received bytes" go through onTCPClientDataReady instead. The length excludes
    // the terminating null.
    void feedText(const std::string& text)
    {
        onPacketHandlerProcessTextData(nullptr, text.c_str(), static_cast<int>(text.size()));
    }
};

// Frames texts the way the receiver sends them.
class Framer final : public CommandPacketHandler::Listener {
public:
    // Uses the channel's own buffer size, so texts are framed under the same limit the channel
    // works with. The handler reports back to this object, which is why the class has to implement
    // the whole listener interface although it only ever writes.
    Framer() { mHandler.init(this, CommandChannel::kBufferSize, nullptr); }
    // Has the handler frame one text plus an optional binary part. The framed bytes do not come
    // back from write() but arrive through onPacketHandlerReadyToSend, which collects them in
    // mBytes. Returning the object lets a test chain several packets into one input.
    Framer& add(const std::string& text, const std::string& binary = {})
    {
        EXPECT_EQ(mHandler.write(text.c_str(), static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(binary.data()), static_cast<int>(binary.size())),
                  0);
        return *this;
    }
    // Appends bytes past the handler, so that a test can put a malformed packet between
    // well-formed ones. The handler would never produce such bytes itself.
    Framer& addRaw(const std::string& bytes)
    {
        mBytes += bytes;
        return *this;
    }
    // Refers to the live buffer: a later add() or addRaw() changes what the caller sees and may
    // move the data, so take pointers into it only once the input is complete.
    const std::string& bytes() const { return mBytes; }

    // The four empty callbacks belong to the receiving side. This object never feeds input to its
    // handler, so there is nothing for them to do.
    void onPacketHandlerProcessTextData(CommandPacketHandler*, const char*, int) override {}
    void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler*, int, unsigned char**) override {}
    void onPacketHandlerProcessBinaryData(CommandPacketHandler*, const unsigned char*, int) override {}
    void onPacketHandlerError(CommandPacketHandler*, int) override {}
    // Takes the whole block and reports it as sent, so the handler sees a complete send and has no
    // remainder to keep for later.
    void onPacketHandlerReadyToSend(const char* data, int len, int* sent) override
    {
        mBytes.append(data, static_cast<size_t>(len));
        *sent = len;
    }

private:
    CommandPacketHandler mHandler;
    std::string mBytes;
};

// A request clock the test moves by hand. It counts its readings: the checker reads it once
// per pass, so two further readings prove that a whole pass has been made in between.
std::atomic<uint32_t> gClock{0};
// Atomic like gClock, since the checker thread and the test thread both touch it. Only differences
// between two values are used, so it is never reset between tests.
std::atomic<uint32_t> gClockReadings{0};
// The count goes up before the clock is read, and this order matters. Any reading counted after a
// test has moved gClock is then sure to return the new time. With the order reversed, a reading
// could pick up the old time and still be counted as a new one, and waitForCheckerPass would
// return too early.
uint32_t TestClock()
{
    ++gClockReadings;
    return gClock.load();
}

// Measured on gClock, which stands still unless a test moves it. However slowly a test runs, no
// request can therefore expire by accident.
constexpr uint32_t kTestTimeoutMs = 10000;
// Passes follow each other in real time even while gClock stands still; otherwise
// waitForCheckerPass could not finish. A short interval keeps those waits brief.
constexpr uint32_t kTestIntervalMs = 2;

// Gives each test a channel that is already attached to a recording listener, with the hand-moved
// clock in place and the request ids starting at 1.
class CommandChannelTest : public ::testing::Test {
protected:
    // The order is fixed: the clock is global and may hold a value from an earlier test, so it is
    // reset first. The timer has to be set before attach(), because an attached channel answers
    // setRequestTimer with eErrorCodeBusy.
    void SetUp() override
    {
        gClock = 1000;
        ASSERT_EQ(channel.setRequestTimer({kTestTimeoutMs, kTestIntervalMs, &TestClock}), 0);
        ASSERT_EQ(channel.attach(&listener), 0);
    }
    // Ends the session while listener and channel both still exist, so that the checker has no
    // listener to call once the fixture is destroyed.
    void TearDown() override { channel.close(); }

    // Returns once the checker has made at least one whole pass at the current clock.
    void waitForCheckerPass()
    {
        // Call this after moving gClock, not before. The first further reading starts a pass at
        // the new time and the second shows that this pass is over, including its calls to the
        // listener. The unsigned difference stays right even if the counter wraps.
        const uint32_t start = gClockReadings;
        // Runs on real time and only bounds the failure case: if the checker has stopped, the test
        // fails after 20 seconds and does not hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (gClockReadings - start < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(gClockReadings - start, 2u) << "the request checker made no pass";
    }

    // Declared before the channel so that it is destroyed after it; the channel holds on to this
    // listener while attached.
    CommandChannelRecorder listener;
    TestChannel channel;
};

// ---------------------------------------------------------------------------------------------
// Receiver texts through the method table

struct MethodCase {
    // Rows whose text names no method carry kMethodIdCount. EveryMethodIdHasACase stops short of
    // that value, so such rows never count as coverage.
    MethodId method;  // the method the row exercises (to prove that every method has a row)
    const char* text;
    // The recorder's lines in the order the calls arrived. An empty list means the channel takes
    // the text silently, either because the client does nothing with this method or because its
    // parameters were unusable and the message was dropped.
    std::vector<std::string> calls;  // without the sentinel
    // Bad parameters are not fatal for every method. StreamReady without STREAM_ID gives "Error
    // -998" and ends the session, while ReqStopStream without its parameters is dropped and
    // dispatch goes on. KickOut falls back to a default instead: both "4" as a string and 4.5
    // arrive as "KickOut 1".
    bool fatal;                      // the message ends the connection
};

// GoogleTest prints the parameter of a failed case through this operator, so a failure shows the
// JSON text and not a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const MethodCase& c)
{
    return os << c.text;
}

// After every text the receiver sends "Lock": it must arrive unless the text was fatal.
constexpr const char* kSentinel = R"({"METHOD":"Lock"})";

// The recorder's rendering of the stream object in the macro below; the two must change together.
// It has to stay above kMethodCases, because objects of one source file are initialised in order
// of definition and the table copies this string.
const std::string kInfoSid7 = "cid=1 sid=7 name=Alice st=3 as=1 ps=0 at=2 ot=0 av=1.0 ts=99";
// Builds one row from the bare method name, used three times: pasted into the id, quoted as METHOD
// and quoted as the start of the expected call. NotifyStreamMuted thus becomes
// kMethodIdNotifyStreamMuted, "METHOD":"NotifyStreamMuted" and "NotifyStreamMuted cid=1 sid=7
// ...".
#define TSL_STREAM_INFO_CASE(name)                                                                                \
    MethodCase{kMethodId##name,                                                                                    \
               R"({"METHOD":")" #name                                                                              \
               R"(","PARAMS":{"stream":{"cid":1,"sid":7,"name":"Alice","st":3,"as":1,"ps":0,"at":2,"ot":0,"av":"1.0","ts":99}}})", \
               {#name " " + kInfoSid7}, false}

// Several rows pin down limits. STREAM_ID 4294967295 is delivered, while 4294967296 no longer fits
// 32 bits and is dropped. POSITION 14 passes in ReqSetStreamLayoutPosition, 20 is refused in
// ReqStartStream. HOSTNAME is Base64, so "SGVsbG8=" arrives as "Hello". In
// NotifyModeratorInformations the second entry with cid 1 and sid 7 is ignored in favour of the
// first, and the streams come out ordered by cid, which puts Bob (0) before Alice (1) although he
// was sent last.
const MethodCase kMethodCases[] = {
    {kMethodIdNop, R"({"METHOD":"Nop"})", {}, false},
    {kMethodIdNop, R"({"METHOD":"Nop","ID":4})", {}, false},
    {kMethodIdSetCapabilities,
     R"({"METHOD":"SetCapabilities","PARAMS":{"FEATURES":2,"FLAGS":1,"VERSION":3,"WIDTH":1920,"HEIGHT":1080,"NONCE":5,"TIMESTAMP":6,"OPT":{"a":1}}})",
     {"SetCapabilities features=2 flags=1 version=3 1920x1080 nonce=5 ts=6 opt={\"a\":1}"}, false},
    {kMethodIdSetCapabilities,
     R"({"METHOD":"SetCapabilities","PARAMS":{"FEATURES":2,"FLAGS":1,"VERSION":3,"WIDTH":1920,"HEIGHT":1080,"NONCE":5,"TIMESTAMP":6}})",
     {"SetCapabilities features=2 flags=1 version=3 1920x1080 nonce=5 ts=6 opt="}, false},
    {kMethodIdSetCapabilities,
     R"({"METHOD":"SetCapabilities","PARAMS":{"FEATURES":2,"FLAGS":1,"VERSION":3,"WIDTH":1920,"NONCE":5,"TIMESTAMP":6}})",
     {"Error -998"}, true},
    {kMethodIdUpdateClientInformations,
     R"({"METHOD":"UpdateClientInformations","PARAMS":{"APP_NAME":"eA==","APP_VERSION":"1","MODEL":"m","VENDOR":"v"}})",
     {}, false},
    {kMethodIdUpdateServerInformations,
     R"({"METHOD":"UpdateServerInformations","PARAMS":{"HOSTNAME":"SGVsbG8=","MAC":"00:11:22:33:44:55","MODEL":"R1","VENDOR":"V"}})",
     {"UpdateServerInformations host=Hello mac=00:11:22:33:44:55 model=R1 vendor=V"}, false},
    {kMethodIdUpdateServerInformations,
     R"({"METHOD":"UpdateServerInformations","PARAMS":{"HOSTNAME":"SGVsbG8=","MODEL":"R1","VENDOR":"V"}})",
     {"Error -998"}, true},
    {kMethodIdSetPinCodeConfig,
     R"({"METHOD":"SetPinCodeConfig","PARAMS":{"PIN_CODE_TYPE":1,"PIN_CODE_LEN":4,"NONCE":7,"TIMESTAMP":8}})",
     {"SetPinCodeConfig type=1 len=4 nonce=7 ts=8"}, false},
    {kMethodIdSetPinCodeConfig,
     R"({"METHOD":"SetPinCodeConfig","PARAMS":{"PIN_CODE_TYPE":9,"PIN_CODE_LEN":4,"NONCE":7,"TIMESTAMP":8}})",
     {"Error -998"}, true},
    {kMethodIdLogIn, R"({"METHOD":"LogIn","ID":3,"PARAMS":{"PIN_CODE":"AAAA","NONCE":1,"TIMESTAMP":2,"HID_NONCE":3}})",
     {}, false},
    {kMethodIdLogOut, R"({"METHOD":"LogOut","PARAMS":{"TIMESTAMP":1}})", {}, false},
    {kMethodIdByeBye, R"({"METHOD":"ByeBye"})", {}, false},
    {kMethodIdKeepAlive, R"({"METHOD":"KeepAlive","PARAMS":{"SYNC":11,"ACK":12}})", {"KeepAlive sync=11 ack=12"}, false},
    {kMethodIdKeepAlive, R"({"METHOD":"KeepAlive","ID":8,"PARAMS":{"SYNC":11,"ACK":12}})", {"KeepAlive sync=11 ack=12"},
     false},
    {kMethodIdKeepAlive, R"({"METHOD":"KeepAlive","PARAMS":{"SYNC":"11","ACK":12}})", {"Error -998"}, true},
    {kMethodIdOpenStream, R"({"METHOD":"OpenStream","ID":2,"PARAMS":{}})", {}, false},
    {kMethodIdSetStreamName, R"({"METHOD":"SetStreamName","PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdStreamReady, R"({"METHOD":"StreamReady","PARAMS":{"STREAM_ID":5}})", {"StreamReady 5"}, false},
    {kMethodIdStreamReady, R"({"METHOD":"StreamReady","PARAMS":{}})", {"Error -998"}, true},
    {kMethodIdStreamReady, R"({"METHOD":"StreamReady"})", {"Error -998"}, true},
    {kMethodIdStreamError, R"({"METHOD":"StreamError","PARAMS":{"STREAM_ID":5,"ERROR_CODE":-3}})",
     {"StreamError 5 -3"}, false},
    {kMethodIdStreamError, R"({"METHOD":"StreamError","PARAMS":{"STREAM_ID":5}})", {"Error -998"}, true},
    {kMethodIdCloseStream, R"({"METHOD":"CloseStream","PARAMS":{"STREAM_ID":1,"REASON":0}})", {}, false},
    {kMethodIdStartStream, R"({"METHOD":"StartStream","ID":5,"PARAMS":{"STREAM_ID":1,"POSITION":1}})", {}, false},
    {kMethodIdStopStream, R"({"METHOD":"StopStream","PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdPauseStream, R"({"METHOD":"PauseStream","PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdResumeStream, R"({"METHOD":"ResumeStream","ID":6,"PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdMuteStream, R"({"METHOD":"MuteStream","PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdUnmuteStream, R"({"METHOD":"UnmuteStream","ID":7,"PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdFullScreen, R"({"METHOD":"FullScreen","PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdAutoLayout, R"({"METHOD":"AutoLayout","PARAMS":{"STREAM_ID":1}})", {}, false},
    {kMethodIdSetStreamLayoutPostition,
     R"({"METHOD":"SetStreamLayoutPostition","PARAMS":{"STREAM_ID":1,"POSITION":2}})", {}, false},
    {kMethodIdSetStreamLayoutPostition,
     R"({"METHOD":"SetStreamLayoutPosition","PARAMS":{"STREAM_ID":1,"POSITION":2}})", {}, false},
    {kMethodIdStreamLayoutChanged,
     R"({"METHOD":"StreamLayoutChanged","PARAMS":{"STREAM_ID":5,"POSITION":2,"X":10,"Y":20,"WIDTH":960,"HEIGHT":540,"NUM_OF_PROJECTINGS":2,"FPS_MAXIMUM":30}})",
     {"StreamLayoutChanged sid=5 pos=2 10,20 960x540 n=2 fps=30"}, false},
    {kMethodIdStreamLayoutChanged,
     R"({"METHOD":"StreamLayoutChanged","PARAMS":{"STREAM_ID":5,"POSITION":15,"X":10,"Y":20,"WIDTH":960,"HEIGHT":540,"NUM_OF_PROJECTINGS":2}})",
     {"Error -998"}, true},
    {kMethodIdLock, R"({"METHOD":"Lock","ID":9})", {"Lock"}, false},
    {kMethodIdUnlock, R"({"METHOD":"Unlock"})", {"Unlock"}, false},
    {kMethodIdSetRemoteViewEnable, R"({"METHOD":"SetRemoteViewEnable","PARAMS":true})", {"SetRemoteViewEnable 1"}, false},
    {kMethodIdSetRemoteViewEnable, R"({"METHOD":"SetRemoteViewEnable","PARAMS":false})", {"SetRemoteViewEnable 0"},
     false},
    {kMethodIdSetRemoteViewEnable, R"({"METHOD":"SetRemoteViewEnable","PARAMS":1})", {"SetRemoteViewEnable 0"}, false},
    {kMethodIdSetRemoteViewEnable, R"({"METHOD":"SetRemoteViewEnable"})", {"SetRemoteViewEnable 0"}, false},
    {kMethodIdKickOut, R"({"METHOD":"KickOut","PARAMS":4})", {"KickOut 4"}, false},
    {kMethodIdKickOut, R"({"METHOD":"KickOut","PARAMS":-2})", {"KickOut -2"}, false},
    {kMethodIdKickOut, R"({"METHOD":"KickOut"})", {"KickOut 1"}, false},
    {kMethodIdKickOut, R"({"METHOD":"KickOut","PARAMS":"4"})", {"KickOut 1"}, false},
    {kMethodIdKickOut, R"({"METHOD":"KickOut","PARAMS":4.5})", {"KickOut 1"}, false},
    {kMethodIdReqMuteStream, R"({"METHOD":"ReqMuteStream","ID":10,"PARAMS":{"STREAM_ID":7}})", {"ReqMuteStream 7"},
     false},
    {kMethodIdReqMuteStream, R"({"METHOD":"ReqMuteStream","ID":10,"PARAMS":{}})", {}, false},
    {kMethodIdReqMuteStream, R"({"METHOD":"ReqMuteStream","ID":10,"PARAMS":{"STREAM_ID":-1}})", {}, false},
    {kMethodIdReqUnmuteStream, R"({"METHOD":"ReqUnmuteStream","PARAMS":{"STREAM_ID":7}})", {"ReqUnmuteStream 7"},
     false},
    {kMethodIdReqUnmuteStream, R"({"METHOD":"ReqUnmuteStream","PARAMS":{"STREAM_ID":"7"}})", {}, false},
    {kMethodIdReqStartStream, R"({"METHOD":"ReqStartStream","PARAMS":{"STREAM_ID":7,"POSITION":3}})",
     {"ReqStartStream 7 3"}, false},
    {kMethodIdReqStartStream, R"({"METHOD":"ReqStartStream","PARAMS":{"STREAM_ID":7,"POSITION":20}})", {}, false},
    {kMethodIdReqStartStream, R"({"METHOD":"ReqStartStream","PARAMS":{"POSITION":3}})", {}, false},
    {kMethodIdReqStopStream, R"({"METHOD":"ReqStopStream","PARAMS":{"STREAM_ID":7}})", {"ReqStopStream 7"}, false},
    {kMethodIdReqStopStream, R"({"METHOD":"ReqStopStream"})", {}, false},
    {kMethodIdReqPauseStream, R"({"METHOD":"ReqPauseStream","PARAMS":{"STREAM_ID":7}})", {"ReqPauseStream 7"}, false},
    {kMethodIdReqPauseStream, R"({"METHOD":"ReqPauseStream","PARAMS":[7]})", {}, false},
    {kMethodIdReqResumeStream, R"({"METHOD":"ReqResumeStream","PARAMS":{"STREAM_ID":7}})", {"ReqResumeStream 7"},
     false},
    {kMethodIdReqResumeStream, R"({"METHOD":"ReqResumeStream","PARAMS":{"STREAM_ID":null}})", {}, false},
    {kMethodIdReqKeyFrame, R"({"METHOD":"ReqKeyFrame","PARAMS":{"STREAM_ID":4294967295}})",
     {"ReqKeyFrame 4294967295"}, false},
    {kMethodIdReqKeyFrame, R"({"METHOD":"ReqKeyFrame","PARAMS":{"STREAM_ID":4294967296}})", {}, false},
    {kMethodIdReqSetStreamLayoutPosition,
     R"({"METHOD":"ReqSetStreamLayoutPosition","PARAMS":{"STREAM_ID":7,"POSITION":14}})",
     {"ReqSetStreamLayoutPosition 7 14"}, false},
    {kMethodIdReqSetStreamLayoutPosition, R"({"METHOD":"ReqSetStreamLayoutPosition","PARAMS":{"STREAM_ID":7}})", {},
     false},
    {kMethodIdForwardMessage, R"({"METHOD":"ForwardMessage","PARAMS":{"FORWARD_MESSAGE":{"k":1}}})", {}, false},
    {kMethodIdNotifyRemoteViewCount, R"({"METHOD":"NotifyRemoteViewCount","PARAMS":3})", {"NotifyRemoteViewCount 3"},
     false},
    {kMethodIdNotifyRemoteViewCount, R"({"METHOD":"NotifyRemoteViewCount"})", {"NotifyRemoteViewCount 0"}, false},
    {kMethodIdNotifyRemoteViewCount, R"({"METHOD":"NotifyRemoteViewCount","PARAMS":"3"})",
     {"NotifyRemoteViewCount 0"}, false},
    {kMethodIdNotifyRemoteViewCount, R"({"METHOD":"NotifyRemoteViewCount","PARAMS":-1})",
     {"NotifyRemoteViewCount 0"}, false},
    {kMethodIdRefreshModeratorInformations, R"({"METHOD":"RefreshModeratorInformations","ID":3})", {}, false},
    {kMethodIdNotifyModeratorInformations,
     R"({"METHOD":"NotifyModeratorInformations","PARAMS":{"rv":{"st":1,"ct":2},"streams":[{"cid":1,"sid":7,"name":"Alice","st":3,"as":1,"ps":0,"at":2,"ot":0,"av":"1.0","ts":99},{"cid":1,"sid":7,"name":"Dup"},{"cid":0,"sid":1,"name":"Bob"}]}})",
     {"NotifyModeratorInformations rv=1/2 [cid=0 sid=1 name=Bob st=0 as=0 ps=0 at=0 ot=0 av= ts=0] [" + kInfoSid7 +
      "]"},
     false},
    {kMethodIdNotifyModeratorInformations, R"({"METHOD":"NotifyModeratorInformations"})",
     {"NotifyModeratorInformations rv=0/0"}, false},
    TSL_STREAM_INFO_CASE(NotifyClientLogIn),
    TSL_STREAM_INFO_CASE(NotifyClientLogOut),
    TSL_STREAM_INFO_CASE(NotifyStreamOpened),
    TSL_STREAM_INFO_CASE(NotifyStreamClosed),
    TSL_STREAM_INFO_CASE(NotifyStreamStarted),
    TSL_STREAM_INFO_CASE(NotifyStreamStopped),
    TSL_STREAM_INFO_CASE(NotifyStreamPaused),
    TSL_STREAM_INFO_CASE(NotifyStreamResumed),
    TSL_STREAM_INFO_CASE(NotifyStreamMuted),
    TSL_STREAM_INFO_CASE(NotifyStreamUnmuted),
    TSL_STREAM_INFO_CASE(NotifyStreamLayoutChanged),
    {kMethodIdNotifyStreamOpened, R"({"METHOD":"NotifyStreamOpened","PARAMS":{"stream":5}})",
     {"NotifyStreamOpened cid=0 sid=0 name= st=0 as=0 ps=0 at=0 ot=0 av= ts=0"}, false},
    {kMethodIdReqSetRemoteView, R"({"METHOD":"ReqSetRemoteView","PARAMS":1})", {}, false},
    {kMethodIdReqSwapStreamLayoutPosition,
     R"({"METHOD":"ReqSwapStreamLayoutPosition","PARAMS":{"FROM_CLIENT_ID":1,"FROM_STREAM_ID":2,"TO_CLIENT_ID":3,"TO_STREAM_ID":4}})",
     {}, false},
    {kMethodIdReq2KickOut, R"({"METHOD":"Req2KickOut","PARAMS":{"CLIENT_ID":1,"REASON":2}})", {}, false},
    {kMethodIdReq2StartStream, R"({"METHOD":"Req2StartStream","PARAMS":{"CLIENT_ID":1,"STREAM_ID":2}})", {}, false},
    {kMethodIdReq2StopStream, R"({"METHOD":"Req2StopStream","PARAMS":{"CLIENT_ID":1,"STREAM_ID":2}})", {}, false},
    {kMethodIdReq2PauseStream, R"({"METHOD":"Req2PauseStream","PARAMS":{"CLIENT_ID":1,"STREAM_ID":2}})", {}, false},
    {kMethodIdReq2ResumeStream, R"({"METHOD":"Req2ResumeStream","PARAMS":{"CLIENT_ID":1,"STREAM_ID":2}})", {}, false},
    {kMethodIdReq2MuteStream, R"({"METHOD":"Req2MuteStream","PARAMS":{"CLIENT_ID":1,"STREAM_ID":2}})", {}, false},
    {kMethodIdReq2UnmuteStream, R"({"METHOD":"Req2UnmuteStream","PARAMS":{"CLIENT_ID":1,"STREAM_ID":2}})", {}, false},
    {kMethodIdReq2SetStreamLayoutPosition,
     R"({"METHOD":"Req2SetStreamLayoutPosition","PARAMS":{"CLIENT_ID":1,"STREAM_ID":2,"POSITION":3}})", {}, false},
    {kMethodIdReq2KickOutAll, R"({"METHOD":"Req2KickOutAll","PARAMS":1})", {}, false},
    {kMethodIdReq2StopAll, R"({"METHOD":"Req2StopAll"})", {}, false},
    {kMethodIdReq2MuteAll, R"({"METHOD":"Req2MuteAll"})", {}, false},
    {kMethodIdReq2UnmuteAll, R"({"METHOD":"Req2UnmuteAll","ID":1})", {}, false},
    {kMethodIdForwardServerMessage, R"({"METHOD":"ForwardServerMessage","PARAMS":{"FORWARD_MESSAGE":{"k":"v","n":[1,2]}}})",
     {R"(ForwardServerMessage {"k":"v","n":[1,2]})"}, false},
    {kMethodIdForwardServerMessage, R"({"METHOD":"ForwardServerMessage","PARAMS":{"FORWARD_MESSAGE":"text"}})", {},
     false},
    {kMethodIdVCAvailable, R"({"METHOD":"VCAvailable","PARAMS":{"UVC":true,"UAC":false,"SPEAKER":true}})",
     {"VCAvailable 1 0 1 0"}, false},
    {kMethodIdVCAvailable, R"({"METHOD":"VCAvailable","PARAMS":{"UVC":true,"UAC":false,"SPEAKER":true,"OCCUPY":true}})",
     {"VCAvailable 1 0 1 1"}, false},
    {kMethodIdVCAvailable, R"({"METHOD":"VCAvailable","PARAMS":{"UVC":1,"UAC":false,"SPEAKER":true}})", {}, false},
    {kMethodIdVCUnavailable, R"({"METHOD":"VCUnavailable"})", {"VCUnavailable"}, false},
    {kMethodIdNotifyChannelReset, R"({"METHOD":"NotifyChannelReset","PARAMS":{"STREAM_ID":1,"REASON":2,"CHANNEL_TYPE":3}})",
     {"NotifyChannelReset sid=1 reason=2 type=3"}, false},
    {kMethodIdNotifyChannelReset, R"({"METHOD":"NotifyChannelReset","PARAMS":{"STREAM_ID":1,"REASON":2}})", {}, false},
    {kMethodIdSetStreamVolume, R"({"METHOD":"SetStreamVolume","PARAMS":{"STREAM_ID":1,"VOLUME":50}})", {}, false},
    // Names that match no method, in either kind.
    {kMethodIdCount, R"({"METHOD":"NoSuchMethod","ID":12})", {}, false},
    {kMethodIdCount, R"({"METHOD":"lock"})", {}, false},
    {kMethodIdCount, R"({"METHOD":"Lock\nFORGED LINE"})", {}, false},
    {kMethodIdCount, R"({"METHOD":""})", {}, false},
    // Texts that are no message at all end the connection.
    {kMethodIdCount, R"(not json)", {"Error -998"}, true},
    {kMethodIdCount, R"({"PARAMS":{}})", {"Error -998"}, true},
    {kMethodIdCount, R"({"METHOD":5})", {"Error -998"}, true},
    {kMethodIdCount, R"({"METHOD":"Lock"} trailing)", {"Error -998"}, true},
    {kMethodIdCount, R"([{"METHOD":"Lock"}])", {"Error -998"}, true},
};
#undef TSL_STREAM_INFO_CASE

// Adds the table row to the fixture, so each row runs on a freshly attached channel and a fatal
// row cannot affect the next one.
class CommandChannelMethodTest : public CommandChannelTest, public ::testing::WithParamInterface<MethodCase> {};

// Feeds the row's text and then the sentinel, and compares the complete list of calls. The
// sentinel makes silence meaningful: for a row with no expected calls it shows that the channel is
// still dispatching, and for a fatal row its absence shows that the channel has stopped.
TEST_P(CommandChannelMethodTest, ReceiverTextReachesItsListenerOperation)
{
    const MethodCase& c = GetParam();
    channel.feedText(c.text);
    channel.feedText(kSentinel);
    std::vector<std::string> expected = c.calls;
    // The Unlock row expects {"Unlock", "Lock"} and a row without calls expects just {"Lock"}. A
    // fatal row expects only its error, since the sentinel has to be swallowed.
    if (!c.fatal) {
        expected.push_back("Lock");
    }
    EXPECT_EQ(listener.calls(), expected);
}

// Without a name generator the cases are numbered by their position in the table, so a row
// inserted in the middle shifts the numbers of all later cases.
INSTANTIATE_TEST_SUITE_P(AllMethods, CommandChannelMethodTest, ::testing::ValuesIn(kMethodCases));

// Guards the table itself: a method added to the enum without a row above fails here, with its
// name in the message.
TEST(CommandChannelMethodTable, EveryMethodIdHasACase)
{
    std::set<int> covered;
    for (const MethodCase& c : kMethodCases) {
        covered.insert(c.method);
    }
    // Relies on the ids running from 0 to kMethodIdCount - 1 without gaps and on kMethodIdString
    // being indexed by them.
    for (int id = 0; id < kMethodIdCount; ++id) {
        EXPECT_TRUE(covered.count(id)) << kMethodIdString[id];
    }
}

// The first text already ends the session. The same fault again, plain garbage and a valid Lock
// follow, and none of them may add a call: one error is all the listener gets per session.
TEST_F(CommandChannelTest, ValidTextAfterAnyFatalErrorIsNeverDispatched)
{
    channel.feedText(R"({"METHOD":"StreamReady"})");
    channel.feedText(R"({"METHOD":"StreamReady"})");
    channel.feedText("garbage");
    channel.feedText(kSentinel);
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"Error -998"});
}

// ---------------------------------------------------------------------------------------------
// Received bytes

TEST_F(CommandChannelTest, FatalTextStopsDispatchOfTheRestOfTheSameInput)
{
    Framer framer;
    // All three packets go into one buffer, so the channel meets the fatal text in the middle of a
    // single read, with a valid Unlock already waiting behind it.
    framer.add(R"({"METHOD":"Lock"})").add("not json").add(R"({"METHOD":"Unlock"})");
    int used = 0;
    channel.onTCPClientDataReady(nullptr, framer.bytes().data(), static_cast<int>(framer.bytes().size()), &used);
    // The input counts as fully consumed although dispatch stopped at the second packet. A bad
    // text inside a sound frame is therefore not reported to the TCP client as refused bytes,
    // unlike the broken packet in the next test.
    EXPECT_EQ(used, static_cast<int>(framer.bytes().size()));
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"Lock", "Error -998"}));

    // Whatever the connection still delivers is swallowed, and its own error is not
    // reported a second time.
    channel.onTCPClientDataReady(nullptr, framer.bytes().data(), static_cast<int>(framer.bytes().size()), &used);
    // An end of connection after a fatal text is only a consequence of it, so the listener must
    // not hear of it as a second error.
    channel.onTCPClientError(nullptr, eErrorCodeEof);
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"Lock", "Error -998"}));
}

TEST_F(CommandChannelTest, BrokenPacketIsReportedOnceThroughTheConnectionError)
{
    Framer framer;
    // The length 9 has to be given because the literal starts with a null byte; built from the
    // bare pointer, the string would be empty. It covers four escaped bytes and the five
    // characters after them.
    framer.add(R"({"METHOD":"Lock"})").addRaw(std::string("\x00\x05\x00\x00{}{}{", 9)).add(R"({"METHOD":"Unlock"})");
    int used = 0;
    channel.onTCPClientDataReady(nullptr, framer.bytes().data(), static_cast<int>(framer.bytes().size()), &used);
    // For a framing fault the error code takes the place of the byte count. The listener has only
    // seen "Lock" so far, because this kind of fault is left to the connection's error callback to
    // report.
    EXPECT_EQ(used, eErrorCodeInvalid);
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"Lock"});
    // The TCP client passes the refused bytes on as its error.
    channel.onTCPClientError(nullptr, used);
    // The first error reached the listener as -998. This second one must be swallowed, and so must
    // the Unlock that followed the broken packet.
    channel.onTCPClientError(nullptr, eErrorCodeEof);
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"Lock", "Error -998"}));
}

TEST_F(CommandChannelTest, TextsSplitAcrossReadsAndBinaryPartsAreHandled)
{
    Framer framer;
    // The 3000 binary bytes sit between the two texts. They cause no listener call, but the framer
    // has to skip exactly that many to find the start of the second packet.
    framer.add(R"({"METHOD":"Lock"})", std::string(3000, 'b')).add(R"({"METHOD":"KickOut","PARAMS":2})");
    const std::string& bytes = framer.bytes();
    // One byte at a time: the framer keeps every unfinished part.
    for (size_t i = 0; i < bytes.size(); ++i) {
        int used = 0;
        channel.onTCPClientDataReady(nullptr, bytes.data() + i, 1, &used);
        // An assertion that ends the test, because after one wrong count each of the several
        // thousand remaining rounds would fail as well.
        ASSERT_EQ(used, 1);
    }
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"Lock", "KickOut 2"}));
}

// A read time-out is passed on each time it happens and does not end the session. An I/O error
// does: it is reported as -988, and the time-out after it no longer reaches the listener.
TEST_F(CommandChannelTest, ReadTimeoutAndConnectionErrorsReachTheListener)
{
    channel.onTCPClientReadTimeout(nullptr);
    channel.onTCPClientReadTimeout(nullptr);
    channel.onTCPClientError(nullptr, eErrorCodeIO);
    channel.onTCPClientReadTimeout(nullptr);
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"ReadTimeout", "ReadTimeout", "Error -988"}));
}

// ---------------------------------------------------------------------------------------------
// Requests and their responses

TEST_F(CommandChannelTest, RequestIdsCountUpFromOneAndWrapToOne)
{
    // The ids start at 1 because SetUp has just attached the channel. A valid id is always
    // positive, so callers can tell it from the negative error codes regRequest returns.
    EXPECT_EQ(channel.regRequest(kMethodIdString[kMethodIdNop]), 1);
    EXPECT_EQ(channel.regRequest(kMethodIdString[kMethodIdNop]), 2);
    // The wrap is checked on the static step function, since reaching the last id by registering
    // requests would take far too long. It goes back to 1, so 0 is never handed out.
    EXPECT_EQ(CommandChannel::FollowingRequestId(CommandChannel::kLastRequestId), 1);
    EXPECT_EQ(CommandChannel::FollowingRequestId(41), 42);
}

// Whoever removes an entry first gets the method name and with it the right to report the outcome;
// everyone after gets null. Answers and time-outs depend on this to avoid reporting a request
// twice.
TEST_F(CommandChannelTest, UnregisterGivesTheMethodOnce)
{
    const int id = channel.regRequest(kMethodIdString[kMethodIdKeepAlive]);
    ASSERT_GT(id, 0);
    EXPECT_STREQ(channel.unregRequest(id), "KeepAlive");
    EXPECT_EQ(channel.unregRequest(id), nullptr);
    EXPECT_EQ(channel.regRequest(nullptr), eErrorCodeInvalid);
}

// Uses its own channel rather than the fixture, whose SetUp would already have attached it.
TEST(CommandChannelIdle, RefusesWorkBeforeOpen)
{
    TestChannel channel;
    EXPECT_EQ(channel.regRequest(kMethodIdString[kMethodIdNop]), eErrorCodeNotInitialized);
    EXPECT_EQ(channel.send(R"({"METHOD":"Nop"})"), eErrorCodeNotInitialized);
    // The argument is checked before the state: a null text gives eErrorCodeInvalid even here,
    // where a valid text gives eErrorCodeNotInitialized.
    EXPECT_EQ(channel.send(nullptr), eErrorCodeInvalid);
    EXPECT_EQ(channel.getHandshakeExtensionDataFlags(), 0);
    // With no handshake data the timestamp reads as all ones, whereas flags and size read as 0 and
    // the data pointer as null.
    EXPECT_EQ(channel.getHandshakeExtensionDataTimestamp(), ~0ull);
    EXPECT_EQ(channel.getHandshakeExtensionDataSize(), 0);
    EXPECT_EQ(channel.getHandshakeExtensionData(), nullptr);
    // Neither the time-out nor the check interval may be zero, and the static default setter
    // refuses a zero time-out in the same way.
    EXPECT_EQ(channel.setRequestTimer({0, 1, nullptr}), eErrorCodeInvalid);
    EXPECT_EQ(channel.setRequestTimer({1, 0, nullptr}), eErrorCodeInvalid);
    EXPECT_EQ(CommandChannel::SetDefaultRequestTimer({0, 1, nullptr}), eErrorCodeInvalid);
    channel.close();  // harmless on a channel never opened
}

struct ResponseCase {
    // Becomes the last part of the test's name, so it has to be unique within the table and
    // consist of letters, digits and underscores only.
    const char* name;
    MethodId method;
    const char* response;  // %d takes the request id
    // Null means that no call is expected. LogIn rows carry no %d because their result is reported
    // without an id; the RpcResponse rows use it twice, once for the id and once inside the quoted
    // answer.
    const char* call;      // %d takes the request id
};

std::ostream& operator<<(std::ostream& os, const ResponseCase& c)
{
    return os << c.name;
}

// LogIn, OpenStream, StartStream, ResumeStream and UnmuteStream have result operations of their
// own, and every outcome lands there. An unreadable RESULT gives -998, an ERROR gives its own
// code, and an error code that is not negative, such as 7, is turned into -999 so that it cannot
// pass for success. Fields read before the fault survive: OpenStreamUnreadable still reports
// sid=9. Other methods go to RpcResponse with the full text or to RpcError, except that an error
// answer to Nop is dropped.
const ResponseCase kResponseCases[] = {
    {"LogInAccepted", kMethodIdLogIn,
     R"({"ID":%d,"RESULT":{"RESULT":0,"CLIENT_ID":77,"NONCE":1,"TIMESTAMP":2,"HID_NONCE":3,"MEDIA_NONCE":4}})",
     "ResultOfLogin result=0 client=77"},
    {"LogInRefused", kMethodIdLogIn,
     R"({"ID":%d,"RESULT":{"RESULT":-5,"PIN_CODE_TYPE":1,"PIN_CODE_LEN":4,"NONCE":1,"TIMESTAMP":2}})",
     "ResultOfLogin result=-5 client=0"},
    {"LogInUnreadable", kMethodIdLogIn, R"({"ID":%d,"RESULT":{"RESULT":0,"CLIENT_ID":"77"}})",
     "ResultOfLogin result=-998 client=0"},
    {"LogInErrorAnswer", kMethodIdLogIn, R"({"ID":%d,"ERROR":-7})", "ResultOfLogin result=-7 client=0"},
    {"LogInErrorAnswerWithoutNegativeCode", kMethodIdLogIn,
     R"({"ID":%d,"ERROR":{"CODE":7,"MESSAGE":"bm8="}})", "ResultOfLogin result=-999 client=0"},
    {"OpenStream", kMethodIdOpenStream, R"({"ID":%d,"RESULT":{"STREAM_ID":9,"VIDEO_NONCE":1,"AUDIO_NONCE":2}})",
     "ResultOfOpenStream %d result=0 sid=9"},
    {"OpenStreamUnreadable", kMethodIdOpenStream, R"({"ID":%d,"RESULT":{"STREAM_ID":9}})",
     "ResultOfOpenStream %d result=-998 sid=9"},
    {"OpenStreamErrorAnswer", kMethodIdOpenStream, R"({"ID":%d,"ERROR":{"CODE":-3,"MESSAGE":"bm8="}})",
     "ResultOfOpenStream %d result=-3 sid=0"},
    {"StartStream", kMethodIdStartStream, R"({"ID":%d,"RESULT":{"STREAM_ID":9}})",
     "ResultOfStartStream %d result=0 sid=9"},
    {"StartStreamRefused", kMethodIdStartStream, R"({"ID":%d,"RESULT":{"STREAM_ID":9,"ERROR_CODE":-4}})",
     "ResultOfStartStream %d result=-4 sid=9"},
    {"StartStreamErrorAnswer", kMethodIdStartStream, R"({"ID":%d,"ERROR":-4})",
     "ResultOfStartStream %d result=-4 sid=0"},
    {"ResumeStream", kMethodIdResumeStream, R"({"ID":%d,"RESULT":{"STREAM_ID":9}})",
     "ResultOfResumeStream %d result=0 sid=9"},
    {"ResumeStreamUnreadable", kMethodIdResumeStream, R"({"ID":%d,"RESULT":5})",
     "ResultOfResumeStream %d result=-998 sid=0"},
    {"ResumeStreamErrorAnswer", kMethodIdResumeStream, R"({"ID":%d,"ERROR":-6})",
     "ResultOfResumeStream %d result=-6 sid=0"},
    {"UnmuteStream", kMethodIdUnmuteStream, R"({"ID":%d,"RESULT":{"STREAM_ID":9}})",
     "ResultOfUnmute %d result=0 sid=9"},
    {"UnmuteStreamErrorAnswer", kMethodIdUnmuteStream, R"({"ID":%d,"ERROR":-2})",
     "ResultOfUnmute %d result=-2 sid=0"},
    {"UntypedResponse", kMethodIdKeepAlive, R"({"ID":%d,"RESULT":{"SYNC":1,"ACK":2}})",
     R"(RpcResponse %d KeepAlive {"ID":%d,"RESULT":{"SYNC":1,"ACK":2}})"},
    {"NopResponse", kMethodIdNop, R"({"ID":%d,"RESULT":0})", R"(RpcResponse %d Nop {"ID":%d,"RESULT":0})"},
    {"UntypedErrorAnswer", kMethodIdForwardMessage, R"({"ID":%d,"ERROR":{"CODE":-9,"MESSAGE":"bm8="}})",
     "RpcError %d ForwardMessage -9 'bm8='"},
    {"UntypedErrorAnswerWithoutMessage", kMethodIdKeepAlive, R"({"ID":%d,"ERROR":-9})",
     "RpcError %d KeepAlive -9 ''"},
    {"NopErrorAnswerIsDropped", kMethodIdNop, R"({"ID":%d,"ERROR":-9})", nullptr},
};

class CommandChannelResponseTest : public CommandChannelTest, public ::testing::WithParamInterface<ResponseCase> {};

// Follows one request through its whole life: registered, answered, answered again, then left
// until long after the time-out. Only the first answer may produce a call.
TEST_P(CommandChannelResponseTest, AnswerReachesTheRequestsOperationOnce)
{
    const ResponseCase& c = GetParam();
    // Takes id 1, so the request under test gets id 2. It is left unanswered on purpose and serves
    // below as proof that the checker really does expire requests.
    channel.regRequest(kMethodIdString[kMethodIdNop]);  // ids must really be told apart
    const int id = channel.regRequest(kMethodIdString[c.method]);
    ASSERT_GT(id, 0);
    const std::string answer = Format(c.response, id);
    channel.feedText(answer);
    channel.feedText(answer);  // the request is answered: a second answer is unknown
    std::vector<std::string> expected;
    if (c.call != nullptr) {
        // The id is passed twice for the rows that use it twice; surplus arguments are ignored by
        // printf-style formatting.
        expected.push_back(Format(c.call, id, id));
    }
    EXPECT_EQ(listener.calls(), expected);
    // The answer has to remove the entry even when it caused no call, as with the dropped Nop
    // error.
    EXPECT_EQ(channel.unregRequest(id), nullptr);
    // Nothing is left to time out either.
    gClock += 10 * kTestTimeoutMs;
    // The clock now stands ten time-outs later. After this wait a complete pass has seen that
    // time, so anything still registered must already have been reported.
    waitForCheckerPass();
    expected.push_back("RpcRequestTimeout 1 Nop");
    EXPECT_EQ(listener.calls(), expected) << "only the unanswered Nop may time out";
}

// Names each case after its row, for example Responses/...OpenStreamErrorAnswer, so a single one
// can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Responses, CommandChannelResponseTest, ::testing::ValuesIn(kResponseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers a result and an error for an id that was never given out, and an id that is not a number.
// None of them is fatal, as the sentinel shows, and the pending LogIn stays registered.
TEST_F(CommandChannelTest, ResponseWithAnUnknownIdIsDropped)
{
    const int id = channel.regRequest(kMethodIdString[kMethodIdLogIn]);
    channel.feedText(Format(R"({"ID":%d,"RESULT":{"RESULT":0}})", id + 100));
    channel.feedText(Format(R"({"ID":%d,"ERROR":-1})", id + 100));
    channel.feedText(R"({"ID":"x","RESULT":0})");
    channel.feedText(kSentinel);
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"Lock"});
    EXPECT_STREQ(channel.unregRequest(id), "LogIn");
}

// ---------------------------------------------------------------------------------------------
// Time-outs

TEST_F(CommandChannelTest, UnansweredRequestsTimeOutAfterMoreThanTheTimeout)
{
    // Registered in this order on a fresh session, the six requests get the ids 1 to 6 that appear
    // in the expected calls.
    const MethodId methods[] = {kMethodIdLogIn,        kMethodIdOpenStream,   kMethodIdStartStream,
                                kMethodIdResumeStream, kMethodIdUnmuteStream, kMethodIdKeepAlive};
    for (MethodId m : methods) {
        ASSERT_GT(channel.regRequest(kMethodIdString[m]), 0);
    }
    // The clock goes from 1000 to 11000, an age of exactly 10000 ms. A request expires only when
    // its age is greater than the time-out, so nothing may happen yet.
    gClock += kTestTimeoutMs;
    waitForCheckerPass();
    EXPECT_TRUE(listener.calls().empty()) << "exactly the time-out is not yet late";

    gClock += 1;
    // The calls come from the checker thread, so the test has to wait until all six are in before
    // it compares them.
    ASSERT_TRUE(listener.waitForCalls(6));
    // The calls come in order of id. LogIn, OpenStream and StartStream report the time-out through
    // their own result operation with -992. ResumeStream and UnmuteStream, which have such
    // operations for answers, go to the general RpcRequestTimeout here.
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{
                                    "ResultOfLogin result=-992 client=0",
                                    "ResultOfOpenStream 2 result=-992 sid=0",
                                    "ResultOfStartStream 3 result=-992 sid=0",
                                    "RpcRequestTimeout 4 ResumeStream",
                                    "RpcRequestTimeout 5 UnmuteStream",
                                    "RpcRequestTimeout 6 KeepAlive",
                                }));
    // A late answer finds nothing.
    channel.feedText(R"({"ID":1,"RESULT":{"RESULT":0,"CLIENT_ID":1,"NONCE":1,"TIMESTAMP":2,"HID_NONCE":3,"MEDIA_NONCE":4}})");
    EXPECT_EQ(listener.calls().size(), 6u);
}

// Ages have to be computed as an unsigned difference. Comparing the times directly would go wrong
// after the wrap, where the current time is smaller than the time of registration.
TEST_F(CommandChannelTest, ClockWrapExpiresNothing)
{
    // SetUp attached the channel at clock 1000. Closing and attaching again lets the new session
    // start just before the wrap.
    channel.close();
    // This is 256 ms before the clock wraps; the next value used, 0x100, lies 256 ms after it,
    // which makes the 512.
    gClock = 0xFFFFFF00u;
    ASSERT_EQ(channel.attach(&listener), 0);
    ASSERT_GT(channel.regRequest(kMethodIdString[kMethodIdLogIn]), 0);
    gClock = 0x00000100u;  // 512 ms later, across the wrap
    waitForCheckerPass();
    EXPECT_TRUE(listener.calls().empty());
    // The sum wraps as well: 10001 - 256 = 9745. The request's age is now 10001 ms, one more than
    // the time-out.
    gClock = 0xFFFFFF00u + kTestTimeoutMs + 1;
    ASSERT_TRUE(listener.waitForCalls(1));
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"ResultOfLogin result=-992 client=0"});
}

// The next session hands out ids from 1 again, so an entry left over from the old one could be
// taken for a new request. The test tries all three ways to it: looking it up, letting it expire
// and answering it.
TEST_F(CommandChannelTest, RequestsOfAClosedSessionNeverReachTheNextOne)
{
    ASSERT_EQ(channel.regRequest(kMethodIdString[kMethodIdLogIn]), 1);
    channel.close();
    CommandChannelRecorder next;
    ASSERT_EQ(channel.attach(&next), 0);
    EXPECT_EQ(channel.unregRequest(1), nullptr);
    gClock += 10 * kTestTimeoutMs;
    waitForCheckerPass();
    channel.feedText(R"({"ID":1,"ERROR":-1})");
    // The old LogIn is reported to neither listener: close() discards open requests without
    // announcing an outcome for them.
    EXPECT_TRUE(next.calls().empty());
    EXPECT_TRUE(listener.calls().empty());
}

// While a listener is attached, a second one is refused by attach() and by open(), and the timer
// can no longer be changed. The arguments to open() are otherwise valid, so the busy state is the
// only reason for the refusal.
TEST_F(CommandChannelTest, AttachRefusesASecondListener)
{
    CommandChannelRecorder other;
    EXPECT_EQ(channel.attach(&other), eErrorCodeBusy);
    EXPECT_EQ(channel.setRequestTimer({1, 1, nullptr}), eErrorCodeBusy);
    ClientCapabilities capabilities{};
    ClientInformations informations{};
    EXPECT_EQ(channel.open(&other, "127.0.0.1", 1, 0, 0, &capabilities, &informations), eErrorCodeBusy);
    EXPECT_TRUE(other.calls().empty());
}

// Answers from the receiver thread and time-outs from the checker meet on the registry:
// every request gets exactly one outcome.
TEST_F(CommandChannelTest, EveryRequestGetsExactlyOneOutcomeUnderRacingTimeouts)
{
    constexpr int kRequests = 2000;
    std::vector<int> ids;
    for (int i = 0; i < kRequests; ++i) {
        // Alternates a method that has its own result operation with one that has none, so both
        // reporting paths take part in the race. LogIn would not do, because its calls carry no id
        // to check.
        const int id = channel.regRequest(kMethodIdString[i % 2 == 0 ? kMethodIdStartStream : kMethodIdKeepAlive]);
        ASSERT_GT(id, 0);
        ids.push_back(id);
    }
    // The thread borrows ids and channel by reference, so it must be joined before either goes
    // away. All ids are collected before it starts, so the list is only read from here on.
    std::thread receiver([&] {
        for (int id : ids) {
            channel.feedText(Format(R"({"ID":%d,"RESULT":{"STREAM_ID":1}})", id));
        }
    });
    // Moves the clock while the receiver is still answering. From the next pass on, every request
    // not yet answered is late at once, and both threads reach for the same entries. How many go
    // each way differs from run to run; only the total is fixed.
    gClock += kTestTimeoutMs + 1;
    receiver.join();
    // Waits only after the join, when no more answers can come in. What is still registered by
    // then is expired by this pass, so the list of calls is complete afterwards.
    waitForCheckerPass();
    const std::vector<std::string> calls = listener.calls();
    EXPECT_EQ(calls.size(), static_cast<size_t>(kRequests));
    std::set<int> answered;
    for (const std::string& call : calls) {
        int id = 0;
        // In every call that can occur here the id follows the first space, as in
        // "ResultOfStartStream 3 result=0 sid=1", "RpcResponse 4 KeepAlive ..." or
        // "RpcRequestTimeout 4 KeepAlive".
        const char* space = std::strchr(call.c_str(), ' ');
        ASSERT_NE(space, nullptr);
        id = std::atoi(space + 1);
        // Insertion fails for an id seen before. Together with the total of 2000 this proves the
        // claim: as many calls as requests and no id twice means that none is missing.
        EXPECT_TRUE(answered.insert(id).second) << "twice: " << call;
    }
}

// ---------------------------------------------------------------------------------------------
// Open without a receiver

TEST(CommandChannelOpen, RefusesBadArguments)
{
    CommandChannelRecorder listener;
    TestChannel channel;
    ClientCapabilities capabilities{};
    ClientInformations informations{};
    EXPECT_EQ(channel.open(nullptr, "127.0.0.1", 1, 0, 0, &capabilities, &informations), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, nullptr, 1, 0, 0, &capabilities, &informations), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "", 1, 0, 0, &capabilities, &informations), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 0, 0, 0, &capabilities, &informations), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 1, 0, 0, nullptr, &informations), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 1, 0, 0, &capabilities, nullptr), eErrorCodeInvalid);
    // Refused arguments are reported through the return value alone; the listener must not be
    // called for a session that never began.
    EXPECT_TRUE(listener.calls().empty());
}

}  // namespace
}  // namespace TSL
