// The SSDP vocabulary tables, and SimpleSSDP: sockets, the four messages, the monitor and echo threads, the datagram parser and the table of services heard.
#include "SimpleSSDP.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace TSL {

// The unused slots hold empty strings rather than null, so an index from 0 to 8 yields a readable
// C string.
const char* const kAppTypeString[kAppTypeCount] = {
    "UNKNOWN", "Tessyl_WPS", "Tessyl_Client", "Tessyl_ButtonClient", "Tessyl_ModeratorClient", "", "", "", "",
};

const char* const SimpleSSDP::kHTTPVersionString[kHTTPVersionCount] = {"HTTP/1.0", "HTTP/1.1"};

const char* const SimpleSSDP::kSSDPMethodString[kSSDPMethodCount] = {"M-SEARCH", "NOTIFY"};

// The order must match SSDPHeaderField, because Name() indexes this table with the enum value:
// kSSDPHeaderFieldUsn is 10 and must land on "USN". Inserting a name in one place alone shifts
// what Find() looks up.
const char* const SimpleSSDP::kSSDPHeaderFieldString[kSSDPHeaderFieldCount] = {
    "HOST", "MAN", "MX", "ST", "CACHE-CONTROL", "LOCATION", "EXT", "SERVER",
    "NT", "NTS", "USN", "USER-AGENT", "ECHO", "IF", "OPT",
};

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr int kStatusOk = 200;
constexpr int64_t kMillisPerSecond = 1000;
// Far above any age the code keeps, yet low enough that one more step of value * 10 + 9 in
// Decimal() still fits in 64 bits.
constexpr int64_t kDecimalLimit = int64_t(1) << 50;

SimpleSSDP::Clock gRealClock;

const char* Name(SimpleSSDP::SSDPHeaderField f) { return SimpleSSDP::kSSDPHeaderFieldString[f]; }

// Null gives an empty string, and text longer than max is cut silently. strnlen stops at max, so
// no more than that is read.
std::string Cut(const char* text, size_t max)
{
    if (!text)
        return std::string();
    return std::string(text, strnlen(text, max));
}

// Clears the whole field first and copies at most N - 1 bytes, so the result is zero-terminated
// whatever the length: a 64-byte host field keeps up to 63 characters.
template <size_t N>
void Store(char (&field)[N], const std::string& text)
{
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// An empty prefix matches every text, which is why handlePacket() tests for an empty search target
// before calling this.
bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A decimal number as C reads it (sign, then digits up to the first other character),
// saturating instead of overflowing.
int64_t Decimal(const std::string& text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    // "200abc" gives 200, "-5" gives -5, and text with no leading digit gives 0. Spaces are not
    // skipped, so " 5" is 0 as well.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(kDecimalLimit, value * 10 + (text[i] - '0'));
    return negative ? -value : value;
}

// Null means the header was absent, while a header with no value gives a pointer to an empty
// string. The pointer refers into the map and lasts as long as that entry.
const std::string* Find(const std::map<std::string, std::string>& headers, SimpleSSDP::SSDPHeaderField f)
{
    auto it = headers.find(Name(f));
    return it == headers.end() ? nullptr : &it->second;
}

void DeleteSocket(std::unique_ptr<Socket>& s)
{
    if (!s)
        return;
    s->close();
    s.reset();
}

// Runs the setup steps in order and returns the first failing code, leaving the socket for the
// caller to close. Non-blocking mode matters to the receive loops: if a datagram is gone by the
// time it is read, the thread goes back to its running flag instead of hanging.
int OpenSocket(Socket& s)
{
    int rc = s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram, Socket::kProtocolDefault, -1);
    if (rc == 0)
        rc = s.setReuseAddrFlag(true);
    if (rc == 0)
        rc = s.setNoSigPipeFlag(true);
    if (rc == 0)
        rc = s.setNonblockFlag(true);
    return rc;
}

}  // namespace

// The value wraps after 2^32 ms, about 49.7 days. Ages are therefore taken as 32-bit unsigned
// differences: from 4294967000 to 200 after the wrap is 496 ms.
uint32_t SimpleSSDP::Clock::now() { return uint32_t(TickMillis()); }

SimpleSSDP::SimpleSSDP(Clock* clock) : mClock(clock ? clock : &gRealClock) {}

// close() joins both threads before the table is cleared, so no callback can still be using a
// record. The call resolves to this class's close(), and a subclass that overrides the thread
// tasks must end the threads in its own destructor, before its part of the object is gone.
SimpleSSDP::~SimpleSSDP()
{
    close();
    std::lock_guard<std::mutex> lock(mDeviceLock);
    mDevices.clear();
}

int SimpleSSDP::open(const char* searchTarget, const char* usn, const char* groupHost, unsigned short groupPort)
{
    if (!groupHost || groupHost[0] == '\0' || groupPort == 0)
        return eErrorCodeInvalid;
    // A USN turns the object into an announcer, and its messages carry the search target as ST or
    // NT, so a USN alone is refused. A target alone makes a searcher.
    const bool hasUsn = usn && usn[0] != '\0';
    const bool hasTarget = searchTarget && searchTarget[0] != '\0';
    if (hasUsn && !hasTarget)
        return eErrorCodeInvalid;
    if ((searchTarget && strlen(searchTarget) > size_t(kMaxTextLength)) || (usn && strlen(usn) > size_t(kMaxTextLength)))
        return eErrorCodeInvalid;
    std::unique_lock<std::mutex> lock(mSettingsLock);
    // An open object has to be closed before its identity can change. monitorTask() relies on this
    // when it reads mUsn once for the whole run.
    if (mMonitor || mEcho)
        return eErrorCodeBusy;
    mSearchTarget = hasTarget ? searchTarget : "";
    mUsn = hasUsn ? usn : "";
    mGroupHost = Cut(groupHost, kMaxHostLength);
    mGroupPort = groupPort;

    mMonitor = std::make_unique<Socket>();
    int rc = OpenSocket(*mMonitor);
    if (rc == 0)
        rc = mMonitor->bind(mGroupHost.c_str(), mGroupPort);
    if (rc == 0)
        rc = mMonitor->addMembership(mGroupHost.c_str(), nullptr);
    if (rc == 0) {
        mEcho = std::make_unique<Socket>();
        rc = OpenSocket(*mEcho);
    }
    // Port 0 lets the system choose a free port. Searches leave from it, so their unicast answers
    // come back to this socket and not to the shared group port.
    if (rc == 0)
        rc = mEcho->bind(static_cast<unsigned short>(0));
    // Every message leaves on this socket, so loopback is turned off here to keep the object's own
    // multicasts from coming back to its monitor socket.
    if (rc == 0)
        rc = mEcho->setMulticastLoop(false);
    if (rc != 0) {
        // close() takes mSettingsLock itself and the mutex is not recursive, so it must be
        // released first or the cleanup would deadlock.
        lock.unlock();
        close();
        return rc;
    }
    mMonitorBuffer = std::make_unique<char[]>(kBufferSize);
    mEchoBuffer = std::make_unique<char[]>(kBufferSize);
    return eErrorCodeSuccess;
}

void SimpleSSDP::close()
{
    // Both threads must be gone before a descriptor is closed: a thread that has read the
    // number could otherwise receive on a descriptor the process has just reused. Shutting
    // down wakes their waits without freeing the numbers.
    mRunning = false;
    mEchoRunning = false;
    {
        // The lock covers just the shutdown calls. The threads take mSettingsLock while building
        // messages, so holding it across the joins below could leave both sides waiting.
        std::lock_guard<std::mutex> lock(mSettingsLock);
        if (mMonitor)
            mMonitor->shutdown();
        if (mEcho)
            mEcho->shutdown();
    }
    if (mMonitorThread.joinable())
        mMonitorThread.join();
    if (mEchoThread.joinable())
        mEchoThread.join();
    std::lock_guard<std::mutex> lock(mSettingsLock);
    DeleteSocket(mMonitor);
    DeleteSocket(mEcho);
    mMonitorBuffer.reset();
    mEchoBuffer.reset();
    // Clearing the listener lets start() succeed after the next open(). The table of services is
    // left as it is until the destructor.
    mListener = nullptr;
}

int SimpleSSDP::start(Listener* listener)
{
    if (!listener)
        return eErrorCodeInvalid;
    if (mMonitorThread.joinable() || mEchoThread.joinable() || mListener.load())
        return eErrorCodeBusy;
    {
        std::lock_guard<std::mutex> lock(mSettingsLock);
        if (!mMonitor || !mEcho)
            return eErrorCodeNotInitialized;
        // Zero reads as never sent, so a restarted announcer sends an alive on its first pass
        // instead of waiting out the old period.
        mLastAlive = 0;
    }
    // Set before the threads exist, because a datagram may already be waiting and its callback
    // would otherwise find no listener.
    mListener = listener;
    try {
        // Each flag is raised before its thread starts. In the other order the loop could see
        // false and end at once.
        mRunning = true;
        mMonitorThread = std::thread(&SimpleSSDP::monitorTask, this);
        mEchoRunning = true;
        mEchoThread = std::thread(&SimpleSSDP::echoTask, this);
    } catch (const std::system_error&) {
        // If the second thread cannot be created the first is already running. stop() ends and
        // joins it and clears the listener, so a later start() is not refused as busy.
        stop();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

void SimpleSSDP::stop()
{
    // Sent while the socket is still open. The result is ignored, since a searcher has no USN and
    // gets eErrorCodeInvalid here as a matter of course.
    sendNotifyByeByePacket();
    mRunning = false;
    mEchoRunning = false;
    // Nothing wakes the threads here, so a join can last up to one waitMillis() period. stop()
    // must not be called from a listener callback, as the thread would then be joining itself. The
    // sockets stay open, so start() can follow without open().
    if (mMonitorThread.joinable())
        mMonitorThread.join();
    if (mEchoThread.joinable())
        mEchoThread.join();
    mListener = nullptr;
}

void SimpleSSDP::setTTL(int seconds)
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    // The lower bound of 40 keeps mMaxAge - kRepeatMarginSeconds positive, at least 20 s.
    // monitorTask() casts that difference to unsigned, where a negative value would become an
    // enormous period.
    mMaxAge = std::clamp(seconds, kMinMaxAge, kMaxMaxAge);
}

// An empty host or port 0 holds back alive messages, search answers and bye-byes. Once both are
// set, the monitor thread picks them up on a later pass.
void SimpleSSDP::setLocation(const char* host, unsigned short port)
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mLocationHost = Cut(host, kMaxHostLength);
    mLocationPort = port;
}

// The text is sent as USER-AGENT in searches and as SERVER in the other messages. alive() rejects
// an empty SERVER, so a receiver built on this class stores an announcer only if this text is set.
void SimpleSSDP::setUserAgent(const char* text)
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mUserAgent = Cut(text, kMaxTextLength);
}

void SimpleSSDP::setHeader(const char* name, const char* value)
{
    if (!name || !value)
        return;
    const size_t line = strlen(name) + 2 + strlen(value);
    std::lock_guard<std::mutex> lock(mSettingsLock);
    // Counts the block as it would be after the change, skipping the entry being replaced. Each
    // line costs name + 2 for ": " + value + 2 for CRLF, so "A" with value "b" is a line of 4 and
    // adds 6 to the block.
    size_t block = line + 2;
    for (const auto& [n, v] : mHeaders)
        if (n != name)
            block += n.size() + 2 + v.size() + 2;
    if (line > size_t(kMaxHeaderLineLength) || block > size_t(kMaxHeaderBlockLength)) {
        Logger::SharedInstance()->error("SimpleSSDP: HEADER REFUSED: %s (%zu)", name, line);
        return;
    }
    mHeaders[name] = value;
}

// The caller must hold mSettingsLock. Lines come out sorted by name, because the map is, and each
// ends in CRLF; with no extra headers the result is empty and the message is unaffected.
std::string SimpleSSDP::extraHeadersLocked() const
{
    std::string block;
    for (const auto& [name, value] : mHeaders)
        block += name + ": " + value + kCrLf;
    return block;
}

// The caller holds mSettingsLock, which keeps mEcho and the group address stable during the send.
// A null destination means the multicast group.
int SimpleSSDP::sendLocked(const std::string& message, const Socket::SocketAddr* to, unsigned int toLength)
{
    if (!mEcho)
        return eErrorCodeNotInitialized;
    const int length = int(message.size());
    const int rc = to ? mEcho->sendTo(message.data(), length, *to, toLength)
                      : mEcho->sendTo(message.data(), length, mGroupHost.c_str(), mGroupPort);
    if (rc < 0)
        return rc;
    if (rc == 0)
        return eErrorCodeEof;
    if (rc != length)
        return eErrorCodeIO;
    return eErrorCodeSuccess;
}

int SimpleSSDP::sendMsearchPacket()
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    if (mSearchTarget.empty())
        return eErrorCodeInvalid;
    // Large enough for the longest line: 6 characters of name, a host of at most 63, a colon, 5
    // port digits, CRLF and the terminator make 78.
    char host[96];
    snprintf(host, sizeof(host), "HOST: %s:%u\r\n", mGroupHost.c_str(), unsigned(mGroupPort));
    const std::string m = std::string("M-SEARCH * HTTP/1.1\r\n") + host + "MAN: " + kHeaderValueSSDPDiscover + kCrLf +
                          "MX: 1\r\nST: " + mSearchTarget + kCrLf + extraHeadersLocked() + "USER-AGENT: " + mUserAgent +
                          kCrLf + kCrLf;
    const int rc = sendLocked(m, nullptr, 0);
    // Recorded on success alone, so a failed search is due again on the next pass of monitorTask()
    // rather than a full period later.
    if (rc == 0)
        mLastSearch = mClock->now();
    return rc;
}

int SimpleSSDP::sendMsearchResponsePacket(void* addr, int addrLen)
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    if (mSearchTarget.empty() || mUsn.empty() || mLocationHost.empty() || mLocationPort == 0)
        return eErrorCodeInvalid;
    // The length is checked against the structure because the memcpy below trusts it.
    if (!addr || addrLen <= 0 || size_t(addrLen) > sizeof(Socket::SocketAddr))
        return eErrorCodeInvalid;
    Socket::SocketAddr to{};
    memcpy(&to, addr, size_t(addrLen));
    char fixed[160];
    snprintf(fixed, sizeof(fixed), "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\n", mMaxAge);
    char location[96];
    snprintf(location, sizeof(location), "LOCATION: %s:%u\r\n", mLocationHost.c_str(), unsigned(mLocationPort));
    const std::string m = std::string(fixed) + "ST: " + mSearchTarget + kCrLf + location + "USN: " + mUsn + kCrLf +
                          "EXT:\r\nSERVER: " + mUserAgent + kCrLf + extraHeadersLocked() + kCrLf;
    return sendLocked(m, &to, unsigned(addrLen));
}

int SimpleSSDP::sendNotifyAlivePacket()
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    if (mSearchTarget.empty() || mUsn.empty() || mLocationHost.empty() || mLocationPort == 0)
        return eErrorCodeInvalid;
    char fixed[192];
    snprintf(fixed, sizeof(fixed), "NOTIFY * HTTP/1.1\r\nHOST: %s:%u\r\nCACHE-CONTROL: max-age=%d\r\n",
             mGroupHost.c_str(), unsigned(mGroupPort), mMaxAge);
    char location[96];
    snprintf(location, sizeof(location), "LOCATION: %s:%u\r\n", mLocationHost.c_str(), unsigned(mLocationPort));
    const std::string m = std::string(fixed) + "NT: " + mSearchTarget + kCrLf + "NTS: " + kHeaderValueSSDPAlive + kCrLf +
                          location + "USN: " + mUsn + kCrLf + "SERVER: " + mUserAgent + kCrLf + extraHeadersLocked() +
                          kCrLf;
    const int rc = sendLocked(m, nullptr, 0);
    // As with searches, a failed send leaves the time unchanged and the announcement is retried on
    // the next pass.
    if (rc == 0)
        mLastAlive = mClock->now();
    return rc;
}

// Carries no CACHE-CONTROL or LOCATION, since a receiver's byeBye() finds the record by USN alone.
int SimpleSSDP::sendNotifyByeByePacket()
{
    std::lock_guard<std::mutex> lock(mSettingsLock);
    if (mSearchTarget.empty() || mUsn.empty() || mLocationHost.empty() || mLocationPort == 0)
        return eErrorCodeInvalid;
    char host[96];
    snprintf(host, sizeof(host), "HOST: %s:%u\r\n", mGroupHost.c_str(), unsigned(mGroupPort));
    const std::string m = std::string("NOTIFY * HTTP/1.1\r\n") + host + "NT: " + mSearchTarget + kCrLf +
                          "NTS: " + kHeaderValueSSDPByeBye + kCrLf + "USN: " + mUsn + kCrLf + "SERVER: " + mUserAgent +
                          kCrLf + extraHeadersLocked() + kCrLf;
    return sendLocked(m, nullptr, 0);
}

void SimpleSSDP::receiveOn(Socket* socket, char* buffer, const char* what)
{
    const int ready = socket->isReadyToRead(mClock->waitMillis());
    // A timeout is the normal idle case. Returning lets the calling loop test its running flag
    // and, on the monitor thread, check what is due.
    if (ready == eErrorCodeTimeout)
        return;
    if (ready != 0) {
        fprintf(stderr, "[E] SimpleSSDP: %s SOCKET ERROR. (%d)\n", what, ready);
        fflush(stderr);
        return;
    }
    Socket::SocketAddr from{};
    unsigned int fromLength = sizeof(from);
    const int n = socket->recvFrom(buffer, kBufferSize, from, fromLength);
    // The buffer is not terminated, so the length travels with it. Each thread has its own buffer,
    // and both may be inside handlePacket() at once; the locks taken there protect the shared
    // state.
    if (n > 0)
        handlePacket(buffer, n, &from, fromLength);
}

// The caller holds mDeviceLock. A record with maxAge 180 goes once its age reaches 180000 ms, and
// the listener is told before the erase because the erase frees the record.
void SimpleSSDP::expireLocked(uint32_t now)
{
    for (auto it = mDevices.begin(); it != mDevices.end();) {
        _Device& d = *it->second;
        // 64-bit product: maxAge is at most kMaxMaxAge, so the age fits the 32-bit tick.
        if (uint64_t(uint32_t(now - d.lastSeen)) >= uint64_t(d.maxAge) * kMillisPerSecond) {
            if (Listener* l = mListener.load())
                l->onSimpleSSDPRemoved(this, &d);
            it = mDevices.erase(it);
        } else {
            ++it;
        }
    }
}

void SimpleSSDP::monitorTask()
{
    bool announcing = false;
    {
        std::lock_guard<std::mutex> lock(mSettingsLock);
        announcing = !mUsn.empty();
    }
    while (mRunning) {
        const uint32_t now = mClock->now();
        bool sendAlive = false;
        bool sendSearch = false;
        {
            std::lock_guard<std::mutex> lock(mSettingsLock);
            // With the default maxAge of 180 this is (180 - 20) * 1000 = 160000 ms, so a repeat
            // goes out 20 s before receivers would drop the entry.
            const uint64_t period = uint64_t(mMaxAge - kRepeatMarginSeconds) * kMillisPerSecond;
            if (announcing)
                sendAlive = (mLastAlive == 0 || uint32_t(now - mLastAlive) >= period) && !mLocationHost.empty() &&
                            mLocationPort != 0;
            else
                sendSearch = mLastSearch == 0 || uint32_t(now - mLastSearch) >= period;
        }
        // The decision is made under mSettingsLock but the send happens after its release, since
        // the send methods lock the same mutex themselves.
        if (sendAlive)
            sendNotifyAlivePacket();
        if (!announcing) {
            if (sendSearch)
                sendMsearchPacket();
            std::lock_guard<std::mutex> lock(mDeviceLock);
            expireLocked(now);
        }
        // This bounded wait also paces the loop: the due times above are looked at again after
        // each datagram or timeout, so they are met to within about one wait.
        receiveOn(mMonitor.get(), mMonitorBuffer.get(), "MONITOR");
    }
}

void SimpleSSDP::echoTask()
{
    while (mEchoRunning)
        receiveOn(mEcho.get(), mEchoBuffer.get(), "ECHO");
}

// Splits the datagram into a start line and a header map, then decides by where HTTP/1.1 stands:
// third word for a request, first word for a response. Searches are answered, while notifications
// and answers go on to alive() or byeBye().
int SimpleSSDP::handlePacket(char* data, int len, void* from, unsigned int fromLen)
{
    if (!data || len < 1 || !from || fromLen == 0)
        return eErrorCodeInvalid;
    const int startEnd = FindLineEndCrLf(data, len, 0);
    if (startEnd < 0)
        return eErrorCodeInvalid;
    const std::vector<std::string> startLine = Split(std::string(data, size_t(startEnd)), ' ');
    if (startLine.size() != 3)
        return eErrorCodeInvalid;
    std::map<std::string, std::string> headers;
    int offset = startEnd + 2;
    while (offset < len) {
        const int end = FindLineEndCrLf(data, len, offset);
        // A header line without its CRLF rejects the whole datagram. The closing blank line may be
        // missing, though: the loop then ends when offset reaches len.
        if (end < 0)
            return eErrorCodeInvalid;
        // An empty line ends the headers, and anything after it is ignored.
        if (end == offset)
            break;
        const std::string line(data + offset, size_t(end - offset));
        offset = end + 2;
        // Splits at the first colon, so "LOCATION: host:80" keeps "host:80" as its value.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;  // no name: skipped
        const size_t valueStart = line.find_first_not_of(' ', colon + 1);
        // emplace does not overwrite, so the first of two headers with the same name wins. Leading
        // spaces are dropped from the value and trailing ones stay.
        headers.emplace(line.substr(0, colon), valueStart == std::string::npos ? std::string() : line.substr(valueStart));
    }

    const char* http11 = kHTTPVersionString[kHTTPVersion11];
    if (BeginsWith(startLine[2], http11)) {
        std::string target;
        {
            // Copied so that the lock is free again when sendMsearchResponsePacket() needs it.
            std::lock_guard<std::mutex> lock(mSettingsLock);
            target = mSearchTarget;
        }
        if (BeginsWith(startLine[0], kSSDPMethodString[kSSDPMethodMSearch])) {
            const std::string* st = Find(headers, kSSDPHeaderFieldSt);
            // A prefix match: a target of "X" also accepts "X:1". An empty target would match
            // everything, so it is refused.
            if (!st || target.empty() || !BeginsWith(*st, target.c_str()))
                return eErrorCodeInvalid;
            const std::string* man = Find(headers, kSSDPHeaderFieldMan);
            if (!man)
                return eErrorCodeInvalid;
            if (!BeginsWith(*man, kHeaderValueSSDPDiscover))
                return eErrorCodeNotSupported;
            // The send result is dropped. A searcher that hears a matching M-SEARCH sends nothing,
            // because the method refuses without a USN, and the datagram still counts as handled.
            sendMsearchResponsePacket(from, int(fromLen));
            return eErrorCodeSuccess;
        }
        if (BeginsWith(startLine[0], kSSDPMethodString[kSSDPMethodNotify])) {
            const std::string* nt = Find(headers, kSSDPHeaderFieldNt);
            if (!nt || target.empty() || !BeginsWith(*nt, target.c_str()))
                return eErrorCodeInvalid;
            const std::string* nts = Find(headers, kSSDPHeaderFieldNts);
            if (!nts)
                return eErrorCodeInvalid;
            if (*nts == kHeaderValueSSDPAlive)
                return alive(startLine, headers);
            if (*nts == kHeaderValueSSDPByeBye)
                return byeBye(startLine, headers);
            return eErrorCodeNotSupported;
        }
        return eErrorCodeSuccess;
    }
    if (BeginsWith(startLine[0], http11)) {
        // An answer carries its status as the second word, and Decimal() turns "200" into the
        // number compared here.
        if (Decimal(startLine[1]) != kStatusOk)
            return eErrorCodeFault;
        return alive(startLine, headers);
    }
    return eErrorCodeNotSupported;
}

// Serves both NOTIFY alive and search answers. A known USN has its lifetime renewed, and a new one
// gets a record; the listener hears of either.
int SimpleSSDP::alive(const std::vector<std::string>& startLine, const std::map<std::string, std::string>& headers)
{
    (void)startLine;
    const std::string* cache = Find(headers, kSSDPHeaderFieldCacheControl);
    const std::string* location = Find(headers, kSSDPHeaderFieldLocation);
    const std::string* usn = Find(headers, kSSDPHeaderFieldUsn);
    const std::string* server = Find(headers, kSSDPHeaderFieldServer);
    if (!cache || cache->empty() || !location || location->empty() || !usn || usn->empty() || !server ||
        server->empty())
        return eErrorCodeInvalid;
    int64_t age = 0;
    bool found = false;
    // Takes the first matching directive: "no-cache,max-age=120" gives 120.
    for (const std::string& item : Split(*cache, ',')) {
        const std::vector<std::string> parts = Split(item, '=');
        if (parts.size() == 2 && BeginsWith(parts[0], kMaxAge)) {
            age = Decimal(parts[1]);
            found = true;
            break;
        }
    }
    // Also catches "max-age=0" and a value that does not start with a digit, which Decimal() reads
    // as 0.
    if (!found || age < 1)
        return eErrorCodeInvalid;
    const uint32_t maxAge = uint32_t(std::min<int64_t>(age, kMaxMaxAge));
    const uint32_t now = mClock->now();
    // The key as the record keeps it, so two texts that differ beyond the field are one.
    const std::string key = usn->substr(0, std::min(usn->find('\0'), size_t(kMaxTextLength)));
    // Held from the lookup to the callback, so the monitor and echo threads cannot both add the
    // same USN.
    std::lock_guard<std::mutex> lock(mDeviceLock);
    auto it = mDevices.find(key);
    if (it != mDevices.end()) {
        // For a known service just the lifetime is renewed; host, port and server text stay as
        // first stored.
        it->second->maxAge = maxAge;
        it->second->lastSeen = now;
        if (Listener* l = mListener.load())
            l->onSimpleSSDPUpdated(this, it->second.get());
        return eErrorCodeSuccess;
    }
    const std::vector<std::string> where = Split(*location, ':');
    if (where.size() != 2)
        return eErrorCodeInvalid;
    auto d = std::make_unique<_Device>();
    memset(d.get(), 0, sizeof(_Device));
    Store(d->usn, key);
    Store(d->server, *server);
    Store(d->host, where[0]);
    d->port = uint32_t(Decimal(where[1]));
    d->maxAge = maxAge;
    d->lastSeen = now;
    // Taken before the move, which leaves d null. The record itself stays at the same address, now
    // owned by the map.
    _Device* added = d.get();
    mDevices.emplace(key, std::move(d));
    if (Listener* l = mListener.load())
        l->onSimpleSSDPAdded(this, added);
    return eErrorCodeSuccess;
}

int SimpleSSDP::byeBye(const std::vector<std::string>& startLine, const std::map<std::string, std::string>& headers)
{
    (void)startLine;
    const std::string* usn = Find(headers, kSSDPHeaderFieldUsn);
    if (!usn)
        return eErrorCodeInvalid;
    // Must be cut exactly as alive() cuts it, or a long USN would be stored under one key and
    // looked up under another.
    const std::string key = usn->substr(0, std::min(usn->find('\0'), size_t(kMaxTextLength)));
    std::lock_guard<std::mutex> lock(mDeviceLock);
    auto it = mDevices.find(key);
    if (it != mDevices.end()) {
        // Ownership moves out before the erase, so the entry has left the table when the listener
        // is called while the record lives until the end of this block. An unknown USN is not an
        // error.
        std::unique_ptr<_Device> gone = std::move(it->second);
        mDevices.erase(it);
        if (Listener* l = mListener.load())
            l->onSimpleSSDPRemoved(this, gone.get());
    }
    return eErrorCodeSuccess;
}

}  // namespace TSL
