// A stream the receiver sends: remote view or the video-conference input.
#pragma once

#include "Stream.h"

namespace TSL {

// Forwards to Stream; exists so that the kind of a stream is its class. Threads as Stream.
class InputStream final : public Stream {
public:
    InputStream() = default;
    // Closes the stream.
    ~InputStream() override;

    int preOpen(unsigned int peerClientId, unsigned int streamId, const unsigned char* key,
                const StreamConfig* config) override;
    int open(const char* host, unsigned short port, unsigned int peerStreamId, unsigned long videoNonce,
             unsigned long audioNonce, Listener* listener, VideoDataListener* videoDataListener,
             AudioDataListener* audioDataListener) override;
    void close() override;
};

}  // namespace TSL
