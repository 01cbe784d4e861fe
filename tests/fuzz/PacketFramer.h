// What the channel fuzz targets share: a check that stops the run, and a framer that writes packets as the receiver does.
#pragma once

#include "DataChannel.h"
#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "DataPacketHandler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace TSL::Fuzz {

// A broken invariant stops the run where it broke.
inline void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Frames packets as the receiver does: into wire, enciphered under the channel's decrypt nonce.
class Framer final : private DataPacketHandler::Delegate, private DataPacketHandler::Listener {
public:
    explicit Framer(const ChannelConfig& config) : mEncryptor(CreateDataEncryptor(config.cipher))
    {
        Check(mEncryptor->init(config.key, config.decryptNonce) == 0);
        Check(mHandler.init(this, this, mEncryptor.get(), &mUnusedDecryptor, kBufferSize) == 0);
    }
    ~Framer() override { mHandler.release(); }

    void write(unsigned char type, unsigned char flags, uint64_t timestamp, const std::string& payload,
               unsigned int serial)
    {
        if (!payload.empty())
            mHandler.write(type, flags, timestamp, payload.data(), static_cast<int>(payload.size()), serial);
    }
    std::string wire;

private:
    static constexpr int kBufferSize = 1 << 20;
    int send(DataPacketHandler*, const char* data, int len) override
    {
        wire.append(data, static_cast<size_t>(len));
        return len;
    }
    void onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader*, const char*, int) override {}
    void onDataPacketHandlerError(DataPacketHandler*, int) override {}

    std::unique_ptr<DataEncryptor> mEncryptor;
    DataDecryptor mUnusedDecryptor;
    DataPacketHandler mHandler;
};

}  // namespace TSL::Fuzz
