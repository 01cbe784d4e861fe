// The stand-in's video encoder (RK_MPI_VENC_): channels with an input queue, a worker thread per channel and an output queue of access units.
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "StandinCore.h"
#include "VideoEncoders.h"

using namespace RkMpiStandin;

namespace {

// Pictures queued for the worker before SendFrame waits.
constexpr size_t kInputDepth = 2;
constexpr uint32_t kDefaultStreamBufs = 4;
constexpr char kDefaultPreset[] = "ultrafast";
// The stamp log's CPU line follows every this many units of a channel (its first included).
constexpr uint32_t kCpuLineEvery = 10;

struct InputPicture {
    Block* block = nullptr;   // the layer holds one reference until the picture is encoded
    VIDEO_FRAME_INFO_S info{};
    bool forceIdr = false;
    uint64_t index = 0;
};

struct OutputUnit {
    Block* block = nullptr;
    uint64_t pts = 0;
    bool idr = false;
    uint32_t seq = 0;
};

// One created channel. Guarded by gMutex except encoder, which only the worker uses.
struct VencChn {
    VENC_CHN_ATTR_S attr{};
    bool destroyed = false;
    bool receiving = false;
    int64_t recvLeft = -1;          // pictures still accepted (-1: no limit)
    bool idrPending = false;
    uint64_t taken = 0;
    uint32_t seq = 0;
    std::deque<InputPicture> input;
    std::deque<OutputUnit> output;
    std::vector<std::pair<uint32_t, uint64_t>> handedOut;  // with a stamp log: seq, when GetStream gave it
    uint32_t outputDepth = kDefaultStreamBufs;
    std::unique_ptr<VideoEncoder> encoder;
    std::thread worker;
    // The worker: a picture queued, room in the output, the channel destroyed.
    std::condition_variable workerWake;
    // SendFrame callers: room in the input, receiving stopped, the channel destroyed.
    std::condition_variable senders;
    // GetStream callers: a unit queued, the channel destroyed.
    std::condition_variable readers;
};

// The stamp log's file. A worker keeps the object while it writes outside gMutex, so a
// Reset or a new log never closes the descriptor under it.
class StampLog final {
public:
    explicit StampLog(int fd) : mFd(fd) {}
    ~StampLog() { ::close(mFd); }
    StampLog(const StampLog&) = delete;
    StampLog& operator=(const StampLog&) = delete;
    // Every calling thread's CPU inside the layer, "cpu NOW_US TID NS TID NS ...", so that a
    // process outside can take the stand-in's work out of its threads' figures.
    void addCpu() {
        std::string line = "cpu " + std::to_string(NowUs());
        for (const auto& [tid, ns] : LayerCpuByTid())
            line += " " + std::to_string(tid) + " " + std::to_string(ns);
        line += "\n";
        if (::write(mFd, line.data(), line.size()) != ssize_t(line.size()))
            fprintf(stderr, "rkmpi stand-in: the stamp log lost a line\n");
    }
    void addTaken(int32_t chn, const std::vector<std::pair<uint32_t, uint64_t>>& taken) {
        for (const auto& [seq, atUs] : taken) {
            char line[64];
            const int n = snprintf(line, sizeof line, "taken %d %u %llu\n", chn, seq, (unsigned long long)atUs);
            if (n > 0 && ::write(mFd, line, size_t(n)) != n)
                fprintf(stderr, "rkmpi stand-in: the stamp log lost a line\n");
        }
    }
    // One whole line a write (O_APPEND): lines from several channels never interleave.
    void add(int32_t chn, uint32_t seq, int64_t frame, uint64_t captureUs, uint64_t outputUs, uint64_t hash) {
        char line[128];
        const int n = snprintf(line, sizeof line, "%d %u %lld %llu %llu %016llx\n", chn, seq, (long long)frame,
                               (unsigned long long)captureUs, (unsigned long long)outputUs, (unsigned long long)hash);
        if (n > 0 && ::write(mFd, line, size_t(n)) != n)
            fprintf(stderr, "rkmpi stand-in: the stamp log lost a line\n");
    }

private:
    int mFd;
};

// Guarded by gMutex.
std::shared_ptr<VencChn> gChns[VENC_MAX_CHN_NUM];
std::shared_ptr<StampLog> gStampLog;
RkMpiTest::EncoderKind gKind = RkMpiTest::EncoderKind::Fake;
size_t gFakeUnitSize = 0;
std::string gPreset = kDefaultPreset;

bool ValidChn(int32_t chn) { return chn >= 0 && chn < VENC_MAX_CHN_NUM; }

// Drops the layer's reference on a queued picture (under gMutex).
void DropInput(InputPicture& picture) {
    // An external block's free callback runs here, under the lock: it must not call the layer.
    if (auto after = Unref(picture.block))
        after();
}

// The worker: takes pictures in order, encodes them without the lock, queues the units.
void Work(int32_t chnId, std::shared_ptr<VencChn> chn) {
    pthread_setname_np(pthread_self(), "rkmpi-venc");
    std::unique_lock<std::mutex> lock(gMutex);
    std::vector<uint8_t> unit;
    while (true) {
        chn->workerWake.wait(lock, [&] {
            return chn->destroyed || (!chn->input.empty() && chn->output.size() < chn->outputDepth);
        });
        if (chn->destroyed)
            return;
        InputPicture picture = chn->input.front();
        chn->input.pop_front();
        chn->senders.notify_all();  // room for a waiting sender
        VideoEncoder::Picture in;
        in.nv12 = picture.block->data;
        in.width = chn->attr.encAttr.picWidth;
        in.height = chn->attr.encAttr.picHeight;
        in.forceIdr = picture.forceIdr;
        in.index = picture.index;
        const std::shared_ptr<StampLog> stamps = gStampLog;
        lock.unlock();
        bool idr = false;
        bool ok = chn->encoder->encode(in, &unit, &idr);
        int64_t frame = -1;
        uint64_t hash = 0, captureUs = 0;
        if (stamps && ok) {
            // A caller that copies the picture into its own block sends a pts of its own:
            // the capture time is the video input's for the stamped picture, when it made it.
            frame = RkMpiTest::ReadFrameStamp(in.nv12, in.width, in.height);
            hash = RkMpiTest::UnitHash(unit.data(), unit.size());
            captureUs = frame >= 0 ? RkMpiTest::FramePts(frame) : 0;
            if (captureUs == 0)
                captureUs = picture.info.pts;
        }
        lock.lock();
        DropInput(picture);
        if (!ok) {
            fprintf(stderr, "rkmpi stand-in: encoding picture %llu failed\n", (unsigned long long)picture.index);
            continue;
        }
        if (unit.empty())
            continue;
        OutputUnit out;
        out.block = NewBlock(Block::Kind::Stream, unit.size());
        memcpy(out.block->data, unit.data(), unit.size());
        out.pts = picture.info.pts;
        out.idr = idr;
        out.seq = chn->seq++;
        ++gCounters.vencFramesEncoded;
        if (idr)
            ++gCounters.vencIdrs;
        if (chn->destroyed) {
            DeleteBlock(out.block);
            return;
        }
        const uint64_t outputUs = stamps ? NowUs() : 0;
        chn->output.push_back(out);
        chn->readers.notify_all();
        if (stamps) {
            std::vector<std::pair<uint32_t, uint64_t>> taken;
            taken.swap(chn->handedOut);
            lock.unlock();
            stamps->addTaken(chnId, taken);
            stamps->add(chnId, out.seq, frame, captureUs, outputUs, hash);
            if (out.seq % kCpuLineEvery == 0)
                stamps->addCpu();
            lock.lock();
        }
    }
}

// Ends a channel (under gMutex); its worker is handed back to be joined without the lock.
std::thread Destroy(const std::shared_ptr<VencChn>& chn) {
    chn->destroyed = true;
    chn->receiving = false;
    chn->workerWake.notify_all();
    chn->senders.notify_all();
    chn->readers.notify_all();
    return std::move(chn->worker);
}

// After the worker is joined (under gMutex): frees what the channel still queues.
void FreeQueues(const std::shared_ptr<VencChn>& chn) {
    for (auto& picture : chn->input)
        DropInput(picture);
    chn->input.clear();
    for (auto& out : chn->output)
        DeleteBlock(out.block);
    chn->output.clear();
    chn->encoder.reset();
}

}  // namespace

namespace RkMpiStandin {

void ResetEncoder(std::vector<std::thread>* stopped, std::vector<std::function<void()>>* afterJoin) {
    for (auto& chn : gChns) {
        if (!chn)
            continue;
        std::thread t = Destroy(chn);
        if (t.joinable())
            stopped->push_back(std::move(t));
        afterJoin->push_back([c = chn] { FreeQueues(c); });
        chn.reset();
    }
    gKind = RkMpiTest::EncoderKind::Fake;
    gFakeUnitSize = 0;
    gPreset = kDefaultPreset;
    gStampLog.reset();
}

}  // namespace RkMpiStandin

extern "C" {

int32_t RK_MPI_VENC_CreateChn(int32_t chn, const VENC_CHN_ATTR_S* attr) {
    RKMPI_ENTER(attr, attr ? sizeof *attr : 0);
    if (!ValidChn(chn))
        return RK_ERR_VENC_INVALID_CHNID;
    if (!attr)
        return RK_ERR_VENC_NULL_PTR;
    if (gChns[chn])
        return RK_ERR_VENC_EXIST;
    const VENC_ATTR_S& enc = attr->encAttr;
    if (enc.codecType != RK_VIDEO_ID_AVC || attr->rcAttr.rcMode != VENC_RC_MODE_H264CBR)
        return RK_ERR_VENC_NOT_SUPPORT;
    if (enc.picWidth == 0 || enc.picHeight == 0 || enc.picWidth % 2 || enc.picHeight % 2 ||
        (enc.profile != H264E_PROFILE_BASELINE && enc.profile != H264E_PROFILE_MAIN &&
         enc.profile != H264E_PROFILE_HIGH))
        return RK_ERR_VENC_ILLEGAL_PARAM;
    auto c = std::make_shared<VencChn>();
    c->attr = *attr;
    c->outputDepth = enc.streamBufCount > 0 ? enc.streamBufCount : kDefaultStreamBufs;
    if (gKind == RkMpiTest::EncoderKind::X264) {
        std::string error;
        c->encoder = MakeX264Encoder(*attr, gPreset, &error);
        if (!c->encoder) {
            fprintf(stderr, "rkmpi stand-in: VENC channel %d: %s\n", chn, error.c_str());
            return RkMpiTest::X264Available() ? RK_ERR_VENC_ILLEGAL_PARAM : RK_ERR_VENC_NOT_SUPPORT;
        }
    } else {
        c->encoder = MakeFakeEncoder(*attr, gFakeUnitSize);
    }
    c->worker = std::thread(Work, chn, c);
    gChns[chn] = c;
    return RK_SUCCESS;
}

int32_t RK_MPI_VENC_StartRecvFrame(int32_t chn, const VENC_RECV_PIC_PARAM_S* param) {
    RKMPI_ENTER(param, param ? sizeof *param : 0);
    if (!ValidChn(chn))
        return RK_ERR_VENC_INVALID_CHNID;
    if (!param)
        return RK_ERR_VENC_NULL_PTR;
    if (!gChns[chn])
        return RK_ERR_VENC_UNEXIST;
    gChns[chn]->receiving = true;
    gChns[chn]->recvLeft = param->recvPicNum < 0 ? -1 : param->recvPicNum;
    return RK_SUCCESS;
}

int32_t RK_MPI_VENC_StopRecvFrame(int32_t chn) {
    RKMPI_ENTER(&chn, sizeof chn);
    if (!ValidChn(chn))
        return RK_ERR_VENC_INVALID_CHNID;
    if (!gChns[chn])
        return RK_ERR_VENC_UNEXIST;
    gChns[chn]->receiving = false;
    gChns[chn]->senders.notify_all();
    return RK_SUCCESS;
}

int32_t RK_MPI_VENC_DestroyChn(int32_t chn) {
    std::shared_ptr<VencChn> c;
    std::thread worker;
    {
        RKMPI_ENTER(&chn, sizeof chn);
        if (!ValidChn(chn))
            return RK_ERR_VENC_INVALID_CHNID;
        c = std::move(gChns[chn]);
        if (!c)
            return RK_ERR_VENC_UNEXIST;
        worker = Destroy(c);
    }
    if (worker.joinable())
        worker.join();
    std::lock_guard<std::mutex> lock(gMutex);
    FreeQueues(c);
    return RK_SUCCESS;
}

int32_t RK_MPI_VENC_SendFrame(int32_t chn, const VIDEO_FRAME_INFO_S* frame, int32_t timeoutMs) {
    RKMPI_ENTER(frame, frame ? sizeof *frame : 0);
    if (!ValidChn(chn))
        return RK_ERR_VENC_INVALID_CHNID;
    if (!frame)
        return RK_ERR_VENC_NULL_PTR;
    std::shared_ptr<VencChn> c = gChns[chn];
    if (!c)
        return RK_ERR_VENC_UNEXIST;
    if (!c->receiving)
        return RK_ERR_VENC_NOTREADY;
    Block* block = FindBlock(frame->mbBlk);
    if (!block || block->refs <= 0)
        return RK_ERR_VENC_NULL_PTR;
    uint64_t needed = uint64_t(c->attr.encAttr.picWidth) * c->attr.encAttr.picHeight * 3 / 2;
    if (frame->width != c->attr.encAttr.picWidth || frame->height != c->attr.encAttr.picHeight ||
        block->size < needed)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    if (c->input.size() >= kInputDepth) {
        if (timeoutMs == 0)
            return RK_ERR_VENC_BUF_FULL;
        uint64_t generation = gGeneration;
        BlockedScope blocked(__func__);
        Deadline deadline(timeoutMs);
        deadline.wait(lock_, c->senders, [&] {
            return c->input.size() < kInputDepth || !c->receiving || c->destroyed || generation != gGeneration;
        });
    }
    if (c->destroyed)
        return RK_ERR_VENC_UNEXIST;
    if (!c->receiving)
        return RK_ERR_VENC_NOTREADY;
    if (c->input.size() >= kInputDepth)
        return RK_ERR_VENC_BUF_FULL;
    // The caller may have released the block while it waited.
    if (FindBlock(frame->mbBlk) != block || block->refs <= 0)
        return RK_ERR_VENC_NULL_PTR;
    InputPicture picture;
    picture.block = block;
    ++block->refs;
    picture.info = *frame;
    picture.forceIdr = c->idrPending;
    c->idrPending = false;
    picture.index = c->taken++;
    c->input.push_back(picture);
    if (c->recvLeft > 0 && --c->recvLeft == 0) {
        c->receiving = false;
        c->senders.notify_all();  // the count is used up, as if StopRecvFrame had been called
    }
    ++gCounters.vencFramesSent;
    c->workerWake.notify_all();
    return RK_SUCCESS;
}

int32_t RK_MPI_VENC_GetStream(int32_t chn, VENC_STREAM_S* stream, int32_t timeoutMs) {
    RKMPI_ENTER(&timeoutMs, sizeof timeoutMs);
    if (!ValidChn(chn))
        return RK_ERR_VENC_INVALID_CHNID;
    if (!stream || !stream->pack)
        return RK_ERR_VENC_NULL_PTR;
    if (stream->packCount == 0)
        return RK_ERR_VENC_ILLEGAL_PARAM;
    std::shared_ptr<VencChn> c = gChns[chn];
    if (!c)
        return RK_ERR_VENC_UNEXIST;
    if (c->output.empty()) {
        if (timeoutMs == 0)
            return RK_ERR_VENC_BUF_EMPTY;
        uint64_t generation = gGeneration;
        BlockedScope blocked(__func__);
        Deadline deadline(timeoutMs);
        deadline.wait(lock_, c->readers, [&] { return !c->output.empty() || c->destroyed || generation != gGeneration; });
    }
    if (c->destroyed)
        return RK_ERR_VENC_UNEXIST;
    if (c->output.empty())
        return RK_ERR_VENC_BUF_EMPTY;
    OutputUnit out = c->output.front();
    if (gStampLog)
        c->handedOut.emplace_back(out.seq, NowUs());  // written with the next unit's line
    c->output.pop_front();
    c->workerWake.notify_all();  // room for the worker
    out.block->refs = 1;
    CallerTook(out.block);
    VENC_PACK_S& pack = stream->pack[0];
    pack = VENC_PACK_S{};
    pack.mbBlk = out.block;
    pack.len = uint32_t(out.block->size);
    pack.pts = out.pts;
    pack.isIdr = out.idr;
    stream->packCount = 1;
    stream->seq = out.seq;
    return RK_SUCCESS;
}

int32_t RK_MPI_VENC_ReleaseStream(int32_t chn, VENC_STREAM_S* stream) {
    RKMPI_ENTER(nullptr, 0);
    if (!ValidChn(chn))
        return RK_ERR_VENC_INVALID_CHNID;
    if (!stream || !stream->pack)
        return RK_ERR_VENC_NULL_PTR;
    for (uint32_t i = 0; i < stream->packCount; ++i) {
        Block* block = FindBlock(stream->pack[i].mbBlk);
        if (!block || block->kind != Block::Kind::Stream || block->refs <= 0) {
            ++gCounters.badReleases;
            return RK_ERR_VENC_ILLEGAL_PARAM;
        }
        CallerGave(block);
        Unref(block);
    }
    return RK_SUCCESS;
}

int32_t RK_MPI_VENC_RequestIDR(int32_t chn, bool instant) {
    int32_t flag = instant;
    RKMPI_ENTER(&flag, sizeof flag);
    if (!ValidChn(chn))
        return RK_ERR_VENC_INVALID_CHNID;
    if (!gChns[chn])
        return RK_ERR_VENC_UNEXIST;
    gChns[chn]->idrPending = true;
    ++gCounters.vencIdrRequests;
    return RK_SUCCESS;
}

}  // extern "C"

namespace RkMpiTest {

void SetEncoder(EncoderKind kind) {
    std::lock_guard<std::mutex> lock(gMutex);
    gKind = kind;
}

void SetFakeUnitSize(size_t bytes) {
    std::lock_guard<std::mutex> lock(gMutex);
    gFakeUnitSize = bytes;
}

void SetX264Preset(const std::string& preset) {
    std::lock_guard<std::mutex> lock(gMutex);
    gPreset = preset.empty() ? kDefaultPreset : preset;
}

bool SetEncoderStampLog(const std::string& path) {
    std::shared_ptr<StampLog> log;
    if (!path.empty()) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            fprintf(stderr, "rkmpi stand-in: cannot open the stamp log %s\n", path.c_str());
            return false;
        }
        log = std::make_shared<StampLog>(fd);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gStampLog = std::move(log);
    return true;
}

uint64_t UnitHash(const uint8_t* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

}  // namespace RkMpiTest
