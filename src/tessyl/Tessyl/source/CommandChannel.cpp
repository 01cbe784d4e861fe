// The command channel: open and close, framed sends, the request registry and its checker, and dispatch of received messages by kind.
#include "CommandChannel.h"

#include <cstring>
#include <system_error>
#include <vector>

#include "ChannelHandshake.h"
#include "Logger.h"
#include "TSLCommon.h"

namespace TSL {

namespace {

Logger* Log()
{
    return Logger::SharedInstance();
}

// Keeps the low 32 bits of the tick count, which wrap after about 49.7 days. Users must therefore
// compare times by unsigned difference and not by order.
uint32_t TickClock()
{
    return static_cast<uint32_t>(TickMillis());
}

std::mutex gDefaultTimerLock;
CommandChannel::_RequestTimer gDefaultTimer;  // guarded by gDefaultTimerLock

// Both values must be positive. With a time-out of 0 a request would expire as soon as the clock
// had moved by one tick.
bool IsValid(const CommandChannel::_RequestTimer& timer)
{
    return timer.timeoutMs > 0 && timer.intervalMs > 0;
}

// The handshake extension: the application type's low byte (no data when it is 0).
constexpr uint32_t kAppTypeByteMask = 0xFF;

}  // namespace

// The requests whose outcome has an operation of its own. Their error answers go there too
// (with the answer's code as a negative result), so a refused "LogIn" ends the log-in.
enum class CommandChannel::TypedResult : int {
    // Marks every method that is not in the table of TypedResultOf; its answers go to the
    // listener's general Rpc calls.
    kNone = 0,
    kLogIn,
    kOpenStream,
    kStartStream,
    kResumeStream,
    kUnmuteStream,
};

// Maps a method name to its kind by comparing text, not pointers, so a name that did not come from
// kMethodIdString itself still matches. Adding a typed request needs an entry here and a case in
// deliverResult.
CommandChannel::TypedResult CommandChannel::TypedResultOf(const char* method)
{
    static constexpr struct {
        MethodId id;
        TypedResult kind;
    } kTyped[] = {
        {kMethodIdLogIn, TypedResult::kLogIn},
        {kMethodIdOpenStream, TypedResult::kOpenStream},
        {kMethodIdStartStream, TypedResult::kStartStream},
        {kMethodIdResumeStream, TypedResult::kResumeStream},
        {kMethodIdUnmuteStream, TypedResult::kUnmuteStream},
    };
    for (const auto& entry : kTyped) {
        if (std::strcmp(method, kMethodIdString[entry.id]) == 0) {
            return entry.kind;
        }
    }
    return TypedResult::kNone;
}

// Changes the default for channels constructed from now on. Existing channels copied theirs in the
// constructor and keep it.
int CommandChannel::SetDefaultRequestTimer(const _RequestTimer& timer)
{
    if (!IsValid(timer)) {
        return eErrorCodeInvalid;
    }
    std::lock_guard<std::mutex> lock(gDefaultTimerLock);
    gDefaultTimer = timer;
    return eErrorCodeSuccess;
}

// Returns a copy made under the lock, so the two durations and the clock belong to the same
// setting.
CommandChannel::_RequestTimer CommandChannel::DefaultRequestTimer()
{
    std::lock_guard<std::mutex> lock(gDefaultTimerLock);
    return gDefaultTimer;
}

CommandChannel::CommandChannel(const char* caPem, const char* certPem, const char* keyPem,
                               const char* keyPassPhrase, const char* dhPem, bool verify)
    : Channel(kChannelTypeCommand),
      mCaPem(caPem),
      mCertPem(certPem),
      mKeyPem(keyPem),
      mKeyPassPhrase(keyPassPhrase),
      mDhPem(dhPem),
      mVerify(verify),
      mTimer(DefaultRequestTimer())
{
}

// close joins the checker and the receiver thread, both of which call into this object, before its
// members are destroyed.
CommandChannel::~CommandChannel()
{
    close();
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: RELEASED.", self());
}

int CommandChannel::setRequestTimer(const _RequestTimer& timer)
{
    if (!IsValid(timer)) {
        return eErrorCodeInvalid;
    }
    // The checker thread reads mTimer without a lock, so the timer may change only while no
    // listener is set, which means before attach or after close.
    if (mListener != nullptr) {
        return eErrorCodeBusy;
    }
    mTimer = timer;
    return eErrorCodeSuccess;
}

// Clock for the request registry. A timer setting may bring its own clock; registration and expiry
// both read it through here, so their times can be compared.
uint32_t CommandChannel::now() const
{
    return mTimer.clock != nullptr ? mTimer.clock() : TickClock();
}

// ---------------------------------------------------------------------------------------------
// Open and close

int CommandChannel::attach(Listener* listener)
{
    if (listener == nullptr) {
        return eErrorCodeInvalid;
    }
    if (mListener != nullptr) {
        return eErrorCodeBusy;
    }
    // A non-null mListener also marks the channel as in use: attach, open and setRequestTimer
    // refuse until close clears it. It stays set when a step below fails, so a failed attach has
    // to be followed by close, as open does.
    mListener = listener;
    mFailed = false;
    int rc = mPacketHandler.init(this, kBufferSize, nullptr);
    if (rc == eErrorCodeSuccess) {
        rc = startRequestChecker();
    }
    return rc;
}

// Attaches the listener, sets up the certificates, connects with the handshake and starts
// receiving, each step only if the one before succeeded. A failure at any of them runs into one
// exit, which reports onCommandChannelConnectionFailed and closes everything again.
int CommandChannel::open(Listener* listener, const char* host, unsigned short port, unsigned int id1,
                         unsigned int id2, const ClientCapabilities* capabilities,
                         const ClientInformations* informations)
{
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || capabilities == nullptr ||
        informations == nullptr) {
        return eErrorCodeInvalid;
    }
    // Checked here although attach checks it too: a busy result from attach would enter the
    // failure exit below, which would close the session in use.
    if (mListener != nullptr) {
        return eErrorCodeBusy;
    }
    int rc = attach(listener);
    TCPClient* tcp = nullptr;
    if (rc == eErrorCodeSuccess) {
        // Only the low byte is sent. An appType of 0x0102 goes as 0x02, and 0x0100 gives 0 and so
        // a header without data.
        const char extension = static_cast<char>(static_cast<uint32_t>(informations->appType) & kAppTypeByteMask);
        auto client = std::make_unique<TCPClient>();
        // The plain pointer stays usable after the move, so the slow steps below can run without
        // holding mSendLock.
        tcp = client.get();
        {
            // From here send and close see the connection, whatever its state.
            std::lock_guard<std::mutex> lock(mSendLock);
            mTcp = std::move(client);
        }
        rc = tcp->initCert(mCaPem, mCertPem, mKeyPem, mKeyPassPhrase, mDhPem, mVerify);
        if (rc == eErrorCodeSuccess) {
            // Always an extension of our own (flags 0xC000); a 0 byte goes as a header of
            // size 0 without data.
            rc = tcp->open(host, port, COMMAND_PREFIX, id1, id2, false, &extension, extension != 0 ? 1 : 0);
            if (rc != eErrorCodeSuccess) {
                // A failed handshake reaches the listener twice: here with its own event, then as
                // onCommandChannelConnectionFailed like every other failure.
                mListener->onCommandChannelHandshakeFailed(this, rc);
            } else {
                mListener->onCommandChannelHandshakeDone(this);
                rc = tcp->start(this, kBufferSize, nullptr);
            }
        }
    }
    if (rc != eErrorCodeSuccess) {
        Log()->log(Logger::kLevelError, "CommandChannel %p: OPEN FAILED. (%d)", self(), rc);
        // Must come before close, which clears mListener. Since mOpened is still false, close adds
        // no Disconnected event for a connection that was never reported as Connected.
        mListener->onCommandChannelConnectionFailed(this, rc);
        close();
        return rc;
    }
    mOpened = true;
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: OPENED. (%p)", self(), static_cast<void*>(tcp));
    mListener->onCommandChannelConnected(this);
    return eErrorCodeSuccess;
}

// May be called on a channel that was never opened or is already closed: the checker is then not
// joinable and mTcp is null, so only clearing is left. The send lock is held throughout; a waiting
// send goes on afterwards and gets eErrorCodeNotInitialized.
void CommandChannel::close()
{
    std::lock_guard<std::mutex> lock(mSendLock);
    // The checker first, so that no time-out is reported after Disconnected.
    stopRequestChecker();
    if (mTcp) {
        mTcp->close();  // joins the receiver thread
        // Pairs Disconnected with an earlier Connected. The call is made with mSendLock held, and
        // std::mutex is not recursive, so the listener must not call send or close from it.
        if (mOpened && mListener != nullptr) {
            mListener->onCommandChannelDisconnected(this);
        }
        mTcp.reset();
    }
    mOpened = false;
    // Released only after both threads have been joined, since the receiver thread parses through
    // this handler.
    mPacketHandler.release();
    {
        // A reopened channel must not hear of the old session's requests.
        std::lock_guard<std::mutex> registryLock(mRegistryLock);
        mRequests.clear();
    }
    mMessage.release();
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: CLOSED.", self());
    // Cleared last: the threads that use the listener have ended, and from here on the channel can
    // be opened again.
    mListener = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sending

int CommandChannel::send(const char* text)
{
    if (text == nullptr) {
        return eErrorCodeInvalid;
    }
    // One lock spans the whole write, so the pieces of two messages sent from different threads
    // cannot mix on the connection, and close cannot destroy mTcp midway.
    std::lock_guard<std::mutex> lock(mSendLock);
    if (!mTcp) {
        return eErrorCodeNotInitialized;
    }
    return mPacketHandler.write(text, static_cast<int>(std::strlen(text)), nullptr, 0);
}

// Takes the framed bytes from mPacketHandler during the write made by send. It must not take
// mSendLock, which send already holds. The sent count or a negative error goes back through the
// pointer.
void CommandChannel::onPacketHandlerReadyToSend(const char* data, int len, int* sent)
{
    *sent = mTcp ? mTcp->send(data, len, kSendTimeoutMs) : eErrorCodeNotInitialized;
}

// This and the three getters after it pass on what the TCP client got in the handshake. Without a
// connection they give 0, kNoTimestamp or null instead of failing.
uint16_t CommandChannel::getHandshakeExtensionDataFlags()
{
    return mTcp ? mTcp->getHandshakeExtensionDataFlags() : 0;
}

uint64_t CommandChannel::getHandshakeExtensionDataTimestamp()
{
    return mTcp ? mTcp->getHandshakeExtensionDataTimestamp() : TCPClient::kNoTimestamp;
}

uint16_t CommandChannel::getHandshakeExtensionDataSize()
{
    return mTcp ? mTcp->getHandshakeExtensionDataSize() : 0;
}

const unsigned char* CommandChannel::getHandshakeExtensionData()
{
    return mTcp ? mTcp->getHandshakeExtensionData() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Request registry and checker

int CommandChannel::regRequest(const char* method)
{
    if (method == nullptr) {
        return eErrorCodeInvalid;
    }
    // Without the checker nothing would ever time the request out, so registration is refused
    // before attach and after close.
    if (!mCheckerRunning) {
        return eErrorCodeNotInitialized;
    }
    std::lock_guard<std::mutex> lock(mRegistryLock);
    // The next id is advanced before the check, so an id still in use costs one failed call: if 7
    // is taken, this call returns eErrorCodeNoResources and the next one tries the id that follows
    // 7.
    const int32_t id = mNextRequestId;
    mNextRequestId = FollowingRequestId(id);
    if (mRequests.count(id) != 0) {
        Log()->log(Logger::kLevelError, "CommandChannel %p: REQ ID IN USE: %d %s", self(), id, method);
        return eErrorCodeNoResources;
    }
    // The registry stores the pointer, not the text. The name must outlive the request, as the
    // entries of kMethodIdString do.
    mRequests.emplace(id, RequestInfo{method, id, now()});
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: REQ ADDED: %d %s", self(), id, method);
    return id;
}

// Removes the request and returns its method name, or null if it is not registered. An answer and
// a time-out both claim a request by erasing it under the lock, so whichever comes first handles
// it and the other finds nothing.
const char* CommandChannel::unregRequest(int id)
{
    std::lock_guard<std::mutex> lock(mRegistryLock);
    const auto it = mRequests.find(id);
    if (it == mRequests.end()) {
        return nullptr;
    }
    const char* method = it->second.method;
    mRequests.erase(it);
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: REQ REMOVED: %d %s", self(), id, method);
    return method;
}

int CommandChannel::startRequestChecker()
{
    // Clears the signal left by an earlier stop, so that a reopened channel's checker waits its
    // full interval the first time.
    mCheckerWake.reset();
    // Set before the thread starts; otherwise the task could find it false in its first loop test
    // and end at once.
    mCheckerRunning = true;
    try {
        mChecker = std::thread(&CommandChannel::requestCheckerTask, this);
    } catch (const std::system_error&) {
        // Takes the flag back so that regRequest refuses, as there is no thread to watch its
        // requests.
        mCheckerRunning = false;
        Log()->log(Logger::kLevelError, "CommandChannel %p: REQUEST CHECKER START FAILED. (%d)", self(),
                   eErrorCodeNoMem);
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

// The flag falls before the signal, so the woken task sees it and leaves. The join makes sure no
// time-out is being delivered when this returns, which also means it must not run on the checker
// thread itself.
void CommandChannel::stopRequestChecker()
{
    mCheckerRunning = false;
    mCheckerWake.signal();
    if (mChecker.joinable()) {
        mChecker.join();
    }
}

// Wakes once per interval, moves the expired requests out of the registry under the lock and
// reports them after releasing it. Reporting inside the lock would block a listener that registers
// or unregisters a request from its callback.
void CommandChannel::requestCheckerTask()
{
    std::vector<RequestInfo> expired;
    while (mCheckerRunning) {
        mCheckerWake.wait(mTimer.intervalMs);
        // Tested again after the wait, so that a stop does not lead to one more round of
        // time-outs.
        if (!mCheckerRunning) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mRegistryLock);
            // Read under the lock: a registration made after an earlier reading would look
            // like one from almost 2^32 ms ago. The u32 difference makes the clock's wrap
            // harmless.
            const uint32_t t = now();
            for (auto it = mRequests.begin(); it != mRequests.end();) {
                // The limit itself has not expired yet. With a time-out of 5000 and an interval of
                // 1000, a request that is exactly 5000 ms old stays and goes at the next pass,
                // about a second later.
                if (static_cast<uint32_t>(t - it->second.time) > mTimer.timeoutMs) {
                    expired.push_back(it->second);
                    it = mRequests.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const RequestInfo& request : expired) {
            Log()->log(Logger::kLevelWarning, "CommandChannel %p: REQUEST TIMEOUT: %d %s", self(), request.id,
                       request.method);
            const TypedResult kind = TypedResultOf(request.method);
            // "ResumeStream" and "UnmuteStream" time out as plain requests.
            if (kind == TypedResult::kLogIn || kind == TypedResult::kOpenStream || kind == TypedResult::kStartStream) {
                // There is no message, so ReadResult puts eErrorCodeTimeout into the result
                // record, and the listener handles it in the same call as a refused request.
                deliverResult(kind, request.id, request.method, nullptr, eErrorCodeTimeout);
            } else {
                mListener->onCommandChannelRpcRequestTimeout(this, request.id, request.method);
            }
        }
        // The vector is reused by the next pass; entries left in it would be reported again.
        expired.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Incoming bytes and messages

void CommandChannel::onTCPClientDataReady(TCPClient* /*client*/, const char* data, int size, int* used)
{
    if (mFailed) {
        *used = size;  // the receiver is stopping; what follows a fatal error is not read
        return;
    }
    const int rc = mPacketHandler.parse(reinterpret_cast<const unsigned char*>(data), size);
    // The test of mFailed keeps one error from being reported twice: a bad message found during
    // parse has already gone through fail. A result of 0 is not negative, so it is turned into
    // eErrorCodeInvalid to read as an error.
    if (rc < 1 && !mFailed) {
        // The TCP client reports the broken stream once more through onTCPClientError,
        // which tells the listener.
        Log()->log(Logger::kLevelError, "CommandChannel %p: PACKET ERROR. (%d)", self(), rc);
        *used = rc < 0 ? rc : eErrorCodeInvalid;
        return;
    }
    *used = size;
}

// Ends the session with the first error and ignores later ones. The flag is set before preStop and
// the callback, so an error raised by either of them comes back here without effect.
void CommandChannel::fail(int code)
{
    if (mFailed) {
        return;
    }
    mFailed = true;
    if (mTcp) {
        mTcp->preStop();
    }
    mListener->onCommandChannelError(this, code);
}

// Runs for each complete text packet. One mMessage is reused for all of them, so a listener that
// is handed the message must finish with it before it returns.
void CommandChannel::onPacketHandlerProcessTextData(CommandPacketHandler* /*handler*/, const char* text, int len)
{
    if (text == nullptr || len <= 0 || mFailed) {
        return;
    }
    const int rc = mMessage.parse(text);
    if (rc != eErrorCodeSuccess) {
        Log()->log(Logger::kLevelError, "CommandChannel %p: INVALID MESSAGE. (%d)", self(), rc);
        // A message that cannot be parsed ends the whole channel; it is not skipped.
        fail(rc);
        return;
    }
    dispatch(&mMessage);
}

void CommandChannel::dispatch(JsonMessage* message)
{
    switch (message->getType()) {
    case JsonMessage::kTypeRequest:
        handleRequest(message);
        break;
    case JsonMessage::kTypeNotification:
        handleNotification(message);
        break;
    case JsonMessage::kTypeResponse:
        handleResponse(message);
        break;
    case JsonMessage::kTypeErrorResponse:
        handleError(message);
        break;
    default:
        Log()->log(Logger::kLevelError, "CommandChannel %p: UNKNOWN MESSAGE TYPE: %d", self(), message->getType());
        fail(eErrorCodeSuccess);
        break;
    }
}

// Finds what the response belongs to by its id, as the registry holds the method name. Typed
// methods get their record read in deliverResult, the others hand the raw message to the listener.
void CommandChannel::handleResponse(JsonMessage* message)
{
    const int id = message->getId();
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: handleResponse() %d", self(), id);
    const char* method = unregRequest(id);
    // Reached when the checker has already timed the request out, or the id was never registered.
    // The answer is dropped, so the listener does not hear a second outcome.
    if (method == nullptr) {
        Log()->log(Logger::kLevelWarning, "CommandChannel %p: UNKNOWN RESPONSE: %d", self(), id);
        return;
    }
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: HANDLE RESPONSE: %d %s", self(), id, method);
    const TypedResult kind = TypedResultOf(method);
    if (kind == TypedResult::kNone) {
        mListener->onCommandChannelRpcResponse(this, id, method, message);
        return;
    }
    deliverResult(kind, id, method, message, eErrorCodeSuccess);
}

// Counterpart of handleResponse for refusals. A typed request ends in the same listener call as
// its success would, with a negative result; any other goes to onCommandChannelRpcError.
void CommandChannel::handleError(JsonMessage* message)
{
    const int id = message->getId();
    const int code = message->getErrorCode();
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: handleError() %d %d", self(), id, code);
    const char* method = unregRequest(id);
    // A refused request of the kMethodIdNop method is taken out of the registry and goes no
    // further.
    if (method == nullptr || std::strcmp(method, kMethodIdString[kMethodIdNop]) == 0) {
        return;
    }
    const TypedResult kind = TypedResultOf(method);
    if (kind == TypedResult::kNone) {
        const char* text = message->getErrorMessage();
        // The listener gets an empty string when the receiver sent no text, so it need not test
        // for null.
        mListener->onCommandChannelRpcError(this, id, method, code, text != nullptr ? text : "");
        return;
    }
    // A refusal must read as a failure even when the receiver sent no negative code.
    deliverResult(kind, id, method, nullptr, code < 0 ? code : eErrorCodeUnknown);
}

namespace {

// The result record from a response, or carrying failure when there is none. A response
// that cannot be read is a failure too: it must never read as success.
template <class R>
R ReadResult(JsonMessage* message, int failure, int* readResult)
{
    R record;
    // Gives the fields defined values first, as a response may fail to fill some of them.
    Reset(&record);
    *readResult = eErrorCodeSuccess;
    // No message means a time-out or a refusal. The read result stays at success, so deliverResult
    // does not log it as an invalid response.
    if (message == nullptr) {
        record.result = failure;
        return record;
    }
    *readResult = JsonTo(message, &record);
    // A negative result that was read before the failure is kept, being the receiver's own answer.
    // If the record holds 0 or more, the read error replaces it.
    if (*readResult != eErrorCodeSuccess && record.result >= 0) {
        record.result = *readResult;
    }
    return record;
}

}  // namespace

// Common end of typed requests, called on the receiver thread for answers and on the checker
// thread for time-outs. The failure code counts only when message is null. Records are locals, so
// the listener may use the pointer just during the call.
void CommandChannel::deliverResult(TypedResult kind, int id, const char* method, JsonMessage* message, int failure)
{
    int rc = eErrorCodeSuccess;
    switch (kind) {
    case TypedResult::kLogIn: {
        const auto result = ReadResult<ResultOfLogin>(message, failure, &rc);
        // Unlike the other typed results, this one is delivered without the request id.
        mListener->onCommandChannelResultOfLogin(this, &result);
        break;
    }
    case TypedResult::kOpenStream: {
        const auto result = ReadResult<ResultOfOpenStream>(message, failure, &rc);
        mListener->onCommandChannelResultOfOpenStream(this, id, &result);
        break;
    }
    case TypedResult::kStartStream: {
        const auto result = ReadResult<ResultOfStartStream>(message, failure, &rc);
        mListener->onCommandChannelResultOfStartStream(this, id, &result);
        break;
    }
    case TypedResult::kResumeStream: {
        const auto result = ReadResult<ResultOfResumeStream>(message, failure, &rc);
        mListener->onCommandChannelResultOfResumeStream(this, id, &result);
        break;
    }
    case TypedResult::kUnmuteStream: {
        const auto result = ReadResult<ResultOfUnmuteStream>(message, failure, &rc);
        mListener->onCommandChannelResultOfUnmute(this, id, result.streamId, result.result);
        break;
    }
    case TypedResult::kNone:
        break;
    }
    // Logged after delivery: the listener has already got the unreadable response as a failure,
    // and the channel stays open.
    if (rc != eErrorCodeSuccess) {
        Log()->log(Logger::kLevelError, "CommandChannel %p: INVALID RESPONSE: %d %s (%d)", self(), id, method, rc);
    }
}

// ---------------------------------------------------------------------------------------------
// Binary parts and connection events

void CommandChannel::onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler* /*handler*/, int size,
                                                            unsigned char** /*buffer*/)
{
    // No buffer: a binary part from the receiver is read in chunks and dropped.
    Log()->callback("PacketHandler::Listener::onPacketHandlerAcquireBinaryDataBuffer() %p %d", self(), size);
}

// Has no effect on the session beyond the trace; the bytes are not kept.
void CommandChannel::onPacketHandlerProcessBinaryData(CommandPacketHandler* /*handler*/,
                                                      const unsigned char* /*data*/, int len)
{
    Log()->callback("PacketHandler::Listener::onPacketHandlerProcessBinaryData() %p %d", self(), len);
}

// Traces the error without ending the session. That is done from the result of parse in
// onTCPClientDataReady, so acting here as well would handle the same error twice.
void CommandChannel::onPacketHandlerError(CommandPacketHandler* /*handler*/, int code)
{
    Log()->callback("PacketHandler::Listener::onPacketHandlerError() %p %d", self(), code);
}

// A read time-out is passed on but does not end the session, since fail is not called. What to do
// about it is left to the listener.
void CommandChannel::onTCPClientReadTimeout(TCPClient* /*client*/)
{
    if (!mFailed) {
        mListener->onCommandChannelReadTimeout(this);
    }
}

void CommandChannel::onTCPClientError(TCPClient* client, int code)
{
    // The code only selects the log text; every case goes on to stop the client and call fail.
    switch (code) {
    case eErrorCodeEof:
        Log()->log(Logger::kLevelError, "CommandChannel %p: ERROR: EOF.", self());
        break;
    case eErrorCodeIO:
        Log()->log(Logger::kLevelError, "CommandChannel %p: ERROR: IO.", self());
        break;
    case eErrorCodeTimeout:
        Log()->log(Logger::kLevelError, "CommandChannel %p: ERROR: TIMEOUT.", self());
        break;
    default:
        Log()->log(Logger::kLevelError, "CommandChannel %p: ERROR: %d.", self(), code);
        break;
    }
    if (client != nullptr) {
        client->preStop();
    }
    // After a bad message fail has already run, so this call adds nothing. For a packet error it
    // is the first one and the one that tells the listener.
    fail(code);
}

}  // namespace TSL
