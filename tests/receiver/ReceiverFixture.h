// Shared set-up of the receiver's tests: a PKI made once per process, throwaway handshake values,
// a receiver on an ephemeral port, and a scripted client that logs in.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

#include "ScriptedClient.h"
#include "TestReceiver.h"

namespace fixture {

// One PKI per server-certificate kind, made on first use (RSA key generation takes a while).
inline const rcv::TestPki& Pki(rcv::ServerCertKind kind = rcv::ServerCertKind::CaSigned) {
    static std::map<rcv::ServerCertKind, std::unique_ptr<rcv::TestPki>> made;
    auto& slot = made[kind];
    if (!slot) {
        slot = std::make_unique<rcv::TestPki>();
        rcv::TestPkiOptions o;
        o.serverCert = kind;
        if (rcv::TestPki::Create(o, *slot) != rcv::kOk) ADD_FAILURE() << "no PKI";
    }
    return *slot;
}

inline rcv::HandshakeSecrets Secrets() {
    rcv::HandshakeSecrets s;
    for (size_t i = 0; i < 32; ++i) {
        s.key[i] = uint8_t(0x30 + i * 3);
        s.ivBlock[i] = uint8_t(0x90 - i);
    }
    s.seedText = "throwaway-seed-18c";
    return s;
}

inline scripted::Secrets ClientSecrets(const rcv::HandshakeSecrets& s) {
    scripted::Secrets c;
    std::copy(s.key.begin(), s.key.end(), c.key.begin());
    std::copy(s.ivBlock.begin(), s.ivBlock.end(), c.iv.begin());
    c.seedText = s.seedText;
    return c;
}

inline const rcv::Bytes& Token() {
    static const rcv::Bytes token = {'t', 'o', 'k', 'e', 'n', '-', 'f', 'o', 'r', '-', 't', 'e', 's', 't', 's'};
    return token;
}

inline rcv::Config BaseConfig() {
    rcv::Config c;
    c.port = 0;
    c.handshake = Secrets();
    c.tls = rcv::ServerTlsFrom(Pki());
    c.script.accessToken = Token();
    c.handshakeTimeoutMs = 3000;
    return c;
}

// A receiver running on an ephemeral port and helpers to reach it with the scripted client.
class ReceiverTest : public testing::Test {
protected:
    void startReceiver(rcv::Config config = BaseConfig()) {
        std::signal(SIGPIPE, SIG_IGN);  // the scripted client's TLS writes to receivers that hung up
        mSecrets = ClientSecrets(config.handshake);
        mReceiver = std::make_unique<rcv::TestReceiver>(std::move(config));
        ASSERT_EQ(mReceiver->start(), rcv::kOk);
    }
    void TearDown() override {
        if (mReceiver) mReceiver->stop();
    }

    // Connects, handshakes, TLS, announces itself and reads the three announcements.
    bool connectClient(scripted::Command& cmd, scripted::ClientCapsImage& caps, scripted::Heard& heard) {
        const auto& pki = Pki();
        if (!cmd.open(mReceiver->port(), mSecrets, pki.caCertPem(), pki.clientCertPem(), pki.clientKeyPem())) return false;
        caps.nonce = scripted::Random64();
        caps.timestamp = scripted::NowMs();
        cmd.send(scripted::ClientInformationsText());
        cmd.send(scripted::CapabilitiesText(caps));
        return scripted::ReadAnnouncements(cmd, heard);
    }

    // The whole way to a logged-in session.
    scripted::LoginResult logIn(scripted::Command& cmd, const std::string& user = "alice") {
        scripted::ClientCapsImage caps;
        scripted::Heard heard;
        if (!connectClient(cmd, caps, heard)) return {};
        return scripted::LogIn(cmd, caps, heard, user, Token());
    }

    std::string violationsText() const {
        std::string all;
        for (const auto& v : mReceiver->violations()) all += v.text + "\n";
        return all;
    }

    scripted::Secrets mSecrets;
    std::unique_ptr<rcv::TestReceiver> mReceiver;
};

}  // namespace fixture
