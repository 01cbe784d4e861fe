// The client's connection: open and close, connect and disconnect, the receiver's announcements, log-in, keep-alive, read time-outs and teardown.
#include "Client.h"

#include "CentralStore.h"
#include "Logger.h"
#include "SessionKey.h"

#include <cstring>

namespace TSL {

namespace {

// A text of the central store into a field of size bytes: empty when absent or longer.
void ReadStoreText(CentralStore* store, const char* key, char* field, int size) {
    field[0] = '\0';
    if (store == nullptr) {
        return;
    }
    // One byte is held back for the terminator. With a field of 16 bytes the store may fill 15,
    // and a returned length of 15 puts the zero at field[15], the last byte. A negative return
    // counts as no value and leaves an empty text.
    int length = store->get(key, field, size - 1);
    field[length >= 0 ? length : 0] = '\0';
}

// Picks both the interval of our keep-alive requests and the limit of silence we accept from the
// receiver, so the two change together for an app type.
bool IsFastAppType(int32_t appType) { return appType == Client::kAppTypeFastKeepAlive; }

}  // namespace

// ---- Life ----

int Client::open(Listener* listener, StreamManager* manager) {
    if (listener == nullptr || manager == nullptr) {
        return eErrorCodeInvalid;
    }
    // A client is opened once until close() has run: close() clears the listener and stops the
    // loop, and both must have happened before the fields below may be reset.
    if (mListener.load() != nullptr || loopRunning()) {
        return eErrorCodeBusy;
    }
    mListener.store(listener);
    mStreamManager = manager;
    mLoginRequested.store(false);
    mKickedOut = false;
    {
        std::lock_guard<std::mutex> lock(mRecordsLock);
        Reset(&mPinCodeConfig);
    }
    std::memset(mAccessToken, 0, sizeof(mAccessToken));
    mAccessTokenLength = 0;
    Reset(&mLogInParams);
    Reset(&mClientKeepAlive);
    Reset(&mServerKeepAlive);
    Reset(&mServerCapabilities);
    mServerOptions[0] = '\0';
    Reset(&mServerInformations);
    Reset(&mClientCapabilities);
    mClientCapabilities.osType = GetOSType();
    mClientCapabilities.version = GetVersion();
    mCapabilitiesFeatures.store(0);
    mCapabilitiesFlags.store(0);
    readIdentity();
    mReceiverNonce = 0;
    mReceiverTimestamp = 0;
    std::memset(mSessionKey, 0, sizeof(mSessionKey));
    mPeerClientId.store(kInvalidId);
    // The state is LOGGED_OUT although nothing is connected yet, so handlers that need a
    // connection also test mCommandChannel. A log-in before connect, for example, passes the state
    // check and then fails with eErrorCodeNotInitialized.
    setState(LOGGED_OUT);
    mLastServerKeepAliveTime = 0;
    mLastKeepAliveRequestTime = 0;
    mLastDataKeepAliveTime = 0;
    mKeepAliveRequestSent = false;
    mDataKeepAliveSent = false;
    mDisconnectReported = false;
    // The loop starts last: its thread runs the handlers, which use the fields set above without a
    // lock, so a reset after this point would race with them.
    int result = startEventLoop();
    if (result != eErrorCodeSuccess) {
        logLine(Logger::kLevelError, "OPEN FAILED.");
        // close() takes the listener out again, so a failed open can simply be repeated. The
        // caller learns of the failure from the return value alone.
        close();
        return result;
    }
    logLine(Logger::kLevelInfo, "OPENED.");
    return result;
}

void Client::readIdentity() {
    Reset(&mClientInformations);
    CentralStore* store = CentralStore::SharedInstance();
    ReadStoreText(store, kAppName, mClientInformations.appName, sizeof(mClientInformations.appName));
    ReadStoreText(store, kAppVersion, mClientInformations.appVersion, sizeof(mClientInformations.appVersion));
    ReadStoreText(store, kVendor, mClientInformations.vendor, sizeof(mClientInformations.vendor));
    ReadStoreText(store, kModel, mClientInformations.model, sizeof(mClientInformations.model));
    int appType = 0;
    // A failed read may have left something in appType, so it is set back to 0 rather than
    // trusted.
    if (store == nullptr || store->get(kAppType, &appType) != eErrorCodeSuccess) {
        appType = 0;
    }
    mClientInformations.appType = appType;
    mClientInformations.osType = GetOSType();
    mClientInformations.version = GetVersion();
}

void Client::close() {
    if (std::this_thread::get_id() == mLoopThread.load()) {
        logLine(Logger::kLevelError, "close on the client's own event thread refused (it would join itself).");
        return;
    }
    // Events still queued are handled, but nobody hears of them: the application may be
    // releasing this client because of the very report that is being drained.
    mListener.store(nullptr);
    // The maps below are walked and cleared without a lock. That works only because the event
    // thread has ended by now; a handler still running could change them in the middle of a loop.
    stopEventLoop();
    mDisconnecting = true;
    for (const auto& [streamId, time] : mAttachWaits) {
        removeStream(streamId);
        if (mStreamManager != nullptr) {
            mStreamManager->closeStream(streamId);
        }
    }
    mAttachWaits.clear();
    // Must come before closeCommandChannel(), because each open request still waiting is withdrawn
    // from the channel by its id. The stream made for it is then closed at the manager.
    for (const auto& [id, pending] : mPendingOpens) {
        if (mCommandChannel != nullptr) {
            mCommandChannel->unregRequest(id);
        }
        unreg(id);
        if (mStreamManager != nullptr) {
            mStreamManager->closeStream(pending.stream->streamId());
        }
    }
    mPendingOpens.clear();
    for (const auto& [streamId, stream] : mStreams) {
        if (mStreamManager != nullptr) {
            mStreamManager->closeStream(streamId);
        }
    }
    mPeerStreams.clear();
    mStreams.clear();
    mRequests.clear();
    mChannelRetries.clear();
    mScreenStreaming.store(false);
    closeHIDChannel();
    closeMediaChannel();
    closeCommandChannel();
    setState(CLOSED);
    {
        std::lock_guard<std::mutex> lock(mTlsLock);
        mTls.ca = Text();
        mTls.cert = Text();
        mTls.key = Text();
        mTls.passphrase = Text();
    }
    std::memset(mSessionKey, 0, sizeof(mSessionKey));
    logLine(Logger::kLevelInfo, "CLOSED.");
    mHost[0] = '\0';
    // Cleared only at the end, since the loops above still close their streams through the
    // manager.
    mStreamManager = nullptr;
    mPort = 0;
}

// ---- Shared steps ----

void Client::failPendingLogin(int error) {
    // The state leaves LOGGING_IN before the report, so a second call finds nothing pending.
    // Callers can therefore fail the log-in with their own error and then call teardown(), which
    // calls this again, and the listener still hears of one failure.
    if (currentState() == LOGGING_IN) {
        setState(LOGGED_OUT);
        report<&Listener::onClientLoginFailed>(error);
    }
}

void Client::abandonLogIn() {
    // Example: request 7 was answered, but log-out runs before its result event. The channel no
    // longer knows 7, so the count becomes 1. If a new log-in follows, the first result event
    // belongs to 7 and is dropped by eventHandlerResultOfLogin, and the second is the real one.
    if (mCommandChannel != nullptr && mLogInRequestId > 0 && mCommandChannel->unregRequest(mLogInRequestId) == nullptr) {
        // Its answer or time-out has left the channel already and is queued or about to be.
        ++mAbandonedLogInAnswers;
    }
    mLogInRequestId = 0;
}

void Client::reportDisconnected() {
    // Several paths can end one connection: teardown(), a requested disconnect and the
    // disconnected event. The first to get here reports and the others stay silent, until the next
    // successful channel open clears the flag.
    if (!mDisconnectReported) {
        mDisconnectReported = true;
        report<&Listener::onClientDisconnected>();
    }
}

void Client::closeCommandChannel() {
    if (mCommandChannel == nullptr) {
        return;
    }
    mCommandChannel->close();
    delete mCommandChannel;
    mCommandChannel = nullptr;
    // No answer of that connection can come any more, and the next one numbers its requests
    // from 1 again: an entry left here would refuse the new request that gets its id.
    mRequests.clear();
    // Both values refer to the deleted channel. A count carried over would make the next
    // connection drop its first genuine log-in result.
    mLogInRequestId = 0;
    mAbandonedLogInAnswers = 0;
    // The channel was created with pointers taken from mChannelTls, so these texts are released
    // only after the channel is deleted.
    releaseChannelTls();
}

void Client::teardown(int error) {
    // Ends a connection after an error, with a fixed order of reports: log-in failure if one was
    // pending, error, will disconnect, disconnected. The channel is closed before the state
    // changes but deleted only after the last report; callers must not use mCommandChannel
    // afterwards, as it is null.
    failPendingLogin(error);
    report<&Listener::onClientError>(error);
    report<&Listener::onClientWillDisconnect>();
    closeAllStreamsAndChannels();
    if (mCommandChannel != nullptr) {
        mCommandChannel->close();
    }
    setState(CLOSED);
    reportDisconnected();
    closeCommandChannel();
}

// ---- Untyped responses ----

void Client::eventHandlerNop(_Event*) {}

void Client::eventHandlerRpcRequestTimeout(_Event* event) {
    const _RpcPayload& rpc = event->payload.rpc;
    // The text is both printed and compared below, and neither may be done with a null pointer.
    const char* method = rpc.method != nullptr ? rpc.method : "";
    logLine(Logger::kLevelWarning, "REQUEST (%d, %s) TIMEOUT.", rpc.id, method);
    // Requests whose outcome the listener waits for: the time-out is that outcome.
    if (std::strcmp(method, kMethodIdString[kMethodIdResumeStream]) == 0) {
        // The entry is removed whatever the state is, so that it cannot outlive its request.
        // kInvalidId means that no stream waits under this id any more, and then nothing is
        // reported.
        unsigned int streamId = unreg(rpc.id);
        if (streamId != kInvalidId && currentState() == LOGGED_IN) {
            report<&Listener::onClientResumeStreamFailed>(streamId, static_cast<int>(eErrorCodeTimeout));
        }
    } else if (std::strcmp(method, kMethodIdString[kMethodIdUnmuteStream]) == 0) {
        unsigned int streamId = unreg(rpc.id);
        if (streamId != kInvalidId) {
            report<&Listener::onClientUnmuteStreamFailed>(streamId, static_cast<int>(eErrorCodeTimeout));
        }
    }
}

void Client::eventHandlerRpcError(_Event*) {
    if (currentState() == CLOSED) {
        logLine(Logger::kLevelError, "****** UNKNOWN ERROR RESPONSE ON THE CLOSED STATE. ******");
    }
}

void Client::eventHandlerRpcResponse(_Event*) {
    if (currentState() == CLOSED) {
        logLine(Logger::kLevelError, "****** UNKNOWN RESPONSE ON THE CLOSED STATE. ******");
    }
}

// ---- Connection ----

void Client::eventHandlerConnect(_Event* event) {
    const char* host = event->payload.connect.host;
    unsigned short port = event->payload.connect.port;
    logLine(Logger::kLevelInfo, "CONNECTING TO %s:%u...", host, port);
    // From here errors tear the connection down again; eventHandlerError leaves that out while the
    // flag is set.
    mDisconnecting = false;
    report<&Listener::onClientWillConnectTo>(host, port);
    if (mCommandChannel != nullptr) {
        // A live connection stays as it is; only the new request fails.
        logLine(Logger::kLevelError, "CONNECT TO %s:%u FAILED.", host, port);
        report<&Listener::onClientConnectionFailed>(static_cast<int>(eErrorCodeBusy));
        return;
    }
    // This stays the reported error when the port is kRefusedPort, where no channel is even
    // created. The other failures below overwrite it.
    int error = eErrorCodeAccess;
    if (port != kRefusedPort) {
        // At most kHostSize - 1 characters are looked at and copied, which leaves room for the
        // terminator; a longer name is cut.
        size_t length = strnlen(host, kHostSize - 1);
        std::memcpy(mHost, host, length);
        mHost[length] = '\0';
        mPort = port;
        if (takeChannelTls()) {
            logLine(Logger::kLevelInfo, "use the specified client certificate.");
        }
        mCommandChannel = createCommandChannel(mChannelTls.ca.get(), mChannelTls.cert.get(), mChannelTls.key.get(),
                                               mChannelTls.passphrase.get(), mChannelTls.dh.get(),
                                               mVerifyServerCert.load());
        if (mCommandChannel == nullptr) {
            error = eErrorCodeNoMem;
        } else {
            mConnectionSerial.fetch_add(1);
            // The atomics can change at any time, so their values are copied once here, and the
            // channel's open and the capabilities message of this connection both work from that
            // copy.
            mClientCapabilities.features = mCapabilitiesFeatures.load();
            mClientCapabilities.flags = mCapabilitiesFlags.load();
            error = mCommandChannel->open(this, mHost, mPort, 0, 0, &mClientCapabilities, &mClientInformations);
            if (error == eErrorCodeSuccess) {
                logLine(Logger::kLevelInfo, "CMD=%p.", static_cast<void*>(mCommandChannel));
                // Cleared before the dispatch, because eventHandlerConnected sets the flag again
                // when its first messages cannot be sent. Clearing it afterwards would undo that.
                mDisconnectReported = false;
                dispatchNow(kEventConnected, event->payload);
                return;
            }
        }
    }
    logLine(Logger::kLevelError, "CONNECT TO %s:%u FAILED.", host, port);
    setState(CLOSED);
    closeCommandChannel();
    report<&Listener::onClientConnectionFailed>(error);
    mHost[0] = '\0';
    mPort = 0;
}

void Client::eventHandlerConnected(_Event*) {
    logLine(Logger::kLevelInfo, "CONNECTED.");
    setState(LOGGED_OUT);
    // Silence is measured from this moment until the first keep-alive is accepted. Without a fresh
    // start value, the time before the connect would count as silence of the receiver and could
    // end the connection at once.
    mLastServerKeepAliveTime = now();
    // With both flags down, the next keep-alive event sends at once, whatever interval has passed
    // and even before log-in.
    mKeepAliveRequestSent = false;
    mDataKeepAliveSent = false;
    Reset(&mClientKeepAlive);
    Reset(&mServerKeepAlive);

    char buffer[kInformationsBufferSize];
    int error = sendCommand(buffer, ToJsonString(&mClientInformations, buffer, sizeof(buffer)));
    if (error == eErrorCodeSuccess) {
        // The nonce, and the timestamp set below, stay in mClientCapabilities after they are sent,
        // because eventHandlerLogIn feeds that record into the PIN code digest. Changing them
        // during the connection would make the digest disagree with what the receiver was told.
        error = GenerateRandom(reinterpret_cast<unsigned char*>(&mClientCapabilities.nonce),
                               sizeof(mClientCapabilities.nonce));
    }
    if (error == eErrorCodeSuccess) {
        mClientCapabilities.timestamp = static_cast<uint64_t>(TimeSinceEpochMillis());
        error = sendCommand(buffer, ToJsonString(&mClientCapabilities, buffer, kMessageBufferSize));
    }
    if (error != eErrorCodeSuccess) {
        // The connection never came up for the application: its one outcome is the failure.
        logSendFailure(error);
        setState(CLOSED);
        // Marks the end as already reported, so a disconnected event that comes later does not add
        // onClientDisconnected to a connection that was never announced.
        mDisconnectReported = true;
        closeCommandChannel();
        report<&Listener::onClientConnectionFailed>(error);
        mHost[0] = '\0';
        mPort = 0;
        return;
    }
    report<&Listener::onClientConnected>();
}

// The Connect handler has reported the failure of the channel's open; this only logs.
void Client::eventHandlerConnectFailed(_Event* event) {
    logLine(Logger::kLevelError, "CONNECT FAILED. (%d)", event->payload.code);
}

void Client::eventHandlerError(_Event* event) {
    int code = event->payload.code;
    switch (code) {
        case eErrorCodeEof:
            logLine(Logger::kLevelError, "ERROR: EOF.");
            break;
        case eErrorCodeIO:
            logLine(Logger::kLevelError, "ERROR: IO.");
            break;
        case eErrorCodeTimeout:
            logLine(Logger::kLevelError, "ERROR: TIMEOUT.");
            break;
        default:
            logLine(Logger::kLevelError, "ERROR: %d.", code);
            break;
    }
    State state = currentState();
    if (state == LOGGED_OUT || state == LOGGING_IN) {
        // The log-in report knows just three causes and turns any other code into eErrorCodeIO,
        // while teardown() below still passes the original code to onClientError.
        bool named = code == eErrorCodeEof || code == eErrorCodeIO || code == eErrorCodeTimeout;
        int loginError = named ? code : eErrorCodeIO;
        if (state == LOGGING_IN) {
            failPendingLogin(loginError);
        } else {
            report<&Listener::onClientLoginFailed>(loginError);
        }
    }
    // During a requested disconnect the channel's error is an expected side effect:
    // eventHandlerDisconnect closes everything and makes the reports itself.
    if (mDisconnecting) {
        return;
    }
    teardown(code);
}

void Client::eventHandlerDisconnect(_Event* event) {
    logLine(Logger::kLevelInfo, "DISCONNECT.");
    if (currentState() == CLOSED) {
        logLine(Logger::kLevelError, "****** DISCONNECT ON THE CLOSED STATE. ******");
    }
    // Logging out comes first, while the channel is still there to carry the log-out message and
    // before the goodbye. In the CLOSED state the log-out handler returns at once.
    dispatchNow(kEventLogOut, event->payload);
    mDisconnecting = true;
    report<&Listener::onClientWillDisconnect>();
    closeAllStreamsAndChannels();
    // A client that was kicked out sends no goodbye. The channel is tested again because a failed
    // send during the log-out above tears it down and leaves the pointer null.
    if (!mKickedOut && mCommandChannel != nullptr) {
        char buffer[kMessageBufferSize];
        int error = sendCommand(buffer, NotificationIntParamToJsonString(kMethodIdByeBye, 0, buffer, sizeof(buffer)));
        if (error != eErrorCodeSuccess) {
            logSendFailure(error);  // the connection ends anyway
        }
    }
    setState(CLOSED);
    // The closed channel goes at once, so that the next connect can build a new one.
    closeCommandChannel();
    reportDisconnected();
}

void Client::eventHandlerDisconnected(_Event*) {
    logLine(Logger::kLevelInfo, "DISCONNECTED.");
    setState(CLOSED);
    reportDisconnected();
}

// ---- The receiver's announcements ----

void Client::eventHandlerSetCapabilities(_Event* event) {
    if (currentState() == CLOSED) {
        logLine(Logger::kLevelError, "****** SET CAPABILITIES ON THE CLOSED STATE. ******");
        return;
    }
    // Kept for later steps: the log-in digest includes these capabilities, and the log-in result
    // decides by them whether to open the media channel. The options are terminated by hand, since
    // the sender's bytes may fill the whole field.
    mServerCapabilities = event->payload.capabilities.capabilities;
    std::memcpy(mServerOptions, event->payload.capabilities.options, kOptionsSize);
    mServerOptions[kOptionsSize - 1] = '\0';
    // A moderator cannot work without the media channel, so the connection is given up here and
    // the listener is not told of the capabilities.
    if (mClientInformations.appType == kAppTypeModerator &&
        (mServerCapabilities.features & kServerFeatureMediaChannel) == 0) {
        disconnect();
        kickOut(kModeratorKickOutReason);
        return;
    }
    report<&Listener::onClientSetCapabilities>(&mServerCapabilities, static_cast<const char*>(mServerOptions));
}

void Client::eventHandlerUpdateServerInformations(_Event* event) {
    if (currentState() == CLOSED) {
        logLine(Logger::kLevelError, "****** UPDATE SERVER INFORMATIONS ON THE CLOSED STATE. ******");
        return;
    }
    mServerInformations = event->payload.serverInformations;
    report<&Listener::onClientUpdateServerInformations>(&mServerInformations);
}

void Client::eventHandlerSetPinCodeConfig(_Event* event) {
    if (currentState() == CLOSED) {
        logLine(Logger::kLevelError, "****** SET PIN CODE CONFIG ON THE CLOSED STATE. ******");
        return;
    }
    // The local copy lets the report run after mRecordsLock is released, so a callback that needs
    // the lock does not block on it.
    PinCodeConfig config = event->payload.pinCodeConfig;
    {
        std::lock_guard<std::mutex> lock(mRecordsLock);
        mPinCodeConfig = config;
    }
    logLine(Logger::kLevelInfo, "PIN CODE CONFIG: {%d, %d}.", config.pinCodeType, config.pinCodeLen);
    // Stays set until eventHandlerLogIn takes up a log-in.
    mLoginRequested.store(true);
    report<&Listener::onClientSetPinCodeConfig>(&config);
}

// ---- Log-in ----

void Client::eventHandlerLogIn(_Event* event) {
    // A repeated log-in is dropped without a report. This also protects mLogInParams: its nonce
    // and timestamp must remain those that were sent until the result arrives, because the session
    // key is made from them.
    State state = currentState();
    if (state == LOGGING_IN || state == LOGGED_IN) {
        return;
    }
    if (state == CLOSED) {
        report<&Listener::onClientLoginFailed>(static_cast<int>(eErrorCodeNotInitialized));
        return;
    }
    const _LogInPayload& login = event->payload.logIn;
    setState(LOGGING_IN);
    mLoginRequested.store(false);
    std::memset(mAccessToken, 0, sizeof(mAccessToken));
    // A negative length counts as no token, so the copy below moves zero bytes.
    mAccessTokenLength = login.tokenLength > 0 ? login.tokenLength : 0;
    std::memcpy(mAccessToken, login.token, mAccessTokenLength);
    std::memset(mLogInParams.username, 0, sizeof(mLogInParams.username));
    // The field was zeroed and its last byte is never copied to, so the name is always terminated;
    // a longer one is cut.
    std::memcpy(mLogInParams.username, login.userName, strnlen(login.userName, sizeof(mLogInParams.username) - 1));
    std::memset(mLogInParams.pinCode, 0, sizeof(mLogInParams.pinCode));
    mLogInParams.pinCodeLen = kPinCodeSize;
    // The nonces key the digest, the session key and the side channels: without fresh
    // ones there is no log-in.
    int error = GenerateRandom(reinterpret_cast<unsigned char*>(&mLogInParams.nonce), sizeof(mLogInParams.nonce));
    if (error == eErrorCodeSuccess) {
        error = GenerateRandom(reinterpret_cast<unsigned char*>(&mHidNonce), sizeof(mHidNonce));
    }
    if (error == eErrorCodeSuccess) {
        error = GenerateRandom(reinterpret_cast<unsigned char*>(&mMediaNonce), sizeof(mMediaNonce));
    }
    if (error != eErrorCodeSuccess) {
        logLine(Logger::kLevelError, "NO RANDOM NONCE FOR THE LOGIN. (%d)", error);
        failPendingLogin(error);
        return;
    }
    mLogInParams.timestamp = static_cast<uint64_t>(TimeSinceEpochMillis());
    // Our halves of the side-channel nonces travel with the log-in request; the receiver's halves
    // come back in its result.
    mLogInParams.hidNonce = mHidNonce;
    mLogInParams.mediaNonce = mMediaNonce;
    PinCodeConfig pinConfig = pinCodeConfig();
    // Binds the token and user name to this connection and this attempt. The nonce and timestamp
    // given here must be the very ones sent in mLogInParams, so they are set above and not touched
    // again.
    error = CalculatePinCodeDigest(&mClientCapabilities, &mServerCapabilities, &pinConfig, login.userName,
                                       mAccessToken, mAccessTokenLength, mLogInParams.nonce, mLogInParams.timestamp,
                                       mLogInParams.pinCode);
    if (error != eErrorCodeSuccess) {
        failPendingLogin(error);
        return;
    }
    if (mCommandChannel == nullptr) {
        failPendingLogin(eErrorCodeNotInitialized);
        return;
    }
    // Registered before sending, because the message carries the id and the answer can only be
    // matched to a request the channel knows.
    int id = mCommandChannel->regRequest(kMethodIdString[kMethodIdLogIn]);
    // A negative id is itself the error code and is passed on; 0 carries no reason and is reported
    // as eErrorCodeNoResources.
    if (id <= 0) {
        failPendingLogin(id < 0 ? id : static_cast<int>(eErrorCodeNoResources));
        return;
    }
    char buffer[kMessageBufferSize];
    int length = ToJsonString(&mLogInParams, id, buffer, sizeof(buffer));
    if (length < 0) {
        mCommandChannel->unregRequest(id);
        failPendingLogin(length);
        return;
    }
    error = sendCommand(buffer, length);
    if (error != eErrorCodeSuccess) {
        logSendFailure(error);
        // The request is withdrawn first because teardown() deletes the channel. The log-in has
        // been failed by then, so teardown() reports only the error and the disconnect.
        mCommandChannel->unregRequest(id);
        failPendingLogin(error);
        teardown(error);
        return;
    }
    mLogInRequestId = id;
}

void Client::eventHandlerResultOfLogin(_Event* event) {
    // An abandoned log-in's result left the channel before the next "LogIn" was sent: it comes first.
    if (mAbandonedLogInAnswers > 0) {
        --mAbandonedLogInAnswers;
        logLine(Logger::kLevelWarning, "THE RESULT OF AN ABANDONED LOGIN DROPPED.");
        return;
    }
    // The request has been answered, so a later log-out has nothing left to abandon.
    mLogInRequestId = 0;
    State state = currentState();
    if (state != LOGGING_IN) {
        logLine(Logger::kLevelError, "****** THE RESULT OF LOGIN ON THE %s STATE. ******", StateName(state));
        return;
    }
    const ResultOfLogin& result = event->payload.resultOfLogin;
    if (result.result >= 0) {
        // The receiver's values and the session key are stored before any side channel is opened,
        // because those channels are keyed with them.
        mPeerClientId.store(result.clientId);
        mReceiverNonce = result.nonce;
        mReceiverTimestamp = result.timestamp;
        mPeerHidNonce = result.hidNonce;
        mPeerMediaNonce = result.mediaNonce;
        GenerateKey(mReceiverNonce, mReceiverTimestamp, mLogInParams.nonce, mLogInParams.timestamp, mSessionKey);
        int32_t appType = mClientInformations.appType;
        // A side channel that fails to open does not fail the log-in: it is scheduled for another
        // try and the client still becomes LOGGED_IN below.
        if (appType == kAppTypeHid || appType == kAppTypeFastKeepAlive) {
            int error = openHIDChannel();
            if (error != eErrorCodeSuccess) {
                logLine(Logger::kLevelError, "OPEN HID CHANNEL FAILED. (%d)", error);
                // Tried again like a reset channel; senders hear "try again" meanwhile.
                mHidReady.store(false);
                channelOpenFailed(kChannelTypeHid, kInvalidId, now(), error);
            }
        }
        if ((mServerCapabilities.features & kServerFeatureMediaChannel) != 0) {
            int error = openMediaChannel();
            if (error != eErrorCodeSuccess) {
                logLine(Logger::kLevelError, "open media channel failed. (%d)", error);
                mMediaReady.store(false);
                channelOpenFailed(kChannelTypeMedia, kInvalidId, now(), error);
            }
        } else {
            logLine(Logger::kLevelError, "not support media channel. (%d)", static_cast<int>(eErrorCodeNotSupported));
        }
        setState(LOGGED_IN);
        report<&Listener::onClientLoggedIn>();
        if (appType == kAppTypeModerator) {
            refreshModeratorInformations();
        }
        return;
    }
    // A refusal leaves the connection open, so the user can try again. The listener hears of the
    // failure first and then, if the refusal brought one, of the new PIN code configuration.
    setState(LOGGED_OUT);
    report<&Listener::onClientLoginFailed>(static_cast<int>(result.result));
    // A time-out or an answer that could not be read carries no configuration of the
    // receiver's: only a real refusal does.
    bool refusal = result.result != eErrorCodeTimeout && result.result != eErrorCodeInvalid &&
                   result.pinCodeType >= 1 && result.pinCodeType <= 4;
    // Example: a refusal with pinCodeType 0 stops here and the old configuration stays in force,
    // while type 3 replaces it, including the nonce and timestamp that the next log-in's digest
    // will use.
    if (!refusal) {
        return;
    }
    PinCodeConfig config{};
    config.pinCodeType = result.pinCodeType;
    config.pinCodeLen = result.pinCodeLen;
    config.nonce = result.pinCodeNonce;
    config.timestamp = result.pinCodeTimestamp;
    {
        std::lock_guard<std::mutex> lock(mRecordsLock);
        mPinCodeConfig = config;
    }
    logLine(Logger::kLevelInfo, "PIN CODE CONFIG: {%d, %d}.", config.pinCodeType, config.pinCodeLen);
    report<&Listener::onClientSetPinCodeConfig>(&config);
}

void Client::eventHandlerLogOut(_Event*) {
    State state = currentState();
    if (state == CLOSED) {
        return;
    }
    // Already logged out: the caller still gets its confirmation, but nothing is sent.
    if (state == LOGGED_OUT) {
        report<&Listener::onClientLoggedOut>();
        return;
    }
    // Must run before failPendingLogin(), which moves the state out of LOGGING_IN. A late result
    // is then recognised as abandoned instead of being taken for that of the next log-in.
    if (state == LOGGING_IN) {
        abandonLogIn();
    }
    failPendingLogin(eErrorCodeInterrupted);
    closeAllStreamsAndChannels();
    setState(LOGGED_OUT);
    if (!mKickedOut && mCommandChannel != nullptr) {
        LogOutParams params{};
        params.timestamp = static_cast<uint64_t>(TimeSinceEpochMillis());
        char buffer[kMessageBufferSize];
        int error = sendCommand(buffer, ToJsonString(&params, buffer, sizeof(buffer)));
        if (error != eErrorCodeSuccess) {
            logSendFailure(error);
            // The connection is lost, so the listener hears of the error and the disconnect in
            // place of onClientLoggedOut.
            teardown(error);
            return;
        }
    }
    logLine(Logger::kLevelInfo, "LOGGED OUT.");
    report<&Listener::onClientLoggedOut>();
}

// ---- Keep-alive and silence ----

void Client::eventHandlerReqKeepAlive(_Event*) {
    // Nothing to keep alive before connect and after a connection ended.
    if (mCommandChannel == nullptr || currentState() == CLOSED || mKickedOut) {
        return;
    }
    uint32_t time = now();
    bool loggedIn = currentState() == LOGGED_IN;
    uint32_t interval = IsFastAppType(mClientInformations.appType) ? kFastKeepAliveIntervalMs : kKeepAliveIntervalMs;
    // The first request after a connect goes out in any state; repeats need a log-in. The unsigned
    // subtraction stays right when the 32-bit clock wraps: a last time of 4294967000 and a present
    // time of 704 give 1000 ms.
    bool requestDue = !mKeepAliveRequestSent || (loggedIn && time - mLastKeepAliveRequestTime >= interval);
    bool dataDue = !mDataKeepAliveSent || (loggedIn && time - mLastDataKeepAliveTime >= kDataKeepAliveIntervalMs);
    if (requestDue) {
        // Returns the receiver's latest sync value to it as the acknowledgement, next to our own
        // new time.
        mClientKeepAlive.ack = mServerKeepAlive.sync;
        mClientKeepAlive.sync = static_cast<uint64_t>(TimeSinceEpochMillis());
        mLastKeepAliveRequestTime = time;
        mKeepAliveRequestSent = true;
        logLine(Logger::kLevelVerbose, "REQ KEEP ALIVE. LRKAT=%u, LKAT=%u", mLastKeepAliveRequestTime,
                mLastServerKeepAliveTime);
        char buffer[kMessageBufferSize];
        int error = sendCommand(buffer, ToJsonString(&mClientKeepAlive, buffer, sizeof(buffer)));
        if (error != eErrorCodeSuccess) {
            logSendFailure(error);
            teardown(error);
            return;
        }
    }
    // The side channels have their own timer and repeat the sync and ack of the latest request
    // instead of making new ones.
    if (dataDue) {
        mLastDataKeepAliveTime = time;
        mDataKeepAliveSent = true;
        {
            // The lock covers both the test and the call, so the channel cannot be taken away in
            // between by code that holds the same lock.
            std::lock_guard<std::mutex> lock(mHidLock);
            if (mHidChannel != nullptr) {
                mHidChannel->sendKeepAlive(mClientKeepAlive.sync, mClientKeepAlive.ack);
            }
        }
        mStreamManager->sendKeepAlive(mClientKeepAlive.sync, mClientKeepAlive.ack);
    }
}

void Client::eventHandlerKeepAlive(_Event* event) {
    // Keep-alives before log-in do not count, so until then silence runs on from the connect and a
    // client that never logs in reaches the logged-out limit.
    if (currentState() != LOGGED_IN) {
        return;
    }
    mLastServerKeepAliveTime = now();
    mServerKeepAlive = event->payload.keepAlive;
    logLine(Logger::kLevelVerbose, "KEEP ALIVE. LRKAT=%u, LKAT=%u", mLastKeepAliveRequestTime,
            mLastServerKeepAliveTime);
}

void Client::eventHandlerReadTimeout(_Event*) {
    logLine(Logger::kLevelVerbose, "READ TIMEOUT. LRKAT=%u, LKAT=%u", mLastKeepAliveRequestTime,
            mLastServerKeepAliveTime);
    // Unsigned arithmetic again, so the clock may wrap between the two times.
    uint32_t dt = now() - mLastServerKeepAliveTime;
    State state = currentState();
    switch (state) {
        case LOGGED_IN: {
            uint32_t limit = IsFastAppType(mClientInformations.appType) ? kFastSilenceLimitMs : kSilenceLimitMs;
            // One read time-out is harmless in itself; the connection ends only when the silence
            // has reached the limit, and a dt equal to the limit already counts.
            if (dt < limit) {
                return;
            }
            logLine(Logger::kLevelWarning, "TIMEOUT(STATE=LOGGED-IN) - dt=%u", dt);
            break;
        }
        case LOGGED_OUT:
        case LOGGING_IN:
            if (dt < kLoggedOutSilenceLimitMs) {
                return;
            }
            logLine(Logger::kLevelWarning, "TIMEOUT(STATE=LOGGED-OUT) - dt=%u", dt);
            // A log-in under way is failed here with the time-out, and teardown() then finds none
            // pending. Without one, the listener still gets a log-in failure, as in
            // eventHandlerError.
            if (state == LOGGING_IN) {
                failPendingLogin(eErrorCodeTimeout);
            } else {
                report<&Listener::onClientLoginFailed>(static_cast<int>(eErrorCodeTimeout));
            }
            break;
        case CLOSED:
            logLine(Logger::kLevelWarning, "TIMEOUT(STATE=%d) - dt=%u", static_cast<int>(state), dt);
            break;
    }
    // With no channel there is no connection to take down, so only the state is corrected and the
    // listener gets no error or disconnect.
    if (mCommandChannel == nullptr) {
        setState(CLOSED);
        return;
    }
    teardown(eErrorCodeTimeout);
}

}  // namespace TSL
