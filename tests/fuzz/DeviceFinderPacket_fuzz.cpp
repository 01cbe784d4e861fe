// Fuzzes the receiver finder's answer parser with peer datagrams: an opened finder, not started, whose table must stay consistent with its reports.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CentralStore.h"
#include "DeviceFinderBroadcast.h"
#include "TSLCommon.h"

namespace {

// Traps directly rather than through assert, so a broken rule still ends the process when NDEBUG
// is defined.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Keeps running totals across inputs; their difference must equal the size of the finder's table.
class CountingListener final : public TSL::DeviceFinderBroadcast::Listener {
public:
    int onDeviceFinderBroadcastAdded(TSL::DeviceFinderBroadcast*, TSL::_TSLDevice* r) override
    {
        check(r);
        ++added;
        return 0;
    }
    // Leaves both counts alone: an update must concern a device already counted, or the size check
    // after each input fails.
    int onDeviceFinderBroadcastUpdated(TSL::DeviceFinderBroadcast*, TSL::_TSLDevice* r) override
    {
        check(r);
        return 0;
    }
    int onDeviceFinderBroadcastRemoved(TSL::DeviceFinderBroadcast*, TSL::_TSLDevice* r) override
    {
        check(r);
        ++removed;
        return 0;
    }
    size_t added = 0;
    size_t removed = 0;

private:
    static void check(const TSL::_TSLDevice* r)
    {
        // The uniqueness check after each input reads this attribute with at(), which throws when
        // the key is absent.
        Check(r->index == TSL::DeviceFinderBroadcast::kNoIndex && r->id == r->name && r->port != 0);
        Check(r->attributes.count(TSL::DeviceFinderBroadcast::kAttributeMac) == 1);
    }
};

// The parser, reachable; the finder is opened and never started.
class Finder final : public TSL::DeviceFinderBroadcast {
public:
    int feed(const uint8_t* data, size_t size)
    {
        return handlePacket("eth0", reinterpret_cast<const char*>(data), int(size), nullptr, 0);
    }
};

struct Setup {
    CountingListener listeners[2];
    Finder finders[2];

    Setup()
    {
        TSL::CentralStore* store = TSL::CentralStore::SharedInstance();
        const auto text = [&](const char* key, const char* value) { store->set(key, value, int(strlen(value)), true); };
        text(TSL::kAppName, "VupClient");
        text(TSL::kAppVersion, "1.0.0.64");
        text(TSL::kModel, "*");
        store->set(TSL::kAppType, 3, true);
        const char* vendors[2] = {"Kestrafin", "*"};
        for (int i = 0; i < 2; ++i) {
            // Both finders share one store, so the vendor is rewritten just before each open;
            // moving the opens after the loop would leave "*" for both.
            text(TSL::kVendor, vendors[i]);
            Check(finders[i].open(&listeners[i], TSL::DeviceFinderBroadcast::kPort, 0, false) == 0);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and never destroyed, so tables and counts carry over from input to input, and a
    // failure can depend on earlier datagrams.
    static Setup* setup = new Setup();
    if (size < 1)
        return 0;
    // The first byte picks the vendor rule: "Kestrafin" (even) or any vendor (odd).
    const int which = data[0] & 1;
    Finder& finder = setup->finders[which];
    CountingListener& listener = setup->listeners[which];
    // A one-byte input feeds a datagram of length zero.
    const int rc = finder.feed(data + 1, size - 1);
    // Refusing a datagram is a normal outcome; the table checks below run after refusals too.
    Check(rc == 0 || rc == TSL::eErrorCodeInvalid || rc == TSL::eErrorCodeNotSupported);

    std::vector<TSL::_TSLDevice> list;
    finder.getDeviceList(list);
    // Totals cover the whole process: 5 added and 2 removed must leave 3 listed.
    Check(listener.added - listener.removed == list.size());
    Check(list.size() <= TSL::DeviceFinderBroadcast::kMaxReceivers);
    std::set<std::string> macs;
    // insert reports false in second for a value already present, so two entries with the same
    // attribute value trap.
    for (const auto& d : list)
        Check(macs.insert(d.attributes.at(TSL::DeviceFinderBroadcast::kAttributeMac)).second);
    return 0;
}
