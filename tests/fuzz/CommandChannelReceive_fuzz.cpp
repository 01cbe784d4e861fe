// Fuzzes the command channel's whole receive path under a client: framing, the envelope, the method table and every handler with the client's own handlers behind them, and typed results for requests the input registers.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "Client.h"
#include "CommandChannel.h"
#include "RPCCommon.h"
#include "StreamManager.h"

#include "FuzzFlags.h"
#include "../support/tessyl/NullClientListener.h"

namespace TSL {
namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A command channel without a connection: open only readies the dispatch; what the client
// sends goes nowhere. The fuzzer feeds the receiver's bytes as the receiver thread would.
class UnconnectedChannel final : public CommandChannel {
public:
    using CommandChannel::CommandChannel;
    int open(Listener* listener, const char*, unsigned short, unsigned int, unsigned int, const ClientCapabilities*,
             const ClientInformations*) override
    {
        return attach(listener);
    }
    int send(const char* text) override { return text != nullptr ? 0 : eErrorCodeInvalid; }
};

// Knows the channel it made, and holds its event thread while the input is fed, so the
// channel is not closed under the feeding (the events queue up and run afterwards).
class FuzzClient final : public Client {
public:
    ~FuzzClient() override
    {
        release();
        close();
    }
    UnconnectedChannel* channel = nullptr;

    void hold()
    {
        std::lock_guard<std::mutex> lock(mGate);
        mHeld = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mGate);
            mHeld = false;
        }
        mGateOpened.notify_all();
    }

protected:
    CommandChannel* createCommandChannel(const char* caPem, const char* certPem, const char* keyPem,
                                         const char* keyPassPhrase, const char* dhPem, bool verify) override
    {
        channel = new UnconnectedChannel(caPem, certPem, keyPem, keyPassPhrase, dhPem, verify);
        return channel;
    }
    void processEvent(_Event* event) override
    {
        {
            std::unique_lock<std::mutex> lock(mGate);
            mGateOpened.wait(lock, [&] { return !mHeld; });
        }
        Client::processEvent(event);
    }

private:
    std::mutex mGate;
    std::condition_variable mGateOpened;
    bool mHeld = false;
};

// Hears the client's reports and ignores all of them but the connection.
class QuietClientListener final : public NullClientListener {
public:
    bool waitConnected()
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mConnected; });
    }
    void onClientConnected(Client*) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mConnected = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mConnected = false;
};

constexpr int kMaxRegistered = 8;
constexpr size_t kMaxPending = 1 << 16;

}  // namespace
}  // namespace TSL

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    TSL::Fuzz::AddFlags(argc, argv, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace TSL;
    if (size < 2)
        return 0;
    // First byte: how many requests to register (low 3 bits) and the piece size the bytes
    // arrive in; then one method byte per request; the rest is what the receiver sent.
    const int registered = data[0] % kMaxRegistered;
    const size_t piece = (data[0] >> 3) * 8 + 1;
    if (size < 1 + static_cast<size_t>(registered))
        return 0;
    const uint8_t* methods = data + 1;
    const uint8_t* bytes = methods + registered;
    const size_t length = size - 1 - static_cast<size_t>(registered);

    StreamManager manager;
    QuietClientListener listener;
    FuzzClient client;
    Check(client.setTiming({nullptr, 2}) == 0);
    client.setRootCert("ca", 2);
    client.setClientCert("cert", 4);
    client.setClientKey("key", 3);
    Check(client.open(&listener, &manager) == 0);
    Check(client.connect("127.0.0.1", 42302) == 0);
    Check(listener.waitConnected());
    client.hold();
    UnconnectedChannel* channel = client.channel;
    for (int i = 0; i < registered; ++i) {
        channel->regRequest(kMethodIdString[methods[i] % kMethodIdCount]);
    }
    std::string pending;
    for (size_t at = 0; at < length; at += piece) {
        pending.append(reinterpret_cast<const char*>(bytes + at), std::min(piece, length - at));
        int used = 0;
        channel->onTCPClientDataReady(nullptr, pending.data(), static_cast<int>(pending.size()), &used);
        if (used < 0)
            break;  // the channel ended the connection
        Check(static_cast<size_t>(used) <= pending.size());
        pending.erase(0, static_cast<size_t>(used));
        if (pending.size() > kMaxPending)
            break;
    }
    client.release();
    client.close();
    return 0;
}
