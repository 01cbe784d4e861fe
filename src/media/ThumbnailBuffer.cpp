// One copied NV12 picture held for the thumbnail thread.
#include "ThumbnailBuffer.h"

#include <cstring>

Buffer::Buffer(const unsigned char* data, int size, int width, int height)
    : mSize(size > 0 ? size : 0), mWidth(width), mHeight(height)
{
    if (mSize > 0) {
        mBytes = std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(mSize));
        std::memcpy(mBytes.get(), data, static_cast<size_t>(mSize));
    }
}
