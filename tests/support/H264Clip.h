// Real H.264 test media made at test time with ffmpeg (testsrc, libx264), split into access units, and checked with ffprobe.
#pragma once

#include <string>
#include <vector>

namespace TSL::Test {

// One access unit of an Annex B stream: every byte from its delimiter up to the next one.
struct AccessUnit {
    std::vector<unsigned char> data;
    bool keyFrame = false;  // holds an IDR slice
};

struct H264ClipSpec {
    int frames = 300;
    int width = 320;
    int height = 240;
    int rate = 30;        // frames a second
    int keyInterval = 60; // an IDR every this many frames
};

// True when ffmpeg (with libx264) and ffprobe can be run; tests skip without them.
bool H264ToolsAvailable();

// Encodes spec.frames of ffmpeg's test pattern into path as raw Annex B with an access unit
// delimiter before every picture. False when ffmpeg fails.
bool MakeH264Clip(const std::string& path, const H264ClipSpec& spec);

// Splits an Annex B stream at its access unit delimiters (NAL type 9). Bytes before the
// first delimiter are dropped; concatenating the units gives the rest of the stream back.
std::vector<AccessUnit> SplitAccessUnits(const std::vector<unsigned char>& stream);

// The number of pictures ffprobe decodes from the raw H.264 file at path (its output goes
// to a file beside it), or -1 when ffprobe fails or finds no H.264 video.
int CountDecodedH264Frames(const std::string& path);

// Whole-file helpers; false on any I/O failure.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes);
bool WriteWholeFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace TSL::Test
