// First cut of the stand-in: every call answers "not supported" until its module is built.
#include "rk_mpi_standin.h"
#include "rk_mpi_testctl.h"

#include <ctime>

extern "C" {

// Gives each media call a fixed answer so that callers link and run without the hardware. Init,
// Exit and the clock succeed; the other calls return their module's not-supported code, or a null,
// zero or invalid id where the return type holds no error code. Nothing is stored between calls,
// so their order does not matter, and output parameters other than the clock's are left untouched.
// The RkMpiTest functions likewise ignore their arguments and return fixed values.
int32_t RK_MPI_SYS_Init(void) {
    return RK_SUCCESS;
}
int32_t RK_MPI_SYS_Exit(void) {
    return RK_SUCCESS;
}
int32_t RK_MPI_SYS_GetCurPTS(uint64_t* pts) {
    if (!pts) return RK_ERR_SYS_NULL_PTR;
    timespec ts{};
    // The monotonic clock does not jump when the wall clock is set. The result is in microseconds,
    // with the rest cut off: 12 s and 345678901 ns give 12345678. The seconds are widened to 64
    // bits before the multiplication so that it cannot overflow a 32-bit time_t.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *pts = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
    return RK_SUCCESS;
}
int32_t RK_MPI_SYS_MmzFlushCache(MB_BLK /*blk*/, bool /*readOnly*/) {
    return RK_ERR_SYS_NOT_SUPPORT;
}
int32_t RK_MPI_SYS_CreateMB(MB_BLK* /*blk*/, const MB_EXT_CONFIG_S* /*config*/) {
    return RK_ERR_SYS_NOT_SUPPORT;
}
// No block is ever handed out by GetMB, so there is no address to give; a caller must test for
// null before using it.
void* RK_MPI_MB_Handle2VirAddr(MB_BLK /*blk*/) {
    return nullptr;
}
uint64_t RK_MPI_MB_GetSize(MB_BLK /*blk*/) {
    return 0;
}
// The return value is a pool id, so failure shows as MB_INVALID_POOLID rather than as an error
// code.
MB_POOL RK_MPI_MB_CreatePool(const MB_POOL_CONFIG_S* /*config*/) {
    return MB_INVALID_POOLID;
}
// Returns null at once, even when the caller asks to block for a free buffer.
MB_BLK RK_MPI_MB_GetMB(MB_POOL /*pool*/, uint64_t /*size*/, bool /*block*/) {
    return nullptr;
}
int32_t RK_MPI_MB_ReleaseMB(MB_BLK /*blk*/) {
    return RK_ERR_SYS_NOT_SUPPORT;
}
int32_t RK_MPI_MB_DestroyPool(MB_POOL /*pool*/) {
    return RK_ERR_SYS_NOT_SUPPORT;
}
// The out structure is not filled, so a caller must check the result before using any size from
// it.
int32_t RK_MPI_CAL_COMM_GetPicBufferSize(const PIC_BUF_ATTR_S* /*attr*/, MB_PIC_CAL_S* /*out*/) {
    return RK_ERR_SYS_NOT_SUPPORT;
}
int32_t RK_MPI_VI_GetDevAttr(int32_t /*dev*/, VI_DEV_ATTR_S* /*attr*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_SetDevAttr(int32_t /*dev*/, const VI_DEV_ATTR_S* /*attr*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
// The answer to this query is an error code, which a caller should keep apart from a device that
// is merely disabled.
int32_t RK_MPI_VI_GetDevIsEnable(int32_t /*dev*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_EnableDev(int32_t /*dev*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_SetDevBindPipe(int32_t /*dev*/, const VI_DEV_BIND_PIPE_S* /*bind*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_SetChnAttr(int32_t /*pipe*/, int32_t /*chn*/, const VI_CHN_ATTR_S* /*attr*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_EnableChn(int32_t /*pipe*/, int32_t /*chn*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
// Ignores the timeout and returns at once, so a capture loop that relies on this wait for its pace
// would spin.
int32_t RK_MPI_VI_GetChnFrame(int32_t /*pipe*/, int32_t /*chn*/, VIDEO_FRAME_INFO_S* /*frame*/, int32_t /*timeoutMs*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_ReleaseChnFrame(int32_t /*pipe*/, int32_t /*chn*/, const VIDEO_FRAME_INFO_S* /*frame*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_DisableChn(int32_t /*pipe*/, int32_t /*chn*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
int32_t RK_MPI_VI_DisableDev(int32_t /*dev*/) {
    return RK_ERR_VI_NOT_SUPPORT;
}
// The VENC calls have their own error code, so a log of the result shows which module refused.
int32_t RK_MPI_VENC_CreateChn(int32_t /*chn*/, const VENC_CHN_ATTR_S* /*attr*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
int32_t RK_MPI_VENC_StartRecvFrame(int32_t /*chn*/, const VENC_RECV_PIC_PARAM_S* /*param*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
int32_t RK_MPI_VENC_StopRecvFrame(int32_t /*chn*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
int32_t RK_MPI_VENC_DestroyChn(int32_t /*chn*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
int32_t RK_MPI_VENC_SendFrame(int32_t /*chn*/, const VIDEO_FRAME_INFO_S* /*frame*/, int32_t /*timeoutMs*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
// Also returns without waiting, and the stream structure stays as the caller set it.
int32_t RK_MPI_VENC_GetStream(int32_t /*chn*/, VENC_STREAM_S* /*stream*/, int32_t /*timeoutMs*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
int32_t RK_MPI_VENC_ReleaseStream(int32_t /*chn*/, VENC_STREAM_S* /*stream*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
int32_t RK_MPI_VENC_RequestIDR(int32_t /*chn*/, bool /*instant*/) {
    return RK_ERR_VENC_NOT_SUPPORT;
}
int32_t RK_MPI_AI_SetPubAttr(int32_t /*dev*/, const AIO_ATTR_S* /*attr*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AI_Enable(int32_t /*dev*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AI_SetChnParam(int32_t /*dev*/, int32_t /*chn*/, const AI_CHN_PARAM_S* /*param*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AI_EnableChn(int32_t /*dev*/, int32_t /*chn*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
// The volume is not written, so the caller's variable keeps its earlier value.
int32_t RK_MPI_AI_GetVolume(int32_t /*dev*/, int32_t* /*volume*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AI_SetVolume(int32_t /*dev*/, int32_t /*volume*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
// Neither the sound frame nor the echo frame is filled, and the call does not wait for timeoutMs.
int32_t RK_MPI_AI_GetFrame(int32_t /*dev*/, int32_t /*chn*/, AUDIO_FRAME_S* /*frame*/, AEC_FRAME_S* /*aec*/, int32_t /*timeoutMs*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AI_ReleaseFrame(int32_t /*dev*/, int32_t /*chn*/, const AUDIO_FRAME_S* /*frame*/, const AEC_FRAME_S* /*aec*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AI_DisableChn(int32_t /*dev*/, int32_t /*chn*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AI_Disable(int32_t /*dev*/) {
    return RK_ERR_AI_NOT_SUPPORT;
}
int32_t RK_MPI_AO_SetPubAttr(int32_t /*dev*/, const AIO_ATTR_S* /*attr*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_Enable(int32_t /*dev*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_SetChnParams(int32_t /*dev*/, int32_t /*chn*/, const AO_CHN_PARAM_S* /*param*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_EnableChn(int32_t /*dev*/, int32_t /*chn*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
// As with AI, the volume behind the pointer stays unchanged.
int32_t RK_MPI_AO_GetVolume(int32_t /*dev*/, int32_t* /*volume*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_SetVolume(int32_t /*dev*/, int32_t /*volume*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_SetVqeAttr(int32_t /*dev*/, int32_t /*chn*/, const AO_VQE_CONFIG_S* /*config*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_EnableVqe(int32_t /*dev*/, int32_t /*chn*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
// The samples are neither read nor kept, which fits AoCaptured returning an empty list.
int32_t RK_MPI_AO_SendFrame(int32_t /*dev*/, int32_t /*chn*/, const AUDIO_FRAME_S* /*frame*/, int32_t /*timeoutMs*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_DisableChn(int32_t /*dev*/, int32_t /*chn*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
int32_t RK_MPI_AO_Disable(int32_t /*dev*/) {
    return RK_ERR_AO_NOT_SUPPORT;
}
}  // extern "C"

namespace RkMpiTest {
// There is no state to clear, so calling it between tests has no effect.
void Reset() {}
// The request is dropped: later calls keep their fixed results.
void FailNext(const char*, int32_t, int) {}
int CallCount(const char*) { return 0; }
// False tells the caller that the buffer was not filled.
bool LastRecordBytes(const char*, void*, size_t) { return false; }
bool SetVideoScript(const VideoScript&) { return false; }
// Returns -1, which cannot be mistaken for a frame number counted from 0.
int64_t ReadFrameStamp(const uint8_t*, uint32_t, uint32_t) { return -1; }
uint64_t FramePts(int64_t) { return 0; }
void SetEncoder(EncoderKind) {}
bool X264Available() { return false; }
void SetFakeUnitSize(size_t) {}
void SetX264Preset(const std::string&) {}
bool ParseFakeUnit(const uint8_t*, size_t, FakeUnit*) { return false; }
uint32_t PictureChecksum(const uint8_t*, size_t) { return 0; }
bool SetSoundFeed(const std::string&, const SoundFeed&) { return false; }
void SetSoundClockSpeed(double) {}
// Has no effect on RK_MPI_AI_GetFrame, which still returns at once.
void HangAiGetFrame(int32_t, bool) {}
void BlockAoSendFrame(bool) {}
std::vector<uint8_t> AoCaptured(const std::string&) { return {}; }
void SetAoCaptureFolder(const std::string&) {}
// The empty braces value-initialise the result, so members without a default initialiser of their
// own start at zero.
Counters GetCounters() { return {}; }
// Answers false immediately instead of waiting, as no call here ever blocks.
bool WaitBlocked(const char*, int, int) { return false; }
uint64_t LayerCpuNs(std::thread::id) { return 0; }
uint64_t X264CpuNs() { return 0; }
// The folder is not opened; false reports that nothing from it was applied.
bool ApplyControlFolder(const std::string&) { return false; }
}  // namespace RkMpiTest
