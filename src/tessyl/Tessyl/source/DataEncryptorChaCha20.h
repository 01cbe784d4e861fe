// The ChaCha20 data-packet encryptor: 20 rounds, 8-byte nonce from a per-call counter, run by OpenSSL.
#pragma once

#include "ChaCha20Keystream.h"
#include "DataEncryptor.h"

namespace TSL {

// Each non-empty encrypt is one ChaCha20 message under the channel key whose nonce is the
// counter, which starts at the initial nonce (8 bytes, little-endian) and grows by one
// per call; so packet k of a channel uses nonce N + 2k for its header and N + 2k + 1
// for its payload. init must come first (encrypt returns -997 before it).
// No lock: see DataEncryptor.
class DataEncryptorChaCha20 final : public DataEncryptor {
public:
    DataEncryptorChaCha20() = default;
    ~DataEncryptorChaCha20() override;

    // -994 while initialised; null key or iv keeps the stored one.
    int init(const unsigned char* key, const unsigned char* iv) override;
    void release() override;
    int encrypt(const unsigned char* in, int len, unsigned char* out) override;

private:
    ChaCha20Keystream mStream{"DataEncryptorChaCha20", this};
};

}  // namespace TSL
