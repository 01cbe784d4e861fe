// Synthetic, raw NV12 and Y4M picture sources, the frame stamp and the picture checksum.
#include "VideoSources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace RkMpiStandin {

namespace {

// The stamp: a row of square cells in the top-left corner, two marker cells (on, off),
// 32 value bits (most significant first), two marker cells (off, on). Each cell is
// kStampLumaOn or kStampLumaOff; the reader samples each cell's centre.
constexpr uint32_t kStampValueBits = 32;
// 36 cells in all: value bits sit in cells 2 to 33, markers in 0, 1, 34 and 35. At the largest
// cell size the stamp is 288 pixels wide and 8 high.
constexpr uint32_t kStampCells = kStampValueBits + 4;
constexpr uint32_t kStampMaxCell = 8;
constexpr uint8_t kStampLumaOn = 235;
constexpr uint8_t kStampLumaOff = 16;
// Lies about midway between the two stamp levels, so a cell still reads correctly after lossy
// coding has shifted its luma somewhat.
constexpr uint8_t kStampThreshold = 128;

// Writer and reader both derive the cell size from the picture size alone, so a change here must
// hold for both. Width 1920 gives 53, capped to 8; width 160 gives 4. A width below 36, or a
// height below one cell, gives 0, which means the picture carries no stamp.
uint32_t StampCellSize(uint32_t width, uint32_t height) {
    uint32_t cell = std::min(kStampMaxCell, width / kStampCells);
    return cell > 0 && height >= cell ? cell : 0;
}

bool StampBit(uint32_t index, uint32_t value) {
    if (index < 2)
        return index == 0;
    if (index >= kStampCells - 2)
        return index == kStampCells - 1;
    // Cell 2 maps to bit 31 and cell 33 to bit 0.
    return (value >> (kStampValueBits - 1 - (index - 2))) & 1u;
}

struct BarColour {
    uint8_t y, u, v;
};
// Eight bars: white, yellow, cyan, green, magenta, red, blue, black (BT.601 limited range).
constexpr BarColour kBars[] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                               {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
constexpr uint32_t kBarCount = sizeof kBars / sizeof kBars[0];
constexpr uint32_t kBarStepPerTick = 4;

// Keeps no state between pictures: the same tick gives the same picture, and fill never reports an
// end.
class SyntheticSource final : public VideoSource {
public:
    SyntheticSource(uint32_t width, uint32_t height) : mWidth(width), mHeight(height) {}
    uint32_t width() const override { return mWidth; }
    uint32_t height() const override { return mHeight; }
    bool fill(uint8_t* nv12, int64_t tick) override {
        DrawSyntheticPicture(nv12, mWidth, mHeight, tick);
        return true;
    }

private:
    uint32_t mWidth, mHeight;
};

// Reads whole pictures with pread from an open file; the file descriptor is owned.
class FileReader final {
public:
    // A failed open leaves a negative descriptor, so callers ask ok() before using the reader.
    explicit FileReader(const std::string& path) : mFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileReader() {
        if (mFd >= 0)
            close(mFd);
    }
    // A copy would close the same descriptor a second time.
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    bool ok() const { return mFd >= 0; }
    // Moving the file offset here does not disturb read(), since pread takes its own position. A
    // failed seek counts as size 0, which the callers then refuse as a file without pictures.
    off_t size() const {
        off_t end = lseek(mFd, 0, SEEK_END);
        return end < 0 ? 0 : end;
    }
    // All or nothing for the caller: pread may deliver less than asked, so the loop goes on until
    // the count is met. End of file and errors both give false, and the buffer may then be partly
    // overwritten.
    bool read(void* into, size_t bytes, off_t at) const {
        auto* p = static_cast<uint8_t*>(into);
        while (bytes > 0) {
            ssize_t got = pread(mFd, p, bytes, at);
            if (got <= 0)
                return false;
            p += got;
            at += got;
            bytes -= size_t(got);
        }
        return true;
    }

private:
    int mFd;
};

class Nv12FileSource final : public VideoSource {
public:
    // frames must be above 0 because fill divides by it; MakeVideoSource refuses a file that would
    // give 0.
    Nv12FileSource(std::unique_ptr<FileReader> file, uint32_t width, uint32_t height, int64_t frames, bool loop)
        : mFile(std::move(file)), mWidth(width), mHeight(height), mFrames(frames), mLoop(loop) {}
    uint32_t width() const override { return mWidth; }
    uint32_t height() const override { return mHeight; }
    bool fill(uint8_t* nv12, int64_t tick) override {
        if (!mLoop && tick >= mFrames)
            return false;
        size_t bytes = size_t(mWidth) * mHeight * 3 / 2;
        // With 10 pictures and looping on, tick 23 reads picture 3, at 3 * bytes.
        return mFile->read(nv12, bytes, off_t((tick % mFrames) * int64_t(bytes)));
    }

private:
    std::unique_ptr<FileReader> mFile;
    uint32_t mWidth, mHeight;
    int64_t mFrames;
    bool mLoop;
};

// YUV4MPEG2 with 4:2:0 planes (I420), turned into NV12 picture by picture.
class Y4mFileSource final : public VideoSource {
public:
    // offsets must not be empty, since fill takes the tick modulo their number; OpenY4m makes sure
    // of that.
    Y4mFileSource(std::unique_ptr<FileReader> file, uint32_t width, uint32_t height,
                  std::vector<off_t> offsets, bool loop)
        : mFile(std::move(file)), mWidth(width), mHeight(height), mOffsets(std::move(offsets)), mLoop(loop),
          mChroma(size_t(width / 2) * (height / 2) * 2) {}
    uint32_t width() const override { return mWidth; }
    uint32_t height() const override { return mHeight; }
    bool fill(uint8_t* nv12, int64_t tick) override {
        int64_t frames = int64_t(mOffsets.size());
        if (!mLoop && tick >= frames)
            return false;
        off_t at = mOffsets[size_t(tick % frames)];
        size_t luma = size_t(mWidth) * mHeight;
        size_t quarter = luma / 4;
        // The U and V planes follow the luma directly, so one read fetches both. In mChroma, V
        // starts at quarter: for 640x480 luma is 307200 bytes and quarter is 76800.
        if (!mFile->read(nv12, luma, at) || !mFile->read(mChroma.data(), quarter * 2, at + off_t(luma)))
            return false;
        uint8_t* uv = nv12 + luma;
        for (size_t i = 0; i < quarter; ++i) {
            uv[2 * i] = mChroma[i];
            uv[2 * i + 1] = mChroma[quarter + i];
        }
        return true;
    }

private:
    std::unique_ptr<FileReader> mFile;
    uint32_t mWidth, mHeight;
    std::vector<off_t> mOffsets;  // of each picture's planes
    bool mLoop;
    // Scratch space for both chroma planes, reused by each fill, so two threads must not call fill
    // at once.
    std::vector<uint8_t> mChroma;
};

// Bounds the search for a newline in a file that is not Y4M. The longest accepted line has 255
// characters before its '\n'.
constexpr size_t kY4mLineMax = 256;

// Reads one header line (up to '\n') at *at; false when there is none.
bool ReadLine(const FileReader& file, off_t* at, std::string* line) {
    line->clear();
    char c = 0;
    while (line->size() < kY4mLineMax) {
        if (!file.read(&c, 1, *at))
            return false;
        // Moves past the newline too, so after a FRAME line *at is the first byte of picture data.
        ++*at;
        if (c == '\n')
            return true;
        line->push_back(c);
    }
    return false;
}

std::unique_ptr<VideoSource> OpenY4m(const RkMpiTest::VideoScript& script, std::string* error) {
    auto file = std::make_unique<FileReader>(script.path);
    if (!file->ok()) {
        *error = "cannot open " + script.path;
        return nullptr;
    }
    off_t at = 0;
    std::string line;
    if (!ReadLine(*file, &at, &line) || line.rfind("YUV4MPEG2 ", 0) != 0) {
        *error = script.path + " is no YUV4MPEG2 file";
        return nullptr;
    }
    uint32_t width = 0, height = 0;
    // Stays in force when the header has no C field.
    std::string colour = "420";
    size_t pos = 0;
    // The first space found is the one after the magic word, which is thereby skipped. In
    // "YUV4MPEG2 W640 H480" the first field is "W640". Doubled spaces yield an empty field, which
    // is passed over.
    while ((pos = line.find(' ', pos)) != std::string::npos) {
        ++pos;
        size_t end = line.find(' ', pos);
        std::string field = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (field.empty())
            continue;
        if (field[0] == 'W')
            width = uint32_t(strtoul(field.c_str() + 1, nullptr, 10));
        else if (field[0] == 'H')
            height = uint32_t(strtoul(field.c_str() + 1, nullptr, 10));
        else if (field[0] == 'C')
            colour = field.substr(1);
    }
    // A missing or non-numeric size has stayed 0 and is refused here. Even sizes make each chroma
    // plane exactly a quarter of the luma, which fill relies on.
    if (width == 0 || height == 0 || width % 2 || height % 2 || colour.rfind("420", 0) != 0) {
        *error = script.path + ": only 4:2:0 pictures of even size are read";
        return nullptr;
    }
    off_t pictureBytes = off_t(width) * height * 3 / 2;
    off_t total = file->size();
    std::vector<off_t> offsets;
    // FRAME lines may carry parameters and so vary in length, hence each picture's offset is
    // recorded instead of calculated. A damaged header or a cut-off last picture ends the scan,
    // and the pictures before it remain usable.
    while (at < total) {
        if (!ReadLine(*file, &at, &line) || line.rfind("FRAME", 0) != 0 || at + pictureBytes > total)
            break;
        offsets.push_back(at);
        at += pictureBytes;
    }
    if (offsets.empty()) {
        *error = script.path + " holds no picture";
        return nullptr;
    }
    return std::make_unique<Y4mFileSource>(std::move(file), width, height, std::move(offsets), script.loop);
}

}  // namespace

// Overwrites luma only, so the chroma beneath still tints the cells. A picture too small for a
// stamp is left unchanged.
void StampFrame(uint8_t* nv12, uint32_t width, uint32_t height, uint32_t value) {
    uint32_t cell = StampCellSize(width, height);
    if (cell == 0)
        return;
    for (uint32_t row = 0; row < cell; ++row) {
        uint8_t* line = nv12 + size_t(row) * width;
        for (uint32_t i = 0; i < kStampCells; ++i)
            memset(line + i * cell, StampBit(i, value) ? kStampLumaOn : kStampLumaOff, cell);
    }
}

void DrawSyntheticPicture(uint8_t* nv12, uint32_t width, uint32_t height, int64_t tick) {
    // At least 1, because widths below 8 would otherwise cause a division by zero below.
    uint32_t barWidth = std::max(1u, width / kBarCount);
    // At width 1920 a bar is 240 pixels, so tick 60 shifts by one whole bar and the pattern
    // repeats after 480 ticks.
    uint32_t shift = uint32_t((uint64_t(tick) * kBarStepPerTick) % width);
    uint8_t* luma = nv12;
    uint8_t* chroma = nv12 + size_t(width) * height;
    // One row of each plane, then copied down.
    for (uint32_t x = 0; x < width; ++x)
        luma[x] = kBars[((x + shift) / barWidth) % kBarCount].y;
    // Each Cb/Cr pair covers two luma columns and takes the colour of the left one.
    for (uint32_t x = 0; x + 1 < width; x += 2) {
        const BarColour& c = kBars[((x + shift) / barWidth) % kBarCount];
        chroma[x] = c.u;
        chroma[x + 1] = c.v;
    }
    for (uint32_t y = 1; y < height; ++y)
        memcpy(luma + size_t(y) * width, luma, width);
    for (uint32_t y = 1; y < height / 2; ++y)
        memcpy(chroma + size_t(y) * width, chroma, width);
    // Must come last: stamped earlier, row 0 would have been copied down the whole picture.
    StampFrame(nv12, width, height, uint32_t(tick));
}

std::unique_ptr<VideoSource> MakeVideoSource(const RkMpiTest::VideoScript& script, uint32_t width,
                                             uint32_t height, std::string* error) {
    using RkMpiTest::VideoSource;
    switch (script.source) {
    case VideoSource::Synthetic:
        return std::make_unique<SyntheticSource>(width, height);
    case VideoSource::Nv12File: {
        // A size of 0 in the script falls back to the channel's.
        uint32_t w = script.width ? script.width : width;
        uint32_t h = script.height ? script.height : height;
        auto file = std::make_unique<FileReader>(script.path);
        if (!file->ok()) {
            *error = "cannot open " + script.path;
            return nullptr;
        }
        int64_t pictureBytes = int64_t(w) * h * 3 / 2;
        int64_t frames = pictureBytes > 0 ? int64_t(file->size()) / pictureBytes : 0;
        // The zero test comes first, so the remainder is never taken with a picture size of 0. At
        // 640x480 a picture has 460800 bytes, so a file of 921600 holds two; a leftover byte
        // refuses the file.
        if (frames == 0 || int64_t(file->size()) % pictureBytes != 0) {
            *error = script.path + " is no whole number of NV12 pictures of the set size";
            return nullptr;
        }
        return std::make_unique<Nv12FileSource>(std::move(file), w, h, frames, script.loop);
    }
    case VideoSource::Y4mFile:
        // The size comes from the file's header, so the source's width() and height() may differ
        // from the channel's.
        return OpenY4m(script, error);
    }
    *error = "unknown source";
    return nullptr;
}

}  // namespace RkMpiStandin

namespace RkMpiTest {

void DrawSyntheticPicture(uint8_t* nv12, uint32_t width, uint32_t height, int64_t n) {
    RkMpiStandin::DrawSyntheticPicture(nv12, width, height, n);
}

// Gives the stamped value, or -1 for a null picture, one too small, or one whose markers do not
// match. The wider result type keeps every 32-bit value distinct from -1. Stamps of synthetic
// pictures hold the low 32 bits of the tick.
int64_t ReadFrameStamp(const uint8_t* nv12, uint32_t width, uint32_t height) {
    using namespace RkMpiStandin;
    uint32_t cell = StampCellSize(width, height);
    if (!nv12 || cell == 0)
        return -1;
    // For a cell of 8 this is row 4, column 4; adding i * cell then lands on the same spot in each
    // cell.
    const uint8_t* centre = nv12 + size_t(cell / 2) * width + cell / 2;
    uint32_t value = 0;
    for (uint32_t i = 0; i < kStampCells; ++i) {
        bool on = centre[i * cell] >= kStampThreshold;
        if (i < 2 || i >= kStampCells - 2) {
            // Marker cells do not depend on the value, so 0 serves here.
            if (on != StampBit(i, 0))
                return -1;
        } else {
            value = (value << 1) | (on ? 1u : 0u);
        }
    }
    return value;
}

uint32_t PictureChecksum(const uint8_t* data, size_t size) {
    // FNV-1a over 64-bit little-endian words (then the tail bytes), folded to 32 bits:
    // fast enough for a 1080p picture per frame.
    constexpr uint64_t kPrime = 1099511628211ull;
    uint64_t hash = 14695981039346656037ull;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        // memcpy allows data of any alignment.
        memcpy(&word, data + i, 8);
        hash = (hash ^ word) * kPrime;
    }
    // For 20 bytes, two words are hashed above and the last 4 bytes one by one here.
    for (; i < size; ++i)
        hash = (hash ^ data[i]) * kPrime;
    return uint32_t(hash ^ (hash >> 32));
}

}  // namespace RkMpiTest
