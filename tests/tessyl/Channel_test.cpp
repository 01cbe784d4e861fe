// The channel base: identifiers start invalid, are stored as set; each type maps to its tag.
#include "Channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ChannelHandshake.h"

namespace TSL {
namespace {

TEST(Channel, StartsWithInvalidIdentifiersAndKeepsWhatIsSet)
{
    Channel channel(kChannelTypeVideo);
    EXPECT_EQ(channel.type(), kChannelTypeVideo);
    // 0xFFFFFFFF is the unsigned form of -1, so a client or stream numbered 0 still counts as a
    // valid one.
    EXPECT_EQ(channel.clientId(), 0xFFFFFFFFu);
    EXPECT_EQ(channel.streamId(), 0xFFFFFFFFu);
    EXPECT_EQ(channel.sessionId(), 0xFFFFFFFFu);

    channel.setClientId(7);
    channel.setStreamId(3);
    // The base open() reports success and close() undoes nothing: the numbers set above must
    // survive both, and the session number, which nobody set, must stay invalid.
    EXPECT_EQ(channel.open(), 0);
    channel.close();
    EXPECT_EQ(channel.clientId(), 7u);
    EXPECT_EQ(channel.streamId(), 3u);
    EXPECT_EQ(channel.sessionId(), 0xFFFFFFFFu);
    EXPECT_EQ(channel.type(), kChannelTypeVideo);
}

TEST(Channel, EachTypeSelectsItsTagAndTheTagReadsReversedOnTheWire)
{
    struct Case {
        _ChannelType type;
        int value;
        unsigned int tag;
        const char* wire;
    };
    const Case cases[] = {
        {kChannelTypeCommand, 0, COMMAND_PREFIX, "DNOC"}, {kChannelTypeData, 1, DATA_PREFIX, "ATAD"},
        {kChannelTypeVideo, 2, VIDEO_PREFIX, "OEIV"},     {kChannelTypeAudio, 3, AUDIO_PREFIX, "OIUA"},
        {kChannelTypeHid, 4, HID_PREFIX, " DIH"},         {kChannelTypeMedia, 6, MEDIA_PREFIX, "AIEM"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.type), c.value);
        EXPECT_EQ(ChannelTag(c.type), c.tag) << c.wire;
        // Shifting takes the bytes lowest first whatever the byte order of the host. For the
        // command tag, "DNOC" means that the lowest byte is 'D' (0x44) and the highest is 'C'
        // (0x43), so the tag is 0x434F4E44.
        const unsigned char le[4] = {static_cast<unsigned char>(c.tag), static_cast<unsigned char>(c.tag >> 8),
                                     static_cast<unsigned char>(c.tag >> 16), static_cast<unsigned char>(c.tag >> 24)};
        // The length is given because the four bytes have no terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(le), 4), c.wire);
    }
    // 5 is a gap between the listed values and 7 lies past the last of them; both must give 0, not
    // the tag of a neighbour.
    EXPECT_EQ(ChannelTag(static_cast<_ChannelType>(5)), 0u);
    EXPECT_EQ(ChannelTag(static_cast<_ChannelType>(7)), 0u);
}

}  // namespace
}  // namespace TSL
