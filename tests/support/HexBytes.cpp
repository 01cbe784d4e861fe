// Hex text to bytes and back, for known-answer vectors in tests.
#include "HexBytes.h"

#include <cstdio>
#include <cstdlib>

namespace TSL::Test {
namespace {

// Gives 0 to 15 for a digit of either case, or -1, which FromHex takes as malformed input.
int Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    // Holds the first digit of a pair, or -1 between pairs. Spaces leave it alone, so "4 a" reads
    // like "4a": high is 4, then 4 << 4 | 10 gives 74.
    int high = -1;
    for (char c : hex) {
        if (c == ' ')
            continue;
        const int v = Nibble(c);
        if (v < 0) {
            fprintf(stderr, "FromHex: not a hex digit in \"%s\"\n", hex.c_str());
            abort();
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    // A digit still pending here has no partner. Empty text leaves none and returns an empty
    // vector.
    if (high >= 0) {
        fprintf(stderr, "FromHex: odd number of digits in \"%s\"\n", hex.c_str());
        abort();
    }
    return bytes;
}

std::string ToHex(const unsigned char* data, size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, matching FromHex: 74 becomes "4a".
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 0x0F];
    }
    return s;
}

std::string ToHex(const std::vector<unsigned char>& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

}  // namespace TSL::Test
