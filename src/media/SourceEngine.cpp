// The media source engine (interface stage: operations answer without running the engines).
#include "SourceEngine.h"

#include "AudioCaptureEngine.h"
#include "DataDistributor.h"
#include "H264Encoder.h"
#include "JPEGEncoder.h"
#include "LoggerTool.h"
#include "MediaDataListener.h"
#include "MediaDump.h"
#include "MediaPerformanceManager.h"
#include "ReadWriteLock.h"
#include "ScreenCaptureEngine.h"
#include "ThumbnailBuffer.h"

SourceEngine::SourceEngine() : mMuteLock(std::make_unique<TSL::ReadWriteLock>()) {}
SourceEngine::~SourceEngine() = default;
int SourceEngine::Init() { return 0; }
int SourceEngine::Uninit() { return 0; }
int SourceEngine::Restart() { return 0; }
int SourceEngine::OpenSource(unsigned) { return 0; }
int SourceEngine::CloseSource(unsigned, const char*) { return 0; }
int SourceEngine::StartSource(unsigned) { return 0; }
int SourceEngine::StopSource(unsigned) { return 0; }
int SourceEngine::PauseSource(unsigned) { return 0; }
int SourceEngine::ResumeSource(unsigned) { return 0; }
int SourceEngine::RequestKeyFrame(unsigned) { return 0; }
int SourceEngine::MuteSource(unsigned) { return 0; }
int SourceEngine::UnmuteSource(unsigned) { return 0; }
void SourceEngine::EnableDebugModeSE(DebuggerSetting*) {}
void SourceEngine::DataFlowController(bool) {}
void SourceEngine::SetResolution(int width, int height) { mWidth = width; mHeight = height; }
void SourceEngine::SetFramePerSecond(int fps) { mFps = fps; }
void SourceEngine::SetTiming(const Timing& timing) { mTiming = timing; }
bool SourceEngine::GetMuteState() { return false; }
int SourceEngine::GetAudioSampleRate() const { return AudioCaptureEngine::kDefaultSampleRate; }
void SourceEngine::StartUpFrameCounter() {}
void SourceEngine::StartGenerateThumbnail() {}
void SourceEngine::StartDataCalculate() {}
void SourceEngine::ShutDownFrameCounter() {}
void SourceEngine::StopGenerateThumbnail() {}
void SourceEngine::StopDataCalculate() {}
void SourceEngine::H264DataArrived(unsigned char*, unsigned int) {}
void SourceEngine::PCMDataArrived(unsigned char*, unsigned int) {}
void SourceEngine::ThumbnailDataArrived(unsigned char*, int) {}
void SourceEngine::SetYUVData(void*) {}
void SourceEngine::SetYUVData(void*, int, int) {}
bool SourceEngine::GetYUVData(unsigned char**, int*) { return false; }
bool SourceEngine::GetYUVData(unsigned char**, int*, int*, int*) { return false; }
void SourceEngine::OnPassVideoData(unsigned char*, int) {}
void SourceEngine::OnPassAudioData(unsigned char*, int) {}
void SourceEngine::OnPassScreenThumbnail(unsigned char*, int) {}
void SourceEngine::CalculOutputData() {}
void SourceEngine::CalculIncomeFrame() {}
void SourceEngine::EncodeThumbnail() {}
void SourceEngine::RestartSCpaturer() {}
void SourceEngine::OnScreenFrame(void*, int, int, const void*) {}
void SourceEngine::OnPcmBlock(unsigned char*, unsigned int) {}
bool SourceEngine::EnterDelivery() { return false; }
void SourceEngine::LeaveDelivery() {}
void SourceEngine::MarkClosedAndAwaitDeliveries() {}
void SourceEngine::StopRestartThread() {}
bool SourceEngine::SleepUnlessStopped(std::chrono::milliseconds) { return false; }
