// Real H.264 test media made at test time with ffmpeg (testsrc, libx264), split into access units, and checked with ffprobe.
#include "H264Clip.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "RunProgram.h"

namespace TSL::Test {

namespace {

// The low five bits of a NAL header byte hold the unit type: 0x65 & 0x1F gives 5, an IDR slice.
constexpr unsigned char kNalTypeMask = 0x1F;
constexpr unsigned char kNalTypeIdrSlice = 5;
constexpr unsigned char kNalTypeAccessUnitDelimiter = 9;

// Where the NAL unit header after the start code at i lies, or 0 when no start code is at i.
size_t NalHeaderAt(const std::vector<unsigned char>& s, size_t i)
{
    if (i + 3 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
        return i + 3;
    if (i + 4 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1)
        return i + 4;
    return 0;
}

}  // namespace

bool H264ToolsAvailable()
{
    return RunProgram({"ffmpeg", "-hide_banner", "-h", "encoder=libx264"}) == 0 &&
           RunProgram({"ffprobe", "-version"}) == 0;
}

bool MakeH264Clip(const std::string& path, const H264ClipSpec& spec)
{
    const std::string source = "testsrc=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                               ":rate=" + std::to_string(spec.rate);
    const std::string keys = std::to_string(spec.keyInterval);
    // SplitAccessUnits cuts only at delimiters, so aud=1 is required. Equal keyint and min-keyint
    // with scenecut=0 keep IDR pictures at a fixed spacing: 300 frames at interval 60 put them at
    // 0, 60, 120, 180 and 240. The -y flag replaces an existing file at path.
    return RunProgram({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                       "-frames:v", std::to_string(spec.frames), "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", "-x264-params",
                       "aud=1:keyint=" + keys + ":min-keyint=" + keys + ":scenecut=0", "-f", "h264", path}) == 0;
}

std::vector<AccessUnit> SplitAccessUnits(const std::vector<unsigned char>& stream)
{
    std::vector<AccessUnit> units;
    bool collecting = false;
    for (size_t i = 0; i < stream.size(); ++i) {
        const size_t header = NalHeaderAt(stream, i);
        if (header == 0) {
            // Payload bytes go to the newest unit; until the first delimiter there is none, and
            // back() on an empty vector would be undefined.
            if (collecting)
                units.back().data.push_back(stream[i]);
            continue;
        }
        const unsigned char type = stream[header] & kNalTypeMask;
        if (type == kNalTypeAccessUnitDelimiter) {
            units.emplace_back();
            collecting = true;
        }
        if (collecting) {
            // Copies the start code, three or four bytes long, together with the header byte, so
            // joining the units restores the stream exactly.
            units.back().data.insert(units.back().data.end(), stream.begin() + i, stream.begin() + header + 1);
            if (type == kNalTypeIdrSlice)
                units.back().keyFrame = true;
        }
        // The header is already copied; the loop's ++i moves on to the first payload byte.
        i = header;
    }
    return units;
}

int CountDecodedH264Frames(const std::string& path)
{
    const std::string report = path + ".probe";
    // With -count_frames ffprobe decodes the whole stream to fill nb_read_frames, instead of
    // relying on container data.
    if (RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=codec_name,nb_read_frames", "-of", "default=nw=1", "-o", report, path}) != 0)
        return -1;
    std::ifstream in(report);
    std::string line;
    bool h264 = false;
    int frames = -1;
    while (std::getline(in, line)) {
        // Both values are kept until the loop ends, so the order of the report's lines doesn't
        // matter. The 15 is the length of "nb_read_frames=", so "nb_read_frames=300" yields 300.
        if (line == "codec_name=h264")
            h264 = true;
        else if (line.rfind("nb_read_frames=", 0) == 0)
            frames = std::atoi(line.c_str() + 15);
    }
    return h264 ? frames : -1;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteWholeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing first brings a failed buffered write into the stream state before it is returned.
    return static_cast<bool>(out.flush());
}

}  // namespace TSL::Test
