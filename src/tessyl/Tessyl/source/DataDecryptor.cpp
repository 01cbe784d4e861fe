// The plain data-packet decryptor, which copies, and the choice of kind by cipher code.
#include "DataDecryptor.h"

#include "DataDecryptorChaCha20.h"
#include "DataDecryptorSalsa20.h"
#include "Logger.h"
#include "TSLCommon.h"

#include <cstring>

namespace TSL {

int DataDecryptor::init(const unsigned char*, const unsigned char*)
{
    return 0;
}

void DataDecryptor::release() {}

int DataDecryptor::decrypt(const unsigned char* in, int len, unsigned char* out)
{
    if (len < 1)
        return len;
    if (in == nullptr || out == nullptr) {
        Logger::SharedInstance()->error("DataDecryptor %p: null buffer (%d bytes). (%s)", static_cast<void*>(this), len,
                                        GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    // memmove: the framing may work in place.
    if (in != out)
        memmove(out, in, static_cast<size_t>(len));
    return len;
}

std::unique_ptr<DataDecryptor> CreateDataDecryptor(unsigned int cipher)
{
    switch (cipher) {
    case kDataCipherChaCha20:
        return std::make_unique<DataDecryptorChaCha20>();
    case kDataCipherSalsa20:
        return std::make_unique<DataDecryptorSalsa20>();
    default:
        return std::make_unique<DataDecryptor>();
    }
}

}  // namespace TSL
