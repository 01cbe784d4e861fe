// Fuzzes the HID channel's mouse and touch record readers with peer payloads, and checks that what they accept writes back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HIDChannel.h"

namespace {

using TSL::HIDChannel;
using TSL::MouseEvent;
using TSL::TouchEvent;

bool SameFields(const MouseEvent& a, const MouseEvent& b)
{
    // Compared bit for bit: a NaN read back is the same NaN.
    auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
    return a.timestamp == b.timestamp && a.code1 == b.code1 && a.code2 == b.code2 && a.code3 == b.code3 &&
           same(a.value1, b.value1) && same(a.value2, b.value2) && same(a.value3, b.value3) &&
           same(a.value4, b.value4) && a.imageLength == b.imageLength &&
           (a.imageLength == 0 || std::memcmp(a.image, b.image, a.imageLength) == 0);
}

void CheckMouse(const char* data, int len)
{
    static std::vector<char> image(MouseEvent::kMaxImageLength);
    static std::vector<char> imageAgain(MouseEvent::kMaxImageLength);
    MouseEvent mouse;
    if (HIDChannel::ReadMouseRecord(data, len, &mouse, image.data()) != 0)
        return;
    if (mouse.imageLength > MouseEvent::kMaxImageLength || mouse.imageKind > MouseEvent::kMaxImageKind ||
        (mouse.imageLength > 0) != (mouse.image != nullptr))
        __builtin_trap();
    std::vector<char> written(static_cast<size_t>(HIDChannel::MouseRecordSize(&mouse)));
    const int size = HIDChannel::WriteMouseRecord(&mouse, written.data(), static_cast<int>(written.size()));
    if (size != static_cast<int>(written.size()) || size > len)
        __builtin_trap();
    MouseEvent again;
    if (HIDChannel::ReadMouseRecord(written.data(), size, &again, imageAgain.data()) != 0 ||
        !SameFields(mouse, again))
        __builtin_trap();
}

void CheckTouch(const char* data, int len)
{
    TouchEvent touch;
    if (HIDChannel::ReadTouchRecord(data, len, &touch) != 0)
        return;
    if (touch.pointCount > TouchEvent::kMaxPoints)
        __builtin_trap();
    // Every accepted touch record is exactly what the writer makes of it.
    std::vector<char> written(static_cast<size_t>(HIDChannel::TouchRecordSize(&touch)));
    const int size = HIDChannel::WriteTouchRecord(&touch, TSL::kHIDEventTypeTouch, written.data(),
                                                  static_cast<int>(written.size()));
    if (size != len || std::memcmp(written.data(), data, static_cast<size_t>(len)) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // An exact-size copy, so that a read past the record is a read past the allocation.
    std::vector<char> payload(data, data + size);
    const char* bytes = payload.empty() ? nullptr : payload.data();
    const int len = static_cast<int>(size);
    if (len > 0) {
        CheckMouse(bytes, len);
        CheckTouch(bytes, len);
    }
    return 0;
}
