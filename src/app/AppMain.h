// The presentation client's command line, capture format and start-up sequence, behind the seams main fills.
#pragma once

#include "AppFacade.h"
#include "DBusComm.h"

#include <atomic>
#include <cstdio>
#include <string>

// Exit codes of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitNoAddress = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailure = -1;

struct VupOptions {
    std::string address;  // -L
    bool hasAddress = false;
    int width = 0;        // -W
    int height = 0;       // -H
    int frameRate = 0;    // -F
    bool autoPresent = false;         // -A with a mode other than 0
    bool passiveAutoPresent = false;  // -P
    bool autoConference = false;      // -M
    int debugMode = -1;               // -D
    bool version = false;             // -V
    bool invalid = false;             // unknown option, missing argument or empty -L
};

// Reads the whole command line ("L:W:H:F:A:PMD:V" and the long options); the option parser's
// diagnostics go to standard error, the usage text to out.
VupOptions ParseVupOptions(int argc, char** argv, std::FILE* out);
void PrintUsage(std::FILE* out);
// "v1.0.0.7"
std::string GetVupVersion();

struct CaptureFormat {
    int width;
    int height;
    int frameRate;
};
CaptureFormat ChooseCaptureFormat(int width, int height, int frameRate);

// What the start-up needs from the outside world. The program's one sets up the real
// crash handler, configuration, session bus and facade; tests put fakes in place.
class VupServices {
public:
    virtual ~VupServices() = default;
    // Reads the configuration; false (after its own message) ends the program with -1.
    virtual bool ReadConfiguration() = 0;
    virtual void InstallCrashHandler() = 0;
    // Connects the session bus and binds its handlers; null when it cannot.
    virtual DBusComm* StartBus() = 0;
    // Makes and initialises the facade with the chosen format and binds the handlers into
    // it; null (with the facade already released) when its Init failed.
    virtual AppFacade* StartFacade(const CaptureFormat& format, bool debug, bool vcOnly) = 0;
    // Releases the facade and the bus at the end of the program.
    virtual void Shutdown() = 0;
};

// Set by the SIGINT handler once start-up has finished.
extern std::atomic<bool> quit;
// The SIGINT handler: "signal %d\n" on standard error by write(2), then quit.
void sigterm_handler(int signal);

// The whole program after the command line: start-up, the idle wait and the end at SIGINT.
// Returns the exit code.
int RunVup(int argc, char** argv, VupServices& services);
