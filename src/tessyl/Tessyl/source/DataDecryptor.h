// The plain data-packet decryptor, base of the stream-cipher kinds, and the choice of kind by cipher code.
#pragma once

#include "DataEncryptor.h"  // the cipher codes

#include <memory>

namespace TSL {

// Decrypts what one data channel receives: the packet parser calls it twice per packet
// (header, then payload); decrypting is the same keystream operation as encrypting.
// The plain kind copies bytes unchanged and holds no state.
// No lock of its own: the owner serialises the calls.
class DataDecryptor {
public:
    DataDecryptor() = default;
    virtual ~DataDecryptor() = default;

    DataDecryptor(const DataDecryptor&) = delete;
    DataDecryptor& operator=(const DataDecryptor&) = delete;

    // key: 32 bytes; iv: the 8-byte initial nonce. Plain: 0.
    virtual int init(const unsigned char* key, const unsigned char* iv);
    virtual void release();
    // Writes len bytes to out (in and out may be the same buffer) and returns len;
    // len < 1 writes nothing and returns len; -998 for a null buffer.
    virtual int decrypt(const unsigned char* in, int len, unsigned char* out);
};

// The kind for a channel's cipher code, not yet initialised.
std::unique_ptr<DataDecryptor> CreateDataDecryptor(unsigned int cipher);

}  // namespace TSL
