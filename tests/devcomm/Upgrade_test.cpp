// The bridge-chip update on a temp /mnt/ums with the real md5sum, its refusals, the worker's
// outcome through 2401, and the serial-number store.
#include "HandlerFixture.h"
#include "Upgrade.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace KFSYS::Test {
namespace {

// Plays the bridge-chip update and the serial-number store as requests and answers: 2301 asks for
// an update and gets 2302 or 2303; 2401 asks how it stands and gets 2404 while it runs, 2402 after
// success and 2403 after a failure; 2111 stores the serial number and gets 2112 or 2113.
// RecordingOps answers the commands, and its call list shows what was run. The updater's answer
// waits on a shared Gate, so a test can look at the running state and then let it end.
class UpgradeTest : public HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        // The image counts as mounted; md5sum is the real one, run in the image folder.
        RecordingOps::Answer df;
        df.output = "/dev/loop0 1024 10 1014 1% " + R("/mnt/ums") + "\n";
        ops.expect({"df"}, df);
        RecordingOps::Answer md5;
        md5.passThrough = true;
        ops.expect({"md5sum", "-c", R("/mnt/ums/lt7911d.md5")}, md5);
        ops.expect({"md5sum", "-c", R("/mnt/ums/second.md5")}, md5);
        ops.expect({"umount", R("/mnt/ums") + "/"});
        put("/mnt/ums/lt7911d.bin", "firmware");
        put("/mnt/ums/second.bin", "more firmware");
        put("/mnt/ums/other.bin", "other");
        put("/mnt/ums/lt7911d.md5", Md5("lt7911d.bin"));
        put("/mnt/ums/second.md5", Md5("second.bin"));
    }
    std::string Md5(const std::string& file)
    {
        // Not through ops, so these runs do not show up in the counts. Run in the image folder,
        // md5sum writes the bare file name, which md5sum -c later finds from that same folder.
        PosixSysOps real("");
        RunOptions o;
        o.captureOutput = true;
        o.workingDirectory = R("/mnt/ums");
        return real.run({"md5sum", file}, o).output;
    }
    // The updater holds until open() lets it end with status, as a real flash takes long.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        void release()
        {
            {
                std::lock_guard<std::mutex> g(m);
                // Set under the lock the waiter checks it with, so a release before or during the
                // wait is not missed.
                open = true;
            }
            cv.notify_all();
        }
    };
    // Shared with the fake's answer, so a failing test never leaves the worker waiting on a
    // gate that is gone; the destructor opens it.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    ~UpgradeTest() override { gate->release(); }

    void updaterAnswers(const std::string& firmware, int status)
    {
        RecordingOps::Answer a;
        a.status = status;
        // The answer holds its own reference, so it stays tied to the gate of its round after a
        // test replaces gate; a new gate has to be made before this call. RecordingOps runs the
        // effect outside its lock, so other commands are still recorded while it waits.
        a.effect = [g = gate] {
            std::unique_lock<std::mutex> lock(g->m);
            g->cv.wait(lock, [&] { return g->open; });
        };
        ops.expect({"lt7911d_update", R("/dev/i2c-4"), firmware}, a);
    }
    // 2401's answer once the worker is no longer running.
    std::string stateWhenSettled()
    {
        // At most about 10 s; if the updater still runs then, the caller's comparison fails
        // instead of the test hanging here.
        for (int i = 0; i < 1000 && handler.upgradeState == kUpgradeRunning; ++i)
            ::usleep(10000);
        return request(Frame(2401), 2);
    }
};

TEST_F(UpgradeTest, GoodListStartsOneUpdaterAndItsOutcomeShowsIn2401)
{
    for (const auto& [status, settled] : {std::pair{0, Frame(2402)}, std::pair{1, Frame(2403)}}) {
        SCOPED_TRACE(status);
        // Empties the call list but keeps the answers, so the counts below are per round.
        ops.clear();
        gate = std::make_shared<Gate>();
        updaterAnswers("lt7911d.bin", status);
        EXPECT_EQ(request(Frame(2301, R"(#{"name":"lt7911d.md5","version":"1.0"})"), 2), Frame(2302));
        // The gate is shut, so this meets a running updater; 2302 above therefore means started,
        // not finished.
        EXPECT_EQ(request(Frame(2401), 2), Frame(2404));
        gate->release();
        EXPECT_EQ(stateWhenSettled(), settled);
        EXPECT_EQ(ops.countOf({"lt7911d_update", R("/dev/i2c-4"), "lt7911d.bin"}), 1u);
        // Success unmounts from "/"; a failure leaves the image mounted for a retry.
        EXPECT_EQ(ops.countOf({"umount", R("/mnt/ums") + "/"}), status == 0 ? 1u : 0u);
        for (const RecordingOps::Call& c : ops.calls()) {
            if (c.argv[0] == "md5sum" || c.argv[0] == "lt7911d_update") {
                EXPECT_EQ(c.options.workingDirectory, R("/mnt/ums"));
            }
            if (c.argv[0] == "umount") {
                // An umount run from inside the image would itself keep it busy and fail.
                EXPECT_EQ(c.options.workingDirectory, R("/"));
            }
        }
    }
}

TEST_F(UpgradeTest, RefusedRequestsUnmountAndStartNothing)
{
    put("/mnt/ums/nobin.md5", Md5("other.bin"));
    put("/mnt/ums/bad.bin", "firmware");
    // Only the digits change; the entry for bad.bin stays, so it is the real md5sum that has to
    // turn this list down.
    put("/mnt/ums/bad.md5", Md5("bad.bin").replace(0, 4, "0000"));
    RecordingOps::Answer md5;
    md5.passThrough = true;
    ops.expect({"md5sum", "-c", R("/mnt/ums/bad.md5")}, md5);
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case cases[] = {
        {"empty version", R"(#{"name":"lt7911d.md5","version":""})"},
        {"no #", R"({"name":"lt7911d.md5","version":"1"})"},
        {"missing list", R"(#{"name":"none.md5","version":"1"})"},
        {"list without an entry for the derived .bin", R"(#{"name":"nobin.md5","version":"1"})"},
        {"checksum mismatch", R"(#{"name":"bad.md5","version":"1"})"},
        {"a segment that is not an object", R"(#["lt7911d.md5"])"},
        {"name leaving the image", R"(#{"name":"../userdata/cfg/x.md5","version":"1"})"},
        {"absolute name", R"(#{"name":"/etc/x.md5","version":"1"})"},
        {"name read as an option", R"(#{"name":"-x","version":"1"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops.clear();
        EXPECT_EQ(request(Frame(2301, c.payload), 2), Frame(2303));
        EXPECT_EQ(ops.countOf({"umount", R("/mnt/ums") + "/"}), 1u);
        // The handler is shared by the cases, so an update started by one would also upset the
        // next.
        EXPECT_EQ(handler.upgradeState, kUpgradeIdle);
    }
}

TEST_F(UpgradeTest, TwoUsableSegmentsStartOnlyTheFirstAndABusyRequestIsRefused)
{
    // The second request meets a running updater.
    updaterAnswers("lt7911d.bin", 0);
    EXPECT_EQ(request(Frame(2301, R"(#{"name":"lt7911d.md5","version":"1"}#{"name":"second.md5","version":"1"})"), 2),
              Frame(2302));
    EXPECT_EQ(request(Frame(2401), 2), Frame(2404));
    EXPECT_EQ(request(Frame(2301, R"(#{"name":"second.md5","version":"1"})"), 2), Frame(2303));
    gate->release();
    EXPECT_EQ(stateWhenSettled(), Frame(2402));
    // Neither the second segment nor the busy request got as far as a checksum.
    EXPECT_EQ(ops.countOf({"md5sum", "-c", R("/mnt/ums/second.md5")}), 0u);
}

TEST_F(UpgradeTest, UnmountedImageIsMountedReadOnlyAndAFailedMountRefuses)
{
    RecordingOps::Answer none;
    // Replaces the answer from SetUp: an empty df output means not mounted, so mount is tried.
    ops.expect({"df"}, none);
    RecordingOps::Answer fails;
    fails.status = 32;
    ops.expect({"mount", "-o", "ro", R("/userdata/ums_shared.img"), R("/mnt/ums") + "/"}, fails);
    EXPECT_EQ(request(Frame(2301, R"(#{"name":"lt7911d.md5","version":"1"})"), 2), Frame(2303));
    EXPECT_TRUE(logged("upgrade lt7911 failed: mount ums error."));
    // Unlike in the refusals above, nothing was mounted, so there is nothing to unmount.
    EXPECT_EQ(ops.countOf({"umount", R("/mnt/ums") + "/"}), 0u);
}

TEST_F(UpgradeTest, SerialNumberIsOneArgumentOfItsOwn)
{
    const std::string serial = "SN 01 \"quoted\" $(reboot);";
    // Answers match on the whole argument vector, so a serial split at its spaces or changed by a
    // shell would not find this one.
    ops.expect({"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", serial});
    EXPECT_EQ(request(Frame(2111, "#{\"SerialNum\":\"SN 01 \\\"quoted\\\" $(reboot);\"}"), 2), Frame(2112));
    RecordingOps::Answer refused;
    refused.status = 1;
    ops.expect({"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", "X"}, refused);
    EXPECT_EQ(request(Frame(2111, R"(#{"SerialNum":"X"})"), 2), Frame(2113));
    EXPECT_EQ(request(Frame(2111, R"({"SerialNum":"X"})"), 2), Frame(2113));
    EXPECT_EQ(request(Frame(2111, R"(#{"Other":"X"})"), 2), Frame(2113));
    // Of the last three requests only the first reached the tool: a missing # or key is refused
    // before it.
    EXPECT_EQ(ops.countOf({"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", "X"}), 1u);
}

TEST(UpgradeNames, FirmwareFileAndListEntries)
{
    EXPECT_EQ(FirmwareFileOf("lt7911d.md5"), "lt7911d.bin");
    EXPECT_EQ(FirmwareFileOf("fw"), "fw.bin");
    // The dot in the folder name is no extension, so .bin is added at the end instead of replacing
    // from there.
    EXPECT_EQ(FirmwareFileOf("a.b/fw"), "a.b/fw.bin");
    EXPECT_TRUE(ListNamesFile("abc  x.bin\n", "x.bin"));
    EXPECT_TRUE(ListNamesFile("abc *x.bin\n", "x.bin"));
    // The name has to match up to the end of the line: x.bin.old does not count as x.bin.
    EXPECT_FALSE(ListNamesFile("abc  y.bin\nabc  x.bin.old\n", "x.bin"));
}

}  // namespace
}  // namespace KFSYS::Test
