// The Internet checksum (RFC 1071) with a seed.
#include "Checksum.h"

namespace rcv {

uint32_t WordSum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
    if (i < len) sum += uint32_t(data[i]) << 8;
    return sum;
}

uint16_t InternetChecksum(const uint8_t* data, size_t len, uint32_t seed) {
    uint64_t sum = uint32_t(WordSum(data, len) + seed);  // the sender's accumulator wraps at 32 bits
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

}  // namespace rcv
