// Base64 against RFC 4648's vectors and OpenSSL, with the buffer, length and alphabet rules.
#include "Base64.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The length rounds up to 4 characters for each started group of 3 bytes: 4 bytes give 4 * ((4 +
// 2) / 3) = 8. The encoder gets exactly that much room, so the call also shows that no space for a
// terminating zero is needed.
std::string Encoded(const Bytes& in)
{
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    EXPECT_EQ(Base64Encode(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size())),
              static_cast<int>(out.size()));
    return out;
}

// The decoded bytes, or empty when Decode failed (its code is then in *code).
Bytes Decoded(const std::string& in, int* code = nullptr)
{
    // Four characters decode to at most three bytes, so a buffer as long as the text is large
    // enough.
    Bytes out(in.size());
    const int n = Base64Decode(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
    if (code != nullptr)
        *code = n;
    // An error code must not reach the cast: a negative value would turn into a huge size_t, so a
    // result of zero or less gives an empty vector.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10 (its empty vector is below: this codec refuses empty input).
const Vector kRfc4648[] = {
    {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesRfc4648Vectors)
{
    for (const Vector& v : kRfc4648) {
        EXPECT_EQ(Encoded(B(v.plain)), v.encoded) << v.plain;
        EXPECT_EQ(Decoded(v.encoded), B(v.plain)) << v.encoded;
    }
    // Seven bytes are two full groups and one byte over, hence 12 characters ending in two "=".
    EXPECT_EQ(Encoded(B("SCREEN0")), "U0NSRUVOMA==");
}

TEST(Base64, AgreesWithOpenSslOnEveryByteValueAndLength)
{
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(255 - i);
    // Lengths run 1 to 8 one by one, then 21, 34 and so on up to 255. As 13 leaves 1 when divided
    // by 3, the long inputs keep cycling through the three padding cases.
    for (size_t n = 1; n <= all.size(); n += (n < 8 ? 1 : 13)) {
        const Bytes in(all.begin(), all.begin() + static_cast<long>(n));
        // EVP_EncodeBlock also writes a terminating zero, which needs the extra byte. Its return
        // value leaves that zero out, so the resize below cuts it off again.
        std::string reference(4 * ((n + 2) / 3) + 1, '\0');
        const int refLen = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), in.data(),
                                           static_cast<int>(n));
        reference.resize(static_cast<size_t>(refLen));
        EXPECT_EQ(Encoded(in), reference) << n << " bytes";
        EXPECT_EQ(Decoded(reference), in) << n << " bytes";
    }
}

TEST(Base64, ExactOutputIsEnoughAndOneByteLessIsRefusedUntouched)
{
    for (const Vector& v : kRfc4648) {
        const int plainLen = static_cast<int>(strlen(v.plain));
        const int encodedLen = static_cast<int>(strlen(v.encoded));
        auto* plain = reinterpret_cast<const unsigned char*>(v.plain);

        // "#" is in neither the Base64 alphabet nor the plain texts, so a write by the refused
        // call would show.
        std::string out(static_cast<size_t>(encodedLen), '#');
        EXPECT_EQ(Base64::Encode(plain, plainLen, out.data(), encodedLen - 1), eErrorCodeNoBuffers) << v.plain;
        EXPECT_EQ(out, std::string(static_cast<size_t>(encodedLen), '#')) << v.plain;
        EXPECT_EQ(Base64::Encode(plain, plainLen, out.data(), encodedLen), encodedLen) << v.plain;

        Bytes bytes(static_cast<size_t>(plainLen), '#');
        // For "f" the offered size is 0. That counts as too little room, not as an invalid
        // argument.
        EXPECT_EQ(Base64::Decode(v.encoded, encodedLen, bytes.data(), plainLen - 1), eErrorCodeNoBuffers) << v.encoded;
        EXPECT_EQ(bytes, Bytes(static_cast<size_t>(plainLen), '#')) << v.encoded;
        EXPECT_EQ(Base64::Decode(v.encoded, encodedLen, bytes.data(), plainLen), plainLen) << v.encoded;
    }
}

TEST(Base64, RefusesEmptyNullAndBadLengths)
{
    const unsigned char bytes[4] = {1, 2, 3, 4};
    char text[16] = {};
    unsigned char out[16] = {};
    struct Case {
        const char* what;
        int result;
    };
    // The calls run while this array is being filled, before the loop compares anything. The check
    // of text at the end therefore covers the encode calls that were given it.
    const Case cases[] = {
        {"encode empty", Base64::Encode(bytes, 0, text, 16)},
        {"encode negative", Base64::Encode(bytes, -3, text, 16)},
        {"encode null input", Base64::Encode(nullptr, 3, text, 16)},
        {"encode null output", Base64::Encode(bytes, 3, nullptr, 16)},
        {"decode empty", Base64::Decode("", 0, out, 16)},
        {"decode 5 characters", Base64::Decode("Zm9vY", 5, out, 16)},
        {"decode 3 characters", Base64::Decode("Zm9", 3, out, 16)},
        {"decode negative", Base64::Decode("Zm9v", -4, out, 16)},
        {"decode null input", Base64::Decode(nullptr, 4, out, 16)},
        {"decode null output", Base64::Decode("Zm9v", 4, nullptr, 16)},
        {"free encode empty", Base64Encode(bytes, 0, text, 16)},
        {"free decode 5 characters", Base64Decode("Zm9vY", 5, out, 16)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, eErrorCodeInvalid) << c.what;
    EXPECT_EQ(std::string(text), "") << "nothing written";
}

TEST(Base64, EncodedLengthOfHugeInputDoesNotOverflow)
{
    // Refused on the size check alone, before any input byte is read.
    const unsigned char one = 0;
    char out[8] = {};
    // INT_MAX bytes would need 4 * 715827883 = 2863311532 characters, which does not fit in an
    // int. A wrapped length could look small enough for the buffer; the second call offers INT_MAX
    // characters, still fewer than the 2863311528 needed.
    EXPECT_EQ(Base64::Encode(&one, INT_MAX, out, static_cast<int>(sizeof out)), eErrorCodeNoBuffers);
    EXPECT_EQ(Base64::Encode(&one, INT_MAX - 1, out, INT_MAX), eErrorCodeNoBuffers);
}

TEST(Base64, CharactersOutsideTheAlphabetCountAsZeroBits)
{
    struct Case {
        std::string text;
        Bytes expected;
    };
    // "Zm\xF0v" traced: Z = 011001, m = 100110, the foreign byte = 000000, v = 101111. Regrouped
    // in eights this is 01100110 01100000 00101111, or 0x66 0x60 0x2F.
    const Case cases[] = {
        {"Z*==", {0x64}},                         // 'Z' = 25 then 0 bits
        {"****", {0, 0, 0}},
        {"Zg==Zg==", {0x66, 0, 0, 0x66}},         // an inner "=" is 0 bits too
        {"Zm9v\n===", {0x66, 0x6F, 0x6F, 0}},  // only the last two "=" shorten
        // Bytes from 0x80 up: a signed index would read before the table.
        {"\x80\xFF\xC3\xA9", {0, 0, 0}},
        {"Zm\xF0v", {0x66, 0x60, 0x2F}},
        {"\xFE\xFF==", {0}},
    };
    for (const Case& c : cases) {
        int code = 0;
        EXPECT_EQ(Decoded(c.text, &code), c.expected) << ::testing::PrintToString(c.text);
        EXPECT_EQ(code, static_cast<int>(c.expected.size()));
    }
}

TEST(Base64, DecodingTableHoldsExactlyTheAlphabet)
{
    for (int c = 0; c < 256; ++c) {
        // memchr with the array's size is used because the table has no terminating zero. A miss
        // and "A" both expect 0, so the decoding table alone cannot tell them apart.
        const char* hit = static_cast<const char*>(memchr(ENCODING_TABLE, c, sizeof ENCODING_TABLE));
        const int expected = hit != nullptr ? static_cast<int>(hit - ENCODING_TABLE) : 0;
        EXPECT_EQ(DECODING_TABLE[static_cast<size_t>(c)], expected) << "character " << c;
    }
    EXPECT_EQ(std::string(ENCODING_TABLE, sizeof ENCODING_TABLE),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // The values match the number of "=" for the input length modulo 3: "foo" takes none, "f" two
    // and "fo" one.
    EXPECT_EQ(MOD_TABLE[0], 0);
    EXPECT_EQ(MOD_TABLE[1], 2);
    EXPECT_EQ(MOD_TABLE[2], 1);
}

}  // namespace
}  // namespace TSL
