// Fuzzes the data packet parser with peer bytes offered the way the TCP client offers them, unencrypted so the checksum is the only gate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "DataPacketHandler.h"

namespace {

// Checks every delivered packet against its header and the buffer it lives in.
class FuzzListener final : public TSL::DataPacketHandler::Listener, public TSL::DataPacketHandler::Delegate {
public:
    explicit FuzzListener(int bufferSize) : mBufferSize(bufferSize) {}

    void onDataPacketHandlerProcessData(TSL::DataPacketHandler*, TSL::DataPacketHeader* header, const char* data,
                                        int len) override
    {
        const bool block = header->type == 0 && (header->flags & 0x02) != 0;
        if (data != reinterpret_cast<const char*>(header) + 16)
            __builtin_trap();
        if (len < 0 || static_cast<uint32_t>(len) != header->length + (block ? 16u : 0u) || 16 + len > mBufferSize)
            __builtin_trap();
        if (block) {
            for (int i = 4; i < 16; ++i)
                if (data[i] != 0)
                    __builtin_trap();
        }
        if (len > 0)
            mSink ^= static_cast<unsigned char>(data[len - 1]);
    }
    void onDataPacketHandlerError(TSL::DataPacketHandler*, int) override { __builtin_trap(); }
    int send(TSL::DataPacketHandler*, const char*, int len) override { return len; }

private:
    const int mBufferSize;
    unsigned char mSink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the piece size, so packets are split at many places; the
    // second the buffer size, so that refusals of large packets are reached too.
    const size_t piece = (data[0] % 64) + 1;
    const int bufferSize = TSL::DataPacketHandler::kMinBufferSize + data[1];
    data += 2;
    size -= 2;

    TSL::DataEncryptor encryptor;
    TSL::DataDecryptor decryptor;
    FuzzListener listener(bufferSize);
    TSL::DataPacketHandler handler;
    if (handler.init(&listener, &listener, &encryptor, &decryptor, bufferSize) != 0)
        return 0;
    // Like the TCP client: a buffer of the same size, unconsumed bytes offered again.
    std::vector<char> pending;
    pending.reserve(static_cast<size_t>(bufferSize));
    for (size_t at = 0; at < size;) {
        const size_t room = static_cast<size_t>(bufferSize) - pending.size();
        if (room == 0)
            break;  // the TCP client gives up on a full buffer
        const size_t n = std::min({piece, size - at, room});
        pending.insert(pending.end(), data + at, data + at + n);
        at += n;
        const int rc = handler.parse(pending.data(), static_cast<int>(pending.size()));
        if (rc < 0)
            break;
        if (static_cast<size_t>(rc) > pending.size())
            __builtin_trap();
        pending.erase(pending.begin(), pending.begin() + rc);
    }
    return 0;
}
