// Cost of writing one data packet through DataPacketHandler against the two cipher calls the protocol makes per packet.
//
// Instructions per byte: run under callgrind and divide each function's inclusive count by
// its packets' bytes (iterations from the benchmark's output times 16 + payload):
//
//   valgrind --tool=callgrind --callgrind-out-file=cg.out bench/DataPacketHandler_bench
//       --benchmark_filter='payload:65536$'
//   callgrind_annotate --inclusive=yes cg.out | grep -E 'WritePacket|CipherCallsPacket'
#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "DataPacketHandler.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int kHeaderSize = TSL::DataPacketHandler::kHeaderSize;
constexpr int kKeySize = 32;
constexpr int kNonceSize = 8;
constexpr int kSerialBlockSize = 16;

// Takes every byte and keeps none, as a socket that never pushes back.
class DiscardingSink final : public TSL::DataPacketHandler::Delegate, public TSL::DataPacketHandler::Listener {
public:
    int send(TSL::DataPacketHandler*, const char* data, int len) override
    {
        benchmark::DoNotOptimize(data);
        return len;
    }
    void onDataPacketHandlerProcessData(TSL::DataPacketHandler*, TSL::DataPacketHeader*, const char*, int) override {}
    void onDataPacketHandlerError(TSL::DataPacketHandler*, int) override {}
};

struct Fixture {
    Fixture(unsigned int cipher, int payloadSize)
        : payload(static_cast<size_t>(payloadSize), 0xA5),
          out(static_cast<size_t>(payloadSize + kHeaderSize)),
          enc(TSL::CreateDataEncryptor(cipher)),
          dec(TSL::CreateDataDecryptor(cipher))
    {
        const unsigned char key[kKeySize] = {1, 2, 3};
        const unsigned char nonce[kNonceSize] = {9};
        enc->init(key, nonce);
        dec->init(key, nonce);
        handler.init(&sink, &sink, enc.get(), dec.get(), payloadSize + kHeaderSize + kSerialBlockSize);
    }

    std::vector<unsigned char> payload;
    std::vector<unsigned char> out;
    std::unique_ptr<TSL::DataEncryptor> enc;
    std::unique_ptr<TSL::DataDecryptor> dec;
    DiscardingSink sink;
    TSL::DataPacketHandler handler;
};

// Out of line so that callgrind reports each on its own.
__attribute__((noinline)) int WritePacket(Fixture& f)
{
    return f.handler.write(TSL::kDataPacketTypeData, TSL::kDataPacketFlagKeyFrame, 123456789,
                           reinterpret_cast<const char*>(f.payload.data()), static_cast<int>(f.payload.size()), 0);
}

// What the protocol cannot do without: the header's and the payload's cipher calls.
__attribute__((noinline)) void CipherCallsPacket(Fixture& f)
{
    unsigned char header[kHeaderSize] = {};
    f.enc->encrypt(header, kHeaderSize, f.out.data());
    f.enc->encrypt(f.payload.data(), static_cast<int>(f.payload.size()), f.out.data() + kHeaderSize);
    benchmark::DoNotOptimize(f.out.data());
}

void BM_WritePath(benchmark::State& state)
{
    Fixture f(static_cast<unsigned int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        if (WritePacket(f) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kHeaderSize + state.range(1)));
}

void BM_CipherCallsBaseline(benchmark::State& state)
{
    Fixture f(static_cast<unsigned int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        CipherCallsPacket(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kHeaderSize + state.range(1)));
}

// Cipher codes: 1 ChaCha20, 2 Salsa20; payloads of 1 KiB, 64 KiB and 1 MiB.
void PacketArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"cipher", "payload"});
    for (int64_t cipher : {TSL::kDataCipherChaCha20, TSL::kDataCipherSalsa20})
        for (int64_t size : {1 << 10, 64 << 10, 1 << 20})
            b->Args({cipher, size});
}

BENCHMARK(BM_WritePath)->Apply(PacketArgs);
BENCHMARK(BM_CipherCallsBaseline)->Apply(PacketArgs);

}  // namespace
