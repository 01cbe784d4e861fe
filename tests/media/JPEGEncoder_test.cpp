// JPEGEncoder: colour conversion and box scaling against ffmpeg, the ARGB byte order, the JPEG's frame and tables, compression failures.
#include "JPEGEncoder.h"

#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using TSL::Test::RunProgram;
using TSL::Test::TempDir;

// One buffer holds the luma plane followed by interleaved U and V at half height. For 64x32 the
// chroma starts at byte 2048. Both pointers go stale if bytes is resized.
struct Nv12 {
    unsigned width;
    unsigned height;
    std::vector<unsigned char> bytes;
    unsigned char* y() { return bytes.data(); }
    unsigned char* uv() { return bytes.data() + static_cast<size_t>(width) * height; }
};

// Patches of one Y, U and V each, four across and two down.
Nv12 ColourPatches(unsigned width, unsigned height)
{
    static const unsigned char kPatches[8][3] = {
        {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
        {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128},
    };
    Nv12 picture{width, height, std::vector<unsigned char>(width * height * 3 / 2)};
    for (unsigned row = 0; row < height; ++row)
        for (unsigned x = 0; x < width; ++x) {
            // Integer division picks the patch: in a 64x32 picture, row 20 and x 40 give 40 / 32 =
            // 1 and 160 / 64 = 2, so patch 1 * 4 + 2 = 6.
            const auto& patch = kPatches[(row * 2 / height) * 4 + x * 4 / width];
            picture.y()[row * width + x] = patch[0];
            // One U,V pair serves a 2x2 block of pixels and is written from its top left pixel. As
            // x is even it is also the byte offset in the chroma row; width must be even so that x
            // + 1 stays in that row.
            if (row % 2 == 0 && x % 2 == 0) {
                picture.uv()[(row / 2) * width + x] = patch[1];
                picture.uv()[(row / 2) * width + x + 1] = patch[2];
            }
        }
    return picture;
}

// Grey stripes three pixels wide over a slow vertical ramp: a box filter averages them,
// point or bilinear sampling does not.
Nv12 Stripes(unsigned width, unsigned height)
{
    // Filling with 128 leaves the chroma neutral, so only luma varies. At 1080 rows the brightest
    // value is 160 + 1079 / 20 = 213, which fits a byte.
    Nv12 picture{width, height, std::vector<unsigned char>(width * height * 3 / 2, 128)};
    for (unsigned row = 0; row < height; ++row)
        for (unsigned x = 0; x < width; ++x)
            picture.y()[row * width + x] = static_cast<unsigned char>(((x / 3) % 2 ? 160 : 40) + row / 20);
    return picture;
}

// A file that cannot be opened gives an empty vector, which the callers' size checks turn into a
// failure.
std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ffmpeg's own NV12 to RGB24 conversion, with the filter given (empty: none).
std::vector<unsigned char> FfmpegRgb(const TempDir& dir, Nv12& picture, const std::string& filter)
{
    const std::string in = dir.file("in.nv12");
    const std::string out = dir.file("out.rgb");
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before ffmpeg reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(picture.bytes.data()),
                                              static_cast<std::streamsize>(picture.bytes.size()));
    // Raw video has no header, so format and size must be stated before -i. ffmpeg applies options
    // to the next file named, hence the order: input options, input, filter, output options,
    // output.
    std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12",
                                     "-s", std::to_string(picture.width) + "x" + std::to_string(picture.height),
                                     "-i", in};
    if (!filter.empty())
        argv.insert(argv.end(), {"-vf", filter});
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", out});
    // A failed run returns nothing, so an output file left from an earlier run is not taken for
    // the result.
    if (RunProgram(argv) != 0)
        return {};
    return ReadFile(out);
}

struct Decoded {
    bool ok = false;
    unsigned width = 0;
    unsigned height = 0;
    int components = 0;
    std::vector<unsigned char> rgb;
};

Decoded DecodeJpeg(const unsigned char* data, int size)
{
    Decoded decoded;
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The error manager has to be in place before jpeg_create_decompress, which can already report
    // errors through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        decoded.components = info.num_components;
        // Set after the header is read, since reading it fills in the default colour space, and
        // before decompression starts, which fixes the output format.
        info.out_color_space = JCS_RGB;
        jpeg_start_decompress(&info);
        // The output size is read after jpeg_start_decompress, which settles it.
        decoded.width = info.output_width;
        decoded.height = info.output_height;
        decoded.rgb.resize(static_cast<size_t>(decoded.width) * decoded.height * 3);
        // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the
        // next row. All rows must be read before jpeg_finish_decompress.
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = decoded.rgb.data() + static_cast<size_t>(info.output_scanline) * decoded.width * 3;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        decoded.ok = true;
    }
    jpeg_destroy_decompress(&info);
    return decoded;
}

// ARGB bytes in memory are B, G, R, A; gives R, G, B.
std::vector<unsigned char> ArgbToRgb(const unsigned char* argb, size_t pixels)
{
    // Four bytes become three and alpha is dropped: 10, 20, 30, 255 turns into 30, 20, 10.
    std::vector<unsigned char> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        rgb[i * 3] = argb[i * 4 + 2];
        rgb[i * 3 + 1] = argb[i * 4 + 1];
        rgb[i * 3 + 2] = argb[i * 4];
    }
    return rgb;
}

bool FfmpegAvailable()
{
    return RunProgram({"ffmpeg", "-version"}) == 0;
}

TEST(JPEGEncoderTest, ConvertsColourPatchesAsFfmpegDoes)
{
    if (!FfmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir("tsl-jpeg");
    Nv12 picture = ColourPatches(64, 32);
    const std::vector<unsigned char> expected = FfmpegRgb(dir, picture, "");
    // Also catches a failed ffmpeg run, which gives an empty result, before the loops index into
    // it.
    ASSERT_EQ(expected.size(), 64u * 32u * 3u);

    JPEGEncoder encoder(64, 32);
    unsigned char* argb = nullptr;
    ASSERT_TRUE(encoder.NV12ToARGB(picture.y(), picture.uv(), &argb, 64, 32));
    const std::vector<unsigned char> rgb = ArgbToRgb(argb, 64 * 32);
    EXPECT_EQ(argb[3], 255);
    // NV12ToARGB hands over an array the caller frees with delete[], unlike the JPEG from
    // EncodeToJpeg, which goes to free.
    delete[] argb;
    // Inside each 16x16 patch, away from the edges where chroma upsampling differs.
    for (unsigned row = 0; row < 32; ++row)
        for (unsigned x = 0; x < 64; ++x) {
            // Patches are 64 / 4 = 16 wide and 32 / 2 = 16 high; keeping offsets 4 to 11 compares
            // the inner 8x8 pixels of each.
            if (x % 16 < 4 || x % 16 > 11 || row % 16 < 4 || row % 16 > 11)
                continue;
            for (int c = 0; c < 3; ++c) {
                const size_t i = (row * 64 + x) * 3 + c;
                EXPECT_NEAR(rgb[i], expected[i], 3) << "pixel " << x << "," << row << " channel " << c;
            }
        }
}

TEST(JPEGEncoderTest, ScalesWithABoxFilterAsFfmpegAreaScaling)
{
    if (!FfmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir("tsl-jpeg");
    Nv12 picture = Stripes(1920, 1080);
    // Each output pixel covers 12x12 source pixels, that is two dark and two light stripes, so its
    // luma is about 100 plus the ramp. Point sampling would give about 40 or 160 instead.
    const std::vector<unsigned char> expected = FfmpegRgb(dir, picture, "scale=160:90:flags=area");
    ASSERT_EQ(expected.size(), 160u * 90u * 3u);

    // No source size is given, so the encoder must take the planes as 1920x1080, the size of the
    // stripes.
    JPEGEncoder encoder;
    unsigned char* argb = nullptr;
    ASSERT_TRUE(encoder.NV12ToARGB(picture.y(), picture.uv(), &argb, 160, 90));
    const std::vector<unsigned char> rgb = ArgbToRgb(argb, 160 * 90);
    delete[] argb;
    // Only the largest difference is kept, so a bad filter gives one failure rather than up to 160
    // * 90 * 3 = 43200.
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
        worst = std::max(worst, std::abs(rgb[i] - expected[i]));
    EXPECT_LE(worst, 4);
}

TEST(JPEGEncoderTest, RefusesMissingPlanes)
{
    JPEGEncoder encoder(16, 16);
    std::vector<unsigned char> plane(16 * 16);
    unsigned char* argb = nullptr;
    // The two calls cover a missing plane at the source size and with scaling to 8x8. The pointer
    // must stay null, leaving the caller nothing to free.
    EXPECT_FALSE(encoder.NV12ToARGB(nullptr, plane.data(), &argb, 16, 16));
    EXPECT_FALSE(encoder.NV12ToARGB(plane.data(), nullptr, &argb, 8, 8));
    EXPECT_EQ(argb, nullptr);
}

TEST(JPEGEncoderTest, CompressesRedGreenBlueFromTheArgbBytes)
{
    constexpr unsigned kSide = 16;
    std::vector<unsigned char> argb(kSide * kSide * 4);
    // Three different values make swapped channels visible, and a flat picture keeps the loss from
    // compression within the tolerance of 2.
    for (size_t i = 0; i < kSide * kSide; ++i) {
        argb[i * 4] = 10;
        argb[i * 4 + 1] = 20;
        argb[i * 4 + 2] = 30;
        argb[i * 4 + 3] = 255;
    }
    JPEGEncoder encoder;
    unsigned char* jpeg = nullptr;
    int size = 0;
    ASSERT_TRUE(encoder.EncodeToJpeg(&jpeg, argb.data(), &size, kSide, kSide));
    const Decoded decoded = DecodeJpeg(jpeg, size);
    // Freed before the assertions, so a failing one does not leak the buffer.
    std::free(jpeg);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, kSide);
    EXPECT_NEAR(decoded.rgb[0], 30, 2);
    EXPECT_NEAR(decoded.rgb[1], 20, 2);
    EXPECT_NEAR(decoded.rgb[2], 10, 2);
}

// The marker segments of a JPEG, up to the start of scan.
std::vector<std::pair<int, std::vector<unsigned char>>> Segments(const unsigned char* data, int size)
{
    std::vector<std::pair<int, std::vector<unsigned char>>> segments;
    int i = 2;  // after SOI
    // Four bytes are needed for the marker and its length; a byte other than 0xff where a marker
    // is due also ends the walk.
    while (i + 4 <= size && data[i] == 0xff) {
        const int marker = data[i + 1];
        // The length is big-endian and counts its own two bytes but not the marker. A table
        // segment with length 67 therefore has 65 body bytes, and the next marker lies 2 + 67
        // bytes on.
        const int length = (data[i + 2] << 8) | data[i + 3];
        segments.emplace_back(marker, std::vector<unsigned char>(data + i + 4, data + i + 2 + length));
        // Compressed data follows the start of scan without a length, so the walk cannot go on
        // past it.
        if (marker == 0xda)
            break;
        i += 2 + length;
    }
    return segments;
}

TEST(JPEGEncoderTest, WritesABaselineFrameOfThreeComponentsWithQuality80Tables)
{
    // Width and height differ so that exchanging them in the frame header would be noticed.
    constexpr unsigned kWidth = 32;
    constexpr unsigned kHeight = 8;
    std::vector<unsigned char> argb(kWidth * kHeight * 4, 128);
    JPEGEncoder encoder;
    unsigned char* jpeg = nullptr;
    int size = 0;
    ASSERT_TRUE(encoder.EncodeToJpeg(&jpeg, argb.data(), &size, kWidth, kHeight));
    const auto segments = Segments(jpeg, size);
    std::free(jpeg);

    // The standard luminance table (natural order) and the zigzag order DQT stores.
    static const int kLuminance[64] = {
        16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
        14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    bool sawSof0 = false;
    bool sawLumaTable = false;
    for (const auto& [marker, body] : segments) {
        EXPECT_NE(marker, 0xc2) << "progressive frame";
        if (marker == 0xc0) {
            sawSof0 = true;
            // The body starts with the sample precision, then two bytes each for height and width,
            // then the component count. A width of 32 is stored as 0x00 0x20.
            ASSERT_GE(body.size(), 6u);
            EXPECT_EQ((body[1] << 8) | body[2], static_cast<int>(kHeight));
            EXPECT_EQ((body[3] << 8) | body[4], static_cast<int>(kWidth));
            EXPECT_EQ(body[5], 3);
        }
        // A first byte of 0 means 8-bit entries and table number 0, the one for luminance; 64
        // entries follow it, hence the 65 bytes.
        if (marker == 0xdb && !body.empty() && body[0] == 0) {
            sawLumaTable = true;
            ASSERT_GE(body.size(), 65u);
            for (int k = 0; k < 64; ++k) {
                // Quality 80 scales the standard table by 200 - 2 * 80 = 40 percent, rounded: the
                // first entry is (16 * 40 + 50) / 100 = 6. The clamp keeps entries within what a
                // baseline table can hold.
                const int expected = std::clamp((kLuminance[kZigzag[k]] * 40 + 50) / 100, 1, 255);
                EXPECT_EQ(body[1 + k], expected) << "entry " << k;
            }
        }
    }
    // Without these flags a stream lacking either segment would pass, since the checks in the loop
    // would never run.
    EXPECT_TRUE(sawSof0);
    EXPECT_TRUE(sawLumaTable);
}

TEST(JPEGEncoderTest, AFailingCompressionGivesFalseAndNoJpeg)
{
    // 64 bytes are exactly the 4 * 4 * 4 that the second, valid call reads.
    std::vector<unsigned char> argb(64, 0);
    JPEGEncoder encoder;
    // A non-null pointer and a size of 7 go in, so null and 0 afterwards prove that the failing
    // call wrote both. The address only serves as a marker and is never read through.
    unsigned char* jpeg = reinterpret_cast<unsigned char*>(&encoder);
    int size = 7;
    EXPECT_FALSE(encoder.EncodeToJpeg(&jpeg, argb.data(), &size, 0, 4));
    EXPECT_EQ(jpeg, nullptr);
    EXPECT_EQ(size, 0);
    // The encoder stays usable after the error.
    EXPECT_TRUE(encoder.EncodeToJpeg(&jpeg, argb.data(), &size, 4, 4));
    std::free(jpeg);
}

}  // namespace
