// Tavrel: the serial device-communication daemon. Usage: Tavrel <device-path> <baud rate>.
// TAVREL_ROOT (empty on the device) is put in front of every device path.
#include "Daemon.h"
#include "Log.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> gQuit{false};
std::atomic<int> gSignal{0};

void OnInterrupt(int signal)
{
    gSignal = signal;
    gQuit = true;
}

}  // namespace

int main(int argc, char** argv)
{
    // The handler only stores to these; lock-free atomics are safe in a signal handler.
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
    KFSYS::LogOpen();
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    const char* root = std::getenv("TAVREL_ROOT");
    KFSYS::PosixSysOps ops(root != nullptr ? root : "");
    return KFSYS::RunTavrel(argc, argv, ops, gQuit, gSignal);
}
