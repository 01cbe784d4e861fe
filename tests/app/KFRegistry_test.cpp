// KF's life cycle and client registry: client numbers, init and release, the configuration file, the lookups.
#include "KFFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace TSL::test {
namespace {

using KFRegistryTest = KFTest;

TEST_F(KFRegistryTest, ClientNumbersRunUpWrapAfter65535AndSkipThoseInUse)
{
    start();
    Client dummy;  // never opened; the registry only stores and names it
    // Registration and release run with the registry mutex held by the caller, here for the whole
    // test.
    std::lock_guard<std::mutex> lock(kf->mRegistryMutex);

    // Numbers 1 and 2 in use, the next number at 1: a new client gets 3.
    EXPECT_EQ(kf->regClient(&dummy), 1);
    EXPECT_EQ(kf->regClient(&dummy), 2);
    kf->unregClient(1);
    kf->unregClient(2);
    // 1 and 2 are free again, yet the count runs on to 3. A freed number is not given out again
    // until the count has wrapped.
    ASSERT_EQ(kf->regClient(&dummy), 3);
    kf->unregClient(3);

    // Fill the whole range: 4 ... 65535, then 1, 2, 3; the next one finds nothing free.
    for (uint32_t expected = 4; expected <= 65535; ++expected) {
        ASSERT_EQ(kf->regClient(&dummy), static_cast<int>(expected));
    }
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_EQ(kf->regClient(&dummy), expected);
    }
    // With every number taken the search must end with -1 rather than go round forever.
    EXPECT_EQ(kf->regClient(&dummy), -1);
    EXPECT_EQ(kf->regClient(nullptr), -1);

    // One freed number in the middle is the only one left to give.
    kf->unregClient(40000);
    EXPECT_EQ(kf->regClient(&dummy), 40000);
    // The table is full of pointers to the local dummy, which is destroyed before TearDown ends
    // kf. Emptying it here keeps the release from touching a dead object.
    for (uint32_t ucid = 1; ucid <= 65535; ++ucid) {
        kf->unregClient(ucid);
    }
    EXPECT_EQ(kf->unregClient(1), nullptr);
}

TEST_F(KFRegistryTest, ClientTablesFollowCreateAndRelease)
{
    start();
    // The mutex is opened by hand for the lookups below. A std::mutex cannot be locked twice by
    // one thread, and the guard still unlocks it at the end.
    std::lock_guard<std::mutex> lock(kf->mRegistryMutex);
    EXPECT_EQ(kf->createClient(nullptr), nullptr);
    Client* first = kf->createClient("10.0.0.5");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->uid(), "10.0.0.5");
    EXPECT_EQ(first->userClientId(), 1u);
    EXPECT_TRUE(kf->lines.waitFor("7 CLIENT: "));

    // A second client for the same receiver keeps the first UID entry.
    Client* second = kf->createClient("10.0.0.5");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->userClientId(), 2u);
    kf->mRegistryMutex.unlock();
    // The UID leads to client 1 although client 2 is newer; both can be found by their numbers.
    EXPECT_EQ(kf->getUCIDByUID("10.0.0.5"), 1);
    EXPECT_EQ(kf->getUIDByUCID(2), "10.0.0.5");
    EXPECT_EQ(kf->getUIDByUCID(77), "");
    EXPECT_EQ(kf->getUCIDByUID(nullptr), -1);
    kf->mRegistryMutex.lock();

    // Releasing either removes the entry; the other stays in the client table.
    kf->releaseClient(second);
    kf->releaseClient(nullptr);
    kf->mRegistryMutex.unlock();
    EXPECT_EQ(kf->getUCIDByUID("10.0.0.5"), -1);
    EXPECT_EQ(kf->getUIDByUCID(1), "10.0.0.5");
    EXPECT_EQ(kf->getUIDByUCID(2), "");
    kf->releaseClientByUID("10.0.0.5");  // no UID entry left: nothing happens
    EXPECT_EQ(kf->getUIDByUCID(1), "10.0.0.5");
    // Locked again because the guard's destructor will unlock it, and unlocking a mutex that is
    // not held is undefined.
    kf->mRegistryMutex.lock();
}

// The failed open leaves no scripted client alive and no registration line, so no client number
// has been used up.
TEST_F(KFRegistryTest, ClientThatCannotOpenIsDeletedAtOnce)
{
    start();
    script.openResult = eErrorCodeNoMem;
    std::lock_guard<std::mutex> lock(kf->mRegistryMutex);
    EXPECT_EQ(kf->createClient("10.0.0.5"), nullptr);
    EXPECT_EQ(script.alive.load(), 0);
    EXPECT_EQ(kf->lines.count("7 REG CLIENT"), 0u);
}

TEST_F(KFRegistryTest, InitTwiceIsRefusedAndVcOnlyLeavesTheSourceAlone)
{
    // Built by hand instead of with start, since the mode has to be set before init.
    kf = std::make_unique<TestKF>(&script);
    kf->setVCMode(true);
    ASSERT_EQ(kf->init(), 0);
    DeviceManager* registry = kf->deviceManager();
    EXPECT_EQ(kf->init(), eErrorCodeBusy);
    // The refused second init must not replace the device table that the first one made.
    EXPECT_EQ(kf->deviceManager(), registry);
    EXPECT_EQ(kf->sources.count("Init"), 0u);
    kf->release();
    // release shuts the source down even though this mode never started it.
    EXPECT_EQ(kf->sources.count("Uninit"), 1u);
    EXPECT_EQ(kf->deviceManager(), nullptr);
}

TEST_F(KFRegistryTest, InitRunsTheSourceWithItsSettingsAndPassesItsFailureOn)
{
    kf = std::make_unique<TestKF>(&script);
    // Set before init so that the source fails at once. Its code must come back unchanged, not
    // mapped to one of KF's own errors.
    kf->sourceInitResult = -1098;
    EXPECT_EQ(kf->init(), -1098);
    EXPECT_EQ(kf->sources.count("Init 0"), 1u);
    // What was created stays for release.
    EXPECT_NE(kf->deviceManager(), nullptr);
    kf->release();
    EXPECT_EQ(kf->deviceManager(), nullptr);
}

TEST_F(KFRegistryTest, ReleaseDeletesEveryClientBeforeItReturnsAndTwiceIsHarmless)
{
    start();
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        ASSERT_NE(connected(address), nullptr);
    }
    EXPECT_EQ(script.alive.load(), 3);
    kf->release();
    // Checked without waiting: the clients must be gone by the time release returns, not at some
    // later moment.
    EXPECT_EQ(script.alive.load(), 0);
    EXPECT_EQ(kf->getUIDByUCID(1), "");
    kf->release();
    // Each release calls Uninit, including the second, which finds no clients left.
    EXPECT_EQ(kf->sources.count("Uninit"), 2u);
}

struct ConfigCase {
    const char* name;
    const char* text;  // null: no file
    uint32_t rate;
    uint32_t chunk;
    // Compared as the start of a log line, so a case may give only its first part.
    const char* line;
};

class KFConfigTest : public KFTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(KFConfigTest, ReadsRateAndChunkOrKeepsTheDefaults)
{
    const ConfigCase& c = GetParam();
    if (c.text != nullptr) {
        writeConfig(c.text);
    }
    start();
    EXPECT_EQ(kf->vcSampleRate(), c.rate);
    EXPECT_EQ(kf->vcFramesPerChunk(), c.chunk);
    // The construction's lines went to the base logger; read again to see them.
    kf->ReadCfg();
    EXPECT_EQ(kf->lines.count(c.line), 1u) << c.line;
    EXPECT_EQ(kf->vcSampleRate(), c.rate);
}

// The number in "Read File error" is the count of pieces found: 1 for "44100", 3 for "1,2,3".
// "a,b" has the right count of 2 but no numbers. Empty pieces are dropped, so ",,44100,,4410"
// still yields two.
INSTANTIATE_TEST_SUITE_P(
    Files, KFConfigTest,
    ::testing::Values(ConfigCase{"Both", "44100,4410", 44100, 4410, "7 Sample Per Second:44100\tBit Per Sample:4410"},
                      ConfigCase{"LineFeed", "44100,4410\n", 44100, 4410, "7 Sample Per Second:44100"},
                      ConfigCase{"EmptyPieces", ",,44100,,4410", 44100, 4410, "7 Sample Per Second:44100"},
                      ConfigCase{"One", "44100", 48000, 4800, "7 Read File error 1"},
                      ConfigCase{"Three", "1,2,3", 48000, 4800, "7 Read File error 3"},
                      ConfigCase{"NotNumbers", "a,b", 48000, 4800, "7 Read File error 2"},
                      ConfigCase{"Missing", nullptr, 48000, 4800, "7 Could not find out AudioOut.cfg"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KFRegistryTest, StreamLookupsReportAnUnknownStream)
{
    start();
    EXPECT_EQ(kf->getStreamType(9), kStreamTypeNone);
    EXPECT_EQ(kf->removeStreamType(9), kStreamTypeNone);
    EXPECT_EQ(kf->getUCIDByStreamID(9), -1);
    EXPECT_EQ(kf->removeUCIDByStreamID(9), -1);
    const auto lines = kf->lines.matching("4 ****** THE STREAM #9 IS NOT EXIST.");
    // One line for each of the four lookups, in call order, so lines[0] belongs to getStreamType
    // and lines[3] to removeUCIDByStreamID. The assertion also guards the indexing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("TSL::StreamType KF::getStreamType(uint32_t)"), std::string::npos);
    EXPECT_NE(lines[3].find("uint32_t KF::removeUCIDByStreamID(uint32_t)"), std::string::npos);
}

TEST_F(KFRegistryTest, LogLevelsAndOperationsOutOfRangeAreIgnored)
{
    start();
    kf->log(10, "ten");
    kf->log(-1, "minus");
    kf->log(4, "%s%n");  // written as text, never as a format
    EXPECT_EQ(kf->lines.count("10 "), 0u);
    EXPECT_EQ(kf->lines.count("-1 "), 0u);
    EXPECT_EQ(kf->lines.count("4 %s%n"), 1u);
    // For this call and the logOp calls the test asks only that they return normally with a value
    // out of range.
    kf->setLogLevel(10);
    kf->logOp(45);
    kf->logOp(45, "x");
    EXPECT_FALSE(kf->CheckLogVerifyFile());
}

}  // namespace
}  // namespace TSL::test
