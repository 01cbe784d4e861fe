// KF's commands: connect, log-in, the screen stream's controls, the remote-view and conference streams, disconnect.
#include "KF.h"

#include <cstdio>
#include <cstring>

// The texts of one command: the signature its "L%d:%s" lines name, its first failure line
// ("... UID=%s, UCID=%u[, SID=%u], ERR=%d") and its second ("L%d:%s: CLIENT (%s, %u) ...
// (%d)", none for the stream commands).
struct KF::CommandText {
    // Printed through the %s of the "L%d:%s" lines, both by findClientHeld() when the lookup fails
    // and by runCommand() in its second failure line.
    const char* signature;
    // A printf format filled with the uid, the ucid, the sid if failureHasSid is set, and the
    // error, in that order.
    const char* failure;
    // May be null, in which case runCommand() skips the line. Otherwise its arguments are the line
    // number, the signature, the uid, the ucid and the error.
    const char* second;
    // Must agree with the failure text, because it decides how many arguments are passed. A text
    // with "SID=%u" needs true, as in kPlay; one without needs false, as in kLogIn. A mismatch
    // would shift the variable arguments, which is undefined behaviour.
    bool failureHasSid;
};

namespace {

// A second marker for "no stream" besides 0; runCommand() refuses both after a lookup by type.
constexpr unsigned int kNoStream = 0xFFFFFFFFu;
constexpr int kMaxConnected = 3;  // a fourth connected receiver refuses the next connect
constexpr int kVcWidth = 1920;
constexpr int kVcHeight = 1080;
// The remote view is opened with kAudioCodecNone, yet openStream() still takes a full set of audio
// parameters, so these fixed values fill them. The conference streams use mVcSampleRate and
// mVcFramesPerChunk instead.
constexpr int kRemoteViewSampleRate = 44100;
constexpr int kRemoteViewFramesPerChunk = 512;
constexpr int kMonoChannels = 1;
constexpr int kBitsPerChannel = 16;

using Text = KF::CommandText;

const Text kLogIn{"void KF::logIn(const char*, const char*, const char*)", "LOG IN FAILED. UID=%s, UCID=%u, ERR=%d",
                  "L%d:%s: CLIENT (%s, %u) LOG IN FAILED. (%d)", false};
const Text kLogOut{"void KF::logOut(const char*)", "LOG OUT FAILED. UID=%s, UCID=%u, ERR=%d",
                   "L%d:%s: CLIENT (%s, %u) LOG OUT FAILED. (%d)", false};
const Text kPlay{"void KF::play(const char*, int32_t)", "PLAY FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                 "L%d:%s: CLIENT (%s, %u) PLAY FAILED. (%d)", true};
const Text kStop{"void KF::stop(const char*)", "STOP FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                 "L%d:%s: CLIENT (%s, %u) STOP FAILED. (%d)", true};
const Text kPause{"void KF::pause(const char*)", "PAUSE FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                  "L%d:%s: CLIENT (%s, %u) PAUSE FAILED. (%d)", true};
const Text kResume{"void KF::resume(const char*, int32_t)", "RESUME FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                   "L%d:%s: CLIENT (%s, %u) RESUME FAILED. (%d)", true};
const Text kMute{"void KF::mute(const char*)", "MUTE FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                 "L%d:%s: CLIENT (%s, %u) MUTE FAILED. (%d)", true};
const Text kUnmute{"void KF::unmute(const char*)", "UNMUTE FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                   "L%d:%s: CLIENT (%s, %u) UNMUTE FAILED. (%d)", true};
const Text kFullScreen{"void KF::fullScreen(const char*)", "FULL SCREEN FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                       "L%d:%s: CLIENT (%s, %u) FULL SCREEN FAILED. (%d)", true};
const Text kAutoLayout{"void KF::autoLayout(const char*)", "AUTO LAYOUT FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                       "L%d:%s: CLIENT (%s, %u) AUTO LAYOUT FAILED. (%d)", true};
// With no second text, a failed call leaves one line, and the signature shows up solely when the
// client lookup fails.
const Text kKeyFrame{"int32_t KF::reqKeyFrame(const char*)",
                     "REQUEST KEY FRAME FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
const Text kForward{"int32_t KF::forwardMessage(const char*, const char*)",
                    "FORWARDMESSAGE FAILED. UID=%s, UCID=%u, ERR=%d",
                    "L%d:%s: CLIENT (%s, %u) FORWARDMESSAGE FAILED. (%d)", false};
const Text kDisconnect{"void KF::disconnect(const char*)", "DISCONNECT FAILED. UID=%s, UCID=%u, ERR=%d",
                       "L%d:%s: CLIENT (%s, %u) DISCONNECT FAILED. (%d)", false};
const Text kOpenRemoteView{"int32_t KF::openRemoteViewStream(const char*, const char*, int32_t, int32_t)",
                           "OPEN REMOTE VIEW STREAM FAILED. UID=%s, UCID=%u, ERR=%d", nullptr, false};
const Text kCloseRemoteView{"int32_t KF::closeRemoteViewStream(const char*)",
                            "CLOSE REMOTE VIEW STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
const Text kStartRemoteView{"int32_t KF::startRemoteViewStream(const char*, void*)",
                            "START REMOTE VIEW STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
const Text kStopRemoteView{"int32_t KF::stopRemoteViewStream(const char*)",
                           "STOP REMOTE VIEW STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
// The failure text is identical to that of kOpenUac, so the line by itself does not tell which of
// the two opens failed. The same holds for the close, start and stop pairs below.
const Text kOpenSpeaker{"int32_t KF::openOutputSpeakerStream(const char*, const char*)",
                        "OPEN UAC STREAM FAILED. UID=%s, UCID=%u, ERR=%d", nullptr, false};
const Text kOpenUac{"int32_t KF::openInputUACStream(const char*, const char*)",
                    "OPEN UAC STREAM FAILED. UID=%s, UCID=%u, ERR=%d", nullptr, false};
const Text kCloseUac{"int32_t KF::closeUACStream(const char*)",
                     "CLOSE UAC STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
const Text kCloseSpeaker{"int32_t KF::closeSpeakerStream(const char*)",
                         "CLOSE UAC STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
const Text kStartUac{"int32_t KF::startUACStream(const char*)",
                     "START UAC STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
const Text kStartSpeaker{"int32_t KF::startSpeakerStream(const char*)",
                         "START UAC STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
const Text kStopUac{"int32_t KF::stopUACStream(const char*)", "STOP UAC STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                    nullptr, true};
const Text kStopSpeaker{"int32_t KF::stopSpeakerStream(const char*)",
                        "STOP UAC STREAM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", nullptr, true};
constexpr const char* kConnectSignature = "void KF::connect(const char*)";

// The null test has to come first, since the second operand reads the first character.
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Turns the caller's plain integer into a layout position. Anything outside First to Last becomes
// First, so a value one past Last gives First, not Last.
TSL::_StreamLayoutPosition Position(int position)
{
    if (position < TSL::kStreamLayoutPositionFirst || position > TSL::kStreamLayoutPositionLast) {
        return TSL::kStreamLayoutPositionFirst;
    }
    // The cast comes after the range check, so no value outside the known positions reaches the
    // client.
    return static_cast<TSL::_StreamLayoutPosition>(position);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The common pattern

int KF::findClientHeld(const char* uid, int line, const char* signature, Target* out)
{
    // The lookup takes two steps, uid to ucid in mUids and then ucid to client in mClients. The
    // caller must hold mRegistryMutex for the lookup and for as long as it uses the client
    // pointer. A null uid must be turned away earlier, because the map's keys are strings.
    auto id = mUids.find(uid);
    if (id == mUids.end()) {
        logLine(4, "L%d:%s: CLIENT (UID=%s) IS NOT EXIST.", line, signature, uid);
        return TSL::eErrorCodeNotExist;
    }
    // A uid can be listed while its client is not; this case gets its own line, which includes the
    // ucid. On either miss, out is left untouched.
    auto client = mClients.find(id->second);
    if (client == mClients.end()) {
        logLine(4, "L%d:%s: CLIENT (UID=%s, UCID=%u) IS NOT EXIST.", line, signature, uid, id->second);
        return TSL::eErrorCodeNotExist;
    }
    out->client = client->second;
    out->ucid = client->first;
    // The uid is stored in the target because runCommand() and conferenceControl() still read it
    // after they have released the client.
    out->uid = client->second->uid();
    return 0;
}

// Scans the recorded streams and returns the first sid whose type matches, in the container's own
// order. The result 0 means none was found, so 0 cannot serve as the id of a typed stream. The
// caller holds the registry mutex.
unsigned int KF::firstStreamOfTypeHeld(TSL::_StreamType type)
{
    for (const auto& [sid, recorded] : mStreamTypes) {
        if (recorded == type) {
            return sid;
        }
    }
    return 0;
}

// Must be called with mRegistryMutex released: the application's callback may call another
// command, and that command locks the same non-recursive mutex. The state is set to standby before
// the callback runs.
void KF::reportSessionLost(const std::string& uid)
{
    setDeviceState(uid, TSL::kDeviceStateStandby);
    if (m_fnOnClientDisconnected) {
        m_fnOnClientDisconnected(uid.c_str());
    }
}

// Common path of the client commands: find the client, settle the sid, write the api line, make
// the call, and log a failure. With kStreamTypeNone the given sid is passed through as it is; with
// any other type it is replaced by the sid found for that type. The uid must not be null, which
// each caller checks first.
int KF::runCommand(const char* uid, const CommandText& text, int line, TSL::_StreamType streamType, unsigned int sid,
                   const std::function<void(const Target&, unsigned int sid)>& api,
                   const std::function<int(TSL::Client*, unsigned int sid)>& call)
{
    // Carries the uid out of the locked block when the session is given up, so that the report can
    // happen after the mutex is released. Empty means there is nothing to report.
    std::string lost;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        Target target;
        result = findClientHeld(uid, line, text.signature, &target);
        if (result != 0) {
            return result;
        }
        // Typed commands name a kind of stream instead of an id. For closeUACStream(), for
        // example, the sid passed in is 0 and is overwritten here with the recorded conference
        // input stream.
        if (streamType != TSL::kStreamTypeNone) {
            sid = firstStreamOfTypeHeld(streamType);
            // A stream type with nothing recorded ends the command before the client is called,
            // and without a log line.
            if (sid == 0 || sid == kNoStream) {
                return TSL::eErrorCodeNotExist;
            }
        }
        // The api line is written before the call, so it appears even if the call then fails.
        // reqKeyFrame() passes null here and so gets no such line.
        if (api) {
            api(target, sid);
        }
        // The call runs with mRegistryMutex held, which keeps other commands from releasing this
        // client meanwhile. Code that the call runs on this same thread must therefore not lock
        // the registry again.
        result = call(target.client, sid);
        if (result == 0) {
            return 0;
        }
        // The two branches differ just in the sid argument, so that the arguments match the
        // placeholders of the chosen text.
        if (text.failureHasSid) {
            logLine(4, text.failure, target.uid.c_str(), target.ucid, sid, result);
        } else {
            logLine(4, text.failure, target.uid.c_str(), target.ucid, result);
        }
        // A refusal (bad arguments, a stream the client does not know) leaves the session as
        // it is; only a client whose session is gone is given up.
        if (result == TSL::eErrorCodeNotInitialized) {
            // From here on the client pointer must not be used; the lines below read just the uid
            // and ucid held in the target.
            releaseClient(target.client);
            lost = target.uid;
        }
        // This line prints the uid as the caller passed it, while the first failure line prints
        // the one the client reported.
        if (text.second != nullptr) {
            logLine(4, text.second, line, text.signature, uid, target.ucid, result);
        }
    }
    // Runs after the block above has released the mutex, because reportSessionLost() calls into
    // the application.
    if (!lost.empty()) {
        reportSessionLost(lost);
    }
    // The caller still receives the original error, even when the session has just been given up
    // and reported.
    return result;
}

// ---------------------------------------------------------------------------------------------
// Connection

int KF::connect(const char* uid)
{
    // The uid is used as a map key and in log lines below, so null is refused before anything
    // else, without a callback.
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // The outcome is kept in these two variables and reported below, after the registry mutex is
    // released, so that the application may call KF again from its callback.
    int failure = 0;
    bool maximum = false;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        // The comparison is "greater than": with 3 receivers connected, 3 > 3 is false and the
        // connect goes on; with 4, 4 > 3 is true and it is refused.
        if (mConnectedList.size() > static_cast<size_t>(kMaxConnected)) {
            logLine(4, "ONE TO MANY MAXIMUM ERROR.");
            maximum = true;
        } else if (mUids.count(uid) != 0) {
            logLine(4, "L%d:%s: CLIENT (UID=%s) IS EXIST.", __LINE__, kConnectSignature, uid);
            // A uid that already has a client returns at once and triggers no failure callback, so
            // an existing session is not reported as a failed connection.
            return TSL::eErrorCodeExist;
        } else if (auto device = mDevices.find(uid); device == mDevices.end()) {
            logLine(4, "L%d:%s: DEVICE (UID=%s) IS NOT EXIST.", __LINE__, kConnectSignature, uid);
            // Discovery must have recorded the device first, since its address and port come from
            // there. Unlike the duplicate case, this one goes on to the failure callback.
            failure = TSL::eErrorCodeNotExist;
        } else {
            // The registry's part of the record, not discovery's.
            const TSL::DeviceManager::_DeviceDesc& desc = device->second;
            // Address and port are taken into locals before the client is created, so the lines
            // that follow do not depend on the device record.
            const std::string address = desc.ip;
            const unsigned short port = desc.port;
            TSL::Client* client = createClient(uid);
            // There is no client to ask for a ucid at this point, so the line shows 0 in its
            // place, and there is nothing to release.
            if (client == nullptr) {
                logLine(4, "L%d:%s: CLIENT (%s, %u) CONNECT TO %s:%u FAILED. (%d)", __LINE__, kConnectSignature, uid,
                        0u, address.c_str(), port, TSL::eErrorCodeNoMem);
                failure = TSL::eErrorCodeNoMem;
            } else {
                const std::string clientUid = client->uid();
                // Read now because the last failure line prints the ucid after releaseClient(),
                // when the client may no longer be asked.
                const uint32_t ucid = client->userClientId();
                apiLine("TSL::Client::connect() %s %s:%u", clientUid.c_str(), address.c_str(), port);
                failure = client->connect(address.c_str(), port);
                if (failure != 0) {
                    logLine(4, "CONNECT TO %s:%u FAILED. UID=%s, UCID=%u, ERR=%d", address.c_str(), port,
                            clientUid.c_str(), ucid, failure);
                    // A client whose connect was refused is given up at once; otherwise a retry
                    // with the same uid could be turned away above as already existing.
                    releaseClient(client);
                    logLine(4, "L%d:%s: CLIENT (%s, %u) CONNECT TO %s:%u FAILED. (%d)", __LINE__, kConnectSignature,
                            uid, ucid, address.c_str(), port, TSL::eErrorCodeNoMem);
                }
            }
        }
    }
    // The limit has its own callback and returns Busy; it does not also trigger the
    // connection-failed callback, because failure is still 0.
    if (maximum) {
        if (m_fnOnOne2ManyMaximumError) {
            m_fnOnOne2ManyMaximumError(uid);
        }
        return TSL::eErrorCodeBusy;
    }
    // A refused connect is reported like a failed one, so the application's retries see it.
    if (failure != 0 && m_fnOnClientConnectionFailed) {
        // Reached with failure set for an unknown device, a client that could not be created, or a
        // refused connect. The code passed on is the same one that is returned.
        m_fnOnClientConnectionFailed(uid, failure);
    }
    return failure;
}

int KF::logIn(const char* uid, const char* name, const char* token)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    {
        // The lock protects mUids while it is printed. Its scope has to end before runCommand(),
        // which locks the same mutex again and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        for (const auto& [id, ucid] : mUids) {
            std::printf("%s %u\n", id.c_str(), ucid);
        }
        // Pushes the listing out before the log-in starts, so it is visible even if stdout is
        // buffered.
        std::fflush(stdout);
    }
    // A null token and an empty one are treated alike: both log in without a token.
    const bool withToken = !Empty(token);
    return runCommand(
        uid, kLogIn, __LINE__, TSL::kStreamTypeNone, 0,
        [this, withToken](const Target& t, unsigned int) {
            // With a token, the api line is left out altogether, not merely shortened.
            if (!withToken) {
                apiLine("TSL::Client::logIn() %s", t.uid.c_str());
            }
        },
        [name, token, withToken](TSL::Client* c, unsigned int) {
            // The token goes to the client as bytes and is never logged.
            if (!withToken) {
                // No token is expressed as a null pointer with length 0, so an empty string does
                // not reach the client as a token.
                return c->logIn(name, nullptr, 0);
            }
            // The length leaves out the terminating zero: "abc" is passed with length 3. The
            // lambda holds the raw name and token pointers, which is enough because runCommand()
            // calls it before returning.
            return c->logIn(name, reinterpret_cast<const unsigned char*>(token), static_cast<int>(std::strlen(token)));
        });
}

int KF::logOut(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // A successful log-out does not release the client in runCommand(); the release there happens
    // solely when the call reports NotInitialized.
    return runCommand(
        uid, kLogOut, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int) { apiLine("TSL::Client::logOut() %s", t.uid.c_str()); },
        [](TSL::Client* c, unsigned int) { return c->logOut(); });
}

int KF::disconnect(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // Media stops using the stream at once; senders stop queueing for the read lock first.
    mSending = false;
    // The write lock waits until current readers, such as reqKeyFrame(), are done with the stream,
    // and is released before runCommand() takes the registry mutex, so the two locks are not
    // nested here.
    mCurrentStreamLock.lockWrite();
    // Cleared before the uid is looked up, so the pointer is gone even if the command then ends
    // with NotExist. Afterwards reqKeyFrame() finds no stream and returns NotExist.
    mCurrentStream = nullptr;
    mCurrentStreamLock.unlockWrite();
    return runCommand(
        uid, kDisconnect, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int) { apiLine("TSL::Client::disconnect() %s", t.uid.c_str()); },
        [](TSL::Client* c, unsigned int) { return c->disconnect(); });
}

// ---------------------------------------------------------------------------------------------
// The screen stream (stream id 0 names it)

int KF::play(const char* uid, int position)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // Settled before the command starts, so the api line and the call show the same position. An
    // unknown number is not an error; it plays at the first position.
    const TSL::_StreamLayoutPosition at = Position(position);
    return runCommand(
        uid, kPlay, __LINE__, TSL::kStreamTypeNone, 0,
        [this, at](const Target& t, unsigned int sid) {
            apiLine("TSL::Client::startStream() %s %u %d", t.uid.c_str(), sid, static_cast<int>(at));
        },
        [at](TSL::Client* c, unsigned int sid) { return c->startStream(sid, at); });
}

int KF::stop(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // Unlike the other screen controls, which pass 0, stopping needs the actual id of the current
    // stream. It is read before runCommand() locks the registry.
    const unsigned int sid = currentStreamId();
    // With nothing playing, the request already counts as fulfilled: it returns 0, leaves a line,
    // and does not look up the uid. A repeated stop is therefore not an error.
    if (sid == 0) {
        logLine(4, "STOP: NO CURRENT STREAM. UID=%s", uid);
        return 0;
    }
    return runCommand(
        uid, kStop, __LINE__, TSL::kStreamTypeNone, sid,
        [this](const Target& t, unsigned int s) { apiLine("TSL::Client::stopStream() %s %u", t.uid.c_str(), s); },
        [](TSL::Client* c, unsigned int s) { return c->stopStream(s); });
}

int KF::pause(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // The type None makes runCommand() hand the 0 to the client unchanged instead of searching
    // mStreamTypes for a stream.
    return runCommand(
        uid, kPause, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int s) { apiLine("TSL::Client::pauseStream() %s %u", t.uid.c_str(), s); },
        [](TSL::Client* c, unsigned int s) { return c->pauseStream(s); });
}

int KF::resume(const char* uid, int position)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // An out-of-range position resumes at the first one, as in play(). The api line of this
    // command does not show the position.
    const TSL::_StreamLayoutPosition at = Position(position);
    return runCommand(
        uid, kResume, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int s) { apiLine("TSL::Client::resumeStream() %s %u", t.uid.c_str(), s); },
        [at](TSL::Client* c, unsigned int s) { return c->resumeStream(s, at); });
}

int KF::mute(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // Mutes the screen stream through id 0; the conference streams are muted by
    // conferenceControl(), which works with their own ids.
    return runCommand(
        uid, kMute, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int s) { apiLine("TSL::Client::mute() %s %u", t.uid.c_str(), s); },
        [](TSL::Client* c, unsigned int s) { return c->mute(s); });
}

int KF::unmute(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    return runCommand(
        uid, kUnmute, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int s) { apiLine("TSL::Client::unmute() %s %u", t.uid.c_str(), s); },
        [](TSL::Client* c, unsigned int s) { return c->unmute(s); });
}

int KF::fullScreen(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // Neither this command nor autoLayout() stores the chosen mode here; the request just goes to
    // the client, and its result is returned.
    return runCommand(
        uid, kFullScreen, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int s) { apiLine("TSL::Client::fullScreen() %s %u", t.uid.c_str(), s); },
        [](TSL::Client* c, unsigned int s) { return c->fullScreen(s); });
}

int KF::autoLayout(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    return runCommand(
        uid, kAutoLayout, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int s) { apiLine("TSL::Client::autoLayout() %s %u", t.uid.c_str(), s); },
        [](TSL::Client* c, unsigned int s) { return c->autoLayout(s); });
}

int32_t KF::reqKeyFrame(const char* uid)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    // The client asks by the receiver's number of the stream, which only the current stream knows.
    mCurrentStreamLock.lockRead();
    // The number is read under the read lock, because disconnect() may clear the pointer at any
    // moment. Just the number is kept, so the stream itself is no longer needed once the lock is
    // released.
    const unsigned int peer = mCurrentStream != nullptr ? mCurrentStream->peerStreamId() : 0;
    mCurrentStreamLock.unlockRead();
    // 0 covers both the absence of a current stream and a stream without a receiver's number yet.
    // Both end here without a log line and before the uid is looked up.
    if (peer == 0) {
        return TSL::eErrorCodeNotExist;
    }
    // The receiver's number travels as the sid argument, so the "SID=%u" in this command's failure
    // line shows the peer number.
    return runCommand(uid, kKeyFrame, __LINE__, TSL::kStreamTypeNone, peer, nullptr,
                      [](TSL::Client* c, unsigned int s) { return c->reqKeyFrame(s); });
}

int32_t KF::forwardMessage(const char* uid, const char* message)
{
    if (uid == nullptr) {
        return TSL::eErrorCodeInvalid;
    }
    return runCommand(
        uid, kForward, __LINE__, TSL::kStreamTypeNone, 0,
        [this, message](const Target& t, unsigned int) {
            // A null message is replaced by an empty text for the log alone, since %s must not be
            // given null; the client still receives the original pointer. The message itself
            // appears in the api line.
            apiLine("TSL::Client::forwardMessage() %s %s", t.uid.c_str(), message != nullptr ? message : "");
        },
        [message](TSL::Client* c, unsigned int) { return c->forwardMessage(message); });
}

// ---------------------------------------------------------------------------------------------
// Remote-view and conference streams

int32_t KF::openRemoteViewStream(const char* uid, const char* name, int width, int height)
{
    // Size matters here because this stream carries video: a width or height of 0 or less is
    // refused before the client is looked up.
    if (Empty(uid) || Empty(name) || width <= 0 || height <= 0) {
        return TSL::eErrorCodeInvalid;
    }
    return runCommand(
        uid, kOpenRemoteView, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int) { apiLine("TSL::Client::openStream() %s %d", t.uid.c_str(), 2); },
        [this, name, width, height](TSL::Client* c, unsigned int) {
            // KF passes itself for both handler arguments, so it must outlive the stream. No id is
            // handed back to the caller; the start, stop and close commands find the stream later
            // by the type given here.
            return c->openStream(TSL::kStreamTypeRemoteViewInput, name, width, height, TSL::kVideoCodecH264,
                                 kRemoteViewSampleRate, kMonoChannels, kBitsPerChannel, kRemoteViewFramesPerChunk,
                                 TSL::kAudioCodecNone, TSL::kStreamLayoutPositionFirst, this, this);
        });
}

int32_t KF::openInputUACStream(const char* uid, const char* name)
{
    // The name must not be empty, although the stream is opened under the fixed name "VC" whatever
    // the caller passes.
    if (Empty(uid) || Empty(name)) {
        return TSL::eErrorCodeInvalid;
    }
    return runCommand(
        uid, kOpenUac, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int) { apiLine("TSL::Client::openStream() %s %d", t.uid.c_str(), 2); },
        [this](TSL::Client* c, unsigned int) {
            // Size and codec are fixed, while the sample rate and chunk size come from members.
            // Those are read at this moment, so a later change does not alter the parameters
            // already passed for this stream.
            return c->openStream(TSL::kStreamTypeVideoConferenceInput, "VC", kVcWidth, kVcHeight,
                                 TSL::kVideoCodecH264, static_cast<int>(mVcSampleRate), kMonoChannels,
                                 kBitsPerChannel, static_cast<int>(mVcFramesPerChunk), TSL::kAudioCodecPCM16,
                                 TSL::kStreamLayoutPositionFirst, this, this);
        });
}

int32_t KF::openOutputSpeakerStream(const char* uid, const char* name)
{
    if (Empty(uid) || Empty(name)) {
        return TSL::eErrorCodeInvalid;
    }
    return runCommand(
        uid, kOpenSpeaker, __LINE__, TSL::kStreamTypeNone, 0,
        [this](const Target& t, unsigned int) { apiLine("TSL::Client::openStream() %s %d", t.uid.c_str(), 2); },
        [this](TSL::Client* c, unsigned int) {
            // The speaker stream has sound and no picture, hence the size 0 by 0 and no video
            // codec. It takes its audio format from the same members as the conference input, so
            // both directions use one rate and chunk size.
            return c->openStream(TSL::kStreamTypeSpeakerOutput, "Speaker", 0, 0, TSL::kVideoCodecNone,
                                 static_cast<int>(mVcSampleRate), kMonoChannels, kBitsPerChannel,
                                 static_cast<int>(mVcFramesPerChunk), TSL::kAudioCodecPCM16,
                                 TSL::kStreamLayoutPositionFirst, this, this);
        });
}

namespace {

// Selects the client call inside KF_STREAM_COMMAND. The values are compile-time constants, so the
// second lambda there needs no capture.
enum class StreamAction { Close, Start, Stop };

}  // namespace

// Each use defines one KF method that finds its stream by type and closes, starts or stops it. The
// __LINE__ in it is that of the use, so the log tells the methods apart. Stop writes no api line,
// and Start uses the first layout position, shown as a literal 1 in the line. The Stop case leaves
// the switch and returns after it, so that every path has a return value.
#define KF_STREAM_COMMAND(function, text, type, action)                                                        \
    int32_t KF::function(const char* uid)                                                                      \
    {                                                                                                          \
        if (Empty(uid)) {                                                                                      \
            return TSL::eErrorCodeInvalid;                                                                     \
        }                                                                                                      \
        return runCommand(                                                                                     \
            uid, text, __LINE__, type, 0,                                                                      \
            [this](const Target& t, unsigned int sid) {                                                        \
                if (action == StreamAction::Close) {                                                           \
                    apiLine("TSL::Client::closeStream() %s %u", t.uid.c_str(), sid);                           \
                } else if (action == StreamAction::Start) {                                                    \
                    apiLine("TSL::Client::startStream() %s %u %d", t.uid.c_str(), sid, 1);                     \
                }                                                                                              \
            },                                                                                                 \
            [](TSL::Client* c, unsigned int sid) {                                                             \
                switch (action) {                                                                              \
                case StreamAction::Close:                                                                      \
                    return c->closeStream(sid);                                                                \
                case StreamAction::Start:                                                                      \
                    return c->startStream(sid, TSL::kStreamLayoutPositionFirst);                               \
                case StreamAction::Stop:                                                                       \
                    break;                                                                                     \
                }                                                                                              \
                return c->stopStream(sid);                                                                     \
            });                                                                                                \
    }

// Text, type and action in a row have to belong together: the text names the method in the log,
// while the type decides which stream is touched. Without a recorded stream of that type the
// method returns NotExist.
KF_STREAM_COMMAND(closeRemoteViewStream, kCloseRemoteView, TSL::kStreamTypeRemoteViewInput, StreamAction::Close)
KF_STREAM_COMMAND(stopRemoteViewStream, kStopRemoteView, TSL::kStreamTypeRemoteViewInput, StreamAction::Stop)
KF_STREAM_COMMAND(closeUACStream, kCloseUac, TSL::kStreamTypeVideoConferenceInput, StreamAction::Close)
KF_STREAM_COMMAND(closeSpeakerStream, kCloseSpeaker, TSL::kStreamTypeSpeakerOutput, StreamAction::Close)
KF_STREAM_COMMAND(startUACStream, kStartUac, TSL::kStreamTypeVideoConferenceInput, StreamAction::Start)
KF_STREAM_COMMAND(startSpeakerStream, kStartSpeaker, TSL::kStreamTypeSpeakerOutput, StreamAction::Start)
KF_STREAM_COMMAND(stopUACStream, kStopUac, TSL::kStreamTypeVideoConferenceInput, StreamAction::Stop)
KF_STREAM_COMMAND(stopSpeakerStream, kStopSpeaker, TSL::kStreamTypeSpeakerOutput, StreamAction::Stop)

#undef KF_STREAM_COMMAND

int32_t KF::startRemoteViewStream(const char* uid, void*)
{
    if (Empty(uid)) {
        return TSL::eErrorCodeInvalid;
    }
    // Written out by hand because of its extra pointer parameter, which the macro's signature
    // lacks and which is not used. Otherwise it behaves like the macro's Start.
    return runCommand(
        uid, kStartRemoteView, __LINE__, TSL::kStreamTypeRemoteViewInput, 0,
        [this](const Target& t, unsigned int sid) {
            apiLine("TSL::Client::startStream() %s %u %d", t.uid.c_str(), sid, 1);
        },
        [](TSL::Client* c, unsigned int sid) { return c->startStream(sid, TSL::kStreamLayoutPositionFirst); });
}

// ---------------------------------------------------------------------------------------------
// Conference controls: mute and volume of the VC and speaker streams

int KF::conferenceControl(const char* uid, bool speaker, int line, const char* signature, const char* emptyLine,
                          const char* apiFormat, const char* failure, const char* second,
                          const std::function<int(TSL::Client*, unsigned int sid)>& call)
{
    if (Empty(uid)) {
        return TSL::eErrorCodeInvalid;
    }
    // The stream's id, read under its own lock before the registry mutex.
    unsigned int sid = speaker ? speakerStreamId() : 0;
    // Same role as in runCommand(): it takes the uid out of the locked block, so the lost session
    // is reported without the mutex held.
    std::string lost;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        Target target;
        // The client is checked before the stream, so an unknown uid is reported as such even when
        // no conference stream is open either.
        result = findClientHeld(uid, line, signature, &target);
        if (result != 0) {
            return result;
        }
        // The conference stream's id is read from mVcStream under the registry mutex, whereas the
        // speaker's id was already obtained above.
        if (!speaker) {
            sid = mVcStream != nullptr ? mVcStream->streamId() : 0;
        }
        // No open stream is logged at level 7 rather than the 4 used for failures, and the client
        // is not called.
        if (sid == 0) {
            logLine(7, "%s", emptyLine);
            return TSL::eErrorCodeNotExist;
        }
        // The format must take exactly a string and an unsigned id, in that order. A value being
        // set, such as the volume, therefore does not appear in the line.
        apiLine(apiFormat, target.uid.c_str(), sid);
        result = call(target.client, sid);
        if (result == 0) {
            return 0;
        }
        logLine(4, failure, target.uid.c_str(), target.ucid, sid, result);
        // As in runCommand(), a session that is gone costs the client its place in the registry,
        // while any other error leaves it there.
        if (result == TSL::eErrorCodeNotInitialized) {
            releaseClient(target.client);
            lost = target.uid;
        }
        // This text is printed without a null check, unlike the second text in runCommand(), so
        // callers must supply one.
        logLine(4, second, line, signature, uid, target.ucid, result);
    }
    if (!lost.empty()) {
        reportSessionLost(lost);
    }
    return result;
}

int32_t KF::SetVCMicrophoneMute(const char* uid, bool mute)
{
    // One flag picks the api line, both failure texts and the client call, so they have to be
    // changed together. Passing false for speaker directs the call to the conference input stream.
    return conferenceControl(
        uid, false, __LINE__, "int32_t KF::SetVCMicrophoneMute(const char*, bool)",
        "Set Microphone Mute is Failed by VCStream in Empty.",
        mute ? "TSL::Client::mute() %s %u" : "TSL::Client::unmute() %s %u",
        mute ? "MICROPHONE MUTE FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d"
             : "MICROPHONE UNMUTE FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
        mute ? "L%d:%s: CLIENT (%s, %u) MUTE FAILED. (%d)" : "L%d:%s: CLIENT (%s, %u) UNMUTE FAILED. (%d)",
        [mute](TSL::Client* c, unsigned int sid) { return mute ? c->mute(sid) : c->unmute(sid); });
}

int32_t KF::SetSpeakerMute(const char* uid, bool mute)
{
    // Passing true selects the speaker stream's id. The second failure text is the same as the
    // microphone's, so the signature in it is what separates the two.
    return conferenceControl(
        uid, true, __LINE__, "int32_t KF::SetSpeakerMute(const char*, bool)",
        "Set Speaker Mute is Failed by SpeakerStream in Empty.",
        mute ? "TSL::Client::mute() %s %u" : "TSL::Client::unmute() %s %u",
        mute ? "SPEAKER MUTE FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d"
             : "SPEAKER UNMUTE FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
        mute ? "L%d:%s: CLIENT (%s, %u) MUTE FAILED. (%d)" : "L%d:%s: CLIENT (%s, %u) UNMUTE FAILED. (%d)",
        [mute](TSL::Client* c, unsigned int sid) { return mute ? c->mute(sid) : c->unmute(sid); });
}

int32_t KF::SetSpeakerVolume(const char* uid, uint32_t volume)
{
    // The host's volume is clamped to the stream's 8-bit range, not wrapped (300 is loud, not 44).
    constexpr uint32_t kMaxVolume = 255;
    // The comparison is made on the 32-bit value before the cast; 0 to 255 pass unchanged, and 256
    // becomes 255 where a bare cast would give 0.
    const auto level = static_cast<unsigned char>(volume > kMaxVolume ? kMaxVolume : volume);
    // The lambda captures the clamped level, so the client never sees the host's original number,
    // and the api line shows the sid without the level.
    return conferenceControl(
        uid, true, __LINE__, "int32_t KF::SetSpeakerVolume(const char*, uint32_t)",
        "Set Speaker Volume is Failed by SpeakerStream in Empty.", "TSL::Client::setStreamVolume() %s %u",
        "SET SPEAKER VOLUEM FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
        "L%d:%s: CLIENT (%s, %u) SET SPEAKER VOLUEM FAILED. (%d)",
        [level](TSL::Client* c, unsigned int sid) { return c->setStreamVolume(sid, level); });
}
