// The command channel's TLS server side over OpenSSL: a context from PEM texts and one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace rcv {

// What the receiver presents and trusts. All texts are PEM and belong to the configuration.
struct TlsMaterials {
    std::string caPem;    // trusted for client certificates (certificates, optionally CRLs)
    std::string certPem;  // the receiver's certificate (a chain may follow it)
    std::string keyPem;   // its private key
    std::string keyPassphrase;
    bool requireClientCert = true;  // refuse a client without a certificate the CA signed
    bool tls12Only = false;         // cap the protocol at TLS 1.2 (the client's RSA suites decide)
    bool checkCrl = false;          // check client certificates against CRLs in caPem
};

// Owns one server SSL_CTX. Immutable after Create; SSL_CTX is safe to share across connections.
class TlsContext final {
public:
    // kOk, or kInvalid with a reason when a text does not parse or the key does not match.
    static int Create(const TlsMaterials& materials, std::unique_ptr<TlsContext>& out, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return mCtx; }

private:
    explicit TlsContext(SSL_CTX* ctx) : mCtx(ctx) {}
    SSL_CTX* mCtx;
};

// One TLS server connection on a socket it does not own (the socket is switched to non-blocking).
// read() runs on the connection's own thread, write() may come from any thread: one mutex guards
// every call into the SSL object, and nobody holds it while waiting for the socket.
class TlsConnection final {
public:
    TlsConnection(const TlsContext& ctx, int fd);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // The server handshake within timeoutMs. kOk, kTimeout, or kAccess with the reason.
    int accept(int timeoutMs, std::string& error);

    // Reads what is there, waiting up to timeoutMs: the byte count, 0 on time-out, kEof when the
    // peer closed, kIo on failure.
    int read(uint8_t* buf, size_t len, int timeoutMs);
    // Writes all bytes within timeoutMs: kOk, kTimeout, kEof or kIo.
    int write(const uint8_t* data, size_t len, int timeoutMs);
    // Sends close_notify (best effort).
    void shutdown();

    std::string description() const;  // "TLSv1.3 TLS_AES_256_GCM_SHA384"
    std::string peerSubject() const;   // the client certificate's subject, empty without one

private:
    mutable std::mutex mMutex;  // guards mSsl
    SSL* mSsl;
    int mFd;
};

}  // namespace rcv
