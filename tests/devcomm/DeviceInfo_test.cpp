// Device queries on canned files, and the version comparison against the Segment's examples
// and, for four-field versions, against sort -V.
#include "DeviceInfo.h"
#include "RecordingOps.h"
#include "TempDir.h"
#include "TextFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

namespace KFSYS::Test {
namespace {

// Runs the device queries and the version comparison on files placed under a temporary root. put()
// lays down one device file, a query reads it through ops, and the test checks the reply text or
// the failure. ops is built on the path of dir, so dir has to stay declared before it, and a
// command handed to its callback fails the test. The last test uses the real sort -V as an
// independent judge of compareVersion.
class DeviceInfoTest : public ::testing::Test {
protected:
    DeviceInfoTest() : dir("tavrel-info"), ops(dir.path(), [](const std::string& c) { ADD_FAILURE() << c; }) {}
    // The old file goes first, so nullopt leaves the path missing while an empty string makes an
    // empty file.
    void put(const std::string& devicePath, const std::optional<std::string>& content)
    {
        const std::string path = dir.path() + devicePath;
        std::filesystem::remove(path);
        if (!content)
            return;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << *content;
    }
    TSL::Test::TempDir dir;
    RecordingOps ops;
};

TEST_F(DeviceInfoTest, QueriesOnCannedFiles)
{
    using Query = std::function<bool(std::string&)>;
    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> content;
        Query query;
        std::optional<std::string> reply;  // nullopt: the query fails (XX03)
    };
    const Query version = [this](std::string& r) { return getVersionFileValue(ops, "RK_VERSION", r); };
    const Query model = [this](std::string& r) { return getVersionFileValue(ops, "RK_MODEL", r); };
    const Query lt = [this](std::string& r) { return getLt7911Version(ops, r); };
    const Query serial = [this](std::string& r) { return getSerialNum(ops, r); };
    const Query mac = [this](std::string& r) { return getMacAddr(ops, r); };
    const char* lt7911 = "/sys/bus/i2c/devices/2-002b/fw_version";
    // The model row shows that the value is what follows the first equals sign of the line,
    // wherever the key stands. The cut row feeds 14 digits and gets 11 back, which also loses the
    // line feed that the short 1.2.3 keeps.
    const Case cases[] = {
        {"version", "/etc/version", "RK_MODEL=m\nRK_VERSION=1.0.7.12\n", version, R"(#{"RK_VERSION":"1.0.7.12"})"},
        {"version without a value", "/etc/version", "RK_VERSION=\n", version, std::nullopt},
        {"version file missing", "/etc/version", std::nullopt, version, std::nullopt},
        {"model after the first equals sign", "/etc/version", "MODEL_NAME=x RK_MODEL=y\n", model,
         R"(#{"RK_MODEL":"x RK_MODEL=y"})"},
        {"bridge version keeps its line feed", lt7911, "1.2.3\n", lt, R"(#{"LT7911_VER":"1.2.3\n"})"},
        {"bridge version cut to 11 characters", lt7911, "12345678901234\n", lt, R"(#{"LT7911_VER":"12345678901"})"},
        {"bridge version empty", lt7911, "", lt, std::nullopt},
        {"bridge file missing", lt7911, std::nullopt, lt, std::nullopt},
        {"serial of the last Serial line", "/proc/cpuinfo",
         "processor\t: 0\nSerial\t\t: 1111\nHardware\t: x\nSerial\t\t: 9f0c2a5e7d3b41aa\n", serial,
         R"(#{"SerialNum":"9f0c2a5e7d3b41aa"})"},
        {"serial missing", "/proc/cpuinfo", "processor\t: 0\n", serial, std::nullopt},
        {"serial line without a value", "/proc/cpuinfo", "Serial\t\t:\n", serial, std::nullopt},
        {"mac", "/sys/class/net/wlan0/address", "a4:5e:60:01:02:03\n", mac, R"(#{"MAC_ADDR":"a4:5e:60:01:02:03"})"},
        {"mac empty", "/sys/class/net/wlan0/address", "", mac, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.file, c.content);
        std::string reply;
        const bool ok = c.query(reply);
        EXPECT_EQ(ok, c.reply.has_value());
        if (c.reply) {
            EXPECT_EQ(reply, *c.reply);
        }
    }
    std::string reply;
    EXPECT_TRUE(getUartCmdVersion(reply));
    EXPECT_EQ(reply, R"(#{"UARTCMD_VER":"v1.11"})");
    EXPECT_TRUE(ops.calls().empty()) << "queries read files, they run nothing";
}

TEST_F(DeviceInfoTest, CompareVersionExamplesAndNewerFirmware)
{
    EXPECT_EQ(compareVersion("1.2.3.10", "1.2.3.9"), 1);
    // A result of 0 does not mean equal: these two differ in their number of fields.
    EXPECT_EQ(compareVersion("1.2", "1.2.3.4"), 0);
    // The size of the result is the difference of the first unequal fields, 2 - 10 = -8, so
    // callers may rely on the sign but not on -1.
    EXPECT_EQ(compareVersion("2.0.0.0", "10.0.0.0"), -8);
    EXPECT_EQ(compareVersion("1.0.8.0", "1.0.7.12\n"), 1);
    EXPECT_GT(compareVersion("99999999999.0.0.0", "1.0.0.0"), 0) << "a field beyond 32 bits keeps its sign";

    put("/etc/version", "RK_VERSION=1.0.7.12\n");
    EXPECT_EQ(getRkVersion(ops), "1.0.7.12\n");
    EXPECT_TRUE(isNewerFirmware(ops, "1.0.8.0"));
    EXPECT_FALSE(isNewerFirmware(ops, "1.0.7.12"));
    // Three fields are not comparable with four, so this offer is not newer although 8 is above 7.
    EXPECT_FALSE(isNewerFirmware(ops, "1.0.8"));
    EXPECT_FALSE(isNewerFirmware(ops, "1.0.8.0\n"));
    put("/etc/version", "RK_MODEL=m\n");
    EXPECT_EQ(getRkVersion(ops), "0");
    EXPECT_TRUE(isNewerFirmware(ops, "1.0.0.0"));
    EXPECT_FALSE(isNewerFirmware(ops, "0.9.9.9"));
}

TEST_F(DeviceInfoTest, FourFieldOrderAgreesWithSortV)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> field(0, 12);
    std::vector<std::string> versions;
    // The factors 9 and 101 give fields of up to 108 and 1212, so numbers of different lengths
    // meet and text order differs from numeric order.
    for (int i = 0; i < 200; ++i)
        versions.push_back(std::to_string(field(rng)) + "." + std::to_string(field(rng)) + "." +
                           std::to_string(field(rng) * 9) + "." + std::to_string(field(rng) * 101));
    // unique drops only neighbours, hence the sort. Without duplicates there are no ties, and
    // exactly one order is right.
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    std::string list;
    for (const std::string& v : versions)
        list += v + "\n";
    const std::string file = dir.file("versions");
    std::ofstream(file) << list;
    PosixSysOps real("");
    RunOptions capture;
    capture.captureOutput = true;
    const RunResult sorted = real.run({"sort", "-V", file}, capture);
    ASSERT_EQ(sorted.status, 0);
    const std::vector<std::string> byTool = [&] {
        auto v = split(sorted.output, "\n");
        // The closing line feed leaves an empty piece after the last version.
        v.pop_back();
        return v;
    }();
    std::vector<std::string> byUs = versions;
    // This is a valid ordering only because each version has four fields; a shorter one could
    // compare as 0 with unequal versions and break what std::sort requires.
    std::sort(byUs.begin(), byUs.end(), [](const std::string& a, const std::string& b) { return compareVersion(a, b) < 0; });
    EXPECT_EQ(byUs, byTool);
}

}  // namespace
}  // namespace KFSYS::Test
