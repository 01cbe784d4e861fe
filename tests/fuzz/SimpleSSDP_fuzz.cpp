// Fuzzes SimpleSSDP's datagram parser: bytes into handlePacket of an opened announcer or searcher, in a private network namespace so the sockets and answers stay inside.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SimpleSSDP.h"
#include "Socket.h"
#include "TSLCommon.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

class Counting final : public TSL::SimpleSSDP::Listener {
public:
    void onSimpleSSDPAdded(TSL::SimpleSSDP*, TSL::SimpleSSDP::_Device* d) override
    {
        Check(d->maxAge >= 1 && d->maxAge <= uint32_t(TSL::SimpleSSDP::kMaxMaxAge));
        Check(strlen(d->usn) <= size_t(TSL::SimpleSSDP::kMaxTextLength));
        ++known;
    }
    void onSimpleSSDPUpdated(TSL::SimpleSSDP*, TSL::SimpleSSDP::_Device* d) override
    {
        Check(d->maxAge >= 1 && d->maxAge <= uint32_t(TSL::SimpleSSDP::kMaxMaxAge));
    }
    void onSimpleSSDPRemoved(TSL::SimpleSSDP*, TSL::SimpleSSDP::_Device*) override { --known; }
    long known = 0;
};

class Peer final : public TSL::SimpleSSDP {
public:
    int feed(char* data, int len, TSL::Socket::SocketAddr* from)
    {
        return handlePacket(data, len, from, TSL::Socket::kIPv4AddrLength);
    }
};

struct Setup {
    Counting listeners[2];
    Peer peers[2];
    TSL::Socket::SocketAddr loopback{};
    bool ready = false;

    Setup()
    {
        unsigned int len = 0;
        TSL::Socket::InitSocketAddr(loopback, len, "127.0.0.1", 9, TSL::Socket::kAddressFamilyIPv4);
        const char* usns[2] = {"uuid:rx02:02:11:22:33:44:66:urn:Kestrafin:service:Tessyl:2.0", nullptr};
        for (int i = 0; i < 2; ++i) {
            if (peers[i].open("urn:Kestrafin:service:Tessyl:2.0", usns[i], "239.255.255.250", 1900) != 0)
                return;
            peers[i].setLocation("127.0.0.1", 42302);
            peers[i].setUserAgent("Tessyl_WPS Receiver/1.2 Tessyl/2.9.0.0 MODEL/X1");
            // The threads only wait: nothing else reaches the sockets in this namespace.
            if (peers[i].start(&listeners[i]) != 0)
                return;
        }
        ready = true;
    }
};

Setup* gSetup = nullptr;

}  // namespace

// A private namespace with lo up and a route for the group, so open can join; answers go
// to a loopback address inside it. Needs the right to create a network namespace.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (unshare(CLONE_NEWNET) != 0) {
        perror("SimpleSSDP_fuzz: unshare(CLONE_NEWNET)");
        return 0;
    }
    // The set-up needs lo up and a multicast route: through the system's ip tool, without a shell.
    const char* up[] = {"ip", "link", "set", "lo", "up", nullptr};
    const char* route[] = {"ip", "route", "add", "224.0.0.0/4", "dev", "lo", nullptr};
    for (const char* const* argv : {up, route}) {
        const pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    gSetup = new Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!gSetup || !gSetup->ready || size < 1)
        return 0;
    const int which = data[0] & 1;
    // The whole buffer may be datagram: no terminator behind it.
    std::vector<char> copy(data + 1, data + size);
    const int rc = gSetup->peers[which].feed(copy.empty() ? nullptr : copy.data(), int(copy.size()), &gSetup->loopback);
    Check(rc == 0 || rc == TSL::eErrorCodeInvalid || rc == TSL::eErrorCodeNotSupported || rc == TSL::eErrorCodeFault);
    Check(gSetup->listeners[which].known >= 0);
    return 0;
}
