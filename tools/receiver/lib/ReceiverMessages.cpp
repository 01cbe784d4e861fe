// The JSON texts the receiver sends.
#include "ReceiverMessages.h"

#include "Json.h"

namespace rcv {

namespace {

// Builds the receiver's JSON texts. Each public text function fills an ObjectBuilder with its
// fields and wraps the result, either in NotificationText under a method name or in ResponseText
// under the id of the client request it answers. Two constant tables tie the request and notice
// enums to their method names, and lookups walk them from the top. The functions keep no state
// between calls, so the nonces, timestamps and ids all come from the caller.
struct RequestRow {
    StreamRequest request;
    const char* method;
    // Whether the message carries "POSITION" beside "STREAM_ID".
    bool withPosition;
};

// The lookup compares the enum field, not the index, so rows may be reordered, except that the
// first one also serves as the fallback. A new StreamRequest value needs a row here, or it is sent
// under the first row's method.
constexpr RequestRow kRequests[] = {
    {StreamRequest::Mute, "ReqMuteStream", false},
    {StreamRequest::Unmute, "ReqUnmuteStream", false},
    {StreamRequest::Start, "ReqStartStream", true},
    {StreamRequest::Stop, "ReqStopStream", false},
    {StreamRequest::Pause, "ReqPauseStream", false},
    {StreamRequest::Resume, "ReqResumeStream", false},
    {StreamRequest::KeyFrame, "ReqKeyFrame", false},
    {StreamRequest::SetLayoutPosition, "ReqSetStreamLayoutPosition", true},
};

struct NoticeRow {
    StreamNotice notice;
    const char* method;
};

// As with kRequests, the first row answers for a value that has no row of its own.
constexpr NoticeRow kNotices[] = {
    {StreamNotice::ClientLogIn, "NotifyClientLogIn"},
    {StreamNotice::ClientLogOut, "NotifyClientLogOut"},
    {StreamNotice::StreamOpened, "NotifyStreamOpened"},
    {StreamNotice::StreamClosed, "NotifyStreamClosed"},
    {StreamNotice::StreamStarted, "NotifyStreamStarted"},
    {StreamNotice::StreamStopped, "NotifyStreamStopped"},
    {StreamNotice::StreamPaused, "NotifyStreamPaused"},
    {StreamNotice::StreamResumed, "NotifyStreamResumed"},
    {StreamNotice::StreamMuted, "NotifyStreamMuted"},
    {StreamNotice::StreamUnmuted, "NotifyStreamUnmuted"},
    {StreamNotice::StreamLayoutChanged, "NotifyStreamLayoutChanged"},
};

const RequestRow& RowOf(StreamRequest r) {
    for (const auto& row : kRequests)
        if (row.request == r) return row;
    // Reached only for a value without a row. Returning a row keeps the reference valid, at the
    // price of naming the mute request.
    return kRequests[0];
}

// The object that describes one stream, shared by the single-stream notices and the moderator
// list, so a key changed here changes in both messages.
std::string InformationObject(const StreamInformation& s) {
    ObjectBuilder b;
    b.u32("cid", s.clientId).u32("sid", s.streamId).text("name", s.name).i32("st", s.st).i32("as", s.as);
    b.i32("ps", s.ps).i32("at", s.at).i32("ot", s.ot).text("av", s.av).u64("ts", s.ts);
    return b.str();
}

}  // namespace

const char* StreamRequestMethod(StreamRequest r) { return RowOf(r).method; }

const char* StreamNoticeMethod(StreamNotice n) {
    for (const auto& row : kNotices)
        if (row.notice == n) return row.method;
    return kNotices[0].method;
}

std::string CapabilitiesText(const ServerCaps& c, const std::string& options) {
    ObjectBuilder p;
    p.u64("FEATURES", c.features).u32("FLAGS", c.flags).u32("VERSION", c.version).u32("WIDTH", c.width);
    p.u32("HEIGHT", c.height).u64("NONCE", c.nonce).u64("TIMESTAMP", c.timestamp);
    // The options go in as ready-made JSON. Text shorter than two characters cannot be an object,
    // so an empty string becomes "{}" and the message stays parseable; longer text is not checked
    // here.
    p.raw("OPT", options.size() < 2 ? "{}" : options);
    return NotificationText("SetCapabilities", p.str());
}

std::string ServerInformationsText(const Script& s) {
    ObjectBuilder p;
    // Only the host name goes through base64; the other three fields are written as text.
    p.base64("HOSTNAME", s.hostname).text("MAC", s.mac).text("MODEL", s.model).text("VENDOR", s.vendor);
    return NotificationText("UpdateServerInformations", p.str());
}

std::string PinCodeConfigText(const PinConfig& pin) {
    ObjectBuilder p;
    p.i32("PIN_CODE_TYPE", pin.type).i32("PIN_CODE_LEN", pin.length).u64("NONCE", pin.nonce);
    p.u64("TIMESTAMP", pin.timestamp);
    return NotificationText("SetPinCodeConfig", p.str());
}

std::string KeepAliveText(uint64_t sync, uint64_t ack) {
    ObjectBuilder p;
    p.u64("SYNC", sync).u64("ACK", ack);
    return NotificationText("KeepAlive", p.str());
}

// RESULT is the caller's value, not a fixed kOk. The HID and media channels get a nonce each,
// apart from the log-in's own NONCE.
std::string LoginAcceptedText(int32_t id, int32_t result, uint32_t clientId, uint64_t nonce, uint64_t timestamp,
                              uint64_t hidNonce, uint64_t mediaNonce) {
    ObjectBuilder r;
    r.i32("RESULT", result).u32("CLIENT_ID", clientId).u64("NONCE", nonce).u64("TIMESTAMP", timestamp);
    r.u64("HID_NONCE", hidNonce).u64("MEDIA_NONCE", mediaNonce);
    return ResponseText(id, r.str());
}

// Repeats the four PIN fields of PinCodeConfigText beside RESULT, so the refusal itself tells the
// client which nonce and timestamp now apply.
std::string LoginRefusedText(int32_t id, int32_t result, const PinConfig& pin) {
    ObjectBuilder r;
    r.i32("RESULT", result).i32("PIN_CODE_TYPE", pin.type).i32("PIN_CODE_LEN", pin.length);
    r.u64("NONCE", pin.nonce).u64("TIMESTAMP", pin.timestamp);
    return ResponseText(id, r.str());
}

std::string OpenStreamResultText(int32_t id, uint32_t streamId, uint64_t videoNonce, uint64_t audioNonce) {
    ObjectBuilder r;
    r.u32("STREAM_ID", streamId).u64("VIDEO_NONCE", videoNonce).u64("AUDIO_NONCE", audioNonce);
    return ResponseText(id, r.str());
}

std::string StreamResultText(int32_t id, uint32_t streamId, std::optional<int32_t> errorCode) {
    ObjectBuilder r;
    r.u32("STREAM_ID", streamId);
    // Tests presence, not value: an error code of 0 that was passed in is still written.
    if (errorCode) r.i32("ERROR_CODE", *errorCode);
    return ResponseText(id, r.str());
}

std::string StreamReadyText(uint32_t streamId) {
    ObjectBuilder p;
    p.u32("STREAM_ID", streamId);
    return NotificationText("StreamReady", p.str());
}

// Unlike StreamResultText this answers no request, so it has no id and its error code is
// mandatory.
std::string StreamErrorText(uint32_t streamId, int32_t error) {
    ObjectBuilder p;
    p.u32("STREAM_ID", streamId).i32("ERROR_CODE", error);
    return NotificationText("StreamError", p.str());
}

std::string StreamLayoutChangedText(const LayoutChange& c) {
    ObjectBuilder p;
    p.u32("STREAM_ID", c.streamId).i32("POSITION", c.position).i32("X", c.x).i32("Y", c.y);
    p.i32("WIDTH", c.width).i32("HEIGHT", c.height).i32("NUM_OF_PROJECTINGS", c.numOfProjectings);
    // Left out entirely when unset, so the client can tell "no limit given" from a limit of 0.
    if (c.fpsMaximum) p.i32("FPS_MAXIMUM", *c.fpsMaximum);
    return NotificationText("StreamLayoutChanged", p.str());
}

std::string StreamRequestText(StreamRequest request, uint32_t streamId, int32_t position) {
    const RequestRow& row = RowOf(request);
    ObjectBuilder p;
    p.u32("STREAM_ID", streamId);
    // Position is dropped silently for the other requests: Pause with position 2 sends only
    // "STREAM_ID", while Start with position 2 sends both fields.
    if (row.withPosition) p.i32("POSITION", position);
    return NotificationText(row.method, p.str());
}

std::string StreamNoticeText(StreamNotice notice, const StreamInformation& info) {
    ObjectBuilder p;
    p.raw("stream", InformationObject(info));
    return NotificationText(StreamNoticeMethod(notice), p.str());
}

// Sends the whole list in one message, with the two rv values in an object of their own.
std::string ModeratorInformationsText(const std::vector<StreamInformation>& streams, int32_t rvSt, int32_t rvCt) {
    std::string list = "[";
    // The comma goes before every element but the first: no streams give "[]", two give
    // "[{...},{...}]".
    for (size_t i = 0; i < streams.size(); ++i) list += (i ? "," : "") + InformationObject(streams[i]);
    list += "]";
    ObjectBuilder rv;
    rv.i32("st", rvSt).i32("ct", rvCt);
    ObjectBuilder p;
    p.raw("streams", list).raw("rv", rv.str());
    return NotificationText("NotifyModeratorInformations", p.str());
}

std::string ForwardServerMessageText(const std::string& jsonObject) {
    ObjectBuilder p;
    // Inserted unquoted, so the caller must pass complete, valid JSON; a malformed object would
    // spoil the whole message.
    p.raw("FORWARD_MESSAGE", jsonObject);
    return NotificationText("ForwardServerMessage", p.str());
}

std::string VcAvailableText(bool uvc, bool uac, bool speaker, std::optional<bool> occupy) {
    ObjectBuilder p;
    p.boolean("UVC", uvc).boolean("UAC", uac).boolean("SPEAKER", speaker);
    // An occupy of false is still sent; only an unset one leaves the key out.
    if (occupy) p.boolean("OCCUPY", *occupy);
    return NotificationText("VCAvailable", p.str());
}

std::string ChannelResetText(uint32_t streamId, int32_t reason, int32_t channelType) {
    ObjectBuilder p;
    p.u32("STREAM_ID", streamId).i32("REASON", reason).i32("CHANNEL_TYPE", channelType);
    return NotificationText("NotifyChannelReset", p.str());
}

}  // namespace rcv
