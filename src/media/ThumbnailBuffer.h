// One copied NV12 picture held for the thumbnail thread.
#pragma once

#include <cstdint>
#include <memory>

// Owns its bytes; moved between the capture thread and the thumbnail thread under the
// owner's slot mutex, never shared.
class Buffer final {
public:
    // A copy of size bytes of a width x height picture (size may be 0: nothing held).
    Buffer(const unsigned char* data, int size, int width, int height);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    unsigned char* data() const { return mBytes.get(); }
    int size() const { return mSize; }
    int width() const { return mWidth; }
    int height() const { return mHeight; }

private:
    std::unique_ptr<unsigned char[]> mBytes;
    int mSize = 0;
    int mWidth = 0;
    int mHeight = 0;
};
