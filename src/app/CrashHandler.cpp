// Vup's crash handler: alternate stack, signal handlers and a dump written with async-signal-safe calls only.
#include "CrashHandler.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#if !defined(VUP_USE_BREAKPAD)
namespace {

// Turns a fatal signal into a text dump and then lets the process die of that same signal. Install
// does beforehand what should not wait for the crash: it maps the alternate stack, publishes the
// object in gHandler and saves the former actions in gPrevious. OnSignal claims gDumping, creates
// the file through CreateDump, fills it through WriteDump and reports to the callback. Text builds
// each piece on the stack, since the heap may be locked or damaged at that moment. Uninstall puts
// the former actions back before it releases the stack.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 64;
constexpr mode_t kDumpMode = 0600;
constexpr const char* kMapsPath = "/proc/self/maps";

// A signal handler gets no user pointer, so OnSignal finds its object through this global.
std::atomic<CrashHandler*> gHandler{nullptr};
// Set by the first crash and never cleared, because the process ends after it.
std::atomic<bool> gDumping{false};
// Slot i holds the former action of kSignals[i].
struct sigaction gPrevious[kSignalCount];

// Formatting without stdio: each appends to a fixed buffer and never allocates.
class Text final {
public:
    void add(const char* s)
    {
        // One byte stays reserved for the terminator; text that does not fit is cut off silently.
        while (*s && mLength + 1 < sizeof(mBuffer)) {
            mBuffer[mLength++] = *s++;
        }
        mBuffer[mLength] = '\0';
    }
    void number(uint64_t v, unsigned base = 10)
    {
        // Digits come out lowest first and are turned round below: 26 in base 16 gives a, then 1,
        // and ends as 0x1a. A 64-bit value has at most 20 decimal digits, so 24 places are enough.
        // The do loop makes zero print as 0.
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v && n < 24);
        char out[26];
        int k = 0;
        if (base == 16) {
            out[k++] = '0';
            out[k++] = 'x';
        }
        while (n) {
            out[k++] = digits[--n];
        }
        out[k] = '\0';
        add(out);
    }
    void signedNumber(int64_t v)
    {
        if (v < 0) {
            add("-");
            number(static_cast<uint64_t>(-v));
        } else {
            number(static_cast<uint64_t>(v));
        }
    }
    const char* c_str() const { return mBuffer; }
    size_t size() const { return mLength; }
    void clear()
    {
        mLength = 0;
        mBuffer[0] = '\0';
    }

private:
    char mBuffer[CrashDumpDescriptor::kMaxPath + 64] = {};
    size_t mLength = 0;
};

bool WriteAll(int fd, const char* data, size_t size)
{
    // write may accept only part of the data, so the loop moves on by the amount taken.
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteText(int fd, const Text& t)
{
    return WriteAll(fd, t.c_str(), t.size());
}

uintptr_t ProgramCounter(void* ucontext)
{
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    if (!uc) {
        return 0;
    }
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#else
    return 0;
#endif
}

// Opens a new dump file in folder named after the time and the process; its path goes to path.
int CreateDump(const std::string& folder, char* path, size_t capacity)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // At second 1700000000 in process 42 the first name is crash-1700000000-42-0.dmp; if it
    // exists, the next try ends in -1.dmp.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        Text name;
        name.add(folder.c_str());
        name.add("/crash-");
        name.number(static_cast<uint64_t>(now.tv_sec));
        name.add("-");
        name.number(static_cast<uint64_t>(getpid()));
        name.add("-");
        name.number(attempt);
        name.add(".dmp");
        // Keeps the copy into path, terminator included, within its capacity.
        if (name.size() + 1 > capacity) {
            return -1;
        }
        // O_EXCL makes an existing name fail with EEXIST, so an earlier dump is not overwritten.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kDumpMode);
        if (fd >= 0) {
            memcpy(path, name.c_str(), name.size() + 1);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

bool WriteDump(int fd, int sig, const siginfo_t* info, void* ucontext)
{
    Text t;
    t.add("Vup crash dump\nsignal ");
    t.number(static_cast<uint64_t>(sig));
    t.add("\ncode ");
    t.signedNumber(info ? info->si_code : 0);
    t.add("\naddress ");
    t.number(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
    t.add("\npc ");
    t.number(ProgramCounter(ucontext), 16);
    t.add("\npid ");
    t.number(static_cast<uint64_t>(getpid()));
    t.add("\ntid ");
    t.number(static_cast<uint64_t>(gettid()));
    t.add("\nbacktrace\n");
    bool ok = WriteText(fd, t);

    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        t.clear();
        t.add("  ");
        t.number(reinterpret_cast<uintptr_t>(frames[i]), 16);
        t.add("\n");
        // The write stands before ok, so it runs even after an earlier failure; once false, ok
        // stays false.
        ok = WriteText(fd, t) && ok;
    }
    t.clear();
    t.add("maps\n");
    ok = WriteText(fd, t) && ok;
    // The frames above are raw addresses; the maps allow them to be matched to a library later. If
    // the maps cannot be opened, the dump still counts as written.
    const int maps = open(kMapsPath, O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(maps, buffer, sizeof(buffer))) > 0) {
            ok = WriteAll(fd, buffer, static_cast<size_t>(n)) && ok;
        }
        close(maps);
    }
    return ok;
}

}  // namespace

CrashDumpDescriptor::CrashDumpDescriptor(const std::string& folder) : mFolder(folder) {}

CrashHandler::CrashHandler(const CrashDumpDescriptor& descriptor, FilterCallback filter, DumpCallback callback,
                           void* context, bool install, int /*serverFd*/)
    : mDescriptor(descriptor), mFilter(filter), mCallback(callback), mContext(context)
{
    if (install) {
        Install();
    }
}

CrashHandler::~CrashHandler()
{
    Uninstall();
}

void CrashHandler::Install()
{
    // backtrace loads the unwinder on its first call, which is not safe in a handler: do it now.
    void* frame[1];
    backtrace(frame, 1);

    // If the mapping fails, the handlers are still installed but run on the crashing thread's
    // normal stack.
    mAltStack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mAltStack != MAP_FAILED) {
        stack_t stack{};
        stack.ss_sp = mAltStack;
        stack.ss_size = kAltStackSize;
        sigaltstack(&stack, nullptr);
    } else {
        mAltStack = nullptr;
    }
    // Published before the first sigaction, so that a signal arriving in between already finds the
    // object.
    gHandler = this;
    struct sigaction action {};
    action.sa_sigaction = &CrashHandler::OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Blocking the whole set keeps another of these signals from nesting inside the handler on the
    // same thread.
    for (int sig : kSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    for (int i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &action, &gPrevious[i]);
    }
    mInstalled = true;
}

void CrashHandler::Uninstall()
{
    if (!mInstalled) {
        return;
    }
    // A failed exchange overwrites its first argument, hence this copy. If a later handler has
    // taken over, its actions are left in place.
    CrashHandler* self = this;
    if (gHandler.compare_exchange_strong(self, nullptr)) {
        for (int i = 0; i < kSignalCount; ++i) {
            sigaction(kSignals[i], &gPrevious[i], nullptr);
        }
    }
    if (mAltStack) {
        // sigaltstack concerns the calling thread only, so the object has to be destroyed on the
        // thread that installed it. The stack is disabled before it is unmapped.
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        munmap(mAltStack, kAltStackSize);
        mAltStack = nullptr;
    }
    mInstalled = false;
}

void CrashHandler::OnSignal(int sig, siginfo_t* info, void* ucontext)
{
    const int savedErrno = errno;
    // exchange returns the former value, so just one thread sees false and goes on.
    if (gDumping.exchange(true)) {
        // Another thread is writing its dump and will end the process.
        for (;;) {
            pause();
        }
    }
    CrashHandler* self = gHandler.load();
    // A null filter counts as consent to the dump.
    if (self && (!self->mFilter || self->mFilter(self->mContext))) {
        CrashDumpDescriptor& d = self->mDescriptor;
        const int fd = CreateDump(d.mFolder, d.mPath, sizeof(d.mPath));
        bool ok = false;
        if (fd >= 0) {
            ok = WriteDump(fd, sig, info, ucontext);
            // fsync comes first in the condition so that it runs even when a write has failed.
            ok = fsync(fd) == 0 && ok;
            close(fd);
        }
        // Also called when no file could be created; the path is then still empty and ok is false.
        if (self->mCallback) {
            self->mCallback(d, self->mContext, ok);
        }
    }
    // Default action back and the signal again: the process ends by it, as without a handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kSignals) {
        sigaction(s, &dfl, nullptr);
    }
    errno = savedErrno;
    // The signal is blocked while its handler runs, so raise leaves it pending until the return.
    raise(sig);
    // A fault re-runs its instruction on return and ends the process with the default action.
}

#endif

void WriteDumpPathLine(int fd, const char* path, bool succeeded)
{
    // Three writes: no formatting, no buffer, safe in a crashed process.
    const char* p = path ? path : "";
    const char* tail = succeeded ? " 1\n" : " 0\n";
    constexpr char kLead[] = "Output Dmp Path: ";
    // sizeof counts the terminating zero, which must not reach the output.
    ssize_t ignored = write(fd, kLead, sizeof(kLead) - 1);
    ignored = write(fd, p, strlen(p));
    ignored = write(fd, tail, strlen(tail));
    (void)ignored;
}
