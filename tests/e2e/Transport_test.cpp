// The TCP client against the test receiver: every channel tag, refusals and handshake faults, the extension exchange, TLS verification and a peer that stops reading.
#include "TCPClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "ChannelHandshake.h"
#include "CommandChannel.h"
#include "CommandChannelRecorder.h"
#include "CommandPacketHandler.h"
#include "RPCCommon.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

namespace TSL {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Opens TCPClient connections to a receiver on loopback and checks result codes, flags, extension
// bytes and the TLS outcome. The fixture gives the same random handshake key, IV block and seed
// text to the client library and to the receiver, so both ends agree. A test then sets a script or
// faults on the receiver, opens a client and searches the receiver's event log from an index taken
// just before. Certificates come from Pki, which keeps what it makes for the whole run. The
// client's handshake material is global, so TearDown clears it once the receiver has stopped.
constexpr const char kLoopback[] = "127.0.0.1";
constexpr const char kSeedText[] = "e2e-transport-seed";  // 18 characters, throwaway
constexpr int kWaitMs = 10000;
constexpr int kShortHandshakeMs = 300;
constexpr int kSendTimeoutMs = 300;
constexpr int kReceiveBufferSize = 16384;  // the command channel's
constexpr const char kPassPhrase[] = "throwaway pass phrase";

// ---- Throwaway PKIs, one per kind, made once per run: RSA keys are slow to make. ----

enum class PkiKind { Good, GoodWithCrl, SelfSigned, OtherCa, Expired, Revoked, EncryptedKey, EncryptedTraditionalKey };

// Makes a kind on first use and returns the stored one afterwards. The lock is held during the
// making, so a second caller waits instead of making another. References stay good as more kinds
// are added, because std::map does not move its elements.
const rcv::TestPki& Pki(PkiKind kind = PkiKind::Good)
{
    static std::mutex lock;
    static std::map<PkiKind, rcv::TestPki> made;
    std::lock_guard<std::mutex> guard(lock);
    auto it = made.find(kind);
    if (it != made.end())
        return it->second;
    rcv::TestPkiOptions options;
    switch (kind) {
    case PkiKind::Good: break;
    case PkiKind::GoodWithCrl: options.withCrl = true; break;
    case PkiKind::SelfSigned: options.serverCert = rcv::ServerCertKind::SelfSigned; break;
    case PkiKind::OtherCa: options.serverCert = rcv::ServerCertKind::OtherCa; break;
    case PkiKind::Expired: options.serverCert = rcv::ServerCertKind::Expired; break;
    // Revoking alone would not show at the client: it learns of it from the CRL, which withCrl
    // puts into the CA bundle.
    case PkiKind::Revoked:
        options.withCrl = true;
        options.revokeServer = true;
        break;
    case PkiKind::EncryptedKey: options.clientKeyPassphrase = kPassPhrase; break;
    case PkiKind::EncryptedTraditionalKey:
        options.clientKeyPassphrase = kPassPhrase;
        options.traditionalKeys = true;
        break;
    }
    rcv::TestPki pki;
    // EXPECT and not ASSERT, because gtest's ASSERT returns without a value and this function has
    // to return a reference.
    EXPECT_EQ(rcv::TestPki::Create(options, pki), rcv::kOk);
    return made.emplace(kind, std::move(pki)).first->second;
}

// Deleters for std::unique_ptr, so the OpenSSL objects below are freed on each way out. unique_ptr
// does not call them for a null pointer, so a failed creation needs no extra care.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct CrlFree {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct TimeFree {
    void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// A CRL of the PKI's CA, listing nothing, whose next update was yesterday.
std::string ExpiredCrlPem(const rcv::TestPki& pki)
{
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(pki.caKeyPem().data(), static_cast<int>(pki.caKeyPem().size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, BioFree> certBio(
        BIO_new_mem_buf(pki.caCertPem().data(), static_cast<int>(pki.caCertPem().size())));
    std::unique_ptr<X509, X509Free> ca(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<X509_CRL, CrlFree> crl(X509_CRL_new());
    constexpr long kDay = 24 * 60 * 60;
    // The third argument is an offset in days and the fourth one in seconds: last is two days ago,
    // and next is 86,400 s ago. The list was thus valid for one day, which ended a day ago.
    std::unique_ptr<ASN1_TIME, TimeFree> last(ASN1_TIME_adj(nullptr, std::time(nullptr), -2, 0));
    std::unique_ptr<ASN1_TIME, TimeFree> next(ASN1_TIME_adj(nullptr, std::time(nullptr), 0, -kDay));
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    // The null checks come first and || stops at the first failure, so no call gets a missing
    // object. Signing follows the setters because the signature covers the fields they fill.
    // X509_CRL_sign returns the signature's size, hence the test for <= 0, while the others return
    // 1 on success. Version 1 is the encoded value for a v2 CRL.
    if (!key || !ca || !crl || !last || !next || !out || X509_CRL_set_version(crl.get(), 1) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get())) != 1 ||
        X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 || X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1 ||
        X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0 || PEM_write_bio_X509_CRL(out.get(), crl.get()) != 1) {
        ADD_FAILURE() << "could not make the expired CRL";
        return {};
    }
    char* data = nullptr;
    // data points into the memory BIO and has no terminating zero, so the text is copied by size
    // while out is still alive.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// ---- What the receiver thread hands over ----

class Recorder final : public TCPClient::Listener {
public:
    // Takes everything it is offered and says so through *used, so mData is the whole stream from
    // its first byte, whatever the sizes of the pieces.
    void onTCPClientDataReady(TCPClient*, const char* data, int size, int* used) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mData.insert(mData.end(), data, data + size);
        *used = size;
        mChanged.notify_all();
    }
    void onTCPClientReadTimeout(TCPClient*) override {}
    void onTCPClientError(TCPClient*, int code) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mErrors.push_back(code);
        mChanged.notify_all();
    }

    // Waits up to kWaitMs for at least n bytes; all bytes so far.
    Bytes waitForData(size_t n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        // A time-out is not reported apart: the caller gets the bytes that did come, possibly
        // fewer than n, and has to check the size.
        mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return mData.size() >= n; });
        return mData;
    }
    std::vector<int> waitForError()
    {
        std::unique_lock<std::mutex> lock(mLock);
        // An empty result means that no error came within kWaitMs.
        mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !mErrors.empty(); });
        return mErrors;
    }
    std::vector<int> errors()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mErrors;
    }

private:
    std::mutex mLock;  // guards everything below
    std::condition_variable mChanged;
    Bytes mData;
    std::vector<int> mErrors;
};

// Collects the texts of command packets.
class TextCollector final : public CommandPacketHandler::Listener {
public:
    void onPacketHandlerProcessTextData(CommandPacketHandler*, const char* text, int len) override
    {
        texts.emplace_back(text, static_cast<size_t>(len));
    }
    void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler*, int, unsigned char**) override {}
    void onPacketHandlerProcessBinaryData(CommandPacketHandler*, const unsigned char*, int) override {}
    void onPacketHandlerError(CommandPacketHandler*, int code) override { errors.push_back(code); }
    // The result of the client's send is passed on as it is, error codes included. Without a
    // client nothing counts as sent.
    void onPacketHandlerReadyToSend(const char* data, int len, int* sent) override
    {
        *sent = client != nullptr ? client->send(data, len, kWaitMs) : 0;
    }

    // Must be set before the handler writes. It is not owned and has to outlive the handler's use
    // of it.
    TCPClient* client = nullptr;
    std::vector<std::string> texts;
    std::vector<int> errors;
};

bool HasPrefix(const std::vector<std::string>& texts, const std::string& prefix)
{
    // rfind from position 0 can match at the very start only, so a prefix further inside a text
    // does not count.
    for (const auto& t : texts)
        if (t.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// ---- The fixture: handshake material set on both sides and a receiver on loopback ----

class TransportE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // New random material for each test, set on the client side here and handed to the
        // receiver through secrets in startReceiver. It has to be in place before the first client
        // opens.
        GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = kSeedText;
        ASSERT_EQ(SetHandshakeKey(secrets.key.data(), kHandshakeKeySize), 0);
        ASSERT_EQ(SetHandshakeIvBlock(secrets.ivBlock.data(), kHandshakeIvBlockSize), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed(kSeedText), 0);
        startReceiver(Pki());
    }

    void TearDown() override
    {
        // SetUp may have failed before a receiver was made, so the pointer can still be null.
        if (receiver)
            receiver->stop();
        ClearHandshakeConfig();
    }

    // Also called in the middle of a test to change the PKI. The running receiver is stopped
    // before its successor starts.
    void startReceiver(const rcv::TestPki& pki, const rcv::Script& script = DefaultScript())
    {
        if (receiver)
            receiver->stop();
        rcv::Config config;
        // Port 0 lets the system choose a free port. It can change with each start, so clients ask
        // receiver->port() when they open.
        config.port = 0;
        config.handshake = secrets;
        config.tls = rcv::ServerTlsFrom(pki);
        config.script = script;
        receiver = std::make_unique<rcv::TestReceiver>(config);
        ASSERT_EQ(receiver->start(), rcv::kOk);
    }

    static rcv::Script DefaultScript()
    {
        rcv::Script script;
        script.login = rcv::LoginPolicy::AcceptAll;
        script.keepAliveIntervalMs = 0;
        return script;
    }

    // TLS material of a PKI for a client; caPem replaces the PKI's CA text when given.
    static int InitCert(TCPClient& client, const rcv::TestPki& pki, bool verify, const char* passPhrase = nullptr,
                        const std::string* caPem = nullptr)
    {
        // By default the client gets the PKI's bundle, which brings along a CRL where one was
        // made. The text pointers are good for this call only, as ca is a local.
        const std::string ca = caPem != nullptr ? *caPem : pki.caBundlePem();
        return client.initCert(ca.c_str(), pki.clientCertPem().c_str(), pki.clientKeyPem().c_str(), passPhrase,
                               nullptr, verify);
    }

    // Both identifiers are 0, since a client id is given out by the log-in that comes over this
    // very channel. The length travels apart from the bytes, so a test that passes its own
    // extension must pass both.
    int openCommand(TCPClient& client, const char* ext = "\x03", int extLen = 1)
    {
        return client.open(kLoopback, receiver->port(), COMMAND_PREFIX, 0, 0, false, ext, extLen);
    }

    // The receiver's first event of a kind at index from or later, waiting for it.
    std::optional<rcv::Event> waitFor(rcv::EventKind kind, size_t from)
    {
        return receiver->events().waitFor(kind, kWaitMs, from);
    }

    rcv::HandshakeSecrets secrets;
    std::unique_ptr<rcv::TestReceiver> receiver;
};

// ---- Channel tags ----

// A session logged in over the command channel, with one screen stream that has video and
// sound: what the receiver asks of every data channel's identifiers.
class TransportTagsE2ETest : public TransportE2ETest {
protected:
    void SetUp() override
    {
        TransportE2ETest::SetUp();
        // A fatal failure in the base SetUp returns from that method alone. Without this check the
        // lines below would go on with a receiver that may not exist.
        if (HasFatalFailure())
            return;
        // Named strings keep the c_str pointers good throughout the constructor call.
        const std::string ca = Pki().caBundlePem();
        const std::string cert = Pki().clientCertPem();
        const std::string key = Pki().clientKeyPem();
        command = std::make_unique<CommandChannel>(ca.c_str(), cert.c_str(), key.c_str(), nullptr, nullptr, true);
        ClientCapabilities capabilities;
        ClientInformations informations;
        Reset(&capabilities);
        Reset(&informations);
        informations.appType = 3;
        ASSERT_EQ(command->open(&commandListener, kLoopback, receiver->port(), 0, 0, &capabilities, &informations), 0);
        ASSERT_TRUE(commandListener.waitForCalls(5));  // handshake, connected, three announcements

        LogInParams login;
        Reset(&login);
        login.pinCodeLen = kPinCodeSize;
        // A random PIN code will do, because DefaultScript makes the receiver accept every log-in.
        GenerateRandom(login.pinCode, kPinCodeSize);
        char text[kMessageBufferSize];
        // regRequest is called for each message before it is sent, and its result is written into
        // the text.
        ASSERT_GT(ToJsonString(&login, command->regRequest(kMethodIdString[kMethodIdLogIn]), text, sizeof text), 0);
        ASSERT_EQ(command->send(text), 0);
        const auto accepted = receiver->events().waitFor(rcv::EventKind::LoginAccepted, kWaitMs);
        ASSERT_TRUE(accepted);
        // Taken from the receiver's own event rather than from the answer on the command channel,
        // so the tests compare with what the receiver has on record.
        clientId = accepted->clientId;

        StreamConfig stream;
        Reset(&stream);
        stream.type = kStreamTypeScreenOutput;
        std::strcpy(stream.name, "screen");
        stream.videoCodec = kVideoCodecH264;
        stream.width = 1920;
        stream.height = 1080;
        stream.audioCodec = kAudioCodecPCM16;
        stream.sampleRate = 48000;
        stream.numOfChannels = 2;
        stream.bitsPerChannel = 16;
        // 960 frames at 48,000 a second are 20 ms of sound.
        stream.framesPerChunk = 960;
        ASSERT_GT(ToJsonString(&stream, command->regRequest(kMethodIdString[kMethodIdOpenStream]), text, sizeof text),
                  0);
        ASSERT_EQ(command->send(text), 0);
        const auto opened = receiver->events().waitFor(rcv::EventKind::StreamOpened, kWaitMs);
        ASSERT_TRUE(opened);
        streamId = opened->streamId;
    }

    void TearDown() override
    {
        // The command channel is closed while the receiver still runs. The pointer is null if
        // SetUp stopped early.
        if (command)
            command->close();
        command.reset();
        TransportE2ETest::TearDown();
    }

    // Declared before command, so it is destroyed after the channel that reports to it.
    test::CommandChannelRecorder commandListener;
    std::unique_ptr<CommandChannel> command;
    uint32_t clientId = 0;
    uint32_t streamId = 0;
};

TEST_F(TransportTagsE2ETest, EveryChannelTagIsAcceptedWithItsIdentifiersAndFlags)
{
    struct Case {
        _ChannelType type;
        rcv::ChannelKind kind;
        bool tls;
        unsigned int id1, id2;
        uint16_t recordFlags;  // what the client announces
        uint16_t replyFlags;   // what this receiver answers
    };
    // Bits 15 and 14 together, 0xC000: extensions are supported and a block follows.
    const uint16_t both = kHandshakeFlagExtensionSupport | kHandshakeFlagExtensionFollows;
    // The data channel's 5 and 6 belong to no log-in; being different, they would show up if the
    // two numbers were swapped. The video and audio cases use the ids that SetUp obtained. In this
    // table only the command channel runs TLS and exchanges extensions.
    const Case cases[] = {
        {kChannelTypeCommand, rcv::ChannelKind::Command, true, 0, 0, both, both},
        {kChannelTypeData, rcv::ChannelKind::Data, false, 5, 6, 0, 0},
        // This receiver asks every screen stream's video channel for acknowledgements.
        {kChannelTypeVideo, rcv::ChannelKind::Video, false, clientId, streamId, 0, rcv::kReplyFlagVideoAck},
        {kChannelTypeAudio, rcv::ChannelKind::Audio, false, clientId, streamId, 0, 0},
        {kChannelTypeHid, rcv::ChannelKind::Hid, false, clientId, rcv::kHidStreamWord, 0, 0},
        {kChannelTypeMedia, rcv::ChannelKind::Media, false, clientId, rcv::kMediaStreamWord, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rcv::ChannelKindName(c.kind));
        // Both sides name the channel types alike and agree on their tags.
        ASSERT_EQ(static_cast<int>(c.type), static_cast<int>(c.kind));
        const unsigned int tag = ChannelTag(c.type);
        EXPECT_EQ(tag, rcv::TagOf(c.kind));

        // Taken before the open, so the waits below skip the events of earlier cases and of SetUp.
        const size_t from = receiver->events().size();
        TCPClient client;
        if (c.tls) {
            ASSERT_EQ(InitCert(client, Pki(), true), 0);
        }
        const char appType = 3;
        ASSERT_EQ(client.open(kLoopback, receiver->port(), tag, c.id1, c.id2, false, &appType, 1), 0);
        const auto accepted = waitFor(rcv::EventKind::HandshakeAccepted, from);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(accepted->channel, c.kind);
        EXPECT_EQ(accepted->clientId, c.id1);
        EXPECT_EQ(accepted->streamId, c.id2);
        // In this event value holds the flags the client announced, and code holds the flags of
        // the receiver's reply.
        EXPECT_EQ(accepted->value, c.recordFlags);
        EXPECT_EQ(accepted->code, c.replyFlags);
        EXPECT_EQ(client.getResultPacketFlags(), c.replyFlags);
        if (c.tls) {
            EXPECT_TRUE(waitFor(rcv::EventKind::TlsAccepted, from));
        }
        client.close();
    }
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(receiver->violations().empty()) << rcv::FormatEvent(receiver->violations().front());
}

// ---- Refusals and handshake faults ----

TEST_F(TransportE2ETest, RefusalReturnsTheReceiversResultUnchanged)
{
    struct Case {
        rcv::ChannelKind kind;
        int32_t code;
    };
    // 7 and -1 stand next to named codes to show that open does not translate what the receiver
    // sends.
    const Case cases[] = {
        {rcv::ChannelKind::Command, rcv::kAccess},
        {rcv::ChannelKind::Command, 7},
        {rcv::ChannelKind::Data, rcv::kNotExist},
        {rcv::ChannelKind::Data, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << rcv::ChannelKindName(c.kind) << " " << c.code);
        rcv::Faults faults;
        faults.handshake[c.kind] = {rcv::HandshakeFault::Mode::Refuse, c.code};
        receiver->setFaults(faults);
        const size_t from = receiver->events().size();
        TCPClient client;
        ASSERT_EQ(InitCert(client, Pki(), true), 0);
        // The refusal code comes back even when it is positive, such as 7. A caller therefore has
        // to test for a result other than 0, not for a negative one.
        EXPECT_EQ(client.open(kLoopback, receiver->port(), rcv::TagOf(c.kind), 0, 0, false, "\x03", 1), c.code);
        const auto refused = waitFor(rcv::EventKind::HandshakeRefused, from);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, c.code);
        // Closed again: nothing of the refused connection is left.
        EXPECT_EQ(client.send("x", 1, 100), eErrorCodeNotInitialized);
        // Flags and timestamp read as if no exchange had taken place.
        EXPECT_EQ(client.getResultPacketFlags(), 0);
        EXPECT_EQ(client.getHandshakeExtensionDataTimestamp(), TCPClient::kNoTimestamp);
    }
}

TEST_F(TransportE2ETest, HandshakeFaultsOfTheReceiverFailTheOpenWithTheirCodes)
{
    using Mode = rcv::HandshakeFault::Mode;
    struct Case {
        const char* name;
        rcv::ChannelKind kind;
        rcv::HandshakeFault fault;
        int expected;
        // Cases that leave this out get 300 ms. The delayed answer that must succeed sets its own
        // limit: it takes 300 ms and is allowed 10,000 ms.
        int handshakeMs = kShortHandshakeMs;
    };
    // The late answer comes after 3 * 300 = 900 ms against a limit of 300 ms. A data channel has
    // no TLS after the exchange, so its faults show the handshake limit alone.
    const Case cases[] = {
        {"bad checksum, command", rcv::ChannelKind::Command, {Mode::BadChecksum}, eErrorCodeInvalid},
        {"bad checksum, data", rcv::ChannelKind::Data, {Mode::BadChecksum}, eErrorCodeInvalid},
        {"closes after the record", rcv::ChannelKind::Command, {Mode::Close}, eErrorCodeEof},
        {"silent, command", rcv::ChannelKind::Command, {Mode::Silent}, eErrorCodeTimeout},
        {"silent, data", rcv::ChannelKind::Data, {Mode::Silent}, eErrorCodeTimeout},
        // One limit for the whole exchange, not one per wait.
        {"answers after the limit", rcv::ChannelKind::Data, {Mode::Delay, rcv::kOk, 3 * kShortHandshakeMs},
         eErrorCodeTimeout},
        {"answers within the limit", rcv::ChannelKind::Command, {Mode::Delay, rcv::kOk, kShortHandshakeMs}, 0,
         kWaitMs},
        {"extension of 1,025 bytes", rcv::ChannelKind::Command, {Mode::OversizedExtension}, eErrorCodeInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rcv::Faults faults;
        faults.handshake[c.kind] = c.fault;
        receiver->setFaults(faults);
        TCPClient client;
        // Starts from the defaults so that only the handshake limit changes, and is set before the
        // open it applies to.
        TCPClient::_Timeouts timeouts = TCPClient::DefaultTimeouts();
        timeouts.handshakeMs = c.handshakeMs;
        ASSERT_EQ(client.setTimeouts(timeouts), 0);
        ASSERT_EQ(InitCert(client, Pki(), true), 0);
        EXPECT_EQ(client.open(kLoopback, receiver->port(), rcv::TagOf(c.kind), 0, 0, false, "\x03", 1), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(client.send("x", 1, 100), eErrorCodeNotInitialized);
        }
    }
    // The same client opens once the receiver answers properly: a failed open keeps the
    // TLS context and leaves nothing else behind.
    TCPClient client;
    ASSERT_EQ(InitCert(client, Pki(), true), 0);
    receiver->setFaults([] {
        rcv::Faults f;
        // The last number limits the fault to one handshake: the first open below fails on it and
        // the second one goes through.
        f.handshake[rcv::ChannelKind::Command] = {Mode::BadChecksum, rcv::kOk, 0, 1};
        return f;
    }());
    EXPECT_EQ(openCommand(client), eErrorCodeInvalid);
    // Taken after the failed open, so the TLS event found below belongs to the second one.
    const size_t from = receiver->events().size();
    EXPECT_EQ(openCommand(client), 0);
    EXPECT_TRUE(waitFor(rcv::EventKind::TlsAccepted, from));
}

// ---- The extension exchange of the command channel ----

TEST_F(TransportE2ETest, ExtensionExchangeFollowsTheFlagsOfBothSides)
{
    struct Receiver {
        const char* name;
        bool support;  // reply bit 15
        bool block;    // reply bit 14 and a block
        Bytes bytes;   // the receiver's block
    };
    const Bytes own(1023, 0x5A);
    // The largest block here is 1,024 bytes, which the client must accept. The 1,025 bytes in the
    // fault test above are one too many.
    const Receiver receivers[] = {
        {"no extensions", false, false, {}},
        {"support without a block", true, false, {}},
        {"a block of three bytes", true, true, {7, 8, 9}},
        {"an empty block", true, true, {}},
        {"a block of 1,024 bytes", true, true, Bytes(1024, 0xC3)},
    };
    struct Client {
        const char* name;
        bool null;
        int length;
        bool announces;
    };
    // An extension counts with a non-null pointer and a length from 0 to 1,023. Otherwise the open
    // still succeeds, but without announcing a block: length 0 announces one, while 1,024 and -1
    // do not.
    const Client clients[] = {
        {"no extension", true, 1, false}, {"empty", false, 0, true},      {"one byte", false, 1, true},
        {"1,023 bytes", false, 1023, true}, {"1,024 bytes", false, 1024, false}, {"negative length", false, -1, false},
    };
    // As long as the largest length passed below, so each length stays within the buffer.
    const std::vector<char> clientBytes(1024, 'k');

    for (const Receiver& r : receivers) {
        rcv::Script script = DefaultScript();
        script.extensionSupport = r.support;
        script.sendExtension = r.block;
        script.extension = r.bytes;
        // Changes the running receiver, so the six clients that follow meet the same script
        // without a restart.
        receiver->setScript(script);
        for (const Client& c : clients) {
            SCOPED_TRACE(testing::Message() << "receiver: " << r.name << ", client: " << c.name);
            TCPClient client;
            ASSERT_EQ(InitCert(client, Pki(), true), 0);
            const size_t from = receiver->events().size();
            // before and after enclose the open. The timestamp the client keeps for the receiver's
            // block must lie between them.
            const uint64_t before = static_cast<uint64_t>(TimeSinceEpochMillis());
            // TLS right after the exchange: one byte too many or too few breaks it.
            ASSERT_EQ(openCommand(client, c.null ? nullptr : clientBytes.data(), c.length), 0);
            const uint64_t after = static_cast<uint64_t>(TimeSinceEpochMillis());

            const auto accepted = waitFor(rcv::EventKind::HandshakeAccepted, from);
            ASSERT_TRUE(accepted);
            // The client announces support even without a block of its own, so bit 15 is expected
            // in each case and bit 14 only with a block.
            const uint16_t recordFlags = c.announces ? 0xC000 : 0x8000;
            EXPECT_EQ(accepted->value, recordFlags);
            // No support gives 0, support alone 0x8000, and support with a block 0xC000.
            const uint16_t replyFlags = (r.support ? 0x8000 : 0) | (r.block ? 0x4000 : 0);
            EXPECT_EQ(client.getResultPacketFlags(), replyFlags);
            ASSERT_TRUE(waitFor(rcv::EventKind::TlsAccepted, from));

            // What the client keeps of the receiver's block.
            if (r.block) {
                EXPECT_EQ(client.getHandshakeExtensionDataSize(), r.bytes.size());
                EXPECT_EQ(client.getHandshakeExtensionDataFlags(), 0);
                const uint64_t stamp = client.getHandshakeExtensionDataTimestamp();
                EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
                // An empty block leaves size 0 and a null pointer, just like no block at all. The
                // timestamp is what tells the two apart.
                if (r.bytes.empty()) {
                    EXPECT_EQ(client.getHandshakeExtensionData(), nullptr);
                } else {
                    ASSERT_NE(client.getHandshakeExtensionData(), nullptr);
                    EXPECT_EQ(Bytes(client.getHandshakeExtensionData(),
                                    client.getHandshakeExtensionData() + client.getHandshakeExtensionDataSize()),
                              r.bytes);
                }
            } else {
                EXPECT_EQ(client.getHandshakeExtensionDataSize(), 0);
                EXPECT_EQ(client.getHandshakeExtensionDataTimestamp(), TCPClient::kNoTimestamp);
            }

            // What the receiver got of the client's block.
            const auto session = receiver->session();
            ASSERT_TRUE(session);
            // The client's block goes out only if the receiver supports extensions. Towards a
            // receiver without support, a client with 1,023 bytes still announces 0xC000 but sends
            // none of them.
            const bool sent = r.support && c.announces;
            EXPECT_EQ(session->extensionReceived, sent);
            if (sent) {
                EXPECT_EQ(session->extension, Bytes(clientBytes.begin(), clientBytes.begin() + c.length));
            }
            client.close();
            // close forgets the receiver's block.
            EXPECT_EQ(client.getHandshakeExtensionDataSize(), 0);
            EXPECT_EQ(client.getHandshakeExtensionDataTimestamp(), TCPClient::kNoTimestamp);
        }
    }
    EXPECT_TRUE(receiver->violations().empty()) << rcv::FormatEvent(receiver->violations().front());
}

// ---- TLS ----

TEST_F(TransportE2ETest, GoodChainCarriesCommandPacketsBothWays)
{
    struct Case {
        const char* name;
        PkiKind pki;
        bool verify;
    };
    // The third case shows that a valid CRL that does not name the server does no harm.
    const Case cases[] = {
        {"verified", PkiKind::Good, true},
        {"not verified", PkiKind::Good, false},
        {"revocation list naming others", PkiKind::GoodWithCrl, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startReceiver(Pki(c.pki));
        TCPClient client;
        ASSERT_EQ(InitCert(client, Pki(c.pki), c.verify), 0);
        ASSERT_EQ(openCommand(client), 0);
        Recorder recorder;
        ASSERT_EQ(client.start(&recorder, kReceiveBufferSize, nullptr), 0);

        // The receiver's three announcements arrive as command packets.
        TextCollector texts;
        // Set before handler.write is called below, as the handler's output goes out through this
        // pointer.
        texts.client = &client;
        CommandPacketHandler handler;
        ASSERT_EQ(handler.init(&texts, CommandPacketHandler::kMinBufferSize, nullptr), 0);
        // TCP may split or join packets at will, so each round waits for at least one new byte and
        // parses only the part not seen yet. With 100 bytes parsed and 140 received, parse gets 40
        // bytes from offset 100.
        for (size_t parsed = 0; texts.texts.size() < 3;) {
            const Bytes data = recorder.waitForData(parsed + 1);
            // waitForData returns after its time-out even without new bytes; this check then ends
            // the loop, which would otherwise go round again.
            ASSERT_GT(data.size(), parsed) << "the announcements did not arrive";
            ASSERT_EQ(handler.parse(data.data() + parsed, static_cast<int>(data.size() - parsed)),
                      static_cast<int>(data.size() - parsed));
            parsed = data.size();
        }
        // The checks look for each announcement anywhere in the list and so do not depend on their
        // order.
        EXPECT_TRUE(HasPrefix(texts.texts, R"({"METHOD":"SetCapabilities")"));
        EXPECT_TRUE(HasPrefix(texts.texts, R"({"METHOD":"UpdateServerInformations")"));
        EXPECT_TRUE(HasPrefix(texts.texts, R"({"METHOD":"SetPinCodeConfig")"));
        EXPECT_TRUE(texts.errors.empty());

        // And one of the client's reaches the receiver whole.
        ClientCapabilities capabilities;
        Reset(&capabilities);
        capabilities.nonce = 99;
        char text[kMessageBufferSize];
        const int length = ToJsonString(&capabilities, text, sizeof text);
        ASSERT_GT(length, 0);
        ASSERT_EQ(handler.write(text, length, nullptr, 0), 0);
        const auto got = receiver->waitForMessage("SetCapabilities", kWaitMs);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text, std::string(text));

        const auto session = receiver->session();
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->tls);
        // The subject comes from the client's certificate, so the receiver has seen it during the
        // TLS handshake.
        EXPECT_NE(session->clientSubject.find("test-client"), std::string::npos) << session->clientSubject;
        client.close();
        // Checked after close, so that an error raised by the client's own closing would be seen
        // as well.
        EXPECT_TRUE(recorder.errors().empty());
        EXPECT_TRUE(receiver->violations().empty()) << rcv::FormatEvent(receiver->violations().front());
    }
}

TEST_F(TransportE2ETest, ServerThatFailsVerificationIsRefused)
{
    struct Case {
        const char* name;
        PkiKind pki;
        bool expiredCrl;  // the client's CA text carries a CRL past its next update
    };
    // The last case uses a good server certificate, so the outdated CRL in the client's CA text is
    // the only reason left to refuse it.
    const Case cases[] = {
        {"self-signed server", PkiKind::SelfSigned, false},
        {"server of an unknown CA", PkiKind::OtherCa, false},
        {"expired server certificate", PkiKind::Expired, false},
        {"revoked server certificate", PkiKind::Revoked, false},
        {"expired revocation list", PkiKind::Good, true},
    };
    for (const Case& c : cases) {
        startReceiver(Pki(c.pki));
        // Holds the bare CA certificate, plus the expired CRL where the case asks for one.
        const std::string ca = Pki(c.pki).caCertPem() + (c.expiredCrl ? ExpiredCrlPem(Pki(c.pki)) : std::string());
        // With verification the TLS handshake itself fails; without it the open still
        // does once the handshake is done.
        for (const bool verify : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (verify ? ", verified" : ", not verified"));
            TCPClient client;
            // The revoked case passes no replacement text, so the client gets the bundle with the
            // CRL that names the server. With the bare CA certificate the revocation would go
            // unseen.
            ASSERT_EQ(InitCert(client, Pki(c.pki), verify, nullptr, c.pki == PkiKind::Revoked ? nullptr : &ca), 0);
            // verify decides where the refusal happens and so its code, not whether there is one:
            // eErrorCodeFault from the handshake, eErrorCodeAccess from the check after it.
            EXPECT_EQ(openCommand(client), verify ? eErrorCodeFault : eErrorCodeAccess);
            EXPECT_EQ(client.send("x", 1, 100), eErrorCodeNotInitialized);
        }
    }
}

TEST_F(TransportE2ETest, EncryptedClientKeyNeedsItsPassPhrase)
{
    struct Case {
        const char* name;
        const char* passPhrase;
        int expected;
    };
    // The empty and the missing pass phrase have to fail at once. OpenSSL's default callback would
    // ask for the phrase at the terminal, and a test run would hang there.
    const Case cases[] = {
        {"its pass phrase", kPassPhrase, 0},
        {"a wrong one", "not the pass phrase", eErrorCodeFault},
        {"an empty one", "", eErrorCodeFault},
        {"none", nullptr, eErrorCodeFault},
    };
    for (const PkiKind kind : {PkiKind::EncryptedKey, PkiKind::EncryptedTraditionalKey}) {
        startReceiver(Pki(kind));
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (kind == PkiKind::EncryptedKey ? "PKCS#8, " : "PKCS#1, ") << c.name);
            TCPClient client;
            // A key that cannot be decrypted is already reported here, before a connection is
            // opened.
            ASSERT_EQ(InitCert(client, Pki(kind), true, c.passPhrase), c.expected);
            if (c.expected != 0)
                continue;
            const size_t from = receiver->events().size();
            ASSERT_EQ(openCommand(client), 0);
            ASSERT_TRUE(waitFor(rcv::EventKind::TlsAccepted, from));
            const auto session = receiver->session();
            ASSERT_TRUE(session);
            EXPECT_NE(session->clientSubject.find("test-client"), std::string::npos) << session->clientSubject;
        }
    }
}

// ---- A peer that stops reading ----

// A TLS server made of the receiver's own TLS side that completes the handshake and then
// reads nothing until released; then it counts what arrives until the client closes.
class StalledTlsPeer final {
public:
    explicit StalledTlsPeer(const rcv::TestPki& pki)
    {
        std::string error;
        // gtest's ASSERT macros cannot be used in a constructor, so the setup steps are checked
        // with EXPECT.
        EXPECT_EQ(rcv::TlsContext::Create(rcv::ServerTlsFrom(pki), mContext, error), rcv::kOk) << error;
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(mListen, 1), 0);
        // The address was bound with port 0, so the port the system chose has to be read back.
        EXPECT_EQ(::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        mPort = ntohs(addr.sin_port);
        // Started last, since serve uses the context and the listening socket at once.
        mThread = std::thread([this] { serve(); });
    }
    ~StalledTlsPeer()
    {
        // Without the release, a peer that completed its handshake would stay in its waiting loop,
        // and the join below would not return.
        release();
        join();
        ::close(mListen);
    }
    StalledTlsPeer(const StalledTlsPeer&) = delete;
    StalledTlsPeer& operator=(const StalledTlsPeer&) = delete;

    unsigned short port() const { return mPort; }
    // Only sets the flag; serve looks at it every 10 ms, so reading starts a little later.
    void release() { mReading = true; }
    // Waits until the client has gone (or the peer never got one).
    void join()
    {
        ::shutdown(mListen, SHUT_RDWR);
        // The test and the destructor may both call join; the second time the thread is no longer
        // joinable and this is skipped.
        if (mThread.joinable())
            mThread.join();
    }
    long long received() const { return mReceived; }
    bool accepted() const { return mAccepted; }

private:
    void serve()
    {
        const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listening socket in join makes a pending accept fail on Linux, which
        // ends a thread that got no client.
        if (fd < 0)
            return;
        {
            // The inner block destroys the TLS connection before its descriptor is closed below.
            rcv::TlsConnection tls(*mContext, fd);
            std::string error;
            mAccepted = tls.accept(kWaitMs, error) == rcv::kOk;
            // Nothing is read here, so the socket buffers fill up and the client's send stalls.
            // After a failed handshake this loop and the next one are skipped.
            while (mAccepted && !mReading)
                std::this_thread::sleep_for(10ms);
            std::vector<uint8_t> buf(65536);
            // Ends when read returns 0 or less, whether the client has closed, an error came up or
            // nothing arrived within kWaitMs.
            for (int n; mAccepted && (n = tls.read(buf.data(), buf.size(), kWaitMs)) > 0;)
                mReceived += n;
        }
        ::close(fd);
    }

    std::unique_ptr<rcv::TlsContext> mContext;
    int mListen = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mReading{false};
    std::atomic<bool> mAccepted{false};
    // Atomic, as the test thread reads what serve writes. The total is final once join has
    // returned.
    std::atomic<long long> mReceived{0};
    std::thread mThread;
};

TEST_F(TransportE2ETest, SendToAPeerThatStopsReadingReturnsWithinItsTimeOut)
{
    StalledTlsPeer peer(Pki());
    TCPClient client;
    ASSERT_EQ(InitCert(client, Pki(), true), 0);
    // This open takes no channel tag or identifiers, which suits a peer that does nothing but the
    // TLS handshake.
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    Recorder recorder;
    ASSERT_EQ(client.start(&recorder, kReceiveBufferSize, nullptr), 0);

    // Far more than the socket buffers hold. The send must come back by itself; a wait far
    // beyond its time-out means it hangs.
    const std::vector<char> big(32 * 1024 * 1024, 'b');
    // Runs on its own thread, so the test can notice a send that does not return.
    auto result = std::async(std::launch::async,
                             [&] { return client.send(big.data(), static_cast<int>(big.size()), kSendTimeoutMs); });
    if (result.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
        // Needed before leaving: the destructor of a std::async future waits for its thread, so a
        // send still hanging would block the return as well.
        client.shutdown();  // lets the hung send go
        FAIL() << "send did not return within its time-out";
    }
    const int sent = result.get();
    // Two outcomes are right: the time-out code, or a count above 0 and below the full 33,554,432
    // bytes. Sending everything would mean that the peer had not stalled at all.
    ASSERT_TRUE(sent == eErrorCodeTimeout || (sent > 0 && sent < static_cast<int>(big.size()))) << sent;
    if (sent == eErrorCodeTimeout) {
        // Half a record is out and cannot be taken back: the connection is given up, and
        // the receiver thread says so once.
        EXPECT_EQ(recorder.waitForError(), std::vector<int>{eErrorCodeIO});
        // The client has not been closed yet, so the broken connection is reported as an I/O error
        // and not as eErrorCodeNotInitialized.
        EXPECT_EQ(client.send("x", 1, kSendTimeoutMs), eErrorCodeIO);
        peer.release();
        client.close();
        return;
    }
    // The time ran out between whole records: the count is exactly what the peer can read.
    peer.release();
    client.close();
    // The close lets the peer's read loop run to its end, and the join makes sure that it has, so
    // the count compared next is complete.
    peer.join();
    EXPECT_EQ(peer.received(), sent);
    EXPECT_TRUE(recorder.errors().empty());
}

}  // namespace
}  // namespace TSL
