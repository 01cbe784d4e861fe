// The channel base and the table from channel type to handshake tag.
#include "Channel.h"

#include "ChannelHandshake.h"

namespace TSL {

namespace {

// Pairs a type with its tag explicitly, since the type values have a gap and cannot serve as an
// index.
struct TagEntry {
    _ChannelType type;
    unsigned int tag;
};

constexpr TagEntry kChannelTags[] = {
    {kChannelTypeCommand, COMMAND_PREFIX}, {kChannelTypeData, DATA_PREFIX}, {kChannelTypeVideo, VIDEO_PREFIX},
    {kChannelTypeAudio, AUDIO_PREFIX},     {kChannelTypeHid, HID_PREFIX},   {kChannelTypeMedia, MEDIA_PREFIX},
};

}  // namespace

// Searches the table in order: type 6 gives MEDIA_PREFIX, while 5 matches no row and gives 0,
// which no listed tag uses.
unsigned int ChannelTag(_ChannelType type)
{
    for (const TagEntry& entry : kChannelTags) {
        if (entry.type == type)
            return entry.tag;
    }
    return 0;
}

Channel::Channel(_ChannelType type) : mType(type) {}

Channel::~Channel() = default;

_ChannelType Channel::type()
{
    return mType;
}

// The base has no session of its own; a derived channel that has one overrides this.
unsigned int Channel::sessionId()
{
    return kInvalidId;
}

void Channel::setClientId(unsigned int id)
{
    mClientId = id;
}

unsigned int Channel::clientId()
{
    return mClientId;
}

void Channel::setStreamId(unsigned int id)
{
    mStreamId = id;
}

unsigned int Channel::streamId()
{
    return mStreamId;
}

// Succeeds without doing anything, so a channel with no open of its own still reports 0.
int Channel::open()
{
    return 0;
}

void Channel::close() {}

}  // namespace TSL
