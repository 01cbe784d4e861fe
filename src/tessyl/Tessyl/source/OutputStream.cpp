// A stream the unit sends: forwards to Stream, closing it again when opening fails.
#include "OutputStream.h"

#include "TSLCommon.h"

namespace TSL {

OutputStream::~OutputStream() { close(); }

int OutputStream::preOpen(unsigned int peerClientId, unsigned int streamId, const unsigned char* key,
                          const StreamConfig* config) {
    return Stream::preOpen(peerClientId, streamId, key, config);
}

int OutputStream::open(const char* host, unsigned short port, unsigned int peerStreamId, unsigned long videoNonce,
                       unsigned long audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                       AudioDataListener* audioDataListener) {
    const int result = Stream::open(host, port, peerStreamId, videoNonce, audioNonce, listener, videoDataListener,
                                    audioDataListener);
    if (result != eErrorCodeSuccess && result != eErrorCodeBusy) {
        close();  // the base has closed it already; a repeated close does nothing
    }
    return result;
}

void OutputStream::close() { Stream::close(); }

}  // namespace TSL
