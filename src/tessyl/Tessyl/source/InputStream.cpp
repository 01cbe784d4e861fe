// A stream the receiver sends: forwards to Stream.
#include "InputStream.h"

namespace TSL {

// The object is still an InputStream while this body runs, so the virtual call lands in the
// close() below, before the Stream part is destroyed.
InputStream::~InputStream() { close(); }

int InputStream::preOpen(unsigned int peerClientId, unsigned int streamId, const unsigned char* key,
                         const StreamConfig* config) {
    return Stream::preOpen(peerClientId, streamId, key, config);
}

int InputStream::open(const char* host, unsigned short port, unsigned int peerStreamId, unsigned long videoNonce,
                      unsigned long audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                      AudioDataListener* audioDataListener) {
    return Stream::open(host, port, peerStreamId, videoNonce, audioNonce, listener, videoDataListener,
                        audioDataListener);
}

// The qualified name skips virtual dispatch; a plain close() here would call itself.
void InputStream::close() { Stream::close(); }

}  // namespace TSL
