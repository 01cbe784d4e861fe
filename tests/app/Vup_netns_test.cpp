// Tests of the Vup program against the test receiver, in a network namespace of their own so the receiver's fixed port is free.
#include "VupProcessFixture.h"

#include <sched.h>

namespace {

using namespace VupProcess;

std::string Hex(const std::string& path)
{
    std::string text;
    for (char c : ReadFile(path))
        if (!std::isspace(static_cast<unsigned char>(c)))
            text += c;
    return text;
}

class VupSessionTest : public VupProcessTest {
protected:
    void SetUp() override
    {
        if (::access(BuildPath("tools/receiver/receiver").c_str(), X_OK) != 0)
            GTEST_SKIP() << "the test receiver is not built";
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
        Child lo({"ip", "link", "set", "lo", "up"}, {}, work.file("ip.log"));
        if (lo.wait() != 0)
            GTEST_SKIP() << "loopback cannot be brought up: " << ReadFile(work.file("ip.log"));
        VupProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string receiver = BuildPath("tools/receiver/receiver");
        ASSERT_EQ(::mkdir(work.file("secrets").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(work.file("pki").c_str(), 0700), 0);
        Child secrets({receiver, "--make-secrets", work.file("secrets")}, {}, work.file("secrets.log"));
        ASSERT_EQ(secrets.wait(), 0) << ReadFile(work.file("secrets.log"));
        // Vup's token is the 32 characters of token.hex; the receiver reads its file as hex bytes.
        const std::string token = Hex(work.file("secrets/token.hex"));
        std::string tokenHex;
        for (unsigned char c : token) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", c);
            tokenHex += pair;
        }
        std::ofstream(work.file("secrets/receiver-token.hex")) << tokenHex;
        mReceiver = std::make_unique<Child>(
            std::vector<std::string>{receiver, "--key-file", work.file("secrets/handshake.key"), "--iv-file",
                                     work.file("secrets/handshake.iv"), "--seed-file", work.file("secrets/seed.txt"),
                                     "--token-file", work.file("secrets/receiver-token.hex"), "--make-pki",
                                     work.file("pki"), "--out", work.file("out")},
            std::vector<std::string>{}, work.file("receiver.log"));
        ASSERT_TRUE(WaitFor(work.file("receiver.log"), "Listening")) << ReadFile(work.file("receiver.log"));
        std::string seed = ReadFile(work.file("secrets/seed.txt"));
        seed.erase(seed.find_last_not_of("\r\n") + 1);
        const std::string path = root.file("etc/Vup/Vup.conf");
        std::ofstream(path) << "HANDSHAKE_KEY=" << Hex(work.file("secrets/handshake.key")) << "\n"
                            << "HANDSHAKE_IV=" << Hex(work.file("secrets/handshake.iv")) << "\n"
                            << "CHECKSUM_SEED=" << seed << "\n"
                            << "ACCESS_TOKEN=" << token << "\n"
                            << "TLS_CA=" << work.file("pki/ca.pem") << "\n"
                            << "TLS_CERT=" << work.file("pki/client-cert.pem") << "\n"
                            << "TLS_KEY=" << work.file("pki/client-key.pem") << "\n"
                            << "DISCOVERY=false\n";
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(work.file("pki/client-key.pem").c_str(), 0600), 0);
    }

    std::unique_ptr<Child> mReceiver;
};

TEST_F(VupSessionTest, SessionStartsOnTheBusAndEndsWithAGoodbyeAtSigint)
{
    Child vup({ProgramPath(), "-L", "127.0.0.1"}, VupEnv(), work.file("vup.log"));
    ASSERT_TRUE(vup.started());
    ASSERT_TRUE(WaitFor(work.file("states.txt"), "int32 8")) << ReadFile(work.file("vup.log"));
    EXPECT_EQ(States(), (std::vector<int>{1, 8})) << "not presenting, then start-up done";
    // A control signal on the bus reaches the handler: the unit presents.
    Child play({"dbus-send", "--session", "--type=signal", "/com/kestrafin/corvash/sys",
                "com.kestrafin.corvash.sys.ctl", "int32:0"},
               BusEnv(), work.file("send.log"));
    EXPECT_EQ(play.wait(), 0);
    EXPECT_TRUE(WaitFor(work.file("states.txt"), "int32 0")) << ReadFile(work.file("vup.log"));
    vup.signal(SIGINT);
    EXPECT_EQ(vup.wait(), 0) << ReadFile(work.file("vup.log"));
    const std::string received = ReadFile(work.file("receiver.log"));
    for (const char* message : {"StopStream", "LogOut", "ByeBye"})
        EXPECT_NE(received.find(message), std::string::npos) << message << "\n" << received;
    EXPECT_EQ(States(), (std::vector<int>{1, 8, 0, 1, 6}));
}

}  // namespace
