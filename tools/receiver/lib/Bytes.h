// Little- and big-endian integer readers and writers over byte buffers (unaligned access).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rcv {

using Bytes = std::vector<uint8_t>;

// Reads and writes fixed-width integers and floats one byte at a time with shifts, so neither
// alignment nor the byte order of the host matters. Callers of the pointer functions must provide
// the full width, as no length is checked. LeWriter uses the same shifts but grows a vector, and
// its calls can be chained.
inline uint16_t GetLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would not
    // fit a signed int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLe64(const uint8_t* p) { return uint64_t(GetLe32(p)) | (uint64_t(GetLe32(p + 4)) << 32); }
inline float GetLeF32(const uint8_t* p) {
    uint32_t bits = GetLe32(p);
    float value;
    // Copying the bits avoids reading the integer through a float pointer, which would break the
    // aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLeF32(uint8_t* p, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutLe32(p, bits);
}

inline uint16_t GetBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Appends integers little-endian to a growing byte vector; used to build records.
class LeWriter final {
public:
    explicit LeWriter(Bytes& out) : mOut(out) {}
    LeWriter& u8(uint8_t v) { mOut.push_back(v); return *this; }
    LeWriter& u16(uint16_t v) { return put(v, 2); }
    LeWriter& u32(uint32_t v) { return put(v, 4); }
    LeWriter& u64(uint64_t v) { return put(v, 8); }
    LeWriter& i32(int32_t v) { return put(uint32_t(v), 4); }
    LeWriter& f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return put(bits, 4);
    }
    LeWriter& raw(const void* data, size_t len) {
        const auto* p = static_cast<const uint8_t*>(data);
        // data must not point into the vector being written, which insert() may reallocate.
        mOut.insert(mOut.end(), p, p + len);
        return *this;
    }
    LeWriter& zeros(size_t n) { mOut.insert(mOut.end(), n, 0); return *this; }

private:
    // Appends the low n bytes of v, lowest first: put(0x1234, 2) adds 34 12.
    LeWriter& put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) mOut.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes& mOut;
};

// Lower-case hex of bytes, for event texts and file names.
std::string ToHex(const uint8_t* data, size_t len);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
// Pairs of hex digits, white space ignored; false on anything else.
bool FromHex(const std::string& text, Bytes& out);

}  // namespace rcv
