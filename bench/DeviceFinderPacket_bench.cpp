// Cost of the receiver finder's parser per datagram: an unchanged receiver answer, a foreign NOTIFY, another client's M-SEARCH (target: the search costs at most a fifth of the answer).
#include "CentralStore.h"
#include "DeviceFinderBroadcast.h"
#include "Logger.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// Answers zero to each callback and does nothing else, so the measured time stays with the
// finder's own work.
class NullListener final : public TSL::DeviceFinderBroadcast::Listener {
public:
    int onDeviceFinderBroadcastAdded(TSL::DeviceFinderBroadcast*, TSL::_TSLDevice*) override { return 0; }
    int onDeviceFinderBroadcastUpdated(TSL::DeviceFinderBroadcast*, TSL::_TSLDevice*) override { return 0; }
    int onDeviceFinderBroadcastRemoved(TSL::DeviceFinderBroadcast*, TSL::_TSLDevice*) override { return 0; }
};

// Makes handlePacket callable from the benchmark, so datagrams reach the parser as strings in
// memory, with no socket or network in the measurement.
class Finder final : public TSL::DeviceFinderBroadcast {
public:
    int feed(const std::string& d) { return handlePacket("eth0", d.data(), int(d.size()), nullptr, 0); }
};

// The text is constant, so feeding it again repeats the same device with the same fields. The
// empty line at the end closes the header block, as in HTTP.
const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: urn:Kestrafin:service:Tessyl:2.0\r\n"
    "USN: uuid:rx01:02:11:22:33:44:55:urn:Kestrafin:service:Tessyl:2.0\r\nEXT:\r\n"
    "SERVER: Tessyl_WPS Receiver/1.2 Tessyl/2.9.0.0 MODEL/X1\r\nLOCATION: 192.168.1.10:42302\r\n"
    "IF: wlan0:02:AA:BB:CC:DD:EE:192.168.1.10\r\nOPT: NM=2,SSID=office,OSDIP=192.168.1.11,MSS=1400,SS=3\r\n\r\n";
// Names upnp:rootdevice as its type and nowhere mentions the Tessyl service, so it stands for the
// unrelated SSDP traffic on a network.
const std::string kForeignNotify =
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
    "LOCATION: http://192.168.1.50:49152/description.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
    "SERVER: Linux/5.10 UPnP/1.0 Printer/1.0\r\nUSN: uuid:0000-1111::upnp:rootdevice\r\n\r\n";
// Its ST value is the same service type as in kAnswer, so that field alone cannot tell the two
// apart; the first line does.
const std::string kSearch =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:Kestrafin:service:Tessyl:2.0\r\nUSER-AGENT: Tessyl_ButtonClient VupClient/1.0.0.64 Tessyl/2.9.0.0 "
    "MODEL/*\r\nIF: wlan0:02:11:22:33:44:56:192.168.1.21\r\n\r\n";

// The logger and the store values are set up before the finder opens, and the first answer is fed
// last, once a listener is in place.
struct Setup {
    NullListener listener;
    Finder finder;
    Setup()
    {
        TSL::Logger::SharedInstance()->open(nullptr, "/dev/null/", nullptr, 0, 0, 0);
        TSL::CentralStore* store = TSL::CentralStore::SharedInstance();
        // The length passed is strlen's, so the terminating zero is not counted: "VupClient" is
        // stored with length 9.
        const auto text = [&](const char* key, const char* value) { store->set(key, value, int(strlen(value)), true); };
        text(TSL::kAppName, "VupClient");
        text(TSL::kAppVersion, "1.0.0.64");
        text(TSL::kVendor, "Kestrafin");
        text(TSL::kModel, "*");
        store->set(TSL::kAppType, 3, true);
        finder.open(&listener, TSL::DeviceFinderBroadcast::kPort, 0, false);
        finder.feed(kAnswer);  // known from here on: every later answer is unchanged
    }
};

Setup& Shared()
{
    // Built on the first call and kept until the process ends. The three benchmarks therefore
    // share one finder, including the device it learned from kAnswer.
    static Setup* s = new Setup();
    return *s;
}

void Run(benchmark::State& state, const std::string& datagram)
{
    // Fetched before the loop, so the one-time setup is not timed.
    Finder& f = Shared().finder;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.feed(datagram));
    // The datagrams differ in length, so compare time per iteration, not bytes per second, when
    // checking one against another.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(datagram.size()));
}

void BM_UnchangedAnswer(benchmark::State& state) { Run(state, kAnswer); }
void BM_ForeignNotify(benchmark::State& state) { Run(state, kForeignNotify); }
void BM_OtherClientsSearch(benchmark::State& state) { Run(state, kSearch); }

BENCHMARK(BM_UnchangedAnswer);
BENCHMARK(BM_ForeignNotify);
BENCHMARK(BM_OtherClientsSearch);

}  // namespace
