// The control folder: small text files that script the stand-in in a process started by a test (RKMPI_STANDIN_CONTROL).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "StandinCore.h"
#include "rk_mpi_testctl.h"

namespace {

using namespace RkMpiTest;

constexpr size_t kMaxControlLine = 1024;

// Calls handle(key, rest-of-line) for each line of folder/name that is neither empty nor
// a comment. False when the file exists and a line is refused; a missing file is fine.
template <class Handler>
bool ReadControlFile(const std::string& folder, const char* name, Handler handle) {
    std::ifstream in(folder + "/" + name);
    if (!in)
        return true;
    bool ok = true;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.size() > kMaxControlLine) {
            fprintf(stderr, "rkmpi stand-in: %s/%s:%d: line too long\n", folder.c_str(), name, number);
            ok = false;
            continue;
        }
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#')
            continue;
        if (!handle(key, words)) {
            fprintf(stderr, "rkmpi stand-in: %s/%s:%d: refused: %s\n", folder.c_str(), name, number, line.c_str());
            ok = false;
        }
    }
    return ok;
}

bool ReadSpan(std::istringstream& words, std::vector<TickSpan>* spans) {
    TickSpan span;
    if (!(words >> span.first >> span.count) || span.first < 0)
        return false;
    spans->push_back(span);
    return true;
}

// The live signal switch: the folder watched and what its file said last.
std::mutex gLiveLock;
std::string gLiveFolder;                          // guarded by gLiveLock
bool gLiveLost = false;                           // guarded by gLiveLock
RkMpiStandin::Clock::time_point gLiveReadAt{};    // guarded by gLiveLock

}  // namespace

namespace RkMpiStandin {

bool LiveSignalLost() {
    std::lock_guard<std::mutex> lock(gLiveLock);
    if (gLiveFolder.empty())
        return false;
    const auto now = Clock::now();
    if (now - gLiveReadAt < RkMpiTest::kSignalFileReadEvery)
        return gLiveLost;
    gLiveReadAt = now;
    std::ifstream in(gLiveFolder + "/signal");
    std::string word;
    if (in >> word) {
        if (word == "lost")
            gLiveLost = true;
        else if (word == "present")
            gLiveLost = false;
    }
    return gLiveLost;
}

void WatchLiveSignal(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gLiveLock);
    gLiveFolder = folder;
    gLiveLost = false;
    gLiveReadAt = {};
}

}  // namespace RkMpiStandin

namespace RkMpiTest {

// Files (each optional; "#" starts a comment line):
//   video:   source synthetic | source nv12 PATH | source y4m PATH; size W H; rate FPS;
//            loop 0|1; nosignal FIRST COUNT; readerror FIRST COUNT; readerror-code HEX
//            (ticks count from the first channel enabling; COUNT -1: to the end)
//   encoder: kind fake|x264; unit-size BYTES; preset NAME
//   sound:   feed CARD tone HZ | feed CARD silence | feed CARD file PATH [loop]
//            (CARD "*" for every card without its own); speed FACTOR; capture FOLDER;
//            alsa CARD DEVICE (play and record CARD on that ALSA device)
//   signal:  lost | present, read again while the process runs: the capture signal goes
//            and comes back when the test rewrites it
bool ApplyControlFolder(const std::string& folder) {
    bool ok = true;
    RkMpiStandin::WatchLiveSignal(folder);
    VideoScript video;
    bool videoGiven = false;
    ok &= ReadControlFile(folder, "video", [&](const std::string& key, std::istringstream& words) {
        videoGiven = true;
        if (key == "source") {
            std::string kind;
            words >> kind;
            if (kind == "synthetic") {
                video.source = VideoSource::Synthetic;
                return true;
            }
            if (kind != "nv12" && kind != "y4m")
                return false;
            video.source = kind == "nv12" ? VideoSource::Nv12File : VideoSource::Y4mFile;
            return bool(words >> video.path);
        }
        if (key == "size")
            return bool(words >> video.width >> video.height);
        if (key == "rate")
            return (words >> video.framesPerSecond) && video.framesPerSecond > 0;
        if (key == "loop")
            return bool(words >> video.loop);
        if (key == "nosignal")
            return ReadSpan(words, &video.noSignal);
        if (key == "readerror")
            return ReadSpan(words, &video.readErrors);
        if (key == "readerror-code") {
            uint32_t code = 0;
            if (!(words >> std::hex >> code))
                return false;
            video.readErrorCode = int32_t(code);
            return true;
        }
        return false;
    });
    if (videoGiven)
        ok &= SetVideoScript(video);

    ok &= ReadControlFile(folder, "encoder", [&](const std::string& key, std::istringstream& words) {
        std::string value;
        if (!(words >> value))
            return false;
        if (key == "kind") {
            if (value != "fake" && value != "x264")
                return false;
            SetEncoder(value == "x264" ? EncoderKind::X264 : EncoderKind::Fake);
            return true;
        }
        if (key == "unit-size") {
            SetFakeUnitSize(size_t(strtoull(value.c_str(), nullptr, 10)));
            return true;
        }
        if (key == "preset") {
            SetX264Preset(value);
            return true;
        }
        return false;
    });

    ok &= ReadControlFile(folder, "sound", [&](const std::string& key, std::istringstream& words) {
        if (key == "speed") {
            double speed = 1;
            if (!(words >> speed) || speed < 0)
                return false;
            SetSoundClockSpeed(speed);
            return true;
        }
        if (key == "alsa") {
            std::string card, device;
            if (!(words >> card >> device))
                return false;
            MapAlsaCard(card, device);
            return true;
        }
        if (key == "capture") {
            std::string path;
            if (!(words >> path))
                return false;
            SetAoCaptureFolder(path);
            return true;
        }
        if (key != "feed")
            return false;
        std::string card, kind;
        if (!(words >> card >> kind))
            return false;
        SoundFeed feed;
        if (kind == "tone") {
            feed.kind = SoundFeedKind::Tone;
            if (!(words >> feed.toneHz))
                return false;
        } else if (kind == "silence") {
            feed.kind = SoundFeedKind::Silence;
        } else if (kind == "file") {
            feed.kind = SoundFeedKind::PcmFile;
            if (!(words >> feed.path))
                return false;
            std::string loop;
            feed.loop = (words >> loop) && loop == "loop";
        } else {
            return false;
        }
        return SetSoundFeed(card, feed);
    });
    return ok;
}

}  // namespace RkMpiTest
