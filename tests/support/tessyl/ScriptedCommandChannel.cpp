// A command channel without a socket for client tests: sends are recorded, request ids handed out, chosen sends fail, and the test speaks as the receiver.
#include "ScriptedCommandChannel.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "TSLCommon.h"

namespace TSL::test {

// ---- SentMessage ----

namespace {

// The "PARAMS" member of a message text, or null.
const rapidjson::Value* ParamsOf(const rapidjson::Document& document)
{
    // FindMember may only be used on an object. Text that failed to parse leaves the fresh
    // document null, so it ends here too.
    if (!document.IsObject()) {
        return nullptr;
    }
    // The returned pointer refers into document, so callers must keep that document alive while
    // they use it.
    auto it = document.FindMember("PARAMS");
    return it == document.MemberEnd() ? nullptr : &it->value;
}

}  // namespace

// Parses the text again and writes PARAMS back in compact form, so the spacing of the sent text is
// lost: { "a": 1 } comes back as {"a":1}. A message without PARAMS gives an empty string.
std::string SentMessage::params() const
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    const rapidjson::Value* params = ParamsOf(document);
    if (params == nullptr) {
        return "";
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    params->Accept(writer);
    return buffer.GetString();
}

// A null key reads PARAMS itself as the number, any other key reads a member of it: {"PARAMS":7}
// gives 7 for null, and {"PARAMS":{"n":7}} gives 7 for "n".
std::optional<int64_t> SentMessage::param(const char* key) const
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    const rapidjson::Value* value = ParamsOf(document);
    if (value != nullptr && key != nullptr) {
        if (!value->IsObject()) {
            return std::nullopt;
        }
        auto it = value->FindMember(key);
        value = it == value->MemberEnd() ? nullptr : &it->value;
    }
    // Strings, booleans, numbers written with a fraction such as 7.0, and integers beyond the
    // 64-bit signed range all give an empty result.
    if (value == nullptr || !value->IsInt64()) {
        return std::nullopt;
    }
    return value->GetInt64();
}

// Compares parsed values, not text, so spacing and member order do not matter: {"a":1,"b":2}
// equals {"b":2,"a":1}.
bool SentMessage::paramsEqual(const std::string& expected) const
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    const rapidjson::Value* params = ParamsOf(document);
    rapidjson::Document wanted;
    wanted.Parse(expected.c_str());
    // Must come before the parse-error test, because empty text is not valid JSON; here it means
    // that the message must have no PARAMS.
    if (expected.empty()) {
        return params == nullptr;
    }
    // A malformed expected text leaves wanted null, so without the parse check it would match a
    // PARAMS of null.
    return params != nullptr && !wanted.HasParseError() && *params == wanted;
}

// ---- CommandChannelScript ----

void CommandChannelScript::failSends(const std::string& method, int code)
{
    std::lock_guard<std::mutex> lock(mLock);
    // Code 0 removes the rule instead of being stored: send() returns a stored code before
    // recording, so a stored 0 would report success while dropping the message.
    if (code == 0) {
        mSendFailures.erase(method);
    } else {
        mSendFailures[method] = code;
    }
}

// Affects later regRequest() calls only; ids already handed out stay registered.
void CommandChannelScript::refuseRequests(const std::string& method, bool refuse)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (refuse) {
        mRefusedRequests.insert(method);
    } else {
        mRefusedRequests.erase(method);
    }
}

// An empty method selects every recorded message. The result is a copy, so the caller can read it
// while the client goes on sending.
std::vector<SentMessage> CommandChannelScript::sent(const std::string& method) const
{
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<SentMessage> matching;
    for (const SentMessage& m : mSent) {
        if (method.empty() || m.method == method) {
            matching.push_back(m);
        }
    }
    return matching;
}

// Counts from 1 over the whole history, so a message recorded before the call satisfies it at
// once. Callers wanting a new one pass the earlier count plus one.
std::optional<SentMessage> CommandChannelScript::waitForSent(const std::string& method, size_t nth) const
{
    std::unique_lock<std::mutex> lock(mLock);
    std::optional<SentMessage> found;
    mChanged.wait_for(lock, kWaitLimit, [&] {
        // Starts again at zero on each wake-up, since the scan covers mSent from the beginning.
        // After LogIn, OpenStream, LogIn, the second "LogIn" is the third message.
        size_t seen = 0;
        for (const SentMessage& m : mSent) {
            if (m.method == method && ++seen == nth) {
                found = m;
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t CommandChannelScript::opens() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mOpens;
}

bool CommandChannelScript::isOpen() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mChannel != nullptr;
}

// Lists the requests still waiting: ids leave through unregRequest(), or all together when the
// channel closes.
std::vector<int> CommandChannelScript::registeredIds() const
{
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<int> ids;
    for (const auto& [id, method] : mRequests) {
        ids.push_back(id);
    }
    return ids;
}

int CommandChannelScript::open(CommandChannel* channel, CommandChannel::Listener* listener)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (listener == nullptr) {
        return eErrorCodeInvalid;
    }
    // One channel at a time: even the same channel must close before it can open again. mOpens
    // therefore counts successful opens only.
    if (mChannel != nullptr) {
        return eErrorCodeBusy;
    }
    mChannel = channel;
    mListener = listener;
    ++mOpens;
    return eErrorCodeSuccess;
}

int CommandChannelScript::send(const char* text)
{
    if (text == nullptr) {
        return eErrorCodeInvalid;
    }
    SentMessage m;
    m.text = text;
    JsonMessage parsed;
    // Text that does not parse is still recorded, just without a method or id taken from it.
    if (parsed.parse(text) == 0) {
        m.method = parsed.getMethod() != nullptr ? parsed.getMethod() : "";
        m.id = parsed.getId();
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (mChannel == nullptr) {
        return eErrorCodeNotInitialized;
    }
    auto failure = mSendFailures.find(m.method);
    // A send told to fail is not recorded, so sent() and waitForSent() do not see it.
    if (failure != mSendFailures.end()) {
        return failure->second;
    }
    mSent.push_back(std::move(m));
    mChanged.notify_all();
    return eErrorCodeSuccess;
}

int CommandChannelScript::regRequest(const char* method)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (method == nullptr) {
        return eErrorCodeInvalid;
    }
    if (mChannel == nullptr) {
        return eErrorCodeNotInitialized;
    }
    // An id still registered when the numbering returns to it is refused, not overwritten. mNextId
    // stays put, so further requests are refused until that id is released.
    if (mRefusedRequests.count(method) != 0 || mRequests.count(mNextId) != 0) {
        return eErrorCodeNoResources;
    }
    const int id = mNextId;
    mNextId = CommandChannel::FollowingRequestId(mNextId);
    // Only the pointer is kept, so the method text must outlive the registration.
    mRequests[id] = method;
    return id;
}

const char* CommandChannelScript::unregRequest(int id)
{
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mRequests.find(id);
    if (it == mRequests.end()) {
        return nullptr;
    }
    const char* method = it->second;
    mRequests.erase(it);
    return method;
}

// Only the channel that is open can close the script. A second close finds mChannel null and does
// nothing, so the listener is told once.
void CommandChannelScript::close(CommandChannel* channel)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mChannel != channel) {
        return;
    }
    CommandChannel::Listener* listener = mListener;
    mChannel = nullptr;
    mListener = nullptr;
    // Pending requests end with the connection, but sent messages, failure rules and the next id
    // carry over to a later open.
    mRequests.clear();
    listener->onCommandChannelDisconnected(channel);
}

// ---- ScriptedCommandChannel ----

ScriptedCommandChannel::ScriptedCommandChannel(std::shared_ptr<CommandChannelScript> script)
    : CommandChannel(nullptr, nullptr, nullptr, nullptr, nullptr, false), mScript(std::move(script))
{
}

// Clears the script's raw pointer to this channel even when close() was never called. The script
// is shared, so its records remain readable afterwards.
ScriptedCommandChannel::~ScriptedCommandChannel() { mScript->close(this); }

// Only the listener is used; the host and port are ignored, so no network connection is made here.
int ScriptedCommandChannel::open(Listener* listener, const char*, unsigned short, unsigned int, unsigned int,
                                 const ClientCapabilities*, const ClientInformations*)
{
    return mScript->open(this, listener);
}

int ScriptedCommandChannel::send(const char* text) { return mScript->send(text); }

int ScriptedCommandChannel::regRequest(const char* method) { return mScript->regRequest(method); }

const char* ScriptedCommandChannel::unregRequest(int id) { return mScript->unregRequest(id); }

void ScriptedCommandChannel::close() { mScript->close(this); }

}  // namespace TSL::test
