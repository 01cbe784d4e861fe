// Independent ChaCha20 (Crypto++ and OpenSSL) and Salsa20 (libsodium) keystreams under a 64-bit nonce, to check the library's data ciphers against.
#pragma once

#include <cstdint>
#include <vector>

namespace TSL::Test {

// The nonce's 8 bytes, least significant first, as the data ciphers take it.
std::vector<unsigned char> NonceBytes(uint64_t nonce);

// ChaCha20 from block 0 with a 64-bit nonce, from Crypto++'s ChaCha (20 rounds, 8-byte IV):
// the form the packet ciphers must keep on the wire. key is 32 bytes.
std::vector<unsigned char> CryptoppChaCha20(const std::vector<unsigned char>& key, uint64_t nonce,
                                            const std::vector<unsigned char>& in);
// ChaCha20 from block 0 with a 64-bit nonce: OpenSSL's 16-byte IV is the 64-bit block
// counter followed by the 8-byte nonce. key is 32 bytes.
std::vector<unsigned char> OpenSslChaCha20(const std::vector<unsigned char>& key, uint64_t nonce,
                                           const std::vector<unsigned char>& in);
// Salsa20 from block 0 with a 64-bit nonce, from libsodium. key is 32 bytes.
std::vector<unsigned char> SodiumSalsa20(const std::vector<unsigned char>& key, uint64_t nonce,
                                         const std::vector<unsigned char>& in);

}  // namespace TSL::Test
