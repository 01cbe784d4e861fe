// The receiver's listener, channel handshake (all six tags, extensions, refusals, faults) and TLS.
#include <gtest/gtest.h>

#include "ReceiverFixture.h"

namespace {

using fixture::ReceiverTest;
using Mode = rcv::HandshakeFault::Mode;

class ReceiverHandshake : public ReceiverTest {};

// The configured port is 0, so the system picks one and port() reports it. A second start on a
// running receiver gives kBusy. The other receiver also asks for port 0, so its refusal comes from
// the address and not from a port in use.
TEST_F(ReceiverHandshake, ListensOnAnEphemeralLoopbackPortAndRefusesOtherAddresses) {
    startReceiver();
    EXPECT_NE(mReceiver->port(), 0);
    EXPECT_EQ(mReceiver->start(), rcv::kBusy);
    rcv::Config wide = fixture::BaseConfig();
    wide.address = "0.0.0.0";
    rcv::TestReceiver other(wide);
    EXPECT_EQ(other.start(), rcv::kInvalid);
}

TEST_F(ReceiverHandshake, CommandChannelExchangesExtensionsBothWays) {
    rcv::Config c = fixture::BaseConfig();
    c.script.extension = {0x42, 0x43, 0x44};
    startReceiver(c);
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    // 0xC000 joins two bits: 0x8000 says that extensions are supported, and 0x4000 that one
    // follows. The reply carries the same pair because the script has an extension to send.
    auto r = scripted::Handshake(conn, mSecrets, scripted::kCommand, 0, 0, 0xC000, {3});
    ASSERT_TRUE(r.io);
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.flags, 0xC000);
    ASSERT_TRUE(r.gotExtension);
    EXPECT_EQ(r.extension, (scripted::Bytes{0x42, 0x43, 0x44}));
    // The receiver works alongside the test, so the client may hold the reply before the extension
    // is recorded. Waiting for the event makes it sound to read the session afterwards. The
    // event's text is the extension in hex.
    auto ext = mReceiver->events().waitFor(rcv::EventKind::ExtensionReceived, 2000);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->text, "03");
    EXPECT_EQ(mReceiver->session()->extension, rcv::Bytes{3});
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// One row of script switches with what they should lead to: the flags in the reply, and whether
// the receiver reads the extension that the client sends.
struct ExtensionCase {
    const char* name;
    bool support, send;
    rcv::Bytes ours;
    uint16_t replyFlags;
    bool readsClientExtension;
};

class ReceiverExtensionSwitches : public ReceiverTest, public testing::WithParamInterface<ExtensionCase> {};

// Support gives 0x8000 and sending adds 0x4000. EmptyBlock announces a block with no bytes in it,
// which differs on the wire from announcing none.
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverExtensionSwitches,
                         testing::Values(ExtensionCase{"NoSupport", false, false, {}, 0x0000, false},
                                         ExtensionCase{"SupportOnly", true, false, {}, 0x8000, true},
                                         ExtensionCase{"EmptyBlock", true, true, {}, 0xC000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReceiverExtensionSwitches, ReplyFlagsFollowTheScript) {
    rcv::Config c = fixture::BaseConfig();
    c.script.extensionSupport = GetParam().support;
    c.script.sendExtension = GetParam().send;
    c.script.extension = GetParam().ours;
    startReceiver(c);
    scripted::Command cmd;
    const auto& pki = fixture::Pki();
    ASSERT_TRUE(cmd.open(mReceiver->port(), mSecrets, pki.caCertPem(), pki.clientCertPem(), pki.clientKeyPem()));
    EXPECT_EQ(cmd.handshake.flags, GetParam().replyFlags);
    EXPECT_EQ(cmd.handshake.gotExtension, GetParam().send);
    // The size is 0 in all three cases, so gotExtension is what tells an empty block from no
    // block.
    EXPECT_EQ(cmd.handshake.extensionSize, 0);
    // TLS only works when both sides agreed on what the handshake carried.
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::TlsAccepted, 2000));
    EXPECT_EQ(mReceiver->session()->extensionReceived, GetParam().readsClientExtension);
}

struct RefusedDataCase {
    const char* name;
    uint32_t tag;
    uint32_t id1, id2;
};

class ReceiverDataRefusals : public ReceiverTest, public testing::WithParamInterface<RefusedDataCase> {};

// The first id names the client, and 17 was never given out because nobody logs in. For video and
// audio the second id is a stream; HID and media have fixed values there.
INSTANTIATE_TEST_SUITE_P(Tags, ReceiverDataRefusals,
                         testing::Values(RefusedDataCase{"Hid", scripted::kHid, 17, 0xFFFFFFFF},
                                         RefusedDataCase{"Media", scripted::kMedia, 17, 0xFFFFFFFE},
                                         RefusedDataCase{"Video", scripted::kVideo, 17, 101},
                                         RefusedDataCase{"Audio", scripted::kAudio, 17, 101}),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal has to be a complete, correctly checksummed reply with kNotExist, so the client can
// tell it from a broken connection or from wrong secrets.
TEST_P(ReceiverDataRefusals, RefusesChannelsOfClientsThatAreNotLoggedIn) {
    startReceiver();
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    auto r = scripted::Handshake(conn, mSecrets, GetParam().tag, GetParam().id1, GetParam().id2, 0);
    ASSERT_TRUE(r.io);
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.result, rcv::kNotExist);
    EXPECT_TRUE(mReceiver->events().waitFor(rcv::EventKind::HandshakeRefused, 1000));
}

// This channel needs no login: the ids 5 and 6 belong to no session and the result is still 0. The
// tests of fault counts can therefore use it on its own.
TEST_F(ReceiverHandshake, PlainDataTagIsAccepted) {
    startReceiver();
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    auto r = scripted::Handshake(conn, mSecrets, scripted::kData, 5, 6, 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.flags, 0);
}

// A tag outside the known six gets a reply as well, with kNotSupported, but is also recorded as a
// violation by the client.
TEST_F(ReceiverHandshake, UnknownTagIsRefusedAsAViolation) {
    startReceiver();
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    auto r = scripted::Handshake(conn, mSecrets, 0x41424344, 0, 0, 0);
    EXPECT_EQ(r.result, rcv::kNotSupported);
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::Violation, 1000));
}

TEST_F(ReceiverHandshake, DifferentSeedTextShowsAsRecordChecksumViolation) {
    startReceiver();
    scripted::Secrets wrong = mSecrets;
    // The text is 18 characters long like the fixture's, and the key and IV stay the same. The
    // checksum seed is thus the one thing the two sides disagree on.
    wrong.seedText = "another-seed-18chr";
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    auto r = scripted::Handshake(conn, wrong, scripted::kCommand, 0, 0, 0xC000, {3});
    ASSERT_TRUE(r.io);
    // Either sign of the mismatch will do: a reply whose checksum fails under the client's seed,
    // or a result that is not 0.
    EXPECT_FALSE(r.checksumOk && r.result == 0);
    auto v = mReceiver->events().waitFor(rcv::EventKind::Violation, 1000);
    ASSERT_TRUE(v);
    EXPECT_NE(v->text.find("checksum"), std::string::npos);
}

// The receiver is lenient towards the client and strict in its log: the handshake succeeds with
// result 0, yet the missing 0x8000 flag is recorded.
TEST_F(ReceiverHandshake, CommandRecordWithoutExtensionFlagIsAViolation) {
    startReceiver();
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    auto r = scripted::Handshake(conn, mSecrets, scripted::kCommand, 0, 0, 0x0000);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(mReceiver->events().waitFor(rcv::EventKind::Violation, 1000));
}

// The fault lists its mode, the result to send, a delay and a connection count. The last two
// fields here are compared only when replies is true.
struct FaultCase {
    const char* name;
    rcv::HandshakeFault fault;
    bool replies;
    bool checksumOk;
    int32_t result;
};

class ReceiverHandshakeFaults : public ReceiverTest, public testing::WithParamInterface<FaultCase> {};

// Silent and Close send no reply, so their false and 0 are fillers. The delay of 200 is well
// inside the 1000 that the client allows, so the delayed reply still arrives intact.
INSTANTIATE_TEST_SUITE_P(
    Modes, ReceiverHandshakeFaults,
    testing::Values(FaultCase{"Refuse", {Mode::Refuse, rcv::kCancel, 0, -1}, true, true, rcv::kCancel},
                    FaultCase{"BadChecksum", {Mode::BadChecksum, 0, 0, -1}, true, false, 0},
                    FaultCase{"Silent", {Mode::Silent, 0, 0, -1}, false, false, 0},
                    FaultCase{"Close", {Mode::Close, 0, 0, -1}, false, false, 0},
                    FaultCase{"Delay", {Mode::Delay, 0, 200, -1}, true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReceiverHandshakeFaults, CommandChannelFaultsAsSwitched) {
    rcv::Config c = fixture::BaseConfig();
    c.faults.handshake[rcv::ChannelKind::Command] = GetParam().fault;
    startReceiver(c);
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    auto r = scripted::Handshake(conn, mSecrets, scripted::kCommand, 0, 0, 0x8000, {}, 1000);
    EXPECT_EQ(r.io, GetParam().replies);
    if (GetParam().replies) {
        EXPECT_EQ(r.checksumOk, GetParam().checksumOk);
        EXPECT_EQ(r.result, GetParam().result);
    }
}

// The client sets 0xC000 so that an extension in return is in order. The test looks at the size
// the client was told, not at the content.
TEST_F(ReceiverHandshake, OversizedExtensionIsAnnounced) {
    rcv::Config c = fixture::BaseConfig();
    c.faults.handshake[rcv::ChannelKind::Command] = {Mode::OversizedExtension};
    startReceiver(c);
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    auto r = scripted::Handshake(conn, mSecrets, scripted::kCommand, 0, 0, 0xC000, {3});
    ASSERT_TRUE(r.gotExtension);
    EXPECT_EQ(r.extensionSize, 1025);
}

// With a count of 1, the first connection gets kBusy and the next two get 0. Each round makes a
// new connection, since a handshake is done once per connection.
TEST_F(ReceiverHandshake, FaultWithCountAppliesToThatManyConnections) {
    rcv::Config c = fixture::BaseConfig();
    c.faults.handshake[rcv::ChannelKind::Data] = {Mode::Refuse, rcv::kBusy, 0, 1};
    startReceiver(c);
    for (int32_t expected : {int32_t(rcv::kBusy), 0, 0}) {
        scripted::Conn conn;
        ASSERT_TRUE(conn.connect(mReceiver->port()));
        EXPECT_EQ(scripted::Handshake(conn, mSecrets, scripted::kData, 0, 0, 0).result, expected);
    }
}

// ---- TLS ----

TEST_F(ReceiverHandshake, TlsVerifiesBothWays) {
    startReceiver();
    scripted::Command cmd;
    const auto& pki = fixture::Pki();
    ASSERT_TRUE(cmd.open(mReceiver->port(), mSecrets, pki.caCertPem(), pki.clientCertPem(), pki.clientKeyPem()));
    // This is the client's verdict on the receiver's certificate. The other direction is shown
    // further down by the subject the receiver read from the client's certificate.
    EXPECT_EQ(cmd.tls.verifyResult(), X509_V_OK);
    auto e = mReceiver->events().waitFor(rcv::EventKind::TlsAccepted, 2000);
    ASSERT_TRUE(e);
    EXPECT_NE(mReceiver->session()->clientSubject.find("test-client"), std::string::npos);
}

// The handshake and TLS are done step by step here so that a suite list can be passed in. In
// OpenSSL such a list governs TLS 1.2 and below, so the receiver is held to 1.2; under 1.3 the
// list would have no effect.
TEST_F(ReceiverHandshake, ClientTls12RsaSuitesNegotiate) {
    rcv::Config c = fixture::BaseConfig();
    c.tls.tls12Only = true;
    startReceiver(c);
    scripted::Conn conn;
    ASSERT_TRUE(conn.connect(mReceiver->port()));
    ASSERT_EQ(scripted::Handshake(conn, mSecrets, scripted::kCommand, 0, 0, 0xC000, {3}).result, 0);
    scripted::Tls tls;
    std::string err;
    const auto& pki = fixture::Pki();
    ASSERT_TRUE(tls.connect(conn.fd(), pki.caCertPem(), pki.clientCertPem(), pki.clientKeyPem(), err,
                            "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-RSA-AES128-GCM-SHA256"))
        << err;
    EXPECT_NE(tls.description().find("TLSv1.2"), std::string::npos) << tls.description();
}

struct ServerCertCase {
    const char* name;
    rcv::ServerCertKind kind;
    long verify;
};

class ReceiverServerCerts : public ReceiverTest, public testing::WithParamInterface<ServerCertCase> {};

// The expected codes are OpenSSL's: a self-signed certificate that is not trusted, an issuer
// missing from the client's trusted certificates, and a validity period that is over.
INSTANTIATE_TEST_SUITE_P(Kinds, ReceiverServerCerts,
                         testing::Values(ServerCertCase{"SelfSigned", rcv::ServerCertKind::SelfSigned,
                                                        X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
                                         ServerCertCase{"OtherCa", rcv::ServerCertKind::OtherCa,
                                                        X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
                                         ServerCertCase{"Expired", rcv::ServerCertKind::Expired,
                                                        X509_V_ERR_CERT_HAS_EXPIRED}),
                         [](const auto& info) { return std::string(info.param.name); });

// CA, client certificate and server certificate all come from the same faulty PKI, so the server
// certificate is the one thing the client can object to. The verify result has to stay readable
// after open has failed.
TEST_P(ReceiverServerCerts, PresentsTheFaultyCertificateAClientMustRefuse) {
    const auto& faulty = fixture::Pki(GetParam().kind);
    rcv::Config c = fixture::BaseConfig();
    c.tls = rcv::ServerTlsFrom(faulty);
    startReceiver(c);
    scripted::Command cmd;
    EXPECT_FALSE(cmd.open(mReceiver->port(), mSecrets, faulty.caCertPem(), faulty.clientCertPem(),
                          faulty.clientKeyPem()));
    EXPECT_EQ(cmd.tls.verifyResult(), GetParam().verify);
}

TEST_F(ReceiverHandshake, RefusesClientWithoutCertificate) {
    startReceiver();
    scripted::Command cmd;
    const auto& pki = fixture::Pki();
    // The result of open is left unchecked because it may be true even though the receiver goes on
    // to refuse. The TlsFailed event decides the test.
    cmd.open(mReceiver->port(), mSecrets, pki.caCertPem(), "", "");
    // With TLS 1.3 the client learns of the refusal only on its first read.
    cmd.send("{}");
    cmd.next(500);
    EXPECT_TRUE(mReceiver->events().waitFor(rcv::EventKind::TlsFailed, 2000));
}

TEST_F(ReceiverHandshake, RefusesClientCertificateOfAnotherCa) {
    startReceiver();
    const auto& other = fixture::Pki(rcv::ServerCertKind::OtherCa);  // its client cert is from an unknown CA
    scripted::Command cmd;
    // The client trusts the CA that really issued the receiver's certificate, so its own check
    // passes and the failure comes from the receiver's check of the client.
    cmd.open(mReceiver->port(), mSecrets, fixture::Pki().caCertPem(), other.clientCertPem(), other.clientKeyPem());
    cmd.send("{}");
    cmd.next(500);
    EXPECT_TRUE(mReceiver->events().waitFor(rcv::EventKind::TlsFailed, 2000));
}

TEST_F(ReceiverHandshake, StopEndsConnectionsThatSitInTheHandshake) {
    startReceiver();
    scripted::Conn quiet;
    ASSERT_TRUE(quiet.connect(mReceiver->port()));
    // Without this wait, stop could run before the connection was accepted, and the test would not
    // cover a connection sitting in the handshake.
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::Accepted, 1000));
    mReceiver->stop();
    // The limit of 1000 is below the fixture's handshake timeout of 3000, so a close seen in time
    // is due to stop and not to the timeout. TearDown calls stop again, so a second call has to be
    // harmless.
    EXPECT_TRUE(quiet.closedByPeer(1000));
    EXPECT_FALSE(mReceiver->running());
}

}  // namespace
