// UDP transport of receiver discovery: one group socket and one socket per IPv4 interface on one port, a receive thread, and the send operations.
#pragma once

#include "CentralStore.h"
#include "Socket.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace TSL {

// Threads: the receive thread (recvTask) and any number of callers of the send operations
// and setNetworkInterfaces. mMutex guards the group socket pointer, the interface map, the
// record pool, the changed flag and the socket map; senders hold it for the whole send.
// Only the receive thread creates and closes sockets while running (close() does so after
// joining it), so the descriptors in its local table stay valid without the lock. Listener
// operations run on the receive thread with no lock of this object held: they may send,
// but must not call stop() or close(), which join that thread.
//
// Sockets: the group socket is bound to the port on every address and joins the group on
// each interface address (a join on "any interface" needs a multicast or default route,
// which a network without a gateway lacks); a failed join is logged and the socket kept.
// Each interface socket is bound to its interface's address and the same port.
class SimpleBroadcast {
public:
    using _NetworkInterfaceInformation = CentralStore::_NetworkInterfaceInformation;
    // Interface name -> record; the caller keeps the records, which are copied.
    using NetworkInterfaceMap = std::map<std::string, _NetworkInterfaceInformation*>;

    // Called on the receive thread, no lock held.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onSimpleBroadcastBegin(SimpleBroadcast* sender) = 0;
        // After every successful (re)build of all sockets.
        virtual void onSimpleBroadcastSocketOpened(SimpleBroadcast* sender) = 0;
        // A (re)build failed with the socket layer's code; it is retried once a second.
        virtual void onSimpleBroadcastOpenSocketFailed(SimpleBroadcast* sender, int error) = 0;
        // data holds length bytes and a NUL behind them; it and address are valid only
        // during the call. address is a Socket::SocketAddr of addressLength bytes.
        virtual void onSimpleBroadcastRecv(SimpleBroadcast* sender, const char* data, int length,
                                           unsigned int ifIndex, const char* ifName, void* address,
                                           unsigned int addressLength) = 0;
        // A wait or receive failed; the thread goes on.
        virtual void onSimpleBroadcastError(SimpleBroadcast* sender, int error) = 0;
        virtual void onSimpleBroadcastEnd(SimpleBroadcast* sender) = 0;
    };

    static constexpr int kRecordPoolSize = 8;         // most interfaces ever held
    static constexpr int kReceiveBufferSize = 8192;   // one datagram, cut to size - 1 and NUL-ended
    static constexpr int kMaxGroupLength = 63;
    static constexpr int kMinAddressLength = 7;       // shortest dotted IPv4 text, "1.2.3.4"
    static constexpr int kWaitMillis = 1000;          // longest wait of the receive thread
    static constexpr int kSourceAddressSize = 128;
    static constexpr unsigned char kMulticastTtl = 1;

    SimpleBroadcast() = default;
    virtual ~SimpleBroadcast();

    SimpleBroadcast(const SimpleBroadcast&) = delete;
    SimpleBroadcast& operator=(const SimpleBroadcast&) = delete;

    // -998 null or empty group, one over kMaxGroupLength characters, or port 0; -994 when
    // open. Creates no socket: they come after start() and setNetworkInterfaces().
    virtual int open(const char* group, uint16_t port);
    // stop(), then closes every socket and frees the records and the buffer.
    virtual void close();
    virtual const char* ip();
    virtual uint16_t port();
    // Replaces the interface set (at most kRecordPoolSize records, in name order); true
    // when the receive thread will rebuild the sockets. Null or an empty map clears it.
    virtual bool setNetworkInterfaces(const NetworkInterfaceMap* interfaces);
    // -998 null listener, -994 a listener is set already, -997 not open, -993 no thread.
    virtual int start(Listener* listener);
    // Ends the receive thread (within about kWaitMillis) and forgets the listener; the
    // sockets stay open.
    virtual void stop();
    // 0 at once for null data or length < 1. A named interface's socket (-987 unknown), or
    // with a null or empty name the group socket (-997 none). The send's result.
    virtual int sendTo(const char* ifName, const char* data, int length, const char* ip, uint16_t port);
    virtual int sendTo(const char* ifName, const char* data, int length, const void* address,
                       unsigned int addressLength);
    // To the interface's broadcast address (group address) and the port, on its socket.
    // -998 bad arguments, -987 unknown interface.
    virtual int broadcast(const char* ifName, const char* data, int length);
    virtual int multicast(const char* ifName, const char* data, int length);
    // One configured socket (a Socket*) in *socket: -998 for port 0, a group shorter than
    // kMinAddressLength or a null out-pointer; else 0 or the failing step's code.
    virtual int openMulticastSocket(const char* ifIp, uint16_t port, const char* group, void** socket);
    virtual void closeMulticastSocket(void* socket);

protected:
    virtual void recvTask();

private:
    using Record = std::unique_ptr<_NetworkInterfaceInformation>;
    struct LocalSocket {
        Socket* socket = nullptr;
        int fd = -1;
    };

    // Steps 1 to 4 of a socket: open, options, bind. The caller joins.
    int makeSocket(const char* ifIp, uint16_t port, Socket** out);
    // Under mMutex.
    void closeAllSocketsLocked();
    void returnRecordLocked(Record record);
    bool insertRecordLocked(const std::string& name, const _NetworkInterfaceInformation& from);
    // Under mMutex: rebuilds every socket into table; false when the build failed.
    bool rebuildLocked(LocalSocket* table, int* count, int* groupFd, int* error);
    // The 1 s idle pause of the receive thread.
    void pause();
    void receiveGroup(Listener* listener);
    void receiveInterfaces(Listener* listener, const LocalSocket* table, int count, const bool* ready);

    std::atomic<Listener*> mListener{nullptr};
    Socket* mGroupSocket = nullptr;  // owned; guarded by mMutex
    char mGroup[kMaxGroupLength + 1] = {};
    uint16_t mPort = 0;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::unique_ptr<char[]> mBuffer;  // its presence marks the object open
    std::deque<Record> mPool;
    std::map<std::string, Record> mInterfaces;
    bool mChanged = false;
    std::mutex mMutex;
    std::map<std::string, Socket*> mSockets;  // owned
};

}  // namespace TSL
