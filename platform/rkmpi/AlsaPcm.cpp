// ALSA playback and capture for mapped sound cards (optional: without libasound every open fails).
#include "AlsaPcm.h"

#ifdef TSL_RKMPI_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace RkMpiStandin {

namespace {
#ifdef TSL_RKMPI_HAVE_ALSA
// Open yields a device set to 16-bit little-endian interleaved samples, and write and read both go
// through Transfer, which loops until all whole frames are moved. Without TSL_RKMPI_HAVE_ALSA,
// Open gives no object, and the private constructor leaves no other way to get one.
constexpr unsigned kLatencyUs = 200000;  // the device's buffer: 200 ms
constexpr int kRetries = 3;

snd_pcm_t* Pcm(void* p) { return static_cast<snd_pcm_t*>(p); }

// Moves `left` whole frames through snd_pcm_writei or snd_pcm_readi, recovering from
// underruns/overruns a few times before giving up.
template <typename Byte, typename Io>
bool Transfer(snd_pcm_t* pcm, Byte* data, snd_pcm_uframes_t left, size_t frameBytes, Io io) {
    int retries = kRetries;
    while (left > 0) {
        snd_pcm_sframes_t done = io(pcm, data, left);
        if (done < 0) {
            // The retry budget covers the whole transfer and is not refilled by progress: three
            // errors go to snd_pcm_recover, the fourth gives up. The final 1 keeps recovery from
            // printing messages.
            if (--retries < 0 || snd_pcm_recover(pcm, int(done), 1) < 0)
                return false;
            continue;
        }
        // done counts frames, not bytes: 100 stereo frames of 4 bytes move the pointer by 400.
        data += size_t(done) * frameBytes;
        left -= snd_pcm_uframes_t(done);
    }
    return true;
}
#endif
}  // namespace

bool AlsaBuiltIn() {
#ifdef TSL_RKMPI_HAVE_ALSA
    return true;
#else
    return false;
#endif
}

std::unique_ptr<AlsaPcm> AlsaPcm::Open(const std::string& device, bool capture, uint32_t rate, uint32_t channels,
                                       std::string* error) {
#ifdef TSL_RKMPI_HAVE_ALSA
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
        *error = "cannot open ALSA device " + device + ": " + snd_strerror(rc);
        return nullptr;
    }
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1, kLatencyUs);
    if (rc < 0) {
        *error = "ALSA device " + device + " refuses the format: " + snd_strerror(rc);
        // No AlsaPcm owns the handle yet, so it must be closed here.
        snd_pcm_close(pcm);
        return nullptr;
    }
    // Two bytes per sample: stereo gives frames of 4 bytes.
    return std::unique_ptr<AlsaPcm>(new AlsaPcm(pcm, channels * 2));
#else
    (void)capture;
    (void)rate;
    (void)channels;
    *error = "built without ALSA, cannot open " + device;
    return nullptr;
#endif
}

AlsaPcm::~AlsaPcm() {
#ifdef TSL_RKMPI_HAVE_ALSA
    snd_pcm_close(Pcm(mPcm));
#endif
}

bool AlsaPcm::wait(int timeoutMs) {
#ifdef TSL_RKMPI_HAVE_ALSA
    int rc = snd_pcm_wait(Pcm(mPcm), timeoutMs);
    // rc is 0 only on a timeout, so a recovered error also yields true.
    if (rc < 0)
        snd_pcm_recover(Pcm(mPcm), rc, 1);
    return rc != 0;
#else
    (void)timeoutMs;
    return false;
#endif
}

bool AlsaPcm::write(const uint8_t* data, size_t bytes) {
#ifdef TSL_RKMPI_HAVE_ALSA
    // ALSA counts in frames, so the byte count is divided; a remainder would be dropped.
    return Transfer(Pcm(mPcm), data, bytes / mFrameBytes, mFrameBytes, snd_pcm_writei);
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

bool AlsaPcm::read(uint8_t* data, size_t bytes) {
#ifdef TSL_RKMPI_HAVE_ALSA
    return Transfer(Pcm(mPcm), data, bytes / mFrameBytes, mFrameBytes, snd_pcm_readi);
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

}  // namespace RkMpiStandin
