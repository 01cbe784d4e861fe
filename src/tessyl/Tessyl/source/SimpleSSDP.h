// The SSDP vocabulary shared by the receiver finder and the SSDP peer (its tables, the protocol and application-type names), and the peer itself: an announcer and responder, or a searcher with a table of the services it hears.
#pragma once

#include "Socket.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL {

// The protocol's own name, as it appears in search targets and user agents.
inline constexpr const char* kTessyl = "Tessyl";

// Application-type names, indexed by the "APP_TYPE" setting; slots 5 to 8 hold no name.
inline constexpr int kAppTypeCount = 9;
extern const char* const kAppTypeString[kAppTypeCount];

// With a USN the object announces itself (NOTIFY alive every maxAge - 20 s, a unicast
// answer to each matching M-SEARCH, bye-bye on stop); without one it searches at the same
// period and keeps the services it hears until their max-age runs out.
//
// Threads: the owner's (open, start, stop, close, the setters), the monitor thread (the
// group socket) and the echo thread (the socket every message leaves on, which gets the
// answers to its searches). mSettingsLock guards every field a message is built from, and
// each message is formatted and sent with it held; mDeviceLock guards the table and is held
// across the listener's calls, so a listener must not call alive, byeBye or handlePacket.
class SimpleSSDP {
public:
    // One service heard (searcher).
    struct _Device {
        char usn[256];
        char server[256];
        char host[64];
        uint32_t port;
        uint32_t maxAge;    // seconds
        uint32_t lastSeen;  // Clock::now() of the last announcement or answer
    };

    // Called on the monitor or echo thread with the table lock held; the record is valid
    // for the call and destroyed after onSimpleSSDPRemoved returns.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onSimpleSSDPAdded(SimpleSSDP* ssdp, _Device* device) = 0;
        virtual void onSimpleSSDPUpdated(SimpleSSDP* ssdp, _Device* device) = 0;
        virtual void onSimpleSSDPRemoved(SimpleSSDP* ssdp, _Device* device) = 0;
    };

    // The object's time (milliseconds in 32 bits; it wraps) and the longest single wait of
    // its two threads. The default reads TickMillis and waits kWaitMillis; a test steps it.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual uint32_t now();
        virtual int waitMillis() { return kWaitMillis; }
    };

    enum HTTPVersion : int {
        kHTTPVersion10 = 0,
        kHTTPVersion11 = 1,
        kHTTPVersionCount,
    };
    enum SSDPMethod : int {
        kSSDPMethodMSearch = 0,
        kSSDPMethodNotify = 1,
        kSSDPMethodCount,
    };
    // Header names as written and compared on the wire (exactly, upper case).
    enum SSDPHeaderField : int {
        kSSDPHeaderFieldHost = 0,
        kSSDPHeaderFieldMan = 1,
        kSSDPHeaderFieldMx = 2,
        kSSDPHeaderFieldSt = 3,
        kSSDPHeaderFieldCacheControl = 4,
        kSSDPHeaderFieldLocation = 5,
        kSSDPHeaderFieldExt = 6,
        kSSDPHeaderFieldServer = 7,
        kSSDPHeaderFieldNt = 8,
        kSSDPHeaderFieldNts = 9,
        kSSDPHeaderFieldUsn = 10,
        kSSDPHeaderFieldUserAgent = 11,
        kSSDPHeaderFieldEcho = 12,
        kSSDPHeaderFieldIf = 13,
        kSSDPHeaderFieldOpt = 14,
        kSSDPHeaderFieldCount,
    };

    static const char* const kHTTPVersionString[kHTTPVersionCount];
    static const char* const kSSDPMethodString[kSSDPMethodCount];
    static const char* const kSSDPHeaderFieldString[kSSDPHeaderFieldCount];

    // The double quotes belong to the value.
    static constexpr const char* kHeaderValueSSDPDiscover = "\"ssdp:discover\"";
    static constexpr const char* kHeaderValueSSDPAlive = "ssdp:alive";
    static constexpr const char* kHeaderValueSSDPByeBye = "ssdp:byebye";
    // The CACHE-CONTROL directive that carries the lifetime in seconds.
    static constexpr const char* kMaxAge = "max-age";

    static constexpr int kDefaultMaxAge = 180;
    static constexpr int kMinMaxAge = 40;
    // Ages are kept in seconds and multiplied into milliseconds: this keeps them in 31 bits.
    static constexpr int kMaxMaxAge = 2147483;
    static constexpr int kRepeatMarginSeconds = 20;  // announce or search again at maxAge - this
    static constexpr int kMaxTextLength = 255;
    static constexpr int kMaxHostLength = 63;
    static constexpr int kMaxHeaderLineLength = 254;
    static constexpr int kMaxHeaderBlockLength = 1023;
    static constexpr int kBufferSize = 8192;
    static constexpr int kWaitMillis = 1000;

    // clock: not owned, outlives the object; null uses the real clock.
    explicit SimpleSSDP(Clock* clock = nullptr);
    // close(), then the table and the extra headers go.
    virtual ~SimpleSSDP();

    SimpleSSDP(const SimpleSSDP&) = delete;
    SimpleSSDP& operator=(const SimpleSSDP&) = delete;

    // -998 bad arguments (a USN needs a search target; texts at most kMaxTextLength), -994
    // open already, else 0 or the failing socket step's code (and closed again). The
    // monitor socket joins the group on the default interface, which needs a multicast or
    // default route.
    virtual int open(const char* searchTarget, const char* usn, const char* groupHost, unsigned short groupPort);
    // Ends both threads and closes both sockets; sends nothing. Not from a listener call.
    virtual void close();
    // -998 null listener, -994 started, -997 not open, -993 no thread.
    virtual int start(Listener* listener);
    // Says bye-bye (when it can), ends both threads, forgets the listener.
    virtual void stop();
    // maxAge in seconds, at least kMinMaxAge and at most kMaxMaxAge.
    virtual void setTTL(int seconds);
    virtual void setLocation(const char* host, unsigned short port);
    virtual void setUserAgent(const char* text);
    // Replaces the extra header of that name. Refused (and logged) when a line would pass
    // kMaxHeaderLineLength or the block kMaxHeaderBlockLength characters.
    virtual void setHeader(const char* name, const char* value);
    // 0; -998 a precondition is missing (nothing sent); -988 a short send; -991 a send of
    // 0 bytes; a negative send code as it is.
    virtual int sendMsearchPacket();
    virtual int sendMsearchResponsePacket(void* addr, int addrLen);
    virtual int sendNotifyAlivePacket();
    virtual int sendNotifyByeByePacket();

protected:
    virtual void monitorTask();
    virtual void echoTask();
    virtual int alive(const std::vector<std::string>& startLine, const std::map<std::string, std::string>& headers);
    virtual int byeBye(const std::vector<std::string>& startLine, const std::map<std::string, std::string>& headers);
    // One datagram of len bytes (read within len, never up to a NUL): 0, -998 malformed,
    // -995 not handled, -985 a status other than 200.
    virtual int handlePacket(char* data, int len, void* from, unsigned int fromLen);

private:
    int sendLocked(const std::string& message, const Socket::SocketAddr* to, unsigned int toLength);
    std::string extraHeadersLocked() const;
    void receiveOn(Socket* socket, char* buffer, const char* what);
    void expireLocked(uint32_t now);

    Clock* mClock;
    std::mutex mSettingsLock;
    std::string mSearchTarget;
    std::string mUsn;
    int mMaxAge = kDefaultMaxAge;
    std::string mLocationHost;
    unsigned short mLocationPort = 0;
    std::string mUserAgent;
    std::map<std::string, std::string> mHeaders;
    std::string mGroupHost;
    unsigned short mGroupPort = 0;
    std::unique_ptr<Socket> mMonitor;  // created by open, destroyed by close
    std::unique_ptr<Socket> mEcho;
    std::unique_ptr<char[]> mMonitorBuffer;
    std::unique_ptr<char[]> mEchoBuffer;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mEchoRunning{false};
    uint32_t mLastAlive = 0;   // 0: never
    uint32_t mLastSearch = 0;  // 0: never
    std::atomic<Listener*> mListener{nullptr};
    std::thread mMonitorThread;
    std::thread mEchoThread;

    std::mutex mDeviceLock;
    std::map<std::string, std::unique_ptr<_Device>> mDevices;  // by USN
};

}  // namespace TSL
