// Vup's crash handler: on a fatal signal a dump of the crash is written into a folder, a callback told, the signal re-raised.
#pragma once

#include <csignal>
#include <string>

#if defined(VUP_USE_BREAKPAD)
// The device build (TSL_VUP_BREAKPAD) takes Breakpad's handler, of the same shape.
#include "client/linux/handler/exception_handler.h"
using CrashDumpDescriptor = google_breakpad::MinidumpDescriptor;
using CrashHandler = google_breakpad::ExceptionHandler;
#else

// The folder dumps go to and, once one is written, its path.
class CrashDumpDescriptor final {
public:
    static constexpr size_t kMaxPath = 512;
    explicit CrashDumpDescriptor(const std::string& folder);

    const std::string& directory() const { return mFolder; }
    // The latest dump's path; empty before a crash.
    const char* path() const { return mPath; }

private:
    friend class CrashHandler;
    std::string mFolder;
    char mPath[kMaxPath] = {};  // written by the signal handler only
};

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTRAP running on an
// alternate stack of the installing thread (so a stack overflow there is caught too). On a
// signal, with async-signal-safe calls only: asks the filter (false: no dump), writes a new
// 0600 file into the folder (signal, code, fault address, program counter, backtrace and
// the process's memory maps), calls the callback with the descriptor, the context and
// whether the dump was written, puts the default action back and re-raises the signal.
// One handler a process; the latest installed wins.
//
// A thread other than the installer has no alternate stack: its stack overflow ends the
// process without a dump. A second thread crashing while a dump is written waits for the
// first to end the process.
class CrashHandler final {
public:
    using FilterCallback = bool (*)(void* context);
    using DumpCallback = bool (*)(const CrashDumpDescriptor& descriptor, void* context, bool succeeded);

    // serverFd: an out-of-process dump server's descriptor; none exists here, -1 expected.
    CrashHandler(const CrashDumpDescriptor& descriptor, FilterCallback filter, DumpCallback callback, void* context,
                 bool install, int serverFd);
    ~CrashHandler();
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

private:
    static void OnSignal(int sig, siginfo_t* info, void* ucontext);
    void Install();
    void Uninstall();

    CrashDumpDescriptor mDescriptor;
    FilterCallback mFilter;
    DumpCallback mCallback;
    void* mContext;
    bool mInstalled = false;
    void* mAltStack = nullptr;
};

#endif

// Writes "Output Dmp Path: <path> <0|1>" and a line feed to fd with write(2): the crash
// callback's report, safe inside a crashed process.
void WriteDumpPathLine(int fd, const char* path, bool succeeded);
