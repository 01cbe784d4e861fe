// The base of every channel to a receiver: its type, which picks the handshake tag, and its two identifiers.
#pragma once

namespace TSL {

// Fixed at construction. The value 5 is not used.
enum _ChannelType : int {
    kChannelTypeCommand = 0,
    kChannelTypeData = 1,
    kChannelTypeVideo = 2,
    kChannelTypeAudio = 3,
    kChannelTypeHid = 4,
    kChannelTypeMedia = 6,
};

// The handshake tag of a channel type (COMMAND_PREFIX ...), or 0 for a value outside the table.
unsigned int ChannelTag(_ChannelType type);

// Not thread-safe: the owner sets the identifiers before the channel opens.
class Channel {
public:
    static constexpr unsigned int kInvalidId = 0xFFFFFFFF;

    explicit Channel(_ChannelType type);
    virtual ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    virtual _ChannelType type();
    virtual unsigned int sessionId();  // kInvalidId in the base
    // The client id the receiver assigned at log-in, and the receiver's stream number.
    virtual void setClientId(unsigned int id);
    virtual unsigned int clientId();
    virtual void setStreamId(unsigned int id);
    virtual unsigned int streamId();
    // The derived channels add their own open with arguments and override close.
    virtual int open();
    virtual void close();

private:
    const _ChannelType mType;
    unsigned int mClientId = kInvalidId;
    unsigned int mStreamId = kInvalidId;
};

}  // namespace TSL
