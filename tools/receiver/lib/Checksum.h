// The Internet checksum (RFC 1071) with a seed, as every framing of the protocol uses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rcv {

// Plain 32-bit sum of big-endian 16-bit words; an odd last byte counts as a high byte.
// Neither folded nor complemented: it is the seed a header hands to the checksum of its body.
uint32_t WordSum(const uint8_t* data, size_t len);

// One's-complement checksum of data with seed added to the sum.
uint16_t InternetChecksum(const uint8_t* data, size_t len, uint32_t seed);

}  // namespace rcv
