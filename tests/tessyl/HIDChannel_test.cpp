// HID channel over a scripted connection: mouse and touch record layouts both ways, malformed records, raw data, events.
#include "HIDChannel.h"

#include "ChannelHandshake.h"
#include "HexBytes.h"
#include "ScriptedDataConnection.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

namespace TSL {
namespace {

using test::DataPacket;
using test::ScriptedDataConnection;
using ScriptedHIDChannel = test::ScriptedChannel<HIDChannel>;
using Bytes = std::vector<unsigned char>;
using Events = std::vector<std::string>;

constexpr uint32_t kClientBufferSize = 262144;  // what the client gives its HID channel

// Little-endian record bytes, field by field.
struct Record {
    // The record built so far. Tests take it out with `.b` or change it directly to shorten a
    // record.
    Bytes b;
    // Appends the low byte of v. Like the other appenders it returns the record itself, so a
    // layout reads as one chain in wire order.
    Record& u8(unsigned v)
    {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // Appends the n low bytes of v, lowest byte first: le(0x1234, 2) adds 34 12. n must not exceed
    // 8, because a shift by 64 or more is undefined for a 64-bit value.
    Record& le(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    Record& u16(uint16_t v) { return le(v, 2); }
    Record& u32(uint32_t v) { return le(v, 4); }
    Record& u64(uint64_t v) { return le(v, 8); }
    // Writes the bit pattern of the float, not its numeric value: 1.5f is 0x3FC00000 and becomes
    // 00 00 C0 3F.
    Record& f32(float v) { return le(std::bit_cast<uint32_t>(v), 4); }
    // Appends n copies of one byte, which stand in for image data or for a tail that is too short
    // to be an image part.
    Record& bytes(size_t n, unsigned char fill)
    {
        b.insert(b.end(), n, fill);
        return *this;
    }
};

// The 37 bytes every mouse record starts with.
Record MouseBase(uint64_t timestamp = 0x0102030405060708)
{
    Record r;
    // The size adds up as 1 type byte, 8 for the timestamp, 3 * 4 for the codes and 4 * 4 for the
    // values, which is 37. The field values must stay equal to those in Mouse(), since the send
    // test compares the two byte for byte.
    r.u8(1).u64(timestamp).u32(11).u32(12).u32(13).f32(1.5f).f32(-2.25f).f32(0.f).f32(1e6f);
    return r;
}

// The image part of a mouse record, without the image bytes.
Record& ImagePart(Record& r, unsigned kind, uint32_t length)
{
    // Adds 1 + 2 + 2 + 4 + 4 + 4 = 17 bytes to r in place, so a record with an empty image is 37 +
    // 17 = 54 bytes. The length is written as given and is not tied to the bytes appended
    // afterwards, which lets a test declare 7 image bytes and supply 6.
    return r.u8(kind).u16(0x1234).u16(0x5678).f32(0.5f).f32(-0.5f).u32(length);
}

// The event whose record is MouseBase(). It leaves the image fields alone, so a test that wants an
// image sets them itself.
MouseEvent Mouse()
{
    MouseEvent m;
    m.timestamp = 0x0102030405060708;
    m.code1 = 11;
    m.code2 = 12;
    m.code3 = 13;
    m.value1 = 1.5f;
    m.value2 = -2.25f;
    m.value3 = 0.f;
    m.value4 = 1e6f;
    return m;
}

// Builds an event with predictable points: index 1 gives id 2, kind 1, state 1, x 0.25 and y 0.75.
// The modulo operations keep kind within 0 to 4 and state within 0 to 2, the ranges the reader
// accepts, so even a full event can be read back.
TouchEvent Touch(int points)
{
    TouchEvent t;
    t.timestamp = 99;
    // The count is stored as asked, while the loop below stops at kMaxPoints. Touch(kMaxPoints +
    // 1) therefore claims one point too many without writing past the last allowed index.
    t.pointCount = static_cast<uint8_t>(points);
    for (int i = 0; i < points && i < TouchEvent::kMaxPoints; ++i)
        t.points[i] = {static_cast<uint8_t>(i + 1), static_cast<uint32_t>(i % 5), static_cast<uint32_t>(i % 3),
                       0.25f * i, 1.f - 0.25f * i};
    return t;
}

// Turns an event into one line, so that a single string comparison covers every field and a
// failure shows both sides readably. The two image words are printed in hex, the codes in decimal.
std::string Describe(const MouseEvent& m)
{
    char text[256];
    snprintf(text, sizeof(text), "mouse %llu %u %u %u %g %g %g %g kind=%u %x %x %g %g image=%u",
             static_cast<unsigned long long>(m.timestamp), m.code1, m.code2, m.code3, m.value1, m.value2, m.value3,
             m.value4, m.imageKind, m.imageWord1, m.imageWord2, m.imageValue1, m.imageValue2, m.imageLength);
    std::string out = text;
    // The bytes are added for a non-null image, even at length 0, where only a trailing space
    // would appear. An expected text that ends in "image=0" thus also requires the image pointer
    // to be null.
    if (m.image != nullptr)
        out += " " + TSL::Test::ToHex(Bytes(m.image, m.image + m.imageLength));
    return out;
}

// Prints the point count and then that many points, so the count must already be within the array
// when this is called.
std::string Describe(const TouchEvent& t)
{
    std::string out = "touch " + std::to_string(t.timestamp) + " n=" + std::to_string(t.pointCount);
    for (int i = 0; i < t.pointCount; ++i) {
        char text[96];
        const TouchEvent::_Point& p = t.points[i];
        snprintf(text, sizeof(text), " [%u %u %u %g %g]", p.id, p.kind, p.state, p.x, p.y);
        out += text;
    }
    return out;
}

// Writes each callback down as text in the order it arrives. Comparing the whole list checks the
// kind, content and order of the events and also that nothing else was reported. Data, mouse and
// touch arguments are formatted inside the callback, so no pointer from the channel is kept.
class Recorder final : public HIDChannel::Listener {
public:
    Events events;

    void onHIDChannelHandshakeFailed(HIDChannel*, int e) override { add("handshake failed", e); }
    void onHIDChannelHandshakeDone(HIDChannel*) override { events.push_back("handshake done"); }
    void onHIDChannelConnectionFailed(HIDChannel*, int e) override { add("connection failed", e); }
    void onHIDChannelConnected(HIDChannel*) override { events.push_back("connected"); }
    void onHIDChannelDisconnected(HIDChannel*) override { events.push_back("disconnected"); }
    void onHIDChannelDataReady(HIDChannel*, uint64_t timestamp, const char* data, int len) override
    {
        events.push_back("raw " + std::to_string(timestamp) + " " + TSL::Test::ToHex(Bytes(data, data + len)));
    }
    void onHIDChannelMouseEvent(HIDChannel*, const MouseEvent* m) override { events.push_back(Describe(*m)); }
    void onHIDChannelTouchEvent(HIDChannel*, const TouchEvent* t) override { events.push_back(Describe(*t)); }
    void onHIDChannelDataEnded(HIDChannel*) override { events.push_back("ended"); }
    void onHIDChannelReadTimeout(HIDChannel*) override { events.push_back("read timeout"); }
    void onHIDChannelError(HIDChannel*, int e) override { add("error", e); }

private:
    void add(const char* what, int code) { events.push_back(std::string(what) + " " + std::to_string(code)); }
};

class HIDChannelTest : public ::testing::Test {
protected:
    // Opens the channel before each test and then clears the events of the opening, so a test sees
    // just the events it causes itself.
    void SetUp() override
    {
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, Channel::kInvalidId, &config), 0);
        listener.events.clear();
    }
    // The payload of the one packet sent since the last call.
    Bytes lastSent()
    {
        const std::vector<DataPacket> sent = connection.sent();
        // sent() holds every packet since the start, so the expected total goes up by one per
        // call. A send that produced no packet, or two, fails here. Each successful send in a test
        // needs its own lastSent() before the next one, or the count falls out of step.
        EXPECT_EQ(sent.size(), ++mSeen);
        if (sent.empty())
            return {};
        EXPECT_EQ(sent.back().type, 0);
        EXPECT_EQ(sent.back().flags, 0x01);
        return sent.back().payload;
    }

    // The declaration order matters: the connection is built from config, and the channel receives
    // the address of the connection. Destruction runs the other way, so the channel goes first,
    // while its listener and connection still exist.
    ChannelConfig config = test::ScriptedChannelConfig(kClientBufferSize);
    ScriptedDataConnection connection{config};
    Recorder listener;
    ScriptedHIDChannel channel{&connection};

private:
    // Number of packets lastSent() has accounted for. It starts at 0 in every test because
    // GoogleTest builds a new fixture for each one.
    size_t mSeen = 0;
};

// SetUp has already done the opening, so the test just looks at what reached the connection: the
// tag of this channel kind and the two ids passed to open, in that order.
TEST_F(HIDChannelTest, OpensWithTheHIDTag)
{
    EXPECT_EQ(connection.tag, HID_PREFIX);
    EXPECT_EQ(connection.id1, 7u);
    EXPECT_EQ(connection.id2, Channel::kInvalidId);
}

// Sends the same event with four different images and compares each packet with a record built by
// hand. An image adds the 17-byte image part and its bytes; with no image, the record ends after
// the 37 base bytes.
TEST_F(HIDChannelTest, SendsMouseRecordsInTheirLayout)
{
    const Bytes image100(100, 0xC3);
    const Bytes imageMax(MouseEvent::kMaxImageLength, 0x3C);
    struct Case {
        const char* name;
        uint32_t imageLength;
        const Bytes* image;
        Bytes expected;
    };
    // ImagePart changes with100 in place, so the result of the chain can be dropped. The record
    // comes to 37 + 17 + 100 = 154 bytes.
    Record with100 = MouseBase();
    ImagePart(with100, 4, 100).bytes(100, 0xC3);
    Record withMax = MouseBase();
    ImagePart(withMax, 4, MouseEvent::kMaxImageLength).bytes(MouseEvent::kMaxImageLength, 0x3C);
    // In the last case the length is one above the limit although the pointer is set. The send
    // still succeeds, but the record shrinks to the 37 base bytes instead of carrying a cut image.
    const Case cases[] = {
        {"no image", 0, nullptr, MouseBase().b},
        {"100-byte image", 100, &image100, with100.b},
        {"largest image", MouseEvent::kMaxImageLength, &imageMax, withMax.b},
        {"image length out of range: no image part", MouseEvent::kMaxImageLength + 1, &imageMax, MouseBase().b},
    };
    for (const Case& c : cases) {
        MouseEvent m = Mouse();
        // These five values mirror the constants in ImagePart and the kind 4 used above; changing
        // one side alone breaks the comparison.
        m.imageKind = 4;
        m.imageWord1 = 0x1234;
        m.imageWord2 = 0x5678;
        m.imageValue1 = 0.5f;
        m.imageValue2 = -0.5f;
        m.imageLength = c.imageLength;
        m.image = c.image ? reinterpret_cast<const char*>(c.image->data()) : nullptr;
        ASSERT_EQ(channel.send(&m), 0) << c.name;
        const Bytes sent = lastSent();
        EXPECT_EQ(sent.size(), c.expected.size()) << c.name;
        // Compared as a bool, so a mismatch in the largest image does not print both byte vectors;
        // the size check above already gives a first hint.
        EXPECT_TRUE(sent == c.expected) << c.name;
    }
    // The event's timestamp travels twice: inside the record and as the timestamp of the packet
    // that carries it.
    EXPECT_EQ(connection.sent().front().timestamp, 0x0102030405060708u);
}

// The event type passed to send becomes the first byte of the record: 3 for a remote touch, 2 for
// a touch. After the 8-byte timestamp and the count come 11 bytes per point, so two points make 10
// + 22 = 32 bytes.
TEST_F(HIDChannelTest, SendsTouchRecordsInTheirLayout)
{
    Record two;
    two.u8(3).u64(99).u8(2);
    two.u8(1).u8(0).u8(0).f32(0.f).f32(1.f);
    two.u8(2).u8(1).u8(1).f32(0.25f).f32(0.75f);
    Record none;
    none.u8(2).u64(99).u8(0);

    const TouchEvent twoPoints = Touch(2);
    ASSERT_EQ(channel.send(&twoPoints, kHIDEventTypeRemoteTouch), 0);
    EXPECT_EQ(TSL::Test::ToHex(lastSent()), TSL::Test::ToHex(two.b));
    const TouchEvent noPoints = Touch(0);
    ASSERT_EQ(channel.send(&noPoints, kHIDEventTypeTouch), 0);
    EXPECT_EQ(TSL::Test::ToHex(lastSent()), TSL::Test::ToHex(none.b));
    const TouchEvent full = Touch(TouchEvent::kMaxPoints);
    ASSERT_EQ(channel.send(&full, kHIDEventTypeRemoteTouch), 0);
    // A full event is the largest touch record: 10 + 11 * 32 = 362 bytes.
    EXPECT_EQ(lastSent().size(), 10u + 11u * 32u);
}

// Covers a count above the limit, an event type that does not fit a touch event, null events and
// an image length without image bytes. The last differs from a length above the limit, which is
// sent without the image part: a length of 5 is valid, so the missing bytes make the event
// unusable.
TEST_F(HIDChannelTest, RefusesRecordsItCannotSendWhole)
{
    const TouchEvent tooMany = Touch(TouchEvent::kMaxPoints + 1);
    const TouchEvent two = Touch(2);
    MouseEvent noImageBytes = Mouse();
    noImageBytes.imageLength = 5;
    EXPECT_EQ(channel.send(&tooMany, kHIDEventTypeRemoteTouch), eErrorCodeInvalid);
    EXPECT_EQ(channel.send(&two, kHIDEventTypeMouse), eErrorCodeInvalid);
    // The casts choose between the touch and mouse overloads, which a bare nullptr would not name.
    EXPECT_EQ(channel.send(static_cast<const TouchEvent*>(nullptr), kHIDEventTypeTouch), eErrorCodeInvalid);
    EXPECT_EQ(channel.send(static_cast<const MouseEvent*>(nullptr)), eErrorCodeInvalid);
    EXPECT_EQ(channel.send(&noImageBytes), eErrorCodeInvalid);
    // A refusal must come before anything is handed to the connection, so not even part of a
    // record goes out.
    EXPECT_TRUE(connection.sent().empty());
}

// The raw overload adds no header of its own: three bytes in, the same three bytes as payload. The
// braces make the first argument a uint64_t, the timestamp type of this overload.
TEST_F(HIDChannelTest, SendsRawBytesAsTheyAre)
{
    ASSERT_EQ(channel.send(uint64_t{5}, "\x05\x01\x02", 3), 0);
    EXPECT_EQ(lastSent(), (Bytes{5, 1, 2}));
    EXPECT_EQ(channel.send(uint64_t{5}, nullptr, 3), eErrorCodeInvalid);
}

// The result is the buffer size after the call, rounded up to whole steps: 100 bytes fit in one
// step, 1025 need two. The calls build on each other, and the final request for 10 bytes shows
// that a smaller request does not shrink the buffer.
TEST_F(HIDChannelTest, GrowsTheTransmitBufferInWholeSteps)
{
    EXPECT_EQ(channel.reallocateTxBuffer(100), HIDChannel::kTxBufferStep);
    EXPECT_EQ(channel.reallocateTxBuffer(1025), 2 * HIDChannel::kTxBufferStep);
    EXPECT_EQ(channel.reallocateTxBuffer(10), 2 * HIDChannel::kTxBufferStep);
}

// The record length decides how it is read: under 37 bytes it is dropped, from 37 to 53 it counts
// as having no image part, and from 54 on the image part is read and checked.
TEST_F(HIDChannelTest, ReadsReceivedMouseRecordsAndDropsMalformedOnes)
{
    const std::string base = "mouse 72623859790382856 11 12 13 1.5 -2.25 0 1e+06";
    struct Case {
        const char* name;
        Bytes payload;
        const char* expected;  // null: dropped
    };
    Record r60 = MouseBase();
    ImagePart(r60, 5, 6).bytes(6, 0xAB);
    // Declares 7 image bytes but supplies 6. The record is 60 bytes long, just like the good one
    // above, so only the declared length gives it away.
    Record r60long = MouseBase();
    ImagePart(r60long, 5, 7).bytes(6, 0xAB);
    Record kind6 = MouseBase();
    ImagePart(kind6, 6, 1).bytes(1, 0xAB);
    // Here the image bytes are all present, which leaves the size limit as the reason for dropping
    // the record.
    Record tooLarge = MouseBase();
    ImagePart(tooLarge, 1, MouseEvent::kMaxImageLength + 1).bytes(MouseEvent::kMaxImageLength + 1, 0);
    Record noImage54 = MouseBase();
    ImagePart(noImage54, 2, 0);
    Record partial = MouseBase();
    partial.bytes(10, 0xEE);  // 47 bytes: no whole image part
    Record trailing = MouseBase();
    ImagePart(trailing, 5, 1).bytes(3, 0xAB);  // bytes beyond the image are ignored
    Bytes short36 = MouseBase().b;
    short36.pop_back();

    // The cases keep pointers from c_str(), so these strings must stay alive and unchanged until
    // the loop has finished.
    const std::string noImagePart = base + " kind=0 0 0 0 0 image=0";
    const std::string image6 = base + " kind=5 1234 5678 0.5 -0.5 image=6 abababababab";
    const std::string image0 = base + " kind=2 1234 5678 0.5 -0.5 image=0";
    const std::string image1 = base + " kind=5 1234 5678 0.5 -0.5 image=1 ab";
    const Case cases[] = {
        {"36 bytes", short36, nullptr},
        {"37 bytes, no image part", MouseBase().b, noImagePart.c_str()},
        {"47 bytes, image part incomplete", partial.b, noImagePart.c_str()},
        {"60 bytes with a 6-byte image", r60.b, image6.c_str()},
        {"image length 7 in 60 bytes", r60long.b, nullptr},
        {"image kind 6", kind6.b, nullptr},
        {"image longer than the largest", tooLarge.b, nullptr},
        {"image part with length 0", noImage54.b, image0.c_str()},
        {"bytes after the image", trailing.b, image1.c_str()},
    };
    // The cases share one open channel. A good record that is still read after a dropped one shows
    // that malformed input does not stop reception.
    for (const Case& c : cases) {
        listener.events.clear();
        // The packet carries timestamp 1, while the expected texts hold the one from the record,
        // so the event must take its time from the record.
        connection.deliver(0, 0x01, 1, c.payload);
        // An empty list means that a malformed record is dropped silently, without an error event.
        EXPECT_EQ(listener.events, c.expected ? Events{c.expected} : Events{}) << c.name;
    }
}

TEST_F(HIDChannelTest, ReadsReceivedTouchRecordsAndDropsMalformedOnes)
{
    // Builds a touch record from {id, kind, state} triples; the coordinates are the same for every
    // point. The count byte is passed separately and has to be kept equal to the number of triples
    // for a well-formed record.
    auto touch = [](unsigned count, std::vector<std::array<unsigned, 3>> points) {
        Record r;
        r.u8(2).u64(1234).u8(count);
        for (const auto& p : points)
            r.u8(p[0]).u8(p[1]).u8(p[2]).f32(10.5f).f32(-3.f);
        return r.b;
    };
    Bytes nine = touch(0, {});
    nine.pop_back();
    // Two points make exactly 32 bytes, and the variants have 33 and 31. Both are dropped: unlike
    // a mouse record, which may have bytes after its image, a touch record must match its count
    // exactly.
    Bytes twoPlusOne = touch(2, {{1, 0, 0}, {2, 4, 2}});
    twoPlusOne.push_back(0);
    Bytes twoMinusOne = touch(2, {{1, 0, 0}, {2, 4, 2}});
    twoMinusOne.pop_back();
    // All 33 points are really supplied, 10 + 33 * 11 = 373 bytes, so the record is dropped for
    // its count and not for its length.
    std::vector<std::array<unsigned, 3>> many(33, {1, 0, 0});
    struct Case {
        const char* name;
        Bytes payload;
        const char* expected;  // null: dropped
    };
    const Case cases[] = {
        {"two points", touch(2, {{1, 0, 0}, {2, 4, 2}}), "touch 1234 n=2 [1 0 0 10.5 -3] [2 4 2 10.5 -3]"},
        {"no points", touch(0, {}), "touch 1234 n=0"},
        {"9 bytes: no point count", nine, nullptr},
        {"one byte too many", twoPlusOne, nullptr},
        {"one byte too few", twoMinusOne, nullptr},
        {"state 3", touch(2, {{1, 0, 0}, {2, 0, 3}}), nullptr},
        {"kind 5", touch(1, {{1, 5, 0}}), nullptr},
        {"33 points", touch(33, many), nullptr},
    };
    for (const Case& c : cases) {
        listener.events.clear();
        connection.deliver(0, 0x01, 1, c.payload);
        EXPECT_EQ(listener.events, c.expected ? Events{c.expected} : Events{}) << c.name;
    }
}

// Raw data is reported with the packet's timestamp, here 8, because it has no record to take one
// from. A payload starting with 3 also arrives as raw data: remote touch records are written by
// this channel but not decoded on receipt.
TEST_F(HIDChannelTest, ReceivePathSortsPacketsAndPayloads)
{
    struct Case {
        const char* name;
        unsigned char type;
        Bytes payload;
        Events expected;
    };
    // The order of the cases matters. An unknown packet type gives an error but leaves the channel
    // receiving, whereas type 255 ends the data, and any data packet after it is answered with an
    // error. The end must therefore stay next to last.
    const Case cases[] = {
        {"raw HID data", 0, Bytes{5, 1, 2}, {"raw 8 050102"}},
        {"a remote touch record is raw data here", 0, Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"raw 8 03000000000000000000"}},
        {"empty payload", 0, Bytes{}, {}},
        {"unknown packet type", 1, Bytes{2}, {"error -998"}},
        {"end of data", 255, Bytes{0}, {"ended"}},
        {"after the end", 0, Bytes{5}, {"error -985"}},
    };
    for (const Case& c : cases) {
        listener.events.clear();
        connection.deliver(c.type, 0x01, 8, c.payload);
        EXPECT_EQ(listener.events, c.expected) << c.name;
    }
}

TEST_F(HIDChannelTest, WrittenRecordsReadBackUnchanged)
{
    // Sized to the byte: a record with an empty image plus the 16 image bytes. The writer
    // returning exactly this size shows that it needs no spare room.
    char buffer[HIDChannel::kMouseImageRecordSize + 16];
    char image[MouseEvent::kMaxImageLength];
    MouseEvent m = Mouse();
    m.imageKind = 3;
    m.imageLength = 16;
    m.image = "0123456789abcdef";
    const int size = HIDChannel::WriteMouseRecord(&m, buffer, sizeof(buffer));
    ASSERT_EQ(size, static_cast<int>(sizeof(buffer)));
    // One byte less than needed must give the overflow error rather than a cut record.
    EXPECT_EQ(HIDChannel::WriteMouseRecord(&m, buffer, size - 1), eErrorCodeOverflow);
    MouseEvent back;
    ASSERT_EQ(HIDChannel::ReadMouseRecord(buffer, size, &back, image), 0);
    EXPECT_EQ(Describe(back), Describe(m));
    // Compares addresses, not text. The reader copies the image into the buffer the caller
    // provides and points the event at it, so that buffer has to live as long as the event's image
    // is used.
    EXPECT_EQ(back.image, image);

    char touchBuffer[10 + 11 * 32];
    // All 32 points are filled, so the round trip covers the last array element and every accepted
    // kind and state.
    const TouchEvent t = Touch(32);
    const int touchSize = HIDChannel::WriteTouchRecord(&t, kHIDEventTypeTouch, touchBuffer, sizeof(touchBuffer));
    ASSERT_EQ(touchSize, static_cast<int>(sizeof(touchBuffer)));
    TouchEvent touchBack;
    ASSERT_EQ(HIDChannel::ReadTouchRecord(touchBuffer, touchSize, &touchBack), 0);
    EXPECT_EQ(Describe(touchBack), Describe(t));
}

// Closing reports one "disconnected". The events and bytes sent afterwards are valid in
// themselves, so the closed state is what each overload refuses.
TEST_F(HIDChannelTest, ClosedChannelRefusesToSend)
{
    channel.close();
    EXPECT_EQ(listener.events, (Events{"disconnected"}));
    const MouseEvent m = Mouse();
    const TouchEvent t = Touch(1);
    EXPECT_EQ(channel.send(&m), eErrorCodeNotInitialized);
    EXPECT_EQ(channel.send(&t, kHIDEventTypeRemoteTouch), eErrorCodeNotInitialized);
    EXPECT_EQ(channel.send(uint64_t{1}, "x", 1), eErrorCodeNotInitialized);
}

}  // namespace
}  // namespace TSL
