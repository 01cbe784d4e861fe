// NV12 pictures to JPEG: libyuv scaling and colour conversion, libjpeg compression into memory.
#include "JPEGEncoder.h"

#include "LoggerTool.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

namespace {

// Turns raw NV12 planes into a compressed picture in two calls that the caller chains: NV12ToARGB
// yields an ARGB buffer of the wanted size, and EncodeToJpeg repacks such a buffer row by row into
// RGB for libjpeg. The source size held by the object gives the plane strides for the first call
// and plays no part in the second. Compression writes through callbacks into a growing heap
// buffer, and a libjpeg error jumps back to one cleanup point. On success the result buffer passes
// to the caller; on failure it is freed here.
constexpr int kArgbBytes = 4;
constexpr int kRgbBytes = 3;
// Bytes of one ARGB pixel in memory: blue, green, red, alpha.
constexpr int kRedByte = 2;
constexpr int kGreenByte = 1;
constexpr int kBlueByte = 0;

// libjpeg's standard error manager ends the process on an error; this one jumps back into
// EncodeToJpeg instead, which gives false.
struct JpegErrorManager {
    // Must stay the first member: libjpeg holds only a pointer to it, and JumpOnJpegError casts
    // that pointer back to the whole record.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void JumpOnJpegError(j_common_ptr info)
{
    auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
    // Makes setjmp in EncodeToJpeg return 1. libjpeg requires that error_exit does not return, and
    // the jump target is valid only while EncodeToJpeg is still running.
    std::longjmp(errors->jump, 1);
}

void IgnoreJpegMessage(j_common_ptr) {}

// Compression into one malloc'ed buffer that doubles as it fills. The buffer belongs to
// this record until EncodeToJpeg hands it out, so an error anywhere frees it exactly once.
struct JpegMemoryDestination {
    static constexpr size_t kInitialBytes = 16 * 1024;

    // Must stay the first member, because of() casts libjpeg's dest pointer back to this record.
    jpeg_destination_mgr manager;
    unsigned char* bytes = nullptr;
    size_t capacity = 0;
    size_t length = 0;  // set when compression finishes

    static JpegMemoryDestination* of(j_compress_ptr info)
    {
        return reinterpret_cast<JpegMemoryDestination*>(info->dest);
    }
    static void Init(j_compress_ptr info)
    {
        auto* self = of(info);
        self->bytes = static_cast<unsigned char*>(std::malloc(kInitialBytes));
        if (!self->bytes)
            ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
        self->capacity = kInitialBytes;
        self->manager.next_output_byte = self->bytes;
        self->manager.free_in_buffer = self->capacity;
    }
    static boolean Grow(j_compress_ptr info)
    {
        auto* self = of(info);
        // A failed realloc leaves the old block valid, so bytes still points at it and the error
        // cleanup can free it.
        auto* grown = static_cast<unsigned char*>(std::realloc(self->bytes, self->capacity * 2));
        if (!grown)
            ERREXIT1(info, JERR_OUT_OF_MEMORY, 1);
        self->bytes = grown;
        // libjpeg asks for room when the buffer is full, so the old capacity is also the number of
        // bytes written: after 16,384 bytes the block becomes 32,768, writing resumes at offset
        // 16,384 and 16,384 bytes are free.
        self->manager.next_output_byte = grown + self->capacity;
        self->manager.free_in_buffer = self->capacity;
        self->capacity *= 2;
        return TRUE;
    }
    static void Term(j_compress_ptr info)
    {
        auto* self = of(info);
        // With a capacity of 32,768 and 10,000 bytes still free, the JPEG is 22,768 bytes long.
        self->length = self->capacity - self->manager.free_in_buffer;
    }
};

}  // namespace

JPEGEncoder::JPEGEncoder() : JPEGEncoder(kDefaultWidth, kDefaultHeight) {}

JPEGEncoder::JPEGEncoder(unsigned width, unsigned height)
    : mWidth(width), mHeight(height), mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("JPEGEncoder");
}

JPEGEncoder::~JPEGEncoder() = default;

void JPEGEncoder::SetSourceSize(unsigned width, unsigned height)
{
    // Both values describe the planes of the next conversion, and the width is also their stride,
    // so set them before NV12ToARGB reads a picture of another size.
    mWidth = width;
    mHeight = height;
}

bool JPEGEncoder::NV12ToARGB(unsigned char* y, unsigned char* uv, unsigned char** argb, unsigned width,
                             unsigned height)
{
    if (!y || !uv || !argb || width == 0 || height == 0)
        return false;
    const int sourceWidth = static_cast<int>(mWidth);
    const int sourceHeight = static_cast<int>(mHeight);
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    auto picture = std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(width) * height * kArgbBytes);
    if (width == mWidth && height == mHeight) {
        if (libyuv::NV12ToARGB(y, sourceWidth, uv, sourceWidth, picture.get(), w * kArgbBytes, w, h) != 0)
            return false;
        *argb = picture.release();
        return true;
    }
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    auto scaledY = std::make_unique_for_overwrite<unsigned char[]>(lumaBytes);
    // NV12 has one chroma row for two luma rows, rounded up. The extra width covers an odd height:
    // 4 x 3 needs 2 rows of 4 bytes, while 12 / 2 alone gives 6.
    auto scaledUV = std::make_unique_for_overwrite<unsigned char[]>(lumaBytes / 2 + width);
    const int scaled = libyuv::NV12Scale(y, sourceWidth, uv, sourceWidth, sourceWidth, sourceHeight, scaledY.get(), w,
                                         scaledUV.get(), w, w, h, static_cast<libyuv::FilterMode>(kBoxFilter));
    if (scaled != 0) {
        mLogger->SetLogMessage("Failed to NV12Scale %d", scaled);
        return false;
    }
    if (libyuv::NV12ToARGB(scaledY.get(), w, scaledUV.get(), w, picture.get(), w * kArgbBytes, w, h) != 0)
        return false;
    *argb = picture.release();
    return true;
}

bool JPEGEncoder::EncodeToJpeg(unsigned char** jpeg, unsigned char* argb, int* size, unsigned width, unsigned height)
{
    if (!jpeg || !argb || !size)
        return false;
    *jpeg = nullptr;
    *size = 0;

    // The compressor, its error manager and its destination live on the heap: libjpeg
    // changes them between setjmp and an error's longjmp, which would leave locals of this
    // function indeterminate.
    struct Compression {
        jpeg_compress_struct info;
        JpegErrorManager errors;
        JpegMemoryDestination destination;
    };
    const auto compression = std::make_unique<Compression>();
    jpeg_compress_struct& info = compression->info;
    JpegErrorManager& errors = compression->errors;
    JpegMemoryDestination& destination = compression->destination;
    // Zeroed so that jpeg_destroy_compress finds no memory manager to release if the error comes
    // before one has been set up.
    std::memset(&info, 0, sizeof(info));
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpOnJpegError;
    errors.manager.output_message = IgnoreJpegMessage;
    destination.manager.init_destination = JpegMemoryDestination::Init;
    destination.manager.empty_output_buffer = JpegMemoryDestination::Grow;
    destination.manager.term_destination = JpegMemoryDestination::Term;
    // Allocated before setjmp, so the error return still runs its destructor. A width of 0 gets a
    // one-byte row, and libjpeg then rejects the empty image through the error jump.
    std::unique_ptr<unsigned char[]> row(new unsigned char[static_cast<size_t>(width) * kRgbBytes + 1]);

    // Gives 0 when first called and 1 after an error's jump. destination.bytes is null if the
    // error came before Init allocated it, which free accepts.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(destination.bytes);
        return false;
    }
    jpeg_create_compress(&info);
    // Has to follow jpeg_create_compress, which clears the structure except for the error manager.
    info.dest = &destination.manager;
    info.image_width = width;
    info.image_height = height;
    info.input_components = kRgbBytes;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the quality comes afterwards
    // because the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        const unsigned char* source = argb + static_cast<size_t>(info.next_scanline) * width * kArgbBytes;
        unsigned char* target = row.get();
        for (unsigned x = 0; x < width; ++x, source += kArgbBytes, target += kRgbBytes) {
            // Reverses the colour order and drops alpha: bytes 10, 20, 30, 255 in memory become
            // 30, 20, 10.
            target[0] = source[kRedByte];
            target[1] = source[kGreenByte];
            target[2] = source[kBlueByte];
        }
        JSAMPROW rows[1] = {row.get()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    if (destination.length == 0) {
        std::free(destination.bytes);
        return false;
    }
    *jpeg = destination.bytes;
    *size = static_cast<int>(destination.length);
    return true;
}
