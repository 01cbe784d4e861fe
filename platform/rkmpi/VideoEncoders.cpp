// The fake encoder (text payloads carrying frame stamp and checksum) and the libx264 encoder (CBR, zero latency).
#include "VideoEncoders.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "StandinCore.h"
#include "rk_mpi_testctl.h"

#ifdef TSL_RKMPI_HAVE_X264
extern "C" {
#include <x264.h>
}
#endif

namespace RkMpiStandin {

namespace {

// Turns NV12 pictures into H.264 style units behind one encoder interface. The fake encoder writes
// readable text into the units, and ParseFakeUnit reads that text back, so the two must agree on
// tag, field order and NAL bytes. The other encoder passes pictures to libx264 and exists only
// when TSL_RKMPI_HAVE_X264 is defined; without it its factory returns null with an error text.
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr uint8_t kNalSps = 0x67;       // nal_ref_idc 3, type 7
constexpr uint8_t kNalPps = 0x68;       // nal_ref_idc 3, type 8
constexpr uint8_t kNalIdrSlice = 0x65;  // nal_ref_idc 3, type 5
constexpr uint8_t kNalSlice = 0x41;     // nal_ref_idc 2, type 1
// Payloads are printable text and padding, so no start code can appear inside them.
constexpr char kFakeTag[] = "TSLF ";
constexpr uint8_t kPadding = 'x';

class FakeEncoder final : public VideoEncoder {
public:
    FakeEncoder(uint32_t gop, size_t unitSize) : mGop(gop), mUnitSize(unitSize) {}

    bool encode(const Picture& picture, std::vector<uint8_t>* unit, bool* idr) override {
        // With a GOP of 30 and an IDR at index 0, the next falls at 30; one forced at 12 moves it
        // to 42. A GOP of 0 leaves just the first picture and the forced ones.
        bool isIdr = !mStarted || picture.forceIdr || (mGop > 0 && picture.index - mLastIdr >= mGop);
        mStarted = true;
        if (isIdr)
            mLastIdr = picture.index;
        size_t bytes = size_t(picture.width) * picture.height * 3 / 2;
        char text[160];
        unit->clear();
        // Appends one NAL unit: start code, header byte, then the text without its terminating
        // zero, which must not get into the payload.
        auto put = [unit](uint8_t nal, const char* payload) {
            unit->insert(unit->end(), kStartCode, kStartCode + sizeof kStartCode);
            unit->push_back(nal);
            unit->insert(unit->end(), payload, payload + strlen(payload));
        };
        if (isIdr) {
            // The parameter sets go in front of each IDR slice, so the slice's tag is not at a
            // fixed offset and ParseFakeUnit has to search for it.
            snprintf(text, sizeof text, "TSLSPS w=%u h=%u", picture.width, picture.height);
            put(kNalSps, text);
            put(kNalPps, "TSLPPS");
        }
        // At most 88 characters, even with every number at its longest, so the buffer does not cut
        // it. The closing space parts the height from the padding.
        snprintf(text, sizeof text, "%sn=%" PRId64 " i=%" PRIu64 " c=%08x w=%u h=%u ", kFakeTag,
                 RkMpiTest::ReadFrameStamp(picture.nv12, picture.width, picture.height), picture.index,
                 RkMpiTest::PictureChecksum(picture.nv12, bytes), picture.width, picture.height);
        put(isIdr ? kNalIdrSlice : kNalSlice, text);
        // Pads short units only; text longer than mUnitSize is kept whole, because cutting it
        // would lose fields.
        if (unit->size() < mUnitSize)
            unit->resize(mUnitSize, kPadding);
        *idr = isIdr;
        return true;
    }

private:
    uint32_t mGop;
    size_t mUnitSize;
    bool mStarted = false;
    uint64_t mLastIdr = 0;
};

#ifdef TSL_RKMPI_HAVE_X264

constexpr int kBitsPerKilobit = 1000;

// Owns one libx264 encoder.
class X264Encoder final : public VideoEncoder {
public:
    // Takes over the encoder, which the destructor closes. Copying is disabled since two owners
    // would close the same handle.
    explicit X264Encoder(x264_t* encoder) : mEncoder(encoder) {}
    ~X264Encoder() override { x264_encoder_close(mEncoder); }
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    bool encode(const Picture& picture, std::vector<uint8_t>* unit, bool* idr) override {
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        // The planes point straight into the caller's picture. The cast is needed because x264's
        // plane pointers are not const, although the encoder only reads from them.
        in.img.plane[0] = const_cast<uint8_t*>(picture.nv12);
        in.img.i_stride[0] = int(picture.width);
        // Chroma starts right after the luma, at byte 2073600 for 1920x1080. Its stride is again
        // the full width: half as many samples across, but two bytes for each U and V pair.
        in.img.plane[1] = const_cast<uint8_t*>(picture.nv12) + size_t(picture.width) * picture.height;
        in.img.i_stride[1] = int(picture.width);
        in.i_type = picture.forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        in.i_pts = int64_t(picture.index);
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        uint64_t cpuStart = ThreadCpuNs();
        int bytes = x264_encoder_encode(mEncoder, &nals, &count, &in, &out);
        // Added before the result is tested, so the time of a failed call counts too.
        AddX264Cpu(ThreadCpuNs() - cpuStart);
        if (bytes < 0)
            return false;
        unit->clear();
        // With b_annexb the payloads of one picture follow one another in one buffer.
        if (bytes > 0)
            unit->assign(nals[0].p_payload, nals[0].p_payload + bytes);
        *idr = out.i_type == X264_TYPE_IDR;
        return true;
    }

private:
    x264_t* mEncoder;
};

#endif

}  // namespace

std::unique_ptr<VideoEncoder> MakeFakeEncoder(const VENC_CHN_ATTR_S& attr, size_t unitSize) {
    // Only the GOP is taken from the attributes; each picture brings its own size to encode.
    return std::make_unique<FakeEncoder>(attr.rcAttr.h264Cbr.gop, unitSize);
}

std::unique_ptr<VideoEncoder> MakeX264Encoder(const VENC_CHN_ATTR_S& attr, const std::string& preset,
                                              std::string* error) {
#ifdef TSL_RKMPI_HAVE_X264
    const char* profile = attr.encAttr.profile == H264E_PROFILE_HIGH   ? "high"
                          : attr.encAttr.profile == H264E_PROFILE_MAIN ? "main"
                                                                       : "baseline";
    const VENC_H264_CBR_S& cbr = attr.rcAttr.h264Cbr;
    x264_param_t param;
    // Fills in every parameter, so it has to come before the settings below, which it would
    // otherwise overwrite. The zerolatency tuning turns off B-frames and lookahead, so a picture
    // is not held back for later ones.
    if (x264_param_default_preset(&param, preset.c_str(), "zerolatency") < 0) {
        *error = "x264 knows no preset " + preset;
        return nullptr;
    }
    param.i_threads = 1;  // encodes on the worker thread, whose CPU time is x264's
    param.i_width = int(attr.encAttr.picWidth);
    param.i_height = int(attr.encAttr.picHeight);
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = cbr.srcFrameRateNum ? cbr.srcFrameRateNum : 30;
    param.i_fps_den = cbr.srcFrameRateDen ? cbr.srcFrameRateDen : 1;
    param.b_vfr_input = 0;
    // A GOP of 0 means no periodic IDR, as in the fake encoder.
    param.i_keyint_max = cbr.gop ? int(cbr.gop) : X264_KEYINT_MAX_INFINITE;
    // Without scene cut detection a change of content cannot insert an extra keyframe and shift
    // the GOP.
    param.i_scenecut_threshold = 0;
    // Main and High need CABAC; High's 8x8 transform is what makes x264 call it High.
    if (attr.encAttr.profile != H264E_PROFILE_BASELINE)
        param.b_cabac = 1;
    if (attr.encAttr.profile == H264E_PROFILE_HIGH)
        param.analyse.b_transform_8x8 = 1;
    // Rounds to the nearest kilobit: 2500 gives 3, while 499 gives 0 and is raised to 1 below.
    int kbps = int((uint64_t(cbr.bitRate) + kBitsPerKilobit / 2) / kBitsPerKilobit);
    if (kbps < 1)
        kbps = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    // A peak rate equal to the average is what makes this constant rate, and the buffer below
    // holds one second of it. Filler data makes up the rest when pictures need fewer bits.
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = kbps;
    param.i_nal_hrd = X264_NAL_HRD_CBR;
    param.rc.b_filler = 1;
    param.b_annexb = 1;
    // Repeats SPS and PPS at every keyframe, so a decoder can start at any of them.
    param.b_repeat_headers = 1;
    param.i_log_level = X264_LOG_ERROR;
    // Runs after the settings because it only takes away what the profile forbids. It does not
    // switch features on, hence the explicit CABAC and 8x8 transform above.
    if (x264_param_apply_profile(&param, profile) < 0) {
        *error = std::string("x264 refuses profile ") + profile;
        return nullptr;
    }
    x264_t* encoder = x264_encoder_open(&param);
    if (!encoder) {
        *error = "x264 refuses the settings";
        return nullptr;
    }
    return std::make_unique<X264Encoder>(encoder);
#else
    (void)attr;
    (void)preset;
    *error = "built without libx264";
    return nullptr;
#endif
}

}  // namespace RkMpiStandin

namespace RkMpiTest {

bool X264Available() {
#ifdef TSL_RKMPI_HAVE_X264
    return true;
#else
    return false;
#endif
}

// Reads the fields of a FakeEncoder unit. Returns false for null or short data, a missing start
// code, a missing tag or fewer than five fields, and writes to unit only on success.
bool ParseFakeUnit(const uint8_t* data, size_t size, FakeUnit* unit) {
    using namespace RkMpiStandin;
    if (!data || size < sizeof kStartCode + 1 || memcmp(data, kStartCode, sizeof kStartCode) != 0)
        return false;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t tag = text.find(kFakeTag);
    // At least a start code and a header byte must precede the tag, so reading the byte before it
    // stays in range.
    if (tag == std::string::npos || tag < sizeof kStartCode + 1)
        return false;
    FakeUnit parsed;
    // The byte before the tag is the slice's NAL header, which alone tells an IDR from an ordinary
    // slice.
    parsed.idr = uint8_t(text[tag - 1]) == kNalIdrSlice;
    long long stamp = 0;
    unsigned long long index = 0;
    unsigned checksum = 0, width = 0, height = 0;
    if (sscanf(text.c_str() + tag + strlen(kFakeTag), "n=%lld i=%llu c=%x w=%u h=%u", &stamp, &index, &checksum,
               &width, &height) != 5)
        return false;
    parsed.frameStamp = stamp;
    parsed.inputIndex = index;
    parsed.checksum = checksum;
    parsed.width = width;
    parsed.height = height;
    *unit = parsed;
    return true;
}

}  // namespace RkMpiTest
