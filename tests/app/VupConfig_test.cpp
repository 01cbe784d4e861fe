// The configuration reader: who may own the file and read it, each key's checks, TLS files, and no value in any message.
#include "VupConfig.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kKeyHex(64, 'a');
const std::string kIvHex = std::string(32, '0') + std::string(32, 'F');
const std::string kSeed = "seed-of-18-chars!!";
const std::string kToken = "0123456789abcdefABCDEF0123456789";

class VupConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        write("ca.pem", "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n", 0644);
        write("cert.pem", "-----BEGIN CERTIFICATE-----\nCERT\n-----END CERTIFICATE-----\n", 0644);
        write("key.pem", "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n", 0600);
    }

    void write(const std::string& name, const std::string& text, mode_t mode)
    {
        const std::string path = dir.file(name);
        unlink(path.c_str());
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }

    static std::string Lines(const std::vector<std::string>& extra = {}, const std::string& without = "")
    {
        std::vector<std::string> lines = {
            "# test configuration", "HANDSHAKE_KEY=" + kKeyHex, "HANDSHAKE_IV=" + kIvHex, "CHECKSUM_SEED=" + kSeed,
            "ACCESS_TOKEN=" + kToken, "LOG_KEY=00112233", "TLS_CA=ca.pem", "TLS_CERT=cert.pem",
            "TLS_KEY=" + std::string("key.pem"), "", "DISCOVERY=false"};
        std::string text;
        for (const auto& l : lines) {
            if (without.empty() || l.rfind(without + "=", 0) != 0) {
                text += l + "\n";
            }
        }
        for (const auto& l : extra) {
            text += l + "\n";
        }
        return text;
    }

    int read(std::string* error, std::vector<std::string>* warnings = nullptr)
    {
        std::vector<std::string> ignored;
        return ReadVupConfig(dir.file("Vup.conf"), &config, error, warnings ? warnings : &ignored);
    }

    TSL::Test::TempDir dir{"vup-config"};
    VupConfig config;
};

TEST_F(VupConfigFile, ReadsEveryKey)
{
    write("Vup.conf", Lines({"TLS_KEY_PASSPHRASE=pass word", "UEVENT_ANY_SENDER=true"}), 0600);
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_EQ(read(&error, &warnings), 0) << error;
    EXPECT_EQ(config.handshakeKey, std::vector<uint8_t>(32, 0xaa));
    ASSERT_EQ(config.handshakeIv.size(), 32u);
    EXPECT_EQ(config.handshakeIv[0], 0x00);
    EXPECT_EQ(config.handshakeIv[31], 0xff);
    EXPECT_EQ(config.checksumSeed, kSeed);
    EXPECT_EQ(config.accessToken, kToken);
    EXPECT_EQ(config.logKey, (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33}));
    EXPECT_NE(config.tlsCa.find("\nCA\n"), std::string::npos) << "the PEM text, not the path";
    EXPECT_NE(config.tlsCert.find("\nCERT\n"), std::string::npos);
    EXPECT_NE(config.tlsKey.find("\nKEY\n"), std::string::npos);
    EXPECT_EQ(config.tlsKeyPassphrase, "pass word");
    EXPECT_FALSE(config.discovery);
    EXPECT_TRUE(config.ueventAnySender);
    EXPECT_TRUE(warnings.empty());

    write("Vup.conf", Lines({}, "LOG_KEY"), 0600);
    ASSERT_EQ(read(&error, &warnings), 0) << error;
    EXPECT_TRUE(config.logKey.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("plain"), std::string::npos);
}

TEST_F(VupConfigFile, RefusesFilesOthersCouldReadOrReplace)
{
    struct Case {
        const char* name;
        mode_t mode;
    } cases[] = {{"group readable", 0640}, {"others readable", 0604}, {"group writable", 0620}};
    std::string error;
    for (const Case& c : cases) {
        write("Vup.conf", Lines(), c.mode);
        EXPECT_EQ(read(&error), -1) << c.name;
        EXPECT_NE(error.find("mode"), std::string::npos) << c.name << ": " << error;
    }

    write("Vup.conf", Lines(), 0600);
    write("key.pem", "-----BEGIN PRIVATE KEY-----\n", 0644);
    EXPECT_EQ(read(&error), -1);
    EXPECT_NE(error.find("TLS_KEY"), std::string::npos) << error;
    write("key.pem", "-----BEGIN PRIVATE KEY-----\n", 0600);

    unlink(dir.file("Vup.conf").c_str());
    EXPECT_EQ(read(&error), -1);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    write("real.conf", Lines(), 0600);
    ASSERT_EQ(symlink(dir.file("real.conf").c_str(), dir.file("Vup.conf").c_str()), 0);
    EXPECT_EQ(read(&error), -1);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    unlink(dir.file("Vup.conf").c_str());

    mkdir(dir.file("Vup.conf").c_str(), 0700);
    EXPECT_EQ(read(&error), -1);
    EXPECT_NE(error.find("regular"), std::string::npos) << error;
    rmdir(dir.file("Vup.conf").c_str());

    write("Vup.conf", Lines(), 0600);
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the file to another user needs root";
    }
    ASSERT_EQ(chown(dir.file("Vup.conf").c_str(), 12345, 12345), 0);
    EXPECT_EQ(read(&error), -1);
    EXPECT_NE(error.find("owned by user 12345"), std::string::npos) << error;
}

// A refused value is named by its key and line, never shown.
TEST_F(VupConfigFile, RefusesBadValuesWithoutShowingThem)
{
    struct Case {
        std::vector<std::string> extra;
        std::string without;
        std::string reason;
    } cases[] = {
        {{"HANDSHAKE_KEY=" + std::string(62, 'a') + "zz"}, "HANDSHAKE_KEY", "HANDSHAKE_KEY must be 32 bytes"},
        {{"HANDSHAKE_KEY=" + std::string(62, 'a')}, "HANDSHAKE_KEY", "HANDSHAKE_KEY must be 32 bytes"},
        {{"HANDSHAKE_IV=" + std::string(63, 'b')}, "HANDSHAKE_IV", "HANDSHAKE_IV must be 32 bytes"},
        {{"CHECKSUM_SEED=short-seed-secret"}, "CHECKSUM_SEED", "CHECKSUM_SEED must be 18"},
        {{"ACCESS_TOKEN=0123456789abcdef-BCDEF0123456789"}, "ACCESS_TOKEN", "ACCESS_TOKEN must be 32 letters"},
        {{"ACCESS_TOKEN=0123456789abcdefABCDEF012345678"}, "ACCESS_TOKEN", "ACCESS_TOKEN must be 32 letters"},
        {{"LOG_KEY=" + std::string(66, 'c')}, "LOG_KEY", "LOG_KEY must be 1 to 32 bytes"},
        {{"LOG_KEY=abc"}, "LOG_KEY", "LOG_KEY must be 1 to 32 bytes"},
        {{"DISCOVERY=maybe"}, "DISCOVERY", "DISCOVERY must be true or false"},
        {{"HANDSHAKE_KEY=" + kKeyHex}, "", "HANDSHAKE_KEY given twice"},
        {{"HANDSHAKE_KEYS=" + kKeyHex}, "", "HANDSHAKE_KEYS unknown key"},
        {{"just some text secretvalue"}, "", "not a KEY=VALUE line"},
        {{}, "ACCESS_TOKEN", "ACCESS_TOKEN is missing"},
        {{}, "TLS_CA", "TLS_CA is missing"},
        {{"TLS_CERT=missing.pem"}, "TLS_CERT", "TLS_CERT: "},
    };
    for (const Case& c : cases) {
        write("Vup.conf", Lines(c.extra, c.without), 0600);
        std::string error;
        EXPECT_EQ(read(&error), -1) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        for (const std::string& secret : {std::string("short-seed-secret"), std::string("secretvalue"), kKeyHex}) {
            EXPECT_EQ(error.find(secret), std::string::npos) << error;
        }
        EXPECT_TRUE(config.handshakeKey.empty() && config.accessToken.empty()) << "a refused file leaves nothing";
    }
}

}  // namespace
