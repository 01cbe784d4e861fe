// Touch-back: receiver touch events become 13-byte HID reports on "/dev/hidg0" (a FIFO here); disabled, missing, stalled and descriptor-0 devices.
#include "TessylImpFixture.h"

#include "AudioCaptureEngine.h"


#include <cmath>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using TSL::test::TessylImpFixture;

// Feeds touch events into the facade and compares the bytes that come out of a FIFO standing where
// the HID device would be. InitTouchEvent opens the device and starts a worker, onTouchEvent
// queues reports for it, and readReports collects what was written, with the test acting as host.
// The FIFO must exist before the facade opens it, and the facade must be gone before the reading
// end closes. Besides the conversion, the tests cover closing and reopening, a host that stops
// reading, and shutdown while events still arrive.
struct Point {
    // As the cases below show, 0 and 2 report a touching finger, 1 a lifted one, and 3 produces
    // nothing.
    uint32_t state;
    // A fraction of the screen, 0 to 1, for both axes; values outside are clamped.
    float x;
    float y;
};

// The list must not exceed TouchEvent::kMaxPoints, as the index is not checked.
TSL::TouchEvent MakeEvent(std::initializer_list<Point> points)
{
    TSL::TouchEvent event;
    for (const Point& p : points) {
        TSL::TouchEvent::_Point& slot = event.points[event.pointCount++];
        slot.state = p.state;
        slot.x = p.x;
        slot.y = p.y;
    }
    return event;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(two, sizeof(two), i ? " %02x" : "%02x", bytes[i]);
        text += two;
    }
    return text;
}

class TessylImpTouch : public TessylImpFixture {
protected:
    void SetUp() override
    {
        TessylImpFixture::SetUp();
        hidPath = root.path() + TessylImp::kHidDevicePath;
    }
    void TearDown() override
    {
        // The worker stops while the host end is still open; the base TearDown then finds imp
        // already empty.
        imp.reset();
        if (reader >= 0)
            ::close(reader);
        TessylImpFixture::TearDown();
    }
    // The gadget device as a FIFO with the test as the host reading it.
    void makeDevice(bool withReader = true)
    {
        ASSERT_EQ(::mkfifo(hidPath.c_str(), 0600), 0);
        if (withReader) {
            // Without O_NONBLOCK, opening a FIFO for reading waits until somebody opens it for
            // writing, and the facade does so only later.
            reader = ::open(hidPath.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
    }
    // Everything the host can read until nothing more arrives for quiet.
    std::vector<uint8_t> readReports(size_t atLeast, std::chrono::milliseconds quiet = std::chrono::milliseconds(100))
    {
        std::vector<uint8_t> bytes;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const bool enough = bytes.size() >= atLeast;
            pollfd entry{reader, POLLIN, 0};
            // Polls in 50 ms steps until enough bytes are there, then waits one quiet period more,
            // so surplus reports are caught too.
            const int waitMillis = enough ? static_cast<int>(quiet.count()) : 50;
            if (::poll(&entry, 1, waitMillis) > 0) {
                uint8_t chunk[512];
                const ssize_t n = ::read(reader, chunk, sizeof(chunk));
                if (n > 0)
                    bytes.insert(bytes.end(), chunk, chunk + n);
                continue;
            }
            // Reached only when poll found nothing. After the deadline the result may be too
            // short, which the caller's comparison shows.
            if (enough || std::chrono::steady_clock::now() > until)
                return bytes;
        }
    }

    std::string hidPath;
    int reader = -1;
};

// Coordinates are scaled to 0x4000 and written low byte first, x in bytes 3 and 4, y in bytes 5
// and 6, counted from 0. So 0.5 becomes 0x2000, or "00 20", and 0.0001 becomes 1.6384, cut to 1. A
// point with an unreportable state or a non-finite coordinate is skipped and the next one still
// counts, whereas a point at 0,0 ends the list.
TEST_F(TessylImpTouch, EventsBecomeByteExactReports)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        TSL::TouchEvent event;
        std::vector<std::string> reports;
    } cases[] = {
        {"lifted at half and quarter", MakeEvent({{1, 0.5f, 0.25f}}), {"10 00 00 00 20 00 10 00 00 00 00 00 00"}},
        {"down and moving touch", MakeEvent({{0, 0.5f, 0.5f}, {2, 0.25f, 0.5f}}),
         {"10 01 00 00 20 00 20 00 00 00 00 00 00", "10 01 00 00 10 00 20 00 00 00 00 00 00"}},
        {"state 3 has no report", MakeEvent({{3, 0.5f, 0.5f}, {0, 0.5f, 0.5f}}), {"10 01 00 00 20 00 20 00 00 00 00 00 00"}},
        {"right edge", MakeEvent({{0, 1.0f, 0.0001f}}), {"10 01 00 00 40 01 00 00 00 00 00 00 00"}},
        {"a point at 0,0 ends the list", MakeEvent({{0, 0.5f, 0.5f}, {0, 0, 0}, {0, 0.25f, 0.25f}}),
         {"10 01 00 00 20 00 20 00 00 00 00 00 00"}},
        {"not a number dropped", MakeEvent({{0, nan, 0.5f}, {0, 0.5f, inf}, {1, 0.5f, 0.5f}}),
         {"10 00 00 00 20 00 20 00 00 00 00 00 00"}},
        {"clamped to the screen", MakeEvent({{0, -0.1f, 1.5f}}), {"10 01 00 00 00 00 40 00 00 00 00 00 00"}},
    };
    makeDevice();
    ASSERT_TRUE(imp->InitTouchEvent());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imp->onTouchEvent("rx1", &c.event);
        // All cases share one device, so bytes left unread here would spoil the next case.
        const std::vector<uint8_t> bytes = readReports(c.reports.size() * TessylImp::kTouchReportBytes);
        std::vector<std::string> reports;
        for (size_t at = 0; at + TessylImp::kTouchReportBytes <= bytes.size(); at += TessylImp::kTouchReportBytes)
            reports.push_back(Hex({bytes.begin() + at, bytes.begin() + at + TessylImp::kTouchReportBytes}));
        EXPECT_EQ(reports, c.reports);
        // Catches a partial report at the end, which the loop above leaves out.
        EXPECT_EQ(bytes.size() % TessylImp::kTouchReportBytes, 0u);
    }
}

TEST_F(TessylImpTouch, EventsWhileDisabledAreDroppedNotQueued)
{
    makeDevice();
    // Differs from the late event in state and position, so a wrongly kept early report would show
    // in the final comparison.
    const TSL::TouchEvent early = MakeEvent({{0, 0.25f, 0.25f}});
    imp->onTouchEvent("rx1", &early);  // before the device is open
    ASSERT_TRUE(imp->InitTouchEvent());
    ASSERT_TRUE(imp->CloseTouchEvent());
    EXPECT_FALSE(imp->CloseTouchEvent()) << "already closed";
    imp->onTouchEvent("rx1", &early);  // during a gadget rebuild
    EXPECT_EQ(imp->TouchQueueDepth(), 0u);
    imp->onTouchEvent("rx1", nullptr);

    ASSERT_TRUE(imp->ReInitTouchEvent());
    // The text has to match the logged message letter for letter, spelling included.
    EXPECT_EQ(log.messages.count("The ability of touch evnet is supported After enable the VC Feature"), 1u);
    const TSL::TouchEvent late = MakeEvent({{1, 0.5f, 0.5f}});
    imp->onTouchEvent("rx1", &late);
    EXPECT_EQ(Hex(readReports(TessylImp::kTouchReportBytes)), "10 00 00 00 20 00 20 00 00 00 00 00 00");
}

TEST_F(TessylImpTouch, MissingDeviceIsNotCreated)
{
    EXPECT_FALSE(imp->InitTouchEvent());
    EXPECT_EQ(log.messages.count("Unable to Init Touch Feature"), 1u);
    // Opening must not create the path, or an ordinary file would take the device's place and
    // collect the reports.
    EXPECT_FALSE(std::filesystem::exists(hidPath));
    EXPECT_FALSE(imp->IsTouchEnabled());
    EXPECT_FALSE(imp->ReInitTouchEvent());
    EXPECT_EQ(log.messages.count("The ability of touch evnet is unsupported After enable the VC Feature"), 1u);
}

TEST_F(TessylImpTouch, HostThatStopsReadingKeepsTheQueueBoundedAndCloseReturns)
{
    makeDevice(false);  // opened read-write by the facade, nobody reads
    ASSERT_TRUE(imp->InitTouchEvent());
    TSL::TouchEvent full;
    full.pointCount = TSL::TouchEvent::kMaxPoints;
    // Every slot is used and none lies at 0,0, so each event yields as many reports as it can.
    for (auto& point : full.points) {
        point.state = 0;
        point.x = 0.5f;
        point.y = 0.5f;
    }
    // Touches keep coming until the pipe is full and a report times out.
    size_t deepest = 0;
    // The condition itself sends 100 events per round. Depth is sampled right after each burst,
    // when the queue is likely to be fullest.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 100; ++i)
            imp->onTouchEvent("rx1", &full);
        deepest = std::max(deepest, imp->TouchQueueDepth());
        return imp->TouchReportsFailed() > 0;
    }));
    EXPECT_LE(deepest, TessylImp::kTouchQueueLimit);
    EXPECT_GT(imp->TouchDropped(), 0u);
    EXPECT_TRUE(log.messages.waitFor("Write Hid Failed!"));
    // Has to return although the pipe is still full and nobody will drain it.
    EXPECT_TRUE(imp->CloseTouchEvent());
}

TEST_F(TessylImpTouch, DeviceOnDescriptorZeroIsUsedAndClosed)
{
    makeDevice();
    // Keeps standard input so that it can be put back afterwards.
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    // An open takes the lowest free descriptor, so with 0 just closed the device lands there.
    // Results are stored and checked only after standard input is restored.
    const bool opened = imp->InitTouchEvent();
    const TSL::TouchEvent event = MakeEvent({{0, 0.5f, 0.5f}});
    imp->onTouchEvent("rx1", &event);
    const std::string report = Hex(readReports(TessylImp::kTouchReportBytes));
    const bool closed = imp->CloseTouchEvent();
    struct stat info {};
    // fstat fails on a closed descriptor, which shows that the facade treated 0 as a valid one and
    // closed it.
    const bool zeroStillOpen = ::fstat(0, &info) == 0;
    ::dup2(savedInput, 0);
    ::close(savedInput);
    EXPECT_TRUE(opened);
    EXPECT_EQ(report, "10 01 00 00 20 00 20 00 00 00 00 00 00");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(zeroStillOpen);
    EXPECT_EQ(log.messages.count("Close Touch Event Feature Successfully"), 1u);
}

TEST_F(TessylImpTouch, SecondStartKeepsTheRunningWorkerAndItsDevice)
{
    makeDevice();
    ASSERT_TRUE(imp->InitTouchEvent());
    // Starting the worker directly is refused while one runs, yet a repeated InitTouchEvent still
    // answers true.
    EXPECT_FALSE(imp->startTEProcessInput());
    EXPECT_EQ(log.messages.count("The thread function of Touch Event is already running"), 1u);
    EXPECT_TRUE(imp->InitTouchEvent());
    const TSL::TouchEvent event = MakeEvent({{1, 0.5f, 0.25f}});
    imp->onTouchEvent("rx1", &event);
    // Exactly one report for one event shows that the first worker and its device still serve the
    // queue.
    EXPECT_EQ(Hex(readReports(TessylImp::kTouchReportBytes)), "10 00 00 00 20 00 10 00 00 00 00 00 00");
}

// Receiver touches and speaker blocks keep flowing while the gadget is rebuilt and the
// facade shuts down; run under ThreadSanitizer.
TEST_F(TessylImpTouch, BothPathsDuringRebuildAndUninit)
{
    makeDevice();
    RkMpiTest::SoundFeed feed;
    feed.kind = RkMpiTest::SoundFeedKind::Tone;
    RkMpiTest::SetSoundFeed(AudioCaptureEngine::kGadgetCard, feed);
    ASSERT_TRUE(imp->Init(true));
    openSession();
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 7);
    // Waits until sound really flows, so that both paths are busy when the rebuilds start.
    ASSERT_TRUE(WaitUntil([&] { return kf->sendCount() > 0; }));

    std::atomic<bool> run{true};
    std::thread receiver([&] {
        const TSL::TouchEvent event = MakeEvent({{0, 0.5f, 0.5f}, {2, 0.25f, 0.75f}});
        while (run.load())
            kf->m_fnOnTouchEvent("rx1", &event);
    });
    // Drains the FIFO so that reports keep moving. The descriptor does not block, so an empty pipe
    // returns at once and the thread sleeps for a millisecond.
    std::thread host([&] {
        uint8_t sink[4096];
        while (run.load())
            if (::read(reader, sink, sizeof(sink)) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 5; ++i) {
        imp->UninitTouchEvent();
        imp->ReInitTouchEvent();
        // Goes on, off, on, off, on over the five rounds and so ends with the laptop playing.
        events->PlayToWPS(i % 2 == 0);
    }
    kf->m_fnOnClientSpeakerStreamWillBeClosed("rx1", 7);
    // Reopened right before Uninit, so the shutdown meets a running speaker stream.
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 7);
    imp->Uninit();
    // The threads stop only after Uninit has returned, so touches keep arriving throughout the
    // shutdown.
    run = false;
    receiver.join();
    host.join();
    EXPECT_FALSE(imp->IsTouchEnabled());
    EXPECT_FALSE(imp->IsSpeakerRunning());
}

}  // namespace
