// The ChaCha20 data-packet encryptor over its counter-nonced keystream.
#include "DataEncryptorChaCha20.h"

namespace TSL {

// The keystream frees its cipher context, which wipes the key schedule, when it goes.
DataEncryptorChaCha20::~DataEncryptorChaCha20() = default;

int DataEncryptorChaCha20::init(const unsigned char* key, const unsigned char* iv)
{
    return mStream.init(key, iv);
}

void DataEncryptorChaCha20::release()
{
    mStream.release();
}

int DataEncryptorChaCha20::encrypt(const unsigned char* in, int len, unsigned char* out)
{
    return mStream.apply(in, len, out);
}

}  // namespace TSL
