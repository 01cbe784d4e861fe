// KF's life cycle, settings, logging, client registry, configuration file and statistics thread.
#include "KF.h"

#include "AppConfig.h"
#include "CentralStore.h"
#include "Logger.h"
#include "RootPath.h"
#include "TSLCommon.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The single shared instance. SharedInstance() fills it and ReleaseSharedInstance() clears it; it
// stays null while none exists or after a failed start.
KF* gKf = nullptr;
std::mutex gKfMutex;  // guards gKf only

// Highest UCID handed out. Numbers run from 1 to 65535, so 0 never names a client.
constexpr uint32_t kLastUcid = 65535;
constexpr uint32_t kDefaultVcSampleRate = 48000;
constexpr uint32_t kDefaultVcFramesPerChunk = 4800;
constexpr const char* kConfigPath = "/etc/KF.cfg";
// Only this many bytes of the configuration file are read; whatever follows them is ignored.
constexpr size_t kConfigReadLimit = 64;
// Together with the step below this sets the reporting period: ten counting passes and one
// reporting pass, each followed by a 100 ms sleep, make about 1.1 s.
constexpr int kStatisticsRounds = 10;
constexpr auto kStatisticsStep = std::chrono::milliseconds(100);
// Levels 0 to 9 are accepted; setLogLevel() and log() drop a call with any other level.
constexpr int kLogLevelCount = 10;
constexpr int kLoggerFileLevel = 7;
// Size of the stack buffer for one formatted line, terminator included: text beyond 1023
// characters is cut, not overrun.
constexpr int kLineCapacity = 1024;

constexpr const char* kStoreAppName = "VupClient";
constexpr const char* kStoreAppVersion = "1.0.0.64";
constexpr int kStoreAppType = 3;
constexpr const char* kStoreVendor = "Kestrafin";
constexpr const char* kStoreModel = "*";

// Successor in the UCID ring: 7 gives 8, 65535 gives 1.
uint32_t NextUcid(uint32_t ucid) { return ucid >= kLastUcid ? 1 : ucid + 1; }

// mkdir -p without a shell: each missing parent in turn.
bool MakeFolders(const std::string& path)
{
    // Starting at 1 skips the leading slash of an absolute path. For "/a/b" the loop stops at 2
    // and at 4 and creates "/a", then "/a/b". An empty path creates nothing and counts as success.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        const std::string part = path.substr(0, at);
        // EEXIST is the normal answer for parents that are already there, and for the repeated
        // prefix a doubled or trailing slash produces, so it must not end the walk.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Decimal digits only, within 32 bits.
bool ParseCount(const std::string& text, uint32_t* out)
{
    // UINT32_MAX, 4294967295, has ten digits. The length limit also bounds the sum below at
    // 9999999999, which a 64-bit value holds without overflow.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967296 is refused here. The output is written only
    // after this last check, so a failed parse leaves it untouched.
    if (value > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

KF::KF()
{
    // ReadCfg() leaves both values alone when it fails, so the defaults go in as a pair and never
    // mix with half of a file. Log lines written from here go to KF's own writeLog(), since an
    // override in a derived class is not yet active during construction.
    if (!ReadCfg()) {
        mVcSampleRate = kDefaultVcSampleRate;
        mVcFramesPerChunk = kDefaultVcFramesPerChunk;
    }
    // The flag must be set before the thread starts, because the loop tests it first and would
    // otherwise end at once.
    mStatisticsRunning = true;
    mStatistics = std::thread(&KF::ThreadLoopingFun, this);
}

// Teardown runs from the users of the members to the members themselves: statistics thread, then
// release(), then the media deliveries, then the playback engine. Virtual calls made from here
// reach KF's own versions, not those of a derived class.
KF::~KF()
{
    // The loop looks at the flag once per pass, so the join normally waits no longer than one 100
    // ms step.
    mStatisticsRunning = false;
    if (mStatistics.joinable()) {
        mStatistics.join();
    }
    release();
    // No media delivery may still run in KF's code once its members go.
    Uninit();
    AwaitDeliveries();
    // release() has already joined the starter thread, which creates the engine under this same
    // mutex, so no new engine can appear after the delete.
    std::lock_guard<std::mutex> lock(mPlaybackMutex);
    delete mPlayback;
    mPlayback = nullptr;
}

// Brings the parts up in dependency order and stops at the first error, returning that part's
// code. Nothing is rolled back here: SharedInstance() deletes the object after a failure, and the
// destructor's release() clears up whatever was created.
int KF::init()
{
    // Started before anything is allocated, so a failure here leaves no manager behind.
    int result = mRecycler.start();
    if (result != 0) {
        return result;
    }
    TSL::CentralStore* store = TSL::CentralStore::SharedInstance();
    if (store != nullptr) {
        // The text values are passed with an explicit length that excludes the terminating zero.
        store->set("APP_NAME", kStoreAppName, static_cast<int>(std::strlen(kStoreAppName)), false);
        store->set("APP_VERSION", kStoreAppVersion, static_cast<int>(std::strlen(kStoreAppVersion)), false);
        store->set("APP_TYPE", kStoreAppType, false);
        store->set("VENDOR", kStoreVendor, static_cast<int>(std::strlen(kStoreVendor)), false);
        store->set("MODEL", kStoreModel, static_cast<int>(std::strlen(kStoreModel)), false);
    }
    // The pointer is stored before open(), so release() can delete the registry even when opening
    // it fails. The same holds for the stream manager below.
    mDeviceManager = newDeviceManager();
    result = mDeviceManager->open(this);
    if (result != 0) {
        return result;
    }
    mStreamManager = new TSL::StreamManager();
    result = mStreamManager->open(this, this);
    if (result != 0) {
        return result;
    }
    // In conference-only mode the media source is not initialised. The flag is read here, so
    // setVCMode() has to come before init() to matter.
    if (!mVcOnly) {
        result = sourceControl(SourceOp::Init, 0);
        if (result != 0) {
            return result;
        }
    }
    // Taken only now, after the registry and the stream manager are open: their event threads run
    // listeners that need this mutex, and holding it across open() could block them.
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    mClients.clear();
    mStreams.clear();
    return 0;
}

// The order carries the safety: clients leave the table, the stream pointers are cleared, the
// recycler finishes deleting the clients, and only then do the managers go. On a second call the
// table is empty and the pointers are null, so the loops and deletes do nothing.
void KF::release()
{
    {
        // Handing a client over under the mutex is allowed because recycle() only queues it; the
        // deletion happens on the recycler's thread.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        for (auto& [ucid, client] : mClients) {
            apiLine("TSL::ObjectRecycler<TSL::Client>::recycle() %p UCID=%u UID=%s", static_cast<void*>(client),
                    ucid, client->uid().c_str());
            if (!deferRecycleIfPinnedHeld(client)) {
                mRecycler.recycle(client);
            }
        }
        mClients.clear();
        mVcStream = nullptr;
    }
    // The stream pointers go before their clients close the streams.
    mSending = false;
    // The write lock waits for readers still using the stream, so once it is granted no sender
    // holds the old pointer. The speaker stream is handled the same way.
    mCurrentStreamLock.lockWrite();
    mCurrentStream = nullptr;
    mCurrentStreamLock.unlockWrite();
    mSpeakerStreamLock.lockWrite();
    mSpeakerStream = nullptr;
    mSpeakerStreamLock.unlockWrite();
    mVcReady = false;

    // Deleting a client closes its streams through the stream manager, whose delegate takes
    // the registry mutex: the recycler stops with the mutex free.
    mRecycler.stop();
    {
        // Waits for a playback start still in progress. Its thread works on KF's members and must
        // not outlive them.
        std::lock_guard<std::mutex> lock(mPlaybackStarterMutex);
        if (mPlaybackStarter.joinable()) {
            mPlaybackStarter.join();
        }
    }
    // The managers go only after the recycler has stopped: each client was opened with the stream
    // manager and closes its streams through it while being deleted.
    delete mDeviceManager;
    mDeviceManager = nullptr;
    delete mStreamManager;
    mStreamManager = nullptr;
    if (mRecordAudioDump != nullptr) {
        mRecordAudioDump->Close();
        delete mRecordAudioDump;
        mRecordAudioDump = nullptr;
    }
    // Called even when init() skipped or never reached the media source, for instance in
    // conference-only mode.
    sourceControl(SourceOp::Uninit, 0);
    if (TSL::CentralStore* store = TSL::CentralStore::SharedInstance()) {
        store->stop();
    }
}

// Creates and initialises the instance on first use. It returns null when init() fails, and the
// next call then tries again from the start.
KF* KF::SharedInstance()
{
    // Held through construction and init(), so a second caller waits and never sees a half-started
    // KF. The mutex is not recursive: nothing that init() runs or waits for may call
    // SharedInstance().
    std::lock_guard<std::mutex> lock(gKfMutex);
    if (gKf == nullptr) {
        gKf = new KF();
        const int result = gKf->init();
        if (result != 0) {
            std::fprintf(stderr, "%010u E %s: COULD NOT CREATE THE INSTANCE OF KF. (%d)\n",
                         static_cast<unsigned>(TSL::TickMillis()), "KF", result);
            std::fflush(stderr);
            delete gKf;
            gKf = nullptr;
        }
    }
    return gKf;
}

// Pointers obtained earlier from SharedInstance() are dead after this call. The whole teardown
// runs with gKfMutex held, so code reached from the destructor must not ask for the shared
// instance. Without an instance the delete does nothing.
void KF::ReleaseSharedInstance()
{
    std::lock_guard<std::mutex> lock(gKfMutex);
    delete gKf;
    gKf = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Settings

void KF::setResolution(int width, int height)
{
    // Only stored here; the source engine receives the size when sourceControl() handles Init, so
    // a later change waits for the next Init.
    mWidth = width;
    mHeight = height;
}

void KF::setFramePerSecond(int fps) { mFrameRate = fps; }

// Consulted by init() alone, to decide whether the media source is started.
void KF::setVCMode(bool vcOnly) { mVcOnly = vcOnly; }

// ---------------------------------------------------------------------------------------------
// Logging

void KF::setLogPath(const char* folder, const char* name)
{
    if (folder == nullptr) {
        return;
    }
    // The folder is placed under the root prefix, as the configuration file is. A folder that
    // cannot be created is not reported here; the logger is still asked to open the path.
    const std::string path = RootPath(folder);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (MakeFolders(path)) {
            logLine(4, "Create the Log Folder");
        }
    }
    // The key is configuration: up to the logger's key size, never written anywhere else.
    const std::string key = GetAppConfig().logFileKey;
    // A longer key is cut to the logger's maximum. Without a key the logger gets a null pointer
    // and length 0.
    const int keyLength = static_cast<int>(std::min<size_t>(key.size(), TSL::Logger::kMaxKeyLength));
    TSL::Logger::SharedInstance()->open(name, path.c_str(),
                                        keyLength > 0 ? reinterpret_cast<const unsigned char*>(key.data()) : nullptr,
                                        keyLength, kLoggerFileLevel, 0);
}

void KF::setLogLevel(int level)
{
    // An out-of-range level is ignored and the current one stays in force.
    if (level >= 0 && level < kLogLevelCount) {
        TSL::Logger::SharedInstance()->setLevel(level);
    }
}

void KF::logOp(int op)
{
    // The range check comes before the cast, so the logger never receives an OP value outside its
    // enumeration.
    if (op >= 0 && op < TSL::Logger::kOpCount) {
        TSL::Logger::SharedInstance()->op(static_cast<TSL::Logger::OP>(op));
    }
}

void KF::logOp(int op, const char* text)
{
    if (op >= 0 && op < TSL::Logger::kOpCount) {
        // The text travels as an argument of "%s", never as the format itself, so a percent sign
        // in it is written as it stands. Null becomes an empty text.
        TSL::Logger::SharedInstance()->op(static_cast<TSL::Logger::OP>(op), "%s", text != nullptr ? text : "");
    }
}

// The public logging calls and the formatting helpers below meet in writeLog(), so an override of
// that one method sees all these lines. logOp() is the exception and goes straight to the logger.
void KF::logApi(const char* text) { writeLog(LogKind::Api, 0, text != nullptr ? text : ""); }

void KF::logCallback(const char* text) { writeLog(LogKind::Callback, 0, text != nullptr ? text : ""); }

void KF::log(int level, const char* text)
{
    if (level >= 0 && level < kLogLevelCount) {
        writeLog(LogKind::Log, level, text != nullptr ? text : "");
    }
}

bool KF::CheckLogVerifyFile() { return false; }

// Expects finished text. The level counts only for LogKind::Log; the other two kinds are passed 0
// and ignore it.
void KF::writeLog(LogKind kind, int level, const char* text)
{
    TSL::Logger* logger = TSL::Logger::SharedInstance();
    switch (kind) {
    case LogKind::Api:
        logger->api("%s", text);
        break;
    case LogKind::Callback:
        logger->callback("%s", text);
        break;
    case LogKind::Log:
        logger->log(level, "%s", text);
        break;
    }
}

// Formats into a local buffer, so several threads can log at once without sharing state in KF. The
// level is not range-checked here, unlike in log(); callers pass fixed values.
void KF::logLine(int level, const char* format, ...)
{
    char line[kLineCapacity];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    writeLog(LogKind::Log, level, line);
}

void KF::apiLine(const char* format, ...)
{
    char line[kLineCapacity];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    writeLog(LogKind::Api, 0, line);
}

void KF::callbackLine(const char* format, ...)
{
    char line[kLineCapacity];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    writeLog(LogKind::Callback, 0, line);
}

// ---------------------------------------------------------------------------------------------
// Seams

TSL::Client* KF::newClient() { return new TSL::Client(); }

TSL::DeviceManager* KF::newDeviceManager() { return new TSL::DeviceManager(); }

// The one place where KF drives the inherited source engine, so a test can replace the whole media
// pipeline by overriding it. The engine's result is returned unchanged.
int KF::sourceControl(SourceOp op, unsigned int sid)
{
    // There is no default branch, which lets the compiler warn when a SourceOp is added without a
    // case. The return after the switch is reached only by a value outside the enumeration.
    switch (op) {
    case SourceOp::Init:
        SetResolution(mWidth, mHeight);
        SetFramePerSecond(mFrameRate);
        return Init();
    case SourceOp::Uninit:
        return Uninit();
    case SourceOp::Open:
        return OpenSource(sid);
    case SourceOp::Close:
        return CloseSource(sid, "Tessyl Notify");
    case SourceOp::Start:
        return StartSource(sid);
    case SourceOp::Stop:
        return StopSource(sid);
    case SourceOp::Pause:
        return PauseSource(sid);
    case SourceOp::Resume:
        return ResumeSource(sid);
    case SourceOp::Mute:
        return MuteSource(sid);
    case SourceOp::Unmute:
        return UnmuteSource(sid);
    }
    return TSL::eErrorCodeInvalid;
}

void KF::startUACPlayback()
{
    // Joined by release(), so the thread never outlives KF; a second start waits for the first.
    std::lock_guard<std::mutex> lock(mPlaybackStarterMutex);
    // Assigning to a std::thread that is still joinable ends the process through std::terminate,
    // so the previous thread is joined first, even if it finished long ago.
    if (mPlaybackStarter.joinable()) {
        mPlaybackStarter.join();
    }
    // The std::thread constructor throws when the system cannot create a thread. The member then
    // stays empty, so the next start and release() find nothing to join.
    try {
        mPlaybackStarter = std::thread(&KF::InitUACPlayback, this);
    } catch (const std::system_error&) {
        logLine(4, "Audio Playback thread could not start");
    }
}

// Body of the starter thread. It holds mPlaybackMutex throughout, so the destructor cannot delete
// the engine in the middle of its set-up.
void KF::InitUACPlayback()
{
    std::lock_guard<std::mutex> lock(mPlaybackMutex);
    // One engine serves for the rest of KF's life, so a repeated start, such as a second speaker
    // stream, ends here.
    if (mPlayback != nullptr) {
        logLine(7, "Audio Playback has running");
        return;
    }
    mPlayback = new AudioPlaybackEngine(true);
    // The microphone plays at the rate the "VC" stream announces to the receiver.
    mPlayback->SetSampleRate(mVcSampleRate);
    if (!mPlayback->Init()) {
        return;
    }
    // The dump path is handed over before Start(), so it is in place when playback begins.
    if (mDumpPlaybackVcAudio) {
        mPlayback->SetDebugDump(mPlaybackVcDumpPath);
    }
    mPlayback->Start();
    logLine(7, "Audio Playback is Ready to Run");
}

// ---------------------------------------------------------------------------------------------
// Configuration file and statistics

bool KF::ReadCfg()
{
    std::FILE* file = std::fopen(RootPath(kConfigPath).c_str(), "r");
    if (file == nullptr) {
        logLine(7, "Could not find out AudioOut.cfg");
        return false;
    }
    // One byte more than the read limit, zero-filled, so the content stays terminated even when
    // all 64 bytes are used.
    char buffer[kConfigReadLimit + 1] = {};
    const size_t got = std::fread(buffer, 1, kConfigReadLimit, file);
    std::fclose(file);
    const std::string text(buffer, got);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);

    std::vector<std::string> pieces;
    // Empty pieces are dropped, so "48000,,4800" reads like "48000,4800".
    for (const std::string& piece : TSL::Split(text, ',')) {
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
    }
    uint32_t rate = 0;
    uint32_t chunk = 0;
    // A trailing line feed belongs to the file, not to the number.
    auto trimmed = [](std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    };
    // Exactly two numbers are required. "48000,4800" with a line feed at the end gives 48000 and
    // 4800, since trimming removes the line feed. "48000, 4800" is refused: only trailing blanks
    // are trimmed, and ParseCount() rejects the leading space.
    if (pieces.size() != 2 || !ParseCount(trimmed(pieces[0]), &rate) || !ParseCount(trimmed(pieces[1]), &chunk)) {
        logLine(7, "Read File error %d", static_cast<int>(pieces.size()));
        return false;
    }
    // Both members are written together after both numbers have parsed, which is what lets the
    // constructor treat false as "nothing was set".
    mVcSampleRate = rate;
    mVcFramesPerChunk = chunk;
    logLine(7, "Sample Per Second:%d\tBit Per Sample:%d", static_cast<int>(rate), static_cast<int>(chunk));
    return true;
}

// Body of the statistics thread. It starts in the constructor, before init(), and ends only in the
// destructor, so it must not rely on anything that init() creates.
void KF::ThreadLoopingFun()
{
    int countdown = kStatisticsRounds;
    while (mStatisticsRunning) {
        // The countdown goes from 10 to 0 in ten passes and the eleventh reports, so the counts
        // cover about 1.1 s.
        if (countdown == 0) {
            const uint32_t video = mVideoCount.load();
            const uint32_t second = mSecondCount.load();
            const uint32_t thumbnails = mThumbnailCount.load();
            if (mPerformanceOutput) {
                logLine(7, "The FPS of Screen Capture %d\t%d\t%d", static_cast<int>(video), static_cast<int>(second),
                        static_cast<int>(thumbnails));
            }
            // The counters are reset even when output is off, so switching it on later shows one
            // period and not the total since the start.
            mVideoCount = 0;
            mSecondCount = 0;
            mThumbnailCount = 0;
            countdown = kStatisticsRounds;
        } else {
            --countdown;
        }
        // sleep_for resumes after a signal with the time that is left.
        std::this_thread::sleep_for(kStatisticsStep);
    }
}

// ---------------------------------------------------------------------------------------------
// Own virtuals

void KF::onClientVCStreamOpened(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientVCStreamOpened() %u", client->userClientId());
}

void KF::onClientOpenVCStreamFailed(TSL::Client* client, int)
{
    callbackLine("TSL::Client::Listener::onClientOpenVCStreamFailed() %u", client->userClientId());
}

void KF::onClientVCStreamStarted(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientVCStreamStarted() %u", client->userClientId());
}

void KF::onClientStartVCStreamFailed(TSL::Client* client, int)
{
    callbackLine("TSL::Client::Listener::onClientStartVCStreamFailed() %u", client->userClientId());
}

// ---------------------------------------------------------------------------------------------
// Client registry

int KF::regClient(TSL::Client* client)
{
    if (client == nullptr) {
        return -1;
    }
    // Numbers are given out in a ring, so a released UCID is not reused until the others have had
    // their turn. With 5 next and client 5 still registered, the loop moves on to 6, returns it
    // and leaves 7 as the next start.
    const uint32_t first = mNextUcid;
    uint32_t candidate = first;
    mNextUcid = NextUcid(candidate);
    while (mClients.count(candidate) != 0) {
        candidate = mNextUcid;
        // Back at the starting number: all 65535 are taken, and without this test the search would
        // never end.
        if (candidate == first) {
            return -1;
        }
        mNextUcid = NextUcid(candidate);
    }
    mClients[candidate] = client;
    logLine(7, "REG CLIENT: %p %s %u", static_cast<void*>(client), client->uid().c_str(), candidate);
    return static_cast<int>(candidate);
}

// Only removes the table entry. The client object lives on, and the caller decides what becomes of
// it; null means the number was not registered.
TSL::Client* KF::unregClient(uint32_t ucid)
{
    auto it = mClients.find(ucid);
    if (it == mClients.end()) {
        return nullptr;
    }
    TSL::Client* client = it->second;
    mClients.erase(it);
    logLine(7, "UNREG CLIENT: %p %s %u", static_cast<void*>(client), client->uid().c_str(), ucid);
    return client;
}

// Opens, numbers and configures a client, and returns it registered under both its UCID and its
// uid. Null stands for a null uid or a failed step; no table entry remains in that case. The
// result belongs to KF and is given back through releaseClient().
TSL::Client* KF::createClient(const char* uid)
{
    if (uid == nullptr) {
        return nullptr;
    }
    TSL::Client* client = newClient();
    if (client == nullptr) {
        return nullptr;
    }
    apiLine("TSL::Client::open() %p", static_cast<void*>(client));
    // A client that fails here or at registration is in no table yet, so it is deleted directly
    // and not sent to the recycler.
    if (client->open(this, mStreamManager) != 0) {
        delete client;
        return nullptr;
    }
    const int ucid = regClient(client);
    if (ucid < 0) {
        delete client;
        return nullptr;
    }
    client->setUserClientId(static_cast<uint32_t>(ucid));
    client->setUid(uid);
    // A copy of the configuration, so the texts handed to the setters stay valid during the calls.
    const AppConfig config = GetAppConfig();
    // An empty entry is skipped, leaving the client's own setting for that item as it was.
    auto set = [](const std::string& pem, auto&& setter) {
        if (!pem.empty()) {
            setter(pem.data(), static_cast<int>(pem.size()));
        }
    };
    set(config.rootCert, [client](const char* d, int n) { client->setRootCert(d, n); });
    set(config.clientCert, [client](const char* d, int n) { client->setClientCert(d, n); });
    set(config.clientKey, [client](const char* d, int n) { client->setClientKey(d, n); });
    set(config.clientKeyPassphrase, [client](const char* d, int n) { client->setClientKeyPassphrase(d, n); });
    mUids.emplace(uid, static_cast<uint32_t>(ucid));
    logLine(7, "CLIENT: %p UCID=%u UID=%s", static_cast<void*>(client), static_cast<uint32_t>(ucid), uid);
    return client;
}

void KF::releaseClient(TSL::Client* client)
{
    if (client == nullptr) {
        return;
    }
    // The uid is copied and the number read before the hand-over, because the recycler's thread
    // may delete the client at any moment afterwards.
    const std::string uid = client->uid();
    const uint32_t ucid = client->userClientId();
    mUids.erase(uid);
    unregClient(ucid);
    apiLine("TSL::ObjectRecycler<TSL::Client>::recycle() %p UCID=%u UID=%s", static_cast<void*>(client), ucid,
            uid.c_str());
    // A client a thumbnail is being handed to goes to the recycler with its last unpin.
    if (!deferRecycleIfPinnedHeld(client)) {
        mRecycler.recycle(client);
    }
}

void KF::releaseClientByUID(const char* uid)
{
    if (uid == nullptr) {
        return;
    }
    // Held to the end, as releaseClient() requires; that method does not lock, so calling it here
    // cannot deadlock on the non-recursive mutex.
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mUids.find(uid);
    if (it == mUids.end()) {
        return;
    }
    const uint32_t ucid = it->second;
    // Both table entries are removed here first. releaseClient() then finds nothing left to erase,
    // which is harmless, and does the actual hand-over to the recycler.
    mUids.erase(it);
    auto client = mClients.find(ucid);
    if (client == mClients.end()) {
        return;
    }
    TSL::Client* found = client->second;
    mClients.erase(client);
    releaseClient(found);
}

// An unknown number gives an empty string. The text is returned by value, so it stays valid after
// the client is gone.
std::string KF::getUIDByUCID(uint32_t ucid)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mClients.find(ucid);
    return it == mClients.end() ? std::string() : it->second->uid();
}

// -1 for a null or unknown uid. Unlike the stream lookups below, a miss writes no log line.
int KF::getUCIDByUID(const char* uid)
{
    if (uid == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mUids.find(uid);
    return it == mUids.end() ? -1 : static_cast<int>(it->second);
}

TSL::_StreamType KF::getStreamType(uint32_t sid)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mStreamTypes.find(sid);
    if (it == mStreamTypes.end()) {
        logLine(4, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", sid, __LINE__,
                "TSL::StreamType KF::getStreamType(uint32_t)");
        return TSL::kStreamTypeNone;
    }
    return it->second;
}

// Lookup and removal share one lock, so when two threads remove the same stream only one gets its
// type and the other gets kStreamTypeNone.
TSL::_StreamType KF::removeStreamType(uint32_t sid)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mStreamTypes.find(sid);
    if (it == mStreamTypes.end()) {
        logLine(4, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", sid, __LINE__,
                "TSL::StreamType KF::removeStreamType(uint32_t)");
        return TSL::kStreamTypeNone;
    }
    const TSL::_StreamType type = it->second;
    mStreamTypes.erase(it);
    return type;
}

int KF::getUCIDByStreamID(uint32_t sid)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mStreamClients.find(sid);
    if (it == mStreamClients.end()) {
        logLine(4, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", sid, __LINE__,
                "uint32_t KF::getUCIDByStreamID(uint32_t)");
        return -1;
    }
    return static_cast<int>(it->second);
}

// Returns the owner and forgets it in one locked step; a second call for the same stream gives -1.
int KF::removeUCIDByStreamID(uint32_t sid)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mStreamClients.find(sid);
    if (it == mStreamClients.end()) {
        logLine(4, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", sid, __LINE__,
                "uint32_t KF::removeUCIDByStreamID(uint32_t)");
        return -1;
    }
    const int ucid = static_cast<int>(it->second);
    mStreamClients.erase(it);
    return ucid;
}

unsigned int KF::currentStreamId()
{
    // The lock stays held across streamId(), because forgetStream() needs the write lock before
    // the stream may end. An id of 0 means there is no such stream.
    mCurrentStreamLock.lockRead();
    const unsigned int sid = mCurrentStream != nullptr ? mCurrentStream->streamId() : 0;
    mCurrentStreamLock.unlockRead();
    return sid;
}

unsigned int KF::speakerStreamId()
{
    mSpeakerStreamLock.lockRead();
    const unsigned int sid = mSpeakerStream != nullptr ? mSpeakerStream->streamId() : 0;
    mSpeakerStreamLock.unlockRead();
    return sid;
}

unsigned int KF::vcStreamId()
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    return mVcStream != nullptr ? mVcStream->streamId() : 0;
}

// ---------------------------------------------------------------------------------------------
// Device registry access (never with the registry mutex held)

void KF::setDeviceState(const std::string& uid, TSL::_DeviceState state, bool withApiLine)
{
    if (withApiLine) {
        apiLine("TSL::DeviceManager::setState() %s %d", uid.c_str(), static_cast<int>(state));
    }
    // There is no registry before init() or after release(). The state change is then dropped,
    // though the API line has already been written.
    if (mDeviceManager != nullptr) {
        mDeviceManager->setState(uid.c_str(), state);
    }
}

TSL::_DeviceState KF::deviceState(const std::string& uid)
{
    // Without a registry a receiver counts as offline.
    return mDeviceManager != nullptr ? mDeviceManager->getState(uid.c_str()) : TSL::kDeviceStateOffline;
}

// Guards against moving a receiver out of a state the caller did not expect: a state missing from
// the list is left alone. The first match ends the search, so at most one change is made.
void KF::moveDeviceState(const std::string& uid, std::initializer_list<TSL::_DeviceState> from,
                         TSL::_DeviceState to)
{
    const TSL::_DeviceState state = deviceState(uid);
    for (const TSL::_DeviceState candidate : from) {
        if (state == candidate) {
            setDeviceState(uid, to);
            return;
        }
    }
}

void KF::forgetStream(unsigned int sid)
{
    // Used only for comparison and never dereferenced, so it does no harm if the stream object
    // ends meanwhile.
    TSL::Stream* stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto it = mStreams.find(sid);
        if (it == mStreams.end()) {
            return;
        }
        stream = it->second;
    }
    // The registry mutex was released above because the lock order is stream lock first, then
    // registry mutex; keeping it here could deadlock with a thread that takes them in that order.
    mCurrentStreamLock.lockWrite();
    // Cleared only when it still points to this stream, so a newer stream that has taken its place
    // is kept.
    if (mCurrentStream == stream) {
        mCurrentStream = nullptr;
    }
    mCurrentStreamLock.unlockWrite();
    mSpeakerStreamLock.lockWrite();
    if (mSpeakerStream == stream) {
        mSpeakerStream = nullptr;
    }
    mSpeakerStreamLock.unlockWrite();
    // Taken a second time, since mVcStream is guarded by the registry mutex and not by a stream
    // lock. The entry in mStreams itself is left in place here.
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    if (mVcStream == stream) {
        mVcStream = nullptr;
    }
}
