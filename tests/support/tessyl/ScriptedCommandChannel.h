// A command channel without a socket for client tests: sends are recorded, request ids handed out, chosen sends fail, and the test speaks as the receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Client.h"
#include "CommandChannel.h"
#include "JsonMessage.h"

namespace TSL::test {

// One text the client sent, with what its envelope says.
struct SentMessage {
    std::string method;  // empty for a response
    int id = -1;         // the request id, -1 for a notification
    std::string text;

    // "PARAMS" as compact JSON text, empty when the message has none.
    std::string params() const;
    // An integer member of "PARAMS", or "PARAMS" itself with a null key; none when absent or
    // not an integer.
    std::optional<int64_t> param(const char* key) const;
    // True when "PARAMS" equals the JSON text expected (members in any order).
    bool paramsEqual(const std::string& expected) const;

    // Reads the message's parameters with the codec's reader for Record: true when it read.
    template <class Record>
    bool read(Record* record) const
    {
        JsonMessage message;
        return message.parse(text.c_str()) == 0 && JsonTo(&message, record) == 0;
    }
};

// What the scripted channels of one client did and will do. The client deletes its channels
// (at every disconnect and teardown), so the test keeps this instead; the channels share it.
// Every operation takes one mutex: the client's event thread and the test thread use it at
// once. The listener calls of deliver run under that mutex too; the client's listener
// operations only queue events, so they never wait for a thread that needs it.
class CommandChannelScript final {
public:
    static constexpr std::chrono::milliseconds kWaitLimit{10000};

    CommandChannelScript() = default;
    CommandChannelScript(const CommandChannelScript&) = delete;
    CommandChannelScript& operator=(const CommandChannelScript&) = delete;

    // ---- Scripting ----
    // Every later send of method returns code (0 lets them through again).
    void failSends(const std::string& method, int code);
    // Every later regRequest of method returns -978 (false lets them through again).
    void refuseRequests(const std::string& method, bool refuse = true);

    // ---- What the client did ----
    std::vector<SentMessage> sent(const std::string& method = "") const;
    // The nth message (from 1) of method, waiting up to kWaitLimit for it.
    std::optional<SentMessage> waitForSent(const std::string& method, size_t nth = 1) const;
    size_t opens() const;
    bool isOpen() const;
    std::vector<int> registeredIds() const;  // requests waiting for their answers

    // ---- Speaking as the receiver ----
    // Calls receive(listener, channel) on the open channel, as its receiver thread would:
    // false (and nothing called) when no channel is open.
    template <class Receive>
    bool deliver(Receive&& receive)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mChannel == nullptr) {
            return false;
        }
        receive(mListener, mChannel);
        return true;
    }

private:
    friend class ScriptedCommandChannel;

    int open(CommandChannel* channel, CommandChannel::Listener* listener);
    int send(const char* text);
    int regRequest(const char* method);
    const char* unregRequest(int id);
    void close(CommandChannel* channel);

    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    CommandChannel* mChannel = nullptr;  // the open one
    CommandChannel::Listener* mListener = nullptr;
    size_t mOpens = 0;
    std::vector<SentMessage> mSent;
    std::map<std::string, int> mSendFailures;
    std::set<std::string> mRefusedRequests;
    int32_t mNextId = CommandChannel::kFirstRequestId;
    std::map<int, const char*> mRequests;  // id -> the method string the client passed
};

// The channel itself: every operation the client uses goes to the script.
class ScriptedCommandChannel final : public CommandChannel {
public:
    explicit ScriptedCommandChannel(std::shared_ptr<CommandChannelScript> script);
    ~ScriptedCommandChannel() override;

    int open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
             const ClientCapabilities* capabilities, const ClientInformations* informations) override;
    int send(const char* text) override;
    int regRequest(const char* method) override;
    const char* unregRequest(int id) override;
    // Reports onCommandChannelDisconnected when it was open, as the real channel does.
    void close() override;

private:
    std::shared_ptr<CommandChannelScript> mScript;
};

// A client whose command channels are scripted ones: connect to any host and port succeeds
// at once. Only the channel is replaced; everything else is the real client.
class ScriptedClient final : public Client {
public:
    explicit ScriptedClient(std::shared_ptr<CommandChannelScript> script) : mScript(std::move(script)) {}
    ~ScriptedClient() override { close(); }

protected:
    CommandChannel* createCommandChannel(const char*, const char*, const char*, const char*, const char*,
                                         bool) override
    {
        return new ScriptedCommandChannel(mScript);
    }

private:
    std::shared_ptr<CommandChannelScript> mScript;
};

}  // namespace TSL::test
