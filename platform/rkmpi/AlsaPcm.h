// An ALSA PCM opened for the stand-in's sound devices when a card is mapped to a real ALSA device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace RkMpiStandin {

// Owns one snd_pcm_t (closed on destruction). One thread at a time uses it.
class AlsaPcm final {
public:
    // nullptr with *error when the device cannot be opened with 16-bit interleaved
    // samples at rate and channels (or the build has no ALSA).
    static std::unique_ptr<AlsaPcm> Open(const std::string& device, bool capture, uint32_t rate, uint32_t channels,
                                         std::string* error);
    ~AlsaPcm();
    AlsaPcm(const AlsaPcm&) = delete;
    AlsaPcm& operator=(const AlsaPcm&) = delete;

    // Waits up to timeoutMs for the device to be ready; true when it is.
    bool wait(int timeoutMs);
    // Plays or records exactly bytes (whole frames); false on a failure it cannot recover.
    bool write(const uint8_t* data, size_t bytes);
    bool read(uint8_t* data, size_t bytes);

private:
    AlsaPcm(void* pcm, uint32_t frameBytes) : mPcm(pcm), mFrameBytes(frameBytes) {}
    void* mPcm;            // snd_pcm_t*
    uint32_t mFrameBytes;  // bytes of one sample of every channel
};

bool AlsaBuiltIn();

}  // namespace RkMpiStandin
