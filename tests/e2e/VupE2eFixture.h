// Vup as a child against the test receiver in this process: one network namespace, throwaway secrets and PKI, the receiver on a free port, media checks on what it received.
#pragma once

#include "TestReceiver.h"
#include "VupHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace VupE2e {

using namespace std::chrono_literals;
using TSL::Test::ReadWholeFile;

// Client states on the bus.
enum State : int {
    kStart = 0,
    kStop = 1,
    kSignalLoss = 5,
    kTessylFail = 6,
    kInitialFinish = 8,
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Shadow memory and quarantined allocations make a sanitizer build's resident figures say
// nothing of leaks; its leak check runs at Vup's exit instead.
constexpr bool kResidentFiguresMeaningful = false;
#else
constexpr bool kResidentFiguresMeaningful = true;
#endif

constexpr auto kDeadline = 30s;
constexpr int kDeadlineMs = 30000;
constexpr int32_t kScreenStream = 1;
constexpr size_t kSoundBlockBytes = 9600;  // 50 ms of 48 kHz stereo 16-bit sound

// The NAL unit types of an Annex B access unit, in order.
inline std::vector<int> NalTypes(const rcv::Bytes& unit)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            types.push_back(unit[i + 3] & 0x1f);
            i += 2;
        }
    }
    return types;
}

inline bool HasNal(const rcv::Bytes& unit, int type)
{
    for (int t : NalTypes(unit))
        if (t == type)
            return true;
    return false;
}

class VupE2eTest : public testing::Test {
protected:
    // Changes to the receiver before it starts.
    virtual void configure(rcv::Config&) {}

    void SetUp() override
    {
        std::string why;
        if (!TSL::Test::VupHarness::EnterNetworkNamespace(&why))
            GTEST_SKIP() << why;
        secrets = TSL::Test::VupSecrets::Fresh();
        ASSERT_EQ(rcv::TestPki::Create({}, pki), rcv::kOk);
        secrets.caPem = pki.caBundlePem();
        secrets.certPem = pki.clientCertPem();
        secrets.keyPem = pki.clientKeyPem();
        harness = std::make_unique<TSL::Test::VupHarness>();
        if (!harness->start(secrets, &why))
            GTEST_SKIP() << why;
        harness->setMediaControl("video", "source synthetic\n");
        harness->setMediaControl("encoder", "kind x264\npreset ultrafast\n");
        harness->setMediaControl("sound", "feed * tone 440\n");
        startReceiver(0);
    }

    void TearDown() override
    {
        if (harness && harness->vup() && harness->vup()->running())
            harness->stopVup(kDeadline);
        if (harness) {
            // A sanitizer build's Vup reports leaks, memory errors, races and undefined
            // behaviour in its output, its exit status aside.
            const std::string log = ReadWholeFile(harness->work().file("vup.log"));
            for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                       "runtime error:"}) {
                const size_t at = log.find(report);
                EXPECT_EQ(at, std::string::npos) << "Vup's output holds a sanitizer report:\n" << log.substr(at, 4000);
            }
        }
        if (receiver) {
            const auto violations = receiver->violations();
            EXPECT_TRUE(violations.empty()) << rcv::FormatEvent(violations.front());
            receiver->stop();
        }
    }

    // The receiver on `port` (0: a free one, kept for a later start on the same port).
    void startReceiver(uint16_t at)
    {
        rcv::Config config;
        config.port = at;
        std::copy(secrets.handshakeKey.begin(), secrets.handshakeKey.end(), config.handshake.key.begin());
        std::copy(secrets.handshakeIv.begin(), secrets.handshakeIv.end(), config.handshake.ivBlock.begin());
        config.handshake.seedText = secrets.checksumSeed;
        config.tls = rcv::ServerTlsFrom(pki);
        config.script.accessToken.assign(secrets.accessToken.begin(), secrets.accessToken.end());
        configure(config);
        receiver = std::make_unique<rcv::TestReceiver>(config);
        ASSERT_EQ(receiver->start(), rcv::kOk);
        port = receiver->port();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // Vup started and through its start-up: logged in, states 1 and 8.
    void startVup(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"-L", address()};
        args.insert(args.end(), extra.begin(), extra.end());
        statesBefore = harness->states().size();
        ASSERT_TRUE(harness->startVup(args));
        ASSERT_TRUE(harness->waitForStates({kStop, kInitialFinish}, kDeadline, statesBefore)) << harness->vupLog();
    }

    // The latest screen stream once it carries frames.
    rcv::StreamInfo presentingStream(size_t frames = 30)
    {
        std::optional<rcv::StreamInfo> stream;
        const bool presenting = TSL::Test::WaitUntil(
            [&] {
                stream = receiver->latestStream(kScreenStream);
                return stream && receiver->videoFrames(stream->id).size() >= frames;
            },
            kDeadline);
        EXPECT_TRUE(presenting) << harness->vupLog();
        return stream.value_or(rcv::StreamInfo{});
    }

    // ffprobe's count of the decodable frames of a stream's units as one Annex B file.
    int DecodedFrames(uint32_t streamId, const std::string& name)
    {
        const std::string clip = harness->work().file(name);
        {
            std::string bytes;
            for (const rcv::VideoFrame& frame : receiver->videoFrames(streamId))
                bytes.append(frame.data.begin(), frame.data.end());
            std::ofstream(clip, std::ios::binary) << bytes;
        }
        const std::string out = harness->work().file(name + ".probe");
        TSL::Test::ChildProcess probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", clip},
                                      {}, out);
        if (probe.wait(kDeadline) != 0)
            return -1;
        return std::atoi(ReadWholeFile(out).c_str());
    }

    std::vector<int> statesSince(size_t from) const
    {
        std::vector<int> all = harness->states();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }

    TSL::Test::VupSecrets secrets;
    rcv::TestPki pki;
    std::unique_ptr<TSL::Test::VupHarness> harness;
    std::unique_ptr<rcv::TestReceiver> receiver;
    uint16_t port = 0;
    size_t statesBefore = 0;
};

}  // namespace VupE2e
