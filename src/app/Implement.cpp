// The entry of Vup: the real services behind the start-up (configuration, crash handler, session bus, application facade) and main.
#include "AppCallbacks.h"
#include "AppConfig.h"
#include "AppMain.h"
#include "ChannelHandshake.h"
#include "CentralStore.h"
#include "CrashHandler.h"
#include "DBusComm.h"
#include "RootPath.h"
#include "TessylImp.h"
#include "UEventComm.h"
#include "VupConfig.h"
#include "kfuvc.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds the program's real parts and offers them to RunVup through the VupServices interface.
// main sets the root prefix first, because the configuration and dump paths go through RootPath.
// ReadConfiguration has to precede StartFacade, which reads the token and the two switches it
// stored. StartBus and StartFacade bind the handler functions before Init, keep the object in a
// member and return a borrowed pointer, or null on failure. Shutdown destroys both, after which
// those pointers must not be used.
constexpr const char* kDumpFolder = "/userdata";

// The crash handler's report, written with write(2): the process has crashed.
bool dumpCallback(const CrashDumpDescriptor& descriptor, void*, bool succeeded)
{
    WriteDumpPathLine(STDERR_FILENO, descriptor.path(), succeeded);
    // The built-in handler ignores this result; Breakpad takes true to mean that the crash has
    // been handled.
    return succeeded;
}

// The application facade behind the interface the handlers and workers call.
class TessylImpFacade final : public AppFacade {
public:
    // Only a reference is kept, so the TessylImp has to outlive this object.
    explicit TessylImpFacade(TessylImp& facade) : mFacade(facade) {}

    bool Connect(std::string address) override { return mFacade.Connect(std::move(address)); }
    bool Disconnect() override { return mFacade.Disconnect(); }
    bool Login(std::string name, std::string unused) override { return mFacade.Login(std::move(name), std::move(unused)); }
    bool Logout() override { return mFacade.Logout(); }
    int Play() override { return mFacade.Play(); }
    // Reaches Play like the method above, but with the layout argument, and passes no result back.
    void PlayWithLayout(bool fullScreen) override { mFacade.Play(fullScreen); }
    int Stop() override { return mFacade.Stop(); }
    void Pause() override { mFacade.Pause(); }
    void Resume(bool fullScreen) override { mFacade.Resume(fullScreen); }
    void FullScreen() override { mFacade.FullScreen(); }
    void AutoLayout() override { mFacade.AutoLayout(); }
    void ForwardMessage(std::string json) override { mFacade.ForwardMessage(std::move(json)); }
    void EnableVCFeature() override { mFacade.EnableVCFeature(); }
    void DisableVCFeature() override { mFacade.DisableVCFeature(); }
    void StartVCStream() override { mFacade.StartVCStream(); }
    void StartSpeakerStream() override { mFacade.StartSpeakerStream(); }
    void UninitTouchEvent() override { mFacade.UninitTouchEvent(); }
    void ReInitTouchEvent() override { mFacade.ReInitTouchEvent(); }
    void RestartMediaProvider() override { mFacade.RestartMediaProvider(); }

private:
    TessylImp& mFacade;
};

// The device's services. The secrets read from the configuration go straight to the
// protocol library, the application configuration and the facade's record, and are wiped
// here once handed on.
class ProgramServices final : public VupServices {
public:
    bool ReadConfiguration() override
    {
        VupConfig config;
        std::string error;
        std::vector<std::string> warnings;
        // A nonzero result ends the start with the error text; warnings are only logged and the
        // start goes on.
        if (ReadVupConfig(RootPath(kVupConfigPath), &config, &error, &warnings) != 0) {
            std::fprintf(stderr, "%s\n", error.c_str());
            m_objLogger->SetLogMessage("%s", error.c_str());
            return false;
        }
        for (const std::string& warning : warnings)
            m_objLogger->SetLogMessage("%s", warning.c_str());
        // The chain stops at the first refusal. The secrets after it are then not set, and neither
        // the application configuration nor the members below are touched.
        if (TSL::SetHandshakeKey(config.handshakeKey.data(), static_cast<int>(config.handshakeKey.size())) != 0 ||
            TSL::SetHandshakeIvBlock(config.handshakeIv.data(), static_cast<int>(config.handshakeIv.size())) != 0 ||
            TSL::SetHandshakeChecksumSeed(config.checksumSeed.c_str()) != 0) {
            std::fprintf(stderr, "The handshake secrets of %s were refused\n", kVupConfigPath);
            return false;
        }
        AppConfig app;
        app.logFileKey.assign(config.logKey.begin(), config.logKey.end());
        app.rootCert = config.tlsCa;
        app.clientCert = config.tlsCert;
        app.clientKey = config.tlsKey;
        app.clientKeyPassphrase = config.tlsKeyPassphrase;
        SetAppConfig(app);
        // Kept in members because StartFacade runs later, when the local config no longer exists.
        mFacadeConfig.loginToken = config.accessToken;
        mDiscovery = config.discovery;
        mAnyUEventSender = config.ueventAnySender;
        return true;
    }

    void InstallCrashHandler() override
    {
        // No filter is given, so none can veto a dump. The true installs the handlers during
        // construction, and -1 means that no dump server takes part.
        mCrashHandler = std::make_unique<CrashHandler>(CrashDumpDescriptor(RootPath(kDumpFolder)), nullptr, dumpCallback,
                                                       nullptr, true, -1);
    }

    DBusComm* StartBus() override
    {
        // Held in a local until Init has succeeded; on failure it is destroyed on return and mBus
        // stays as it was.
        auto bus = std::make_unique<DBusComm>();
        // Bound before Init, whose receive thread may deliver a signal at once.
        bus->KeyEvent = InputKeyState;
        bus->NetEvent = NetworkingState;
        bus->UpdateEvent = SystemUpdate;
        bus->BridgeChipEvent = SystemInterrupt;
        bus->ControlEvent = SystemControl;
        if (!bus->Init())
            return nullptr;
        mBus = std::move(bus);
        return mBus.get();
    }

    AppFacade* StartFacade(const CaptureFormat& format, bool debug, bool vcOnly) override
    {
        SetUsbGadgetInit(kf_usbg_init);
        // With discovery on, the default, the store is left alone. A failure to switch it off is
        // only logged and does not stop the start.
        if (!mDiscovery) {
            TSL::CentralStore* store = TSL::CentralStore::SharedInstance();
            if (store == nullptr || store->set(TSL::kDeviceFinderBroadcastOpen, false, true) != 0)
                m_objLogger->SetLogMessage("Discovery could not be switched off");
        }
        // A local copy lets the lambda capture a plain bool instead of this, so the factory does
        // not depend on the lifetime of this object.
        const bool anySender = mAnyUEventSender;
        auto facade = std::make_unique<TessylImp>(mFacadeConfig, TessylImp::KFFactory{}, [anySender] {
            auto events = std::make_unique<UEventComm>();
            events->SetAcceptAnySender(anySender);
            return events;
        });
        // Overwrites this record's token with zeros of the same length once the facade has been
        // constructed from it. Another StartFacade would therefore need a fresh ReadConfiguration
        // first.
        mFacadeConfig.loginToken.assign(mFacadeConfig.loginToken.size(), '\0');
        // The slots are bound before Init: the facade may report as soon as it runs.
        Bind(*facade, vcOnly);
        // Size, rate and debug mode are set ahead of Init, so that they are in place when it runs.
        facade->SetResolution(format.width, format.height);
        facade->SetFramePerSecond(format.frameRate);
        facade->EnableDebugMode(debug);
        if (!facade->Init(vcOnly)) {
            // Uninit also follows a failed Init, before the local pointer destroys the facade.
            // mFacade is not assigned in that case, so Shutdown has nothing of this attempt to
            // release.
            facade->Uninit();
            return nullptr;
        }
        mFacade = std::move(facade);
        // Made after the move because it refers to the object now owned by mFacade.
        mOperations = std::make_unique<TessylImpFacade>(*mFacade);
        return mOperations.get();
    }

    void Shutdown() override
    {
        // Parts may be missing after a failed start or an earlier Shutdown, hence the checks.
        if (mFacade)
            mFacade->Uninit();
        // The wrapper goes before the facade it refers to.
        mOperations.reset();
        mFacade.reset();
        // The bus is stopped after the facade is gone; its Uninit waits for the receive thread, so
        // a handler still running there is finished before the channel is destroyed.
        if (mBus)
            mBus->Uninit();
        mBus.reset();
    }

private:
    static void Bind(TessylImp& facade, bool vcOnly)
    {
        // These are free functions that capture nothing, so the slots do not tie the facade to
        // this object.
        facade.m_fnConnectionResult = ConnectionResult;
        facade.m_fnDisconnectionResult = DisconnectionResult;
        facade.m_fnLoginResult = LoginResult;
        facade.m_fnLogoutResult = LogoutResult;
        facade.m_fnStreamOpened = StreamOpened;
        facade.m_fnProjectionClosed = ProjectionClosed;
        facade.m_fnVCAvailable = VCAvailable;
        facade.m_fnUVCStarted = UVCStarted;
        facade.m_fnSpeakerStarted = SpeakerStarted;
        facade.m_fnUVCStopped = UVCStopped;
        facade.m_fnSpeakerStopped = SpeakerStopped;
        facade.m_fnOpenSpeakerStreamFailed = OpenSpeakerStreamFailed;
        facade.m_fnOpenUACStreamFailed = OpenUACStreamFailed;
        facade.m_fnSpeakerStreamClosed = SpeakerStreamClosed;
        facade.m_fnUACStreamClosed = UACStreamClosed;
        facade.m_fnErrorOccurred = ErrorOccurred;
        // In this mode the slots below, among them play, stop, lock and layout, stay unbound.
        if (vcOnly)
            return;
        facade.m_fnPlayResult = PlayResult;
        facade.m_fnStopResult = StopResult;
        facade.m_fnKickOut = OnKickOut;
        facade.m_fnLocked = Locked;
        facade.m_fnUnlocked = Unlocked;
        facade.m_fnSourceEngineEvent = SourceEngineEvent;
        facade.m_fnOne2ManyMaximumError = One2ManyMaximumError;
        facade.m_fnStreamLayoutChanged = StreamLayoutChanged;
        facade.m_fnSpecialRequest = SpecialRequest;
    }

    TessylImpConfig mFacadeConfig;
    // These two defaults hold until ReadConfiguration has succeeded.
    bool mDiscovery = true;
    bool mAnyUEventSender = false;
    // Members are destroyed in reverse order: the wrapper, the facade, the bus and then this one.
    // The crash handler thus still covers the teardown of the others, and the wrapper goes before
    // the facade it refers to.
    std::unique_ptr<CrashHandler> mCrashHandler;  // lives until main returns
    std::unique_ptr<DBusComm> mBus;
    std::unique_ptr<TessylImp> mFacade;
    std::unique_ptr<TessylImpFacade> mOperations;
};

}  // namespace

int main(int argc, char** argv)
{
    // Device paths sit under VUP_ROOT (empty on the device).
    if (const char* root = std::getenv("VUP_ROOT"))
        SetRootPrefix(root);
    // Lives in main's frame, so the services outlast RunVup, and whatever Shutdown has not
    // released is destroyed when main returns.
    ProgramServices services;
    return RunVup(argc, argv, services);
}
