// The stand-in's video input (RK_MPI_VI_): devices, pipes and channels, each enabled channel with a producer thread filling a ring.
#include <cstdio>
#include <cmath>
#include <deque>
#include <optional>
#include <pthread.h>

#include "StandinCore.h"
#include "VideoSources.h"

using namespace RkMpiStandin;

namespace {

// Plays a video capture unit in software. RK_MPI_VI_EnableChn turns the channel's attributes and
// the current script into a run with its own pictures, ring and thread. The thread pushes pictures
// and scripted errors into the ring on its ticks, RK_MPI_VI_GetChnFrame pops the oldest entry, and
// RK_MPI_VI_ReleaseChnFrame gives a picture back for reuse. gMutex guards the shared state, so a
// thread is joined only once that lock is let go. A channel needs its attributes set before it is
// enabled; a device needs attributes, then enabling, then its pipe binding.
constexpr uint32_t kDefaultRingDepth = 2;
// Pictures allocated per channel beyond its ring: what callers may hold while the ring refills.
constexpr uint32_t kSpareFrames = 2;
// At 30 ticks a second this covers 65536 / 30, about 2184 seconds or 36 minutes; then tick 65536
// takes the slot of tick 0.
constexpr size_t kPtsHistory = 65536;

struct ViDev {
    bool attrSet = false;
    VI_DEV_ATTR_S attr{};
    bool enabled = false;
    VI_DEV_BIND_PIPE_S bind{};
};

// A picture entry keeps its block reserved until it is read or dropped, so the producer cannot
// refill a picture that still waits in the ring.
struct RingEntry {
    Block* block = nullptr;     // nullptr: a scripted read error
    int32_t error = 0;
    VIDEO_FRAME_INFO_S info{};
};

// One enabled run of a channel: its pictures, ring and producer. Fields are guarded by
// gMutex; the producer fills a reserved block's bytes without it.
struct ViRun {
    uint32_t width = 0, height = 0, depth = kDefaultRingDepth;
    std::vector<Block*> frames;
    std::deque<RingEntry> ring;
    bool stopped = false;
    std::thread producer;
    std::condition_variable readers;   // GetChnFrame callers: a picture in the ring, the run stopped
    std::condition_variable stopping;  // the producer between ticks: the run stopped
    // Copied at enabling, so a later SetVideoScript leaves a running channel as it is.
    RkMpiTest::VideoScript script;
    Clock::time_point scriptStart;  // tick 0 of the script's timeline
    bool joined = false;            // the timeline ran before this enabling
    std::unique_ptr<RkMpiStandin::VideoSource> source;  // used by the producer only
};

struct ViChn {
    bool attrSet = false;
    VI_CHN_ATTR_S attr{};
    // Shared with the producer thread and with a GetChnFrame call that is waiting, so the run
    // outlives its removal from the channel.
    std::shared_ptr<ViRun> run;  // set while enabled
};

// All guarded by gMutex.
ViDev gDevs[VI_MAX_DEV_NUM];
ViChn gChns[VI_MAX_PIPE_NUM][VI_MAX_CHN_NUM];
RkMpiTest::VideoScript gScript;
// The script's timeline starts at the first enabling after it was set; a later enabling
// (a capture restart) joins it where it stands instead of starting it again.
std::optional<Clock::time_point> gScriptStart;
// The pts of each tick of the latest enabled channel, by tick modulo the history.
std::vector<std::pair<int64_t, uint64_t>> gPtsByTick(kPtsHistory, {-1, 0});

// A span is half open: first 10 with count 3 covers ticks 10, 11 and 12. A negative count never
// ends, and a count of 0 covers nothing.
bool InSpans(const std::vector<RkMpiTest::TickSpan>& spans, int64_t tick) {
    for (const auto& span : spans)
        if (tick >= span.first && (span.count < 0 || tick < span.first + span.count))
            return true;
    return false;
}

// Frees the ring entry's block for the producer (under gMutex).
void DropEntry(RingEntry& entry) {
    if (entry.block)
        entry.block->reserved = false;
}

// The producer thread of one run: one tick every 1/rate seconds on an absolute schedule.
void Produce(std::shared_ptr<ViRun> run) {
    pthread_setname_np(pthread_self(), "rkmpi-vi");
    std::unique_lock<std::mutex> lock(gMutex);
    const auto start = run->scriptStart;
    const double rate = run->script.framesPerSecond > 0 ? run->script.framesPerSecond : 30.0;
    // A new timeline starts at tick 0; a joined one at the next tick to fall due.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Joining 0.05 s into a 30 per second timeline gives floor(1.5) + 1 = tick 2, due at 66.7 ms.
    // Tick 1 has passed and is not made up.
    const int64_t first = run->joined ? int64_t(std::floor(std::max(0.0, elapsed) * rate)) + 1 : 0;
    for (int64_t tick = first;; ++tick) {
        // Computed from the start and not from the previous tick, so the time spent filling and
        // rounding errors do not add up. A late producer finds the due time in the past and runs
        // its ticks back to back until it has caught up.
        auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tick / rate));
        // The wait gives up gMutex, which lets the API calls in between ticks; the predicate makes
        // a stop end it early and a spurious wakeup harmless.
        run->stopping.wait_until(lock, due, [&] { return run->stopped; });
        if (run->stopped)
            return;
        // Tested before the read errors, so a tick in both kinds of span yields nothing at all and
        // readers simply go on waiting.
        if (InSpans(run->script.noSignal, tick) || LiveSignalLost())
            continue;
        if (InSpans(run->script.readErrors, tick)) {
            RingEntry entry;
            entry.error = run->script.readErrorCode;
            run->ring.push_back(entry);
        } else {
            Block* block = nullptr;
            // A picture is free only when no caller holds it and neither the ring nor a fill has
            // reserved it.
            for (Block* b : run->frames)
                if (b->refs == 0 && !b->reserved) {
                    block = b;
                    break;
                }
            // With depth 2 there are 4 pictures. If callers hold 3 and the ring has 1, that one is
            // taken back here; if callers hold all 4, the ring has none to give and the tick is
            // lost below. Error entries are passed over because they carry no picture.
            if (!block && !run->ring.empty()) {
                // Every picture is in the ring or held: the oldest unread one is replaced.
                for (auto it = run->ring.begin(); it != run->ring.end(); ++it)
                    if (it->block) {
                        block = it->block;
                        run->ring.erase(it);
                        ++gCounters.viFramesDropped;
                        break;
                    }
            }
            if (!block) {
                ++gCounters.viFramesDropped;  // the caller holds every picture
                continue;
            }
            // Must be set before the lock is released: it marks the block as taken while it is in
            // neither the ring nor a caller's hands.
            block->reserved = true;
            lock.unlock();
            bool filled = run->source->fill(block->data, tick);
            lock.lock();
            // StopRun may have run during the fill. It clears only what is in the ring, and this
            // block is not there yet, so its mark is cleared here and nothing is pushed into a
            // stopped run.
            if (run->stopped) {
                block->reserved = false;
                return;
            }
            if (!filled) {
                block->reserved = false;
                continue;  // no picture: like no signal
            }
            RingEntry entry;
            entry.block = block;
            entry.info.mbBlk = block;
            entry.info.width = entry.info.virWidth = run->width;
            entry.info.height = entry.info.virHeight = run->height;
            entry.info.pixelFormat = RK_FMT_YUV420SP;
            entry.info.compressMode = RK_COMPRESS_MODE_NONE;
            // Stamped after the fill, so the time is when the picture became ready and not when
            // its tick was due.
            entry.info.pts = NowUs();
            entry.info.timeRef = uint32_t(tick);
            block->pts = entry.info.pts;
            // The full tick is stored beside the pts so that FramePts can tell this tick from an
            // older or newer one sharing the slot.
            gPtsByTick[size_t(tick) % kPtsHistory] = {tick, entry.info.pts};
            run->ring.push_back(entry);
            ++gCounters.viFramesProduced;
        }
        // Drops the oldest entries first: with depth 2, a third push removes the first. Error
        // entries count towards the depth too, but only lost pictures are added to
        // viFramesDropped.
        while (run->ring.size() > run->depth) {
            DropEntry(run->ring.front());
            if (run->ring.front().block)
                ++gCounters.viFramesDropped;
            run->ring.pop_front();
        }
        // Reached for error entries as well, since a waiting reader has to wake up and return the
        // error.
        run->readers.notify_all();
    }
}

// Ends a run (under gMutex): wakes its readers, hands back its thread to be joined
// after the lock is released, and frees the pictures nobody holds.
std::thread StopRun(const std::shared_ptr<ViRun>& run) {
    // Set before the notifications, as both the readers and the producer test this flag when they
    // wake. The caller must hold gMutex.
    run->stopped = true;
    for (auto& entry : run->ring)
        DropEntry(entry);
    run->ring.clear();
    run->readers.notify_all();
    run->stopping.notify_all();
    // Moving the thread out leaves the run without a joinable one; destroying a joinable
    // std::thread would end the process.
    return std::move(run->producer);
}

// Call it under gMutex and only after the producer is joined, because a fill writes into its block
// without the lock. Pictures that callers still hold survive the run.
void FreeRunFrames(const std::shared_ptr<ViRun>& run) {
    for (Block* block : run->frames) {
        block->reserved = false;
        if (block->refs > 0)
            block->recycle = nullptr;  // deleted when its holder releases it
        else
            DeleteBlock(block);
    }
    run->frames.clear();
}

bool ValidPipe(int32_t pipe) { return pipe >= 0 && pipe < VI_MAX_PIPE_NUM; }
bool ValidChn(int32_t chn) { return chn >= 0 && chn < VI_MAX_CHN_NUM; }
bool ValidDev(int32_t dev) { return dev >= 0 && dev < VI_MAX_DEV_NUM; }

}  // namespace

namespace RkMpiStandin {

// Returns every channel, device and script setting to its default. It joins nothing itself: the
// caller joins the threads in stopped after releasing gMutex, and then runs the afterJoin
// functions to free the pictures.
void ResetVideoIn(std::vector<std::thread>* stopped, std::vector<std::function<void()>>* afterJoin) {
    for (auto& pipe : gChns)
        for (auto& chn : pipe) {
            if (chn.run) {
                std::thread t = StopRun(chn.run);
                if (t.joinable())
                    stopped->push_back(std::move(t));
                // The capture keeps the run alive after its channel is cleared just below.
                afterJoin->push_back([run = chn.run] { FreeRunFrames(run); });
            }
            chn = ViChn{};
        }
    for (auto& dev : gDevs)
        dev = ViDev{};
    gScript = RkMpiTest::VideoScript{};
    gScriptStart.reset();
    WatchLiveSignal("");
    std::fill(gPtsByTick.begin(), gPtsByTick.end(), std::pair<int64_t, uint64_t>{-1, 0});
}

}  // namespace RkMpiStandin

extern "C" {

int32_t RK_MPI_VI_GetDevAttr(int32_t dev, VI_DEV_ATTR_S* attr) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidDev(dev))
        return RK_ERR_VI_INVALID_DEVID;
    if (!attr)
        return RK_ERR_VI_NULL_PTR;
    if (!gDevs[dev].attrSet)
        return RK_ERR_VI_NOT_CONFIG;
    *attr = gDevs[dev].attr;
    return RK_SUCCESS;
}

int32_t RK_MPI_VI_SetDevAttr(int32_t dev, const VI_DEV_ATTR_S* attr) {
    RKMPI_ENTER(attr, attr ? sizeof *attr : 0);
    if (!ValidDev(dev))
        return RK_ERR_VI_INVALID_DEVID;
    if (!attr)
        return RK_ERR_VI_NULL_PTR;
    if (gDevs[dev].enabled)
        return RK_ERR_VI_BUSY;
    gDevs[dev].attr = *attr;
    gDevs[dev].attrSet = true;
    return RK_SUCCESS;
}

// The answer is in the return code: RK_SUCCESS means enabled, RK_ERR_VI_DEV_UNEXIST means a valid
// device that is not.
int32_t RK_MPI_VI_GetDevIsEnable(int32_t dev) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidDev(dev))
        return RK_ERR_VI_INVALID_DEVID;
    return gDevs[dev].enabled ? RK_SUCCESS : RK_ERR_VI_DEV_UNEXIST;
}

int32_t RK_MPI_VI_EnableDev(int32_t dev) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidDev(dev))
        return RK_ERR_VI_INVALID_DEVID;
    if (!gDevs[dev].attrSet)
        return RK_ERR_VI_NOT_CONFIG;
    if (gDevs[dev].enabled)
        return RK_ERR_VI_DEV_EXIST;
    gDevs[dev].enabled = true;
    return RK_SUCCESS;
}

int32_t RK_MPI_VI_SetDevBindPipe(int32_t dev, const VI_DEV_BIND_PIPE_S* bind) {
    RKMPI_ENTER(bind, bind ? sizeof *bind : 0);
    if (!ValidDev(dev))
        return RK_ERR_VI_INVALID_DEVID;
    if (!bind)
        return RK_ERR_VI_NULL_PTR;
    if (!gDevs[dev].enabled)
        return RK_ERR_VI_DEV_UNEXIST;
    // Checked before the loop so that it cannot read beyond the VI_MAX_BIND_PIPE entries of
    // pipeIds.
    if (bind->pipeCount == 0 || bind->pipeCount > VI_MAX_BIND_PIPE)
        return RK_ERR_VI_ILLEGAL_PARAM;
    for (uint32_t i = 0; i < bind->pipeCount; ++i)
        if (!ValidPipe(bind->pipeIds[i]))
            return RK_ERR_VI_INVALID_PIPEID;
    gDevs[dev].bind = *bind;
    return RK_SUCCESS;
}

int32_t RK_MPI_VI_SetChnAttr(int32_t pipe, int32_t chn, const VI_CHN_ATTR_S* attr) {
    RKMPI_ENTER(attr, attr ? sizeof *attr : 0);
    if (!ValidPipe(pipe))
        return RK_ERR_VI_INVALID_PIPEID;
    if (!ValidChn(chn))
        return RK_ERR_VI_INVALID_CHNID;
    if (!attr)
        return RK_ERR_VI_NULL_PTR;
    // The chroma plane of YUV420SP has half the resolution in both directions, so odd sizes would
    // not divide evenly.
    if (attr->width == 0 || attr->height == 0 || attr->width % 2 || attr->height % 2)
        return RK_ERR_VI_ILLEGAL_PARAM;
    if (attr->pixelFormat != RK_FMT_YUV420SP || attr->compressMode != RK_COMPRESS_MODE_NONE)
        return RK_ERR_VI_NOT_SUPPORT;
    ViChn& c = gChns[pipe][chn];
    // The attributes cannot change under a run, which has already sized its pictures from them.
    if (c.run)
        return RK_ERR_VI_BUSY;
    c.attr = *attr;
    c.attrSet = true;
    return RK_SUCCESS;
}

int32_t RK_MPI_VI_EnableChn(int32_t pipe, int32_t chn) {
    RKMPI_ENTER(nullptr, 0);
    if (!ValidPipe(pipe))
        return RK_ERR_VI_INVALID_PIPEID;
    if (!ValidChn(chn))
        return RK_ERR_VI_INVALID_CHNID;
    ViChn& c = gChns[pipe][chn];
    if (!c.attrSet)
        return RK_ERR_VI_NOT_CONFIG;
    if (c.run)
        return RK_ERR_VI_EXIST;
    auto run = std::make_shared<ViRun>();
    run->width = c.attr.width;
    run->height = c.attr.height;
    run->depth = c.attr.depth > 0 ? c.attr.depth : kDefaultRingDepth;
    run->script = gScript;
    std::string error;
    run->source = MakeVideoSource(run->script, run->width, run->height, &error);
    // A source has its own picture size, and a fill must match the size of the blocks allocated
    // below, so a mismatch refuses the channel.
    if (run->source && (run->source->width() != run->width || run->source->height() != run->height))
        error = "the scripted pictures are " + std::to_string(run->source->width()) + "x" +
                std::to_string(run->source->height()) + ", the channel's " + std::to_string(run->width) + "x" +
                std::to_string(run->height);
    // Covers both a source that could not be made and one of the wrong size. No block has been
    // allocated and c.run is still unset, so returning here leaves the channel as it was.
    if (!error.empty()) {
        fprintf(stderr, "rkmpi stand-in: VI channel %d/%d: %s\n", pipe, chn, error.c_str());
        return RK_ERR_VI_ILLEGAL_PARAM;
    }
    // Full-size luma plus half as much chroma: 1920x1080 takes 3110400 bytes. The cast comes first
    // so that the product is computed in 64 bits.
    uint64_t bytes = uint64_t(run->width) * run->height * 3 / 2;
    for (uint32_t i = 0; i < run->depth + kSpareFrames; ++i) {
        Block* block = NewBlock(Block::Kind::ViFrame, bytes, true);
        // Back to the run: the producer looks for a free picture at its next tick.
        block->recycle = [](Block*) {};
        run->frames.push_back(block);
    }
    // Read before the start is set below; afterwards every run would look like a joined one and
    // skip tick 0.
    run->joined = gScriptStart.has_value();
    if (!gScriptStart) {
        gScriptStart = Clock::now();
        std::fill(gPtsByTick.begin(), gPtsByTick.end(), std::pair<int64_t, uint64_t>{-1, 0});
    }
    run->scriptStart = *gScriptStart;
    // The thread gets its own reference to the run. It needs gMutex before it looks at any field,
    // so the order of these last assignments is not visible to it.
    c.run = run;
    run->producer = std::thread(Produce, run);
    return RK_SUCCESS;
}

int32_t RK_MPI_VI_GetChnFrame(int32_t pipe, int32_t chn, VIDEO_FRAME_INFO_S* frame, int32_t timeoutMs) {
    RKMPI_ENTER(&timeoutMs, sizeof timeoutMs);
    if (!ValidPipe(pipe))
        return RK_ERR_VI_INVALID_PIPEID;
    if (!ValidChn(chn))
        return RK_ERR_VI_INVALID_CHNID;
    if (!frame)
        return RK_ERR_VI_NULL_PTR;
    // A local reference, because DisableChn can empty the channel's slot while this call waits
    // without the lock.
    std::shared_ptr<ViRun> run = gChns[pipe][chn].run;
    if (!run)
        return RK_ERR_VI_UNEXIST;
    if (run->ring.empty()) {
        if (timeoutMs == 0)
            return RK_ERR_VI_BUF_EMPTY;
        // A change of generation also ends the wait, so a reader does not stay blocked across it.
        uint64_t generation = gGeneration;
        BlockedScope blocked(__func__);
        Deadline deadline(timeoutMs);
        deadline.wait(lock_, run->readers,
                      [&] { return !run->ring.empty() || run->stopped || generation != gGeneration; });
    }
    // Comes before the empty test: StopRun clears the ring as well, and a disabled channel would
    // otherwise be reported as a mere timeout.
    if (run->stopped)
        return RK_ERR_VI_UNEXIST;
    if (run->ring.empty())
        return RK_ERR_VI_BUF_EMPTY;
    RingEntry entry = run->ring.front();
    run->ring.pop_front();
    if (!entry.block)
        return entry.error;
    // The hold passes from the ring to the caller in one locked step, so the producer never sees
    // the block as free in between.
    entry.block->reserved = false;
    ++entry.block->refs;
    CallerTook(entry.block);
    ++gCounters.viFramesRead;
    *frame = entry.info;
    return RK_SUCCESS;
}

// The picture is found through its handle and not through the channel, so one taken before
// DisableChn can still be given back afterwards.
int32_t RK_MPI_VI_ReleaseChnFrame(int32_t pipe, int32_t chn, const VIDEO_FRAME_INFO_S* frame) {
    RKMPI_ENTER(frame, frame ? sizeof *frame : 0);
    if (!ValidPipe(pipe))
        return RK_ERR_VI_INVALID_PIPEID;
    if (!ValidChn(chn))
        return RK_ERR_VI_INVALID_CHNID;
    if (!frame)
        return RK_ERR_VI_NULL_PTR;
    Block* block = FindBlock(frame->mbBlk);
    // Refuses handles that are unknown, belong to another kind of block or have no holder left,
    // and counts them in badReleases.
    if (!block || block->kind != Block::Kind::ViFrame || block->refs <= 0) {
        ++gCounters.badReleases;
        return RK_ERR_VI_ILLEGAL_PARAM;
    }
    CallerGave(block);
    Unref(block);
    return RK_SUCCESS;
}

int32_t RK_MPI_VI_DisableChn(int32_t pipe, int32_t chn) {
    std::shared_ptr<ViRun> run;
    std::thread producer;
    {
        RKMPI_ENTER(nullptr, 0);
        if (!ValidPipe(pipe))
            return RK_ERR_VI_INVALID_PIPEID;
        if (!ValidChn(chn))
            return RK_ERR_VI_INVALID_CHNID;
        // Emptying the slot under the lock makes a second DisableChn return RK_ERR_VI_UNEXIST
        // instead of stopping the run twice.
        run = std::move(gChns[pipe][chn].run);
        if (!run)
            return RK_ERR_VI_UNEXIST;
        producer = StopRun(run);
    }
    // Joined outside the locked scope: the producer must take gMutex to see the stop, so joining
    // with it held would deadlock.
    if (producer.joinable())
        producer.join();
    std::lock_guard<std::mutex> lock(gMutex);
    FreeRunFrames(run);
    return RK_SUCCESS;
}

// Clears the pipe binding but keeps the attributes, so the device can be enabled again without
// setting them anew.
int32_t RK_MPI_VI_DisableDev(int32_t dev) {
    RKMPI_ENTER(&dev, sizeof dev);
    if (!ValidDev(dev))
        return RK_ERR_VI_INVALID_DEVID;
    if (!gDevs[dev].enabled)
        return RK_ERR_VI_DEV_UNEXIST;
    gDevs[dev].enabled = false;
    gDevs[dev].bind = VI_DEV_BIND_PIPE_S{};
    return RK_SUCCESS;
}

}  // extern "C"

namespace RkMpiTest {

// Builds a trial source to catch a bad script early, then throws it away; EnableChn makes the real
// one. A refused script leaves the current one in place.
bool SetVideoScript(const VideoScript& script) {
    if (script.source != VideoSource::Synthetic) {
        std::string error;
        uint32_t w = script.width ? script.width : 2, h = script.height ? script.height : 2;
        if (script.source == VideoSource::Nv12File && (script.width == 0 || script.height == 0)) {
            // Checked against the channel's size when it is enabled.
        } else if (!RkMpiStandin::MakeVideoSource(script, w, h, &error)) {
            fprintf(stderr, "rkmpi stand-in: video script refused: %s\n", error.c_str());
            return false;
        }
    }
    // Written as a negation so that NaN is refused along with zero and negative rates.
    if (!(script.framesPerSecond > 0)) {
        fprintf(stderr, "rkmpi stand-in: video script refused: rate %g\n", script.framesPerSecond);
        return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gScript = script;
    // The next enabling starts the new script at tick 0 instead of joining the old timeline.
    gScriptStart.reset();
    return true;
}

// Returns 0 for a negative tick, one that gave no picture, and one whose slot has been reused:
// once tick 65536 is stored, FramePts(0) gives 0.
uint64_t FramePts(int64_t n) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (n < 0)
        return 0;
    const auto& slot = gPtsByTick[size_t(n) % kPtsHistory];
    return slot.first == n ? slot.second : 0;
}

}  // namespace RkMpiTest
