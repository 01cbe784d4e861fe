// Hex text to bytes and back, for known-answer vectors in tests.
#pragma once

#include <string>
#include <vector>

namespace TSL::Test {

// Reads pairs of hex digits, skipping spaces; aborts the test binary on a malformed vector.
std::vector<unsigned char> FromHex(const std::string& hex);
// Lower-case hex, two digits per byte, no separators.
std::string ToHex(const unsigned char* data, size_t len);
std::string ToHex(const std::vector<unsigned char>& bytes);

}  // namespace TSL::Test
