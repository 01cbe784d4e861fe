// The stand-in's H.264 encoders: a deterministic fake and libx264, one access unit per picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rk_mpi_standin.h"

namespace RkMpiStandin {

// Used by one encoder worker thread at a time.
class VideoEncoder {
public:
    struct Picture {
        const uint8_t* nv12 = nullptr;  // width*height*3/2 bytes
        uint32_t width = 0;
        uint32_t height = 0;
        bool forceIdr = false;
        uint64_t index = 0;             // pictures the channel took before this one
    };
    virtual ~VideoEncoder() = default;
    // One Annex B access unit for the picture; SPS and PPS lead every IDR unit.
    virtual bool encode(const Picture& picture, std::vector<uint8_t>* unit, bool* idr) = 0;
};

// IDR on the first picture, on request and gop pictures after the last IDR (gop 0: never).
std::unique_ptr<VideoEncoder> MakeFakeEncoder(const VENC_CHN_ATTR_S& attr, size_t unitSize);
// nullptr with *error when libx264 refuses the settings or is not built in.
std::unique_ptr<VideoEncoder> MakeX264Encoder(const VENC_CHN_ATTR_S& attr, const std::string& preset,
                                              std::string* error);

}  // namespace RkMpiStandin
