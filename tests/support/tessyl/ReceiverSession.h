// A test receiver on loopback with throwaway handshake secrets and PKI, a command channel to it, and a real PIN-code digest log-in that yields the session key and ids.
#pragma once

// Header-only: only tests that link the test receiver include it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChannelHandshake.h"
#include "CommandChannel.h"
#include "CommandChannelRecorder.h"
#include "DataChannel.h"
#include "DataEncryptor.h"
#include "JsonMessage.h"
#include "RPCCommon.h"
#include "SessionKey.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

namespace TSL::test {

inline constexpr int kReceiverSessionWaitMs = 10000;
inline constexpr const char kReceiverSessionSeedText[] = "e2e-session-seed!!";  // 18 characters, throwaway
inline constexpr const char kReceiverSessionUserName[] = "presenter";
inline constexpr size_t kReceiverSessionTokenSize = 20;
inline constexpr int32_t kReceiverSessionAppType = 3;
// Handshake done, connected, and the receiver's three announcements.
inline constexpr size_t kCallsAfterOpen = 5;

// One throwaway PKI for the whole test program: making RSA keys is slow.
inline const rcv::TestPki& ReceiverPki()
{
    static const rcv::TestPki pki = [] {
        rcv::TestPki made;
        EXPECT_EQ(rcv::TestPki::Create({}, made), rcv::kOk);
        return made;
    }();
    return pki;
}

inline uint64_t Random64()
{
    uint64_t v = 0;
    GenerateRandom(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

// The steps a test fixture takes to reach a logged-in session; each file's SetUp picks the
// ones it needs. Everything runs on the test thread; the recorder also hears the command
// channel's own thread.
class ReceiverSessionTest : public ::testing::Test {
protected:
    // What every session here shares: an ephemeral port and keep-alives only as answers.
    static rcv::Config BaseConfig()
    {
        rcv::Config config;
        config.port = 0;
        config.script.keepAliveIntervalMs = 0;
        return config;
    }

    // Gives this side and the receiver the same fresh handshake secrets, the receiver the
    // throwaway server PKI, and starts it.
    void startReceiver(rcv::Config config)
    {
        rcv::HandshakeSecrets secrets;
        GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = kReceiverSessionSeedText;
        ASSERT_EQ(SetHandshakeKey(secrets.key.data(), kHandshakeKeySize), 0);
        ASSERT_EQ(SetHandshakeIvBlock(secrets.ivBlock.data(), kHandshakeIvBlockSize), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed(kReceiverSessionSeedText), 0);

        config.handshake = secrets;
        config.tls = rcv::ServerTlsFrom(ReceiverPki());
        receiver = std::make_unique<rcv::TestReceiver>(config);
        ASSERT_EQ(receiver->start(), rcv::kOk);
    }

    // A command channel with the client's certificate and key, not yet open; fresh
    // capabilities and informations for its open.
    void makeCommand()
    {
        caPem = ReceiverPki().caBundlePem();
        certPem = ReceiverPki().clientCertPem();
        keyPem = ReceiverPki().clientKeyPem();
        command = std::make_unique<CommandChannel>(caPem.c_str(), certPem.c_str(), keyPem.c_str(), nullptr, nullptr,
                                                   true);
        Reset(&capabilities);
        capabilities.nonce = Random64();
        capabilities.timestamp = static_cast<uint64_t>(TimeSinceEpochMillis());
        Reset(&informations);
        informations.appType = kReceiverSessionAppType;
    }

    // A receiver that checks the PIN-code digest against a fresh access token, with config's
    // own changes; the command channel open and logged in.
    void startLoggedIn(rcv::Config config)
    {
        token.resize(kReceiverSessionTokenSize);
        GenerateRandom(token.data(), static_cast<int>(token.size()));
        config.script.login = rcv::LoginPolicy::CheckDigest;
        config.script.accessToken = token;
        ASSERT_NO_FATAL_FAILURE(startReceiver(config));
        makeCommand();
        ASSERT_EQ(command->open(&commandListener, "127.0.0.1", receiver->port(), 0, 0, &capabilities, &informations),
                  0);
        ASSERT_TRUE(commandListener.waitForCalls(kCallsAfterOpen));
        ASSERT_NO_FATAL_FAILURE(logIn());
    }

    // The digest over what the receiver announced, checked by the receiver against its own;
    // then the client id and the session key from its answer, which must match the
    // receiver's. The receiver takes a log-in only after the client's own capabilities.
    void logIn()
    {
        const auto session = receiver->session();
        ASSERT_TRUE(session);
        sessionNumber = session->number;
        const ServerCapabilities server{session->serverCaps.features, session->serverCaps.flags,
                                        session->serverCaps.version,  session->serverCaps.width,
                                        session->serverCaps.height,   session->serverCaps.nonce,
                                        session->serverCaps.timestamp};
        const PinCodeConfig pin{session->pinConfig.type, session->pinConfig.length, session->pinConfig.nonce,
                                session->pinConfig.timestamp};
        Reset(&logInParams);
        std::strcpy(logInParams.username, kReceiverSessionUserName);
        logInParams.nonce = Random64();
        logInParams.timestamp = static_cast<uint64_t>(TimeSinceEpochMillis());
        logInParams.hidNonce = Random64();
        logInParams.mediaNonce = Random64();
        logInParams.pinCodeLen = kPinCodeSize;
        ASSERT_EQ(CalculatePinCodeDigest(&capabilities, &server, &pin, kReceiverSessionUserName, token.data(),
                                         static_cast<int>(token.size()), logInParams.nonce, logInParams.timestamp,
                                         logInParams.pinCode),
                  0);
        char text[kMessageBufferSize];
        ASSERT_GT(ToJsonString(&capabilities, text, sizeof text), 0);
        ASSERT_EQ(command->send(text), 0);
        const int id = command->regRequest(kMethodIdString[kMethodIdLogIn]);
        ASSERT_GT(ToJsonString(&logInParams, id, text, sizeof text), 0);
        ASSERT_EQ(command->send(text), 0);
        const auto decided = receiver->events().waitFor(
            [](const rcv::Event& e) {
                return e.kind == rcv::EventKind::LoginAccepted || e.kind == rcv::EventKind::LoginRefused;
            },
            kReceiverSessionWaitMs);
        ASSERT_TRUE(decided);
        ASSERT_EQ(decided->kind, rcv::EventKind::LoginAccepted) << decided->text;

        const auto answer = receiver->events().waitFor(
            [](const rcv::Event& e) {
                return e.kind == rcv::EventKind::MessageSent && e.text.find("\"CLIENT_ID\"") != std::string::npos;
            },
            kReceiverSessionWaitMs);
        ASSERT_TRUE(answer);
        JsonMessage message;
        ASSERT_EQ(message.parse(answer->text.c_str()), 0) << answer->text;
        Reset(&logInResult);
        ASSERT_EQ(JsonTo(&message, &logInResult), 0) << answer->text;
        clientId = logInResult.clientId;
        ASSERT_EQ(GenerateKey(logInResult.nonce, logInResult.timestamp, logInParams.nonce, logInParams.timestamp,
                              sessionKey),
                  0);
        const auto loggedIn = receiver->session(sessionNumber);
        ASSERT_TRUE(loggedIn);
        EXPECT_EQ(0, std::memcmp(sessionKey, loggedIn->sessionKey.data(), kSessionKeySize));
    }

    // A data channel's configuration under the session key. The receiver's nonce enciphers
    // what this side sends; this side's own deciphers what it receives.
    ChannelConfig channelConfig(uint32_t cipher, uint64_t encryptNonce, uint64_t decryptNonce,
                                uint32_t bufferSize) const
    {
        ChannelConfig c{};
        c.cipher = cipher;
        std::memcpy(c.key, sessionKey, sizeof c.key);
        for (int i = 0; i < ChannelConfig::kNonceSize; ++i) {
            c.encryptNonce[i] = static_cast<unsigned char>(encryptNonce >> (8 * i));
            c.decryptNonce[i] = static_cast<unsigned char>(decryptNonce >> (8 * i));
        }
        c.bufferSize = bufferSize;
        return c;
    }

    // What this side asks for with "OpenStream": a 1920x1080 H.264 stream under ChaCha20 in
    // the first position, with 48 kHz mono 16-bit PCM in 4,800-frame chunks when withAudio,
    // and fresh nonces.
    static StreamConfig StreamRequest(int32_t type, const char* name, bool withAudio)
    {
        StreamConfig stream;
        Reset(&stream);
        stream.type = type;
        std::strncpy(stream.name, name, sizeof stream.name - 1);
        stream.encryptionType = static_cast<int32_t>(kDataCipherChaCha20);
        stream.videoCodec = kVideoCodecH264;
        stream.width = 1920;
        stream.height = 1080;
        if (withAudio) {
            stream.audioCodec = kAudioCodecPCM16;
            stream.sampleRate = 48000;
            stream.numOfChannels = 1;
            stream.bitsPerChannel = 16;
            stream.framesPerChunk = 4800;
        }
        stream.position = 1;
        stream.videoNonce = Random64();
        stream.audioNonce = Random64();
        return stream;
    }

    // Sends the request as "OpenStream"; the stream the receiver opened for it (the latest of
    // its type in this session), or nothing when it opened none in time.
    std::optional<rcv::StreamInfo> requestStream(const StreamConfig& request)
    {
        const size_t from = receiver->events().size();
        char text[kMessageBufferSize];
        EXPECT_GT(ToJsonString(&request, command->regRequest(kMethodIdString[kMethodIdOpenStream]), text, sizeof text),
                  0);
        EXPECT_EQ(command->send(text), 0);
        if (!receiver->events().waitFor(rcv::EventKind::StreamOpened, kReceiverSessionWaitMs, from))
            return std::nullopt;
        return receiver->latestStream(request.type, sessionNumber);
    }

    // Closes the command channel, then stops the receiver; with checkViolations, the
    // receiver must have seen no client fault. A file's TearDown closes its own channels
    // first.
    void closeSession(bool checkViolations)
    {
        if (command)
            command->close();
        command.reset();
        if (receiver) {
            if (checkViolations) {
                EXPECT_TRUE(receiver->violations().empty()) << rcv::FormatEvent(receiver->violations().front());
            }
            receiver->stop();
        }
        ClearHandshakeConfig();
    }

    std::vector<unsigned char> token;
    std::string caPem, certPem, keyPem;
    ClientCapabilities capabilities;
    ClientInformations informations;
    std::unique_ptr<rcv::TestReceiver> receiver;
    CommandChannelRecorder commandListener;
    std::unique_ptr<CommandChannel> command;
    LogInParams logInParams{};
    ResultOfLogin logInResult{};
    int sessionNumber = 0;
    uint32_t clientId = 0;
    unsigned char sessionKey[kSessionKeySize] = {};
};

}  // namespace TSL::test
