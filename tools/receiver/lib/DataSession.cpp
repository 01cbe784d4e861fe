// One data connection: deciphers and checks every packet, records it, acknowledges frames, sends.
#include <chrono>

#include "Crypto.h"
#include "ReceiverCore.h"

namespace rcv {

namespace {

// Runs one data channel. attach() registers the session in the core's records, run() reads packets
// on the connection's thread and passes them to onPacket(), which dispatches by packet type and
// channel kind, and detach() removes the registration when reading ends. sendFrame() writes
// through sendPacket() and, in acknowledgement mode, sleeps until onVideo() counts a reply.
// mSendMutex covers the encryptor, the writes and mClosed, mAckMutex covers the acknowledgement
// state, and the core's mutex covers the shared records. Breaches of the protocol go to
// violation(), often without discarding the packet.
constexpr int kWriteTimeoutMs = 8000;

// Appends a record and drops the oldest once limit is exceeded; a limit of 0 keeps everything.
// With limit 3, a fourth record pushes out the first.
template <class T>
void Keep(std::deque<T>& records, T record, size_t limit) {
    records.push_back(std::move(record));
    if (limit && records.size() > limit) records.pop_front();
}

}  // namespace

DataSession::DataSession(TestReceiver::Impl& core, const Setup& setup, Connection& connection)
    : mCore(core), mSetup(setup), mConnection(connection), mEncryptor(setup.cipher, setup.key, setup.encryptNonce) {}

void DataSession::violation(const std::string& what) {
    mCore.violation(mSetup.session, mSetup.kind, mSetup.streamId, what);
}

Event DataSession::channelEvent(EventKind kind) const {
    Event e;
    e.kind = kind;
    e.session = mSetup.session;
    e.channel = mSetup.kind;
    e.streamId = mSetup.streamId;
    return e;
}

// Stores a shared_ptr to this session in the core, so the object must already be owned by one.
// That rules out calling this from the constructor, where shared_from_this() would throw.
void DataSession::attach() {
    const bool stream = mSetup.kind == ChannelKind::Video || mSetup.kind == ChannelKind::Audio;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        if (stream) {
            StreamRecord& r = mCore.streams[mSetup.streamId];
            if (mSetup.kind == ChannelKind::Video) {
                r.video = shared_from_this();
                r.info.videoUp = true;
                r.info.videoAck = mSetup.ackMode;
                // A new connection clears the mark that an end packet on an earlier one left on
                // the same stream.
                r.info.videoEnded = false;
            } else {
                r.audio = shared_from_this();
                r.info.audioUp = true;
                r.info.audioEnded = false;
            }
        } else {
            SessionRecord& r = mCore.sessions[mSetup.session];
            (mSetup.kind == ChannelKind::Hid ? r.hid : r.media) = shared_from_this();
            (mSetup.kind == ChannelKind::Hid ? r.info.hidUp : r.info.mediaUp) = true;
        }
    }
    Event up = channelEvent(EventKind::ChannelUp);
    up.clientId = mSetup.clientId;
    up.text = std::string(CipherKindName(mSetup.cipher)) + (mSetup.ackMode ? " ack" : "") + (mSetup.input ? " input" : "");
    mCore.event(std::move(up));
}

// Blocks until the reader returns something other than kOk. Only kInvalid is reported as a breach
// by the client; whatever the cause, detach() puts the code into ChannelDown.
void DataSession::run() {
    if (mSetup.kind == ChannelKind::Video || mSetup.kind == ChannelKind::Audio)
        mCore.streamChannelsChanged(mSetup.streamId);
    DataPacketReader reader(mConnection.fd.get(), PacketCipher(mSetup.cipher, mSetup.key, mSetup.decryptNonce),
                            mCore.config.maxPayload, &mConnection.stop);
    int why;
    for (;;) {
        DataPacket p;
        why = reader.next(p);
        if (why != kOk) break;
        onPacket(p);
    }
    if (why == kInvalid) violation(reader.error());
    detach(why);
}

// Sending is closed first and the registration cleared second, so a thread that still finds the
// session in the core gets kNotExist from its sends.
void DataSession::detach(int why) {
    const bool stream = mSetup.kind == ChannelKind::Video || mSetup.kind == ChannelKind::Audio;
    markClosed();
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        auto self = shared_from_this();
        if (stream) {
            StreamRecord& r = mCore.streams[mSetup.streamId];
            auto& slot = mSetup.kind == ChannelKind::Video ? r.video : r.audio;
            // A newer connection for the same channel may have taken the slot through attach();
            // clearing it then would mark a live channel as down.
            if (slot == self) {
                slot.reset();
                (mSetup.kind == ChannelKind::Video ? r.info.videoUp : r.info.audioUp) = false;
            }
        } else {
            SessionRecord& r = mCore.sessions[mSetup.session];
            auto& slot = mSetup.kind == ChannelKind::Hid ? r.hid : r.media;
            if (slot == self) {
                slot.reset();
                (mSetup.kind == ChannelKind::Hid ? r.info.hidUp : r.info.mediaUp) = false;
            }
        }
    }
    mAckArrived.notify_all();
    Event down = channelEvent(EventKind::ChannelDown);
    down.clientId = mSetup.clientId;
    down.code = why;
    mCore.event(std::move(down));
}

// Taking mSendMutex waits out a write in progress; afterwards sendPacket() and drop() return
// kNotExist without touching the connection. The two mutexes are taken one after the other and not
// nested, because sendFrame()'s wait locks mSendMutex while it holds mAckMutex, and the reverse
// nesting could deadlock.
void DataSession::markClosed() {
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        mClosed = true;
    }
    // Holding mAckMutex keeps the notification from falling between a waiter's check and its
    // sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(mAckMutex);
    mAckArrived.notify_all();
}

// Only sets the stop flag and returns. The registration is cleared later, when run() leaves its
// loop and calls detach().
int DataSession::drop() {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mClosed) return kNotExist;
    mConnection.stop = true;
    return kOk;
}

// Serves both sendFrame() and the acknowledgements of onVideo(). The lock spans encryption and
// write, so packets go out in the order the encryptor produced them and their bytes do not mix.
// Other senders, drop() and markClosed() wait while a write is in progress.
int DataSession::sendPacket(uint8_t type, uint8_t flags, uint64_t timestamp, const uint8_t* payload, size_t len,
                            bool withSerial, uint32_t serial, const DataPacketFault& fault) {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mClosed) return kNotExist;
    Bytes wire = EncodeDataPacket(mEncryptor, type, flags, timestamp, payload, len, withSerial, serial, fault);
    return WriteAll(mConnection.fd.get(), wire.data(), wire.size(), kWriteTimeoutMs);
}

// Outside acknowledgement mode this returns once the packet is written. In that mode it must not
// run on the connection's own thread, which is the one that delivers the acknowledgements. Calls
// have to follow one another, since two at the same time would read the same serial.
int DataSession::sendFrame(uint64_t timestamp, bool keyFrame, const uint8_t* data, size_t len, int ackTimeoutMs) {
    const uint32_t serial = mNextSerial.load();
    const bool ack = mSetup.ackMode;
    uint64_t acksBefore;
    {
        // The count is taken before sending because the reply can arrive before the wait below
        // begins; a later sample would already include it and the wait would miss it.
        std::lock_guard<std::mutex> lock(mAckMutex);
        acksBefore = mAcks;
    }
    const uint8_t flags = uint8_t((keyFrame ? kFlagKeyFrame : 0) | (ack ? kFlagSerial : 0));
    if (int rc = sendPacket(kPacketData, flags, timestamp, data, len, ack, serial); rc != kOk) return rc;
    if (!ack) return kOk;

    std::unique_lock<std::mutex> lock(mAckMutex);
    // Waiting for the count to rise, not for a matching serial, lets a wrong serial end the wait
    // too, so that it can be reported below.
    const bool got = mAckArrived.wait_for(lock, std::chrono::milliseconds(ackTimeoutMs), [&] {
        std::lock_guard<std::mutex> sendLock(mSendMutex);
        return mAcks > acksBefore || mClosed || mConnection.stop.load();
    });
    // A new acknowledgement wins over a close that happened meanwhile. mLastAck is copied before
    // mAckMutex is released, and the violation is reported without the lock.
    if (got && mAcks > acksBefore) {
        const uint32_t acked = mLastAck;
        lock.unlock();
        if (acked != serial)
            violation("acknowledgement of serial " + std::to_string(acked) + " for frame " + std::to_string(serial));
        // Numbering continues from what the client acknowledged: 5 gives 6, and a reply of 7 to
        // frame 5 gives 8. 0xFFFFFFFF + 1 wraps to 0, which onVideo() treats as invalid in the
        // other direction, so 1 is used. After a timeout the serial stays unchanged and the next
        // call reuses it.
        mNextSerial = acked + 1 == 0 ? 1 : acked + 1;
        return kOk;
    }
    lock.unlock();
    Event e = channelEvent(EventKind::InputAckTimeout);
    e.code = serial;
    mCore.event(std::move(e));
    // A wait that ended without a new acknowledgement means the session was closed or stopped;
    // only an expired wait gives kTimeout. InputAckTimeout is logged in both cases.
    return got ? kNotExist : kTimeout;
}

// ---- receiving, on the connection's thread ----

void DataSession::onPacket(const DataPacket& p) {
    const uint8_t type = p.header.type;
    if (type == kPacketKeepAlive) {
        onKeepAlive(p);
        return;
    }
    if (type == kPacketEnd) {
        // Only a note that the client announced the end: the connection is still read, keep-alives
        // are still accepted, and later data is reported but still dispatched.
        mEnded = true;
        {
            std::lock_guard<std::mutex> lock(mCore.mutex);
            if (mSetup.kind == ChannelKind::Video) mCore.streams[mSetup.streamId].info.videoEnded = true;
            if (mSetup.kind == ChannelKind::Audio) mCore.streams[mSetup.streamId].info.audioEnded = true;
        }
        Event e = channelEvent(EventKind::EndPacket);
        mCore.event(std::move(e));
        return;
    }
    // Exact keep-alives have returned above, so this catches other values that share a bit with
    // kPacketKeepAlive.
    if (type != kPacketData && (type & kPacketKeepAlive)) {
        violation("packet type " + std::to_string(type) + " (a client sends only 0, 1, 2 and 4)");
        return;
    }
    if (type == kPacketData && mEnded) violation("data after an end packet");
    if (type != kPacketData && (p.header.flags & kFlagSerial))
        violation("serial-block flag on packet type " + std::to_string(type));
    switch (mSetup.kind) {
    case ChannelKind::Video: onVideo(p); break;
    case ChannelKind::Audio: onAudio(p); break;
    case ChannelKind::Hid: onHid(p); break;
    case ChannelKind::Media: onMedia(p); break;
    default: break;
    }
}

void DataSession::onKeepAlive(const DataPacket& p) {
    if (p.payload.size() != kKeepAlivePayloadSize) {
        violation("keep-alive payload of " + std::to_string(p.payload.size()) + " bytes");
        return;
    }
    // Reported but still recorded, since the payload has the right size and both values can be
    // read.
    if (p.header.flags != 0 || p.header.timestamp != 0) violation("keep-alive with flags or a timestamp");
    KeepAlivePacket k;
    k.atMs = mCore.log.elapsedMs();
    k.session = mSetup.session;
    k.channel = mSetup.kind;
    k.streamId = mSetup.streamId;
    k.sync = GetLe64(p.payload.data());
    k.ack = GetLe64(p.payload.data() + 8);
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        mCore.keepAlives.push_back(k);
    }
    Event e = channelEvent(EventKind::KeepAlivePacket);
    e.value = k.sync;
    e.code = int64_t(k.ack);
    mCore.event(std::move(e));
}

void DataSession::onVideo(const DataPacket& p) {
    const uint8_t type = p.header.type;
    const Script s = mCore.currentScript();
    // On an input stream the frames go from the receiver to the client, so the only valid packet
    // here is an acknowledgement of them.
    if (mSetup.input) {
        if (type != kPacketAck) {
            violation("input stream's client sent packet type " + std::to_string(type));
            return;
        }
        if (p.payload.size() != kAckPayloadSize) {
            violation("acknowledgement payload of " + std::to_string(p.payload.size()) + " bytes");
            // Four bytes are enough for the serial, so after a wrong size has been reported a
            // waiting sendFrame() can still be woken.
            if (p.payload.size() < 4) return;
        }
        if (p.header.flags != 0) violation("acknowledgement with flags");
        const uint32_t serial = GetLe32(p.payload.data());
        {
            std::lock_guard<std::mutex> lock(mCore.mutex);
            mCore.streams[mSetup.streamId].inputAcks.push_back(serial);
        }
        {
            std::lock_guard<std::mutex> lock(mAckMutex);
            // Serial and count change together under mAckMutex, so sendFrame() never sees a new
            // count with an old serial.
            mLastAck = serial;
            ++mAcks;
        }
        mAckArrived.notify_all();
        Event e = channelEvent(EventKind::InputAck);
        e.code = serial;
        mCore.event(std::move(e));
        return;
    }

    if (type == kPacketVideoConfig) {
        if (p.payload.size() != kVideoConfigSize)
            violation("configuration payload of " + std::to_string(p.payload.size()) + " bytes");
        // Codec, width and height take 12 bytes, and the fourth word is read only when 16 are
        // present. A 14-byte payload is still recorded, with extra 0.
        if (p.payload.size() < 12) return;
        if (p.header.flags != kFlagKeyFrame) violation("configuration packet flags are not 0x01");
        VideoConfigRecord c;
        c.atMs = mCore.log.elapsedMs();
        c.timestamp = p.header.timestamp;
        c.flags = p.header.flags;
        c.codec = GetLe32(p.payload.data());
        c.width = GetLe32(p.payload.data() + 4);
        c.height = GetLe32(p.payload.data() + 8);
        c.extra = p.payload.size() >= 16 ? GetLe32(p.payload.data() + 12) : 0;
        mHaveConfig = true;
        StreamInfo info;
        {
            std::lock_guard<std::mutex> lock(mCore.mutex);
            StreamRecord& r = mCore.streams[mSetup.streamId];
            Keep(r.configs, c, s.maxRecordsPerStream);
            info = r.info;
        }
        Event e = channelEvent(EventKind::VideoConfig);
        e.text = "codec=" + std::to_string(c.codec) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                 " extra=" + std::to_string(c.extra);
        mCore.event(std::move(e));
        if (mCore.config.sink) mCore.config.sink->onVideoConfig(info, c);
        return;
    }
    if (type != kPacketData) {
        violation("output stream's client sent packet type " + std::to_string(type));
        return;
    }
    if (!mHaveConfig) violation("frame before any configuration packet");
    if (p.header.flags & ~(kFlagKeyFrame | kFlagSerial)) violation("frame flags other than key frame and serial");
    if (mSetup.ackMode && !p.hasSerial) violation("frame without serial block in acknowledgement mode");
    if (!mSetup.ackMode && p.hasSerial) violation("serial block outside acknowledgement mode");
    if (p.hasSerial) {
        // A serial may restart at 1, repeat the previous one, or follow the last one acknowledged.
        // With mLastSerial and mLastAckSent both 5, the values 1, 5 and 6 pass and 7 is reported.
        // While mLastAckSent is 0, the last of these rules is off.
        if (p.serial == 0) violation("frame serial 0");
        else if (p.serial != 1 && p.serial != mLastSerial && !(mLastAckSent && p.serial == mLastAckSent + 1))
            violation("frame serial " + std::to_string(p.serial) + " after " + std::to_string(mLastSerial) +
                      " (acknowledged " + std::to_string(mLastAckSent) + ")");
        mLastSerial = p.serial;
    }
    if (p.payload.empty()) violation("empty frame");

    VideoFrame f;
    f.atMs = mCore.log.elapsedMs();
    f.timestamp = p.header.timestamp;
    f.flags = p.header.flags;
    f.keyFrame = p.header.flags & kFlagKeyFrame;
    f.hasSerial = p.hasSerial;
    f.serial = p.serial;
    f.size = p.payload.size();
    // Without keepMediaData the stored record has the size but no bytes; the sink gets the payload
    // either way.
    if (s.keepMediaData) f.data = p.payload;
    StreamInfo info;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        StreamRecord& r = mCore.streams[mSetup.streamId];
        r.info.frames++;
        r.info.videoBytes += f.size;
        info = r.info;
        Keep(r.frames, f, s.maxRecordsPerStream);
    }
    if (s.mediaEvents) {
        Event e = channelEvent(EventKind::VideoFrame);
        e.value = f.size;
        e.code = f.serial;
        e.text = f.keyFrame ? "key" : "";
        mCore.event(std::move(e));
    }
    // The pointer refers to the packet's own buffer, which lasts only for this packet's turn in
    // run(), so a sink that needs the bytes later has to copy them.
    if (mCore.config.sink) mCore.config.sink->onVideoFrame(info, f, p.payload.data(), p.payload.size());

    const Faults faults = mCore.currentFaults();
    if (!mSetup.ackMode || !p.hasSerial || faults.withholdAcks) return;
    // This sleeps on the connection's thread, so no further packet of this channel is read until
    // it ends.
    if (faults.ackDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.ackDelayMs));
    // The sum is taken modulo 2^32: serial 5 with delta -1 is acknowledged as 4, with delta 1 as
    // 6. mLastAckSent gets the shifted value, so the next frame is checked against what the client
    // was told.
    const uint32_t acked = p.serial + uint32_t(faults.ackSerialDelta);
    uint8_t ack[kAckPayloadSize] = {};
    PutLe32(ack, acked);
    if (sendPacket(kPacketAck, 0, p.header.timestamp, ack, sizeof ack, false, 0) != kOk) return;
    mLastAckSent = acked;
    if (s.mediaEvents) {
        Event e = channelEvent(EventKind::AckSent);
        e.code = acked;
        mCore.event(std::move(e));
    }
}

void DataSession::onAudio(const DataPacket& p) {
    if (mSetup.input) {
        violation("input stream's client sent audio packet type " + std::to_string(p.header.type));
        return;
    }
    if (p.header.type != kPacketData) {
        violation("audio packet type " + std::to_string(p.header.type));
        return;
    }
    // Wrong flags are only reported; the block is still counted, stored and passed to the sink.
    if (p.header.flags != kFlagKeyFrame) violation("audio block flags are not 0x01");
    const Script s = mCore.currentScript();
    AudioBlock b;
    b.atMs = mCore.log.elapsedMs();
    b.timestamp = p.header.timestamp;
    b.flags = p.header.flags;
    b.size = p.payload.size();
    if (s.keepMediaData) b.data = p.payload;
    StreamInfo info;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        StreamRecord& r = mCore.streams[mSetup.streamId];
        r.info.audioBlocks++;
        r.info.audioBytes += b.size;
        info = r.info;
        Keep(r.blocks, b, s.maxRecordsPerStream);
    }
    if (s.mediaEvents) {
        Event e = channelEvent(EventKind::AudioBlock);
        e.value = b.size;
        mCore.event(std::move(e));
    }
    if (mCore.config.sink) mCore.config.sink->onAudioBlock(info, b, p.payload.data(), p.payload.size());
}

// A record that starts as mouse or touch has to decode completely, or it is reported and dropped.
// Any other first byte is kept undecoded as Raw.
void DataSession::onHid(const DataPacket& p) {
    if (p.header.type != kPacketData) {
        violation("HID packet type " + std::to_string(p.header.type));
        return;
    }
    if (p.header.flags != kFlagKeyFrame) violation("HID packet flags are not 0x01");
    if (p.payload.empty()) {
        violation("empty HID packet");
        return;
    }
    HidEvent h;
    h.atMs = mCore.log.elapsedMs();
    h.session = mSetup.session;
    h.flags = p.header.flags;
    h.packetTimestamp = p.header.timestamp;
    const uint8_t first = p.payload[0];
    if (first == kHidMouse) {
        if (!DecodeMouse(p.payload.data(), p.payload.size(), h.mouse)) {
            violation("malformed mouse record of " + std::to_string(p.payload.size()) + " bytes");
            return;
        }
        h.kind = HidEvent::Kind::Mouse;
    } else if (first == kHidTouch || first == kHidRemoteTouch) {
        if (!DecodeTouch(p.payload.data(), p.payload.size(), h.touch)) {
            violation("malformed touch record of " + std::to_string(p.payload.size()) + " bytes");
            return;
        }
        h.kind = first == kHidTouch ? HidEvent::Kind::Touch : HidEvent::Kind::RemoteTouch;
    } else {
        h.kind = HidEvent::Kind::Raw;
        h.raw = p.payload;
    }
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        mCore.sessions[mSetup.session].hidEvents.push_back(h);
    }
    Event e;
    e.kind = EventKind::HidRecord;
    e.session = mSetup.session;
    e.channel = mSetup.kind;
    // Decoded records report their first byte, 1, 2 or 3; Raw reports 0 in place of a byte with no
    // known meaning.
    e.value = h.kind == HidEvent::Kind::Raw ? 0 : first;
    mCore.event(std::move(e));
}

void DataSession::onMedia(const DataPacket& p) {
    if (p.header.type != kPacketData) {
        violation("media packet type " + std::to_string(p.header.type));
        return;
    }
    if (p.header.flags != 0 || p.header.timestamp != 0) violation("image packet with flags or a timestamp");
    ImageRecord img;
    size_t offset = 0, length = 0;
    if (!DecodeImage(p.payload.data(), p.payload.size(), img.header, offset, length)) {
        violation("malformed image record of " + std::to_string(p.payload.size()) + " bytes");
        return;
    }
    const Script s = mCore.currentScript();
    img.atMs = mCore.log.elapsedMs();
    img.session = mSetup.session;
    img.size = length;
    // DecodeImage() has checked that the image reaches exactly to the end of the payload, so this
    // copies length bytes.
    if (s.keepMediaData) img.data.assign(p.payload.begin() + long(offset), p.payload.end());
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        // Looked up with find() because operator[] would create a record for a stream that does
        // not exist.
        auto it = mCore.streams.find(img.header.streamId);
        if (img.header.clientId != mSetup.clientId || it == mCore.streams.end() ||
            it->second.info.session != mSetup.session)
            mCore.violation(mSetup.session, mSetup.kind, img.header.streamId,
                            "image names client " + std::to_string(img.header.clientId) + " stream " +
                                std::to_string(img.header.streamId) + ", not one of this client's streams");
        // The image is stored under this connection's session, whatever ids its header names.
        mCore.sessions[mSetup.session].images.push_back(img);
    }
    if (s.mediaEvents) {
        Event e = channelEvent(EventKind::Image);
        e.clientId = img.header.clientId;
        e.streamId = img.header.streamId;
        e.value = length;
        e.text = std::to_string(img.header.width) + "x" + std::to_string(img.header.height) + " format " +
                 std::to_string(img.header.format);
        mCore.event(std::move(e));
    }
    if (mCore.config.sink) mCore.config.sink->onImage(img, p.payload.data() + offset, length);
}

}  // namespace rcv
