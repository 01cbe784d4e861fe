// Picture sources of the stand-in's video input: synthetic moving bars with a frame stamp, raw NV12 and Y4M files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rk_mpi_testctl.h"

namespace RkMpiStandin {

// Fills NV12 pictures for producer ticks. Used by one producer thread at a time.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    // Writes the picture of tick into nv12 (width*height*3/2 bytes). False when the
    // source has no picture for it (end of a file that does not loop, a read failure).
    virtual bool fill(uint8_t* nv12, int64_t tick) = 0;
};

// The script's source for a channel of width x height; nullptr with *error set when the
// script's file cannot be used.
std::unique_ptr<VideoSource> MakeVideoSource(const RkMpiTest::VideoScript& script, uint32_t width,
                                             uint32_t height, std::string* error);

// Draws the synthetic picture of tick (bars moving 4 pixels a tick, the stamp top left).
void DrawSyntheticPicture(uint8_t* nv12, uint32_t width, uint32_t height, int64_t tick);
void StampFrame(uint8_t* nv12, uint32_t width, uint32_t height, uint32_t value);

}  // namespace RkMpiStandin
