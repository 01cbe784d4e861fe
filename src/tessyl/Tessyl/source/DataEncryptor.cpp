// The plain data-packet encryptor, which copies, and the choice of kind by cipher code.
#include "DataEncryptor.h"

#include "DataEncryptorChaCha20.h"
#include "DataEncryptorSalsa20.h"
#include "Logger.h"
#include "TSLCommon.h"

#include <cstring>

namespace TSL {

int DataEncryptor::init(const unsigned char*, const unsigned char*)
{
    return 0;
}

void DataEncryptor::release() {}

int DataEncryptor::encrypt(const unsigned char* in, int len, unsigned char* out)
{
    if (len < 1)
        return len;
    if (in == nullptr || out == nullptr) {
        Logger::SharedInstance()->error("DataEncryptor %p: null buffer (%d bytes). (%s)", static_cast<void*>(this), len,
                                        GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    // memmove: the framing may work in place.
    if (in != out)
        memmove(out, in, static_cast<size_t>(len));
    return len;
}

std::unique_ptr<DataEncryptor> CreateDataEncryptor(unsigned int cipher)
{
    switch (cipher) {
    case kDataCipherChaCha20:
        return std::make_unique<DataEncryptorChaCha20>();
    case kDataCipherSalsa20:
        return std::make_unique<DataEncryptorSalsa20>();
    default:
        return std::make_unique<DataEncryptor>();
    }
}

}  // namespace TSL
