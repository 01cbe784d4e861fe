// The Wi-Fi source: the manager's first FIFO word and the iw link test, as network values.
#include "networkingevent_monitor.h"

#include "QuenloFakes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace KFSYS {
namespace {

using test::FakeSysOps;
using test::RecordingEventSink;

// The exact command line under which the fake system finds its answer and counts the calls.
const std::vector<std::string> kIw = {"iw", "dev", "wlan0", "link"};
const std::string kConnected = "Connected to 11:22:33:44:55:66 (on wlan0)\n\tSSID: room\n";
const std::string kNotConnected = "Not connected.\n";

constexpr int32_t kUp = 16;    // sent on as `net` 10
constexpr int32_t kDown = 17;  // sent on as `net` 11

// Writes one word into the manager's FIFO once the monitor has opened its reading end
// (waits up to about 4 s for that).
void WriteFifoWord(const TSL::Test::TempDir& dir, const std::string& word)
{
    const std::string fifo = dir.file("tmp/netmFifo");
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
        // A non-blocking open for writing fails while the FIFO is absent or has no reader, so
        // success means that the monitor is ready for the word.
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            usleep(2000);
        }
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, word.data(), word.size()), static_cast<ssize_t>(word.size()));
    close(fd);
}

// The monitor works below a temp root and gets its iw answers from the fake system, so a test sets
// the link state with sys.expect() and reads the result from the sink.
class NetworkTest : public ::testing::Test {
protected:
    NetworkTest() { std::filesystem::create_directories(dir.file("tmp")); }
    // The monitor is stopped before the members are destroyed, while the handler and sink it
    // reports to still exist.
    ~NetworkTest() override { monitor.stop(); }

    void start()
    {
        monitor.watch(kKindWifi, "wlan0");
        ASSERT_TRUE(monitor.start(&handler));
    }

    void writeWord(const std::string& word) { WriteFifoWord(dir, word); }

    TSL::Test::TempDir dir{"quenlo-net"};
    FakeSysOps sys;
    RecordingEventSink sink;
    netevent_handler handler{sink};
    networkingevent_monitor monitor{sys, dir.path()};
};

TEST(NetworkWords, FirstWordAndLinkTestGiveTheNetValues)
{
    struct Case {
        const char* word;
        int iwStatus;
        std::string iwOutput;
        std::vector<int32_t> expected;
    };
    // The word ending in 77 is reported as up before any link test, so a failed test then adds a
    // down. After the other words nothing is sent until the first test, which is why the same
    // failure gives a single down.
    const std::vector<Case> cases = {
        {"WL-ST-77", 0, kConnected, {kUp}},  // reported at once, the first check agrees
        {"WL-ST-77", 0, kNotConnected, {kUp, kDown}},
        {"WL-ST-77", 1, "", {kUp, kDown}},  // iw printed nothing: down
        {"WL-ST-01", 0, kConnected, {kUp}},
        {"WL-ST-01", 0, kNotConnected, {kDown}},
        {"WL-ST-01", 1, "", {kDown}},
        {"WL-ST-12", 0, kConnected, {kUp}},
        {"WL-ST-12", 0, kNotConnected, {kDown}},
        {"WL-S", 0, kConnected, {kUp}},  // a short read
        {"WL-S", 0, "\n\n" + kNotConnected, {kDown}},
        {"WL-ST-01", -1, "", {kDown}},  // iw could not be started
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " / " + c.iwOutput + " / " + std::to_string(c.iwStatus));
        TSL::Test::TempDir dir("quenlo-net");
        std::filesystem::create_directories(dir.file("tmp"));
        FakeSysOps sys;
        // The answer is in place before the start, since the monitor runs iw on its own once it
        // has the word.
        sys.expect(kIw, c.iwStatus, c.iwOutput);
        RecordingEventSink sink;
        netevent_handler handler(sink);
        networkingevent_monitor monitor(sys, dir.path());
        monitor.watch(kKindWifi, "wlan0");
        ASSERT_TRUE(monitor.start(&handler));
        // A fatal assertion inside the helper leaves the helper alone. This wrapper ends the test
        // as well.
        ASSERT_NO_FATAL_FAILURE(WriteFifoWord(dir, c.word));
        // Three link tests: the first and two that found no change.
        ASSERT_TRUE(sys.waitForCalls(kIw, 3));
        monitor.stop();
        EXPECT_EQ(sink.values(), c.expected);
        for (const auto& e : sink.events()) {
            EXPECT_EQ(e.type, kEventNet);
            EXPECT_EQ(e.member, "net");
        }
    }
}

TEST_F(NetworkTest, LinkChangesAreReportedOnceEach)
{
    sys.expect(kIw, 0, kConnected);
    start();
    writeWord("WL-ST-01");
    // The up record must have arrived before the answer changes. Otherwise the first link test
    // could already see the lost link, and no up would be sent.
    ASSERT_TRUE(sink.waitForSize(1));
    sys.expect(kIw, 0, kNotConnected);
    ASSERT_TRUE(sink.waitForSize(2));
    size_t calls = sys.callCount(kIw);
    // Two further tests with the same answer give a repeated report the chance to appear. It would
    // show as a second kDown in the final list.
    ASSERT_TRUE(sys.waitForCalls(kIw, calls + 2));
    sys.expect(kIw, 0, kConnected);
    ASSERT_TRUE(sink.waitForSize(3));
    calls = sys.callCount(kIw);
    ASSERT_TRUE(sys.waitForCalls(kIw, calls + 2));
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{kUp, kDown, kUp}));
}

TEST_F(NetworkTest, StopWhileWaitingForTheFirstWordTestsNothing)
{
    start();
    ASSERT_TRUE(std::filesystem::exists(dir.file("tmp")));
    // The FIFO has no writer at this point, so stop() has to end a wait that no input will end.
    monitor.stop();
    EXPECT_TRUE(sys.calls().empty());
    EXPECT_EQ(sink.size(), 0u);
}

TEST_F(NetworkTest, OtherInterfacesAreTestedByTheirAddress)
{
    struct Case {
        std::string output;
        bool up;
    };
    // An address counts as up, but a link-local one does not, and neither does an interface
    // without an address.
    const std::vector<Case> cases = {
        {"eth0 Link encap:Ethernet\n          inet addr:192.168.1.5  Bcast:192.168.1.255\n", true},
        {"          inet addr:169.254.3.4  Bcast:169.254.255.255\n", false},
        {"eth0 Link encap:Ethernet\n", false},
    };
    for (const Case& c : cases) {
        sys.expect({"ifconfig", "eth0"}, 0, c.output);
        // Called directly on a monitor that was never started, so the answer depends on the
        // command output alone.
        EXPECT_EQ(monitor.interface_is_up("eth0"), c.up) << c.output;
    }
}

TEST(NetHandler, EventsBecomeValuesSixteenToNineteen)
{
    RecordingEventSink sink;
    netevent_handler handler(sink);
    for (int event : {1, 2, 3, 4, 0, 9}) {
        handler.event_happened(static_cast<uint8_t>(event));
    }
    // Events 1 to 4 become 15 plus the event, so 1 gives 16. 0 and 9 lie outside and give
    // kNoAction, which values(false) keeps in the list.
    EXPECT_EQ(sink.values(false), (std::vector<int32_t>{16, 17, 18, 19, kNoAction, kNoAction}));
}

}  // namespace
}  // namespace KFSYS
