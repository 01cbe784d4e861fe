// Standard Base64 (RFC 4648 alphabet, "=" padding) between caller-owned buffers.
#pragma once

#include <array>

namespace TSL {

// The 64 alphabet characters, in value order.
extern const char ENCODING_TABLE[64];
// Number of "=" characters for an input length of 0, 1 and 2 modulo 3.
extern const int MOD_TABLE[3];
// Each alphabet character's 6-bit value at that character's code, 0 everywhere else.
extern const std::array<unsigned char, 256> DECODING_TABLE;

// Stateless, so safe from any thread. Neither operation writes a terminator, and on a
// failure nothing is written.
class Base64 final {
public:
    Base64() = delete;

    // Writes 4 * ceil(len / 3) characters and returns that number; -998 for a null pointer
    // or len < 1, -980 when outSize is smaller than that.
    static int Encode(const unsigned char* in, int len, char* out, int outSize);
    // Writes (len / 4) * 3 bytes less one per trailing "=" (at most two) and returns that
    // number; -998 for a null pointer or a len that is not a positive multiple of 4, -980
    // when outSize is smaller. Characters outside the alphabet are not refused: they
    // count as 0 bits.
    static int Decode(const char* in, int len, unsigned char* out, int outSize);
};

// The library's free forms; they return exactly what Base64::Encode and Base64::Decode return.
int Base64Encode(const unsigned char* in, int len, char* out, int outSize);
int Base64Decode(const char* in, int len, unsigned char* out, int outSize);

}  // namespace TSL
