// The send path side by side with its floor and its alternatives: Stream::sendVideo of a logged-in client against the bare cipher plus one send(), plain loopback TCP and OpenSSL TLS 1.3 streams of the same bytes, each to a reader in another process, with and without acknowledgements.
//
// Every reader runs in a child process forked in main before any thread exists: the test
// receiver (one with acknowledgement mode, one without) for the client, and a sink that
// reads plain or TLS connections and, when asked, answers each frame with 16 bytes. The
// figures are the sending thread's CPU (CLOCK_THREAD_CPUTIME_ID): what a frame costs the
// thread that delivers it, the kernel's part of each send included.
//
// Each benchmark iteration is one round: the same number of frames of the same bytes on
// each path in turn, so every path sees the same load; a repetition's ratios are its sums'
// ratios, and --benchmark_repetitions gives their medians.
//
// SENDPATH_TRACE=<path> (project, floor, tcp, tls-chacha, tls-aes), SENDPATH_SIZE=<bytes>,
// SENDPATH_ACK=0|1 and SENDPATH_FRAMES=<n> run that one path for n frames between two
// marker writes to descriptor -1 instead of the benchmarks, for strace (system calls of the
// sending thread per frame) and callgrind (instructions of the sending loop, whose
// functions are named SendLoop*).
#include "BenchSession.h"
#include "CentralStore.h"
#include "ChannelHandshake.h"
#include "Client.h"
#include "DataEncryptor.h"
#include "Logger.h"
#include "RPCCommon.h"
#include "Stream.h"
#include "StreamManager.h"
#include "TSLCommon.h"
#include "TestPki.h"
#include "TestReceiver.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- Heap calls of the whole process, counted under the allocator ----

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {
std::atomic<long> gHeapCalls{0};
}

extern "C" void* malloc(size_t size)
{
    gHeapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    gHeapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, size_t size)
{
    gHeapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

namespace {

using namespace TSL;
using benchsession::ClientSession;
using benchsession::Environment;
using benchsession::Milestones;
using benchsession::kWidth;
using benchsession::kHeight;

constexpr const char kSeedText[] = "bench-sendpath-sd!";  // 18 characters, throwaway
constexpr int kPacketHeaderSize = 16;
constexpr int kAckSize = 16;
constexpr int kDrainBufferSize = 4 << 20;
constexpr size_t kRoundBytes = 4 << 20;  // frames per round: about this many bytes, 8 to 256 frames
constexpr int kMinRoundFrames = 8;
constexpr int kMaxRoundFrames = 256;

int64_t ThreadCpuNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<unsigned char> RandomBytes(size_t size)
{
    std::vector<unsigned char> bytes(size);
    GenerateRandom(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// ---- What the processes share: throwaway secrets and PKI, made before the fork ----

Environment gEnvironment;

// A child process that serves on an ephemeral loopback port, reports the port through one
// pipe and runs until the other pipe closes.
class ChildProcess final {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // In main, before any thread exists. serve(portOut, lifeIn) runs in the child and
    // must not return.
    template <class Serve>
    bool start(Serve serve)
    {
        int portPipe[2];
        int lifePipe[2];
        if (pipe(portPipe) != 0 || pipe(lifePipe) != 0)
            return false;
        mChild = fork();
        if (mChild < 0)
            return false;
        if (mChild == 0) {
            ::close(portPipe[0]);
            ::close(lifePipe[1]);
            // An earlier child's life pipe held open here would keep it alive.
            for (int fd : sLifeEnds)
                ::close(fd);
            serve(portPipe[1], lifePipe[0]);
            _exit(1);
        }
        ::close(portPipe[1]);
        ::close(lifePipe[0]);
        mLife = lifePipe[1];
        sLifeEnds.push_back(mLife);
        const bool reported = read(portPipe[0], &mPort, sizeof mPort) == static_cast<ssize_t>(sizeof mPort);
        ::close(portPipe[0]);
        return reported && mPort != 0;
    }

    void stop()
    {
        if (mLife >= 0) {
            sLifeEnds.erase(std::remove(sLifeEnds.begin(), sLifeEnds.end(), mLife), sLifeEnds.end());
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
    static inline std::vector<int> sLifeEnds;  // the parent's ends of every child's life pipe

    pid_t mChild = -1;
    int mLife = -1;
    uint16_t mPort = 0;
};

void WaitForLifePipe(int lifeIn)
{
    char byte;
    while (read(lifeIn, &byte, 1) > 0) {
    }
}

[[noreturn]] void ServeReceiver(int portOut, int lifeIn, bool videoAck)
{
    rcv::Config config;
    config.port = 0;
    config.handshake = gEnvironment.secrets;
    config.tls = rcv::ServerTlsFrom(gEnvironment.pki);
    config.script.accessToken = gEnvironment.token;
    config.script.videoAck = videoAck;
    config.script.keepMediaData = false;
    config.script.maxRecordsPerStream = 16;
    config.script.mediaEvents = false;
    uint16_t port = 0;
    {
        rcv::TestReceiver receiver(config);
        if (receiver.start() == rcv::kOk)
            port = receiver.port();
        (void)!write(portOut, &port, sizeof port);
        if (port != 0)
            WaitForLifePipe(lifeIn);
        receiver.stop();
    }
    _exit(port != 0 ? 0 : 1);
}

// ---- The sink: reads frames of a size the client announces, plain or TLS 1.3 ----

// What a sink connection reads first, in the clear: the frame size in bytes, whether each
// frame is answered with kAckSize bytes, whether TLS follows.
struct Hello {
    uint32_t frameBytes;
    uint8_t ack;
    uint8_t tls;
};

bool ReadAll(int fd, void* data, size_t len)
{
    auto* p = static_cast<char*>(data);
    while (len > 0) {
        const ssize_t n = ::recv(fd, p, len, 0);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t len)
{
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

SSL_CTX* SinkTlsContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    BIO* certBio = BIO_new_mem_buf(gEnvironment.pki.serverCertPem().data(),
                                   static_cast<int>(gEnvironment.pki.serverCertPem().size()));
    BIO* keyBio = BIO_new_mem_buf(gEnvironment.pki.serverKeyPem().data(),
                                  static_cast<int>(gEnvironment.pki.serverKeyPem().size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void ServeSinkConnection(int fd, SSL_CTX* ctx)
{
    Hello hello{};
    std::vector<char> buffer(kDrainBufferSize);
    SSL* ssl = nullptr;
    if (!ReadAll(fd, &hello, sizeof hello) || hello.frameBytes == 0)
        goto done;
    if (hello.tls != 0) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1)
            goto done;
    }
    for (;;) {
        // One frame, then its answer.
        size_t left = hello.frameBytes;
        while (left > 0) {
            const int want = static_cast<int>(std::min(left, buffer.size()));
            const int n = ssl != nullptr ? SSL_read(ssl, buffer.data(), want)
                                         : static_cast<int>(::recv(fd, buffer.data(), static_cast<size_t>(want), 0));
            if (n <= 0)
                goto done;
            left -= static_cast<size_t>(n);
        }
        if (hello.ack != 0) {
            const char ack[kAckSize] = {1};
            if (ssl != nullptr ? SSL_write(ssl, ack, kAckSize) != kAckSize : !WriteAll(fd, ack, kAckSize))
                goto done;
        }
    }
done:
    if (ssl != nullptr)
        SSL_free(ssl);
    ::close(fd);
}

[[noreturn]] void ServeSink(int portOut, int lifeIn)
{
    SSL_CTX* ctx = SinkTlsContext();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (ctx != nullptr && listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 16) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    (void)!write(portOut, &port, sizeof port);
    if (port == 0)
        _exit(1);
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {lifeIn, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                std::thread(ServeSinkConnection, fd, ctx).detach();
        }
    }
    _exit(0);
}

ChildProcess gAckReceiver;
ChildProcess gPlainReceiver;
ChildProcess gSink;

std::unique_ptr<ClientSession> gSessions[2];  // without, with acknowledgements
bool gSessionTried[2] = {false, false};

// One client session per acknowledgement mode, made on first use and kept until main ends.
ClientSession* SharedSession(bool ack)
{
    const int i = ack ? 1 : 0;
    if (!gSessionTried[i]) {
        gSessionTried[i] = true;
        gSessions[i] = std::make_unique<ClientSession>();
        if (!gSessions[i]->open(ack ? gAckReceiver.port() : gPlainReceiver.port(), gEnvironment))
            gSessions[i].reset();
    }
    return gSessions[i].get();
}

void CloseSessions()
{
    for (auto& session : gSessions)
        session.reset();
}

// ---- The paths, each sending whole frames from this thread ----

// The bytes the project puts on the wire for a frame of this size: header, the serial
// block in acknowledgement mode, payload. The other paths send as many.
size_t WireBytes(size_t frame, bool ack)
{
    return frame + kPacketHeaderSize + (ack ? kAckSize : 0);
}

// A loopback connection to the sink, announced with its frame size and mode.
class SinkConnection final {
public:
    ~SinkConnection()
    {
        if (mSsl != nullptr) {
            SSL_shutdown(mSsl);
            SSL_free(mSsl);
        }
        if (mCtx != nullptr)
            SSL_CTX_free(mCtx);
        if (mFd >= 0)
            ::close(mFd);
    }

    // ciphersuite null: plain TCP.
    bool open(size_t wireBytes, bool ack, const char* ciphersuite)
    {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(gSink.port());
        const int one = 1;
        if (mFd < 0 || connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            return false;
        const Hello hello{static_cast<uint32_t>(wireBytes), static_cast<uint8_t>(ack ? 1 : 0),
                          static_cast<uint8_t>(ciphersuite != nullptr ? 1 : 0)};
        if (!WriteAll(mFd, &hello, sizeof hello))
            return false;
        if (ciphersuite == nullptr)
            return true;
        mCtx = SSL_CTX_new(TLS_client_method());
        if (mCtx == nullptr || SSL_CTX_set_min_proto_version(mCtx, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(mCtx, ciphersuite) != 1)
            return false;
        mSsl = SSL_new(mCtx);
        SSL_set_fd(mSsl, mFd);
        return SSL_connect(mSsl) == 1 && std::strcmp(SSL_get_cipher_name(mSsl), ciphersuite) == 0;
    }

    bool sendPlain(const unsigned char* data, size_t len) { return WriteAll(mFd, data, len); }
    bool readAckPlain()
    {
        char ack[kAckSize];
        return ReadAll(mFd, ack, sizeof ack);
    }
    bool sendTls(const unsigned char* data, size_t len)
    {
        while (len > 0) {
            const int n = SSL_write(mSsl, data, static_cast<int>(len));
            if (n <= 0)
                return false;
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    bool readAckTls()
    {
        char ack[kAckSize];
        int got = 0;
        while (got < kAckSize) {
            const int n = SSL_read(mSsl, ack + got, kAckSize - got);
            if (n <= 0)
                return false;
            got += n;
        }
        return true;
    }

private:
    int mFd = -1;
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;
};

enum PathId : int { kProject, kFloor, kTcp, kTlsChaCha, kTlsAes, kPathCount };

struct PathName {
    const char* key;         // counters and SENDPATH_TRACE
    const char* ciphersuite; // TLS paths only
};
constexpr PathName kPaths[kPathCount] = {
    {"project", nullptr},
    {"floor", nullptr},
    {"tcp", nullptr},
    {"tls-chacha", "TLS_CHACHA20_POLY1305_SHA256"},
    {"tls-aes", "TLS_AES_128_GCM_SHA256"},
};

// Everything the five paths need for one frame size and mode.
class Paths final {
public:
    bool open(size_t frameSize, bool ack)
    {
        mAck = ack;
        mFrame = RandomBytes(frameSize);
        mWire.assign(WireBytes(frameSize, ack), 0);
        std::memcpy(mWire.data() + (mWire.size() - frameSize), mFrame.data(), frameSize);
        mSession = SharedSession(ack);
        const unsigned char key[ChannelConfig::kKeySize] = {7};
        const unsigned char nonce[ChannelConfig::kNonceSize] = {3};
        mEncryptor = CreateDataEncryptor(kDataCipherChaCha20);
        if (mSession == nullptr || mSession->stream() == nullptr || mEncryptor->init(key, nonce) != 0)
            return false;
        for (int p = kFloor; p < kPathCount; ++p)
            if (!mSinks[p].open(mWire.size(), ack, kPaths[p].ciphersuite))
                return false;
        return true;
    }

    bool run(int path, int frames)
    {
        switch (path) {
        case kProject: return SendLoopProject(frames);
        case kFloor: return SendLoopFloor(frames);
        case kTcp: return SendLoopTcp(frames);
        default: return SendLoopTls(mSinks[path], frames);
        }
    }

private:
    // Stream::sendVideo as the application calls it, P frames of the screen stream.
    [[gnu::noinline]] bool SendLoopProject(int frames)
    {
        Stream* stream = mSession->stream();
        const auto* data = reinterpret_cast<const char*>(mFrame.data());
        for (int i = 0; i < frames; ++i)
            if (stream->sendVideo(++mTimestamp, false, kWidth, kHeight, data, static_cast<int>(mFrame.size()), 0) != 0)
                return false;
        return true;
    }

    // The least a frame can cost: its two cipher calls into one buffer and one send();
    // in acknowledgement mode one blocking read of the answer as well.
    [[gnu::noinline]] bool SendLoopFloor(int frames)
    {
        unsigned char* wire = mWire.data();
        const size_t payloadOffset = mWire.size() - mFrame.size();
        for (int i = 0; i < frames; ++i) {
            unsigned char header[kPacketHeaderSize] = {0, 0, static_cast<unsigned char>(i)};
            mEncryptor->encrypt(header, kPacketHeaderSize, wire);
            mEncryptor->encrypt(mFrame.data(), static_cast<int>(mFrame.size()), wire + payloadOffset);
            if (!mSinks[kFloor].sendPlain(wire, mWire.size()) || (mAck && !mSinks[kFloor].readAckPlain()))
                return false;
        }
        return true;
    }

    [[gnu::noinline]] bool SendLoopTcp(int frames)
    {
        for (int i = 0; i < frames; ++i)
            if (!mSinks[kTcp].sendPlain(mWire.data(), mWire.size()) || (mAck && !mSinks[kTcp].readAckPlain()))
                return false;
        return true;
    }

    [[gnu::noinline]] bool SendLoopTls(SinkConnection& sink, int frames)
    {
        for (int i = 0; i < frames; ++i)
            if (!sink.sendTls(mWire.data(), mWire.size()) || (mAck && !sink.readAckTls()))
                return false;
        return true;
    }

    bool mAck = false;
    std::vector<unsigned char> mFrame;
    std::vector<unsigned char> mWire;  // what the other paths send: header, block, payload
    ClientSession* mSession = nullptr;
    std::unique_ptr<DataEncryptor> mEncryptor;
    SinkConnection mSinks[kPathCount];
    uint64_t mTimestamp = 0;
};

int RoundFrames(size_t frameSize)
{
    const auto frames = static_cast<int>(kRoundBytes / frameSize);
    return std::clamp(frames, kMinRoundFrames, kMaxRoundFrames);
}

// range(0): frame bytes; range(1): 1 with acknowledgements.
void BM_SendPath(benchmark::State& state)
{
    const auto frameSize = static_cast<size_t>(state.range(0));
    const bool ack = state.range(1) != 0;
    Paths paths;
    if (!paths.open(frameSize, ack)) {
        state.SkipWithError("a path could not be opened");
        return;
    }
    const int frames = RoundFrames(frameSize);
    for (int p = 0; p < kPathCount; ++p)
        paths.run(p, kMinRoundFrames);  // warm: buffers touched, windows opened

    int64_t cpu[kPathCount] = {};
    long heapCalls = 0;
    for (auto _ : state) {
        for (int p = 0; p < kPathCount; ++p) {
            const long heapBefore = gHeapCalls.load();
            const int64_t start = ThreadCpuNanos();
            if (!paths.run(p, frames)) {
                state.SkipWithError(kPaths[p].key);
                return;
            }
            cpu[p] += ThreadCpuNanos() - start;
            if (p == kProject)
                heapCalls += gHeapCalls.load() - heapBefore;
        }
    }
    const double totalFrames = static_cast<double>(state.iterations()) * frames;
    const double bytes = totalFrames * static_cast<double>(frameSize);
    for (int p = 0; p < kPathCount; ++p)
        state.counters[std::string("ns_per_B_") + kPaths[p].key] = static_cast<double>(cpu[p]) / bytes;
    state.counters["us_per_frame_project"] = static_cast<double>(cpu[kProject]) / 1000.0 / totalFrames;
    state.counters["x_floor"] = static_cast<double>(cpu[kProject]) / static_cast<double>(cpu[kFloor]);
    state.counters["x_tcp"] = static_cast<double>(cpu[kProject]) / static_cast<double>(cpu[kTcp]);
    state.counters["x_tls_chacha"] = static_cast<double>(cpu[kProject]) / static_cast<double>(cpu[kTlsChaCha]);
    state.counters["x_tls_aes"] = static_cast<double>(cpu[kProject]) / static_cast<double>(cpu[kTlsAes]);
    state.counters["heap_per_frame"] = static_cast<double>(heapCalls) / totalFrames;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_SendPath)
    ->ArgNames({"bytes", "ack"})
    ->ArgsProduct({{1 << 10, 10 << 10, 200 << 10, 1 << 20}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A write that fails at once and that strace shows: the markers around a traced run.
void Marker(const char* text)
{
    (void)!syscall(SYS_write, -1, text, std::strlen(text));
}

int RunTrace(const char* pathKey)
{
    const char* size = std::getenv("SENDPATH_SIZE");
    const char* ack = std::getenv("SENDPATH_ACK");
    const char* count = std::getenv("SENDPATH_FRAMES");
    const size_t frameSize = size != nullptr ? std::strtoul(size, nullptr, 10) : 10 << 10;
    const int frames = count != nullptr ? std::atoi(count) : 1000;
    int path = -1;
    for (int p = 0; p < kPathCount; ++p)
        if (std::strcmp(kPaths[p].key, pathKey) == 0)
            path = p;
    Paths paths;
    if (path < 0 || frameSize == 0 || frames < 1 || !paths.open(frameSize, ack != nullptr && std::atoi(ack) != 0)) {
        std::fprintf(stderr, "SENDPATH_TRACE: cannot run %s\n", pathKey);
        return 1;
    }
    paths.run(path, kMinRoundFrames);
    const long heapBefore = gHeapCalls.load();
    Marker("sendpath-begin");
    const bool ok = paths.run(path, frames);
    Marker("sendpath-end");
    std::printf("%s: %d frames of %zu bytes, %s, %.3f heap calls per frame\n", pathKey, frames, frameSize,
                ok ? "sent" : "FAILED", static_cast<double>(gHeapCalls.load() - heapBefore) / frames);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    if (!gEnvironment.make(kSeedText)) {
        std::fprintf(stderr, "cannot make the throwaway secrets and PKI\n");
        return 1;
    }
    if (!gAckReceiver.start([](int out, int life) { ServeReceiver(out, life, true); }) ||
        !gPlainReceiver.start([](int out, int life) { ServeReceiver(out, life, false); }) ||
        !gSink.start(ServeSink)) {
        std::fprintf(stderr, "cannot start the readers\n");
        return 1;
    }
    // The library's routine lines would land in the figures' output; failures still show.
    Logger::SharedInstance()->setLevel(Logger::kLevelError);
    int rc = 0;
    if (const char* trace = std::getenv("SENDPATH_TRACE"))
        rc = RunTrace(trace);
    else
        benchmark::RunSpecifiedBenchmarks();
    CloseSessions();
    gSink.stop();
    gAckReceiver.stop();
    gPlainReceiver.stop();
    benchmark::Shutdown();
    return rc;
}
