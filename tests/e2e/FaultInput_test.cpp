// Hostile input on a logged-in session: broken, oversized and lying command packets, texts that are no message, malformed messages that must end the connection and those that must not, floods, and broken or oversized packets on the HID and media channels.
#include "FaultSession.h"

#include "CommandChannel.h"
#include "HIDChannel.h"

#include <functional>

namespace TSL::fault {
namespace {

using Names = std::vector<std::string>;
using Send = std::function<int(rcv::TestReceiver&)>;

// A marker rather than an expected value: the fatal test branches on it and then only asks for a
// code below zero. Being positive, it cannot be mistaken for a negative code in the table.
constexpr int kAnyFailure = 1;  // any negative code
// The longest text a packet header can announce (14 bits); the client's buffer takes it.
constexpr size_t kLargestText = 0x3FFF;
// The longest binary part a long header may announce.
constexpr size_t kLargestBinaryPart = 1048576;
// Shared by both floods, the keep-alives on the command channel and those on the HID channel.
constexpr int kFloodCount = 2000;

// A notification of an unknown method padded to exactly size bytes.
std::string TextOfSize(size_t size) {
    // The fixed parts take 30 and 2 bytes, so a size of 16383 is filled up with 16351 times 'x'.
    // The size must be at least 32: below that the unsigned subtraction wraps round to a huge
    // count and building the string throws.
    const std::string head = R"({"METHOD":"Padding","PARAMS":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

Send Text(std::string text, rcv::SendOptions options = {}) {
    // The text and options are captured by value because the tables are built long before a test
    // runs; the receiver is handed in only when the case calls the function.
    return [text = std::move(text), options](rcv::TestReceiver& r) { return r.sendText(text, options); };
}

rcv::SendOptions Spoiled() {
    rcv::SendOptions o;
    o.spoilChecksum = true;
    return o;
}

rcv::SendOptions LyingLength(long length) {
    // Overrides only the announced length: the text itself is sent as given, so header and text
    // disagree.
    rcv::SendOptions o;
    o.lengthOverride = length;
    return o;
}

rcv::SendOptions ByteAtATime() {
    rcv::SendOptions o;
    o.byteAtATime = true;
    // No pause between the bytes, so the case is about putting a message together from many pieces
    // and not about waiting for them.
    o.byteDelayMs = 0;
    return o;
}

rcv::SendOptions WithBinary(size_t size) {
    rcv::SendOptions o;
    // The tables use this on both sides of the limit: 40000 and 1048576 bytes must be taken,
    // 1048577 must end the connection.
    o.binary.assign(size, 0xA5);
    return o;
}

rcv::SendOptions LongHeader() {
    rcv::SendOptions o;
    o.longHeader = true;
    return o;
}

rcv::SendOptions Flags(uint8_t flags) {
    rcv::SendOptions o;
    o.flags = flags;
    return o;
}

// Starts each test from a logged-in session and remembers how many reports had been made by then,
// so that a test can judge only what its own input caused.
class InputFaultTest : public FaultSessionTest {
protected:
    void SetUp() override {
        FaultSessionTest::SetUp();
        // A fatal assertion leaves only the function it stands in. Without this check a failed
        // base set-up would run on into connecting and logging in.
        if (HasFatalFailure()) {
            return;
        }
        connect();
        logIn();
        // Taken last, so the reports of connecting and logging in lie before it and drop out of
        // every comparison that begins at start.
        start = reports().size();
    }

    // The receiver's probe, sent behind whatever came before on the same connection: once
    // the client reports it, everything before it has been handled.
    void expectProbeArrives() {
        // Counted before the probe is sent, because the same report may have been made earlier in
        // the session. With one already seen, the wait is for the second and an old report cannot
        // satisfy it.
        const size_t seen = listener.count("onClientSetPinCodeConfig");
        ASSERT_EQ(receiver->sendPinCodeConfig(), rcv::kOk);
        EXPECT_TRUE(listener.waitFor("onClientSetPinCodeConfig", kWaitMs, seen + 1));
    }

    size_t start = 0;  // reports before the fault
};

// ---- Input that must end the connection ----

struct FatalInput {
    const char* name;
    // Returns the receiver's result of the last send it tried, so the test can tell a fault that
    // went out from one that did not.
    Send send;
    int code;  // of the one onClientError; kAnyFailure: any negative code
};
// GoogleTest finds this overload by the argument's namespace and prints the case's name; without
// it, it would dump the bytes of the struct.
void PrintTo(const FatalInput& c, std::ostream* os) { *os << c.name; }

class FatalInputTest : public InputFaultTest, public ::testing::WithParamInterface<FatalInput> {};

// The rows go from the outside in: packets whose checksum or lengths are wrong, then texts that do
// not parse or are no message, then known methods whose parameters are missing or of the wrong
// type.
const FatalInput kFatalInputs[] = {
    {"SpoiledChecksum", Text(R"({"METHOD":"Lock"})", Spoiled()), eErrorCodeInvalid},
    {"HeaderLongerThanItsText",
     [](rcv::TestReceiver& r) {
         const std::string text = R"({"METHOD":"Lock"})";
         // The text has 17 bytes and the header announces 25. The client is left waiting for the 8
         // missing bytes, so the second message is needed to complete the packet and bring out the
         // error.
         const int sent = r.sendText(text, LyingLength(static_cast<long>(text.size()) + 8));
         // What follows is read as the rest of the text, and the checksum no longer fits.
         return sent != rcv::kOk ? sent : r.sendText(R"({"METHOD":"Unlock"})");
     },
     eErrorCodeInvalid},
    {"HeaderShorterThanItsText", Text(R"({"METHOD":"Lock"})", LyingLength(5)), eErrorCodeInvalid},
    {"BinaryPartOverItsLimit", Text(R"({"METHOD":"Lock"})", WithBinary(kLargestBinaryPart + 1)), eErrorCodeInvalid},
    {"TextThatIsNoJson", Text(R"({"METHOD":"Lock",)"), kAnyFailure},
    {"JsonThatIsNoMessage", Text(R"({"GREETING":"hello"})"), kAnyFailure},
    {"MalformedCapabilities", Text(R"({"METHOD":"SetCapabilities","PARAMS":{"FEATURES":"all"}})"),
     eErrorCodeInvalid},
    {"MalformedServerInformations", Text(R"({"METHOD":"UpdateServerInformations","PARAMS":7})"),
     eErrorCodeInvalid},
    {"MalformedPinCodeConfig", Text(R"({"METHOD":"SetPinCodeConfig","PARAMS":{}})"), eErrorCodeInvalid},
    {"MalformedKeepAlive", Text(R"({"METHOD":"KeepAlive","PARAMS":{"SYNC":"soon","ACK":1}})"), eErrorCodeInvalid},
    {"StreamReadyWithoutStream", Text(R"({"METHOD":"StreamReady","PARAMS":{}})"), eErrorCodeInvalid},
    {"StreamErrorWithoutCode", Text(R"({"METHOD":"StreamError","PARAMS":{"STREAM_ID":1}})"), eErrorCodeInvalid},
    {"StreamLayoutChangedWithoutRectangle",
     Text(R"({"METHOD":"StreamLayoutChanged","PARAMS":{"STREAM_ID":101,"POSITION":1}})"), eErrorCodeInvalid},
};

// The input goes out on a live session, the reports it caused are compared as a whole and in
// order, and then the same client has to connect again.
TEST_P(FatalInputTest, EndsTheConnectionWithOneErrorHoldsNothingAndConnectsAgain) {
    const FatalInput& input = GetParam();
    // The client may hang up before the receiver has written all of an oversized packet.
    const int sent = input.send(*receiver);
    ASSERT_TRUE(sent == rcv::kOk || sent == rcv::kEof) << sent;
    // This is the last of the three expected reports, so the error has been made by the time it
    // arrives. The settled list is read afterwards to catch a report too many, such as a second
    // error.
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs));
    const Names after = settledReports();
    EXPECT_EQ(Names(after.begin() + static_cast<long>(start), after.end()),
              (Names{"onClientError", "onClientWillDisconnect", "onClientDisconnected"}));
    // A wait of 0 ms only fetches a report that must already be there; the assertion below guards
    // the access to its code.
    const auto error = listener.waitFor("onClientError", 0);
    ASSERT_TRUE(error);
    if (input.code == kAnyFailure) {
        EXPECT_LT(error->error, 0) << "a connection that ended for a fault reports a failure code";
    } else {
        EXPECT_EQ(error->error, input.code);
    }
    EXPECT_EQ(client->state(), Client::CLOSED);
    // Checked before reconnecting, since a new connection would hold resources of its own and hide
    // what the old one left behind.
    expectReleased();
    expectReconnects();
}

// The names become part of the test names, so they must be unique within the table and consist of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(CommandChannel, FatalInputTest, ::testing::ValuesIn(kFatalInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Input that must change nothing ----

struct HarmlessInput {
    const char* name;
    Send send;
};
void PrintTo(const HarmlessInput& c, std::ostream* os) { *os << c.name; }

class HarmlessInputTest : public InputFaultTest, public ::testing::WithParamInterface<HarmlessInput> {};

// Several rows are neighbours of fatal ones. Malformed parameters of ForwardServerMessage or
// VCAvailable are tolerated, while those of KeepAlive or StreamReady end the connection; the
// largest binary part passes, and one byte more does not.
const HarmlessInput kHarmlessInputs[] = {
    {"LargestTextTheBufferTakes", Text(TextOfSize(kLargestText))},
    {"EmptyText", Text("")},
    {"UnknownNotification", Text(R"({"METHOD":"Teleport","PARAMS":{"TO":"Mars"}})")},
    {"UnknownRequest", Text(R"({"METHOD":"Teleport","ID":77,"PARAMS":{}})")},
    {"RequestOnlyAClientMakes", Text(R"({"METHOD":"LogIn","ID":78,"PARAMS":{"USERNAME":"x"}})")},
    {"ResponseToNoRequest", Text(R"({"ID":4242,"RESULT":{"STREAM_ID":1}})")},
    {"ErrorResponseToNoRequest", Text(R"({"ID":4243,"ERROR":-984})")},
    {"StreamRequestWithoutStream", Text(R"({"METHOD":"ReqMuteStream","PARAMS":{}})")},
    {"MalformedForwardedMessage", Text(R"({"METHOD":"ForwardServerMessage","PARAMS":12})")},
    {"MalformedConferenceDevices", Text(R"({"METHOD":"VCAvailable","PARAMS":{"UVC":"yes"}})")},
    {"MalformedChannelReset", Text(R"({"METHOD":"NotifyChannelReset","PARAMS":{}})")},
    {"BinaryPartBehindAText", Text(R"({"METHOD":"Teleport"})", WithBinary(40000))},
    {"LargestBinaryPart", Text(R"({"METHOD":"Teleport"})", WithBinary(kLargestBinaryPart))},
    {"LongHeaderWithoutBinaryPart", Text(R"({"METHOD":"Teleport"})", LongHeader())},
    {"TopFlagBitOnAShortHeader", Text(R"({"METHOD":"Teleport"})", Flags(2))},
    {"MessageOneByteARecord", Text(R"({"METHOD":"Teleport","PARAMS":{"TO":"Venus"}})", ByteAtATime())},
    {"FloodOfKeepAlives",
     [](rcv::TestReceiver& r) {
         for (int i = 0; i < kFloodCount; ++i) {
             // Stops at the first failed send and hands its code to the test, which then fails on
             // it instead of going on with a shorter flood.
             if (int sent = r.sendKeepAlive(); sent != rcv::kOk) {
                 return sent;
             }
         }
         // A lambda without a declared return type needs the same type from each return, and the
         // cast makes this one an int like the code returned above.
         return static_cast<int>(rcv::kOk);
     }},
};

TEST_P(HarmlessInputTest, LeavesTheSessionAsItWas) {
    // Unlike the fatal cases, an end of stream is not accepted here: the connection has to outlive
    // the whole input.
    ASSERT_EQ(GetParam().send(*receiver), rcv::kOk);
    // Must come before the checks. An empty list of reports would prove nothing while the client
    // might still have the input unread.
    expectProbeArrives();
    EXPECT_EQ(reports(start), Names{}) << "nothing but the probe is reported";
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
    // Still a single session on the receiver, so the client did not quietly log in a second time.
    EXPECT_EQ(receiver->sessions().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(CommandChannel, HarmlessInputTest, ::testing::ValuesIn(kHarmlessInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The HID and media channels ----

struct ChannelInput {
    const char* name;
    // The channel whose connections the tests count, to see whether it was reset or left alone.
    rcv::ChannelKind channel;
    // The session number picks the connection for raw data packets; cases that use the receiver's
    // image or HID helpers ignore it.
    std::function<int(rcv::TestReceiver&, uint32_t session)> send;
};
void PrintTo(const ChannelInput& c, std::ostream* os) { *os << c.name; }

class ChannelInputTest : public InputFaultTest, public ::testing::WithParamInterface<ChannelInput> {
protected:
    size_t ups(rcv::ChannelKind kind) const {
        // A running total that includes the connection made at log-in, so it means something only
        // against a value taken before the input.
        return receiver->events().count(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == kind; });
    }
};

constexpr uint8_t kPacketData = 0;
constexpr uint8_t kPacketUnknown = 9;
// Set on the HID packets that carry a record; the media packets and the one of unknown type go out
// with 0.
constexpr uint8_t kRecordFlag = 0x01;

// A well-formed record with one point of id 1. Cases break one thing about it or its packet, so
// that nothing else can be the cause of what the client does.
rcv::Bytes Touch() {
    rcv::TouchRecord touch;
    touch.points.push_back({1, 0, 1, 0.25f, 0.75f});
    return rcv::EncodeTouch(touch);
}

// Broken input on a side channel: the client resets that channel (a new connection of its
// kind comes up) and the session goes on.
const ChannelInput kResettingInputs[] = {
    {"HidPacketWithSpoiledChecksum", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t s) {
         return r.sendDataPacket(rcv::ChannelKind::Hid, s, kPacketData, kRecordFlag, 1, Touch(), false, 0, true);
     }},
    {"HidPacketOfUnknownType", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t s) {
         return r.sendDataPacket(rcv::ChannelKind::Hid, s, kPacketUnknown, 0, 1, Touch());
     }},
    {"HidRecordAfterTheEnd", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t s) {
         // The record that follows is a good one; only its place behind the end makes it wrong. If
         // the end itself cannot be sent, that error is returned and not covered up.
         int sent = r.sendEnd(rcv::ChannelKind::Hid, s);
         return sent != rcv::kOk ? sent : r.sendDataPacket(rcv::ChannelKind::Hid, s, kPacketData, kRecordFlag, 1, Touch());
     }},
    {"HidPacketLargerThanItsBuffer", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t s) {
         // One byte over the buffer, the smallest packet that cannot fit.
         return r.sendDataPacket(rcv::ChannelKind::Hid, s, kPacketData, kRecordFlag, 1,
                                 rcv::Bytes(Client::kHidBufferSize + 1, 0x05));
     }},
    {"MediaPacketWithSpoiledChecksum", rcv::ChannelKind::Media,
     [](rcv::TestReceiver& r, uint32_t s) {
         return r.sendDataPacket(rcv::ChannelKind::Media, s, kPacketData, 0, 0, rcv::Bytes(64, 1), false, 0, true);
     }},
    {"MediaImageLargerThanItsBuffer", rcv::ChannelKind::Media,
     [](rcv::TestReceiver& r, uint32_t) {
         rcv::ImageHeader header;
         // The image alone is as large as the buffer, so the record header in front of it takes
         // the whole past the limit.
         return r.sendImage(header, rcv::Bytes(Client::kMediaBufferSize, 0xD8));
     }},
};

// A fixture of its own, as is the one for dropped records: GoogleTest ties a table to a fixture's
// name, and a shared one would run both tables through both tests.
class ResettingChannelInputTest : public ChannelInputTest {};

TEST_P(ResettingChannelInputTest, ResetsThatChannelAndKeepsTheSession) {
    const ChannelInput& input = GetParam();
    const auto session = receiver->session();
    ASSERT_TRUE(session);
    // Read before the input goes out; read later, it might already include the reopened channel,
    // and the wait for one more would run out.
    const size_t before = ups(input.channel);
    // The client may hang up before the receiver has written all of an oversized packet.
    const int sent = input.send(*receiver, static_cast<uint32_t>(session->number));
    ASSERT_TRUE(sent == rcv::kOk || sent == rcv::kEof) << sent;
    EXPECT_TRUE(receiver->events().waitForCount(
        [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == input.channel; },
        before + 1, kWaitMs))
        << "the channel is opened again";
    // The probe travels on the command connection and shows that it still works after the side
    // channel was reset.
    expectProbeArrives();
    EXPECT_EQ(listener.count("onClientError"), 0u);
    EXPECT_EQ(listener.count("onClientDisconnected"), 0u);
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
}

INSTANTIATE_TEST_SUITE_P(SideChannels, ResettingChannelInputTest, ::testing::ValuesIn(kResettingInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Malformed records are dropped without a word and the channel stays as it is: the next
// good touch reaches the application on the same connection.
const ChannelInput kDroppedInputs[] = {
    {"MouseRecordOneByteShort", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t) {
         rcv::Bytes mouse(HIDChannel::kMouseRecordSize - 1, 0);
         mouse[0] = 1;
         return r.sendHidRaw(mouse);
     }},
    {"MouseImageReachingBeyondTheRecord", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t) {
         rcv::Bytes mouse(HIDChannel::kMouseImageRecordSize + 6, 0);
         mouse[0] = 1;
         mouse[50] = 7;  // image length 7 of 6 bytes present
         return r.sendHidRaw(mouse);
     }},
    {"TouchRecordWithMorePointsThanItHolds", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t) {
         rcv::Bytes touch = Touch();
         touch[9] = 2;  // two points announced, one present
         return r.sendHidRaw(touch);
     }},
    {"TouchPointInAnUnknownState", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t) {
         rcv::Bytes touch = Touch();
         // Only this byte of a valid record is changed, so the state of the point is the one
         // reason to drop it.
         touch[12] = 3;
         return r.sendHidRaw(touch);
     }},
    {"FloodOfHidKeepAlives", rcv::ChannelKind::Hid,
     [](rcv::TestReceiver& r, uint32_t s) {
         for (int i = 0; i < kFloodCount; ++i) {
             if (int sent = r.sendDataKeepAlive(rcv::ChannelKind::Hid, s, static_cast<uint64_t>(i), 0);
                 sent != rcv::kOk) {
                 return sent;
             }
         }
         return static_cast<int>(rcv::kOk);
     }},
    {"ImageRecordShorterThanItsHeader", rcv::ChannelKind::Media,
     [](rcv::TestReceiver& r, uint32_t s) {
         // One byte too few for even the header. Such a record is dropped, whereas an image too
         // large for the buffer resets the channel.
         return r.sendDataPacket(rcv::ChannelKind::Media, s, kPacketData, 0, 0,
                                 rcv::Bytes(rcv::kImageRecordHeaderSize - 1, 1));
     }},
};

class DroppedChannelInputTest : public ChannelInputTest {};

TEST_P(DroppedChannelInputTest, IsDroppedAndTheChannelCarriesOn) {
    const ChannelInput& input = GetParam();
    const auto session = receiver->session();
    ASSERT_TRUE(session);
    // Both are switched on before the input, so that a malformed touch that got through would be
    // reported and counted below; with touches held back, the test could not tell the two apart.
    client->enableTouchBack();
    client->setScreenStreaming(true);
    const size_t before = ups(input.channel);
    ASSERT_EQ(input.send(*receiver, static_cast<uint32_t>(session->number)), rcv::kOk);
    rcv::TouchRecord touch;
    touch.points.push_back({4, 0, 1, 0.5f, 0.5f});
    // For the HID cases this touch follows the malformed input on the same connection, so its
    // arrival shows that the input before it has been dealt with.
    ASSERT_EQ(receiver->sendTouch(touch), rcv::kOk);
    const auto delivered = listener.waitFor("onClientTouchEvent", kWaitMs);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->touch.pointCount, 1);
    // The id 4 marks the good touch; the touch records that the cases spoil carry id 1.
    EXPECT_EQ(delivered->touch.points[0].id, 4);
    EXPECT_EQ(listener.count("onClientTouchEvent"), 1u) << "the malformed record reached nobody";
    expectProbeArrives();
    EXPECT_EQ(ups(input.channel), before) << "the channel was not reset";
    // The good touch is the only report since log-in. The probe has been reported too, so this
    // holds only because reports() leaves onClientSetPinCodeConfig out.
    EXPECT_EQ(reports(start), Names{"onClientTouchEvent"});
}

INSTANTIATE_TEST_SUITE_P(SideChannels, DroppedChannelInputTest, ::testing::ValuesIn(kDroppedInputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TSL::fault
