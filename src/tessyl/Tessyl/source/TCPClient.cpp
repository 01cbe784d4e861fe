// The TCP client: connect, channel handshake, TLS context and connection, sends and the receiver loop.
#include "TCPClient.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "ChannelHandshake.h"
#include "Logger.h"
#include "Socket.h"
#include "TSLCommon.h"

namespace TSL {

const char* const TCPClient::kCipherList =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";

namespace {

// Verification results that name a self-signed server certificate.
constexpr long kVerifySelfSigned = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;       // 18
constexpr long kVerifySelfSignedInChain = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;  // 19
// Wait between retries of a TLS write that needs the peer's bytes first; the receiver
// thread may take those bytes, so the write does not wait for them to be readable.
constexpr int kWriteWantsReadRetryMs = 20;

Logger* Log()
{
    return Logger::SharedInstance();
}

std::mutex gDefaultsLock;  // guards gDefaults
TCPClient::_Timeouts gDefaults;

// Zero is refused because waitFor reads it as "poll once", and a negative value because it means
// no limit there; either would change the kind of wait and not just its length.
bool ValidTimeouts(const TCPClient::_Timeouts& t)
{
    return t.connectMs > 0 && t.handshakeMs > 0 && t.tlsHandshakeMs > 0 && t.readIdleMs > 0;
}

// A TLS error code with its text.
struct TlsError {
    unsigned long code = 0;
    char text[256] = "no TLS error";
};

// The oldest queued TLS error of this thread; the queue is emptied.
TlsError TakeTlsError()
{
    TlsError e;
    e.code = ERR_peek_error();
    if (e.code != 0)
        ERR_error_string_n(e.code, e.text, sizeof e.text);
    ERR_clear_error();
    return e;
}

// Deleters for the OpenSSL objects initCert works with, so that each early return there frees what
// was made so far.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct InfoStackFree {
    // Frees the stack together with its X509_INFO entries and the certificates and lists they
    // hold. Pointers taken out of the entries are therefore valid only while the stack lives.
    void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool HasText(const char* s)
{
    return s != nullptr && s[0] != '\0';
}

}  // namespace

// ---- OpenSSL callbacks ---------------------------------------------------------------

int PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata)
{
    // OpenSSL calls this for an encrypted private key. Because a callback is given even when there
    // is no pass phrase, the library does not fall back to its own prompt on the terminal, which
    // would block the process.
    const char* passPhrase = static_cast<const char*>(userdata);
    if (passPhrase == nullptr || buf == nullptr)
        return 0;
    const size_t len = std::strlen(passPhrase);
    // A phrase of exactly size bytes still fits: the returned length tells OpenSSL where it ends,
    // so no terminating zero is written.
    if (len > static_cast<size_t>(size))
        return 0;  // a cut pass phrase would only be a wrong one
    std::memcpy(buf, passPhrase, len);
    return static_cast<int>(len);
}

// OpenSSL calls this while it checks the server's chain. It logs the error and hands preverifyOk
// back unchanged, so a failed check still ends the handshake; returning 1 here would accept the
// certificate in spite of the error.
int VerifyCallback(int preverifyOk, X509_STORE_CTX* storeContext)
{
    if (preverifyOk == 0)
        Log()->log(Logger::kLevelError, "VERIFY: %d.", X509_STORE_CTX_get_error(storeContext));
    return preverifyOk;
}

// ---- construction and time-outs -------------------------------------------------------

TCPClient::WakeEvent::WakeEvent() : mFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TCPClient::WakeEvent::~WakeEvent()
{
    if (mFd >= 0)
        ::close(mFd);
}

// Adds one to the eventfd counter. The descriptor stays readable until clear, so a signal sent
// just before the receiver enters its poll is not lost.
void TCPClient::WakeEvent::signal()
{
    const uint64_t one = 1;
    if (mFd >= 0 && ::write(mFd, &one, sizeof one) < 0) {
        // Only EAGAIN at a saturated counter, which still wakes the poll.
    }
}

// One read sets the counter back to zero however many signals came: after three signals it yields
// 3 and the next poll sleeps again.
void TCPClient::WakeEvent::clear()
{
    uint64_t value = 0;
    if (mFd >= 0 && ::read(mFd, &value, sizeof value) < 0) {
        // EAGAIN: nothing was signalled.
    }
}

// Affects clients constructed afterwards, since the constructor takes a copy; existing clients
// keep their values. A refused set leaves the old defaults in place.
int TCPClient::SetDefaultTimeouts(const _Timeouts& timeouts)
{
    if (!ValidTimeouts(timeouts))
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(gDefaultsLock);
    gDefaults = timeouts;
    return eErrorCodeSuccess;
}

TCPClient::_Timeouts TCPClient::DefaultTimeouts()
{
    std::lock_guard<std::mutex> lock(gDefaultsLock);
    return gDefaults;
}

TCPClient::TCPClient() : mTimeouts(DefaultTimeouts()) {}

// Runs close, which joins the receiver thread, so the object must not be destroyed from a listener
// callback: there close refuses and the thread would go on using a dead object.
TCPClient::~TCPClient()
{
    close();
    Log()->log(Logger::kLevelInfo, "TCPClient %p: RELEASED.", static_cast<void*>(this));
}

int TCPClient::setTimeouts(const _Timeouts& timeouts)
{
    if (!ValidTimeouts(timeouts))
        return eErrorCodeInvalid;
    // The limits are read without a lock while connecting and by the receiver thread, so they may
    // change only while there is no socket.
    if (mSocket)
        return eErrorCodeBusy;
    mTimeouts = timeouts;
    return eErrorCodeSuccess;
}

// ---- TLS context ------------------------------------------------------------------------

int TCPClient::initCert(const char* caPem, const char* certPem, const char* keyPem, const char* keyPassPhrase,
                        const char* dhPem, bool verify)
{
    void* self = this;
    // Both or neither: a certificate without its key, or a key without its certificate, is refused
    // before anything is built.
    if (HasText(certPem) != HasText(keyPem)) {
        Log()->log(Logger::kLevelError, "TCPClient %p: The certificate and the private key go together.", self);
        return eErrorCodeInvalid;
    }
    // Each failure logs the step's message with the TLS error and returns its code.
    auto fail = [self](const char* format, int code) {
        // The format strings passed in must take exactly a pointer, an unsigned long and a string,
        // in that order, because the arguments are fixed here.
        const TlsError e = TakeTlsError();
        Log()->log(Logger::kLevelError, format, self, e.code, e.text);
        return code;
    };

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, ContextFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        const TlsError e = TakeTlsError();
        Log()->log(Logger::kLevelError, "TCPClient %p: Could not create SSL/TLS context: %s.", self, e.text);
        return eErrorCodeNoMem;
    }
    if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1)
        return fail("TCPClient %p: Could not set cipher list. (%lu - %s)", eErrorCodeFault);

    if (HasText(caPem)) {
        // With length -1 the BIO reads up to the terminating zero and refers to the caller's text
        // without copying it. The text has to last for this call only, as the parsed objects do
        // not point into it.
        BioPtr bio(BIO_new_mem_buf(caPem, -1));
        if (!bio)
            return fail("TCPClient %p: Could not create the BIO instance. (%lu - %s)", eErrorCodeNoMem);
        std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
            PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
        if (!infos)
            return fail("TCPClient %p: Could not read the information of X509. (%lu - %s)", eErrorCodeFault);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
        if (store == nullptr)
            return fail("TCPClient %p: Could not read X509 STORE. (%lu - %s)", eErrorCodeNotExist);

        std::vector<X509*> cas;
        std::vector<X509_CRL*> crls;
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
            // The store takes its own reference to what it accepts. The vectors merely borrow the
            // pointers from infos, which outlives them in this block.
            if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1)
                cas.push_back(info->x509);
            if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1)
                crls.push_back(info->crl);
        }
        ERR_clear_error();  // a duplicate certificate is not a failure
        // Revocation lists are only consulted when asked for. Checking the whole chain
        // needs a list from every CA; without one every connection would fail.
        if (!crls.empty()) {
            bool everyCaHasList = true;
            for (X509* ca : cas) {
                // A list belongs to a CA when its issuer name equals the CA's subject name.
                // Example: with a root that has a list and an intermediate that has none,
                // everyCaHasList ends false, and just the server's own certificate is checked for
                // revocation.
                const bool has = std::any_of(crls.begin(), crls.end(), [ca](X509_CRL* crl) {
                    return X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca)) == 0;
                });
                everyCaHasList = everyCaHasList && has;
            }
            X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | (everyCaHasList ? X509_V_FLAG_CRL_CHECK_ALL : 0));
        }
    }

    if (HasText(certPem)) {
        BioPtr bio(BIO_new_mem_buf(certPem, -1));
        if (!bio) {
            const TlsError e = TakeTlsError();
            Log()->log(Logger::kLevelError, "Could not create the BIO instance. (%lu - %s)", e.code, e.text);
            return eErrorCodeNoMem;
        }
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            return fail("TCPClient %p: Could not read the PEM data from BIO. (%lu - %s)", eErrorCodeFault);
        // The context takes its own references to the certificate here and to the key below, so
        // the local owners can free theirs on leaving the block.
        if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1)
            return fail("TCPClient %p: Could not setup the certificate. (%lu - %s)", eErrorCodeFault);

        BioPtr keyBio(BIO_new_mem_buf(keyPem, -1));
        if (!keyBio)
            return fail("TCPClient %p: Could not create the BIO instance. (%lu - %s)", eErrorCodeNoMem);
        // The pass phrase is handed straight to the reader and not kept.
        std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(
            keyBio.get(), nullptr, PasswordCallback, const_cast<char*>(keyPassPhrase)));
        if (!key)
            return fail("TCPClient %p: Could not read the PEM data from BIO. (%lu - %s)", eErrorCodeFault);
        if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
            return fail("TCPClient %p: Could not setup the private key. (%lu - %s)", eErrorCodeFault);
        // Confirms that the key belongs to the certificate just loaded, so a mismatched pair fails
        // here and not in a later handshake with the server.
        if (SSL_CTX_check_private_key(ctx.get()) != 1)
            return fail("TCPClient %p: The private key is invalid. (%lu - %s)", eErrorCodeFault);
    }

    if (HasText(dhPem)) {
        BioPtr bio(BIO_new_mem_buf(dhPem, -1));
        if (!bio)
            return fail("TCPClient %p: Could not create the BIO instance. (%lu - %s)", eErrorCodeNoMem);
        EVP_PKEY* dh = PEM_read_bio_Parameters(bio.get(), nullptr);
        if (dh == nullptr)
            return fail("TCPClient %p: Could not read the PEM data from BIO. (%lu - %s)", eErrorCodeFault);
        // Only a TLS server uses DH parameters; weak ones refused by the security level
        // must not keep a client from connecting.
        if (SSL_CTX_set0_tmp_dh_pkey(ctx.get(), dh) != 1) {
            // The context takes ownership of dh on success only, so the refused parameters have to
            // be freed here; freeing them after a success would release them twice.
            EVP_PKEY_free(dh);
            const TlsError e = TakeTlsError();
            Log()->log(Logger::kLevelWarning, "TCPClient %p: DH parameters not taken; a client needs none. (%lu - %s)",
                       self, e.code, e.text);
        }
    }

    if (verify) {
        // With this mode a bad chain ends the handshake inside SSL_connect. Without it OpenSSL
        // finishes the handshake and just records the result, which startTls still judges through
        // verifyPeer; so verify moves the point of refusal and does not switch the check off.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, VerifyCallback);
        SSL_CTX_set_verify_depth(ctx.get(), kVerifyDepth);
    }
    // A renegotiation would make writes wait for reads that the receiver thread takes.
    SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_NO_RENEGOTIATION);
    // Partial writes let a send count exactly what went out, record by record.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);

    // Stored only after every step succeeded: a failed initCert leaves an earlier context in use.
    // Whether a context is present is what makes connect choose TLS over a plain connection.
    mContext = std::move(ctx);
    return eErrorCodeSuccess;
}

void TCPClient::releaseCert()
{
    mContext.reset();
}

// Returns null without a log line when there is no context. The result belongs to the caller until
// it is passed to releaseSSL.
SSL* TCPClient::createSSL()
{
    if (!mContext)
        return nullptr;
    ERR_clear_error();
    SSL* ssl = SSL_new(mContext.get());
    if (ssl == nullptr) {
        const TlsError e = TakeTlsError();
        Log()->log(Logger::kLevelError, "TCPClient %p: Could not create SSL/TLS session object. (%lu - %s)",
                   static_cast<void*>(this), e.code, e.text);
    }
    return ssl;
}

void TCPClient::releaseSSL(SSL* ssl)
{
    // Called by closeConnection with mSslLock held and while the socket is still open, because
    // close_notify is written through its descriptor. SSL_free does not close that descriptor:
    // SSL_set_fd leaves it with the Socket.
    if (ssl == nullptr)
        return;
    // One try at close_notify on the non-blocking socket; it never waits. Not after a
    // fatal TLS error or a torn record.
    if (SSL_is_init_finished(ssl) && !mBroken && !mTlsFailed)
        SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

// Judges the finished handshake. The presence of a certificate is tested first because OpenSSL
// also reports X509_V_OK when the peer sent none, so the result alone would let such a peer
// through.
bool TCPClient::verifyPeer(SSL* ssl)
{
    void* self = this;
    if (ssl == nullptr)
        return false;
    std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(ssl));
    if (!peer) {
        Log()->log(Logger::kLevelError, "TCPClient %p: There is no peer certificate.", self);
        return false;
    }
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) {
        Log()->log(Logger::kLevelInfo, "TCPClient %p: Verify: OK.", self);
        return true;
    }
    if (result == kVerifySelfSigned || result == kVerifySelfSignedInChain)
        Log()->log(Logger::kLevelError, "TCPClient %p: It is a self signed certificate. (%ld)", self, result);
    else
        Log()->log(Logger::kLevelError, "TCPClient %p: Incorrect certificate. (%ld)", self, result);
    return false;
}

// ---- connecting -------------------------------------------------------------------------

int TCPClient::open(const char* host, unsigned short port, bool ipv6)
{
    return connect(host, port, false, 0, kInvalidId, kInvalidId, ipv6, nullptr, 0);
}

int TCPClient::open(const char* host, unsigned short port, unsigned int tag, unsigned int id1, unsigned int id2,
                    bool ipv6, const char* ext, int extLen)
{
    return connect(host, port, true, tag, id1, id2, ipv6, ext, extLen);
}

// Goes through socket, channel handshake and TLS in that order; the channel handshake therefore
// travels on the bare TCP connection, before TLS starts. mTransport is set last, and until then
// send and recv answer eErrorCodeNotInitialized. A failure at any stage ends in closeConnection,
// which keeps the TLS context, so the caller can try again without another initCert.
int TCPClient::connect(const char* host, unsigned short port, bool handshake, unsigned int tag, unsigned int id1,
                       unsigned int id2, bool ipv6, const char* ext, int extLen)
{
    void* self = this;
    if (!HasText(host) || port == 0)
        return eErrorCodeInvalid;
    // One connection at a time: a second open without a close in between would replace a socket
    // that other threads may be using.
    if (mSocket || mTransport != kTransportNone)
        return eErrorCodeBusy;

    int rc = openSocket(host, port, ipv6);
    if (rc == eErrorCodeSuccess && handshake) {
        mId1 = id1;
        mId2 = id2;
        Log()->log(Logger::kLevelInfo, "TCPClient %p: HANDSHAKE BEGIN", self);
        rc = doHandshake(tag, ext, extLen);
        Log()->log(Logger::kLevelInfo, "TCPClient %p: HANDSHAKE END. (%d)", self, rc);
    }
    if (rc == eErrorCodeSuccess) {
        if (mContext)
            rc = startTls();
        else
            mTransport = kTransportPlain;
    }
    if (rc != eErrorCodeSuccess) {
        Log()->log(Logger::kLevelError, "TCPClient %p: OPEN FAILED. (%d)", self, rc);
        closeConnection();
        return rc;
    }
    Log()->log(Logger::kLevelInfo, "TCPClient %p: OPENED.", self);
    return eErrorCodeSuccess;
}

// Works on a local Socket and moves it to mSocket only once connected, so every earlier return
// closes it by itself.
int TCPClient::openSocket(const char* host, unsigned short port, bool ipv6)
{
    void* self = this;
    Log()->log(Logger::kLevelInfo, "TCPClient %p: CONNECTING TO %s:%u...", self, host, port);
    auto socket = std::make_unique<Socket>();
    int rc = socket->open(ipv6 ? Socket::kAddressFamilyIPv6 : Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream);
    if (rc != eErrorCodeSuccess)
        return rc;
    Log()->log(Logger::kLevelInfo, "TCPClient %p: SOCKET - OPEN", self);

    // Each option in order, with the line written once it is set.
    struct Step {
        int (Socket::*set)(bool);
        const char* line;
    };
    static constexpr Step kSteps[] = {
        {&Socket::setReuseAddrFlag, "TCPClient %p: SOCKET - SET REUSE ADDRESS"},
        {&Socket::setNoSigPipeFlag, "TCPClient %p: SOCKET - SET NO SIG PIPE"},
        {&Socket::setNonblockFlag, "TCPClient %p: SOCKET - SET NONBLOCK"},
        {&Socket::setTcpNoDelayFlag, "TCPClient %p: SOCKET - SET TCP NO DELAY"},
    };
    // Runs before the connect on purpose: with the socket non-blocking, connectToHost can return
    // eErrorCodeInProgress and the wait below is limited by connectMs.
    for (const Step& step : kSteps) {
        rc = (socket.get()->*step.set)(true);
        if (rc != eErrorCodeSuccess)
            return rc;
        Log()->log(Logger::kLevelInfo, step.line, self);
    }
    Log()->log(Logger::kLevelInfo, "TCPClient %p: SOCKET OPENED.", self);
    Log()->log(Logger::kLevelInfo, "TCPClient %p: CONNECTING...", self);

    const int64_t start = TickMillis();
    rc = socket->connectToHost(host, port);
    if (rc == eErrorCodeInProgress) {
        // The time spent inside connectToHost counts against the limit. Example: with connectMs at
        // 5000 and 200 ms spent, 4800 ms are left for the connection to complete; at 5001 ms spent
        // the result is a time-out without a further wait.
        const int64_t spent = TickMillis() - start;
        rc = spent > mTimeouts.connectMs ? eErrorCodeTimeout
                                         : socket->checkInprogressState(static_cast<int>(mTimeouts.connectMs - spent));
        if (rc == eErrorCodeTimeout)
            Log()->log(Logger::kLevelError, "TCPClient %p: TIMEOUT.", self);
    }
    if (rc != eErrorCodeSuccess)
        return rc;
    Log()->log(Logger::kLevelInfo, "TCPClient %p: CONNECTED. (%u)", self,
               static_cast<unsigned int>(TickMillis() - start));
    mSocket = std::move(socket);
    return eErrorCodeSuccess;
}

// Runs the TLS handshake over the connected socket. Nothing is freed on the error returns, because
// mSsl already holds the object and connect then calls closeConnection, which releases it.
int TCPClient::startTls()
{
    void* self = this;
    SSL* ssl = createSSL();
    if (ssl == nullptr)
        return eErrorCodeNoMem;
    {
        std::lock_guard<std::mutex> lock(mSslLock);
        mSsl = ssl;
    }
    if (SSL_set_fd(ssl, mSocket->fd()) != 1) {
        const TlsError e = TakeTlsError();
        Log()->log(Logger::kLevelError, "TCPClient %p: TLS HANDSHAKE FAILED. (%lu - %s)", self, e.code, e.text);
        return eErrorCodeFault;
    }
    // No other thread uses the connection yet; the socket stays non-blocking.
    const int64_t start = TickMillis();
    for (;;) {
        // SSL_get_error looks at this thread's error queue, so an entry left by an earlier call
        // could turn a harmless "want read" into a failure. The read and write paths clear the
        // queue for the same reason.
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1)
            break;
        const int err = SSL_get_error(ssl, r);
        // Zero stands for "nothing to wait for": any result other than wanting to read or write is
        // final and ends the handshake.
        short events = 0;
        if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        if (events == 0) {
            const TlsError e = TakeTlsError();
            Log()->log(Logger::kLevelError, "TCPClient %p: TLS HANDSHAKE FAILED. (%lu - %s)", self, e.code, e.text);
            return eErrorCodeFault;
        }
        // start is taken once before the loop, so tlsHandshakeMs limits the whole handshake and
        // not each single wait.
        const int rc = waitFor(events, start, mTimeouts.tlsHandshakeMs);
        if (rc == eErrorCodeTimeout)
            Log()->log(Logger::kLevelError, "TCPClient %p: TLS HANDSHAKE TIMEOUT.", self);
        if (rc != eErrorCodeSuccess)
            return rc;
    }
    if (!verifyPeer(ssl)) {
        Log()->log(Logger::kLevelError, "TCPClient %p: VERIFICATION FAILED.", self);
        return eErrorCodeAccess;
    }
    Log()->log(Logger::kLevelInfo, "TCPClient %p: VERIFIED.", self);
    // Set only after verifyPeer agreed, so no application data can go through send or recv to a
    // peer that was refused.
    mTransport = kTransportTls;
    return eErrorCodeSuccess;
}

// ---- channel handshake ----------------------------------------------------------------

int TCPClient::handshakeTimeLeft(int64_t start) const
{
    // Example: started at tick 1000 with handshakeMs at 3000, a call at tick 3500 yields 500, and
    // one at tick 4000 or later yields 0. Callers treat 0 as expired; it is never negative, which
    // a wait could take for "no limit".
    const int64_t left = start + mTimeouts.handshakeMs - TickMillis();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sends one enciphered request record, reads one reply record and, on the command channel,
// exchanges extensions. It talks to mSocket directly because mTransport is still kTransportNone
// and send and recv would refuse. Any result but success makes connect drop the connection.
int TCPClient::doHandshake(unsigned int tag, const char* ext, int extLen)
{
    void* self = this;
    if (!mSocket)
        return eErrorCodeNotInitialized;
    if (!IsHandshakeConfigured()) {
        Log()->log(Logger::kLevelError, "TCPClient %p: HANDSHAKE - KEY MATERIAL NOT SET.", self);
        return eErrorCodeNotInitialized;
    }

    _HandshakePacket packet = {tag, mId1, mId2, 0, 0};
    if (tag == COMMAND_PREFIX) {
        // The cast folds two checks into one: a negative extLen such as -1 becomes 4294967295 and
        // is above the maximum. An unusable extension is left out and the handshake goes on
        // without it. sendExtension relies on this limit for its fixed-size block.
        const bool none = ext == nullptr || static_cast<unsigned int>(extLen) > kMaxClientExtensionDataSize;
        packet.flags = none ? kHandshakeFlagExtensionSupport
                            : static_cast<uint16_t>(kHandshakeFlagExtensionSupport | kHandshakeFlagExtensionFollows);
    }
    // Computed once the flags are final and while the checksum field is still 0; changing a field
    // after this line would make the checksum wrong.
    packet.checksum = CalculateHandshakePacketCheckSum(&packet);
    unsigned char record[kHandshakePacketSize];
    int rc = EncryptHandshakePacket(&packet, record);
    if (rc < 0)
        return rc;

    // One limit for the whole exchange; every wait gets what is left of it.
    const int64_t start = TickMillis();
    rc = mSocket->send(reinterpret_cast<const char*>(record), kHandshakePacketSize, mTimeouts.handshakeMs);
    // A negative result is the socket's own error. A short count means that the time ran out
    // before the record was complete, and is reported as a time-out; the reads below follow the
    // same rule.
    if (rc != kHandshakePacketSize)
        return rc < 0 ? rc : eErrorCodeTimeout;
    if (handshakeTimeLeft(start) == 0)
        return eErrorCodeTimeout;

    rc = mSocket->isReadyToRead(handshakeTimeLeft(start));
    if (rc != eErrorCodeSuccess)
        return rc;
    if (handshakeTimeLeft(start) == 0)
        return eErrorCodeTimeout;
    unsigned char replyBytes[kHandshakeResultPacketSize];
    rc = mSocket->recv(reinterpret_cast<char*>(replyBytes), kHandshakeResultPacketSize, handshakeTimeLeft(start));
    if (rc != kHandshakeResultPacketSize)
        return rc < 0 ? rc : eErrorCodeTimeout;
    if (handshakeTimeLeft(start) == 0)
        return eErrorCodeTimeout;

    _HandshakeResultPacket reply{};
    rc = DecryptHandshakeResultPacket(replyBytes, &reply);
    if (rc < 0)
        return rc;
    // Checked before any other field is used: a reply deciphered with different key material would
    // give arbitrary values for result and flags.
    const uint16_t computed = CalculateHandshakeResultPacketCheckSum(&reply);
    if (computed != reply.checksum) {
        Log()->log(Logger::kLevelError, "TCPClient %p: HANDSHAKE - CHECKSUM ERROR. %u != %u", self, computed,
                   reply.checksum);
        return eErrorCodeInvalid;
    }
    // The receiver's own code is handed on unchanged as the result of open, so callers may see
    // values that are not among this client's error codes.
    if (reply.result != 0) {
        Log()->log(Logger::kLevelError, "TCPClient %p: REJECT. (%d)", self, reply.result);
        return reply.result;
    }
    mResultFlags = reply.flags;
    // Only the command channel exchanges extensions, and only with a receiver that understands them.
    if (tag != COMMAND_PREFIX || (reply.flags & kHandshakeFlagExtensionSupport) == 0)
        return eErrorCodeSuccess;

    // The receiver's extension is read before the client's own is sent. Both use the start taken
    // above, so they share what is left of the one limit.
    if ((reply.flags & kHandshakeFlagExtensionFollows) != 0) {
        rc = receiveExtension(start);
        if (rc != eErrorCodeSuccess)
            return rc;
    }
    if ((packet.flags & kHandshakeFlagExtensionFollows) != 0) {
        rc = sendExtension(start, ext, extLen);
        if (rc != eErrorCodeSuccess)
            return rc;
    }
    return eErrorCodeSuccess;
}

// Reads the fixed-size header, then as many data bytes as it announces. Both are deciphered in
// place, with the same buffer as input and output.
int TCPClient::receiveExtension(int64_t start)
{
    unsigned char bytes[kHandshakeExtensionHeaderSize];
    int rc = mSocket->recv(reinterpret_cast<char*>(bytes), kHandshakeExtensionHeaderSize, handshakeTimeLeft(start));
    if (rc != kHandshakeExtensionHeaderSize)
        return rc < 0 ? rc : eErrorCodeTimeout;
    if (handshakeTimeLeft(start) == 0)
        return eErrorCodeTimeout;
    rc = DecryptHandshakeExtensionData(bytes, kHandshakeExtensionHeaderSize, bytes);
    if (rc < 0)
        return rc;
    _HandshakeExtensionHeader header{};
    ReadHandshakeExtensionHeader(bytes, &header);
    // Must come before the data is read: the buffer allocated below has exactly this maximum size,
    // and header.size comes from the peer.
    if (header.size > kMaxHandshakeExtensionDataSize) {
        Log()->log(Logger::kLevelError, "TCPClient %p: HANDSHAKE - EXTENSION TOO LARGE. (%u)",
                   static_cast<void*>(this), header.size);
        return eErrorCodeInvalid;
    }
    mExtFlags = header.flags;
    mExtTimestamp = header.timestamp;
    // Stays 0 until the data is complete and deciphered, so after a failure halfway
    // getHandshakeExtensionData returns null and not a partly filled buffer.
    mExtSize = 0;
    if (header.size == 0)
        return eErrorCodeSuccess;

    if (!mExtData)
        mExtData.reset(new (std::nothrow) unsigned char[kMaxHandshakeExtensionDataSize]);
    if (!mExtData)
        return eErrorCodeNoMem;
    rc = mSocket->recv(reinterpret_cast<char*>(mExtData.get()), header.size, handshakeTimeLeft(start));
    if (rc != header.size)
        return rc < 0 ? rc : eErrorCodeTimeout;
    if (handshakeTimeLeft(start) == 0)
        return eErrorCodeTimeout;
    rc = DecryptHandshakeExtensionData(mExtData.get(), header.size, mExtData.get());
    if (rc < 0)
        return rc;
    mExtSize = header.size;
    return eErrorCodeSuccess;
}

// Builds header and data in one block and sends them together. The caller has made sure that
// extLen is at most kMaxClientExtensionDataSize; size 0 sends the header alone.
int TCPClient::sendExtension(int64_t start, const char* ext, int extLen)
{
    const int size = std::max(extLen, 0);
    unsigned char block[kHandshakeExtensionHeaderSize + kMaxClientExtensionDataSize];
    const _HandshakeExtensionHeader header = {0, static_cast<uint64_t>(TimeSinceEpochMillis()),
                                              static_cast<uint16_t>(size)};
    WriteHandshakeExtensionHeader(&header, block);
    // Header and data are enciphered each from the start of the IV.
    int rc = EncryptHandshakeExtensionData(reinterpret_cast<const char*>(block), kHandshakeExtensionHeaderSize, block);
    if (rc >= 0 && size > 0)
        rc = EncryptHandshakeExtensionData(ext, size, block + kHandshakeExtensionHeaderSize);
    if (rc < 0)
        return rc;
    rc = mSocket->isReadyToWrite(handshakeTimeLeft(start));
    if (rc != eErrorCodeSuccess)
        return rc;
    const int total = kHandshakeExtensionHeaderSize + size;
    rc = mSocket->send(reinterpret_cast<const char*>(block), total, handshakeTimeLeft(start));
    if (rc != total)
        return rc < 0 ? rc : eErrorCodeTimeout;
    return handshakeTimeLeft(start) == 0 ? eErrorCodeTimeout : eErrorCodeSuccess;
}

uint16_t TCPClient::getResultPacketFlags()
{
    return mResultFlags;
}

uint16_t TCPClient::getHandshakeExtensionDataFlags()
{
    return mExtFlags;
}

uint64_t TCPClient::getHandshakeExtensionDataTimestamp()
{
    return mExtTimestamp;
}

uint16_t TCPClient::getHandshakeExtensionDataSize()
{
    return mExtSize;
}

// The pointer belongs to the client and is valid until the connection is closed; a caller that
// needs the data longer must copy it. Null means no extension, or one without data.
const unsigned char* TCPClient::getHandshakeExtensionData()
{
    return mExtSize > 0 ? mExtData.get() : nullptr;
}

// ---- closing ------------------------------------------------------------------------------

void TCPClient::closeConnection()
{
    // The order matters. The receiver thread is joined first, because it uses the SSL object, the
    // socket and the buffer. The SSL object goes before the socket it writes to, and mBroken and
    // mTlsFailed are reset only after releaseSSL has looked at them.
    stop();
    {
        std::lock_guard<std::mutex> lock(mSslLock);
        releaseSSL(mSsl);
        mSsl = nullptr;
    }
    mTransport = kTransportNone;
    mSocket.reset();
    mBroken = false;
    mTlsFailed = false;
    mResultFlags = 0;
    mExtData.reset();
    mExtSize = 0;
    mExtFlags = 0;
    mExtTimestamp = kNoTimestamp;
    Log()->log(Logger::kLevelInfo, "TCPClient %p: CLOSED.", static_cast<void*>(this));
    mListener = nullptr;
    mId1 = kInvalidId;
    mId2 = kInvalidId;
}

void TCPClient::close()
{
    // The receiver thread may only preStop: closing would free what it still uses.
    if (mThread.joinable() && mThread.get_id() == std::this_thread::get_id()) {
        Log()->log(Logger::kLevelError, "TCPClient %p: CLOSE ON THE RECEIVER THREAD REFUSED.", static_cast<void*>(this));
        return;
    }
    // Unlike the clean-up after a failed open, this also drops the TLS context. An open after
    // close therefore makes a plain connection unless initCert is called again first.
    closeConnection();
    releaseCert();
}

void TCPClient::shutdown()
{
    breakConnection("SHUT DOWN");
}

void TCPClient::breakConnection(const char* reason)
{
    // The exchange lets one caller through: when a sender and another thread find the connection
    // broken together, the log line and the socket shutdown happen once. The flag falls again in
    // closeConnection.
    if (mBroken.exchange(true))
        return;
    Log()->log(Logger::kLevelError, "TCPClient %p: CONNECTION BROKEN. (%s)", static_cast<void*>(this), reason);
    // Wakes the receiver thread's poll; it then reports the end on its own thread.
    if (mSocket)
        mSocket->shutdown();
}

// ---- sending and receiving ------------------------------------------------------------

int TCPClient::waitFor(short events, int64_t start, int timeoutMs, bool wakeable)
{
    // Waits in slices of at most kPollSliceMs, so that a broken connection is noticed even if the
    // poll itself is not woken. A negative timeoutMs waits without limit, 0 polls once, and a
    // positive one counts from start. Example: with timeoutMs at 250 and 180 ms gone, the next
    // poll lasts at most 70 ms.
    for (;;) {
        if (mBroken)
            return eErrorCodeIO;
        int wait = kPollSliceMs;
        if (timeoutMs >= 0) {
            const int64_t left = start + timeoutMs - TickMillis();
            if (left <= 0 && timeoutMs > 0)
                return eErrorCodeTimeout;
            wait = static_cast<int>(std::min<int64_t>(std::max<int64_t>(left, 0), kPollSliceMs));
        }
        // If the eventfd could not be created its descriptor is -1, which poll ignores. stop is
        // then noticed when the current slice ends.
        pollfd pfds[2] = {{mSocket->fd(), events, 0}, {mWake.fd(), POLLIN, 0}};
        const nfds_t count = wakeable ? 2 : 1;
        const int n = ::poll(pfds, count, wait);
        // A signal interrupted the poll. Starting over computes the remaining time anew, so
        // repeated signals do not lengthen the wait.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (pfds[0].revents & POLLNVAL) != 0)
            return eErrorCodeEof;
        // Looked at before the socket's events, so a stop wins even when data keeps arriving.
        if (count == 2 && pfds[1].revents != 0)
            return eErrorCodeCancel;
        if (n > 0)
            return mBroken ? eErrorCodeIO : eErrorCodeSuccess;  // errors and hang-ups show in the next call
        if (timeoutMs == 0)
            return eErrorCodeTimeout;
    }
}

int TCPClient::send(const char* data, int len, int timeoutMs)
{
    if (data == nullptr || len <= 0)
        return eErrorCodeInvalid;
    const int transport = mTransport;
    if (transport == kTransportNone)
        return eErrorCodeNotInitialized;
    if (mBroken)
        return eErrorCodeIO;
    if (transport != kTransportTls)
        return sendPlain(data, len, timeoutMs);  // the owner keeps plain sends apart
    // Held for the whole send, across its waits, so that a half-written record is finished by the
    // sender that began it. mSslLock is taken inside it for single calls only, which lets the
    // receiver thread read between two writes.
    std::lock_guard<std::mutex> lock(mSendLock);
    return sendTls(data, len, timeoutMs);
}

// Returns the number of bytes sent, which can be less than len after a time-out. Example: of 1000
// bytes the kernel takes 600 and then nothing until the limit; the result is 600 and the caller
// has to deal with the other 400. A hard error is returned as such, even if part went out.
int TCPClient::sendPlain(const char* data, int len, int timeoutMs)
{
    const int fd = mSocket->fd();
    // Send first and wait only when the socket is full: a packet that fits the send buffer
    // costs one system call. The clock is read only when a wait begins, so the time-out
    // counts from the first refusal (a send that does not wait takes microseconds).
    int64_t start = -1;
    int total = 0;
    while (total < len) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE; without it the process would get SIGPIPE,
        // whose default action ends it. MSG_DONTWAIT leaves all waiting to waitFor, which watches
        // mBroken and the limit.
        const ssize_t n = ::send(fd, data + total, static_cast<size_t>(len - total), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            // With time-out 0 the first accepted part is the answer, even if more would fit.
            if (timeoutMs == 0)
                return total;
            continue;
        }
        const int err = n < 0 ? errno : 0;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (mBroken)
                return eErrorCodeIO;
            return (n == 0 || err == EPIPE || err == ECONNRESET) ? eErrorCodeEof : eErrorCodeFault;
        }
        if (timeoutMs == 0)
            return total > 0 ? total : eErrorCodeTimeout;
        if (start < 0)
            start = TickMillis();
        const int rc = waitFor(POLLOUT, start, timeoutMs);
        if (rc == eErrorCodeTimeout)
            return total > 0 ? total : eErrorCodeTimeout;
        if (rc != eErrorCodeSuccess)
            return rc;
    }
    return total;
}

// Polls, then writes, so a full socket gives a plain time-out before any record is begun. Each
// successful SSL_write covers at most one record of 16384 bytes: 40000 bytes go out as 16384,
// 16384 and 7232, with total advancing in between.
int TCPClient::sendTls(const char* data, int len, int timeoutMs)
{
    void* self = this;
    const int64_t start = TickMillis();
    int total = 0;
    short events = POLLOUT;
    bool midRecord = false;  // a record is half out; it must be finished with the same bytes
    while (total < len) {
        int rc;
        if (events == POLLIN) {
            // The receiver thread may take the bytes this write waits for: wait briefly,
            // then try again.
            rc = waitFor(POLLIN, TickMillis(), kWriteWantsReadRetryMs);
            // The end of the short wait is no failure but the cue to try the write again, unless
            // the caller's limit has passed. Example: with timeoutMs at 50 and no bytes arriving,
            // the checks come at about 20, 40 and 60 ms, and the third one reports the time-out.
            if (rc == eErrorCodeTimeout)
                rc = (timeoutMs > 0 && TickMillis() - start >= timeoutMs) ? eErrorCodeTimeout : eErrorCodeSuccess;
        } else {
            rc = waitFor(POLLOUT, start, timeoutMs);
        }
        if (rc != eErrorCodeSuccess) {
            // A record that is partly out can be neither withdrawn nor skipped, and the next
            // sender would come with other bytes. So the connection is given up, and the count of
            // earlier complete records is not reported.
            if (midRecord && rc == eErrorCodeTimeout) {
                breakConnection("SEND TIMEOUT INSIDE A RECORD");
                return eErrorCodeTimeout;
            }
            if (rc == eErrorCodeTimeout && total > 0)
                return total;
            return rc;
        }

        int n;
        int err = SSL_ERROR_NONE;
        TlsError failure;  // filled only on a hard failure, below
        {
            std::lock_guard<std::mutex> lock(mSslLock);
            ERR_clear_error();
            // After "want read" or "want write" OpenSSL demands the same call again. That holds
            // here because total does not move on a failure, so pointer and length stay the same.
            n = SSL_write(mSsl, data + total, len - total);
            if (n <= 0) {
                // Must be asked under the same lock: a read by the receiver thread in between
                // would change the state the answer is taken from.
                err = SSL_get_error(mSsl, n);
                if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ)
                    failure = TakeTlsError();
            }
        }
        if (n > 0) {
            total += n;
            midRecord = false;
            events = POLLOUT;
            if (timeoutMs == 0)
                return total;
            continue;
        }
        switch (err) {
        case SSL_ERROR_WANT_WRITE:
            midRecord = true;
            events = POLLOUT;
            break;
        case SSL_ERROR_WANT_READ:
            midRecord = true;
            events = POLLIN;
            break;
        case SSL_ERROR_ZERO_RETURN:
            return eErrorCodeEof;
        default:
            Log()->log(Logger::kLevelError, "TCPClient %p write:%s", self, failure.text);
            mTlsFailed = true;
            breakConnection("TLS WRITE FAILED");
            // A write of 0 is the transport's end (the peer closed), which callers read
            // as a lost session; only a failure proper is -985.
            return n == 0 ? eErrorCodeEof : eErrorCodeFault;
        }
        // The socket was writable but did not take the whole record, and time-out 0 allows no wait
        // to finish it.
        if (timeoutMs == 0) {
            breakConnection("SEND TIMEOUT INSIDE A RECORD");
            return eErrorCodeTimeout;
        }
    }
    return total;
}

int TCPClient::recv(char* buf, int len, int timeoutMs)
{
    // Checks run from the connection's state to the arguments: without a connection even an empty
    // buffer gives eErrorCodeNotInitialized, while on an open one len below 1 returns 0 and
    // touches nothing.
    const int transport = mTransport;
    if (transport == kTransportNone)
        return eErrorCodeNotInitialized;
    if (len < 1)
        return 0;
    if (buf == nullptr)
        return eErrorCodeInvalid;
    if (mBroken)
        return eErrorCodeIO;
    if (transport == kTransportTls)
        return recvTls(buf, len, timeoutMs);
    const int n = mSocket->recv(buf, len, timeoutMs);
    // With time-out 0 the socket reports "nothing yet" as 0; end of stream is -991.
    return (n == 0 && timeoutMs == 0) ? eErrorCodeTryAgain : n;
}

// Reads first and waits only when TLS has nothing to give. The wait happens without mSslLock, so a
// sender can write meanwhile.
int TCPClient::recvTls(char* buf, int len, int timeoutMs)
{
    const int64_t start = TickMillis();
    for (;;) {
        int n;
        int err = SSL_ERROR_NONE;
        TlsError failure;
        {
            std::lock_guard<std::mutex> lock(mSslLock);
            ERR_clear_error();
            n = SSL_read(mSsl, buf, len);
            if (n <= 0) {
                err = SSL_get_error(mSsl, n);
                if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL)
                    failure = TakeTlsError();
            }
        }
        if (n > 0) {
            mReadWantsWrite = false;
            return n;
        }
        short events = POLLIN;
        switch (err) {
        case SSL_ERROR_ZERO_RETURN:
            return eErrorCodeEof;
        case SSL_ERROR_WANT_READ:
            mReadWantsWrite = false;
            break;
        case SSL_ERROR_WANT_WRITE:
            // Remembered for the receiver loop, which calls with time-out 0 and does its own
            // polling: it must then also watch for writability, or it would sleep although the
            // read could go on.
            mReadWantsWrite = true;
            events = POLLOUT;
            break;
        default:
            // A peer that closes without close_notify: end of stream as well.
            if (failure.code == 0 || ERR_GET_REASON(failure.code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return eErrorCodeEof;
            Log()->log(Logger::kLevelInfo, "TCPClient %p read:%s", static_cast<void*>(this), failure.text);
            // Keeps releaseSSL from calling SSL_shutdown, which OpenSSL forbids after a fatal
            // error.
            mTlsFailed = true;
            return eErrorCodeFault;
        }
        if (timeoutMs == 0)
            return eErrorCodeTryAgain;  // a partial record or a session ticket: no data yet
        const int rc = waitFor(events, start, timeoutMs);
        if (rc != eErrorCodeSuccess)
            return rc;
    }
}

// True while a deciphered record is only partly read. Example: a record of 16384 bytes read into
// 4096 bytes of room leaves 12288 inside OpenSSL; the socket may show nothing, and a poll would
// sleep on data that is already here.
bool TCPClient::tlsDataPending()
{
    if (mTransport != kTransportTls)
        return false;
    std::lock_guard<std::mutex> lock(mSslLock);
    return SSL_pending(mSsl) > 0;
}

// ---- receiver -------------------------------------------------------------------------------

int TCPClient::start(Listener* listener, int size, char* buffer)
{
    void* self = this;
    if (listener == nullptr || size < 1)
        return eErrorCodeInvalid;
    // A receiver that ended by itself after an error is still joinable, so the client stays busy
    // until stop has joined it.
    if (mThread.joinable() || mRunning)
        return eErrorCodeBusy;
    if (!mSocket || mTransport == kTransportNone)
        return eErrorCodeNotInitialized;
    // Without a buffer from the caller the client allocates one and frees it in stop. A buffer
    // from the caller is not freed here and must last until stop has joined the thread.
    if (buffer == nullptr) {
        mOwnBuffer.reset(new (std::nothrow) char[size]);
        if (!mOwnBuffer)
            return eErrorCodeNoMem;
        buffer = mOwnBuffer.get();
    }
    mBuffer = buffer;
    mCapacity = size;
    mOffset = 0;
    mSize = 0;
    mListener = listener;
    // Removes a signal left by an earlier stop, which would otherwise end the new loop at its
    // first poll.
    mWake.clear();
    // Set before the thread exists, because the loop tests it first and would otherwise end at
    // once.
    mRunning = true;
    try {
        mThread = std::thread(&TCPClient::dataReceiverTask, this);
    } catch (const std::system_error&) {
        Log()->log(Logger::kLevelError, "TCPClient %p: START FAILED. (%d)", self, eErrorCodeNoMem);
        // No thread is joinable here, so stop just clears the flag, the buffer and the listener,
        // and a later start finds a clean state.
        stop();
        return eErrorCodeNoMem;
    }
    Log()->log(Logger::kLevelInfo, "TCPClient %p: STARTED.", self);
    return eErrorCodeSuccess;
}

void TCPClient::preStop()
{
    // Lowers the flag without waking or joining, so it may be called from a listener callback. The
    // loop ends at its next check, at the latest after the current poll slice; stop is still
    // needed to join the thread.
    mRunning = false;
    Log()->log(Logger::kLevelInfo, "TCPClient %p: PRE-STOPPED.", static_cast<void*>(this));
}

void TCPClient::stop()
{
    void* self = this;
    mRunning = false;
    if (mThread.joinable()) {
        mWake.signal();
        // A thread cannot join itself. The flag is down already, so the loop ends once the
        // callback returns, but buffer and listener stay set because the loop still uses them;
        // another thread has to call stop to finish.
        if (mThread.get_id() == std::this_thread::get_id()) {
            Log()->log(Logger::kLevelError, "TCPClient %p: STOP ON THE RECEIVER THREAD REFUSED.", self);
            return;
        }
        mThread.join();
    }
    Log()->log(Logger::kLevelInfo, "TCPClient %p: STOPPED.", self);
    // Cleared after the join, since until then the thread reads these members without a lock.
    mOwnBuffer.reset();
    mBuffer = nullptr;
    mCapacity = 0;
    mOffset = 0;
    mSize = 0;
    mListener = nullptr;
}

void TCPClient::receiverFailed(int code)
{
    // Lowered first, so the listener is told when the loop is already bound to end. Callers leave
    // the loop right after, which makes this the last callback of the run.
    preStop();
    mListener->onTCPClientError(this, code);
}

void TCPClient::dataReceiverTask()
{
    void* self = this;
    Log()->log(Logger::kLevelInfo, "TCPClient %p: RUNLOOP BEGIN. (OFFSET=%d, DATA_SIZE=%d)", self, mOffset, mSize);
    // The slice is not longer than the idle limit, so a short readIdleMs is still noticed about on
    // time.
    const int slice = std::min(kPollSliceMs, mTimeouts.readIdleMs);
    int64_t lastData = TickMillis();
    while (mRunning) {
        // Bytes that TLS has already deciphered do not show on the socket.
        if (!tlsDataPending()) {
            const short events = mReadWantsWrite ? POLLIN | POLLOUT : POLLIN;
            const int rc = waitFor(events, TickMillis(), slice, true);
            if (!mRunning || rc == eErrorCodeCancel)
                break;
            if (rc == eErrorCodeTimeout) {
                // Silence is reported and not treated as an error: the loop goes on. Resetting
                // lastData spaces the reports, so with readIdleMs at 30000 a silent peer causes
                // one about every 30 seconds.
                if (TickMillis() - lastData >= mTimeouts.readIdleMs) {
                    mListener->onTCPClientReadTimeout(this);
                    lastData = TickMillis();
                }
                continue;
            }
            if (rc != eErrorCodeSuccess) {
                if (rc == eErrorCodeEof)
                    Log()->log(Logger::kLevelError, "TCPClient %p: ERROR. (EOF)", self);
                else
                    Log()->log(Logger::kLevelError, "TCPClient %p: ERROR. (%d)", self, rc);
                receiverFailed(rc);
                break;
            }
        }
        lastData = TickMillis();

        // Make room at the end: the unconsumed rest moves to the front.
        if (mOffset > 0 && mOffset + mSize == mCapacity) {
            std::memmove(mBuffer, mBuffer + mOffset, static_cast<size_t>(mSize));
            mOffset = 0;
        }
        const int room = mCapacity - mOffset - mSize;
        // The unconsumed bytes fill the whole buffer and the listener still took nothing, so a
        // packet is larger than the buffer. Reading on with no room would return 0 and look like
        // the end of the stream.
        if (room == 0) {
            Log()->log(Logger::kLevelError, "TCPClient %p: DATA ERROR. (BUFFER FULL, DATA_SIZE=%d)", self, mSize);
            receiverFailed(eErrorCodeOverflow);
            break;
        }
        // Does not wait: the poll above did that already, and a wait here would not react to the
        // wake event.
        const int n = recv(mBuffer + mOffset + mSize, room, 0);
        if (n == eErrorCodeTryAgain)
            continue;
        if (n == 0 || n == eErrorCodeEof) {
            Log()->log(Logger::kLevelError, "TCPClient %p: RECV ERROR. (EOF)", self);
            receiverFailed(eErrorCodeEof);
            break;
        }
        if (n < 0) {
            Log()->log(Logger::kLevelError, "TCPClient %p: RECV ERROR. (%d)", self, n);
            receiverFailed(n);
            break;
        }
        mSize += n;

        // The listener is given everything not yet consumed, including bytes it has seen before,
        // and reports how many it took. Leaving used at 0 means that the packet is incomplete; the
        // same bytes come again with more behind them.
        int used = 0;
        mListener->onTCPClientDataReady(this, mBuffer + mOffset, mSize, &used);
        // More than was offered would make mSize negative and the next read would land at a wrong
        // place, so the loop ends instead.
        if (used > mSize) {
            Log()->log(Logger::kLevelError, "TCPClient %p: DATA ERROR. (RET=%d, OFFSET=%d, DATA_SIZE=%d)", self, used,
                       mOffset, mSize);
            receiverFailed(eErrorCodeFault);
            break;
        }
        // A negative value is the listener's own error code; it comes back to it through
        // onTCPClientError.
        if (used < 0) {
            Log()->log(Logger::kLevelError, "TCPClient %p: DATA ERROR. (%d)", self, used);
            receiverFailed(used);
            break;
        }
        // Example: of 100 bytes the listener takes 60, leaving offset 60 and size 40; since 60 is
        // at least 40 the rest is copied to the front. Had it taken 30, the 70 left would overlap
        // their new place and stay until the tail is used up.
        mOffset += used;
        mSize -= used;
        if (mSize == 0) {
            mOffset = 0;
        } else if (used > 0 && mOffset >= mSize) {
            std::memcpy(mBuffer, mBuffer + mOffset, static_cast<size_t>(mSize));  // no overlap: cheap
            mOffset = 0;
        }
    }
    Log()->log(Logger::kLevelInfo, "TCPClient %p: RUNLOOP END.", self);
}

}  // namespace TSL
