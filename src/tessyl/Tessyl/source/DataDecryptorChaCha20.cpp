// The ChaCha20 data-packet decryptor over its counter-nonced keystream.
#include "DataDecryptorChaCha20.h"

namespace TSL {

// The keystream frees its cipher context, which wipes the key schedule, when it goes.
DataDecryptorChaCha20::~DataDecryptorChaCha20() = default;

int DataDecryptorChaCha20::init(const unsigned char* key, const unsigned char* iv)
{
    return mStream.init(key, iv);
}

void DataDecryptorChaCha20::release()
{
    mStream.release();
}

int DataDecryptorChaCha20::decrypt(const unsigned char* in, int len, unsigned char* out)
{
    return mStream.apply(in, len, out);
}

}  // namespace TSL
