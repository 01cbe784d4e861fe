// The presentation client's command line, capture format and start-up sequence.
#include "AppMain.h"

#include "AppCallbacks.h"
#include "AppTiming.h"
#include "LoggerTool.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <getopt.h>
#include <unistd.h>

// Takes the client from its command line to its exit code. RunVup turns the options into
// process-wide flags, gets the bus and the facade from its services, connects, logs in, waits for
// the stream, then presents or reports Stop and idles until SIGINT sets quit. Requests to the
// facade are answered through iResult, which must be made pending before the request: set
// afterwards, it could overwrite an answer that had already arrived from another thread. Bus and
// facade are published through DBComm and TSImp for the handlers and workers, and withdrawn in
// reverse order at the end.
std::atomic<bool> quit{false};

namespace {

constexpr int kVersion[] = {1, 0, 0, 7};
constexpr const char* kUserName = "Vup";

constexpr int kUhdWidth = 3840;
constexpr int kUhdHeight = 2160;
constexpr int kUhdRate = 30;
constexpr int kFullHdWidth = 1920;
constexpr int kFullHdHeight = 1080;
constexpr int kHighRate = 60;
constexpr int kLowRate = 30;

constexpr int kPending = 2;
constexpr int kFailed = 1;

#define MAIN_LOG(...) m_objLogger->SetLogMessage(__VA_ARGS__)

// Reads leading decimal digits and ignores the rest: "60fps" gives 60, and text without a leading
// number gives 0, the same as leaving out -W, -H or -F.
int ReadNumber(const char* text)
{
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// Polls iResult until it leaves "pending" or the bound expires; an expired poll counts as a
// failure.
int PollResult(AppTiming::ms bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (iResult == kPending) {
        if (std::chrono::steady_clock::now() >= deadline)
            return kFailed;
        AppSleep(GetAppTiming().resultPoll);
    }
    return iResult;
}

// Returns true when the caller must end the program because pairing is under way. Stage 1 passes
// disconnect as false, since no connection has been asked for at that point.
bool PairingStage(int stage, bool disconnect)
{
    if (!IsParring())
        return false;
    MAIN_LOG("The Stage %d of Parring Time. Exit", stage);
    if (disconnect)
        ThreadDisconnect();
    return true;
}

// Waits for the result that the last request (issued after iResult was set pending) gives,
// at most until deadline.
void AwaitUntil(std::chrono::steady_clock::time_point deadline)
{
    while (iResult == kPending && std::chrono::steady_clock::now() < deadline)
        AppSleep(GetAppTiming().resultPoll);
}

}  // namespace

void sigterm_handler(int signal)
{
    // Async-signal-safe: format by hand and write(2).
    char text[24] = "signal ";
    // Seven is the length of "signal " with its space, so the digits follow directly. A 32-bit
    // value has at most 10 digits, and 7 + 10 + the newline fit in the 24 bytes.
    int length = 7;
    char digits[12];
    int count = 0;
    unsigned value = signal < 0 ? 0u : static_cast<unsigned>(signal);
    // Digits come out lowest first and are copied back in reverse: 15 is stored as '5', '1' and
    // written as "15". The do-while makes 0 print one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 11);
    while (count > 0)
        text[length++] = digits[--count];
    text[length++] = '\n';
    const ssize_t written = ::write(STDERR_FILENO, text, static_cast<size_t>(length));
    (void)written;
    quit = true;
}

void PrintUsage(std::FILE* out)
{
    static constexpr const char* kLines[] = {
        "\n***** Command Line Options *****",
        "-L <IP>        Set connection device IP",
        "-W <width>     Set screen width",
        "-H <height>    Set screen height",
        "-F <fps>       Set frame rate (frames per second)",
        "-A <mode>      Startup BYOD auto-present mode",
        "-P             Enable passive BYOD auto-present",
        "-M             Enable BYOM auto-conferencing",
        "-D <mode>      Enable debug mode",
        "-V             Display application version info",
    };
    for (const char* line : kLines)
        std::fprintf(out, "%s\n", line);
    std::fflush(out);
}

std::string GetVupVersion()
{
    char text[32];
    std::snprintf(text, sizeof text, "v%d.%d.%d.%d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
    return text;
}

VupOptions ParseVupOptions(int argc, char** argv, std::FILE* out)
{
    // With a null flag pointer, getopt_long returns the letter in the last column, so long and
    // short forms share one case below. The all-zero entry ends the table.
    static const option kLongOptions[] = {
        {"Width", required_argument, nullptr, 'W'},
        {"Height", required_argument, nullptr, 'H'},
        {"Frame_Rate", required_argument, nullptr, 'F'},
        {"Login", required_argument, nullptr, 'L'},
        {"Startup_Auto_Present_BYOD", required_argument, nullptr, 'A'},
        {"Passive_Auto_Present_BYOD", no_argument, nullptr, 'P'},
        {"Auto_Conferencing_BYOM", no_argument, nullptr, 'M'},
        {"Debug_Mode", required_argument, nullptr, 'D'},
        {"Version_Info", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    VupOptions options;
    optind = 0;  // a full re-initialisation of the parser: the start-up may be run again
    for (;;) {
        const int option = getopt_long(argc, argv, "L:W:H:F:A:PMD:V", kLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'L':
            options.address = optarg;
            options.hasAddress = true;
            if (options.address.empty())
                options.invalid = true;
            break;
        case 'W': options.width = ReadNumber(optarg); break;
        case 'H': options.height = ReadNumber(optarg); break;
        case 'F': options.frameRate = ReadNumber(optarg); break;
        case 'A': options.autoPresent = ReadNumber(optarg) != 0; break;
        case 'P': options.passiveAutoPresent = true; break;
        case 'M': options.autoConference = true; break;
        case 'D': options.debugMode = ReadNumber(optarg); break;
        // Parsing goes on after -V, so a later bad option still sets invalid, and RunVup tests
        // invalid before version.
        case 'V':
            std::fprintf(out, "%s_%s\n", "Vup", GetVupVersion().c_str());
            std::fflush(out);
            options.version = true;
            break;
        default:
            PrintUsage(out);
            options.invalid = true;
            break;
        }
    }
    return options;
}

CaptureFormat ChooseCaptureFormat(int width, int height, int frameRate)
{
    // Both sides must exceed full HD: 3840x2160 gives UHD at 30 whatever rate was asked for, while
    // 3840x1080 falls through to 1920x1080. There the rate is rounded to one of two values: 50
    // becomes 60, and 30 or less, including the default 0, becomes 30.
    if (width > kFullHdWidth && height > kFullHdHeight)
        return {kUhdWidth, kUhdHeight, kUhdRate};
    return {kFullHdWidth, kFullHdHeight, frameRate > kLowRate ? kHighRate : kLowRate};
}

int RunVup(int argc, char** argv, VupServices& services)
{
    const VupOptions options = ParseVupOptions(argc, argv, stdout);
    IsBYODAutoPresent = options.autoPresent;
    IsBYODPassiveAutoPresent = options.passiveAutoPresent;
    IsBYOMAutoPresent = options.autoConference;
    // Only -D 1 selects this mode; the default of -1 and other numbers leave it off.
    bIsVCOnly = options.debugMode == 1;
    if (options.invalid)
        return kExitUsage;
    if (options.version)
        return kExitSuccess;
    // Only -A conflicts with -D 1; -P together with -D 1 passes this check.
    if (IsBYODAutoPresent && bIsVCOnly) {
        std::printf("Auto Play Mode is not Support VC\n");
        std::fflush(stdout);
        return kExitSuccess;
    }
    if (!options.hasAddress) {
        std::fprintf(stderr, "Error: -L option is required.\n");
        PrintUsage(stdout);
        return kExitNoAddress;
    }
    if (!services.ReadConfiguration())
        return kExitFailure;

    const bool debug = IsDebugMode();
    const CaptureFormat format = ChooseCaptureFormat(options.width, options.height, options.frameRate);
    services.InstallCrashHandler();
    for (auto& byte : gVCState)
        byte = 0;

    DBusComm* bus = services.StartBus();
    if (bus == nullptr) {
        MAIN_LOG("DBusComm Initial Failed");
        MAIN_LOG("Exit");
        return kExitFailure;
    }
    DBComm = bus;

    const std::string version = GetVupVersion();
    MAIN_LOG(">>>>> %s <<<<<", version.c_str());
    MAIN_LOG("Connect IP: %s", options.address.c_str());
    MAIN_LOG("Resolution: %dx%d", format.width, format.height);
    MAIN_LOG("Frame Rate: %d", format.frameRate);

    AppFacade* facade = services.StartFacade(format, debug, bIsVCOnly);
    if (facade == nullptr) {
        // The event travels over the session bus, so it has to be sent before Shutdown releases
        // the bus.
        SendDBusEvent("main", __LINE__, kStateDPUnsupport);
        MAIN_LOG("TessylImp Initial Failed");
        MAIN_LOG("Exit");
        services.Shutdown();
        DBComm = nullptr;
        return kExitFailure;
    }
    // From here on handlers and workers can reach the facade, which is why the pairing exits below
    // return without calling Shutdown.
    TSImp = facade;
    const AppTiming& timing = GetAppTiming();

    // The program ends early here (pairing, refusals); the bus and facade stay for the
    // detached workers until the process exits.
    if (PairingStage(1, false))
        return kExitSuccess;

    for (int attempt = 1; attempt <= AppTiming::kStartupAttempts; ++attempt) {
        MAIN_LOG("Try to Connect to Device %s by %d times", options.address.c_str(), attempt);
        iResult = kPending;
        facade->Connect(options.address);
        // Keeps a missing answer apart from a reported failure, which PollResult would merge into
        // one value. Only the timeout logs the bound and sends kStateTessylFail here; both then
        // end the program without another attempt.
        const bool answered = [&] {
            const auto deadline = std::chrono::steady_clock::now() + timing.connectBound;
            while (iResult == kPending) {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                AppSleep(timing.resultPoll);
            }
            return true;
        }();
        if (!answered) {
            MAIN_LOG("No answer to the connection within %lld ms", static_cast<long long>(timing.connectBound.count()));
            SendDBusEvent("main", __LINE__, kStateTessylFail);
            iResult = kFailed;
        }
        if (iResult == kFailed) {
            MAIN_LOG("Connect action is Failed and then return");
            return kExitFailure;
        }
        if (iResult == 0)
            break;
    }

    if (PairingStage(2, true))
        return kExitSuccess;

    for (int attempt = 1; attempt <= AppTiming::kStartupAttempts; ++attempt) {
        MAIN_LOG("Login to Device %s by %d times", options.address.c_str(), attempt);
        iResult = kPending;
        // A refused request brings no result to wait for, so the next attempt starts at once
        // instead of sitting out loginBound.
        if (!facade->Login(kUserName, ""))
            continue;
        if (PollResult(timing.loginBound) == 0)
            break;
    }

    if (PairingStage(3, true))
        return kExitSuccess;

    // Running out of login attempts does not end the program by itself; this bound does, if the
    // stream stays closed.
    const auto streamDeadline = std::chrono::steady_clock::now() + timing.streamBound;
    while (!IsStreamOpened) {
        if (std::chrono::steady_clock::now() >= streamDeadline) {
            MAIN_LOG("The Stream did not open within %lld ms", static_cast<long long>(timing.streamBound.count()));
            SendDBusEvent("main", __LINE__, kStateTessylFail);
            return kExitFailure;
        }
        MAIN_LOG("The Stream is continued to open...");
        AppSleep(timing.streamPoll);
    }

    // Reads the shared flags, not the parsed options. IsBYOMAutoPresent has no part in this
    // choice: with -M alone the client reports Stop and waits.
    const bool autoPresent = IsBYODAutoPresent || IsBYODPassiveAutoPresent;
    if (!autoPresent) {
        SendDBusEvent("main", __LINE__, kStateStop);
    } else if (IsModeratorMode) {
        if (PairingStage(4, true))
            return kExitSuccess;
        // Under a moderator the client does not start presenting by itself; it forwards the
        // control message and reports Stop.
        facade->ForwardMessage(kModeratorControlMessage);
        SendDBusEvent("main", __LINE__, kStateStop);
    } else {
        for (int attempt = 1; attempt <= AppTiming::kStartupAttempts; ++attempt) {
            MAIN_LOG("Play to Device");
            iResult = kPending;
            facade->Play();
            if (PollResult(timing.playBound) == 0)
                break;
        }
    }

    SendDBusEvent("main", __LINE__, kStateInitialFinish);
    IsTessylIniaial = true;
    MAIN_LOG("Initial Finish");

    // The handler is installed only after start-up, so quit cannot be set by SIGINT during the
    // waits above, none of which test it.
    struct sigaction action = {};
    action.sa_handler = sigterm_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    while (!quit)
        AppSleep(timing.idlePoll);

    // Say goodbye to the receiver instead of dropping the connection: stop presenting and
    // disconnect, waiting a bounded time for both results, then release the facade.
    const auto deadline = std::chrono::steady_clock::now() + timing.quitBound;
    // A stop is asked only of a running presentation: a stopped one has nothing to end,
    // and its result would report Stop a second time.
    if (PlayState != 0) {
        iResult = kPending;
        facade->Stop();
        AwaitUntil(deadline);
    }
    // Sampled before the request, because the flag may change on another thread while the
    // disconnect runs. The result is awaited only if the request was accepted and a stream was
    // open.
    const bool streamOpen = IsStreamOpened;
    iResult = kPending;
    if (facade->Disconnect() && streamOpen)
        AwaitUntil(deadline);
    // Must precede the wait for workers: one that starts later then finds null, and only those
    // already holding the pointer have to finish.
    TSImp = nullptr;
    // A worker that loaded the facade before it was taken away finishes before it goes.
    while (LiveAppWorkers() > 0 && std::chrono::steady_clock::now() < deadline)
        AppSleep(timing.resultPoll);
    services.Shutdown();
    DBComm = nullptr;
    return kExitSuccess;
}
