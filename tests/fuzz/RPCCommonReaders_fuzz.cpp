// Fuzzes every method-record reader with peer messages: the first byte picks the reader, the rest is the message text; what a reader accepts must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include <rapidjson/document.h>

#include "JsonMessage.h"
#include "RPCCommon.h"
#include "TSLCommon.h"

namespace {

using TSL::JsonMessage;

constexpr int kRequestId = 4242;
// Left in outputs before a reader runs, to see what it leaves alone.
constexpr unsigned char kUntouched = 0xA5;
constexpr uint32_t kUntouchedId = 0xA5A5A5A5u;

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Two JSON trees alike, numbers exactly (a forwarded object travels as its own text).
bool Alike(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.GetType() != b.GetType() || a.IsNumber() != b.IsNumber())
        return false;
    if (a.IsObject()) {
        if (a.MemberCount() != b.MemberCount())
            return false;
        for (auto x = a.MemberBegin(), y = b.MemberBegin(); x != a.MemberEnd(); ++x, ++y)
            if (x->name != y->name || !Alike(x->value, y->value))
                return false;
        return true;
    }
    if (a.IsArray()) {
        if (a.Size() != b.Size())
            return false;
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
            if (!Alike(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

bool SameMessage(const char* a, const char* b)
{
    if (std::strcmp(a, b) == 0)
        return true;
    rapidjson::Document x;
    rapidjson::Document y;
    x.Parse(a);
    y.Parse(b);
    return !x.HasParseError() && !y.HasParseError() && Alike(x, y);
}

// A heap buffer of exactly its size, so a write past its end is an address error.
class ExactBuffer final {
public:
    explicit ExactBuffer(int size) : mSize(size), mBytes(new char[static_cast<size_t>(size)]) {}
    char* get() { return mBytes.get(); }
    int size() const { return mSize; }

private:
    int mSize;
    std::unique_ptr<char[]> mBytes;
};

// The writer of a record, with the request id where its message is a request or response.
template <class R>
int Write(const R& record, char* buffer, int size)
{
    if constexpr (requires { TSL::ToJsonString(&record, kRequestId, buffer, size); })
        return TSL::ToJsonString(&record, kRequestId, buffer, size);
    else
        return TSL::ToJsonString(&record, buffer, size);
}

// The reader of a record; the receiver's capabilities also hand out "OPT".
template <class R>
int Read(JsonMessage* message, R* record, std::string*)
{
    return TSL::JsonTo(message, record);
}

int Read(JsonMessage* message, TSL::ServerCapabilities* record, std::string* opt)
{
    // Every size of the "OPT" buffer gets a terminated text within it, or the empty one.
    int rc = 0;
    for (const int size : {0, 1, 2, 64, TSL::kMessageBufferSize}) {
        ExactBuffer buffer(size > 0 ? size : 1);
        std::memset(buffer.get(), kUntouched, static_cast<size_t>(buffer.size()));
        rc = TSL::JsonTo(message, record, size > 0 ? buffer.get() : nullptr, size);
        if (size > 0) {
            Check(::strnlen(buffer.get(), static_cast<size_t>(size)) < static_cast<size_t>(size));
            *opt = buffer.get();
        }
    }
    return rc;
}

int Write(const TSL::ServerCapabilities& record, const std::string& opt, char* buffer, int size)
{
    return TSL::ToJsonString(&record, opt.c_str(), buffer, size);
}

template <class R>
int Write(const R& record, const std::string&, char* buffer, int size)
{
    return Write(record, buffer, size);
}

template <class R>
constexpr int BufferSizeFor()
{
    return std::is_same_v<R, TSL::ForwardMessageParams> ? TSL::kForwardMessageBufferSize : TSL::kMessageBufferSize;
}

// Reads the message into a record. What the reader accepted is written into the buffer
// the client uses; the text must read back as the same record (the same message again),
// and one byte less of buffer must give the empty text and -982, never a cut message.
template <class R>
void CheckRecord(JsonMessage* message)
{
    // Zeroed, as the client keeps its records: a field whose key fails keeps its content,
    // and the writers take terminated texts only.
    R record{};
    std::string opt;
    const int rc = Read(message, &record, &opt);
    Check(rc == 0 || rc == TSL::eErrorCodeInvalid);

    ExactBuffer text(BufferSizeFor<R>());
    const int length = Write(record, opt, text.get(), text.size());
    if (length < 0) {
        Check(length == TSL::eErrorCodeInvalid || length == TSL::eErrorCodeOverflow);
        Check(text.get()[0] == '\0');
        return;
    }
    Check(length < text.size() && std::strlen(text.get()) == static_cast<size_t>(length));
    JsonMessage written;
    Check(written.parse(text.get()) == 0);
    if (rc != 0)
        return;

    R again{};
    std::string optAgain;
    Check(Read(&written, &again, &optAgain) == 0);
    ExactBuffer textAgain(BufferSizeFor<R>());
    Check(Write(again, optAgain, textAgain.get(), textAgain.size()) > 0);
    Check(SameMessage(text.get(), textAgain.get()));

    ExactBuffer tight(length);
    Check(Write(record, opt, tight.get(), tight.size()) == TSL::eErrorCodeOverflow && tight.get()[0] == '\0');
    ExactBuffer fits(length + 1);
    Check(Write(record, opt, fits.get(), fits.size()) == length && std::strcmp(fits.get(), text.get()) == 0);
}

bool InPositionRange(TSL::_StreamLayoutPosition p)
{
    return p >= TSL::kStreamLayoutPositionNone && p <= TSL::kStreamLayoutPositionLast;
}

void CheckStreamId(JsonMessage* message)
{
    uint32_t streamId = kUntouchedId;
    const int rc = TSL::GetStreamId(message, &streamId);
    Check(rc == 0 || (rc == TSL::eErrorCodeInvalid && streamId == kUntouchedId));
}

void CheckClientId(JsonMessage* message)
{
    uint32_t clientId = kUntouchedId;
    const int rc = TSL::GetClientId(message, &clientId);
    Check(rc == 0 || (rc == TSL::eErrorCodeInvalid && clientId == kUntouchedId));
}

void CheckContentId(JsonMessage* message)
{
    uint32_t clientId = kUntouchedId;
    uint32_t streamId = kUntouchedId;
    const int rc = TSL::GetContentId(message, &clientId, &streamId);
    Check(rc == 0 || rc == TSL::eErrorCodeInvalid);
}

void CheckStreamIdAndPosition(JsonMessage* message)
{
    uint32_t streamId = kUntouchedId;
    auto position = static_cast<TSL::_StreamLayoutPosition>(-5);
    const int rc = TSL::GetStreamIdAndLayoutPosition(message, &streamId, &position);
    Check(rc == TSL::eErrorCodeInvalid || (rc == 0 && InPositionRange(position)));
}

void CheckContentIdAndPosition(JsonMessage* message)
{
    uint32_t clientId = kUntouchedId;
    uint32_t streamId = kUntouchedId;
    auto position = static_cast<TSL::_StreamLayoutPosition>(-5);
    const int rc = TSL::GetContentIdAndLayoutPosition(message, &clientId, &streamId, &position);
    Check(rc == TSL::eErrorCodeInvalid || (rc == 0 && InPositionRange(position)));
}

// The informations readers never fail, and every stream sits under its own ContentID.
void CheckStreamInformations(JsonMessage* message)
{
    TSL::StreamInformations info;
    Check(TSL::GetStreamInformations(message, &info) == 0);
}

void CheckModeratorInformations(JsonMessage* message)
{
    TSL::ModeratorInformations info;
    Check(TSL::GetModeratorInformations(message, &info) == 0);
    for (const auto& [id, stream] : info.streams)
        Check(id == (TSL::ContentID{stream.clientId, stream.streamId}));
}

struct Reader {
    const char* record;
    void (*check)(JsonMessage*);
};

// Every reader of the codec: the method records, the id readers and the informations readers.
constexpr Reader kReaders[] = {
    {"ClientCapabilities", CheckRecord<TSL::ClientCapabilities>},
    {"ServerCapabilities", CheckRecord<TSL::ServerCapabilities>},
    {"ClientInformations", CheckRecord<TSL::ClientInformations>},
    {"ServerInformations", CheckRecord<TSL::ServerInformations>},
    {"PinCodeConfig", CheckRecord<TSL::PinCodeConfig>},
    {"LogInParams", CheckRecord<TSL::LogInParams>},
    {"ResultOfLogin", CheckRecord<TSL::ResultOfLogin>},
    {"LogOutParams", CheckRecord<TSL::LogOutParams>},
    {"ClientKeepAliveParams", CheckRecord<TSL::ClientKeepAliveParams>},
    {"ServerKeepAliveParams", CheckRecord<TSL::ServerKeepAliveParams>},
    {"StreamConfig", CheckRecord<TSL::StreamConfig>},
    {"ResultOfOpenStream", CheckRecord<TSL::ResultOfOpenStream>},
    {"SetStreamNameParams", CheckRecord<TSL::SetStreamNameParams>},
    {"StreamReadyParams", CheckRecord<TSL::StreamReadyParams>},
    {"StreamErrorParams", CheckRecord<TSL::StreamErrorParams>},
    {"CloseStreamParams", CheckRecord<TSL::CloseStreamParams>},
    {"StartStreamParams", CheckRecord<TSL::StartStreamParams>},
    {"StopStreamParams", CheckRecord<TSL::StopStreamParams>},
    {"PauseStreamParams", CheckRecord<TSL::PauseStreamParams>},
    {"ResumeStreamParams", CheckRecord<TSL::ResumeStreamParams>},
    {"MuteStreamParams", CheckRecord<TSL::MuteStreamParams>},
    {"UnmuteStreamParams", CheckRecord<TSL::UnmuteStreamParams>},
    {"SetStreamVolumeParams", CheckRecord<TSL::SetStreamVolumeParams>},
    {"ResultOfStartStream", CheckRecord<TSL::ResultOfStartStream>},
    {"ResultOfResumeStream", CheckRecord<TSL::ResultOfResumeStream>},
    {"ResultOfUnmuteStream", CheckRecord<TSL::ResultOfUnmuteStream>},
    {"FullScreenParams", CheckRecord<TSL::FullScreenParams>},
    {"AutoLayoutParams", CheckRecord<TSL::AutoLayoutParams>},
    {"SetStreamLayoutPostitionParams", CheckRecord<TSL::SetStreamLayoutPostitionParams>},
    {"StreamLayoutChangedParams", CheckRecord<TSL::StreamLayoutChangedParams>},
    {"ReqSwapStreamLayoutPosition", CheckRecord<TSL::ReqSwapStreamLayoutPosition>},
    {"Req2KickOutParams", CheckRecord<TSL::Req2KickOutParams>},
    {"VCDevicesParams", CheckRecord<TSL::VCDevicesParams>},
    {"ChannelResetParams", CheckRecord<TSL::ChannelResetParams>},
    {"ForwardMessageParams", CheckRecord<TSL::ForwardMessageParams>},
    {"ReqStartStream", CheckRecord<TSL::ReqStartStream>},
    {"ReqStopStream", CheckRecord<TSL::ReqStopStream>},
    {"ReqPauseStream", CheckRecord<TSL::ReqPauseStream>},
    {"ReqResumeStream", CheckRecord<TSL::ReqResumeStream>},
    {"ReqKeyFrame", CheckRecord<TSL::ReqKeyFrame>},
    {"ReqMuteStreamParams", CheckRecord<TSL::ReqMuteStreamParams>},
    {"ReqUnmuteStreamParams", CheckRecord<TSL::ReqUnmuteStreamParams>},
    {"ReqSetStreamLayoutPositionParams", CheckRecord<TSL::ReqSetStreamLayoutPositionParams>},
    {"ReqKeyFrameParams", CheckRecord<TSL::ReqKeyFrameParams>},
    {"GetStreamId", CheckStreamId},
    {"GetClientId", CheckClientId},
    {"GetContentId", CheckContentId},
    {"GetStreamIdAndLayoutPosition", CheckStreamIdAndPosition},
    {"GetContentIdAndLayoutPosition", CheckContentIdAndPosition},
    {"GetStreamInformations", CheckStreamInformations},
    {"GetModeratorInformations", CheckModeratorInformations},
};
constexpr size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const Reader& reader = kReaders[data[0] % kReaderCount];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    JsonMessage message;
    if (message.parse(text.c_str()) != 0)
        return 0;
    reader.check(&message);
    return 0;
}
