// One POSIX socket (IPv4, IPv6 or local; stream or datagram) with time-limited transfers, multicast and option helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace TSL {

// Results are the library's codes: 0 or a byte count on success, -998 for a bad argument,
// -997 without a descriptor, -994 for a second open, -996 for the local family where only
// IP is handled, -995 for a family that is not handled, -985 for a failed system call,
// -984/-987 for a failed/empty name resolution, -983 for a connect under way, -992 for a
// wait that ran out and -991 for end of stream, a broken or reset connection or a failed
// readiness wait. Nothing throws except a failing mutex in recv or send.
//
// Threads: one recv and one send may run at the same time on different threads; two recv
// (or two send) calls run one after the other, each holding mRecvMutex (mSendMutex) for
// its whole duration including its waits. close() may be called from a third thread while
// they run: it marks the socket closed and shuts it down, which ends their waits, then
// takes both mutexes before it releases the descriptor, so a running transfer never
// touches a descriptor number that the process has meanwhile given to another file.
// Every other operation takes no lock: the owner serialises open, close, option changes,
// recvFrom/recvMsg and the accessors with its own threads.
//
// Waits use poll(), so any descriptor value works, and last at most kWaitRoundMillis at a
// time, so a transfer notices a close even on a descriptor that shutdown cannot wake.
//
// Operations are virtual so that a derived class can intercept them: socket-level flags,
// buffer sizes, time-outs and the pending-error query go through get/setSocketOptions,
// setTcpNoDelayFlag through setTcpOptions, recv/send wait through isReadyToRead/Write on
// readFd()/writeFd(), the text forms of recvFrom/sendTo through their address forms.
class Socket {
public:
    // Values are the system's and are passed to it unchanged.
    enum AddressFamily : int {
        kAddressFamilyLocal = AF_UNIX,   // 1
        kAddressFamilyIPv4 = AF_INET,    // 2
        kAddressFamilyIPv6 = AF_INET6,   // 10
    };
    enum SocketType : int {
        kSocketTypeStream = SOCK_STREAM,    // 1
        kSocketTypeDatagram = SOCK_DGRAM,   // 2
    };
    // 0 is the family's default; any IPPROTO number may be passed.
    enum Protocol : int {
        kProtocolDefault = 0,
        kProtocolTCP = IPPROTO_TCP,
        kProtocolUDP = IPPROTO_UDP,
    };

    // Always travels with its length in bytes (kIPv4AddrLength, kIPv6AddrLength, or for a
    // local address the path's offset plus its length and terminator).
    union SocketAddr {
        sockaddr generic;
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
        sockaddr_un local;
    };

    // One IPv4 address of one interface; every text zero-terminated in a zero-filled array.
    struct _NetworkInterfaceInformation {
        char name[64];
        char mac[20];        // "%02X:%02X:%02X:%02X:%02X:%02X", empty when unknown
        char ip[64];         // dotted
        char netmask[64];    // dotted
        char broadcast[64];  // dotted broadcast, or peer, address
    };

    static constexpr unsigned int kIPv4AddrLength = sizeof(sockaddr_in);    // 16
    static constexpr unsigned int kIPv6AddrLength = sizeof(sockaddr_in6);   // 28
    // Buffer sizes for address texts, terminator included.
    static constexpr int kIPv4TextSize = INET_ADDRSTRLEN;    // 16
    static constexpr int kIPv6TextSize = INET6_ADDRSTRLEN;   // 46
    // Longest local socket path.
    static constexpr int kMaxLocalPathLength = 103;
    // Longest interface name the system accepts (IFNAMSIZ without the terminator).
    static constexpr int kMaxDeviceNameLength = 15;
    static constexpr int kIfNameSize = 64;
    static constexpr unsigned int kInvalidUserSessionId = 0xFFFFFFFF;
    // Longest single wait inside recv and send.
    static constexpr int kWaitRoundMillis = 1000;

    Socket() = default;
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual int fd() const { return mFd.load(); }
    virtual int readFd() const { return mFd.load(); }
    virtual int writeFd() const { return mFd.load(); }
    // The local address text and port recorded by bind (empty and 0 before).
    virtual const std::string& address() const { return mAddress; }
    virtual unsigned short port() const { return mPort; }
    virtual int addressFamily() const { return mFamily; }
    virtual int socketType() const { return mType; }
    virtual int protocol() const { return mProtocol; }

    // Keeps up to 63 characters of name and the system's index of that interface (0 when
    // there is none); null or empty clears both. Nothing is applied to the socket.
    virtual void setIfName(const char* name);
    virtual const char* getIfName() const { return mIfName; }
    virtual unsigned int getIfIndex() const { return mIfIndex; }
    // Opaque values of the owner; they survive close().
    virtual void setUserData(void* data) { mUserData = data; }
    virtual void* getUserData() const { return mUserData; }
    virtual void setUserSessionId(unsigned int id) { mUserSessionId = id; }
    virtual unsigned int getUserSessionId() const { return mUserSessionId; }

    // The socket's own (peer's) port in host order and, when ip is not null, its address
    // text; ip must hold kIPv4TextSize (kIPv6TextSize) characters for an IPv4 (IPv6) socket.
    virtual int getLocalIpAndPort(char* ip, unsigned short& port);
    virtual int getPeerIpAndPort(char* ip, unsigned short& port);

    // Flags that need an open socket (-997 without one).
    virtual int setReuseAddrFlag(bool on);
    virtual int setNonblockFlag(bool on);
    virtual int setTcpNoDelayFlag(bool on);
    // Ignores SIGPIPE for the whole process (true) or restores the default (false). send
    // never raises SIGPIPE on a socket anyway; this also covers other writers.
    virtual int setNoSigPipeFlag(bool on);
    virtual int setBroadcastFlag(bool on);
    // Needed by recvMsg to learn the receiving interface.
    virtual int setPacketInfoFlag(bool on);

    // IPv4 multicast. group and ifIp are dotted texts; a null or empty ifIp means any.
    virtual int addMembership(const char* group, const char* ifIp);
    virtual int dropMembership(const char* group, const char* ifIp);
    virtual int setMulticastLoop(bool on);
    virtual int setMulticastTtl(unsigned char ttl);
    // Outgoing multicast interface by its IPv4 address text (null: any) ...
    virtual int setMulticastIf(const char* ip);
    // ... or by a 4-byte in_addr in network order.
    virtual int setMulticastIf(const void* inAddr);
    // SO_BINDTODEVICE. Refuses null and names longer than kMaxDeviceNameLength (a cut name
    // could be another interface's); the empty name removes the binding.
    virtual int bindToDevice(const char* name);

    // SO_RCVTIMEO / SO_SNDTIMEO in milliseconds; the getters return the value or -985.
    virtual int getRecvTimeoutTime();
    virtual int setRecvTimeoutTime(int ms);
    virtual int getSendTimeoutTime();
    virtual int setSendTimeoutTime(int ms);
    // SO_RCVBUF / SO_SNDBUF in bytes as the system reports them; the getters return the value or -985.
    virtual int getRecvBufferSize();
    virtual int setRecvBufferSize(int bytes);
    virtual int getSendBufferSize();
    virtual int setSendBufferSize(int bytes);

    // Completes a non-blocking connect: 0 connected, -983 still under way, -992 no answer
    // within ms, -985 refused or failed.
    virtual int checkInprogressState(int ms);

    // With fd -1 creates a close-on-exec socket; otherwise adopts fd as it is. -994 when
    // the object has a descriptor, -985 when the system refuses.
    virtual int open(AddressFamily family, SocketType type, Protocol protocol = kProtocolDefault, int fd = -1);
    // Shuts down and closes the descriptor (waiting for a running recv or send to leave)
    // and resets family, type, protocol, address and port; user data, session id and
    // interface name stay. The object may be opened again.
    virtual void close();
    // Forgets the descriptor without closing it and returns it; the caller owns it now.
    virtual int detach();
    // Ends both directions; the descriptor stays until close().
    virtual int shutdown();

    // Resolves host (address or name) for the socket's IP family and type; len becomes
    // kIPv4AddrLength or kIPv6AddrLength.
    virtual int querySocketAddr(const char* host, unsigned short port, SocketAddr& addr, unsigned int& len);
    // Resolves host and connects to the first result.
    virtual int connectToHost(const char* host, unsigned short port);
    // ip is an address text of the socket's IP family, or the path (at most
    // kMaxLocalPathLength characters) of a local socket.
    virtual int connect(const char* ip, unsigned short port);
    virtual int connect(const SocketAddr& addr, unsigned int len);
    // Binds every address of the family.
    virtual int bind(unsigned short port);
    // IP: ip null means every address; the address and port actually bound are recorded.
    // Local: ip is the path (required); a stale socket file there is removed first, any
    // other kind of file is left alone and makes the bind fail.
    virtual int bind(const char* ip, unsigned short port);
    virtual int listen(int backlog);
    // The accepted connection (IP families only), or null with the code in result; -989
    // when a non-blocking socket has no connection waiting.
    virtual std::unique_ptr<Socket> accept(int& result);

    // Waits at most ms milliseconds (negative: 0) for readFd() (writeFd()): 0 ready,
    // -992 time ran out, -991 the wait failed or the descriptor is invalid.
    virtual int isReadyToWrite(int ms);
    virtual int isReadyToRead(int ms);

    // Stream transfers of up to len bytes with a time-out in milliseconds.
    // recv: ms > 0 gathers len bytes within ms (-992 when they do not all come; bytes
    // already read are then dropped); ms = 0 returns what is there at once (0 if nothing);
    // ms < 0 waits without limit for the first bytes and returns what arrived. -991 when
    // the peer closed, -985 on a failed read. On a blocking descriptor each read waits by
    // itself, so ms bounds only the waits between reads.
    // send: ms >= 0 writes within ms (-992 when the socket stays unwritable); ms = 0 returns
    // after the first write; ms < 0 waits without limit for room. -991 when the connection
    // is closed, broken or reset, -985 on another failure.
    // Both return the bytes transferred so far when close() ends them from another thread.
    virtual int recv(char* buf, int len, int ms);
    virtual int send(const char* buf, int len, int ms);

    // One datagram each. The text forms give or take the peer as an address text and a
    // host-order port; ipSize is the capacity of ip. An empty datagram gives 0.
    virtual int recvFrom(char* buf, int len, char* ip, int ipSize, unsigned short& port);
    virtual int recvFrom(char* buf, int len, SocketAddr& addr, unsigned int& addrLen);
    virtual int sendTo(const char* buf, int len, const char* ip, unsigned short port);
    virtual int sendTo(const char* buf, int len, const SocketAddr& addr, unsigned int addrLen);
    // One datagram with the index (and, when ifName is not null, the name; ifName holds at
    // least IF_NAMESIZE characters) of the interface that received it, from the packet
    // information (setPacketInfoFlag(true)); without it both stay unchanged. addrLen is the
    // capacity of addr and is not updated. -985 when nothing or an error was received:
    // an empty datagram, an empty queue on a non-blocking socket (also a datagram dropped
    // between the readiness wait and the read, such as one with a bad checksum) and a
    // failed read all give -985 (signals are retried inside). Unlike recvFrom, which gives
    // 0 for an empty datagram, -985 here is no reason to stop receiving.
    virtual int recvMsg(char* buf, int len, unsigned int& ifIndex, char* ifName, SocketAddr& addr, unsigned int& addrLen);
    virtual int sendMsg(const char* buf, int len, const SocketAddr& addr, unsigned int addrLen);

    // Any option at level SOL_SOCKET / IPPROTO_TCP.
    virtual int getSocketOptions(int opt, void* val, int* len);
    virtual int setSocketOptions(int opt, const void* val, int len);
    virtual int getTcpOptions(int opt, void* val, int* len);
    virtual int setTcpOptions(int opt, const void* val, int len);

    // Text of a raw address in network order: "%u.%u.%u.%u", or for ipv6 eight groups
    // "%04x" joined by ':'. Cut to size - 1 characters; returns the uncut length, -998
    // for a null pointer or a size below 1.
    static int GetIpString(const unsigned char* addr, bool ipv6, char* buf, int size);
    // Host-order port and, when ip is not null and size >= 1, the zero-filled address text
    // (-985 when it does not fit) of an IPv4 or IPv6 address; -995 for another family.
    static int GetIpAndPort(const SocketAddr& addr, char* ip, int size, unsigned short& port);
    // IP: the address from ip (null: every address) and port; -998 when ip is not an
    // address of the family. Local: the path "<ip>_<port>.socket"; -998 when ip is null or
    // the path is longer than kMaxLocalPathLength. -995 for another family.
    static int InitSocketAddr(SocketAddr& addr, unsigned int& len, const char* ip, unsigned short port, AddressFamily family);
    static bool IsIpV4Address(const char* text);
    static bool IsIpV6Address(const char* text);
    // Fills up to max records with the usable IPv4 addresses of the interfaces, in the
    // system's order, one record per address; skips names beginning "lo", "ipsec" or
    // "pdp_ip" and addresses without netmask or broadcast (peer) address. Returns the count
    // (0 when the system list cannot be read), -998 for a null list or max below 1.
    // An interface with two addresses gives two records of one name, in the order the
    // system lists the addresses; a point-to-point interface gives its peer as broadcast.
    // Link state is not looked at: an interface that is down stays listed while it keeps
    // its address.
    static int GetNetworkInterfaceInformation(_NetworkInterfaceInformation* list, int max);

private:
    // Waits for events on fd for at most ms (>= 0), retrying after signals.
    static int waitFor(int fd, short events, int ms);
    int setIpOption(int opt, const void* val, int len);
    int changeMembership(int opt, const char* group, const char* ifIp);
    int getMillisOption(int opt);
    int setMillisOption(int opt, int ms);
    int getIntOption(int opt);
    int setIntOption(int opt, int value);
    int connectFailed();
    bool isIpFamily() const { return mFamily == AF_INET || mFamily == AF_INET6; }

    int mFamily = AF_INET;
    int mType = SOCK_STREAM;
    int mProtocol = 0;
    bool mOpen = false;
    // Written by open, close and detach on the owner's thread; read by recv and send on
    // theirs to notice a close.
    std::atomic<int> mFd{-1};
    std::string mAddress;
    unsigned short mPort = 0;
    std::mutex mRecvMutex;  // held for one whole recv
    std::mutex mSendMutex;  // held for one whole send
    void* mUserData = nullptr;
    unsigned int mUserSessionId = kInvalidUserSessionId;
    char mIfName[kIfNameSize] = {};
    unsigned int mIfIndex = 0;
};

}  // namespace TSL
