// The command channel's TLS server side over OpenSSL.
#include "Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Crypto.h"
#include "Result.h"
#include "Socket.h"

namespace rcv {

namespace {

// Turns PEM texts into a shared server context and a connected socket into an encrypted byte
// stream, using OpenSSL. TlsContext::Create comes first; a TlsConnection is then built on the
// context, and accept has to return kOk before read or write can carry data. Those three try the
// OpenSSL call under mMutex, release the lock, wait for the socket in the direction OpenSSL asked
// for, and try again until their deadline. Failures come back as result codes, and Create and
// accept also fill in a reason.
std::string LastError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "no detail";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The BIO reads straight from the memory of text without copying it, so the string must outlive
// the returned pointer.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& text) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), int(text.size())));
}

// Supplying a callback keeps OpenSSL from prompting on the terminal for an encrypted key.
// Returning 0, for an empty passphrase or one longer than size, makes decryption fail, which
// Create reports as a bad key. No terminator is written because the returned length marks the end.
int PassphraseCallback(char* buf, int size, int, void* user) {
    const auto* pass = static_cast<const std::string*>(user);
    if (!pass || pass->empty() || int(pass->size()) > size) return 0;
    pass->copy(buf, pass->size());
    return int(pass->size());
}

}  // namespace

int TlsContext::Create(const TlsMaterials& m, std::unique_ptr<TlsContext>& out, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "no TLS context: " + LastError();
        return kFault;
    }
    // From here holder owns ctx, so the early returns below free it, and out is assigned only once
    // all steps have succeeded.
    std::unique_ptr<TlsContext> holder(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (m.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_num_tickets(ctx, 0);
    // Partial writes let SSL_write return after part of the data, which is why write() advances by
    // rc. The moving buffer mode allows a retry from a different address holding the same bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    auto certBio = MemBio(m.certPem);
    X509* cert = certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1) {
        X509_free(cert);
        error = "bad receiver certificate: " + LastError();
        return kInvalid;
    }
    X509_free(cert);
    // The BIO continues behind the first certificate, so what follows in certPem becomes the
    // chain. add0 takes ownership on success, so extra is freed only when it is refused.
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr))
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
    // The loop ends through a failed read that leaves an error queued; without this, a later
    // LastError could report it as the cause of a key or CA failure.
    ERR_clear_error();

    auto keyBio = MemBio(m.keyPem);
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, PassphraseCallback,
                                                     const_cast<std::string*>(&m.keyPassphrase))
                           : nullptr;
    // The key is compared with the certificate loaded above, so the certificate has to come first.
    if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        EVP_PKEY_free(key);
        error = "bad receiver key: " + LastError();
        return kInvalid;
    }
    EVP_PKEY_free(key);

    if (!m.caPem.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        auto caBio = MemBio(m.caPem);
        STACK_OF(X509_INFO)* infos = caBio ? PEM_X509_INFO_read_bio(caBio.get(), nullptr, nullptr, nullptr) : nullptr;
        if (!infos) {
            error = "bad CA text: " + LastError();
            return kInvalid;
        }
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509) X509_STORE_add_cert(store, info->x509);
            if (info->crl) X509_STORE_add_crl(store, info->crl);
        }
        // The store keeps its own references, so the list can go together with its entries.
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        if (m.checkCrl) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    if (m.requireClientCert) {
        // When this is skipped, OpenSSL's server default is not to ask for a client certificate,
        // and peerSubject() stays empty.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_verify_depth(ctx, 1);
    }
    out = std::move(holder);
    return kOk;
}

TlsContext::~TlsContext() { SSL_CTX_free(mCtx); }

// SSL_new takes a reference on the context, and SSL_set_fd leaves closing fd to the caller. A
// failed SSL_new is not reported here but by accept.
TlsConnection::TlsConnection(const TlsContext& ctx, int fd) : mSsl(SSL_new(ctx.get())), mFd(fd) {
    SetNonBlocking(fd, true);
    if (mSsl) SSL_set_fd(mSsl, fd);
}

TlsConnection::~TlsConnection() { SSL_free(mSsl); }

int TlsConnection::accept(int timeoutMs, std::string& error) {
    if (!mSsl) {
        error = "no TLS connection object";
        return kFault;
    }
    const uint64_t deadline = SteadyMillis() + uint64_t(timeoutMs);
    for (;;) {
        int rc, err;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ERR_clear_error();
            rc = SSL_accept(mSsl);
            // SSL_get_error looks at the thread's error queue as well as rc, so the queue is
            // cleared before the call and the result is fetched before the lock is released.
            err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(mSsl, rc);
            if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                long verify = SSL_get_verify_result(mSsl);
                error = LastError();
                if (verify != X509_V_OK) error += std::string(" (client certificate: ") +
                                                  X509_verify_cert_error_string(verify) + ")";
                return kAccess;
            }
        }
        if (rc == 1) return kOk;
        uint64_t now = SteadyMillis();
        if (now >= deadline) {
            error = "TLS handshake timed out";
            return kTimeout;
        }
        // With timeoutMs 5000 and 1200 ms gone, this waits at most 3800 ms. A wait that runs out
        // is not an error here: the handshake is tried once more before the deadline check ends
        // it.
        int wait = int(deadline - now);
        if ((err == SSL_ERROR_WANT_READ ? WaitReadable(mFd, wait) : WaitWritable(mFd, wait)) < 0) {
            error = "socket failed during the TLS handshake";
            return kIo;
        }
    }
}

int TlsConnection::read(uint8_t* buf, size_t len, int timeoutMs) {
    // A negative timeout counts as 0: one attempt, then 0 if no data is ready.
    const uint64_t deadline = SteadyMillis() + uint64_t(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int rc, err;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ERR_clear_error();
            rc = SSL_read(mSsl, buf, int(len));
            if (rc > 0) return rc;
            err = SSL_get_error(mSsl, rc);
        }
        if (err == SSL_ERROR_ZERO_RETURN) return kEof;
        if (err == SSL_ERROR_SYSCALL) return rc == 0 ? kEof : kIo;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return kIo;
        uint64_t now = SteadyMillis();
        if (now >= deadline) return 0;
        int wait = int(deadline - now);
        // A read may need the socket to be writable, because TLS sometimes has to send records of
        // its own first.
        int w = err == SSL_ERROR_WANT_READ ? WaitReadable(mFd, wait) : WaitWritable(mFd, wait);
        if (w < 0) return kIo;
        if (w == 0) return 0;
    }
}

int TlsConnection::write(const uint8_t* data, size_t len, int timeoutMs) {
    // Unlike in read, a negative timeout means no limit: the deadline is then ignored and the wait
    // below gets -1.
    const uint64_t deadline = SteadyMillis() + uint64_t(timeoutMs < 0 ? 0 : timeoutMs);
    size_t done = 0;
    while (done < len) {
        int rc, err;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ERR_clear_error();
            rc = SSL_write(mSsl, data + done, int(len - done));
            err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(mSsl, rc);
        }
        if (rc > 0) {
            done += size_t(rc);
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return kEof;
        if (err == SSL_ERROR_SYSCALL) return kEof;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return kIo;
        uint64_t now = SteadyMillis();
        // Earlier rounds may already have sent part of the data, so kTimeout does not mean that
        // nothing went out.
        if (timeoutMs >= 0 && now >= deadline) return kTimeout;
        int wait = timeoutMs >= 0 ? int(deadline - now) : -1;
        if ((err == SSL_ERROR_WANT_WRITE ? WaitWritable(mFd, wait) : WaitReadable(mFd, wait)) < 0) return kIo;
    }
    return kOk;
}

void TlsConnection::shutdown() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A single call sends close_notify without waiting for the peer's answer.
    if (mSsl) SSL_shutdown(mSsl);
}

std::string TlsConnection::description() const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mSsl) return {};
    return std::string(SSL_get_version(mSsl)) + " " + SSL_get_cipher_name(mSsl);
}

std::string TlsConnection::peerSubject() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // get1 returns a reference of our own, hence the X509_free below once the name has been copied
    // into buf.
    X509* peer = mSsl ? SSL_get1_peer_certificate(mSsl) : nullptr;
    if (!peer) return {};
    char buf[256] = "";
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
    X509_free(peer);
    return buf;
}

}  // namespace rcv
