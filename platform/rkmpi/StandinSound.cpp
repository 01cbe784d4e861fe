// The stand-in's sound input and output (RK_MPI_AI_, RK_MPI_AO_): clock-paced input from scripted feeds, real-time output into captures.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "AlsaPcm.h"
#include "StandinCore.h"

using namespace RkMpiStandin;

namespace {

// Stands in for a frameCount of 0, both for the input's depth and for the size of the output's
// buffer.
constexpr uint32_t kDefaultFrameCount = 4;
// Blocks a run owns beyond its depth. With the default depth of 4 there are 6, so a caller can
// hold 6 frames before GetFrame answers NOBUF.
constexpr uint32_t kSpareFrames = 2;
constexpr uint32_t kBytesPerSample = 2;  // AUDIO_BIT_WIDTH_16 is the only width
constexpr int32_t kMaxVolume = 100;
constexpr double kToneAmplitude = 16383.0;
constexpr double kTwoPi = 6.283185307179586;
// What AoCaptured keeps of each card; a capture folder keeps everything.
constexpr size_t kCaptureMemoryLimit = 64u << 20;
constexpr char kDefaultCard[] = "*";

// A mode other than stereo counts as one channel. ValidAttr rejects such modes for devices, but
// SendFrame also passes the frame's own soundMode here, which ValidAttr has not seen.
uint32_t Channels(int32_t soundMode) { return soundMode == AUDIO_SOUND_MODE_STEREO ? 2 : 1; }

// One enabled run of an input device's channel 0; guarded by gMutex.
struct AiRun {
    // StopAiRun sets this before the device lets go of the run, so a reader still holding the run
    // through its own shared_ptr learns that it has ended.
    bool stopped = false;
    Clock::time_point start;
    uint64_t next = 0;              // index of the next frame to hand out
    // depth is how many finished frames may wait for a late caller before GetFrame counts the
    // oldest as dropped.
    uint32_t samplesPerFrame = 0, channels = 1, sampleRate = 0, frameBytes = 0, depth = kDefaultFrameCount;
    int32_t soundMode = AUDIO_SOUND_MODE_MONO;
    RkMpiTest::SoundFeed feed;
    // Raw pointers the run owns. A block with refs 0 is free for the next frame; one with refs
    // above 0 is with a caller or being filled from ALSA. StopAiRun must run before the AiRun goes
    // away, as there is no destructor to free them.
    std::vector<Block*> blocks;
    std::shared_ptr<AlsaPcm> alsa;  // a mapped card: frames come from here
    bool alsaBusy = false;          // a reader is in the ALSA device (one at a time)
};

// attr, param and volume outlast Disable, so a device can be enabled again without being
// configured anew. run is set from EnableChn until DisableChn, Disable or a reset.
struct AiDev {
    bool attrSet = false;
    AIO_ATTR_S attr{};
    bool enabled = false;
    AI_CHN_PARAM_S param{};
    int32_t volume = kMaxVolume;
    std::shared_ptr<AiRun> run;
};

// Channels have their own enable flag but share one play clock, one epoch and one ALSA device.
struct AoDev {
    bool attrSet = false;
    AIO_ATTR_S attr{};
    bool enabled = false;
    bool chnEnabled[AIO_MAX_CHN_NUM] = {};
    int32_t volume = kMaxVolume;
    bool vqeSet = false, vqeEnabled = false;
    uint64_t epoch = 0;             // bumped by Disable and DisableChn: wakes waiting senders
    Clock::time_point playEnd{};    // when what the device holds has played
    std::shared_ptr<AlsaPcm> alsa;  // a mapped card: what is taken is also played here
    bool alsaBusy = false;
};

// Owns an open capture file.
struct CaptureFile {
    // Stays null when the open failed. The map entry is kept all the same, so the failure is
    // reported once and not tried again for each frame.
    FILE* file = nullptr;
    ~CaptureFile() {
        if (file)
            fclose(file);
    }
};

// All guarded by gMutex.
AiDev gAi[AI_MAX_DEV_NUM];
AoDev gAo[AO_MAX_DEV_NUM];
// Makes GetFrame calls without a time limit wait on; calls with a time-out are still paced as
// usual.
bool gAiHang[AI_MAX_DEV_NUM] = {};
// While true, SendFrame finds no room whatever the play clock says.
bool gAoBlock = false;
// Device clock rate relative to real time; 0 means no pacing at all. It is a divisor in the timing
// sums, so code must test for 0 before it computes a due time.
double gSpeed = 1.0;
// Keyed by card name; the entry under kDefaultCard serves cards without one of their own.
std::map<std::string, RkMpiTest::SoundFeed> gFeeds;
std::map<std::string, std::vector<uint8_t>> gCaptures;
std::string gCaptureFolder;
std::map<std::string, std::unique_ptr<CaptureFile>> gCaptureFiles;
std::map<std::string, std::string> gAlsaMap;
// How long an ALSA reader waits between looks at its device's state.
constexpr int kAlsaWaitSliceMs = 50;

bool ValidAiDev(int32_t dev) { return dev >= 0 && dev < AI_MAX_DEV_NUM; }
bool ValidAoDev(int32_t dev) { return dev >= 0 && dev < AO_MAX_DEV_NUM; }
bool ValidChn(int32_t chn) { return chn >= 0 && chn < AIO_MAX_CHN_NUM; }

// The checks on sampleRate and samplesPerFrame keep later divisions from dividing by zero, and the
// memchr makes sure cardName ends inside its array before it is used as a C string.
bool ValidAttr(const AIO_ATTR_S& attr) {
    return attr.bitWidth == AUDIO_BIT_WIDTH_16 && attr.sampleRate > 0 && attr.samplesPerFrame > 0 &&
           (attr.soundMode == AUDIO_SOUND_MODE_MONO || attr.soundMode == AUDIO_SOUND_MODE_STEREO) &&
           attr.chnCount <= AIO_MAX_CHN_NUM && memchr(attr.cardName, 0, sizeof attr.cardName);
}

Clock::duration Seconds(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// Frame index's end on the device clock.
Clock::time_point FrameDue(const AiRun& run, uint64_t index) {
    // Counted from the run's start rather than from the previous frame, so rounding does not add
    // up. With 320 samples at 16000 Hz and speed 2, frame 0 is due 10 ms after the start and frame
    // 1 after 20 ms. gSpeed must not be 0 here.
    return run.start + Seconds(double(index + 1) * run.samplesPerFrame / run.sampleRate / gSpeed);
}

// The content depends on the index alone, so frames lost to a late caller leave a gap in the
// sound, as they would on a real clock. out must have room for frameBytes bytes.
void FillFrame(const AiRun& run, uint64_t index, uint8_t* out) {
    const auto& feed = run.feed;
    switch (feed.kind) {
    case RkMpiTest::SoundFeedKind::Silence:
        memset(out, 0, run.frameBytes);
        return;
    case RkMpiTest::SoundFeedKind::Tone: {
        // Counting samples from the start of the run keeps the tone's phase continuous from one
        // frame to the next.
        uint64_t first = index * run.samplesPerFrame;
        for (uint32_t i = 0; i < run.samplesPerFrame; ++i) {
            double t = double(first + i) / run.sampleRate;
            auto sample = int16_t(std::lround(kToneAmplitude * std::sin(kTwoPi * feed.toneHz * t)));
            for (uint32_t c = 0; c < run.channels; ++c)
                memcpy(out + (size_t(i) * run.channels + c) * kBytesPerSample, &sample, kBytesPerSample);
        }
        return;
    }
    case RkMpiTest::SoundFeedKind::Buffer:
    case RkMpiTest::SoundFeedKind::PcmFile: {
        const auto& bytes = feed.bytes;
        // Byte position in the feed. With 640-byte frames and a 1000-byte feed, frame 1 covers 640
        // to 1279: 360 bytes come from the feed, then the remaining 280 are zeros, or bytes 0 to
        // 279 again when the feed loops.
        uint64_t at = index * run.frameBytes;
        for (uint32_t i = 0; i < run.frameBytes; ++i, ++at) {
            // The empty test has to come first, since the modulo below would otherwise divide by
            // zero.
            if (bytes.empty() || (!feed.loop && at >= bytes.size()))
                out[i] = 0;
            else
                out[i] = bytes[at % bytes.size()];
        }
        return;
    }
    }
}

// Called with gMutex held. Does nothing when no run is active, so Disable can call it whether or
// not the channel was enabled.
void StopAiRun(AiDev& dev) {
    if (!dev.run)
        return;
    dev.run->stopped = true;
    // A block still in use cannot be deleted here: a caller may be reading it, or ReadAlsaFrame
    // may be filling it without the lock. Clearing recycle cuts its tie to the run, and its
    // holder's Unref deals with it later.
    for (Block* block : dev.run->blocks) {
        if (block->refs > 0)
            block->recycle = nullptr;
        else
            DeleteBlock(block);
    }
    // A waiting reader can keep the run object alive for a while, so the list must not go on
    // pointing at deleted blocks.
    dev.run->blocks.clear();
    dev.run.reset();
    // Wakes GetFrame callers so that they see stopped instead of sleeping until their frame is
    // due.
    gAiChanged.notify_all();
}

// Slashes become underscores so that the card name stays a single path component: "a/b" gives
// "a_b.pcm".
std::string CaptureFileName(const std::string& card) {
    std::string name = card.empty() ? "default" : card;
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name + ".pcm";
}

void Capture(const std::string& card, const uint8_t* data, size_t size) {
    auto& memory = gCaptures[card];
    // What still fits under the limit. The inner min keeps the unsigned subtraction from wrapping.
    // With 67108000 bytes held of 67108864, a 2048-byte frame adds 864 bytes to memory, while the
    // capture file still gets the whole frame.
    size_t keep = std::min(size, kCaptureMemoryLimit - std::min(kCaptureMemoryLimit, memory.size()));
    memory.insert(memory.end(), data, data + keep);
    if (gCaptureFolder.empty())
        return;
    auto& file = gCaptureFiles[card];
    if (!file) {
        file = std::make_unique<CaptureFile>();
        std::string path = gCaptureFolder + "/" + CaptureFileName(card);
        // Append mode, so a file opened again after the folder was set anew continues instead of
        // being cut to nothing.
        file->file = fopen(path.c_str(), "ab");
        if (!file->file)
            fprintf(stderr, "rkmpi stand-in: cannot write the capture %s\n", path.c_str());
    }
    if (file->file) {
        fwrite(data, 1, size, file->file);
        // Flushed for each frame, so another reader of the file sees the sound up to the latest
        // frame while the device is still open.
        fflush(file->file);
    }
}

// Does not reserve the block: the caller must raise refs before it gives up gMutex, or another
// reader could be given the same one.
Block* FreeBlock(const AiRun& run) {
    for (Block* b : run.blocks)
        if (b->refs == 0)
            return b;
    return nullptr;
}

// Hands a filled block to the caller. This is where next moves on, so a GetFrame that fails
// earlier leaves the frame index as it was. The caller's single reference is given back through
// ReleaseFrame.
void DescribeFrame(AiRun& run, Block* block, AUDIO_FRAME_S* frame) {
    block->refs = 1;
    CallerTook(block);
    *frame = AUDIO_FRAME_S{};
    frame->mbBlk = block;
    frame->len = run.frameBytes;
    frame->bitWidth = AUDIO_BIT_WIDTH_16;
    frame->soundMode = run.soundMode;
    // The moment of handing out, not the time the frame fell due on the device clock.
    frame->timeStamp = NowUs();
    // Taken before next is raised, and dropped frames raise next too, so a jump in seq shows the
    // caller how many were lost.
    frame->seq = uint32_t(run.next);
    frame->sampleRate = run.sampleRate;
    ++run.next;
    ++gCounters.aiFramesRead;
}

// GetFrame of a card mapped to ALSA: waits for the device in slices (so Disable and the
// time-out are seen) and reads one frame, all without the lock.
int32_t ReadAlsaFrame(std::unique_lock<std::mutex>& lock, const std::shared_ptr<AiRun>& run, const Deadline& deadline,
                      uint64_t generation, AUDIO_FRAME_S* frame) {
    // Entered and left with the lock held. A second reader is turned away at once rather than
    // queued, because the device is read without the lock.
    if (run->alsaBusy)
        return RK_ERR_AI_BUSY;
    Block* block = FreeBlock(*run);
    if (!block)
        return RK_ERR_AI_NOBUF;
    // A count above 0 also keeps FreeBlock from offering the block and StopAiRun from deleting it
    // while the lock is off.
    block->refs = 1;  // ours while we read into it
    run->alsaBusy = true;
    std::shared_ptr<AlsaPcm> pcm = run->alsa;
    BlockedScope blocked("RK_MPI_AI_GetFrame");
    int32_t result = RK_SUCCESS;
    while (true) {
        if (run->stopped || generation != gGeneration) {
            result = RK_ERR_AI_NOT_ENABLED;
            break;
        }
        // With 120 ms left the waits are 50, 50 and 20 ms. Between them the lock is taken again
        // and the stop and generation checks are repeated.
        int slice = kAlsaWaitSliceMs;
        if (!deadline.forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now()).count();
            if (left <= 0) {
                result = RK_ERR_AI_BUF_EMPTY;
                break;
            }
            slice = int(std::min<int64_t>(left, slice));
        }
        lock.unlock();
        bool ready = pcm->wait(slice);
        bool ok = ready && pcm->read(block->data, run->frameBytes);
        lock.lock();
        // A slice that ends without data goes round again; a device that reported data but failed
        // the read ends the call with NOTREADY.
        if (ready) {
            result = ok ? RK_SUCCESS : RK_ERR_AI_NOTREADY;
            break;
        }
    }
    run->alsaBusy = false;
    // The channel may have been disabled or the layer reset during the read, so a frame that did
    // arrive is given up rather than handed out for a run that has ended.
    if (result == RK_SUCCESS && (run->stopped || generation != gGeneration))
        result = RK_ERR_AI_NOT_ENABLED;
    if (result != RK_SUCCESS) {
        Unref(block);
        return result;
    }
    // Drops the reading reference so that DescribeFrame can set the caller's. The lock is held
    // throughout, so nobody can take the block in between.
    block->refs = 0;
    DescribeFrame(*run, block, frame);
    return RK_SUCCESS;
}

// The codes one side (input or output) answers with where both sides check the same things.
struct SideCodes {
    // kAiCodes and kAoCodes fill these by position, so a change of order here must be made in
    // both.
    int32_t invalidDev, invalidChn, nullPtr, illegalParam, notEnabled, busy;
};
constexpr SideCodes kAiCodes{RK_ERR_AI_INVALID_DEVID, RK_ERR_AI_INVALID_CHNID, RK_ERR_AI_NULL_PTR,
                             RK_ERR_AI_ILLEGAL_PARAM, RK_ERR_AI_NOT_ENABLED, RK_ERR_AI_BUSY};
constexpr SideCodes kAoCodes{RK_ERR_AO_INVALID_DEVID, RK_ERR_AO_INVALID_CHNID, RK_ERR_AO_NULL_PTR,
                             RK_ERR_AO_ILLEGAL_PARAM, RK_ERR_AO_NOT_ENABLED, RK_ERR_AO_BUSY};

// The device, channel and argument checks, in the order every channel entry point makes them;
// RK_SUCCESS when all pass.
template <typename Dev, size_t N>
int32_t CheckDevChn(Dev (&)[N], const SideCodes& codes, int32_t dev, int32_t chn) {
    // The array is passed just for its length N, which the compiler deduces; no device state is
    // looked at, so the enabled check is left to the caller.
    if (dev < 0 || dev >= int32_t(N))
        return codes.invalidDev;
    if (!ValidChn(chn))
        return codes.invalidChn;
    return RK_SUCCESS;
}

template <typename Dev, size_t N>
int32_t CheckDevChn(Dev (&devs)[N], const SideCodes& codes, int32_t dev, int32_t chn, const void* arg) {
    if (int32_t bad = CheckDevChn(devs, codes, dev, chn))
        return bad;
    if (!arg)
        return codes.nullPtr;
    return RK_SUCCESS;
}

// The attribute, volume and enable steps both sides share; called with gMutex held.
template <typename Dev, size_t N>
int32_t SetPubAttr(Dev (&devs)[N], const SideCodes& codes, int32_t dev, const AIO_ATTR_S* attr) {
    if (dev < 0 || dev >= int32_t(N))
        return codes.invalidDev;
    if (!attr)
        return codes.nullPtr;
    if (!ValidAttr(*attr))
        return codes.illegalParam;
    // Attributes are fixed while a device is enabled. SendFrame reads them directly from the
    // device for its timing sums.
    if (devs[dev].enabled)
        return codes.busy;
    devs[dev].attr = *attr;
    devs[dev].attrSet = true;
    return RK_SUCCESS;
}

template <typename Dev, size_t N>
int32_t GetVolume(Dev (&devs)[N], const SideCodes& codes, int32_t dev, int32_t* volume) {
    if (dev < 0 || dev >= int32_t(N))
        return codes.invalidDev;
    if (!volume)
        return codes.nullPtr;
    if (!devs[dev].enabled)
        return codes.notEnabled;
    *volume = devs[dev].volume;
    return RK_SUCCESS;
}

template <typename Dev, size_t N>
int32_t SetVolume(Dev (&devs)[N], const SideCodes& codes, int32_t dev, int32_t volume) {
    if (dev < 0 || dev >= int32_t(N))
        return codes.invalidDev;
    // The range is checked before the enabled state, so 101 on a disabled device answers
    // illegalParam, not notEnabled.
    if (volume < 0 || volume > kMaxVolume)
        return codes.illegalParam;
    if (!devs[dev].enabled)
        return codes.notEnabled;
    // Stored for GetVolume; the samples themselves are not scaled by it.
    devs[dev].volume = volume;
    return RK_SUCCESS;
}

}  // namespace

namespace RkMpiStandin {

void ResetSound() {
    for (auto& dev : gAi) {
        // Must come before the assignment below: overwriting the device first would drop the run
        // while its raw block pointers were still unfreed.
        StopAiRun(dev);
        dev = AiDev{};
    }
    // This puts epoch back to 0, which may equal the copy a waiting sender holds, so SendFrame
    // compares gGeneration as well.
    for (auto& dev : gAo)
        dev = AoDev{};
    for (bool& hang : gAiHang)
        hang = false;
    gAoBlock = false;
    gSpeed = 1.0;
    gFeeds.clear();
    gCaptures.clear();
    gCaptureFolder.clear();
    // Destroying the entries closes the open capture files.
    gCaptureFiles.clear();
    gAlsaMap.clear();
}

}  // namespace RkMpiStandin

extern "C" {

// ---- Sound input ----

int32_t RK_MPI_AI_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
    RKMPI_ENTER(attr, attr ? sizeof *attr : 0);
    return SetPubAttr(gAi, kAiCodes, dev, attr);
}

int32_t RK_MPI_AI_Enable(int32_t dev) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidAiDev(dev))
        return RK_ERR_AI_INVALID_DEVID;
    if (!gAi[dev].attrSet)
        return RK_ERR_AI_NOT_CONFIG;
    // Starts no clock yet; the input's time begins with EnableChn.
    gAi[dev].enabled = true;
    return RK_SUCCESS;
}

int32_t RK_MPI_AI_SetChnParam(int32_t dev, int32_t chn, const AI_CHN_PARAM_S* param) {
    RKMPI_ENTER(param, param ? sizeof *param : 0);
    if (int32_t bad = CheckDevChn(gAi, kAiCodes, dev, chn, param))
        return bad;
    if (!gAi[dev].enabled)
        return RK_ERR_AI_NOT_ENABLED;
    // Kept per device. A run copies the depth when it starts, so a change here counts from the
    // next EnableChn.
    gAi[dev].param = *param;
    return RK_SUCCESS;
}

int32_t RK_MPI_AI_EnableChn(int32_t dev, int32_t chn) {
    RKMPI_ENTER(nullptr, 0);
    if (!ValidAiDev(dev))
        return RK_ERR_AI_INVALID_DEVID;
    AiDev& d = gAi[dev];
    // A chnCount of 0 is treated as 1, which leaves channel 0 valid.
    if (!ValidChn(chn) || chn >= int32_t(std::max(1u, d.attr.chnCount)))
        return RK_ERR_AI_INVALID_CHNID;
    if (!d.enabled)
        return RK_ERR_AI_NOT_ENABLED;
    // Enabling again is a success that leaves the running clock, frame index and blocks untouched.
    if (d.run)
        return RK_SUCCESS;
    auto run = std::make_shared<AiRun>();
    run->start = Clock::now();
    run->samplesPerFrame = d.attr.samplesPerFrame;
    run->sampleRate = d.attr.sampleRate;
    run->soundMode = d.attr.soundMode;
    run->channels = Channels(d.attr.soundMode);
    run->frameBytes = run->samplesPerFrame * run->channels * kBytesPerSample;
    // The channel's own depth wins, then the device's frameCount, then the default. usrFrmDepth 0
    // with frameCount 2 gives depth 2 and therefore 4 blocks.
    run->depth = d.param.usrFrmDepth ? d.param.usrFrmDepth : d.attr.frameCount ? d.attr.frameCount : kDefaultFrameCount;
    auto feed = gFeeds.find(d.attr.cardName);
    if (feed == gFeeds.end())
        feed = gFeeds.find(kDefaultCard);
    // The feed is copied, so a later SetSoundFeed takes effect when the channel is next enabled,
    // not in the middle of a run.
    if (feed != gFeeds.end())
        run->feed = feed->second;
    if (auto mapped = gAlsaMap.find(d.attr.cardName); mapped != gAlsaMap.end()) {
        std::string error;
        // Opened before blocks are allocated and before d.run is set, so a failure has nothing to
        // undo and leaves the channel disabled.
        run->alsa = AlsaPcm::Open(mapped->second, true, run->sampleRate, run->channels, &error);
        if (!run->alsa) {
            fprintf(stderr, "rkmpi stand-in: AI %d: %s\n", dev, error.c_str());
            return RK_ERR_AI_NOTREADY;
        }
    }
    for (uint32_t i = 0; i < run->depth + kSpareFrames; ++i) {
        Block* block = NewBlock(Block::Kind::AiFrame, run->frameBytes);
        block->recycle = [](Block*) {};  // back to the run; no caller waits for one
        run->blocks.push_back(block);
    }
    d.run = run;
    return RK_SUCCESS;
}

int32_t RK_MPI_AI_GetVolume(int32_t dev, int32_t* volume) {
    RKMPI_ENTER(&dev, sizeof dev);
    return GetVolume(gAi, kAiCodes, dev, volume);
}

int32_t RK_MPI_AI_SetVolume(int32_t dev, int32_t volume) {
    RKMPI_ENTER(&volume, sizeof volume);
    return SetVolume(gAi, kAiCodes, dev, volume);
}

int32_t RK_MPI_AI_GetFrame(int32_t dev, int32_t chn, AUDIO_FRAME_S* frame, AEC_FRAME_S* aec, int32_t timeoutMs) {
    RKMPI_ENTER(&timeoutMs, sizeof timeoutMs);
    (void)aec;
    if (int32_t bad = CheckDevChn(gAi, kAiCodes, dev, chn, frame))
        return bad;
    // The copy keeps the run alive while this call waits, even after another thread has stopped it
    // and the device has let go.
    std::shared_ptr<AiRun> run = gAi[dev].run;
    if (!run)
        return RK_ERR_AI_NOT_ENABLED;
    uint64_t generation = gGeneration;
    Deadline deadline(timeoutMs);
    if (run->alsa && !gAiHang[dev])
        return ReadAlsaFrame(lock_, run, deadline, generation, frame);
    std::unique_ptr<BlockedScope> blocked;
    while (true) {
        if (generation != gGeneration)
            return RK_ERR_AI_NOT_ENABLED;
        auto now = Clock::now();
        // While hung, stopped is not looked at, so disabling the channel does not end the call. A
        // reset or HangAiGetFrame(dev, false) does.
        bool hung = gAiHang[dev] && deadline.forever;
        if (!hung) {
            if (run->stopped)
                return RK_ERR_AI_NOT_ENABLED;
            // Speed 0 is tested first because FrameDue divides by it.
            if (gSpeed == 0 || now >= FrameDue(*run, run->next))
                break;
        }
        // Checked after the due test, so a frame that is already due is returned even when the
        // time is up.
        if (!deadline.forever && now >= deadline.at)
            return RK_ERR_AI_BUF_EMPTY;
        if (!blocked)
            blocked = std::make_unique<BlockedScope>(__func__);
        if (hung) {
            gAiChanged.wait(lock_);
            continue;
        }
        auto until = FrameDue(*run, run->next);
        if (!deadline.forever && deadline.at < until)
            until = deadline.at;
        // A notification may mean a stop, a new speed or a hang, so the loop works out everything
        // afresh.
        gAiChanged.wait_until(lock_, until);
    }
    blocked.reset();
    if (gSpeed > 0) {
        // Frames the clock passed while the caller was late beyond the device's depth are lost.
        auto elapsed = std::chrono::duration<double>(Clock::now() - run->start).count();
        // Frames finished by now. With 160 samples at 16000 Hz and 0.105 s elapsed, ready is 10.
        // If next is 2 and depth 4, then 10 exceeds 6, so 4 frames are counted as dropped and next
        // becomes 6.
        auto ready = uint64_t(elapsed * gSpeed * run->sampleRate / run->samplesPerFrame);
        if (ready > run->next + run->depth) {
            gCounters.aiFramesDropped += ready - run->depth - run->next;
            run->next = ready - run->depth;
        }
    }
    Block* block = FreeBlock(*run);
    if (!block)
        return RK_ERR_AI_NOBUF;
    FillFrame(*run, run->next, block->data);
    DescribeFrame(*run, block, frame);
    return RK_SUCCESS;
}

int32_t RK_MPI_AI_ReleaseFrame(int32_t dev, int32_t chn, const AUDIO_FRAME_S* frame, const AEC_FRAME_S* aec) {
    RKMPI_ENTER(nullptr, 0);
    (void)aec;
    if (int32_t bad = CheckDevChn(gAi, kAiCodes, dev, chn, frame))
        return bad;
    Block* block = FindBlock(frame->mbBlk);
    // The block is judged by itself, not by the device's current run, so a frame taken before
    // DisableChn can still be released afterwards.
    if (!block || block->kind != Block::Kind::AiFrame || block->refs <= 0) {
        ++gCounters.badReleases;
        return RK_ERR_AI_ILLEGAL_PARAM;
    }
    CallerGave(block);
    Unref(block);
    return RK_SUCCESS;
}

int32_t RK_MPI_AI_DisableChn(int32_t dev, int32_t chn) {
    RKMPI_ENTER(nullptr, 0);
    if (int32_t bad = CheckDevChn(gAi, kAiCodes, dev, chn))
        return bad;
    if (!gAi[dev].run)
        return RK_ERR_AI_NOT_ENABLED;
    // The device stays enabled. The next EnableChn builds a new run whose clock and frame index
    // start again from zero.
    StopAiRun(gAi[dev]);
    return RK_SUCCESS;
}

int32_t RK_MPI_AI_Disable(int32_t dev) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidAiDev(dev))
        return RK_ERR_AI_INVALID_DEVID;
    if (!gAi[dev].enabled)
        return RK_ERR_AI_NOT_ENABLED;
    StopAiRun(gAi[dev]);
    gAi[dev].enabled = false;
    gAiChanged.notify_all();
    return RK_SUCCESS;
}

// ---- Sound output ----

int32_t RK_MPI_AO_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
    RKMPI_ENTER(attr, attr ? sizeof *attr : 0);
    return SetPubAttr(gAo, kAoCodes, dev, attr);
}

int32_t RK_MPI_AO_Enable(int32_t dev) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidAoDev(dev))
        return RK_ERR_AO_INVALID_DEVID;
    AoDev& d = gAo[dev];
    if (!d.attrSet)
        return RK_ERR_AO_NOT_CONFIG;
    // Returns before the ALSA open below, so a repeated Enable does not open the card twice.
    if (d.enabled)
        return RK_SUCCESS;
    if (auto mapped = gAlsaMap.find(d.attr.cardName); mapped != gAlsaMap.end()) {
        std::string error;
        d.alsa = AlsaPcm::Open(mapped->second, false, d.attr.sampleRate, Channels(d.attr.soundMode), &error);
        if (!d.alsa) {
            fprintf(stderr, "rkmpi stand-in: AO %d: %s\n", dev, error.c_str());
            return RK_ERR_AO_NOTREADY;
        }
    }
    d.enabled = true;
    return RK_SUCCESS;
}

int32_t RK_MPI_AO_SetChnParams(int32_t dev, int32_t chn, const AO_CHN_PARAM_S* param) {
    RKMPI_ENTER(param, param ? sizeof *param : 0);
    if (int32_t bad = CheckDevChn(gAo, kAoCodes, dev, chn, param))
        return bad;
    if (!gAo[dev].enabled)
        return RK_ERR_AO_NOT_ENABLED;
    // The parameters are checked for presence but not kept.
    return RK_SUCCESS;
}

int32_t RK_MPI_AO_EnableChn(int32_t dev, int32_t chn) {
    RKMPI_ENTER(nullptr, 0);
    if (!ValidAoDev(dev))
        return RK_ERR_AO_INVALID_DEVID;
    if (!ValidChn(chn) || chn >= int32_t(std::max(1u, gAo[dev].attr.chnCount)))
        return RK_ERR_AO_INVALID_CHNID;
    if (!gAo[dev].enabled)
        return RK_ERR_AO_NOT_ENABLED;
    gAo[dev].chnEnabled[chn] = true;
    return RK_SUCCESS;
}

int32_t RK_MPI_AO_GetVolume(int32_t dev, int32_t* volume) {
    RKMPI_ENTER(&dev, sizeof dev);
    return GetVolume(gAo, kAoCodes, dev, volume);
}

int32_t RK_MPI_AO_SetVolume(int32_t dev, int32_t volume) {
    RKMPI_ENTER(&volume, sizeof volume);
    return SetVolume(gAo, kAoCodes, dev, volume);
}

int32_t RK_MPI_AO_SetVqeAttr(int32_t dev, int32_t chn, const AO_VQE_CONFIG_S* config) {
    RKMPI_ENTER(config, config ? sizeof *config : 0);
    if (int32_t bad = CheckDevChn(gAo, kAoCodes, dev, chn, config))
        return bad;
    // The file name must end inside its array. The file itself is not opened.
    if (config->cfgMode != AIO_VQE_CONFIG_MODE_FILE || !memchr(config->cfgFile, 0, sizeof config->cfgFile))
        return RK_ERR_AO_ILLEGAL_PARAM;
    if (!gAo[dev].enabled)
        return RK_ERR_AO_NOT_ENABLED;
    // Cleared by Disable, so the configuration has to be set again after the device is next
    // enabled.
    gAo[dev].vqeSet = true;
    return RK_SUCCESS;
}

int32_t RK_MPI_AO_EnableVqe(int32_t dev, int32_t chn) {
    RKMPI_ENTER(nullptr, 0);
    if (int32_t bad = CheckDevChn(gAo, kAoCodes, dev, chn))
        return bad;
    if (!gAo[dev].vqeSet)
        return RK_ERR_AO_NOT_CONFIG;
    gAo[dev].vqeEnabled = true;
    return RK_SUCCESS;
}

int32_t RK_MPI_AO_SendFrame(int32_t dev, int32_t chn, const AUDIO_FRAME_S* frame, int32_t timeoutMs) {
    RKMPI_ENTER(frame, frame ? sizeof *frame : 0);
    if (int32_t bad = CheckDevChn(gAo, kAoCodes, dev, chn, frame))
        return bad;
    // Refers into a static array, so it stays valid across the unlocked waits, though its contents
    // may change and are checked again after each one.
    AoDev& d = gAo[dev];
    if (!d.enabled || !d.chnEnabled[chn])
        return RK_ERR_AO_NOT_ENABLED;
    Block* block = FindBlock(frame->mbBlk);
    if (!block || block->refs <= 0 || !block->data)
        return RK_ERR_AO_NULL_PTR;
    if (frame->len == 0 || frame->len > block->size || frame->bitWidth != AUDIO_BIT_WIDTH_16)
        return RK_ERR_AO_ILLEGAL_PARAM;
    const uint32_t channels = Channels(frame->soundMode);
    // A frame without a rate uses the device's, which ValidAttr has made sure is above 0, so
    // byteRate cannot be zero.
    const uint32_t rate = frame->sampleRate ? frame->sampleRate : d.attr.sampleRate;
    const double byteRate = double(rate) * channels * kBytesPerSample;
    const double duration = frame->len / byteRate;
    const uint32_t frames = d.attr.frameCount ? d.attr.frameCount : kDefaultFrameCount;
    // Buffer length in seconds. At 16000 Hz mono, byteRate is 32000: a 640-byte frame lasts 0.02
    // s, and 4 frames of 320 samples make a capacity of 0.08 s. The frame then fits once at most
    // 0.06 s is still to play.
    const double capacity = double(frames) * d.attr.samplesPerFrame * channels * kBytesPerSample / byteRate;
    // The epoch catches a channel that was disabled and enabled again during the wait, which the
    // enabled flags alone would not show.
    const uint64_t generation = gGeneration, epoch = d.epoch;
    Deadline deadline(timeoutMs);
    std::unique_ptr<BlockedScope> blocked;
    while (true) {
        if (generation != gGeneration || d.epoch != epoch || !d.enabled || !d.chnEnabled[chn])
            return RK_ERR_AO_NOT_ENABLED;
        auto now = Clock::now();
        Clock::time_point until = Clock::time_point::max();
        if (!gAoBlock) {
            if (d.alsa || gSpeed == 0 || d.playEnd <= now)
                break;  // a mapped card is paced by its ALSA device
            // Room when what is queued plus this frame fits the device's buffer.
            auto room = Seconds(std::max(0.0, capacity - duration) / gSpeed);
            if (d.playEnd - now <= room)
                break;
            // The moment at which enough will have played for this frame to fit.
            until = d.playEnd - room;
        }
        // The time-out is looked at after the room test, so a frame that fits is taken even when
        // no time is left.
        if (!deadline.forever) {
            if (now >= deadline.at)
                return RK_ERR_AO_BUF_FULL;
            until = std::min(until, deadline.at);
        }
        if (!blocked)
            blocked = std::make_unique<BlockedScope>(__func__);
        // No wake-up time exists when sending is blocked and the caller set no time limit; a
        // notification is then what ends the wait.
        if (until == Clock::time_point::max())
            gAoChanged.wait(lock_);
        else
            gAoChanged.wait_until(lock_, until);
    }
    blocked.reset();
    // The bytes are taken now: the caller may free them once this returns.
    if (d.alsa && d.alsaBusy)
        return RK_ERR_AO_BUSY;  // one writer at a time on an ALSA device
    // Captured before the ALSA write, so the bytes are kept even if playing them fails.
    Capture(d.attr.cardName, block->data, frame->len);
    if (d.alsa) {
        // This copy keeps the card open if Disable resets d.alsa during the write.
        std::shared_ptr<AlsaPcm> pcm = d.alsa;
        d.alsaBusy = true;
        // Other calls, Disable among them, can go on while the card takes the data. The length is
        // cut to whole sample frames: 642 stereo bytes become 640.
        lock_.unlock();
        // The caller's bytes stay valid until this call returns.
        bool ok = pcm->write(block->data, frame->len / (Channels(frame->soundMode) * kBytesPerSample) *
                                              (Channels(frame->soundMode) * kBytesPerSample));
        lock_.lock();
        d.alsaBusy = false;
        if (!ok)
            return RK_ERR_AO_NOTREADY;
    }
    auto now = Clock::now();
    // Appends to what is still playing, or starts from now after a pause. With 30 ms queued, a 20
    // ms frame moves the end to 50 ms ahead; if playing ended 5 ms ago, the end is 20 ms ahead.
    if (gSpeed > 0)
        d.playEnd = std::max(d.playEnd, now) + Seconds(duration / gSpeed);
    ++gCounters.aoFramesTaken;
    gCounters.aoBytesTaken += frame->len;
    return RK_SUCCESS;
}

int32_t RK_MPI_AO_DisableChn(int32_t dev, int32_t chn) {
    RKMPI_ENTER(nullptr, 0);
    if (int32_t bad = CheckDevChn(gAo, kAoCodes, dev, chn))
        return bad;
    if (!gAo[dev].chnEnabled[chn])
        return RK_ERR_AO_NOT_ENABLED;
    gAo[dev].chnEnabled[chn] = false;
    // The epoch belongs to the device, so senders waiting on its other channels are also sent back
    // with NOT_ENABLED.
    ++gAo[dev].epoch;
    gAoChanged.notify_all();
    return RK_SUCCESS;
}

int32_t RK_MPI_AO_Disable(int32_t dev) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidAoDev(dev))
        return RK_ERR_AO_INVALID_DEVID;
    if (!gAo[dev].enabled)
        return RK_ERR_AO_NOT_ENABLED;
    AoDev& d = gAo[dev];
    d.enabled = false;
    for (bool& on : d.chnEnabled)
        on = false;
    d.vqeSet = d.vqeEnabled = false;
    // What was queued is forgotten, so after the next Enable the buffer starts empty. attr and
    // volume stay.
    d.playEnd = Clock::time_point{};
    d.alsa.reset();  // closed once a sender still writing lets go
    ++d.epoch;
    gAoChanged.notify_all();
    return RK_SUCCESS;
}

}  // extern "C"

namespace RkMpiTest {

bool SetSoundFeed(const std::string& card, const SoundFeed& feed) {
    SoundFeed resolved = feed;
    // The file is read whole, and before the lock is taken, so a slow disk does not hold up the
    // layer. If it cannot be opened, the card's earlier feed stays in place.
    if (feed.kind == SoundFeedKind::PcmFile) {
        FILE* file = fopen(feed.path.c_str(), "rb");
        if (!file) {
            fprintf(stderr, "rkmpi stand-in: cannot read the sound feed %s\n", feed.path.c_str());
            return false;
        }
        resolved.bytes.clear();
        uint8_t chunk[65536];
        size_t got = 0;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
            resolved.bytes.insert(resolved.bytes.end(), chunk, chunk + got);
        fclose(file);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gFeeds[card] = std::move(resolved);
    return true;
}

void SetSoundClockSpeed(double speed) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Negative values and NaN also become 0, which turns pacing off. Waiters are woken because
    // their due times were worked out with the old speed.
    gSpeed = speed > 0 ? speed : 0;
    gAiChanged.notify_all();
    gAoChanged.notify_all();
}

void HangAiGetFrame(int32_t dev, bool hang) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (ValidAiDev(dev))
        gAiHang[dev] = hang;
    gAiChanged.notify_all();
}

void BlockAoSendFrame(bool block) {
    std::lock_guard<std::mutex> lock(gMutex);
    gAoBlock = block;
    gAoChanged.notify_all();
}

std::vector<uint8_t> AoCaptured(const std::string& card) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gCaptures.find(card);
    // Returns a copy, so the caller can go through it without the lock while more sound arrives.
    return it == gCaptures.end() ? std::vector<uint8_t>{} : it->second;
}

void MapAlsaCard(const std::string& card, const std::string& device) {
    std::lock_guard<std::mutex> lock(gMutex);
    // An empty device name removes the mapping. Cards already open keep their device; the change
    // counts from the next time the input channel or the output device is enabled.
    if (device.empty())
        gAlsaMap.erase(card);
    else
        gAlsaMap[card] = device;
}

bool AlsaAvailable() { return RkMpiStandin::AlsaBuiltIn(); }

void SetAoCaptureFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCaptureFolder = folder;
    // Closes the files of the old folder and forgets failed opens, so the next frame of each card
    // opens a file in the new one. With an empty folder, file writing ends.
    gCaptureFiles.clear();
}

}  // namespace RkMpiTest
