// Writes what a receiver gets into an output folder.
#include "MediaFileWriter.h"

#include <cctype>

namespace rcv {

namespace {
// Saves each stream's video and audio to files that grow as data arrives, and each image to a file
// of its own. A stream callback locks the mutex, finds the stream's entry by number, opens the
// file at the first data, then writes and counts. Stream files stay open until destruction, while
// takeCounts hands out the counts and restarts them. Failed opens and short writes raise an error
// count instead of stopping the caller.
constexpr size_t kMaxNameLength = 32;
}

MediaFileWriter::MediaFileWriter(std::string directory) : mDirectory(std::move(directory)) {}

// No lock is taken, so the callbacks must have ended before destruction.
MediaFileWriter::~MediaFileWriter() {
    for (auto& [id, out] : mOutputs) {
        if (out.video) std::fclose(out.video);
        if (out.audio) std::fclose(out.audio);
    }
}

// A run of other characters becomes one '_', and none is put at the start or left at the end:
// "a//b." gives "a_b". Underscores in the input are kept, so "a__b" stays.
std::string MediaFileWriter::CleanName(const std::string& peerText) {
    std::string out;
    for (char c : peerText) {
        if (out.size() >= kMaxNameLength) break;
        // isalnum is undefined for negative values, which a plain char may hold for bytes above
        // 127.
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_') out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "stream" : out;
}

FILE* MediaFileWriter::open(const std::string& name) {
    const std::string path = mDirectory + "/" + name;
    // "wb" empties an existing file of the same name, so a second run into the same folder
    // replaces the first run's output.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        ++mErrors;
        return nullptr;
    }
    mFiles.push_back(path);
    return f;
}

void MediaFileWriter::write(FILE* f, const uint8_t* data, size_t len) {
    // A null file is skipped, because open() has already counted that failure.
    if (f && len && std::fwrite(data, 1, len, f) != len) ++mErrors;
}

MediaFileWriter::Output& MediaFileWriter::outputOf(const StreamInfo& s) {
    // Creates the entry on first use. Map references survive later insertions, so the returned one
    // stays good while other streams are added.
    Output& out = mOutputs[s.id];
    out.counts.streamId = s.id;
    out.counts.name = CleanName(s.name);
    return out;
}

void MediaFileWriter::onVideoConfig(const StreamInfo& s, const VideoConfigRecord& c) {
    std::lock_guard<std::mutex> lock(mMutex);
    Output& out = outputOf(s);
    out.counts.width = c.width;
    out.counts.height = c.height;
}

void MediaFileWriter::onVideoFrame(const StreamInfo& s, const VideoFrame&, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mMutex);
    Output& out = outputOf(s);
    // The name is fixed at opening; a stream renamed later keeps its file. After a failed open the
    // pointer stays null, so the next frame tries again.
    if (!out.video) out.video = open("stream-" + std::to_string(s.id) + "-" + out.counts.name + ".h264");
    write(out.video, data, len);
    // Counts what arrived, whether or not the write succeeded.
    out.counts.frames++;
    out.counts.videoBytes += len;
}

void MediaFileWriter::onAudioBlock(const StreamInfo& s, const AudioBlock&, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mMutex);
    Output& out = outputOf(s);
    if (!out.audio) out.audio = open("stream-" + std::to_string(s.id) + "-" + out.counts.name + ".pcm");
    write(out.audio, data, len);
    out.counts.blocks++;
    out.counts.audioBytes += len;
}

void MediaFileWriter::onImage(const ImageRecord& image, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mMutex);
    char name[96];
    // Made from numbers alone, so it needs no cleaning. The number rises even if the open fails,
    // and %04u is a minimum width: image 10000 gets five digits.
    std::snprintf(name, sizeof name, "image-%04u-c%u-s%u.%s", ++mImages, image.header.clientId, image.header.streamId,
                  image.header.format == kImageFormatJpeg ? "jpg" : "bin");
    if (FILE* f = open(name)) {
        write(f, data, len);
        // Buffered bytes may reach the disk only at closing, so a failure here counts as a write
        // error.
        if (std::fclose(f) != 0) ++mErrors;
    }
}

void MediaFileWriter::onStreamClosed(const StreamInfo& s) {
    // Files stay open (a reset channel may bring more of the same stream); what came is on disk.
    std::lock_guard<std::mutex> lock(mMutex);
    // Uses find rather than outputOf so that closing a stream that brought nothing adds no entry.
    auto it = mOutputs.find(s.id);
    if (it == mOutputs.end()) return;
    if (it->second.video && std::fflush(it->second.video) != 0) ++mErrors;
    if (it->second.audio && std::fflush(it->second.audio) != 0) ++mErrors;
}

std::vector<MediaFileWriter::Counts> MediaFileWriter::takeCounts() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Counts> out;
    for (auto& [id, o] : mOutputs) {
        if (o.counts.frames || o.counts.blocks) out.push_back(o.counts);
        // Runs after the copy above. Name, width and height are kept, as a video configuration may
        // come only once.
        o.counts.frames = o.counts.videoBytes = o.counts.blocks = o.counts.audioBytes = 0;
    }
    return out;
}

std::vector<std::string> MediaFileWriter::files() const {
    // The list is returned by copy because a reference would be read after the lock is released.
    std::lock_guard<std::mutex> lock(mMutex);
    return mFiles;
}

int MediaFileWriter::writeErrors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
}

}  // namespace rcv
