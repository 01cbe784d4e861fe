// Writes what a receiver gets into an output folder: each video stream as received (Annex B), its audio
// as raw PCM, each image as a file of its own; counts per stream for a once-a-second line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TestReceiver.h"

namespace rcv {

// A MediaSink for the receiver program. File names are made from the receiver's own numbers and a
// cleaned copy of the stream name (letters, digits, '-' and '_' only, at most 32), never from peer
// text as it came: "stream-101-SCREEN0.h264", "stream-101-SCREEN0.pcm", "image-0001-c17-s101.jpg".
// Thread-safe: the receiver calls it from its data connections' threads; one mutex guards all.
class MediaFileWriter final : public MediaSink {
public:
    explicit MediaFileWriter(std::string directory);
    ~MediaFileWriter() override;
    MediaFileWriter(const MediaFileWriter&) = delete;
    MediaFileWriter& operator=(const MediaFileWriter&) = delete;

    void onVideoConfig(const StreamInfo& stream, const VideoConfigRecord& config) override;
    void onVideoFrame(const StreamInfo& stream, const VideoFrame& frame, const uint8_t* data, size_t len) override;
    void onAudioBlock(const StreamInfo& stream, const AudioBlock& block, const uint8_t* data, size_t len) override;
    void onImage(const ImageRecord& image, const uint8_t* data, size_t len) override;
    void onStreamClosed(const StreamInfo& stream) override;

    struct Counts {
        uint32_t streamId = 0;
        std::string name;
        uint64_t frames = 0, videoBytes = 0, blocks = 0, audioBytes = 0;
        uint32_t width = 0, height = 0;
    };
    // What arrived since the last call, per stream that got anything.
    std::vector<Counts> takeCounts();
    std::vector<std::string> files() const;  // every file written so far, in order
    int writeErrors() const;

    // "SCREEN0" stays, "../x y" becomes "x_y"; empty becomes "stream".
    static std::string CleanName(const std::string& peerText);

private:
    struct Output {
        FILE* video = nullptr;
        FILE* audio = nullptr;
        Counts counts;
    };
    Output& outputOf(const StreamInfo& stream);  // with mMutex held
    FILE* open(const std::string& name);          // with mMutex held
    void write(FILE* f, const uint8_t* data, size_t len);

    const std::string mDirectory;
    mutable std::mutex mMutex;
    std::map<uint32_t, Output> mOutputs;  // by stream number
    std::vector<std::string> mFiles;
    unsigned mImages = 0;
    int mErrors = 0;
};

}  // namespace rcv
