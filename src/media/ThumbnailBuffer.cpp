// One copied NV12 picture held for the thumbnail thread.
#include "ThumbnailBuffer.h"

#include <cstring>

Buffer::Buffer(const unsigned char* data, int size, int width, int height)
{
    Assign(data, size, width, height);
}

void Buffer::Assign(const unsigned char* data, int size, int width, int height)
{
    // Null data or a non-positive size leaves the buffer empty, yet data() may still return old
    // memory, so check size().
    mSize = (data && size > 0) ? size : 0;
    mWidth = width;
    mHeight = height;
    if (mSize == 0)
        return;
    // Capacity never shrinks: after 3000 bytes, a 2000-byte picture reuses the block.
    if (mCapacity < mSize) {
        mBytes = std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(mSize));
        mCapacity = mSize;
    }
    std::memcpy(mBytes.get(), data, static_cast<size_t>(mSize));
}
