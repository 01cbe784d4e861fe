// NV12 pictures to JPEG: scaling and colour conversion with libyuv, compression into memory with libjpeg.
#pragma once

#include <cstdint>
#include <memory>

class LoggerTool;

// Used by one thread at a time (the engine's thumbnail thread). Pictures handed out are
// owned by the caller: the ARGB picture is freed with delete[], the JPEG with free().
class JPEGEncoder final {
public:
    static constexpr unsigned kDefaultWidth = 1920;
    static constexpr unsigned kDefaultHeight = 1080;
    static constexpr int kQuality = 80;
    static constexpr int kBoxFilter = 3;

    JPEGEncoder();
    JPEGEncoder(unsigned width, unsigned height);
    ~JPEGEncoder();
    JPEGEncoder(const JPEGEncoder&) = delete;
    JPEGEncoder& operator=(const JPEGEncoder&) = delete;

    // The size of the NV12 pictures given to NV12ToARGB (planes with a stride of width).
    void SetSourceSize(unsigned width, unsigned height);
    unsigned GetSourceWidth() const { return mWidth; }
    unsigned GetSourceHeight() const { return mHeight; }

    // Converts the source picture, scaled with a box filter when the size differs, into a
    // new ARGB picture of width x height (stride width x 4; bytes B, G, R, A in memory).
    bool NV12ToARGB(unsigned char* y, unsigned char* uv, unsigned char** argb, unsigned width, unsigned height);
    // Compresses an ARGB picture as a baseline JPEG of quality 80 into a buffer from
    // malloc; true when the JPEG is not empty. A compression error gives false, nothing held.
    bool EncodeToJpeg(unsigned char** jpeg, unsigned char* argb, int* size, unsigned width, unsigned height);

private:
    unsigned mWidth = kDefaultWidth;
    unsigned mHeight = kDefaultHeight;
    std::unique_ptr<LoggerTool> mLogger;
};
