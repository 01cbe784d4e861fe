// The media framework calls the engines use (RK_MPI_ prefix), implemented by our PC stand-in: records, constants, codes.
#pragma once

// What a device build swaps: this header and libtsl_rkmpi. The calls, the values the
// engines pass and the results they rely on are the framework's; record and field names
// are ours, so a device build puts a thin adapter between these records and the vendor's
// (only rkVIDEO_FRAME_INFO_S keeps the vendor's name).
//
// Every call is thread-safe. Every call answers 0 or one of the RK_ERR_* codes below;
// a code is a uint32 in the tables and an int32 as a result (so every failure is < 0).
// A blocking call takes a time-out in milliseconds: -1 waits without limit, 0 polls.
// A caller blocked without limit is woken with an error when the object it waits on is
// disabled, stopped or destroyed.

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Memory blocks --------------------------------------------------------------------

// A memory block handle. Blocks are reference counted: whoever takes a block (GetMB,
// CreateMB) holds one reference and gives it back with RK_MPI_MB_ReleaseMB; a frame sent
// to the encoder holds one more until the encoder is done with it.
typedef void* MB_BLK;
// A pool id: never 0 for a live pool; RK_MPI_MB_CreatePool answers MB_INVALID_POOLID.
typedef int32_t MB_POOL;
#define MB_INVALID_POOLID (-1)

typedef struct {
    uint64_t blockSize;     // bytes of each block
    uint32_t blockCount;    // blocks in the pool
    bool preAllocate;       // allocate every block now (the stand-in always does)
    int32_t allocType;      // 0
    int32_t cacheMode;      // 0
} MB_POOL_CONFIG_S;

// Memory that the caller owns, wrapped as a block without a copy (RK_MPI_SYS_CreateMB).
// When the last reference goes, freeCb(freeArg) is called if set; the bytes are never
// freed by the framework.
typedef struct {
    void* virAddr;
    uint64_t size;
    void (*freeCb)(void* arg);
    void* freeArg;
} MB_EXT_CONFIG_S;

// ---- Pictures ------------------------------------------------------------------------

#define RK_FMT_YUV420SP 0          // NV12: luma plane, then interleaved Cb/Cr at half size
#define RK_COMPRESS_MODE_NONE 0

typedef struct {
    uint32_t width;
    uint32_t height;
    int32_t pixelFormat;           // RK_FMT_YUV420SP
    int32_t compressMode;          // RK_COMPRESS_MODE_NONE
} PIC_BUF_ATTR_S;

typedef struct {
    uint32_t mbSize;               // bytes one picture needs (w*h*3/2 for NV12)
    uint32_t virWidth;             // row stride of the luma plane
    uint32_t virHeight;
} MB_PIC_CAL_S;

// One picture. Passed by value; the picture itself is in mbBlk.
typedef struct rkVIDEO_FRAME_INFO_S {
    MB_BLK mbBlk;
    uint32_t width;
    uint32_t height;
    uint32_t virWidth;
    uint32_t virHeight;
    int32_t pixelFormat;
    int32_t compressMode;
    uint64_t pts;                  // microseconds of CLOCK_MONOTONIC when the picture was taken
    uint32_t timeRef;              // the input's running picture number
} VIDEO_FRAME_INFO_S;

// ---- Video input ---------------------------------------------------------------------

#define VI_MAX_DEV_NUM 8
#define VI_MAX_PIPE_NUM 8
#define VI_MAX_CHN_NUM 4
#define VI_MAX_BIND_PIPE 8
#define VI_V4L2_MEMORY_TYPE_MMAP 1

typedef struct {
    int32_t interfaceMode;         // 0
    int32_t workMode;              // 0
    uint32_t maxWidth;             // 0 = any
    uint32_t maxHeight;
} VI_DEV_ATTR_S;

typedef struct {
    uint32_t pipeCount;
    int32_t pipeIds[VI_MAX_BIND_PIPE];
} VI_DEV_BIND_PIPE_S;

typedef struct {
    uint32_t bufCount;             // 2
    int32_t memoryType;            // VI_V4L2_MEMORY_TYPE_MMAP
    char entityName[32];           // "/dev/video0"; the stand-in reads its scripted source instead
    bool noUseLibV4l2;             // true
} VI_ISP_OPT_S;

typedef struct {
    int32_t srcFrameRate;          // 0 = no frame-rate control
    int32_t dstFrameRate;
} FRAME_RATE_CTRL_S;

typedef struct {
    uint32_t width;
    uint32_t height;
    int32_t pixelFormat;           // RK_FMT_YUV420SP only
    int32_t compressMode;          // RK_COMPRESS_MODE_NONE only
    uint32_t depth;                // frames the channel keeps for the caller (2)
    VI_ISP_OPT_S ispOpt;
    bool mirror;
    bool flip;
    FRAME_RATE_CTRL_S frameRate;
} VI_CHN_ATTR_S;

// ---- Video encoder -------------------------------------------------------------------

#define VENC_MAX_CHN_NUM 16
#define RK_VIDEO_ID_AVC 8
#define H264E_PROFILE_BASELINE 66
#define H264E_PROFILE_MAIN 77
#define H264E_PROFILE_HIGH 100
#define VENC_RC_MODE_H264CBR 1

typedef struct {
    uint32_t level;                // 4 from the engine; the stand-in lets the encoder choose
} VENC_ATTR_H264_S;

typedef struct {
    int32_t codecType;             // RK_VIDEO_ID_AVC
    uint32_t profile;              // H264E_PROFILE_*
    uint32_t picWidth;
    uint32_t picHeight;
    uint32_t virWidth;
    uint32_t virHeight;
    uint32_t streamBufCount;       // encoded pictures kept for GetStream before the encoder waits
    VENC_ATTR_H264_S h264;
    int32_t pixelFormat;           // 0 = RK_FMT_YUV420SP
    uint32_t bufSize;              // 0
    int32_t mirror;                // 0
    uint32_t maxPicSize;           // 0
} VENC_ATTR_S;

typedef struct {
    uint32_t gop;                  // pictures from one IDR to the next
    uint32_t srcFrameRateNum;
    uint32_t srcFrameRateDen;
    uint32_t dstFrameRateNum;
    uint32_t dstFrameRateDen;
    // Unit: bits per second. The engine's values (96,000 at 30 fps, 18,000,000 at 60 fps)
    // go in unchanged; the x264 encoder runs CBR at this rate.
    uint32_t bitRate;
} VENC_H264_CBR_S;

typedef struct {
    int32_t rcMode;                // VENC_RC_MODE_H264CBR
    VENC_H264_CBR_S h264Cbr;
} VENC_RC_ATTR_S;

typedef struct {
    int32_t gopMode;               // 0
    int32_t ipQpDelta;             // 0
} VENC_GOP_ATTR_S;

typedef struct {
    VENC_ATTR_S encAttr;
    VENC_RC_ATTR_S rcAttr;
    VENC_GOP_ATTR_S gopAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    int32_t recvPicNum;            // -1 = no limit, else pictures accepted before it stops
} VENC_RECV_PIC_PARAM_S;

// One pack is one encoded access unit in Annex B form; an IDR unit starts with SPS and PPS.
typedef struct {
    MB_BLK mbBlk;                  // the unit's bytes: RK_MPI_MB_Handle2VirAddr(mbBlk)
    uint32_t len;                  // bytes of the unit
    uint32_t offset;               // 0
    uint64_t pts;                  // the input picture's pts
    bool isIdr;
} VENC_PACK_S;

typedef struct {
    VENC_PACK_S* pack;             // the caller's array of packCount records
    uint32_t packCount;            // in: room; out: packs filled (1)
    uint32_t seq;                  // running number of the unit on the channel
} VENC_STREAM_S;

// ---- Sound ---------------------------------------------------------------------------

#define AI_MAX_DEV_NUM 2
#define AO_MAX_DEV_NUM 1
#define AIO_MAX_CHN_NUM 2
#define AUDIO_BIT_WIDTH_16 1
#define AUDIO_SOUND_MODE_MONO 0
#define AUDIO_SOUND_MODE_STEREO 1
#define AIO_VQE_CONFIG_MODE_FILE 2
#define AIO_CARD_NAME_LEN 64
#define AIO_VQE_FILE_LEN 256

typedef struct {
    uint32_t channels;             // channels the card is opened with
    uint32_t sampleRate;
    int32_t bitWidth;              // AUDIO_BIT_WIDTH_16
} AIO_SOUND_CARD_S;

// Public attributes of a sound input or output device.
typedef struct {
    AIO_SOUND_CARD_S soundCard;
    uint32_t sampleRate;           // of the frames exchanged with the caller
    int32_t bitWidth;              // AUDIO_BIT_WIDTH_16 only
    int32_t soundMode;             // AUDIO_SOUND_MODE_MONO or _STEREO
    uint32_t frameCount;           // frames buffered by the device
    uint32_t samplesPerFrame;      // samples (per channel) in one frame
    uint32_t chnCount;             // channels of the device the caller may enable
    char cardName[AIO_CARD_NAME_LEN];  // ALSA name, e.g. "default:CARD=UAC1Gadget"
} AIO_ATTR_S;

typedef struct {
    uint32_t usrFrmDepth;          // captured frames kept for GetFrame; older ones are dropped
    int32_t reserved;
} AI_CHN_PARAM_S;

typedef struct {
    int32_t mode;                  // 0
    int32_t reserved;
} AO_CHN_PARAM_S;

typedef struct {
    int32_t cfgMode;               // AIO_VQE_CONFIG_MODE_FILE
    char cfgFile[AIO_VQE_FILE_LEN];
} AO_VQE_CONFIG_S;

// One frame of sound. For AI the device fills it; for AO the caller does, with mbBlk
// over its own bytes (RK_MPI_SYS_CreateMB).
typedef struct {
    MB_BLK mbBlk;
    uint32_t len;                  // bytes
    int32_t bitWidth;
    int32_t soundMode;
    uint64_t timeStamp;            // microseconds of CLOCK_MONOTONIC at the frame's end (AI)
    uint32_t seq;
    uint32_t sampleRate;
} AUDIO_FRAME_S;

// The echo-cancellation reference frame; the stand-in has none and ignores it.
typedef struct {
    AUDIO_FRAME_S refFrame;
    bool valid;
} AEC_FRAME_S;

// ---- Result codes --------------------------------------------------------------------

#define RK_SUCCESS 0
// Video input
#define RK_ERR_VI_INVALID_DEVID ((int32_t)0xA0088001)
#define RK_ERR_VI_INVALID_CHNID ((int32_t)0xA0088002)
#define RK_ERR_VI_ILLEGAL_PARAM ((int32_t)0xA0088003)
#define RK_ERR_VI_EXIST ((int32_t)0xA0088004)          // channel already enabled
#define RK_ERR_VI_UNEXIST ((int32_t)0xA0088005)        // channel not enabled (also: woken by DisableChn)
#define RK_ERR_VI_NULL_PTR ((int32_t)0xA0088006)
#define RK_ERR_VI_NOT_CONFIG ((int32_t)0xA0088007)
#define RK_ERR_VI_NOT_SUPPORT ((int32_t)0xA0088008)
#define RK_ERR_VI_NOT_PERM ((int32_t)0xA0088009)
#define RK_ERR_VI_INVALID_PIPEID ((int32_t)0xA008800A)
#define RK_ERR_VI_NOMEM ((int32_t)0xA008800C)
#define RK_ERR_VI_BUF_EMPTY ((int32_t)0xA008800E)      // no frame within the time-out
#define RK_ERR_VI_BUF_FULL ((int32_t)0xA008800F)
#define RK_ERR_VI_NOTREADY ((int32_t)0xA0088010)
#define RK_ERR_VI_BUSY ((int32_t)0xA0088012)
#define RK_ERR_VI_DEV_EXIST ((int32_t)0xA0088014)      // device already enabled
#define RK_ERR_VI_DEV_UNEXIST ((int32_t)0xA0088015)    // device not enabled
#define RK_ERR_VI_PIPE_EXIST ((int32_t)0xA0088016)
#define RK_ERR_VI_PIPE_UNEXIST ((int32_t)0xA0088017)
// Video encoder
#define RK_ERR_VENC_INVALID_CHNID ((int32_t)0xA0048002)
#define RK_ERR_VENC_ILLEGAL_PARAM ((int32_t)0xA0048003)
#define RK_ERR_VENC_EXIST ((int32_t)0xA0048004)        // channel already created
#define RK_ERR_VENC_UNEXIST ((int32_t)0xA0048005)      // no such channel (also: woken by DestroyChn)
#define RK_ERR_VENC_NULL_PTR ((int32_t)0xA0048006)
#define RK_ERR_VENC_NOT_CONFIG ((int32_t)0xA0048007)
#define RK_ERR_VENC_NOT_SUPPORT ((int32_t)0xA0048008)
#define RK_ERR_VENC_NOT_PERM ((int32_t)0xA0048009)
#define RK_ERR_VENC_NOMEM ((int32_t)0xA004800C)
#define RK_ERR_VENC_NOBUF ((int32_t)0xA004800D)
#define RK_ERR_VENC_BUF_EMPTY ((int32_t)0xA004800E)    // no unit within the time-out
#define RK_ERR_VENC_BUF_FULL ((int32_t)0xA004800F)     // SendFrame: input full within the time-out
#define RK_ERR_VENC_NOTREADY ((int32_t)0xA0048010)     // not receiving (also: woken by StopRecvFrame)
#define RK_ERR_VENC_BUSY ((int32_t)0xA0048012)
// Sound input
#define RK_ERR_AI_INVALID_DEVID ((int32_t)0xA00A8001)
#define RK_ERR_AI_INVALID_CHNID ((int32_t)0xA00A8002)
#define RK_ERR_AI_ILLEGAL_PARAM ((int32_t)0xA00A8003)
#define RK_ERR_AI_NOT_ENABLED ((int32_t)0xA00A8005)    // device or channel not enabled (also: woken by Disable)
#define RK_ERR_AI_NULL_PTR ((int32_t)0xA00A8006)
#define RK_ERR_AI_NOT_CONFIG ((int32_t)0xA00A8007)
#define RK_ERR_AI_NOT_SUPPORT ((int32_t)0xA00A8008)
#define RK_ERR_AI_NOT_PERM ((int32_t)0xA00A8009)
#define RK_ERR_AI_NOMEM ((int32_t)0xA00A800C)
#define RK_ERR_AI_NOBUF ((int32_t)0xA00A800D)          // every frame is held by the caller
#define RK_ERR_AI_BUF_EMPTY ((int32_t)0xA00A800E)      // no frame within the time-out
#define RK_ERR_AI_BUF_FULL ((int32_t)0xA00A800F)
#define RK_ERR_AI_NOTREADY ((int32_t)0xA00A8010)       // the card cannot be opened
#define RK_ERR_AI_BUSY ((int32_t)0xA00A8012)           // attributes changed while enabled
#define RK_ERR_AI_VQE_ERR ((int32_t)0xA00A8041)
// Sound output
#define RK_ERR_AO_INVALID_DEVID ((int32_t)0xA00B8001)
#define RK_ERR_AO_INVALID_CHNID ((int32_t)0xA00B8002)
#define RK_ERR_AO_ILLEGAL_PARAM ((int32_t)0xA00B8003)
#define RK_ERR_AO_NOT_ENABLED ((int32_t)0xA00B8005)    // device or channel not enabled (also: woken by Disable)
#define RK_ERR_AO_NULL_PTR ((int32_t)0xA00B8006)
#define RK_ERR_AO_NOT_CONFIG ((int32_t)0xA00B8007)
#define RK_ERR_AO_NOT_SUPPORT ((int32_t)0xA00B8008)
#define RK_ERR_AO_NOT_PERM ((int32_t)0xA00B8009)
#define RK_ERR_AO_NOMEM ((int32_t)0xA00B800C)
#define RK_ERR_AO_NOBUF ((int32_t)0xA00B800D)
#define RK_ERR_AO_BUF_EMPTY ((int32_t)0xA00B800E)
#define RK_ERR_AO_BUF_FULL ((int32_t)0xA00B800F)       // SendFrame: no room within the time-out
#define RK_ERR_AO_NOTREADY ((int32_t)0xA00B8010)       // the card cannot be opened
#define RK_ERR_AO_BUSY ((int32_t)0xA00B8012)           // attributes changed while enabled
#define RK_ERR_AO_VQE_ERR ((int32_t)0xA00B8041)
// System and memory blocks
#define RK_ERR_SYS_ILLEGAL_PARAM ((int32_t)0xA0028003)
#define RK_ERR_SYS_NULL_PTR ((int32_t)0xA0028006)
#define RK_ERR_SYS_NOT_SUPPORT ((int32_t)0xA0028008)
#define RK_ERR_SYS_NOT_PERM ((int32_t)0xA0028009)     // a block released more often than taken
#define RK_ERR_SYS_NOMEM ((int32_t)0xA002800C)
#define RK_ERR_SYS_NOTREADY ((int32_t)0xA0028010)
#define RK_ERR_SYS_BUSY ((int32_t)0xA0028012)

// ---- System --------------------------------------------------------------------------

// Idempotent: every engine calls it; the first call also reads the control folder
// (RKMPI_STANDIN_CONTROL) when one is set.
int32_t RK_MPI_SYS_Init(void);
// Leaves every live device, channel and pool as it is (another engine may still use them).
int32_t RK_MPI_SYS_Exit(void);
// Microseconds of CLOCK_MONOTONIC.
int32_t RK_MPI_SYS_GetCurPTS(uint64_t* pts);
int32_t RK_MPI_SYS_MmzFlushCache(MB_BLK blk, bool readOnly);
// Wraps the caller's memory without copying; the caller holds the one reference.
int32_t RK_MPI_SYS_CreateMB(MB_BLK* blk, const MB_EXT_CONFIG_S* config);

// ---- Memory blocks ------------------------------------------------------------------

void* RK_MPI_MB_Handle2VirAddr(MB_BLK blk);     // nullptr for no or a dead block
uint64_t RK_MPI_MB_GetSize(MB_BLK blk);          // 0 for no or a dead block
MB_POOL RK_MPI_MB_CreatePool(const MB_POOL_CONFIG_S* config);
// A free block of at most the pool's block size (nullptr when size is larger, the pool
// is gone or, without block, none is free). With block it waits for a free one, and is
// woken with nullptr by DestroyPool.
MB_BLK RK_MPI_MB_GetMB(MB_POOL pool, uint64_t size, bool block);
int32_t RK_MPI_MB_ReleaseMB(MB_BLK blk);
// Blocks still held stay valid until their last reference goes.
int32_t RK_MPI_MB_DestroyPool(MB_POOL pool);

int32_t RK_MPI_CAL_COMM_GetPicBufferSize(const PIC_BUF_ATTR_S* attr, MB_PIC_CAL_S* out);

// ---- Video input ---------------------------------------------------------------------

int32_t RK_MPI_VI_GetDevAttr(int32_t dev, VI_DEV_ATTR_S* attr);        // NOT_CONFIG until set
int32_t RK_MPI_VI_SetDevAttr(int32_t dev, const VI_DEV_ATTR_S* attr);
int32_t RK_MPI_VI_GetDevIsEnable(int32_t dev);                          // 0 when enabled
int32_t RK_MPI_VI_EnableDev(int32_t dev);
int32_t RK_MPI_VI_SetDevBindPipe(int32_t dev, const VI_DEV_BIND_PIPE_S* bind);
int32_t RK_MPI_VI_SetChnAttr(int32_t pipe, int32_t chn, const VI_CHN_ATTR_S* attr);
// Starts the channel's producer: frames of the scripted source at the scripted rate,
// kept in a ring of attr.depth frames (the oldest dropped when the caller is late).
int32_t RK_MPI_VI_EnableChn(int32_t pipe, int32_t chn);
// The oldest frame in the ring. Its block holds exactly width*height*3/2 bytes.
int32_t RK_MPI_VI_GetChnFrame(int32_t pipe, int32_t chn, VIDEO_FRAME_INFO_S* frame, int32_t timeoutMs);
int32_t RK_MPI_VI_ReleaseChnFrame(int32_t pipe, int32_t chn, const VIDEO_FRAME_INFO_S* frame);
int32_t RK_MPI_VI_DisableChn(int32_t pipe, int32_t chn);                 // harmless when not enabled
int32_t RK_MPI_VI_DisableDev(int32_t dev);                                // harmless when not enabled

// ---- Video encoder -------------------------------------------------------------------

int32_t RK_MPI_VENC_CreateChn(int32_t chn, const VENC_CHN_ATTR_S* attr);  // EXIST for a live channel
int32_t RK_MPI_VENC_StartRecvFrame(int32_t chn, const VENC_RECV_PIC_PARAM_S* param);
int32_t RK_MPI_VENC_StopRecvFrame(int32_t chn);
int32_t RK_MPI_VENC_DestroyChn(int32_t chn);
// Queues the picture in frame->mbBlk (holding a reference until it is encoded); waits
// while the input is full.
int32_t RK_MPI_VENC_SendFrame(int32_t chn, const VIDEO_FRAME_INFO_S* frame, int32_t timeoutMs);
// Fills stream->pack[0] with the next access unit; hold it until ReleaseStream.
int32_t RK_MPI_VENC_GetStream(int32_t chn, VENC_STREAM_S* stream, int32_t timeoutMs);
int32_t RK_MPI_VENC_ReleaseStream(int32_t chn, VENC_STREAM_S* stream);
// The next picture sent after this call is encoded as an IDR picture.
int32_t RK_MPI_VENC_RequestIDR(int32_t chn, bool instant);

// ---- Sound input ---------------------------------------------------------------------

int32_t RK_MPI_AI_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr);
int32_t RK_MPI_AI_Enable(int32_t dev);
int32_t RK_MPI_AI_SetChnParam(int32_t dev, int32_t chn, const AI_CHN_PARAM_S* param);
// Starts the device's clock: a frame of samplesPerFrame samples becomes ready every
// samplesPerFrame / sampleRate seconds.
int32_t RK_MPI_AI_EnableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AI_GetVolume(int32_t dev, int32_t* volume);
int32_t RK_MPI_AI_SetVolume(int32_t dev, int32_t volume);                // 0..100
int32_t RK_MPI_AI_GetFrame(int32_t dev, int32_t chn, AUDIO_FRAME_S* frame, AEC_FRAME_S* aec, int32_t timeoutMs);
int32_t RK_MPI_AI_ReleaseFrame(int32_t dev, int32_t chn, const AUDIO_FRAME_S* frame, const AEC_FRAME_S* aec);
int32_t RK_MPI_AI_DisableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AI_Disable(int32_t dev);

// ---- Sound output --------------------------------------------------------------------

int32_t RK_MPI_AO_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr);
int32_t RK_MPI_AO_Enable(int32_t dev);
int32_t RK_MPI_AO_SetChnParams(int32_t dev, int32_t chn, const AO_CHN_PARAM_S* param);
int32_t RK_MPI_AO_EnableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AO_GetVolume(int32_t dev, int32_t* volume);
int32_t RK_MPI_AO_SetVolume(int32_t dev, int32_t volume);                // 0..100
int32_t RK_MPI_AO_SetVqeAttr(int32_t dev, int32_t chn, const AO_VQE_CONFIG_S* config);
int32_t RK_MPI_AO_EnableVqe(int32_t dev, int32_t chn);
// Has copied the frame's bytes when it returns (the caller may free them at once); waits
// while the device's buffer of frameCount frames is full, draining in real time.
int32_t RK_MPI_AO_SendFrame(int32_t dev, int32_t chn, const AUDIO_FRAME_S* frame, int32_t timeoutMs);
int32_t RK_MPI_AO_DisableChn(int32_t dev, int32_t chn);
int32_t RK_MPI_AO_Disable(int32_t dev);

}  // extern "C"
