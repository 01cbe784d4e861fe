// A throwaway PKI made at run time: a CA, its server certificate for the receiver, a client certificate.
#pragma once

#include <string>

namespace rcv {

// Which server certificate the receiver presents. Everything but CaSigned is a fault a client
// must refuse: it verifies the chain to depth 1 and rejects self-signed certificates.
enum class ServerCertKind {
    CaSigned,    // signed directly by the CA
    SelfSigned,  // its own issuer
    OtherCa,     // signed by a second CA the client does not know
    Expired,     // signed by the CA, validity ended yesterday
};

struct TestPkiOptions {
    int caKeyBits = 2048;
    int serverKeyBits = 2048;  // RSA; the client's TLS 1.2 suites need an RSA server key of 2,048 bits or more
    int clientKeyBits = 2048;
    ServerCertKind serverCert = ServerCertKind::CaSigned;
    std::string serverCommonName = "localhost";  // also DNS "localhost" and IP 127.0.0.1 as alternative names
    std::string clientCommonName = "test-client";
    bool traditionalKeys = false;      // keys as "BEGIN RSA PRIVATE KEY" (PKCS#1) instead of PKCS#8
    std::string clientKeyPassphrase;   // non-empty: the client key PEM is encrypted (AES-256-CBC)
    bool withCrl = false;              // a CRL signed by the CA, appended to caBundlePem()
    bool revokeServer = false;         // the CRL lists the server certificate
    bool revokeClient = false;         // the CRL lists the client certificate
};

// All texts are PEM. The keys are made fresh by Create and live only in memory (or in the files
// writeTo puts into a directory the caller owns, typically a test's temp directory).
class TestPki final {
public:
    // Makes every key and certificate; kOk, or kFault when the TLS library fails.
    static int Create(const TestPkiOptions& options, TestPki& out);

    const std::string& caCertPem() const { return mCaCert; }
    const std::string& caKeyPem() const { return mCaKey; }
    const std::string& serverCertPem() const { return mServerCert; }
    const std::string& serverKeyPem() const { return mServerKey; }
    const std::string& clientCertPem() const { return mClientCert; }
    const std::string& clientKeyPem() const { return mClientKey; }
    const std::string& crlPem() const { return mCrl; }  // empty without withCrl
    // The CA certificate followed by the CRL (when made): what a client loads as its CA text.
    std::string caBundlePem() const { return mCaCert + mCrl; }

    // Writes ca.pem, ca-bundle.pem, server-cert.pem, server-key.pem, client-cert.pem,
    // client-key.pem (and crl.pem) into dir, keys with mode 0600. kOk or kIo.
    int writeTo(const std::string& dir) const;

private:
    std::string mCaCert, mCaKey, mServerCert, mServerKey, mClientCert, mClientKey, mCrl;
};

}  // namespace rcv
