// Media channel over a scripted connection: the image record both ways, size limits, malformed records, events.
#include "MediaChannel.h"

#include "ChannelHandshake.h"
#include "HexBytes.h"
#include "ScriptedDataConnection.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TSL {
namespace {

using test::DataPacket;
using test::LE32;
using test::ScriptedDataConnection;
using ScriptedMediaChannel = test::ScriptedChannel<MediaChannel>;
using Bytes = std::vector<unsigned char>;
using Events = std::vector<std::string>;

constexpr uint32_t kClientBufferSize = 2097152;  // what the client gives its media channel
constexpr unsigned int kMediaStreamId = 0xFFFFFFFE;

// kind, client id, stream id, format, width, height, length, then the image.
Bytes ImageRecord(unsigned kind, uint32_t clientId, uint32_t streamId, unsigned format, uint32_t width,
                  uint32_t height, uint32_t length, const Bytes& image)
{
    // Braces make a vector holding this one byte; parentheses would make one with kind zero bytes.
    Bytes r{static_cast<unsigned char>(kind)};
    const Bytes ids = LE32({clientId, streamId});
    r.insert(r.end(), ids.begin(), ids.end());
    r.push_back(static_cast<unsigned char>(format));
    // The length is a separate argument, not image.size(), so tests can build records whose length
    // field disagrees with the bytes that follow. The fields before the image take 1 + 8 + 1 + 12
    // = 22 bytes.
    const Bytes sizes = LE32({width, height, length});
    r.insert(r.end(), sizes.begin(), sizes.end());
    r.insert(r.end(), image.begin(), image.end());
    return r;
}

// Each callback becomes one text entry, so a test can compare content, number and order of events
// in a single check.
class Recorder final : public MediaChannel::Listener {
public:
    Events events;

    void onMediaChannelHandshakeFailed(MediaChannel*, int e) override { add("handshake failed", e); }
    void onMediaChannelHandshakeDone(MediaChannel*) override { events.push_back("handshake done"); }
    void onMediaChannelConnectionFailed(MediaChannel*, int e) override { add("connection failed", e); }
    void onMediaChannelConnected(MediaChannel*) override { events.push_back("connected"); }
    void onMediaChannelDisconnected(MediaChannel*) override { events.push_back("disconnected"); }
    void onMediaChannelDataReady(MediaChannel*, unsigned int clientId, unsigned int streamId, _ImageFormat format,
                                 int width, int height, const char* data, int len) override
    {
        // The image bytes are turned into text during the callback, so no pointer to them is kept.
        // An empty image leaves the entry ending in a space, as in "image 9 4 4 0x0 ".
        events.push_back("image " + std::to_string(clientId) + " " + std::to_string(streamId) + " " +
                         std::to_string(format) + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
                         TSL::Test::ToHex(Bytes(data, data + len)));
    }
    void onMediaChannelDataEnded(MediaChannel*) override { events.push_back("ended"); }
    void onMediaChannelReadTimeout(MediaChannel*) override { events.push_back("read timeout"); }
    void onMediaChannelError(MediaChannel*, int e) override { add("error", e); }

private:
    void add(const char* what, int code) { events.push_back(std::string(what) + " " + std::to_string(code)); }
};

class MediaChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion in SetUp makes Google Test skip the test body, so tests can rely on
        // an open channel.
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, kMediaStreamId, &config), 0);
        // Events reported while opening are dropped, so tests see only what they cause themselves.
        listener.events.clear();
    }

    // Declaration order matters: connection is built from config and channel from the address of
    // connection. Destruction runs in reverse, so channel goes while the listener and connection
    // still exist.
    ChannelConfig config = test::ScriptedChannelConfig(kClientBufferSize);
    ScriptedDataConnection connection{config};
    Recorder listener;
    ScriptedMediaChannel channel{&connection};
};

TEST_F(MediaChannelTest, OpensWithTheMediaTag)
{
    EXPECT_EQ(connection.tag, MEDIA_PREFIX);
    EXPECT_EQ(connection.id1, 7u);
    EXPECT_EQ(connection.id2, kMediaStreamId);
}

TEST_F(MediaChannelTest, SendsAnImageAsOneRecordPacket)
{
    Bytes jpeg(30000);
    // The values repeat only every 256 bytes, so lost or shifted data would show in the
    // comparison.
    for (size_t i = 0; i < jpeg.size(); ++i)
        jpeg[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(channel.send(7, 2, kImageFormatJPEG, 320, 180, reinterpret_cast<const char*>(jpeg.data()), 30000), 0);
    const std::vector<DataPacket> sent = connection.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0);
    EXPECT_EQ(sent[0].flags, 0);
    EXPECT_EQ(sent[0].timestamp, 0u);
    // 22 bytes of record fields plus 30000 of image, all in one packet.
    ASSERT_EQ(sent[0].payload.size(), 30022u);
    EXPECT_TRUE(sent[0].payload == ImageRecord(1, 7, 2, 4, 320, 180, 30000, jpeg));
}

TEST_F(MediaChannelTest, RefusesAnImageLargerThanOnePacketBeforeCopying)
{
    // Packet header and record fields share the buffer with the image: 2097152 - 16 - 22 =
    // 2097114.
    const unsigned int largest = kClientBufferSize - DataPacketHandler::kHeaderSize - MediaChannel::kRecordHeaderSize;
    EXPECT_EQ(channel.maxImageLength(), largest);
    // One byte above the limit, so the first refused call still points at enough real data.
    const Bytes image(largest + 1, 0x11);
    const char* data = reinterpret_cast<const char*>(image.data());
    EXPECT_EQ(channel.send(7, 2, kImageFormatJPEG, 1, 1, data, largest + 1), eErrorCodeOverflow);
    // Adding 22 to this length in 32 bits would wrap round to 21 and look small, so the check must
    // hold for the largest value as well. The image is far shorter than the length claimed, so the
    // call must be refused before any copy.
    EXPECT_EQ(channel.send(7, 2, kImageFormatJPEG, 1, 1, data, 0xFFFFFFFF), eErrorCodeOverflow);
    EXPECT_TRUE(connection.sent().empty());
    EXPECT_EQ(channel.send(7, 2, kImageFormatJPEG, 1, 1, data, largest), 0);
    EXPECT_EQ(connection.sent().size(), 1u);
    // A null pointer with a length of 1 is a different error from a size that is too large.
    EXPECT_EQ(channel.send(7, 2, kImageFormatJPEG, 1, 1, nullptr, 1), eErrorCodeInvalid);
}

TEST_F(MediaChannelTest, SmallerChannelBuffersLowerTheLimit)
{
    // The local connection, listener and channel hide the fixture's, which were opened with the
    // larger buffers.
    const ChannelConfig small = test::ScriptedChannelConfig(4096);
    ScriptedDataConnection connection(small);
    Recorder listener;
    ScriptedMediaChannel channel(&connection);
    ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, kMediaStreamId, &small), 0);
    EXPECT_EQ(channel.maxImageLength(), 4096u - 16u - 22u);
    const Bytes image(4096, 0);
    // 4096 - 37 is 4059, one above the limit of 4058; the next call sends exactly 4058.
    EXPECT_EQ(channel.send(1, 1, kImageFormatJPEG, 1, 1, reinterpret_cast<const char*>(image.data()), 4096 - 37),
              eErrorCodeOverflow);
    EXPECT_EQ(channel.send(1, 1, kImageFormatJPEG, 1, 1, reinterpret_cast<const char*>(image.data()), 4096 - 38), 0);
}

TEST_F(MediaChannelTest, ReadsReceivedImagesAndDropsMalformedRecords)
{
    const Bytes image{0xFF, 0xD8, 0xFF};
    Bytes tooShort = ImageRecord(1, 9, 4, 4, 64, 48, 0, {});
    // A record with an empty image is exactly 22 bytes, so removing one leaves the fields
    // incomplete.
    tooShort.pop_back();
    Bytes trailing = ImageRecord(1, 9, 4, 4, 64, 48, 3, image);
    // The length field still says 3 while four bytes follow; the extra one is ignored and the
    // image is delivered.
    trailing.push_back(0);
    struct Case {
        const char* name;
        unsigned char type;
        Bytes payload;
        Events expected;
    };
    // All cases run on the same open channel, so their order matters. Malformed records give no
    // event and leave the channel working for the next case, and an unknown packet type is
    // reported as an error without ending it. The end of data must come next to last, because an
    // image after it is answered with error -985.
    const Case cases[] = {
        {"kind 1", 0, ImageRecord(1, 9, 4, 4, 64, 48, 3, image), {"image 9 4 4 64x48 ffd8ff"}},
        {"kind 0 is taken like kind 1", 0, ImageRecord(0, 9, 4, 4, 64, 48, 3, image), {"image 9 4 4 64x48 ffd8ff"}},
        {"kind 2", 0, ImageRecord(2, 9, 4, 4, 64, 48, 3, image), {}},
        {"21 bytes", 0, tooShort, {}},
        {"image beyond the payload", 0, ImageRecord(1, 9, 4, 4, 64, 48, 4, image), {}},
        {"bytes after the image", 0, trailing, {"image 9 4 4 64x48 ffd8ff"}},
        {"empty image", 0, ImageRecord(1, 9, 4, 4, 0, 0, 0, {}), {"image 9 4 4 0x0 "}},
        {"empty payload", 0, {}, {}},
        {"unknown packet type", 2, ImageRecord(1, 9, 4, 4, 64, 48, 3, image), {"error -998"}},
        {"end of data", 255, Bytes{0}, {"ended"}},
        {"image after the end", 0, ImageRecord(1, 9, 4, 4, 64, 48, 3, image), {"error -985"}},
    };
    for (const Case& c : cases) {
        listener.events.clear();
        connection.deliver(c.type, 0, 0, c.payload);
        EXPECT_EQ(listener.events, c.expected) << c.name;
    }
}

TEST_F(MediaChannelTest, ClosedChannelRefusesToSend)
{
    channel.close();
    EXPECT_EQ(listener.events, (Events{"disconnected"}));
    // The limit falls to 0 on close, yet the send below reports that the channel is not
    // initialized, not that one byte is too large.
    EXPECT_EQ(channel.maxImageLength(), 0u);
    EXPECT_EQ(channel.send(7, 2, kImageFormatJPEG, 1, 1, "x", 1), eErrorCodeNotInitialized);
}

TEST_F(MediaChannelTest, PassesReadTimeoutsAndErrorsOn)
{
    connection.deliverReadTimeout();
    // An end-of-file error from the connection arrives as an ordinary error with its code, not as
    // "ended", which belongs to the end-of-data packet.
    connection.deliverError(eErrorCodeEof);
    EXPECT_EQ(listener.events, (Events{"read timeout", "error -991"}));
}

}  // namespace
}  // namespace TSL
