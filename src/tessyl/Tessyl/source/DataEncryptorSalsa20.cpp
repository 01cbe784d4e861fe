// The Salsa20 data-packet encryptor over its counter-nonced keystream.
#include "DataEncryptorSalsa20.h"

namespace TSL {

// The keystream's cipher wipes its key schedule when it goes.
DataEncryptorSalsa20::~DataEncryptorSalsa20() = default;

int DataEncryptorSalsa20::init(const unsigned char* key, const unsigned char* iv)
{
    return mStream.init(key, iv);
}

void DataEncryptorSalsa20::release()
{
    mStream.release();
}

int DataEncryptorSalsa20::encrypt(const unsigned char* in, int len, unsigned char* out)
{
    return mStream.apply(in, len, out);
}

}  // namespace TSL
