// The Salsa20 data-packet decryptor over its counter-nonced keystream.
#include "DataDecryptorSalsa20.h"

namespace TSL {

// The keystream's cipher wipes its key schedule when it goes.
DataDecryptorSalsa20::~DataDecryptorSalsa20() = default;

int DataDecryptorSalsa20::init(const unsigned char* key, const unsigned char* iv)
{
    return mStream.init(key, iv);
}

void DataDecryptorSalsa20::release()
{
    mStream.release();
}

int DataDecryptorSalsa20::decrypt(const unsigned char* in, int len, unsigned char* out)
{
    return mStream.apply(in, len, out);
}

}  // namespace TSL
