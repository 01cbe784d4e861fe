// One copied NV12 picture held for the thumbnail thread.
#pragma once

#include <memory>

// Owns its bytes; moved between the capture thread and the thumbnail thread under the
// owner's slot mutex, never shared. Assign reuses the memory when it is large enough, so
// a held buffer can be refilled without allocating.
class Buffer final {
public:
    Buffer() = default;
    // A copy of size bytes of a width x height picture (size 0 or below: nothing held).
    Buffer(const unsigned char* data, int size, int width, int height);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void Assign(const unsigned char* data, int size, int width, int height);

    unsigned char* data() const { return mBytes.get(); }
    int size() const { return mSize; }
    int width() const { return mWidth; }
    int height() const { return mHeight; }

private:
    std::unique_ptr<unsigned char[]> mBytes;
    int mCapacity = 0;
    int mSize = 0;
    int mWidth = 0;
    int mHeight = 0;
};
