// Cost of the two cipher calls one data packet makes (16-byte header, then payload), per cipher kind.
#include "DataEncryptor.h"

#include <benchmark/benchmark.h>
#include <cryptopp/chacha.h>
#include <cryptopp/salsa.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kHeaderSize = 16;
constexpr int kKeySize = 32;
constexpr int kNonceSize = 8;

// The encryptor is keyed once before the timed loop and then reused, so an iteration holds just
// the two encrypt calls. The payload must be at least kHeaderSize bytes, because the header call
// reads its 16 bytes from the same input buffer.
void PacketCalls(benchmark::State& state, unsigned int cipher)
{
    const int payload = static_cast<int>(state.range(0));
    std::vector<unsigned char> in(static_cast<size_t>(payload), 0xA5);
    std::vector<unsigned char> out(in.size());
    const unsigned char key[kKeySize] = {1, 2, 3};
    const unsigned char nonce[kNonceSize] = {9};
    auto enc = TSL::CreateDataEncryptor(cipher);
    enc->init(key, nonce);
    for (auto _ : state) {
        enc->encrypt(in.data(), kHeaderSize, out.data());
        enc->encrypt(in.data(), payload, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Both calls count towards throughput: a 1024-byte payload adds 1040 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kHeaderSize + payload));
}

// The same two calls, re-keying with SetKeyWithIV each time instead of resynchronising:
// the form the packet ciphers avoid, for comparison.
template <class Cipher>
void PacketCallsReKeyed(benchmark::State& state)
{
    const int payload = static_cast<int>(state.range(0));
    std::vector<unsigned char> in(static_cast<size_t>(payload), 0xA5);
    std::vector<unsigned char> out(in.size());
    const unsigned char key[kKeySize] = {1, 2, 3};
    // Goes up after each call, so header and payload get different nonces: the first iteration
    // uses 9 and 10, the second 11 and 12.
    uint64_t counter = 9;
    Cipher cipher;
    for (auto _ : state) {
        for (int len : {kHeaderSize, payload}) {
            unsigned char iv[kNonceSize];
            // Lays the counter out lowest byte first: 9 becomes 09 followed by seven zero bytes,
            // and 0x0109 becomes 09 01 and six zeros.
            for (int i = 0; i < kNonceSize; ++i)
                iv[i] = static_cast<unsigned char>(counter >> (8 * i));
            cipher.SetKeyWithIV(key, kKeySize, iv, kNonceSize);
            cipher.ProcessData(out.data(), in.data(), static_cast<size_t>(len));
            ++counter;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kHeaderSize + payload));
}

void BM_PacketChaCha20(benchmark::State& state)
{
    PacketCalls(state, TSL::kDataCipherChaCha20);
}
void BM_PacketSalsa20(benchmark::State& state)
{
    PacketCalls(state, TSL::kDataCipherSalsa20);
}
void BM_PacketPlain(benchmark::State& state)
{
    // Takes the same init and encrypt path as the ciphers, so the call overhead stays in the
    // figure.
    PacketCalls(state, 0);
}
void BM_PacketChaCha20ReKeyed(benchmark::State& state)
{
    PacketCallsReKeyed<CryptoPP::ChaCha::Encryption>(state);
}
void BM_PacketSalsa20ReKeyed(benchmark::State& state)
{
    PacketCallsReKeyed<CryptoPP::Salsa20::Encryption>(state);
}

// Expands to calls chained onto the BENCHMARK registration, giving payloads of 1024, 65536 and
// 1048576 bytes. Sharing one list keeps the variants comparable size by size.
#define TSL_PACKET_SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_PacketChaCha20) TSL_PACKET_SIZES;
BENCHMARK(BM_PacketChaCha20ReKeyed) TSL_PACKET_SIZES;
BENCHMARK(BM_PacketSalsa20) TSL_PACKET_SIZES;
BENCHMARK(BM_PacketSalsa20ReKeyed) TSL_PACKET_SIZES;
BENCHMARK(BM_PacketPlain) TSL_PACKET_SIZES;

}  // namespace
