// Encoder channel and pool set-up, the copy of each frame into a pool block, and the extraction thread.
#include "H264Encoder.h"

#include "ErrorCode.h"
#include "FailureLogLimiter.h"
#include "LoggerTool.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {
// Feeds raw pictures to a hardware H.264 channel and hands the encoded units to a bound callback.
// Init brings up the platform, then the channel, then a pool of picture-sized blocks, using the
// values from SetEncodePars, which must therefore come first. Encode copies a picture into a pool
// block and sends it; the first such call starts the extraction thread, which polls the channel
// and calls the callback. The run flag and mThreadLock tie that thread to StopExtraction, and
// Uninit takes everything down in an order that keeps the channel alive while the thread uses it.
constexpr uint32_t kBufferEmpty = 0xA004800E;  // no unit within the time-out
constexpr int kMessageCapacity = 128;
}  // namespace

const char* GetStrRCMode(int mode)
{
    switch (mode) {
    case 0:
        return "CBR";
    case 1:
        return "VBR";
    case 2:
        return "AVBR";
    default:
        return "No-Define";
    }
}

int64_t get_monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast precedes the multiplication so that a 32-bit tv_sec cannot overflow. Nanoseconds
    // are cut, not rounded: 2 s and 1999 ns give 2000001.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t H264Encoder::BitRateFor(unsigned width, unsigned height)
{
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and match the first
    // row.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    // The first row that fits wins, so the rows must stay in ascending order of maxPixels. A
    // picture above the last limit gets the last row's rate.
    for (const BitRateRow& row : kBitRates) {
        if (pixels <= row.maxPixels)
            return row.bitRate;
    }
    return kBitRates[std::size(kBitRates) - 1].bitRate;
}

H264Encoder::H264Encoder() : mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("H264Encoder");
}

H264Encoder::~H264Encoder()
{
    // Both ways join the thread, because destroying a joinable std::thread terminates the process.
    if (mInitialised.load())
        Uninit();
    else
        StopExtraction();
}

void H264Encoder::SetEncodePars(unsigned width, unsigned height, unsigned fps)
{
    mLogger->SetLogMessage("Set Encoder Resolution: Width %d Height %d FPS %d", width, height, fps);
    // All three values are taken or none: a single zero keeps the previous set. A change after
    // Init does not reach the existing channel or pool.
    if (width != 0 && height != 0 && fps != 0) {
        mWidth = width;
        mHeight = height;
        mFps = fps;
    } else {
        mLogger->SetLogMessage("The Encoder Resolution is not Invalid");
    }
}

bool H264Encoder::Init()
{
    const int ret = RK_MPI_SYS_Init();
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("Fail to RK_MPI_SYS_Init because %s", GetSYSErrorMessage(ret));
        RK_MPI_SYS_Exit();
        return false;
    }
    if (!InitH264Params())
        return false;
    mLogger->SetLogMessage("H.264 Parameter is Initial Finished");
    if (!InitMBPool()) {
        mLogger->SetLogMessage("Initial it not Finished");
        return false;
    }
    mLogger->SetLogMessage("MB Pool is Initial Finished");
    // Set only once channel and pool both exist. While it is set, another Init is refused by
    // InitH264Params.
    mInitialised = true;
    return true;
}

bool H264Encoder::InitH264Params()
{
    if (mInitialised.load()) {
        mLogger->SetLogMessage("The H.264 parameters have been configured");
        return false;
    }
    mLogger->SetLogMessage("Init H264 Params");
    VENC_CHN_ATTR_S attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.encAttr.codecType = RK_VIDEO_ID_AVC;
    // Exactly 30 fps selects Main; 25 or 60 select High.
    attributes.encAttr.profile = mFps == 30 ? kProfileMain : kProfileHigh;
    attributes.encAttr.picWidth = mWidth;
    attributes.encAttr.picHeight = mHeight;
    // The virtual size is the row and column stride; equal to the picture size, it means no
    // padding. Encode describes its frames the same way.
    attributes.encAttr.virWidth = mWidth;
    attributes.encAttr.virHeight = mHeight;
    attributes.encAttr.streamBufCount = kStreamBufferCount;
    attributes.encAttr.h264.level = kH264Level;
    attributes.rcAttr.rcMode = VENC_RC_MODE_H264CBR;
    attributes.rcAttr.h264Cbr.gop = kGop;
    // Source and target rates are the same constant, so no frame rate conversion is asked for.
    // mFps plays no part in the rate control set here.
    attributes.rcAttr.h264Cbr.srcFrameRateNum = kRateControlFps;
    attributes.rcAttr.h264Cbr.srcFrameRateDen = 1;
    attributes.rcAttr.h264Cbr.dstFrameRateNum = kRateControlFps;
    attributes.rcAttr.h264Cbr.dstFrameRateDen = 1;
    attributes.rcAttr.h264Cbr.bitRate = BitRateFor(mWidth, mHeight);
    int ret = RK_MPI_VENC_CreateChn(mChannel, &attributes);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_CreateChn Failed! ret=0x%x because %s", static_cast<unsigned>(ret),
                               GetVENCErrorMessage(ret));
        return false;
    }
    VENC_RECV_PIC_PARAM_S receive;
    memset(&receive, 0, sizeof(receive));
    // -1 sets no limit on the number of pictures received.
    receive.recvPicNum = -1;
    ret = RK_MPI_VENC_StartRecvFrame(mChannel, &receive);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_StartRecvFrame Failed! ret=0x%08X because %s",
                               static_cast<unsigned>(ret), GetVENCErrorMessage(ret));
        return false;
    }
    mLogger->SetLogMessage("H.264 Encoder Parameter Successfully");
    return true;
}

// The blocks are sized for the set picture size, so every size the channel takes fits.
bool H264Encoder::InitMBPool()
{
    // Zero stands for "no pool" throughout, so an existing pool is kept and counts as success.
    if (mPool.load() != 0)
        return true;
    PIC_BUF_ATTR_S picture;
    memset(&picture, 0, sizeof(picture));
    picture.width = mWidth;
    picture.height = mHeight;
    picture.pixelFormat = RK_FMT_YUV420SP;
    picture.compressMode = RK_COMPRESS_MODE_NONE;
    MB_PIC_CAL_S size;
    memset(&size, 0, sizeof(size));
    // The platform works out the size, including its alignment: 1920 x 1080 in this format needs
    // at least 3110400 bytes (1.5 per pixel).
    const int ret = RK_MPI_CAL_COMM_GetPicBufferSize(&picture, &size);
    if (ret != RK_SUCCESS || size.mbSize == 0) {
        mLogger->SetLogMessage("Create pool failed\n");
        return false;
    }
    MB_POOL_CONFIG_S config;
    memset(&config, 0, sizeof(config));
    config.blockSize = size.mbSize;
    config.blockCount = kPoolBlocks;
    config.preAllocate = true;
    const MB_POOL pool = RK_MPI_MB_CreatePool(&config);
    if (pool == MB_INVALID_POOLID) {
        mLogger->SetLogMessage("Create pool failed\n");
        return false;
    }
    // Stored before mPool, because Encode takes a non-zero mPool as the sign that the block size
    // is ready.
    mBlockSize = size.mbSize;
    mPool = pool;
    return true;
}

int H264Encoder::DestroyMBPool()
{
    // The exchange lets only one caller get the pool id; a repeated call sees 0 and returns
    // success without destroying anything twice.
    const MB_POOL pool = mPool.exchange(0);
    if (pool == 0)
        return RK_SUCCESS;
    mLogger->SetLogMessage("Destroy the MB Pool");
    return RK_MPI_MB_DestroyPool(pool);
}

// The pixels are copied, so the encoder never refers to the caller's block. width and height
// double as strides, so the source rows must be tightly packed.
bool H264Encoder::Encode(rkVIDEO_FRAME_INFO_S frame, unsigned width, unsigned height)
{
    const MB_POOL pool = mPool.load();
    if (!frame.mbBlk || pool == 0) {
        mLogger->SetLogMessage("The Input MB is nullptr or MB Pool didn't initialize\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mThreadLock);
        if (!mThread.joinable()) {
            // Set before the thread is created, or its loop could read false and end at once.
            mRun = true;
            mThread = std::thread(&H264Encoder::ExtraceEncodedFrame, this);
        }
    }
    MB_BLK block = RK_MPI_MB_GetMB(pool, mBlockSize, true);
    void* target = block ? RK_MPI_MB_Handle2VirAddr(block) : nullptr;
    if (!target) {
        mLogger->SetLogMessage("The BM Pool didn't have more space");
        if (block)
            RK_MPI_MB_ReleaseMB(block);
        return false;
    }
    // From here on every way out gives the block back, or the pool runs dry.
    const void* source = RK_MPI_MB_Handle2VirAddr(frame.mbBlk);
    if (!source) {
        mLogger->SetLogMessage("nullptr Input");
        RK_MPI_MB_ReleaseMB(block);
        return false;
    }
    const uint64_t sourceSize = RK_MPI_MB_GetSize(frame.mbBlk);
    // A block holds mBlockSize bytes; equal size passes, one byte more would write past its end.
    if (sourceSize > mBlockSize) {
        char message[kMessageCapacity];
        snprintf(message, sizeof(message), "Target Size %d Source Size %d", static_cast<int>(mBlockSize),
                 static_cast<int>(sourceSize));
        mLogger->SetLogMessage("%s", message);
        RK_MPI_MB_ReleaseMB(block);
        return false;
    }
    memcpy(target, source, sourceSize);
    rkVIDEO_FRAME_INFO_S descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    descriptor.mbBlk = block;
    descriptor.width = width;
    descriptor.height = height;
    descriptor.virWidth = width;
    descriptor.virHeight = height;
    // The copy went through the CPU cache; it must be written back before the hardware reads the
    // block.
    RK_MPI_SYS_MmzFlushCache(block, false);
    // The time-out of -1 waits until the channel takes the frame, so Encode can block its caller.
    const int ret = RK_MPI_VENC_SendFrame(mChannel, &descriptor, -1);
    // Released before the result is checked, so a failed send gives its block back as well.
    RK_MPI_MB_ReleaseMB(block);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_SendFrame Failed! ret=0x%08X because %s", static_cast<unsigned>(ret),
                               GetVENCErrorMessage(ret));
        return false;
    }
    return true;
}

bool H264Encoder::RequestKeyFrame()
{
    mLogger->SetLogMessage("Request a Key Frame");
    const int ret = RK_MPI_VENC_RequestIDR(mChannel, false);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VENC_RequestIDR Failed! ret=0x%08X because %s", static_cast<unsigned>(ret),
                               GetVENCErrorMessage(ret));
        return false;
    }
    return true;
}

void H264Encoder::StopExtraction()
{
    // The lock is held during the join, so the callback must call neither Encode nor Uninit: both
    // need this lock, and the join waits for the callback to return.
    std::lock_guard<std::mutex> lock(mThreadLock);
    if (mThread.joinable()) {
        mRun = false;
        mThread.join();
    }
}

void H264Encoder::Uninit()
{
    mLogger->SetLogMessage("Start Uninit");
    // Input stops first, then the thread is joined because it still uses the channel, then the
    // channel goes, and the pool its frames came from goes last. A failed step is logged and the
    // rest still runs.
    int ret = RK_MPI_VENC_StopRecvFrame(mChannel);
    if (ret != RK_SUCCESS)
        mLogger->SetLogMessage("RK_MPI_VENC_StopRecvFrame Failed! ret=%d because %s", ret, GetVENCErrorMessage(ret));
    StopExtraction();
    ret = RK_MPI_VENC_DestroyChn(mChannel);
    if (ret != RK_SUCCESS)
        mLogger->SetLogMessage("RK_MPI_VENC_DestroyChn Failed! ret = 0x%x because %s", static_cast<unsigned>(ret),
                               GetVENCErrorMessage(ret));
    DestroyMBPool();
    mInitialised = false;
    mLogger->SetLogMessage("Uninit Over");
}

void H264Encoder::BindCallback(EncodedCallback callback)
{
    mCallback.Set(std::move(callback));
}

void H264Encoder::ExtraceEncodedFrame()
{
    mLogger->SetLogMessage("ExtraceEncodedFrame Beginning");
    FailureLogLimiter failures;
    // Repeated failures pause 1, 2, 4, 8, 16, 32, 64 and then 100 ms each time.
    RetryBackOff backOff;
    while (mRun.load()) {
        VENC_PACK_S pack;
        memset(&pack, 0, sizeof(pack));
        VENC_STREAM_S stream;
        memset(&stream, 0, sizeof(stream));
        // pack is the only slot offered, so each call fetches at most one unit, and its block and
        // length are read from there.
        stream.pack = &pack;
        stream.packCount = 1;
        const int ret = RK_MPI_VENC_GetStream(mChannel, &stream, kStreamTimeoutMillis);
        if (ret == RK_SUCCESS) {
            failures.OnSuccess();
            backOff.Reset();
            auto* data = static_cast<unsigned char*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk));
            // The data belongs to the stream until the release below, so the callback must copy
            // whatever it wants to keep. The reference held here keeps the function alive if
            // BindCallback replaces it meanwhile.
            if (const auto callback = mCallback.Get())
                (*callback)(data, pack.len);
            else
                mLogger->SetLogMessage("The Binding Function is nullptr");
            // Done without a callback too: an unreleased unit would keep its stream buffer, and
            // the channel has only kStreamBufferCount of them.
            RK_MPI_VENC_ReleaseStream(mChannel, &stream);
            continue;
        }
        // An empty poll counts as neither failure nor success: it leaves the back-off and the log
        // run as they are, and goes back to check mRun.
        if (static_cast<uint32_t>(ret) == kBufferEmpty)
            continue;  // nothing within the time-out: the usual case between pictures
        int suppressed = 0;
        if (failures.OnFailure(suppressed))
            mLogger->SetLogMessage("RK_MPI_VENC_GetStream failed: 0x%x because %s", static_cast<unsigned>(ret),
                                   GetVENCErrorMessage(ret));
        // A failure that answers at once (channel stopped) must not spin a core; the pause
        // is at most 100 ms, so Uninit's join still returns promptly.
        std::this_thread::sleep_for(backOff.Next());
    }
    mLogger->SetLogMessage("ExtraceEncodedFrame End");
}
