// A command-channel listener that writes down every call as one line of text, for tests to compare with expected lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CommandChannel.h"

namespace TSL::test {

// printf into a std::string (at most 2,047 characters).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "cid=1 sid=7 name=... ts=99": every field of the record.
std::string Describe(const StreamInformations& info);

// Writes every call as one line of text, so a test compares what the channel said with a
// list of expected lines. Calls come from the test thread and the checker thread.
class CommandChannelRecorder final : public CommandChannel::Listener {
public:
    // An upper bound, not a delay: waitForCalls returns as soon as the count is reached, so the
    // full 20 seconds pass only when the calls fail to arrive.
    static constexpr std::chrono::seconds kWaitLimit{20};

    // Returns a copy made under the lock, so a test can compare it at leisure while the other
    // thread goes on adding lines.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    // Also restarts the count that waitForCalls looks at: after five opening calls and a clear(),
    // waitForCalls(1) waits for the next call. A line that arrives between calls() and clear() is
    // dropped without having been seen.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.clear();
    }
    // Waits until count calls have arrived; false when they did not within a generous limit.
    bool waitForCalls(size_t count)
    {
        // A unique_lock, because wait_for releases the mutex while it sleeps; otherwise add()
        // could not append the line being waited for.
        std::unique_lock<std::mutex> lock(mLock);
        // The condition is tested before the first sleep and after each wake-up, so calls that
        // came earlier count and a spurious wake-up does no harm. The count is the total since the
        // last clear(), and more calls than asked for also satisfy it.
        return mChanged.wait_for(lock, kWaitLimit, [&] { return mCalls.size() >= count; });
    }

    void onCommandChannelRpcRequestTimeout(CommandChannel*, int id, const char* method) override
    {
        // The arguments become text before the handler returns, so the method pointer need only be
        // valid during the call.
        add(Format("RpcRequestTimeout %d %s", id, method));
    }
    void onCommandChannelRpcError(CommandChannel*, int id, const char* method, int code, const char* message) override
    {
        // The quotes keep an empty message visible: id 3, method M, code 5 and an empty message
        // give "RpcError 3 M 5 ''".
        add(Format("RpcError %d %s %d '%s'", id, method, code, message));
    }
    void onCommandChannelRpcResponse(CommandChannel*, int id, const char* method, JsonMessage* message) override
    {
        // Only the text of the message is kept, not the message itself. Format limits the whole
        // line, so a long response is recorded without its end.
        add(Format("RpcResponse %d %s %s", id, method, message->stringify()));
    }
    void onCommandChannelReadTimeout(CommandChannel*) override { add("ReadTimeout"); }
    void onCommandChannelError(CommandChannel*, int code) override { add(Format("Error %d", code)); }
    void onCommandChannelHandshakeFailed(CommandChannel*, int code) override
    {
        add(Format("HandshakeFailed %d", code));
    }
    void onCommandChannelHandshakeDone(CommandChannel*) override { add("HandshakeDone"); }
    void onCommandChannelConnectionFailed(CommandChannel*, int code) override
    {
        add(Format("ConnectionFailed %d", code));
    }
    void onCommandChannelConnected(CommandChannel*) override { add("Connected"); }
    void onCommandChannelDisconnected(CommandChannel*) override { add("Disconnected"); }
    void onCommandChannelSetCapabilities(CommandChannel*, const ServerCapabilities* c, const char* options) override
    {
        // Size is written as width x height, for example "1920x1080". The options come last, so
        // free text in them cannot blur the fields before them.
        add(Format("SetCapabilities features=%llu flags=%u version=%u %ux%u nonce=%llu ts=%llu opt=%s",
                   static_cast<unsigned long long>(c->features), c->flags, c->version, c->width, c->height,
                   static_cast<unsigned long long>(c->nonce), static_cast<unsigned long long>(c->timestamp), options));
    }
    void onCommandChannelUpdateServerInformations(CommandChannel*, const ServerInformations* i) override
    {
        add(Format("UpdateServerInformations host=%s mac=%s model=%s vendor=%s", i->hostname, i->mac, i->model,
                   i->vendor));
    }
    void onCommandChannelSetPinCodeConfig(CommandChannel*, const PinCodeConfig* p) override
    {
        add(Format("SetPinCodeConfig type=%d len=%d nonce=%llu ts=%llu", p->pinCodeType, p->pinCodeLen,
                   static_cast<unsigned long long>(p->nonce), static_cast<unsigned long long>(p->timestamp)));
    }
    void onCommandChannelResultOfLogin(CommandChannel*, const ResultOfLogin* r) override
    {
        add(Format("ResultOfLogin result=%d client=%u", r->result, r->clientId));
    }
    void onCommandChannelResultOfOpenStream(CommandChannel*, int id, const ResultOfOpenStream* r) override
    {
        // The first number is the request id, which lets a test match the answer to its request;
        // the outcome and the stream id follow with labels.
        add(Format("ResultOfOpenStream %d result=%d sid=%u", id, r->result, r->streamId));
    }
    void onCommandChannelResultOfStartStream(CommandChannel*, int id, const ResultOfStartStream* r) override
    {
        add(Format("ResultOfStartStream %d result=%d sid=%u", id, r->result, r->streamId));
    }
    void onCommandChannelResultOfResumeStream(CommandChannel*, int id, const ResultOfResumeStream* r) override
    {
        add(Format("ResultOfResumeStream %d result=%d sid=%u", id, r->result, r->streamId));
    }
    void onCommandChannelResultOfUnmute(CommandChannel*, int id, unsigned int streamId, int result) override
    {
        // Here the stream id arrives before the result, but the line keeps the result-first order
        // of the other stream answers.
        add(Format("ResultOfUnmute %d result=%d sid=%u", id, result, streamId));
    }
    void onCommandChannelStreamLayoutChanged(CommandChannel*, const StreamLayoutChangedParams* p) override
    {
        // Position 1, origin 0,0, size 1920x1080, one projecting and 30 fps on stream 7 read
        // "StreamLayoutChanged sid=7 pos=1 0,0 1920x1080 n=1 fps=30".
        add(Format("StreamLayoutChanged sid=%u pos=%d %d,%d %dx%d n=%d fps=%d", p->streamId, p->position, p->x, p->y,
                   p->width, p->height, p->numOfProjectings, p->fpsMaximum));
    }
    void onCommandChannelKeepAlive(CommandChannel*, const ServerKeepAliveParams* p) override
    {
        add(Format("KeepAlive sync=%llu ack=%llu", static_cast<unsigned long long>(p->sync),
                   static_cast<unsigned long long>(p->ack)));
    }
    void onCommandChannelStreamReady(CommandChannel*, unsigned int streamId) override
    {
        add(Format("StreamReady %u", streamId));
    }
    void onCommandChannelStreamError(CommandChannel*, unsigned int streamId, int error) override
    {
        add(Format("StreamError %u %d", streamId, error));
    }
    void onCommandChannelLock(CommandChannel*) override { add("Lock"); }
    void onCommandChannelUnlock(CommandChannel*) override { add("Unlock"); }
    void onCommandChannelSetRemoteViewEnable(CommandChannel*, bool enable) override
    {
        // Written as 1 or 0, so expected lines contain a digit and not "true" or "false".
        add(Format("SetRemoteViewEnable %d", enable ? 1 : 0));
    }
    void onCommandChannelKickOut(CommandChannel*, int reason) override { add(Format("KickOut %d", reason)); }
    void onCommandChannelReqMuteStream(CommandChannel*, unsigned int id) override { add(Format("ReqMuteStream %u", id)); }
    void onCommandChannelReqUnmuteStream(CommandChannel*, unsigned int id) override
    {
        add(Format("ReqUnmuteStream %u", id));
    }
    void onCommandChannelReqStartStream(CommandChannel*, unsigned int id, _StreamLayoutPosition position) override
    {
        // The position is written as its integer value, so renumbering the enumeration changes the
        // expected lines.
        add(Format("ReqStartStream %u %d", id, position));
    }
    void onCommandChannelReqStopStream(CommandChannel*, unsigned int id) override { add(Format("ReqStopStream %u", id)); }
    void onCommandChannelReqPauseStream(CommandChannel*, unsigned int id) override
    {
        add(Format("ReqPauseStream %u", id));
    }
    void onCommandChannelReqResumeStream(CommandChannel*, unsigned int id) override
    {
        add(Format("ReqResumeStream %u", id));
    }
    void onCommandChannelReqKeyFrame(CommandChannel*, unsigned int id) override { add(Format("ReqKeyFrame %u", id)); }
    void onCommandChannelReqSetStreamLayoutPosition(CommandChannel*, unsigned int id,
                                                    _StreamLayoutPosition position) override
    {
        add(Format("ReqSetStreamLayoutPosition %u %d", id, position));
    }
    void onCommandChannelNotifyRemoteViewCount(CommandChannel*, unsigned int count) override
    {
        add(Format("NotifyRemoteViewCount %u", count));
    }
    // The recorder takes ownership of info, which is destroyed when the handler returns; by then
    // the line holds everything that is kept. The pointer is used unchecked, so it must not be
    // null.
    void onCommandChannelNotifyModeratorInformations(CommandChannel*, std::unique_ptr<ModeratorInformations> info) override
    {
        // The line grows by appending, so the limit in Format applies to the head and to each
        // stream separately, not to the total. Without streams the line is just the head, such as
        // "NotifyModeratorInformations rv=1/0".
        std::string line = Format("NotifyModeratorInformations rv=%d/%d", info->rvSt, info->rvCt);
        for (const auto& [id, stream] : info->streams) {
            line += " [" + Describe(stream) + "]";
        }
        add(line);
    }
// Makes one handler per name: ## pastes the name into the method's name and # turns it into the
// line's first word. NotifyStreamOpened thus gives onCommandChannelNotifyStreamOpened, which
// records "NotifyStreamOpened cid=...". The record is dereferenced unchecked and freed on return.
#define TSL_RECORD_STREAM_INFORMATIONS(name)                                                                    \
    void onCommandChannel##name(CommandChannel*, std::unique_ptr<StreamInformations> info) override             \
    {                                                                                                           \
        add(#name " " + Describe(*info));                                                                       \
    }
    // A name that matches no base method fails to compile, because the macro adds override. The
    // macro is undefined after the list so that it does not leak into tests that include this
    // header.
    TSL_RECORD_STREAM_INFORMATIONS(NotifyClientLogIn)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyClientLogOut)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamOpened)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamClosed)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamStarted)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamStopped)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamPaused)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamResumed)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamMuted)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamUnmuted)
    TSL_RECORD_STREAM_INFORMATIONS(NotifyStreamLayoutChanged)
#undef TSL_RECORD_STREAM_INFORMATIONS
    void onCommandChannelForwardServerMessage(CommandChannel*, const ForwardMessageParams* p) override
    {
        add(Format("ForwardServerMessage %s", p->message));
    }
    void onCommandChannelVCAvailable(CommandChannel*, const VCDevicesParams* p) override
    {
        // The four numbers have no labels, so their order is the only key: uvc, uac, speaker,
        // occupy.
        add(Format("VCAvailable %d %d %d %d", p->uvc, p->uac, p->speaker, p->occupy));
    }
    void onCommandChannelVCUnavailable(CommandChannel*) override { add("VCUnavailable"); }
    void onCommandChannelNotifyChannelReset(CommandChannel*, const ChannelResetParams* p) override
    {
        add(Format("NotifyChannelReset sid=%u reason=%d type=%d", p->streamId, p->reason, p->channelType));
    }

private:
    // The handlers all end here. The line is taken by value and moved into the list, so a
    // temporary from Format is not copied again.
    void add(std::string line)
    {
        {
            // The inner block releases the lock before the notification, so a woken waiter does
            // not at once block on a mutex still held here.
            std::lock_guard<std::mutex> lock(mLock);
            mCalls.push_back(std::move(line));
        }
        mChanged.notify_all();
    }

    // Guards mCalls. It is not mutable, which is why calls() cannot be const.
    std::mutex mLock;
    std::condition_variable mChanged;
    // Lines stand in the order in which their threads got the lock, so calls made at the same time
    // on two threads can appear in either order.
    std::vector<std::string> mCalls;
};


}  // namespace TSL::test
