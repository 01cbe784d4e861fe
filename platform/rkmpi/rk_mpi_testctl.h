// Test control of the media framework stand-in: scripts, feeds, injected codes, captures, counters, CPU figures.
#pragma once

// Only tests, benchmarks and the control-folder reader use this; engine sources never do.
// Every function is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "rk_mpi_standin.h"

namespace RkMpiTest {

// Back to the state at load: no devices, channels or pools, default scripts and feeds,
// no injections, empty captures, counters and records cleared. Callers blocked in the
// layer are woken with their module's "not enabled"/"does not exist" code (or nullptr).
void Reset();

// ---- Injected results ----
// The next count calls of call (its full name, e.g. "RK_MPI_VENC_SendFrame") answer code
// without doing anything (GetMB and CreatePool answer nullptr / MB_INVALID_POOLID for
// any non-zero code). A later FailNext for the same call replaces the earlier one.
void FailNext(const char* call, int32_t code, int count = 1);
// Calls of call so far (injected ones included).
int CallCount(const char* call);
// A copy of the record the latest call of call passed in (the attribute, parameter or
// frame record; for a scalar argument such as a volume or the IDR flag, an int32).
// False when call has not been made or size differs from what it stored.
bool LastRecordBytes(const char* call, void* out, size_t size);
template <class T>
bool LastRecord(const char* call, T* out) { return LastRecordBytes(call, out, sizeof(T)); }

// ---- Video source ----
enum class VideoSource {
    Synthetic,   // moving bars with the frame number stamped in a luma block
    Nv12File,    // raw NV12 pictures of width x height, looping
    Y4mFile,     // YUV4MPEG2 4:2:0, converted to NV12, looping
};

// A run of producer ticks: ticks first .. first + count - 1 (count < 0: to the end).
// Tick n falls n / framesPerSecond seconds after the first channel enabling since the
// script was set; a later enabling (a capture restart) joins the timeline where it
// stands, so its first picture carries the stamp of the tick then due.
struct TickSpan {
    int64_t first = 0;
    int64_t count = 0;
};

struct VideoScript {
    VideoSource source = VideoSource::Synthetic;
    std::string path;              // for the file sources
    uint32_t width = 0;            // Nv12File: picture size (0 = the channel's)
    uint32_t height = 0;
    double framesPerSecond = 30.0; // producer ticks a second
    bool loop = true;              // files start again at their end; else no signal after it
    std::vector<TickSpan> noSignal;   // ticks that produce nothing (GetChnFrame times out)
    std::vector<TickSpan> readErrors; // ticks that make the next GetChnFrame answer readErrorCode
    int32_t readErrorCode = RK_ERR_VI_NOTREADY;
};
// Applies to channels enabled after the call and starts a new timeline. False (with a line on stderr) when a file
// cannot be read or is not of the kind named.
bool SetVideoScript(const VideoScript& script);

// Draws the synthetic source's picture of producer tick n (stamped n) into nv12.
void DrawSyntheticPicture(uint8_t* nv12, uint32_t width, uint32_t height, int64_t n);
// The frame number the synthetic source stamped into an NV12 picture, or -1 when the
// stamp is not readable (sizes below 16x2 or not a synthetic picture).
int64_t ReadFrameStamp(const uint8_t* nv12, uint32_t width, uint32_t height);
// The pts given to the picture of producer tick n of the latest enabled channel (0 when
// not produced, or forgotten: the last 65,536 ticks are kept).
uint64_t FramePts(int64_t n);

// ---- Encoders ----
enum class EncoderKind {
    Fake,  // one unit a picture: NAL 7, 8, 5 for an IDR, else 1, carrying frame number and checksum
    X264,  // libx264 (a build without it answers RK_ERR_VENC_NOT_SUPPORT at CreateChn)
};
// Applies to channels created after the call. The default is Fake.
void SetEncoder(EncoderKind kind);
bool X264Available();
// Bytes of each fake unit, headers included (at least what the headers need). 0 = as small as they go.
void SetFakeUnitSize(size_t bytes);
// The x264 speed preset (default "ultrafast"); profile tools are switched on after it.
void SetX264Preset(const std::string& preset);

// What a fake unit carries, parsed back. False when data is no fake unit.
struct FakeUnit {
    bool idr = false;
    int64_t frameStamp = -1;   // ReadFrameStamp of the input picture
    uint64_t inputIndex = 0;   // pictures the channel had taken before this one
    uint32_t checksum = 0;     // PictureChecksum of the input picture
    uint32_t width = 0;
    uint32_t height = 0;
};
bool ParseFakeUnit(const uint8_t* data, size_t size, FakeUnit* unit);
uint32_t PictureChecksum(const uint8_t* data, size_t size);

// ---- Sound ----
enum class SoundFeedKind {
    Tone,     // a sine of toneHz at about half scale
    Silence,
    Buffer,   // bytes, played once then silence (or looping)
    PcmFile,  // raw 16-bit little-endian PCM at path, played once then silence (or looping)
};
struct SoundFeed {
    SoundFeedKind kind = SoundFeedKind::Tone;
    double toneHz = 440.0;
    std::vector<uint8_t> bytes;
    std::string path;
    bool loop = false;
};
// The feed of the sound input opened on card (its ALSA name); "*" sets the default for
// cards without one. Applies from the next EnableChn on that card. False when a file
// cannot be read.
bool SetSoundFeed(const std::string& card, const SoundFeed& feed);
// Speed of the sound clocks: 1 = real time, 10 = ten times as fast, 0 = unpaced (AI
// frames are ready at once and never dropped; AO never waits for room).
void SetSoundClockSpeed(double speed);
// AI GetFrame without a time limit on dev never returns, not even on Disable (until
// Reset or HangAiGetFrame(dev, false)); finite time-outs still answer RK_ERR_AI_BUF_EMPTY.
void HangAiGetFrame(int32_t dev, bool hang);
// AO SendFrame waits as if the device's buffer never drained: a finite time-out answers
// RK_ERR_AO_BUF_FULL, Disable wakes it with RK_ERR_AO_NOT_ENABLED.
void BlockAoSendFrame(bool block);
// Every byte the sound output took on card, in order.
std::vector<uint8_t> AoCaptured(const std::string& card);
// Also appends what the output takes to <folder>/<card>.pcm ('/' in names become '_');
// an empty folder stops it.
void SetAoCaptureFolder(const std::string& folder);

// Plays and records a card on a real ALSA device instead (e.g. "null", "default",
// "hw:1,0"): AO writes what it takes there besides the capture, paced by the device; AI
// reads its frames from there. An empty device removes the mapping. Applies from the next
// Enable (AO) or EnableChn (AI); a device that cannot be opened makes those answer the
// module's "system not ready" code.
void MapAlsaCard(const std::string& card, const std::string& device);
bool AlsaAvailable();

// ---- Counters ----
struct Counters {
    uint64_t viFramesProduced = 0;   // pictures the producers put into rings
    uint64_t viFramesDropped = 0;    // oldest ring entries replaced before anyone read them
    uint64_t viFramesRead = 0;       // GetChnFrame successes
    uint64_t vencFramesSent = 0;     // SendFrame successes
    uint64_t vencFramesEncoded = 0;  // units produced
    uint64_t vencIdrs = 0;           // IDR units produced
    uint64_t vencIdrRequests = 0;    // RequestIDR successes
    uint64_t aiFramesRead = 0;
    uint64_t aiFramesDropped = 0;    // frames the clock passed while the caller was late
    uint64_t aoFramesTaken = 0;
    uint64_t aoBytesTaken = 0;
    int64_t blocksOut = 0;           // references held outside the layer: pool blocks, wrapped
                                     // memory, VI frames, AI frames and encoded units not yet released
    int64_t poolBlocksOut = 0;       // pool blocks taken and not yet back in their pool
    uint64_t badReleases = 0;        // releases of dead or unknown handles
    int blockedNow = 0;              // callers waiting inside the layer now
    int blockedMax = 0;              // the most at one time since Reset
};
Counters GetCounters();
// Waits (up to timeoutMs) until at least n callers are blocked inside call. True when they are.
bool WaitBlocked(const char* call, int n, int timeoutMs);

// ---- CPU ----
// CPU time a thread spent inside layer calls (excluding time blocked), in nanoseconds.
uint64_t LayerCpuNs(std::thread::id thread);
// CPU time of the x264 encoder threads since Reset, in nanoseconds.
uint64_t X264CpuNs();

// ---- Control folder ----
// Applies the control folder's files (see the README of the stand-in); SYS_Init calls it
// with RKMPI_STANDIN_CONTROL once. False when a file is malformed (the rest still applies).
bool ApplyControlFolder(const std::string& folder);
// How often the video input reads the folder's "signal" file again ("lost" or "present").
constexpr std::chrono::milliseconds kSignalFileReadEvery{50};

}  // namespace RkMpiTest
