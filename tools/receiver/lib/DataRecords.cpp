// The payload records of the HID and media channels.
#include "DataRecords.h"

namespace rcv {

// Converts mouse, touch and image records to and from little-endian byte layouts. Each encoder
// writes its fields in a fixed order and the matching decoder reads them at literal offsets, so a
// change of layout has to be made in the encoder, the decoder and the size constants together. The
// decoders compare the length with those constants before they read, and their outputs are
// meaningful only when they return true.
Bytes EncodeMouse(const MouseRecord& m) {
    Bytes b;
    LeWriter w(b);
    w.u8(kHidMouse).u64(m.timestamp).u32(m.code1).u32(m.code2).u32(m.code3);
    w.f32(m.value1).f32(m.value2).f32(m.value3).f32(m.value4);
    if (!m.image.empty()) {
        w.u8(m.imageKind).u16(m.imageWord1).u16(m.imageWord2).f32(m.imageValue1).f32(m.imageValue2);
        w.u32(uint32_t(m.image.size())).raw(m.image.data(), m.image.size());
    }
    return b;
}

bool DecodeMouse(const uint8_t* p, size_t len, MouseRecord& m) {
    if (len < kMouseRecordSize || p[0] != kHidMouse) return false;
    m = MouseRecord{};
    m.timestamp = GetLe64(p + 1);
    m.code1 = GetLe32(p + 9);
    m.code2 = GetLe32(p + 13);
    m.code3 = GetLe32(p + 17);
    m.value1 = GetLeF32(p + 21);
    m.value2 = GetLeF32(p + 25);
    m.value3 = GetLeF32(p + 29);
    m.value4 = GetLeF32(p + 33);
    // The fixed part is 1 + 8 + 3 * 4 + 4 * 4 = 37 bytes. A record of exactly that length has no
    // image, and the image fields keep their defaults.
    if (len == kMouseRecordSize) return true;
    if (len < kMouseImageHeaderSize) return false;
    m.imageKind = p[37];
    m.imageWord1 = GetLe16(p + 38);
    m.imageWord2 = GetLe16(p + 40);
    m.imageValue1 = GetLeF32(p + 42);
    m.imageValue2 = GetLeF32(p + 46);
    const uint32_t imageLength = GetLe32(p + 50);
    // The length is capped before it is added to the header size. With imageLength 100, len has to
    // be 54 + 100 = 154, so neither missing nor trailing bytes pass.
    if (m.imageKind > kMaxMouseImageKind || imageLength == 0 || imageLength > kMaxMouseImage ||
        len != kMouseImageHeaderSize + imageLength)
        return false;
    m.image.assign(p + kMouseImageHeaderSize, p + len);
    return true;
}

Bytes EncodeTouch(const TouchRecord& t) {
    Bytes b;
    LeWriter w(b);
    w.u8(t.eventType).u64(t.timestamp).u8(uint8_t(t.points.size()));
    for (const auto& pt : t.points) w.u8(pt.id).u8(pt.kind).u8(pt.state).f32(pt.x).f32(pt.y);
    return b;
}

bool DecodeTouch(const uint8_t* p, size_t len, TouchRecord& t) {
    if (len < kTouchRecordBaseSize || (p[0] != kHidTouch && p[0] != kHidRemoteTouch)) return false;
    const size_t count = p[9];
    // Two points need 10 + 11 * 2 = 32 bytes; the exact match keeps the loop below inside the
    // buffer.
    if (count > kMaxTouchPoints || len != kTouchRecordBaseSize + kTouchPointSize * count) return false;
    t = TouchRecord{};
    t.eventType = p[0];
    t.timestamp = GetLe64(p + 1);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* q = p + kTouchRecordBaseSize + kTouchPointSize * i;
        TouchPoint pt{q[0], q[1], q[2], GetLeF32(q + 3), GetLeF32(q + 7)};
        if (pt.kind > kMaxTouchKind || pt.state > kMaxTouchState) return false;
        t.points.push_back(pt);
    }
    return true;
}

Bytes EncodeImage(const ImageHeader& h, const uint8_t* data, size_t len) {
    Bytes b;
    b.reserve(kImageRecordHeaderSize + len);
    LeWriter(b).u8(h.recordKind).u32(h.clientId).u32(h.streamId).u8(h.format).u32(h.width).u32(h.height)
        .u32(uint32_t(len)).raw(data, len);
    return b;
}

bool DecodeImage(const uint8_t* p, size_t len, ImageHeader& h, size_t& imageOffset, size_t& imageLength) {
    if (len < kImageRecordHeaderSize) return false;
    h.recordKind = p[0];
    h.clientId = GetLe32(p + 1);
    h.streamId = GetLe32(p + 5);
    h.format = p[9];
    h.width = GetLe32(p + 10);
    h.height = GetLe32(p + 14);
    imageLength = GetLe32(p + 18);
    imageOffset = kImageRecordHeaderSize;
    // A 122-byte payload must declare 122 - 22 = 100 image bytes. The image is not copied: the
    // caller gets its position within the payload.
    return h.recordKind == kImageRecordKind && imageLength == len - kImageRecordHeaderSize;
}

}  // namespace rcv
