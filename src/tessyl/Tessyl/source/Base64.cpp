// Standard Base64 encoding and decoding over constant tables.
#include "Base64.h"

#include "TSLCommon.h"

#include <array>
#include <cstdint>

namespace TSL {

// constexpr so that the decoding table below is built from it at compile time.
constexpr char ENCODING_TABLE[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/',
};

namespace {

constexpr int kGroupBytes = 3;
constexpr int kGroupChars = 4;
constexpr char kPad = '=';

constexpr std::array<unsigned char, 256> MakeDecodingTable()
{
    std::array<unsigned char, 256> table{};
    for (int v = 0; v < 64; ++v)
        table[static_cast<unsigned char>(ENCODING_TABLE[v])] = static_cast<unsigned char>(v);
    return table;
}

// Six-bit value of one input character. The index is taken as unsigned so that bytes
// from 0x80 up stay inside the table (char is signed on the targets we build for).
inline uint32_t Sextet(char c)
{
    return DECODING_TABLE[static_cast<unsigned char>(c)];
}

}  // namespace

const int MOD_TABLE[3] = {0, 2, 1};

const std::array<unsigned char, 256> DECODING_TABLE = MakeDecodingTable();

int Base64::Encode(const unsigned char* in, int len, char* out, int outSize)
{
    if (in == nullptr || out == nullptr || len < 1)
        return eErrorCodeInvalid;
    // In 64 bits: for len near INT_MAX the encoded length does not fit an int.
    const int64_t encodedLen = (static_cast<int64_t>(len) + 2) / kGroupBytes * kGroupChars;
    if (encodedLen > outSize)
        return eErrorCodeNoBuffers;

    char* o = out;
    for (int i = 0; i < len; i += kGroupBytes) {
        // The last group is filled with zero bytes where the input ends.
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < len ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < len ? in[i + 2] : 0;
        const uint32_t group = b0 << 16 | b1 << 8 | b2;
        *o++ = ENCODING_TABLE[group >> 18 & 0x3F];
        *o++ = ENCODING_TABLE[group >> 12 & 0x3F];
        *o++ = ENCODING_TABLE[group >> 6 & 0x3F];
        *o++ = ENCODING_TABLE[group & 0x3F];
    }
    for (int p = 0; p < MOD_TABLE[len % kGroupBytes]; ++p)
        *--o = kPad;
    return static_cast<int>(encodedLen);
}

int Base64::Decode(const char* in, int len, unsigned char* out, int outSize)
{
    if (in == nullptr || out == nullptr || len <= 0 || len % kGroupChars != 0)
        return eErrorCodeInvalid;
    int decodedLen = len / kGroupChars * kGroupBytes;
    if (in[len - 1] == kPad) {
        --decodedLen;
        if (in[len - 2] == kPad)
            --decodedLen;
    }
    if (decodedLen > outSize)
        return eErrorCodeNoBuffers;

    int written = 0;
    for (int i = 0; i < len; i += kGroupChars) {
        const uint32_t group = Sextet(in[i]) << 18 | Sextet(in[i + 1]) << 12 | Sextet(in[i + 2]) << 6 | Sextet(in[i + 3]);
        for (int shift = 16; shift >= 0 && written < decodedLen; shift -= 8)
            out[written++] = static_cast<unsigned char>(group >> shift);
    }
    return decodedLen;
}

int Base64Encode(const unsigned char* in, int len, char* out, int outSize)
{
    return Base64::Encode(in, len, out, outSize);
}

int Base64Decode(const char* in, int len, unsigned char* out, int outSize)
{
    return Base64::Decode(in, len, out, outSize);
}

}  // namespace TSL
