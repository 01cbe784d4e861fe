// SimpleBroadcast: the interface set, socket building, the receive thread and the send operations.
#include "SimpleBroadcast.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace TSL {

namespace {

// Keeps a set of UDP sockets in step with a changing list of network interfaces, sends through
// them on the callers' threads and hands incoming datagrams to a listener on a thread of its own.
// setNetworkInterfaces only edits the records and raises mChanged; the receive loop sees the flag
// at its next pass, rebuilds every socket and then polls them. Senders look a socket up under
// mMutex, the same lock a rebuild takes. The order of use is open, then start and
// setNetworkInterfaces in either order, then close, which stops the thread before it frees what
// the thread uses.
Logger* Log() { return Logger::SharedInstance(); }

// Send failures go to standard error, as the socket layer's own lines do.
void SendFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SendFailed(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

// Accepts null, so cleanup paths can pass a socket that was never made.
void DeleteSocket(Socket* socket)
{
    if (!socket)
        return;
    socket->shutdown();
    socket->close();
    delete socket;
}

// Tells a usable address text from a null or empty one by length alone; it does not parse the
// text.
bool HasAddress(const char* ip) { return ip && strlen(ip) >= size_t(SimpleBroadcast::kMinAddressLength); }

// The length of a received source address: recvMsg reports only the capacity.
unsigned int AddressLength(const Socket::SocketAddr& address, unsigned int capacity)
{
    // The family decides the length; for a family other than these two the full capacity is passed
    // on.
    if (address.generic.sa_family == AF_INET)
        return Socket::kIPv4AddrLength;
    if (address.generic.sa_family == AF_INET6)
        return Socket::kIPv6AddrLength;
    return capacity;
}

// Room for any source address, as a SocketAddr.
union SourceAddress {
    Socket::SocketAddr address;
    char bytes[SimpleBroadcast::kSourceAddressSize];
};

}  // namespace

// The thread must be joined before the members go, since destroying a joinable std::thread ends
// the program.
SimpleBroadcast::~SimpleBroadcast() { close(); }

// Checks the arguments before the open state, so a bad group gives the invalid code even on an
// open object.
int SimpleBroadcast::open(const char* group, uint16_t port)
{
    if (!group || group[0] == '\0' || strlen(group) > size_t(kMaxGroupLength) || port == 0)
        return eErrorCodeInvalid;
    if (mBuffer)
        return eErrorCodeBusy;
    mBuffer = std::make_unique<char[]>(kReceiveBufferSize);
    std::lock_guard<std::mutex> lock(mMutex);
    // No change is pending yet, so a thread started now idles until an interface set arrives.
    mChanged = false;
    mPool.clear();
    // All records are made here. While the object is open, the pool and mInterfaces together hold
    // kRecordPoolSize of them, and later calls only move them between the two.
    for (int i = 0; i < kRecordPoolSize; ++i)
        mPool.push_back(std::make_unique<_NetworkInterfaceInformation>());
    mInterfaces.clear();
    mSockets.clear();
    // At most 63 characters are copied into the 64 zeroed bytes, so the last byte stays the
    // terminator.
    memset(mGroup, 0, sizeof(mGroup));
    strncpy(mGroup, group, kMaxGroupLength);
    mPort = port;
    return eErrorCodeSuccess;
}

// stop() comes first because the receive thread polls these descriptors and writes to mBuffer
// without the lock. Dropping the buffer last makes the object count as closed, and open() works
// again.
void SimpleBroadcast::close()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        closeAllSocketsLocked();
        mPool.clear();
        mInterfaces.clear();
        mChanged = false;
    }
    mBuffer.reset();
}

const char* SimpleBroadcast::ip() { return mGroup; }

uint16_t SimpleBroadcast::port() { return mPort; }

// Wipes the record and queues it for reuse, so the caller must still remove the emptied map entry.
void SimpleBroadcast::returnRecordLocked(Record record)
{
    memset(record.get(), 0, sizeof(*record));
    mPool.push_back(std::move(record));
}

// The name must not be in mInterfaces yet: emplace would keep the old entry, and the record taken
// from the pool would be lost.
bool SimpleBroadcast::insertRecordLocked(const std::string& name, const _NetworkInterfaceInformation& from)
{
    if (mPool.empty())
        return false;  // beyond the pool: dropped without notice
    Record record = std::move(mPool.front());
    mPool.pop_front();
    *record = from;
    mInterfaces.emplace(name, std::move(record));
    return true;
}

// Handles three cases: an empty set gives all records back, a first set is copied in, and
// otherwise the two sets are compared. Each returns mChanged or true, so a change still waiting
// for its rebuild is reported again even if this call altered nothing.
bool SimpleBroadcast::setNetworkInterfaces(const NetworkInterfaceMap* interfaces)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!interfaces || interfaces->empty()) {
        if (mInterfaces.empty())
            return mChanged;
        for (auto& entry : mInterfaces)
            returnRecordLocked(std::move(entry.second));
        mInterfaces.clear();
        mChanged = true;
        return true;
    }
    // The map iterates in name order, so of ten valid names the first eight get records and the
    // last two are left out.
    if (mInterfaces.empty()) {
        for (const auto& [name, info] : *interfaces) {
            if (info && insertRecordLocked(name, *info))
                mChanged = true;
        }
        return mChanged;
    }
    // New names wait here until the vanished ones have given their records back. With eight
    // interfaces held, one gone and one new, inserting at once would find the pool empty.
    std::vector<const NetworkInterfaceMap::value_type*> added;
    for (const auto& entry : *interfaces) {
        // A null record adds nothing, but its name still counts as present below, so an interface
        // already held keeps its old data.
        if (!entry.second)
            continue;
        auto it = mInterfaces.find(entry.first);
        if (it == mInterfaces.end()) {
            added.push_back(&entry);
            continue;
        }
        _NetworkInterfaceInformation& kept = *it->second;
        const _NetworkInterfaceInformation& given = *entry.second;
        // Compares as text up to the terminator but copies the whole field, so differing bytes
        // behind the terminator do not trigger a rebuild.
        const auto update = [&](char* field, const char* text, size_t size) {
            if (strncmp(field, text, size) != 0) {
                memcpy(field, text, size);
                mChanged = true;
            }
        };
        update(kept.ip, given.ip, sizeof(kept.ip));
        update(kept.netmask, given.netmask, sizeof(kept.netmask));
        update(kept.broadcast, given.broadcast, sizeof(kept.broadcast));
        update(kept.mac, given.mac, sizeof(kept.mac));
    }
    for (auto it = mInterfaces.begin(); it != mInterfaces.end();) {
        if (interfaces->count(it->first) == 0) {
            returnRecordLocked(std::move(it->second));
            it = mInterfaces.erase(it);
            mChanged = true;
        } else {
            ++it;
        }
    }
    // Only a name that gets a record changes the set: names beyond the pool would
    // otherwise count as new on every call and rebuild the sockets each time.
    for (const auto* entry : added) {
        if (insertRecordLocked(entry->first, *entry->second))
            mChanged = true;
    }
    return mChanged;
}

// A set listener marks the object as started, so a second start is refused until stop() has
// cleared it.
int SimpleBroadcast::start(Listener* listener)
{
    if (!listener)
        return eErrorCodeInvalid;
    if (mListener.load())
        return eErrorCodeBusy;
    if (!mBuffer)
        return eErrorCodeNotInitialized;
    // Both are set before the thread exists, because recvTask reads them as soon as it runs: a
    // null listener would be called, and a false mRunning would end the loop at once.
    mListener = listener;
    mRunning = true;
    try {
        mThread = std::thread(&SimpleBroadcast::recvTask, this);
    } catch (const std::system_error&) {
        // Undone so that a later start() is not refused as busy.
        mListener = nullptr;
        mRunning = false;
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

// Does nothing harmful when no thread runs. The join waits for the current poll, pause or listener
// call to finish, and only then is the listener forgotten.
void SimpleBroadcast::stop()
{
    mRunning = false;
    if (mThread.joinable())
        mThread.join();
    mListener = nullptr;
}

// Returns the byte count on success. A result other than length, including a short count, is also
// printed to standard error.
int SimpleBroadcast::sendTo(const char* ifName, const char* data, int length, const char* ip, uint16_t port)
{
    if (!data || length < 1)
        return eErrorCodeSuccess;
    // Held through the send, since a rebuild on the receive thread would otherwise delete the
    // socket in use.
    std::lock_guard<std::mutex> lock(mMutex);
    if (ifName && ifName[0] != '\0') {
        auto it = mSockets.find(ifName);
        if (it == mSockets.end())
            return eErrorCodeNotExist;
        Socket* s = it->second;
        const int rc = s->sendTo(data, length, ip, port);
        if (rc != length)
            SendFailed("[E] SimpleBroadcast: SEND FAILED: %s %s %u %s:%u %d %d\n", ifName, s->getIfName(),
                       s->getIfIndex(), ip ? ip : "", port, length, rc);
        return rc;
    }
    if (!mGroupSocket)
        return eErrorCodeNotInitialized;
    const int rc = mGroupSocket->sendTo(data, length, ip, port);
    if (rc != length)
        SendFailed("[E] SimpleBroadcast: SEND FAILED: %s:%u %d %d\n", ip ? ip : "", port, length, rc);
    return rc;
}

int SimpleBroadcast::sendTo(const char* ifName, const char* data, int length, const void* address,
                            unsigned int addressLength)
{
    if (!data || length < 1)
        return eErrorCodeSuccess;
    // The bound keeps the copy inside the local address; a shorter address leaves the remaining
    // bytes zero.
    if (!address || addressLength == 0 || addressLength > sizeof(Socket::SocketAddr))
        return eErrorCodeInvalid;
    Socket::SocketAddr to{};
    memcpy(&to, address, addressLength);
    std::lock_guard<std::mutex> lock(mMutex);
    if (ifName && ifName[0] != '\0') {
        auto it = mSockets.find(ifName);
        if (it == mSockets.end())
            return eErrorCodeNotExist;
        Socket* s = it->second;
        const int rc = s->sendTo(data, length, to, addressLength);
        if (rc != length)
            SendFailed("[E] SimpleBroadcast: SEND FAILED: %s %s %u %d %d\n", ifName, s->getIfName(), s->getIfIndex(),
                       length, rc);
        return rc;
    }
    if (!mGroupSocket)
        return eErrorCodeNotInitialized;
    const int rc = mGroupSocket->sendTo(data, length, to, addressLength);
    if (rc != length)
        SendFailed("[E] SimpleBroadcast: SEND FAILED: %d %d\n", length, rc);
    return rc;
}

int SimpleBroadcast::broadcast(const char* ifName, const char* data, int length)
{
    if (!ifName || ifName[0] == '\0' || !data || length <= 0)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mMutex);
    // The address comes from the record and the socket from mSockets, and the two maps differ
    // until the next rebuild. An interface just added has a record but no socket, one just removed
    // a socket but no record, and both give the not-exist code.
    auto record = mInterfaces.find(ifName);
    auto it = mSockets.find(ifName);
    if (record == mInterfaces.end() || it == mSockets.end())
        return eErrorCodeNotExist;
    Socket* s = it->second;
    const char* to = record->second->broadcast;
    const int rc = s->sendTo(data, length, to, mPort);
    if (rc != length)
        SendFailed("[E] SimpleBroadcast: BROADCAST FAILED: %s %s %u %s:%u %d %d\n", ifName, s->getIfName(),
                   s->getIfIndex(), to, mPort, length, rc);
    return rc;
}

// Needs only the socket, so a removed interface can still be used until the rebuild closes it. The
// outgoing interface was fixed when makeSocket set it from the interface address.
int SimpleBroadcast::multicast(const char* ifName, const char* data, int length)
{
    if (!ifName || ifName[0] == '\0' || !data || length <= 0)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mSockets.find(ifName);
    if (it == mSockets.end())
        return eErrorCodeNotExist;
    Socket* s = it->second;
    const int rc = s->sendTo(data, length, mGroup, mPort);
    if (rc != length)
        SendFailed("[E] SimpleBroadcast: MULTICASE FAILED: %s %s %u %s:%u %d %d\n", ifName, s->getIfName(),
                   s->getIfIndex(), mGroup, mPort, length, rc);
    return rc;
}

// Each step runs only while rc is 0, so the first failure skips the rest and its code is returned.
// The caller owns the socket in *out, which is written on success only.
int SimpleBroadcast::makeSocket(const char* ifIp, uint16_t port, Socket** out)
{
    auto socket = std::make_unique<Socket>();
    const bool bound = HasAddress(ifIp);
    int rc = socket->open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram, Socket::kProtocolDefault, -1);
    // Must come before bind: the group socket and the interface sockets share one port, and the
    // bind would otherwise clash.
    if (rc == 0)
        rc = socket->setReuseAddrFlag(true);
    if (rc == 0)
        rc = socket->setNoSigPipeFlag(true);
    if (rc == 0)
        rc = socket->setNonblockFlag(true);
    if (rc == 0)
        rc = bound ? socket->bind(ifIp, port) : socket->bind(port);
    if (rc == 0)
        rc = socket->setReuseAddrFlag(true);
    if (rc == 0)
        rc = socket->setPacketInfoFlag(true);
    if (rc == 0)
        rc = socket->setBroadcastFlag(true);
    if (rc == 0)
        rc = socket->setMulticastLoop(false);
    if (rc == 0)
        rc = socket->setMulticastTtl(kMulticastTtl);
    // Without an address the system picks the interface for outgoing multicast.
    if (rc == 0 && bound)
        rc = socket->setMulticastIf(ifIp);
    if (rc != 0) {
        DeleteSocket(socket.release());
        return rc;
    }
    *out = socket.release();
    return eErrorCodeSuccess;
}

// Joins the group on ifIp, or with no usable address passes null for the interface. A failed join
// deletes the socket here, unlike the group socket of rebuildLocked, which stays in use.
int SimpleBroadcast::openMulticastSocket(const char* ifIp, uint16_t port, const char* group, void** socket)
{
    if (port == 0 || !group || strlen(group) < size_t(kMinAddressLength) || !socket)
        return eErrorCodeInvalid;
    Socket* s = nullptr;
    int rc = makeSocket(ifIp, port, &s);
    if (rc != 0)
        return rc;
    rc = s->addMembership(group, HasAddress(ifIp) ? ifIp : nullptr);
    if (rc != 0) {
        DeleteSocket(s);
        return rc;
    }
    *socket = s;
    return eErrorCodeSuccess;
}

// For sockets the caller got from openMulticastSocket. One still listed in mSockets would be
// deleted a second time by closeAllSocketsLocked.
void SimpleBroadcast::closeMulticastSocket(void* socket) { DeleteSocket(static_cast<Socket*>(socket)); }

void SimpleBroadcast::closeAllSocketsLocked()
{
    DeleteSocket(mGroupSocket);
    mGroupSocket = nullptr;
    for (auto& entry : mSockets)
        DeleteSocket(entry.second);
    mSockets.clear();
}

// Opens one socket per interface, then the group socket, and joins the group on each interface
// address. mChanged is cleared only at the very end, so after a failure the next pass tries again.
bool SimpleBroadcast::rebuildLocked(LocalSocket* table, int* count, int* groupFd, int* error)
{
    // From here the pointers in table are dangling, so count and groupFd are reset before anything
    // can fail.
    closeAllSocketsLocked();
    *count = 0;
    *groupFd = -1;
    bool failed = false;
    for (const auto& [name, record] : mInterfaces) {
        void* handle = nullptr;
        const int rc = openMulticastSocket(record->ip, mPort, mGroup, &handle);
        if (rc != 0) {
            Log()->error("SimpleBroadcast: OPEN MULTICAST SOCKET FAILED: %s %s:%u %s", name.c_str(), record->ip, mPort,
                         mGroup);
            *error = rc;
            failed = true;
            // Goes on to the other interfaces so that each failure is logged; the caller gets the
            // code of the last one.
            continue;
        }
        auto* s = static_cast<Socket*>(handle);
        s->setIfName(name.c_str());
        mSockets.emplace(name, s);
        table[*count].socket = s;
        table[*count].fd = s->readFd();
        ++*count;
    }
    // One failed interface discards the whole set, so no interface socket stays in mSockets or
    // table after this.
    if (failed) {
        for (auto& entry : mSockets)
            DeleteSocket(entry.second);
        mSockets.clear();
        for (int i = 0; i < kRecordPoolSize; ++i)
            table[i] = LocalSocket{};
        *count = 0;
        return false;
    }
    Socket* group = nullptr;
    const int rc = makeSocket(nullptr, mPort, &group);
    if (rc != 0) {
        Log()->error("SimpleBroadcast: OPEN MULTICAST SOCKET FAILED: :%u %s %d", mPort, mGroup, rc);
        *error = rc;
        return false;
    }
    for (const auto& [name, record] : mInterfaces) {
        const int joined = group->addMembership(mGroup, record->ip);
        if (joined != 0)
            Log()->error("SimpleBroadcast: JOIN FAILED: %s %s %s %d", name.c_str(), record->ip, mGroup, joined);
    }
    mGroupSocket = group;
    *groupFd = group->readFd();
    mChanged = false;
    return true;
}

// nanosleep stores the unslept time in left, so a signal after 0.3 s leads to a second sleep of
// 0.7 s. It does not look at mRunning, so stop() may wait for it.
void SimpleBroadcast::pause()
{
    timespec left{1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Uses mGroupSocket without the lock, which is allowed because only this thread replaces it while
// running.
void SimpleBroadcast::receiveGroup(Listener* listener)
{
    SourceAddress from{};
    unsigned int fromLength = sizeof(from.address);
    unsigned int ifIndex = 0;
    char ifName[Socket::kIfNameSize] = {};
    // Reads at most 8191 bytes, which leaves room for the terminator written at index n.
    const int n = mGroupSocket->recvMsg(mBuffer.get(), kReceiveBufferSize - 1, ifIndex, ifName, from.address, fromLength);
    if (n >= 1) {
        mBuffer[n] = '\0';
        listener->onSimpleBroadcastRecv(this, mBuffer.get(), n, ifIndex, ifName, &from.address,
                                        AddressLength(from.address, fromLength));
        return;
    }
    // An empty datagram, or one the kernel dropped after the wait (a bad checksum), also
    // lands here: report it and keep receiving.
    Log()->error("SimpleBroadcast: MULTICAST SOCKET ERROR. (%d)", n);
    listener->onSimpleBroadcastError(this, n);
}

// Reads one datagram from each ready socket, reusing mBuffer, so each is delivered before the next
// is read.
void SimpleBroadcast::receiveInterfaces(Listener* listener, const LocalSocket* table, int count, const bool* ready)
{
    for (int i = 0; i < count; ++i) {
        if (!ready[i])
            continue;
        Socket* s = table[i].socket;
        SourceAddress from{};
        unsigned int fromLength = sizeof(from.address);
        const int n = s->recvFrom(mBuffer.get(), kReceiveBufferSize - 1, from.address, fromLength);
        if (n >= 1) {
            mBuffer[n] = '\0';
            listener->onSimpleBroadcastRecv(this, mBuffer.get(), n, s->getIfIndex(), s->getIfName(), &from.address,
                                            fromLength);
        } else if (n == 0) {
            Log()->error("SimpleBroadcast: MULTICAST SOCKET ERROR. (EOF)");
            // An empty datagram also gives 0, so the remaining sockets are still served.
            listener->onSimpleBroadcastError(this, eErrorCodeEof);
        } else {
            Log()->error("SimpleBroadcast: MULTICAST SOCKET ERROR. (%d)", n);
            listener->onSimpleBroadcastError(this, n);
            // Ends this pass only. Sockets not yet read stay readable, so the next poll reports
            // them again.
            return;
        }
    }
}

// Each pass first rebuilds if needed, then waits for data and delivers it. The listener is loaded
// once and used to the end, which holds because stop() clears it only after the join.
void SimpleBroadcast::recvTask()
{
    Listener* listener = mListener.load();
    listener->onSimpleBroadcastBegin(this);
    LocalSocket table[kRecordPoolSize];
    int count = 0;
    int groupFd = -1;
    while (mRunning) {
        // Covers the flag check and the rebuild, and is released before each listener call so that
        // the listener can send without deadlock.
        std::unique_lock<std::mutex> lock(mMutex);
        if (mChanged) {
            int error = 0;
            if (!rebuildLocked(table, &count, &groupFd, &error)) {
                lock.unlock();
                listener->onSimpleBroadcastOpenSocketFailed(this, error);
                pause();
                continue;
            }
            lock.unlock();
            listener->onSimpleBroadcastSocketOpened(this);
        } else {
            lock.unlock();
        }
        // With no interfaces the loop idles even if the group socket is open, so nothing is
        // received until a set arrives.
        if (groupFd < 0 || count == 0) {
            pause();
            continue;
        }
        // Slot 0 is the group socket and interface i sits in slot i + 1, hence one slot more than
        // the pool has records.
        pollfd fds[kRecordPoolSize + 1];
        fds[0] = pollfd{groupFd, POLLIN, 0};
        for (int i = 0; i < count; ++i)
            fds[i + 1] = pollfd{table[i].fd, POLLIN, 0};
        // The timeout bounds how long a stop request or a new interface set goes unnoticed when no
        // data arrives.
        const int rc = ::poll(fds, nfds_t(count + 1), kWaitMillis);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            // Saved at once, as logging may overwrite errno.
            const int err = errno;
            Log()->error("SimpleBroadcast: RECV THREAD ERROR. (%d)", err);
            listener->onSimpleBroadcastError(this, eErrorCodeFault);
            // Build every socket afresh at the next pass, once a second, until waits work.
            {
                std::lock_guard<std::mutex> relock(mMutex);
                mChanged = true;
            }
            pause();
            continue;
        }
        // On a timeout there is nothing to read; after a stop request, data that has arrived is no
        // longer delivered.
        if (rc == 0 || !mRunning)
            continue;
        // Error and hang-up also lead to a read, whose result then tells the listener what went
        // wrong.
        constexpr short kReady = POLLIN | POLLERR | POLLHUP;
        if (fds[0].revents & kReady)
            receiveGroup(listener);
        bool ready[kRecordPoolSize] = {};
        for (int i = 0; i < count; ++i)
            ready[i] = (fds[i + 1].revents & kReady) != 0;
        receiveInterfaces(listener, table, count, ready);
    }
    listener->onSimpleBroadcastEnd(this);
}

}  // namespace TSL
