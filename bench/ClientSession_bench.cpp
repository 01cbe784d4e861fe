// Cost of one client session against the test receiver in a child process: CPU of the send path per 1080p60 frame and sound block against the bare cipher, memory of one client with one stream, and the "StartStream" round trip over TLS.
//
// The receiver runs in a forked child so that everything this process spends, on any of its
// threads, is the client's: CLOCK_PROCESS_CPUTIME_ID, the resident set and the heap then
// measure the client alone. The child is forked in main before any thread exists.
#include "BenchSession.h"
#include "CentralStore.h"
#include "ChannelHandshake.h"
#include "Client.h"
#include "CommandChannel.h"
#include "DataEncryptor.h"
#include "HIDChannel.h"
#include "Logger.h"
#include "MediaChannel.h"
#include "RPCCommon.h"
#include "SessionKey.h"
#include "Stream.h"
#include "StreamManager.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace TSL;
using benchsession::ClientSession;
using benchsession::Environment;
using benchsession::Milestones;
using benchsession::kLoopback;
using benchsession::kUserName;
using benchsession::kWidth;
using benchsession::kHeight;
using benchsession::kSampleRate;
using benchsession::kChannels;
using benchsession::kBitsPerChannel;
using benchsession::kFramesPerChunk;

constexpr const char kSeedText[] = "bench-session-seed";  // 18 characters, throwaway

// What the screen stream sends.
constexpr int kFramesPerSecond = 60;
constexpr int kAudioBlockSize = kFramesPerChunk * kChannels * kBitsPerChannel / 8;  // 9,600 bytes, 100 ms
constexpr int kPFrameSize = 10 << 10;
constexpr int kIFrameSize = 200 << 10;
constexpr int kThumbnailSize = 30000;  // a 320 by 180 JPEG
constexpr int kThumbnailWidth = 320;
constexpr int kThumbnailHeight = 180;
constexpr int kPacketHeaderSize = 16;
constexpr int kCipherSamples = 2000;  // bare-cipher calls measured for each comparison

// ---- Clocks and process figures ----

int64_t CpuNanos(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A "Name:   value kB" line of /proc/self/status (VmRSS in KiB, Threads as a count).
long StatusValue(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
        }
    }
    return -1;
}

// Bytes the process has allocated and not freed: every arena's chunks in use plus the
// blocks malloc maps by themselves (every buffer of 128 KiB or more).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Footprint {
    size_t heapBytes;
    long rssKib;
    long threads;
    static Footprint Take() {
        malloc_trim(0);  // freed memory the allocator still holds is not the client's
        return {HeapInUse(), StatusValue("VmRSS"), StatusValue("Threads")};
    }
};

uint64_t Random64() {
    uint64_t value = 0;
    GenerateRandom(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
}

std::vector<char> RandomBytes(size_t size) {
    std::vector<char> bytes(size);
    GenerateRandom(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return bytes;
}

// ---- What both processes share: throwaway secrets and PKI, made before the fork ----

Environment gEnvironment;

// The test receiver in a forked child on an ephemeral loopback port. The child reports its
// port through one pipe and runs until the other pipe closes (stop, or this process ending).
class ReceiverProcess final {
public:
    ReceiverProcess() = default;
    ~ReceiverProcess() { stop(); }
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    // In main, before any thread exists.
    bool start(const Environment& environment) {
        int portPipe[2];
        int lifePipe[2];
        if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) {
            return false;
        }
        mChild = fork();
        if (mChild < 0) {
            return false;
        }
        if (mChild == 0) {
            ::close(portPipe[0]);
            ::close(lifePipe[1]);
            RunChild(environment, portPipe[1], lifePipe[0]);
        }
        ::close(portPipe[1]);
        ::close(lifePipe[0]);
        mLife = lifePipe[1];
        const bool reported = read(portPipe[0], &mPort, sizeof mPort) == static_cast<ssize_t>(sizeof mPort);
        ::close(portPipe[0]);
        return reported && mPort != 0;
    }

    void stop() {
        if (mLife >= 0) {
            ::close(mLife);
            mLife = -1;
        }
        if (mChild > 0) {
            waitpid(mChild, nullptr, 0);
            mChild = -1;
        }
    }

    uint16_t port() const { return mPort; }

private:
    [[noreturn]] static void RunChild(const Environment& environment, int portOut, int lifeIn) {
        rcv::Config config;
        config.port = 0;
        config.handshake = environment.secrets;
        config.tls = rcv::ServerTlsFrom(environment.pki);
        config.script.accessToken = environment.token;
        // A long run keeps sizes only, never the media.
        config.script.keepMediaData = false;
        config.script.maxRecordsPerStream = 16;
        config.script.mediaEvents = false;
        uint16_t port = 0;
        {
            rcv::TestReceiver receiver(config);
            if (receiver.start() == rcv::kOk) {
                port = receiver.port();
            }
            (void)!write(portOut, &port, sizeof port);
            char byte;
            while (port != 0 && read(lifeIn, &byte, 1) > 0) {
            }
            receiver.stop();
        }
        _exit(port != 0 ? 0 : 1);
    }

    pid_t mChild = -1;
    int mLife = -1;
    uint16_t mPort = 0;
};

ReceiverProcess gReceiver;

// One session for the send-path benchmarks, made on first use and kept until main ends it.
std::unique_ptr<ClientSession> gShared;
bool gSharedTried = false;

ClientSession* SharedSession() {
    if (!gSharedTried) {
        gSharedTried = true;
        gShared = std::make_unique<ClientSession>();
        if (!gShared->open(gReceiver.port(), gEnvironment)) {
            gShared.reset();
        }
    }
    return gShared.get();
}

// Bare ChaCha20 over the same bytes a packet carries: the header and the payload, two calls.
double CipherMicrosPerPacket(const std::vector<char>& payload) {
    const unsigned char key[ChannelConfig::kKeySize] = {7};
    const unsigned char nonce[ChannelConfig::kNonceSize] = {3};
    auto encryptor = CreateDataEncryptor(kDataCipherChaCha20);
    encryptor->init(key, nonce);
    std::vector<unsigned char> out(payload.size());
    unsigned char header[kPacketHeaderSize] = {};
    const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
    const int64_t start = CpuNanos(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCipherSamples; ++i) {
        encryptor->encrypt(header, kPacketHeaderSize, header);
        encryptor->encrypt(in, static_cast<int>(payload.size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    return static_cast<double>(CpuNanos(CLOCK_THREAD_CPUTIME_ID) - start) / 1000.0 / kCipherSamples;
}

// Per packet: the sending thread's CPU, the whole process's CPU (every client thread: the
// acknowledgement arriving on the channel's receiver thread, keep-alives, the event loop)
// and the bare cipher for the same bytes, with the shares of one core that 60 frames (or
// 10 sound blocks) a second take.
void ReportPerPacket(benchmark::State& state, int64_t threadNanos, int64_t processNanos,
                     const std::vector<char>& payload, double packetsPerSecond) {
    const double packets = static_cast<double>(state.iterations());
    const double threadUs = static_cast<double>(threadNanos) / 1000.0 / packets;
    const double processUs = static_cast<double>(processNanos) / 1000.0 / packets;
    const double cipherUs = CipherMicrosPerPacket(payload);
    state.counters["thread_us"] = threadUs;
    state.counters["process_us"] = processUs;
    state.counters["cipher_us"] = cipherUs;
    state.counters["x_cipher"] = processUs / cipherUs;
    state.counters["core_pct"] = processUs * packetsPerSecond / 1e4;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

// One access unit through Stream::sendVideo of the client's screen stream; the receiver asks
// for acknowledgements, so each call also waits for the frame's.
void BM_ClientSendVideo(benchmark::State& state) {
    ClientSession* session = SharedSession();
    if (session == nullptr) {
        state.SkipWithError("no client session with the test receiver");
        return;
    }
    const auto frame = RandomBytes(static_cast<size_t>(state.range(0)));
    const bool keyFrame = state.range(0) >= kIFrameSize;
    Stream* stream = session->stream();
    uint64_t timestamp = 0;
    const int64_t threadStart = CpuNanos(CLOCK_THREAD_CPUTIME_ID);
    const int64_t processStart = CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        if (stream->sendVideo(++timestamp, keyFrame, kWidth, kHeight, frame.data(), static_cast<int>(frame.size()),
                              0) != 0) {
            state.SkipWithError("sendVideo failed");
            break;
        }
    }
    ReportPerPacket(state, CpuNanos(CLOCK_THREAD_CPUTIME_ID) - threadStart,
                    CpuNanos(CLOCK_PROCESS_CPUTIME_ID) - processStart, frame, kFramesPerSecond);
}

// One 100 ms block of 48 kHz mono 16-bit sound through Stream::sendAudio.
void BM_ClientSendAudio(benchmark::State& state) {
    ClientSession* session = SharedSession();
    if (session == nullptr) {
        state.SkipWithError("no client session with the test receiver");
        return;
    }
    const auto block = RandomBytes(kAudioBlockSize);
    Stream* stream = session->stream();
    uint64_t timestamp = 0;
    const int64_t threadStart = CpuNanos(CLOCK_THREAD_CPUTIME_ID);
    const int64_t processStart = CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        if (stream->sendAudio(++timestamp, block.data(), static_cast<int>(block.size())) != 0) {
            state.SkipWithError("sendAudio failed");
            break;
        }
    }
    constexpr double kBlocksPerSecond = static_cast<double>(kSampleRate) / kFramesPerChunk;
    ReportPerPacket(state, CpuNanos(CLOCK_THREAD_CPUTIME_ID) - threadStart,
                    CpuNanos(CLOCK_PROCESS_CPUTIME_ID) - processStart, block, kBlocksPerSecond);
}

// The buffers the design fixes for one logged-in client with one screen stream: each data
// channel's packet handler has a transmit and a receive buffer and its TCP client one
// receive buffer, all of the channel's size; the command channel has a receive and a text
// buffer; the HID channel adds its image buffer and a first transmit buffer, the media
// channel its transmit buffer.
constexpr size_t kDataChannelBuffers = 3;
constexpr size_t kFixedBufferBytes =
    2 * CommandChannel::kBufferSize + kDataChannelBuffers * Client::kHidBufferSize + MouseEvent::kMaxImageLength +
    HIDChannel::kTxBufferStep + kDataChannelBuffers * Client::kMediaBufferSize + MediaChannel::kTxBufferSize +
    kDataChannelBuffers * Stream::kVideoBufferSize + kDataChannelBuffers * Stream::kAudioBufferSize;

// Heap, resident set and threads of one client with its screen stream, once it has sent two
// seconds of 1080p60 video (a key frame a second) with sound and one thumbnail, and what is
// left after close (a leak would show there). The session is made afresh inside the measurement.
void BM_ClientMemory(benchmark::State& state) {
    constexpr int kSeconds = 2;
    constexpr int kBlocksPerSecond = kSampleRate / kFramesPerChunk;
    const auto pFrame = RandomBytes(kPFrameSize);
    const auto iFrame = RandomBytes(kIFrameSize);
    const auto block = RandomBytes(kAudioBlockSize);
    const auto thumbnail = RandomBytes(kThumbnailSize);
    // One session first, unmeasured: what the process sets up once (TLS library tables, the
    // store's thread, the logger) is not the client's.
    {
        ClientSession warmUp;
        if (!warmUp.open(gReceiver.port(), gEnvironment)) {
            state.SkipWithError("no client session with the test receiver");
            return;
        }
    }
    for (auto _ : state) {
        const Footprint before = Footprint::Take();
        Footprint opened{};
        Footprint used{};
        {
            ClientSession session;
            if (!session.open(gReceiver.port(), gEnvironment)) {
                state.SkipWithError("no client session with the test receiver");
                return;
            }
            opened = Footprint::Take();
            Stream* stream = session.stream();
            uint64_t timestamp = 0;
            for (int frame = 0; frame < kSeconds * kFramesPerSecond; ++frame) {
                const bool key = frame % kFramesPerSecond == 0;
                const auto& data = key ? iFrame : pFrame;
                if (stream->sendVideo(++timestamp, key, kWidth, kHeight, data.data(), static_cast<int>(data.size()),
                                      0) != 0 ||
                    (frame % (kFramesPerSecond / kBlocksPerSecond) == 0 &&
                     stream->sendAudio(timestamp, block.data(), static_cast<int>(block.size())) != 0)) {
                    state.SkipWithError("send failed");
                    return;
                }
            }
            if (session.client()->hasForwardImage() &&
                session.client()->forwardImage(0, kImageFormatJPEG, kThumbnailWidth, kThumbnailHeight,
                                               thumbnail.data(), static_cast<int>(thumbnail.size())) != 0) {
                state.SkipWithError("forwardImage failed");
                return;
            }
            used = Footprint::Take();
        }
        const Footprint closed = Footprint::Take();
        const auto kib = [](double bytes) { return bytes / 1024.0; };
        state.counters["fixed_buffers_kib"] = kib(static_cast<double>(kFixedBufferBytes));
        state.counters["heap_open_kib"] = kib(static_cast<double>(opened.heapBytes) - before.heapBytes);
        state.counters["heap_used_kib"] = kib(static_cast<double>(used.heapBytes) - before.heapBytes);
        state.counters["heap_after_close_kib"] = kib(static_cast<double>(closed.heapBytes) - before.heapBytes);
        state.counters["rss_open_kib"] = static_cast<double>(opened.rssKib - before.rssKib);
        state.counters["rss_used_kib"] = static_cast<double>(used.rssKib - before.rssKib);
        state.counters["rss_after_close_kib"] = static_cast<double>(closed.rssKib - before.rssKib);
        state.counters["threads"] = static_cast<double>(used.threads - before.threads);
        state.counters["threads_after_close"] = static_cast<double>(closed.threads - before.threads);
    }
}

// ---- The command channel alone: the wire round trip of one request ----

// A command channel logged in by hand, with one stream opened on the receiver, for timing
// "StartStream" by itself: neither the client's event thread nor the stream manager takes
// part. Its listener runs on the channel's receiver and checker threads.
class CommandSession final : private CommandChannel::Listener {
public:
    CommandSession() = default;
    ~CommandSession() override {
        if (mChannel) {
            mChannel->close();
        }
    }
    CommandSession(const CommandSession&) = delete;
    CommandSession& operator=(const CommandSession&) = delete;

    bool open(uint16_t port) {
        mChannel = std::make_unique<CommandChannel>(gEnvironment.ca.c_str(), gEnvironment.cert.c_str(),
                                                    gEnvironment.key.c_str(), nullptr, nullptr, true);
        Reset(&mCapabilities);
        mCapabilities.nonce = Random64();
        mCapabilities.timestamp = static_cast<uint64_t>(TimeSinceEpochMillis());
        ClientInformations informations;
        Reset(&informations);
        informations.appType = Client::kAppTypeFastKeepAlive;
        return mChannel->open(this, kLoopback, port, 0, 0, &mCapabilities, &informations) == 0 &&
               mMarks.waitPast("pin", 0) && logIn() && openStream();
    }

    // One "StartStream" for the stream and its answer: true when the receiver accepted it.
    bool startStream() {
        StartStreamParams params{mPeerStreamId, kStreamLayoutPositionFirst};
        const int seen = mMarks.count("started");
        if (!request(kMethodIdStartStream, [&](int id, char* text) {
                return ToJsonString(&params, id, text, kMessageBufferSize);
            })) {
            return false;
        }
        return mMarks.waitPast("started", seen) && mMarks.value("started") == 0;
    }

private:
    template <class Write>
    bool request(MethodId method, Write write) {
        char text[kMessageBufferSize];
        const int id = mChannel->regRequest(kMethodIdString[method]);
        if (id <= 0 || write(id, text) <= 0 || mChannel->send(text) != 0) {
            return false;
        }
        return true;
    }

    bool logIn() {
        ServerCapabilities server;
        PinCodeConfig pin;
        {
            std::lock_guard<std::mutex> lock(mRecordsLock);
            server = mServer;
            pin = mPin;
        }
        LogInParams params;
        Reset(&params);
        std::strcpy(params.username, kUserName);
        params.nonce = Random64();
        params.timestamp = static_cast<uint64_t>(TimeSinceEpochMillis());
        params.pinCodeLen = kPinCodeSize;
        char text[kMessageBufferSize];
        if (CalculatePinCodeDigest(&mCapabilities, &server, &pin, kUserName, gEnvironment.token.data(),
                                   static_cast<int>(gEnvironment.token.size()), params.nonce, params.timestamp,
                                   params.pinCode) != 0 ||
            ToJsonString(&mCapabilities, text, sizeof text) <= 0 || mChannel->send(text) != 0) {
            return false;
        }
        return request(kMethodIdLogIn, [&](int id, char* out) { return ToJsonString(&params, id, out, kMessageBufferSize); }) &&
               mMarks.waitPast("login", 0) && mMarks.value("login") >= 0;
    }

    bool openStream() {
        StreamConfig config;
        Reset(&config);
        config.type = kStreamTypeScreenOutput;
        std::strcpy(config.name, "SCREEN0");
        config.encryptionType = kDataCipherChaCha20;
        config.videoCodec = kVideoCodecH264;
        config.width = kWidth;
        config.height = kHeight;
        config.audioCodec = kAudioCodecPCM16;
        config.sampleRate = kSampleRate;
        config.numOfChannels = kChannels;
        config.bitsPerChannel = kBitsPerChannel;
        config.framesPerChunk = kFramesPerChunk;
        config.position = kStreamLayoutPositionFirst;
        config.videoNonce = Random64();
        config.audioNonce = Random64();
        return request(kMethodIdOpenStream, [&](int id, char* text) { return ToJsonString(&config, id, text, kMessageBufferSize); }) &&
               mMarks.waitPast("opened", 0) && mMarks.value("opened") == 0;
    }

    void onCommandChannelSetCapabilities(CommandChannel*, const ServerCapabilities* capabilities,
                                         const char*) override {
        std::lock_guard<std::mutex> lock(mRecordsLock);
        mServer = *capabilities;
    }
    void onCommandChannelSetPinCodeConfig(CommandChannel*, const PinCodeConfig* config) override {
        {
            std::lock_guard<std::mutex> lock(mRecordsLock);
            mPin = *config;
        }
        mMarks.mark("pin");
    }
    void onCommandChannelResultOfLogin(CommandChannel*, const ResultOfLogin* result) override {
        mMarks.mark("login", result->result);
    }
    void onCommandChannelResultOfOpenStream(CommandChannel*, int, const ResultOfOpenStream* result) override {
        mPeerStreamId = result->streamId;  // read after the mark, which orders it
        mMarks.mark("opened", result->result);
    }
    void onCommandChannelResultOfStartStream(CommandChannel*, int, const ResultOfStartStream* result) override {
        mMarks.mark("started", result->result);
    }

    void onCommandChannelRpcRequestTimeout(CommandChannel*, int, const char*) override {}
    void onCommandChannelRpcError(CommandChannel*, int, const char*, int, const char*) override {}
    void onCommandChannelRpcResponse(CommandChannel*, int, const char*, JsonMessage*) override {}
    void onCommandChannelReadTimeout(CommandChannel*) override {}
    void onCommandChannelError(CommandChannel*, int) override {}
    void onCommandChannelHandshakeFailed(CommandChannel*, int) override {}
    void onCommandChannelHandshakeDone(CommandChannel*) override {}
    void onCommandChannelConnectionFailed(CommandChannel*, int) override {}
    void onCommandChannelConnected(CommandChannel*) override {}
    void onCommandChannelDisconnected(CommandChannel*) override {}
    void onCommandChannelUpdateServerInformations(CommandChannel*, const ServerInformations*) override {}
    void onCommandChannelResultOfResumeStream(CommandChannel*, int, const ResultOfResumeStream*) override {}
    void onCommandChannelResultOfUnmute(CommandChannel*, int, unsigned int, int) override {}
    void onCommandChannelStreamLayoutChanged(CommandChannel*, const StreamLayoutChangedParams*) override {}
    void onCommandChannelKeepAlive(CommandChannel*, const ServerKeepAliveParams*) override {}
    void onCommandChannelStreamReady(CommandChannel*, unsigned int) override {}
    void onCommandChannelStreamError(CommandChannel*, unsigned int, int) override {}
    void onCommandChannelLock(CommandChannel*) override {}
    void onCommandChannelUnlock(CommandChannel*) override {}
    void onCommandChannelSetRemoteViewEnable(CommandChannel*, bool) override {}
    void onCommandChannelKickOut(CommandChannel*, int) override {}
    void onCommandChannelReqMuteStream(CommandChannel*, unsigned int) override {}
    void onCommandChannelReqUnmuteStream(CommandChannel*, unsigned int) override {}
    void onCommandChannelReqStartStream(CommandChannel*, unsigned int, _StreamLayoutPosition) override {}
    void onCommandChannelReqStopStream(CommandChannel*, unsigned int) override {}
    void onCommandChannelReqPauseStream(CommandChannel*, unsigned int) override {}
    void onCommandChannelReqResumeStream(CommandChannel*, unsigned int) override {}
    void onCommandChannelReqKeyFrame(CommandChannel*, unsigned int) override {}
    void onCommandChannelReqSetStreamLayoutPosition(CommandChannel*, unsigned int, _StreamLayoutPosition) override {}
    void onCommandChannelNotifyRemoteViewCount(CommandChannel*, unsigned int) override {}
    void onCommandChannelNotifyModeratorInformations(CommandChannel*, std::unique_ptr<ModeratorInformations>) override {}
    void onCommandChannelNotifyClientLogIn(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyClientLogOut(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamOpened(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamClosed(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamStarted(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamStopped(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamPaused(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamResumed(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamMuted(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamUnmuted(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelNotifyStreamLayoutChanged(CommandChannel*, std::unique_ptr<StreamInformations>) override {}
    void onCommandChannelForwardServerMessage(CommandChannel*, const ForwardMessageParams*) override {}
    void onCommandChannelVCAvailable(CommandChannel*, const VCDevicesParams*) override {}
    void onCommandChannelVCUnavailable(CommandChannel*) override {}
    void onCommandChannelNotifyChannelReset(CommandChannel*, const ChannelResetParams*) override {}

    Milestones mMarks;
    std::mutex mRecordsLock;  // guards mServer and mPin (written on the receiver thread)
    ServerCapabilities mServer{};
    PinCodeConfig mPin{};
    std::atomic<uint32_t> mPeerStreamId{0};
    ClientCapabilities mCapabilities{};
    std::unique_ptr<CommandChannel> mChannel;
};

// "StartStream" as the application sees it: from the client's startStream to
// onClientStreamStarted, through the client's event thread, the command channel, the
// receiver and back, and the stream manager's thread with its delegate.
void BM_ClientStartStreamRoundTrip(benchmark::State& state) {
    ClientSession* session = SharedSession();
    if (session == nullptr) {
        state.SkipWithError("no client session with the test receiver");
        return;
    }
    const unsigned int streamId = session->stream()->streamId();
    Milestones& marks = session->marks();
    const int64_t processStart = CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        const int seen = marks.count("streamStarted");
        if (session->client()->startStream(streamId, kStreamLayoutPositionFirst) != 0 ||
            !marks.waitPast("streamStarted", seen)) {
            state.SkipWithError("the start was not reported");
            break;
        }
    }
    state.counters["process_us"] =
        static_cast<double>(CpuNanos(CLOCK_PROCESS_CPUTIME_ID) - processStart) / 1000.0 / state.iterations();
}

// "StartStream" from the command channel's send to its typed answer on the channel's
// receiver thread: framing, TLS both ways on loopback and the receiver's handling.
void BM_CommandStartStreamRoundTrip(benchmark::State& state) {
    CommandSession session;
    if (!session.open(gReceiver.port())) {
        state.SkipWithError("no command channel session with the test receiver");
        return;
    }
    const int64_t processStart = CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        if (!session.startStream()) {
            state.SkipWithError("StartStream was not answered with 0");
            break;
        }
    }
    state.counters["process_us"] =
        static_cast<double>(CpuNanos(CLOCK_PROCESS_CPUTIME_ID) - processStart) / 1000.0 / state.iterations();
}

}  // namespace

BENCHMARK(BM_ClientMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientSendVideo)->Arg(kPFrameSize)->Arg(kIFrameSize)->UseRealTime();
BENCHMARK(BM_ClientSendAudio)->UseRealTime();
BENCHMARK(BM_CommandStartStreamRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientStartStreamRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    if (!gEnvironment.make(kSeedText) || !gReceiver.start(gEnvironment)) {
        std::fprintf(stderr, "cannot start the test receiver\n");
        return 1;
    }
    // The library's routine lines would land in the figures' output; failures still show.
    Logger::SharedInstance()->setLevel(Logger::kLevelError);
    benchmark::RunSpecifiedBenchmarks();
    gShared.reset();
    gReceiver.stop();
    benchmark::Shutdown();
    return 0;
}
