// Cost of Stream::sendVideo for 1080p-sized access units to the test receiver on loopback, against the bare cipher and a plain loopback TCP send of the same bytes.
#include "ChannelHandshake.h"
#include "CommandChannel.h"
#include "DataEncryptor.h"
#include "JsonMessage.h"
#include "OutputStream.h"
#include "RPCCommon.h"
#include "SessionKey.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Longest wait for each awaited receiver event. When it runs out, start() fails and the stream
// benchmark is skipped instead of hanging.
constexpr int kWaitMs = 10000;
constexpr const char kSeedText[] = "bench-stream-seed!";  // 18 characters, throwaway
constexpr const char kUserName[] = "bench";
// Both baselines add this to the frame size, so they handle as many bytes as a packet: a
// 10240-byte frame becomes 10256.
constexpr int kPacketHeaderSize = 16;
constexpr int kKeySize = 32;
constexpr int kNonceSize = 8;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Counts the calling thread only, so the receiver's and the drain thread's work stays out of the
// result. The cast comes before the multiplication to keep the arithmetic in 64 bits: 2 s and 5 ns
// give 2000000005.
int64_t ThreadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t Random64() {
    uint64_t v = 0;
    TSL::GenerateRandom(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

// Random filler with no codec structure. The size is narrowed to int for GenerateRandom, so it
// must fit one.
std::vector<unsigned char> Frame(size_t size) {
    std::vector<unsigned char> b(size);
    TSL::GenerateRandom(b.data(), static_cast<int>(b.size()));
    return b;
}

// The sending thread's CPU per frame and the frame rate, as counters.
void Report(benchmark::State& state, int64_t cpuNanos, size_t frameSize) {
    const auto frames = static_cast<double>(state.iterations());
    // 5,000,000 ns over 100 frames gives 5000 us / 100 = 50 us per frame.
    state.counters["cpu_us_per_frame"] = benchmark::Counter(cpuNanos / 1000.0 / frames);
    // kIsRate makes the library divide by the measured time, which is wall-clock time here because
    // the benchmarks are registered with UseRealTime.
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    // frameSize is the payload without the packet header, so the throughput figures of the three
    // benchmarks compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frameSize));
}

}  // namespace

namespace TSL {
namespace {

// The command channel only carries the log-in and "OpenStream" here; its reports are not needed.
class NullCommandListener final : public CommandChannel::Listener {
public:
    // The overrides can stay empty because Session takes the log-in and open-stream answers from
    // the receiver's event log, not from these callbacks.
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
    void onCommandChannelSetCapabilities(CommandChannel*, const ServerCapabilities*, const char*) override {}
    void onCommandChannelUpdateServerInformations(CommandChannel*, const ServerInformations*) override {}
    void onCommandChannelSetPinCodeConfig(CommandChannel*, const PinCodeConfig*) override {}
    void onCommandChannelResultOfLogin(CommandChannel*, const ResultOfLogin*) override {}
    void onCommandChannelResultOfOpenStream(CommandChannel*, int, const ResultOfOpenStream*) override {}
    void onCommandChannelResultOfStartStream(CommandChannel*, int, const ResultOfStartStream*) override {}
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
    // The notifications taking a unique_ptr hand over ownership, so the object is freed when the
    // call ends even though nothing looks at it.
    void onCommandChannelNotifyModeratorInformations(CommandChannel*,
                                                     std::unique_ptr<ModeratorInformations>) override {}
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
};

}  // namespace
}  // namespace TSL

namespace {

using TSL::NullCommandListener;


class NullOwner final : public TSL::Stream::Listener {
public:
    // A failed send is noticed through the return value of sendVideo, which the benchmark checks
    // for each frame.
    void onStreamError(TSL::Stream*, int) override {}
};

// A receiver that keeps no media, a logged-in command channel and one open screen stream
// without acknowledgement mode; made once for the process.
class Session {
public:
    // The function-local static is initialised once, even with concurrent callers. A failure is
    // remembered as null too, so later benchmark runs skip at once instead of waiting through the
    // time limits again. A started session is never deleted and lives until the process ends.
    static Session* Get() {
        static Session* session = [] {
            auto* s = new Session();
            if (!s->start()) {
                delete s;
                return static_cast<Session*>(nullptr);
            }
            return s;
        }();
        return session;
    }

    // The Session keeps ownership. The pointer is set by openStream(), and Get() only hands out
    // sessions for which that succeeded.
    TSL::Stream* stream() { return mStream.get(); }

private:
    // Builds everything in order of dependence: shared secrets, receiver, command channel, log-in,
    // stream. The first failing step returns false, and Get() then deletes the partly built
    // object.
    bool start() {
        rcv::HandshakeSecrets secrets;
        TSL::GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        TSL::GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = kSeedText;
        // Both ends need the same handshake secrets, so this one set goes to the library here and
        // to the receiver through config.handshake below. The certificates are created last, only
        // if the three setters succeeded.
        if (TSL::SetHandshakeKey(secrets.key.data(), TSL::kHandshakeKeySize) != 0 ||
            TSL::SetHandshakeIvBlock(secrets.ivBlock.data(), TSL::kHandshakeIvBlockSize) != 0 ||
            TSL::SetHandshakeChecksumSeed(kSeedText) != 0 || rcv::TestPki::Create({}, mPki) != rcv::kOk) {
            return false;
        }
        // The same random bytes serve as the receiver's access token and as input to the log-in
        // digest; the two must match.
        mToken.resize(20);
        TSL::GenerateRandom(mToken.data(), static_cast<int>(mToken.size()));
        rcv::Config config;
        // Port 0 lets the system choose a free port, so the real number is read from
        // mReceiver->port() once the receiver has started.
        config.port = 0;
        config.handshake = secrets;
        config.tls = rcv::ServerTlsFrom(mPki);
        config.script.accessToken = mToken;
        config.script.keepAliveIntervalMs = 0;
        config.script.videoAck = false;
        // The number of frames is open-ended, so the receiver's storing and reporting of media is
        // switched off or capped to keep its memory and work from growing with the run.
        config.script.keepMediaData = false;
        config.script.maxRecordsPerStream = 16;
        config.script.mediaEvents = false;
        mReceiver = std::make_unique<rcv::TestReceiver>(config);
        if (mReceiver->start() != rcv::kOk) {
            return false;
        }
        // Copied into members so that the c_str() pointers given to the channel stay valid for as
        // long as the channel exists.
        mCa = mPki.caBundlePem();
        mCert = mPki.clientCertPem();
        mKey = mPki.clientKeyPem();
        mCommand = std::make_unique<TSL::CommandChannel>(mCa.c_str(), mCert.c_str(), mKey.c_str(), nullptr, nullptr,
                                                         true);
        // Held as a member because the same nonce and timestamp are used three times: in open(),
        // in the log-in digest and in the message logIn() sends.
        TSL::Reset(&mCapabilities);
        mCapabilities.nonce = Random64();
        mCapabilities.timestamp = static_cast<uint64_t>(TSL::TimeSinceEpochMillis());
        TSL::ClientInformations informations;
        TSL::Reset(&informations);
        informations.appType = 3;
        if (mCommand->open(&mCommandListener, "127.0.0.1", mReceiver->port(), 0, 0, &mCapabilities, &informations) !=
            0) {
            return false;
        }
        // The order matters: openStream() needs the client ID and session key that logIn() stores.
        return logIn() && openStream();
    }

    // Logs in by hand: waits for the receiver's announcements, computes the digest over both
    // sides' values, sends the capabilities and the log-in, then picks the answer out of the event
    // log and derives the session key from it.
    bool logIn() {
        const auto session = mReceiver->session();
        // The announcements arrive right after TLS; the digest covers what they said.
        if (!session || !mReceiver->events().waitFor(
                            [](const rcv::Event& e) {
                                return e.kind == rcv::EventKind::MessageSent && e.method == "SetPinCodeConfig";
                            },
                            kWaitMs)) {
            return false;
        }
        // Read after the wait, because the digest needs the nonces and timestamps of the
        // announcements.
        const auto now = mReceiver->session();
        // These aggregates are filled by position, so the values must follow the declared field
        // order. Swapping two fields of the same type would still compile and only show up as a
        // wrong digest.
        const TSL::ServerCapabilities server{now->serverCaps.features, now->serverCaps.flags,
                                             now->serverCaps.version,  now->serverCaps.width,
                                             now->serverCaps.height,   now->serverCaps.nonce,
                                             now->serverCaps.timestamp};
        const TSL::PinCodeConfig pin{now->pinConfig.type, now->pinConfig.length, now->pinConfig.nonce,
                                     now->pinConfig.timestamp};
        TSL::LogInParams params;
        TSL::Reset(&params);
        // The name is a fixed literal of 6 bytes with its terminator. A longer one must still fit
        // params.username, as strcpy checks nothing.
        std::strcpy(params.username, kUserName);
        // This nonce and timestamp go into the digest, into the log-in message and into
        // GenerateKey() at the end, so they must not change in between.
        params.nonce = Random64();
        params.timestamp = static_cast<uint64_t>(TSL::TimeSinceEpochMillis());
        params.pinCodeLen = TSL::kPinCodeSize;
        if (TSL::CalculatePinCodeDigest(&mCapabilities, &server, &pin, kUserName, mToken.data(),
                                        static_cast<int>(mToken.size()), params.nonce, params.timestamp,
                                        params.pinCode) != 0) {
            return false;
        }
        // One buffer serves both messages and is overwritten straight after the first send(), so
        // this relies on send() being finished with the text when it returns.
        char text[TSL::kMessageBufferSize];
        TSL::ToJsonString(&mCapabilities, text, sizeof text);
        // The capabilities go out ahead of the log-in whose digest covers them.
        mCommand->send(text);
        // regRequest() runs while the arguments are evaluated, so the request is registered before
        // its text is sent and an answer cannot come first.
        TSL::ToJsonString(&params, mCommand->regRequest(TSL::kMethodIdString[TSL::kMethodIdLogIn]), text, sizeof text);
        mCommand->send(text);
        // The answer is recognised by its quoted "CLIENT_ID" key in a message the receiver has
        // sent.
        const auto answer = mReceiver->events().waitFor(
            [](const rcv::Event& e) {
                return e.kind == rcv::EventKind::MessageSent && e.text.find("\"CLIENT_ID\"") != std::string::npos;
            },
            kWaitMs);
        TSL::JsonMessage message;
        TSL::ResultOfLogin result;
        TSL::Reset(&result);
        // The checks run left to right, so the answer is only dereferenced once the wait is known
        // to have produced one.
        if (!answer || message.parse(answer->text.c_str()) != 0 || TSL::JsonTo(&message, &result) != 0) {
            return false;
        }
        mClientId = result.clientId;
        // The receiver's nonce and timestamp come first, then the client's. The key mixes values
        // from both sides, so it can only be made after the answer.
        return TSL::GenerateKey(result.nonce, result.timestamp, params.nonce, params.timestamp, mSessionKey) == 0;
    }

    // Announces the stream on the command channel, then opens the media connection. The config
    // sent as JSON is the same object preOpen() gets, so both ends work from the same cipher,
    // codec, size and nonces.
    bool openStream() {
        TSL::StreamConfig config;
        TSL::Reset(&config);
        config.type = TSL::kStreamTypeScreenOutput;
        std::strcpy(config.name, "SCREEN0");
        config.encryptionType = TSL::kDataCipherChaCha20;
        config.videoCodec = TSL::kVideoCodecH264;
        config.width = kWidth;
        config.height = kHeight;
        config.position = 1;
        // Video and audio get separate nonces. The receiver's own pair comes back in info and is
        // passed to open().
        config.videoNonce = Random64();
        config.audioNonce = Random64();
        char text[TSL::kMessageBufferSize];
        TSL::ToJsonString(&config, mCommand->regRequest(TSL::kMethodIdString[TSL::kMethodIdOpenStream]), text,
                          sizeof text);
        mCommand->send(text);
        // The stream's record is looked up only after this event, since the ID and nonces needed
        // below come from the receiver's side.
        if (!mReceiver->events().waitFor(rcv::EventKind::StreamOpened, kWaitMs)) {
            return false;
        }
        const auto info = mReceiver->latestStream(TSL::kStreamTypeScreenOutput);
        mStream = std::make_unique<TSL::OutputStream>();
        // info is tested first because open() reads through it, and preOpen() must succeed before
        // open() is tried.
        return info && mStream->preOpen(mClientId, 1, mSessionKey, &config) == 0 &&
               mStream->open("127.0.0.1", mReceiver->port(), info->id, info->receiverVideoNonce,
                             info->receiverAudioNonce, &mOwner, nullptr, nullptr) == 0;
    }

    // Members are destroyed in reverse order, which matters when a start fails: the stream goes
    // before mOwner, the channel before its listener, the receiver and the certificate strings.
    // Keep that order when adding fields.
    rcv::TestPki mPki;
    std::vector<unsigned char> mToken;
    std::string mCa, mCert, mKey;
    std::unique_ptr<rcv::TestReceiver> mReceiver;
    NullCommandListener mCommandListener;
    std::unique_ptr<TSL::CommandChannel> mCommand;
    TSL::ClientCapabilities mCapabilities;
    uint32_t mClientId = 0;
    unsigned char mSessionKey[TSL::kSessionKeySize] = {};
    NullOwner mOwner;
    std::unique_ptr<TSL::OutputStream> mStream;
};

// The session is set up before the timed loop and shared by both frame sizes, and by the repeated
// runs the library makes to find its iteration count.
void BM_StreamSendVideo(benchmark::State& state) {
    Session* session = Session::Get();
    if (session == nullptr) {
        state.SkipWithError("no session with the test receiver");
        return;
    }
    const auto frame = Frame(static_cast<size_t>(state.range(0)));
    const auto* data = reinterpret_cast<const char*>(frame.data());
    const int len = static_cast<int>(frame.size());
    // A plain counter, not a clock: the frames of a run carry 1, 2, 3 and so on.
    uint64_t timestamp = 0;
    // Taken after the frame has been generated, so the random fill is not charged to the sends.
    const int64_t cpuStart = ThreadCpuNanos();
    for (auto _ : state) {
        if (session->stream()->sendVideo(++timestamp, false, kWidth, kHeight, data, len, 0) != 0) {
            state.SkipWithError("sendVideo failed");
            // SkipWithError only marks the run as failed. A range-based loop has to be left
            // explicitly.
            break;
        }
    }
    Report(state, ThreadCpuNanos() - cpuStart, frame.size());
}

// The two cipher calls one frame's packet costs (header, then payload), nothing else.
void BM_BareCipher(benchmark::State& state) {
    const auto frame = Frame(static_cast<size_t>(state.range(0)));
    // Allocated once outside the loop, so the figures hold no allocation, and the source frame
    // stays unchanged.
    std::vector<unsigned char> out(frame.size());
    unsigned char header[kPacketHeaderSize] = {};
    // Fixed values do here: the output never leaves the process, and ChaCha20 does the same work
    // for any key.
    const unsigned char key[kKeySize] = {1, 2, 3};
    const unsigned char nonce[kNonceSize] = {9};
    auto encryptor = TSL::CreateDataEncryptor(TSL::kDataCipherChaCha20);
    // Runs once before the clock starts, so key set-up is not part of the per-frame cost.
    encryptor->init(key, nonce);
    const int64_t cpuStart = ThreadCpuNanos();
    for (auto _ : state) {
        // Encrypted in place, so each iteration works on the previous one's output. Only the
        // amount of data matters for the timing.
        encryptor->encrypt(header, kPacketHeaderSize, header);
        encryptor->encrypt(frame.data(), static_cast<int>(frame.size()), out.data());
        // Makes the output count as used, so the compiler cannot drop the work as dead.
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, ThreadCpuNanos() - cpuStart, frame.size());
}

// A connected loopback TCP pair whose far end a thread reads and discards.
class LoopbackSink {
public:
    // Any failure leaves mReceiver at -1, which ok() reports. No exception is thrown for a failed
    // socket call.
    LoopbackSink() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port lets the kernel choose one. getsockname() then writes it back into
        // address, which connect() uses below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0)
                ::close(listener);
            return;
        }
        mSender = socket(AF_INET, SOCK_STREAM, 0);
        // One thread can do both steps, because the kernel completes the connection from the
        // listen backlog before accept() is called.
        if (mSender >= 0 && connect(mSender, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            mReceiver = accept(listener, nullptr, nullptr);
        }
        ::close(listener);
        // The thread starts only for a complete pair; otherwise mDrain stays unjoinable and the
        // destructor skips the join.
        if (mReceiver >= 0) {
            mDrain = std::thread([this] {
                std::vector<char> buffer(1 << 20);
                // recv() returns 0 once the sender has closed and a negative value on error;
                // either ends the thread.
                while (recv(mReceiver, buffer.data(), buffer.size(), 0) > 0) {
                }
            });
        }
    }
    // The order is essential. Closing the sender ends the drain loop; joining first would wait
    // forever. The receiving descriptor is closed after the join, so the thread never reads from a
    // closed one.
    ~LoopbackSink() {
        if (mSender >= 0)
            ::close(mSender);  // the drain thread sees the end
        if (mDrain.joinable())
            mDrain.join();
        if (mReceiver >= 0)
            ::close(mReceiver);
    }
    // A copy would close the same descriptors twice, and the thread holds this object's address.
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;

    // mReceiver alone is enough, as it is only set after mSender has connected.
    bool ok() const { return mReceiver >= 0; }
    bool sendAll(const unsigned char* data, size_t len) {
        // send() may take only part of the data: if it accepts 4096 of 10256 bytes, the next round
        // starts 4096 further on with 6160 left.
        while (len > 0) {
            // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
            // that would end the process.
            const ssize_t n = ::send(mSender, data, len, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int mSender = -1;
    int mReceiver = -1;
    std::thread mDrain;
};

// The same bytes a frame's packet puts on the wire, sent plainly.
void BM_LoopbackTcpSend(benchmark::State& state) {
    // Connecting and starting the thread happen before the timed loop. Each run has its own
    // connection.
    LoopbackSink sink;
    if (!sink.ok()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    // A 200 KiB frame gives 204800 + 16 = 204816 bytes.
    const auto packet = Frame(static_cast<size_t>(state.range(0)) + kPacketHeaderSize);
    const int64_t cpuStart = ThreadCpuNanos();
    for (auto _ : state) {
        if (!sink.sendAll(packet.data(), packet.size())) {
            state.SkipWithError("send failed");
            break;
        }
    }
    // The header is subtracted again so that the throughput counts payload, as in the other two.
    Report(state, ThreadCpuNanos() - cpuStart, packet.size() - kPacketHeaderSize);
}

// 10 KiB P-frames and 200 KiB key frames of a 1080p stream.
#define TSL_FRAME_SIZES ->Arg(10 << 10)->Arg(200 << 10)->UseRealTime()

// Wall-clock time drives the iteration count and rates, since time blocked in a send uses no CPU
// and would otherwise vanish from them.
BENCHMARK(BM_StreamSendVideo) TSL_FRAME_SIZES;
BENCHMARK(BM_BareCipher) TSL_FRAME_SIZES;
BENCHMARK(BM_LoopbackTcpSend) TSL_FRAME_SIZES;

}  // namespace
