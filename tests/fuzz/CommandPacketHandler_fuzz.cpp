// Fuzzes the command packet parser with peer bytes fed in pieces of varying size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CommandPacketHandler.h"

namespace {

// Checks what the parser hands on and, for every other binary part, supplies a buffer.
class FuzzListener final : public TSL::CommandPacketHandler::Listener {
public:
    void onPacketHandlerProcessTextData(TSL::CommandPacketHandler*, const char* text, int len) override
    {
        if (len < 0 || text[len] != '\0')
            __builtin_trap();
    }
    void onPacketHandlerAcquireBinaryDataBuffer(TSL::CommandPacketHandler*, int size, unsigned char** buffer) override
    {
        if (size <= 0 || size > TSL::CommandPacketHandler::kMaxBinaryLength)
            __builtin_trap();
        if ((++mParts & 1) != 0) {
            mBinary.assign(static_cast<size_t>(size), 0);
            *buffer = mBinary.data();
        }
    }
    void onPacketHandlerProcessBinaryData(TSL::CommandPacketHandler*, const unsigned char* data, int len) override
    {
        if (data == nullptr || len <= 0)
            __builtin_trap();
        mSink ^= data[len - 1];
    }
    void onPacketHandlerError(TSL::CommandPacketHandler*, int) override {}
    void onPacketHandlerReadyToSend(const char*, int len, int* sent) override { *sent = len; }

private:
    std::vector<unsigned char> mBinary;
    unsigned mParts = 0;
    unsigned char mSink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the piece size, so packets are split at many places.
    const size_t piece = (data[0] % 64) + 1;
    ++data;
    --size;

    FuzzListener listener;
    TSL::CommandPacketHandler handler;
    if (handler.init(&listener, TSL::CommandPacketHandler::kMinBufferSize, nullptr) != 0)
        return 0;
    for (size_t at = 0; at < size; at += piece) {
        const int n = static_cast<int>(size - at < piece ? size - at : piece);
        const int rc = handler.parse(data + at, n);
        if (rc < 0)
            break;
        if (rc != n)
            __builtin_trap();
    }
    return 0;
}
