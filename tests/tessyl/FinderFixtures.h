// Test doubles for the receiver finder: a stepped clock, a transport that records sends, a finder with a scripted interface list, a recording listener, and SSDP message builders.
#pragma once

#include "CentralStore.h"
#include "DeviceFinderBroadcast.h"
#include "SimpleBroadcast.h"
#include "Socket.h"
#include "TSLDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace TSL::test {

using namespace std::chrono_literals;
// Upper bound for the waits in step() and waitFor(): when it runs out they return false, so a
// stuck thread fails a test instead of hanging it.
constexpr auto kWaitLimit = 10s;

// Time that moves only when the test steps it. Each step releases every thread parked in
// pause() for one pass and waits until they are parked again, so a test sees each pass done.
class StepClock final : public DeviceFinderBroadcast::Clock {
public:
    explicit StepClock(uint32_t start = 100000) : mNow(start) {}

    uint32_t now() override
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mNow;
    }

    // The caller stays here until step() changes the generation or running turns false. The 5 ms
    // wait matters for the second case: clearing the flag does not notify mChanged, so the loop
    // has to look at it again by itself.
    void pause(const std::atomic<bool>& running) override
    {
        std::unique_lock<std::mutex> lock(mLock);
        // Taken under the lock, so a step that comes later is seen as a change, and a spurious
        // wake-up with the same generation goes back to waiting.
        const uint64_t generation = mGeneration;
        ++mParked;
        ++mArrivals;
        mChanged.notify_all();
        while (mGeneration == generation && running)
            mChanged.wait_for(lock, 5ms);
        --mParked;
    }

    // Waits until threads are parked, then moves time by ms and lets each run one pass.
    bool step(uint32_t ms, int threads = 2)
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mChanged.wait_for(lock, kWaitLimit, [&] { return mParked >= threads; }))
            return false;
        // Arrivals are counted because mParked alone would mislead: just after the release the
        // threads have not yet left pause(), so it still reads 2. With 2 arrivals so far and 2
        // threads the target is 4, reached once two more calls to pause() have come in.
        const uint64_t target = mArrivals + uint64_t(threads);
        // Time moves before the release and under the same lock, so a released thread already
        // reads the new time from now().
        mNow += ms;
        ++mGeneration;
        mChanged.notify_all();
        return mChanged.wait_for(lock, kWaitLimit, [&] { return mArrivals >= target && mParked >= threads; });
    }

    int parked()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mParked;
    }

    // Moves time without releasing anyone (the parser reads it).
    void set(uint32_t now)
    {
        // The generation stays as it is, so parked threads remain parked and meet the new time on
        // their next pass.
        std::lock_guard<std::mutex> lock(mLock);
        mNow = now;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    uint32_t mNow;
    // Changes once per step(); a difference from the value pause() remembered is what lets a
    // thread go.
    uint64_t mGeneration = 0;
    // Total calls to pause(). It does not fall when a thread leaves, unlike mParked.
    uint64_t mArrivals = 0;
    int mParked = 0;
};

// What a recording transport was asked to do, kept by the test (transports come and go).
struct SendLog {
    struct Send {
        std::string kind;  // "broadcast", "multicast" or "interfaces"
        std::string ifName;
        std::string data;  // the request, or for "interfaces" the names joined by ','
    };
    // Returns a copy, so a test can walk through it while finder threads keep adding.
    std::vector<Send> all() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mSends;
    }
    void add(Send s)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSends.push_back(std::move(s));
    }
    size_t count(const std::string& kind) const
    {
        std::lock_guard<std::mutex> lock(mLock);
        size_t n = 0;
        for (const auto& s : mSends)
            n += s.kind == kind;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSends.clear();
    }

    mutable std::mutex mLock;
    std::vector<Send> mSends;
    bool rebuildOnChange = false;  // what setNetworkInterfaces answers
};

// Opens like the real one but runs no receive thread and records instead of sending.
class RecordingTransport final : public SimpleBroadcast {
public:
    // The log is borrowed and must outlive the transport. Since it belongs to the test, the
    // records remain after a transport is deleted.
    explicit RecordingTransport(SendLog* log) : mLog(log) {}
    // The listener is ignored, so no packet arrives through this transport; tests hand packets in
    // with TestFinder::feed().
    int start(Listener*) override { return 0; }
    void stop() override {}
    // Logs one entry per call with the names in the map's order, such as "eth0,wlan0". An empty
    // map still logs an entry, with empty data.
    bool setNetworkInterfaces(const NetworkInterfaceMap* interfaces) override
    {
        std::string names;
        for (const auto& e : *interfaces)
            names += (names.empty() ? "" : ",") + e.first;
        mLog->add({"interfaces", "", names});
        return mLog->rebuildOnChange;
    }
    int broadcast(const char* ifName, const char* data, int length) override
    {
        // The explicit length keeps zero bytes inside the request and needs no terminator.
        // Returning length reports the whole request as sent.
        mLog->add({"broadcast", ifName, std::string(data, size_t(length))});
        return length;
    }
    int multicast(const char* ifName, const char* data, int length) override
    {
        mLog->add({"multicast", ifName, std::string(data, size_t(length))});
        return length;
    }

private:
    SendLog* mLog;
};

inline Socket::_NetworkInterfaceInformation Interface(const char* name, const char* mac, const char* ip,
                                                      const char* broadcast = "192.168.1.255")
{
    // Zeroed first because strncpy adds no terminator when it cuts a long string; copying at most
    // size - 1 bytes leaves the last one zero.
    Socket::_NetworkInterfaceInformation info{};
    strncpy(info.name, name, sizeof(info.name) - 1);
    strncpy(info.mac, mac, sizeof(info.mac) - 1);
    strncpy(info.ip, ip, sizeof(info.ip) - 1);
    strncpy(info.netmask, "255.255.255.0", sizeof(info.netmask) - 1);
    strncpy(info.broadcast, broadcast, sizeof(info.broadcast) - 1);
    return info;
}

// A finder whose transport records (when given a log) and whose interfaces are scripted
// (when given a list); the parser is reachable.
class TestFinder : public DeviceFinderBroadcast {
public:
    explicit TestFinder(Clock* clock, SendLog* log = nullptr) : DeviceFinderBroadcast(clock), mLog(log) {}
    ~TestFinder() override
    {
        // Shut down here, while the overrides and members below still exist. After this body the
        // mutexes and the list are destroyed, and virtual calls would reach the base class
        // versions.
        close();
        stop();
    }

    using DeviceFinderBroadcast::handlePacket;

    // Passes the bytes to the parser as if received on eth0, with no sender address. The lock
    // makes feeds from several test threads run one after another.
    int feed(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(mFeedLock);
        return handlePacket("eth0", bytes.data(), int(bytes.size()), nullptr, 0);
    }

    void setInterfaces(std::vector<Socket::_NetworkInterfaceInformation> list)
    {
        std::lock_guard<std::mutex> lock(mInterfacesLock);
        // Set even for an empty list, so a test can script "no interfaces" and get 0 from the scan
        // instead of the machine's real ones.
        mScripted = true;
        mList = std::move(list);
    }

protected:
    SimpleBroadcast* newTransport() override
    {
        // Each call makes a new transport, but all of them write to the same log.
        return mLog ? new RecordingTransport(mLog) : DeviceFinderBroadcast::newTransport();
    }
    int scanNetworkInterfaces(Socket::_NetworkInterfaceInformation* list, int max) override
    {
        std::lock_guard<std::mutex> lock(mInterfacesLock);
        if (!mScripted)
            return DeviceFinderBroadcast::scanNetworkInterfaces(list, max);
        // Copies at most max entries: with three scripted and max 2, the first two are copied and
        // 2 is returned.
        int n = 0;
        for (; n < max && size_t(n) < mList.size(); ++n)
            list[n] = mList[size_t(n)];
        return n;
    }

private:
    SendLog* mLog;
    std::mutex mFeedLock;
    std::mutex mInterfacesLock;
    bool mScripted = false;
    std::vector<Socket::_NetworkInterfaceInformation> mList;
};

// Every report with its record.
class RecordingFinderListener final : public DeviceFinderBroadcast::Listener {
public:
    // Holds a copy of the record struct made during the callback, so it does not depend on the
    // finder's pointer afterwards.
    struct Report {
        std::string op;  // "Added", "Updated", "Removed"
        _TSLDevice record;
    };
    int onDeviceFinderBroadcastAdded(DeviceFinderBroadcast*, _TSLDevice* r) override { return add("Added", r); }
    int onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast*, _TSLDevice* r) override { return add("Updated", r); }
    int onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast*, _TSLDevice* r) override { return add("Removed", r); }

    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mReports;
    }
    // Operations in order of arrival, for comparing a whole sequence at once.
    std::vector<std::string> ops() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<std::string> out;
        for (const auto& r : mReports)
            out.push_back(r.op);
        return out;
    }
    size_t count(const std::string& op) const
    {
        std::lock_guard<std::mutex> lock(mLock);
        size_t n = 0;
        for (const auto& r : mReports)
            n += r.op == op;
        return n;
    }
    // Counts everything since the last clear(), including reports already in, so n is a total.
    // After one "Updated", waiting for n = 2 needs one more.
    bool waitFor(const std::string& op, size_t n = 1)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kWaitLimit, [&] {
            size_t k = 0;
            for (const auto& r : mReports)
                k += r.op == op;
            return k >= n;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReports.clear();
    }

private:
    int add(const char* op, _TSLDevice* r)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReports.push_back({op, *r});
        mChanged.notify_all();
        return 0;
    }
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Report> mReports;
};

// The application's identity in the store, as KF writes it.
struct Identity {
    std::string name = "VupClient";
    std::string version = "1.0.0.64";
    int type = 3;
    std::string vendor = "Kestrafin";
    std::string model = "*";
    // False removes the model key, which differs from storing "*" or an empty string.
    bool writeModel = true;
};

inline void WriteIdentity(const Identity& id)
{
    // The store is shared by the whole process, so these values last until overwritten; removing
    // kModel below also clears one left by an earlier call.
    CentralStore* store = CentralStore::SharedInstance();
    store->set(kAppName, id.name.data(), int(id.name.size()), true);
    store->set(kAppVersion, id.version.data(), int(id.version.size()), true);
    store->set(kAppType, id.type, true);
    store->set(kVendor, id.vendor.data(), int(id.vendor.size()), true);
    if (id.writeModel)
        store->set(kModel, id.model.data(), int(id.model.size()), true);
    else
        store->remove(kModel);
}

inline void WriteSwitches(bool multicastOnly, bool broadcastOnly)
{
    CentralStore* store = CentralStore::SharedInstance();
    // Both switches are written on each call, so neither keeps an earlier test's value.
    store->set(kDeviceDiscoveryMulticastOnly, multicastOnly, true);
    store->set(kDeviceDiscoveryBroadcastOnly, broadcastOnly, true);
}

// One SSDP message: start line, "Name: value" lines, the empty line.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One header {"EXT", ""} gives "EXT: " and a line end, with the space kept. Passing false for
// emptyLine builds a message whose headers are not closed.
inline std::string Message(const std::string& startLine, const Headers& headers, bool emptyLine = true)
{
    std::string m = startLine + "\r\n";
    for (const auto& [name, value] : headers)
        m += name + ": " + value + "\r\n";
    if (emptyLine)
        m += "\r\n";
    return m;
}

// A receiver's answer to the finder's search.
inline Headers ReceiverHeaders(const std::string& mac = "02:11:22:33:44:55", const std::string& ip = "192.168.1.10",
                               const std::string& port = "42302")
{
    return {
        {"CACHE-CONTROL", "max-age=1800"},
        {"ST", "urn:Kestrafin:service:Tessyl:2.0"},
        {"USN", "uuid:rx01:" + mac + ":urn:Kestrafin:service:Tessyl:2.0"},
        {"EXT", ""},
        {"SERVER", "Tessyl_WPS Receiver/1.2 Tessyl/2.9.0.0 MODEL/X1"},
        {"LOCATION", ip + ":" + port},
        {"IF", "wlan0:02:AA:BB:CC:DD:EE:192.168.1.10"},
        {"OPT", "NM=2,SSID=office,OSDIP=192.168.1.11,MSS=1400,SS=3"},
    };
}

// Replaces the first header with exactly this name, case included, and keeps its position; an
// unknown name is appended. It works on a copy, so calls can be nested.
inline Headers With(Headers h, const std::string& name, const std::string& value)
{
    for (auto& [n, v] : h) {
        if (n == name) {
            v = value;
            return h;
        }
    }
    h.emplace_back(name, value);
    return h;
}

// Drops every header of that exact name; if there is none, the result equals the input.
inline Headers Without(Headers h, const std::string& name)
{
    Headers out;
    for (auto& e : h)
        if (e.first != name)
            out.push_back(e);
    return out;
}

// Combines with the helpers above, as in Answer(Without(ReceiverHeaders(), "USN")) for an answer
// lacking one header.
inline std::string Answer(const Headers& h = ReceiverHeaders()) { return Message("HTTP/1.1 200 OK", h); }

}  // namespace TSL::test
