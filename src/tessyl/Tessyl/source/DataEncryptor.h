// The plain data-packet encryptor, base of the stream-cipher kinds, and the choice of kind by cipher code.
#pragma once

#include <memory>

namespace TSL {

// Cipher codes of a channel's configuration; any other value selects the plain kind.
enum DataCipher : unsigned int {
    kDataCipherChaCha20 = 1,
    kDataCipherSalsa20 = 2,
};

// Encrypts what one data channel sends: the packet framing calls it twice per packet
// (header, then payload). The plain kind copies bytes unchanged and holds no state.
// No lock of its own: the owner serialises the calls.
class DataEncryptor {
public:
    DataEncryptor() = default;
    virtual ~DataEncryptor() = default;

    DataEncryptor(const DataEncryptor&) = delete;
    DataEncryptor& operator=(const DataEncryptor&) = delete;

    // key: 32 bytes; iv: the 8-byte initial nonce. Plain: 0.
    virtual int init(const unsigned char* key, const unsigned char* iv);
    virtual void release();
    // Writes len bytes to out (in and out may be the same buffer) and returns len;
    // len < 1 writes nothing and returns len; -998 for a null buffer.
    virtual int encrypt(const unsigned char* in, int len, unsigned char* out);
};

// The kind for a channel's cipher code, not yet initialised.
std::unique_ptr<DataEncryptor> CreateDataEncryptor(unsigned int cipher);

}  // namespace TSL
