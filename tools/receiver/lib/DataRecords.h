// The payload records of the HID channel (mouse, touch) and the media channel (images).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bytes.h"

namespace rcv {

// First byte of an HID payload.
constexpr uint8_t kHidMouse = 1;
constexpr uint8_t kHidTouch = 2;        // the receiver's touches, the only kind a client parses
constexpr uint8_t kHidRemoteTouch = 3;  // what a client sends as its own touch record

constexpr size_t kMouseRecordSize = 37;
constexpr size_t kMouseImageHeaderSize = 54;
constexpr uint32_t kMaxMouseImage = 261888;
constexpr uint32_t kMaxMouseImageKind = 5;
constexpr size_t kTouchRecordBaseSize = 10;
constexpr size_t kTouchPointSize = 11;
constexpr size_t kMaxTouchPoints = 32;
constexpr uint8_t kMaxTouchKind = 4;
constexpr uint8_t kMaxTouchState = 2;

struct MouseRecord {
    uint64_t timestamp = 0;
    uint32_t code1 = 0, code2 = 0, code3 = 0;
    float value1 = 0, value2 = 0, value3 = 0, value4 = 0;
    // The image part travels only when image is not empty.
    uint8_t imageKind = 0;
    uint16_t imageWord1 = 0, imageWord2 = 0;
    float imageValue1 = 0, imageValue2 = 0;
    Bytes image;
};

struct TouchPoint {
    uint8_t id = 0;
    uint8_t kind = 0;   // 0 to 4
    uint8_t state = 0;  // 0 to 2
    float x = 0, y = 0;
};

struct TouchRecord {
    uint8_t eventType = kHidTouch;
    uint64_t timestamp = 0;
    std::vector<TouchPoint> points;  // at most 32
};

Bytes EncodeMouse(const MouseRecord& m);
Bytes EncodeTouch(const TouchRecord& t);
// Strict readers: false for any length or value a well-formed sender never produces.
bool DecodeMouse(const uint8_t* data, size_t len, MouseRecord& out);
bool DecodeTouch(const uint8_t* data, size_t len, TouchRecord& out);

constexpr size_t kImageRecordHeaderSize = 22;
constexpr uint8_t kImageRecordKind = 1;
constexpr uint8_t kImageFormatJpeg = 4;

struct ImageHeader {
    uint8_t recordKind = kImageRecordKind;
    uint32_t clientId = 0;  // the receiver's client id of the stream the image belongs to
    uint32_t streamId = 0;  // the receiver's number of that stream
    uint8_t format = kImageFormatJpeg;
    uint32_t width = 0, height = 0;
};

Bytes EncodeImage(const ImageHeader& h, const uint8_t* data, size_t len);
// Fills h and the image's offset and length; false unless the payload is exactly one record.
bool DecodeImage(const uint8_t* payload, size_t len, ImageHeader& h, size_t& imageOffset, size_t& imageLength);

}  // namespace rcv
