// TCP client over TLS against an in-test OpenSSL server with a throwaway PKI: chains, CRLs, keys, stalls.
#include "TCPClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHandshake.h"
#include "TSLCommon.h"

namespace TSL {
namespace {

using namespace std::chrono_literals;

// The server certificates below carry this same text as their CN, so the address dialled and the
// name presented agree.
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kPassPhrase = "throwaway pass phrase";
// In seconds, the unit X509_gmtime_adj and the second offset of ASN1_TIME_adj take.
constexpr long kDay = 24 * 60 * 60;

// Stateless deleter, so the unique_ptr alias below releases the OpenSSL object with its own free
// function. The same pattern serves certificates and revocation lists.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct CrlFree {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

// ---- a throwaway PKI ------------------------------------------------------------------------

Pkey NewKey()
{
    // The caller owns the returned key. Generating an RSA key is slow, which is why the fixture
    // builds one PKI for the whole suite.
    return Pkey(EVP_RSA_gen(2048));
}

// Must return void for ASSERT_NE to compile. A failed assertion leaves this helper alone; the
// caller carries on with a certificate that lacks the extension.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    // The context tells the extension builder who issues and who receives the extension. For a
    // self-signed certificate both are the same object.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    // X509_add_ext stores a copy, appended because of -1, so the extension made here still has to
    // be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer null: self-signed. Valid from a day ago for validDays (negative: already expired).
Cert MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca,
              long validDays = 30)
{
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Keeps the start before the end in both cases. With validDays 30 the span is one day ago to
    // 30 days ahead; with -1 the start is (-1 - 1) = two days ago and the end one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), validDays < 0 ? (validDays - 1) * kDay : -kDay);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * kDay);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A verifier finds the issuer by matching this name with a CA's subject, so it is copied from
    // the issuer, or from the certificate itself when self-signed.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key);
    AddExtension(cert.get(), issuer != nullptr ? issuer : cert.get(), NID_basic_constraints,
                 ca ? "critical,CA:TRUE" : "CA:FALSE");
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it. Without an issuer the certificate's own key signs, and issuerKey is not used.
    X509_sign(cert.get(), issuer != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

// Builds a signed revocation list naming the given serials; an empty vector gives a valid list
// that revokes nothing. A negative nextUpdateSeconds makes a list that is already out of date.
Crl MakeCrl(X509* ca, EVP_PKEY* caKey, const std::vector<long>& revoked, long nextUpdateSeconds)
{
    Crl crl(X509_CRL_new());
    // Counted from zero like the certificate version: 1 means a v2 list.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca));
    const time_t now = time(nullptr);
    // Two days back, so that even a nextUpdate of -60 seconds still falls after lastUpdate and the
    // list is merely expired, not contradictory.
    ASN1_TIME* last = ASN1_TIME_adj(nullptr, now, -2, 0);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, now, 0, nextUpdateSeconds);
    // The set1 calls copy the times, so both originals stay owned here and are freed after the
    // loop.
    X509_CRL_set1_lastUpdate(crl.get(), last);
    X509_CRL_set1_nextUpdate(crl.get(), next);
    for (long serial : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, serial);
        // The serial is copied into the entry, hence the free of number below. The add0 call, in
        // contrast, hands the entry itself to the list, so it must not be freed here.
        X509_REVOKED_set_serialNumber(entry, number);
        X509_REVOKED_set_revocationDate(entry, last);
        X509_CRL_add0_revoked(crl.get(), entry);
        ASN1_INTEGER_free(number);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    // Sorting orders the entries by serial and has to precede signing, since the signature covers
    // their encoding.
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), caKey, EVP_sha256());
    return crl;
}

// Takes ownership of the BIO: its text is copied out and the BIO is freed, so callers must not
// touch it afterwards.
std::string TakeBio(BIO* bio)
{
    char* data = nullptr;
    // The pointer refers to memory inside the BIO and is not a terminated string; the copy has to
    // use the length and be made before the free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(bio);
    return text;
}

std::string Pem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return TakeBio(bio);
}

std::string Pem(X509_CRL* crl)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    return TakeBio(bio);
}

// Without a pass phrase the cipher is null and the key is written in the clear; with one it is
// encrypted with AES-256-CBC. The length passed leaves out the terminating zero.
std::string KeyPem(EVP_PKEY* key, const char* passPhrase = nullptr)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, passPhrase != nullptr ? EVP_aes_256_cbc() : nullptr,
                             reinterpret_cast<const unsigned char*>(passPhrase),
                             passPhrase != nullptr ? static_cast<int>(strlen(passPhrase)) : 0, nullptr, nullptr);
    return TakeBio(bio);
}

// Named DH groups need no slow prime search.
std::string DhPem(const char* group)
{
    // The checks here are EXPECT because the function returns a string, and ASSERT needs a void
    // function. With params null, the generation call allocates the object, which is freed once
    // written.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* params = nullptr;
    EXPECT_EQ(EVP_PKEY_paramgen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_group_name(ctx, group), 1);
    EXPECT_EQ(EVP_PKEY_paramgen(ctx, &params), 1);
    EVP_PKEY_CTX_free(ctx);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_Parameters(bio, params);
    EVP_PKEY_free(params);
    return TakeBio(bio);
}

// Everything the tests present or trust, built once and then read. All server certificates share
// serverKey, so a test can swap the certificate and keep the key; what differs is the issuer,
// serial or dates.
struct Pki {
    Pkey caKey, otherCaKey, serverKey, clientKey;
    Cert ca, otherCa, server, revokedServer, expiredServer, selfSignedServer, strangerServer, client;
    std::string caPem, caWithRevokingCrl, caWithEmptyCrl, caWithExpiredCrl;
    std::string clientPem, clientKeyPem, clientKeyEncryptedPem;

    Pki()
    {
        // Keys come first, then the CAs, then what they sign: each MakeCert call needs its key and
        // issuer to exist already.
        caKey = NewKey();
        otherCaKey = NewKey();
        serverKey = NewKey();
        clientKey = NewKey();
        ca = MakeCert("Throwaway Test CA", caKey.get(), nullptr, nullptr, 1, true);
        otherCa = MakeCert("Other Test CA", otherCaKey.get(), nullptr, nullptr, 2, true);
        server = MakeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 100, false);
        revokedServer = MakeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 101, false);
        // With -1 the validity ran from two days ago until one day ago; name, issuer and key are
        // as in the good certificate.
        expiredServer = MakeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 102, false, -1);
        selfSignedServer = MakeCert("127.0.0.1", serverKey.get(), nullptr, nullptr, 103, false);
        // Properly signed, but by the second CA, which none of the CA texts below contain.
        strangerServer = MakeCert("127.0.0.1", serverKey.get(), otherCa.get(), otherCaKey.get(), 200, false);
        client = MakeCert("client", clientKey.get(), ca.get(), caKey.get(), 300, false);

        caPem = Pem(ca.get());
        // CA certificate and list share one PEM text. The list names serial 101, which is
        // revokedServer; the good server has 100 and is not touched by it.
        caWithRevokingCrl = caPem + Pem(MakeCrl(ca.get(), caKey.get(), {101}, kDay).get());
        caWithEmptyCrl = caPem + Pem(MakeCrl(ca.get(), caKey.get(), {}, kDay).get());
        // The list revokes nothing and its next update was due 60 seconds ago, so its age is the
        // one thing wrong with it.
        caWithExpiredCrl = caPem + Pem(MakeCrl(ca.get(), caKey.get(), {}, -60).get());
        clientPem = Pem(client.get());
        clientKeyPem = KeyPem(clientKey.get());
        // The same key as clientKeyPem, so it matches the client certificate once decrypted.
        clientKeyEncryptedPem = KeyPem(clientKey.get(), kPassPhrase);
    }
};

// ---- sockets and the TLS server ---------------------------------------------------------------

class Fd final {
public:
    // Owns the descriptor and closes it on destruction; a negative value, such as a failed socket
    // call gives, is left alone.
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    // A copy would close the same number twice, and by then it could belong to another socket.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// Loops because recv may deliver fewer bytes than asked for. Returns false on a close, an error or
// the connection's receive timeout; buf may then be partly filled.
bool ReadExact(int fd, void* buf, size_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A loopback TLS server for one connection. It asks for the client's certificate and
// trusts the test CA for it. Its script runs on its own thread.
class TlsServer final {
public:
    // The socket is already listening when the constructor returns, so a client may connect before
    // the server thread accepts: the kernel queues the connection.
    TlsServer(X509* cert, EVP_PKEY* key, X509* clientCa)
    {
        mCtx.reset(SSL_CTX_new(TLS_server_method()));
        EXPECT_EQ(SSL_CTX_use_certificate(mCtx.get(), cert), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(mCtx.get(), key), 1);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(mCtx.get()), clientCa);
        // With the second flag a client that sends no certificate fails the handshake, so
        // handshakeOk also shows that the client authenticated itself.
        SSL_CTX_set_verify(mCtx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

        mListen = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays zero, which lets the kernel pick a free one; getsockname below reads back
        // which. Parallel runs therefore do not collide on a fixed port.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(mListen->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(mListen->get(), 4), 0);
        EXPECT_EQ(::getsockname(mListen->get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        mPort = ntohs(addr.sin_port);
    }
    // The thread uses the context, the listening socket and handshakeOk, so it must have ended
    // before the members go; destroying a joinable std::thread would also terminate the process.
    ~TlsServer() { join(); }

    unsigned short port() const { return mPort; }

    // before(fd) runs on the plain connection (a channel handshake); then the TLS
    // handshake; then script(ssl, fd) when it succeeded. handshakeOk tells which.
    void serve(std::function<void(SSL*, int)> script, std::function<void(int)> before = nullptr)
    {
        // Both callables are copied into the thread, but what they capture by reference is not:
        // such variables must outlive the thread, so tests declare them before the server. Call
        // serve once per object, as assigning over a running thread terminates the process.
        mThread = std::thread([this, script, before] {
            pollfd pfd = {mListen->get(), POLLIN, 0};
            // If no client connects within five seconds the thread gives up, so join cannot wait
            // forever for a connection.
            if (::poll(&pfd, 1, 5000) != 1)
                return;
            Fd conn(::accept(mListen->get(), nullptr, nullptr));
            // Bounds each blocking receive, including those inside SSL_accept and SSL_read, to
            // five seconds.
            timeval tv = {5, 0};
            setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (before)
                before(conn.get());
            // Declared after conn and so freed before the descriptor is closed. SSL_set_fd does
            // not take ownership of the descriptor; conn keeps it.
            std::unique_ptr<SSL, SslFree> ssl(SSL_new(mCtx.get()));
            SSL_set_fd(ssl.get(), conn.get());
            handshakeOk = SSL_accept(ssl.get()) == 1;
            // OpenSSL keeps its errors in a per-thread queue; clearing it keeps leftovers of the
            // handshake out of the script's calls.
            ERR_clear_error();
            if (handshakeOk && script)
                script(ssl.get(), conn.get());
            ERR_clear_error();
        });
    }
    void join()
    {
        // The check makes a second call harmless: tests join explicitly and the destructor joins
        // again.
        if (mThread.joinable())
            mThread.join();
    }

    // Settled only after join. In TLS 1.3 a client can finish its side of the handshake before the
    // server has checked the client's certificate, so a successful open does not prove this is
    // already true.
    std::atomic<bool> handshakeOk{false};

private:
    std::unique_ptr<SSL_CTX, CtxFree> mCtx;
    std::unique_ptr<Fd> mListen;
    unsigned short mPort = 0;
    std::thread mThread;
};

// Collects what the client reports and lets the test thread wait for it. Each callback that
// records something does so under the lock and then wakes the waiters.
class RecordingListener : public TCPClient::Listener {
public:
    void onTCPClientDataReady(TCPClient*, const char* data, int size, int* used) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Appends, because a message may arrive in several pieces; reporting the whole size as
        // used means no bytes are handed back.
        received.append(data, static_cast<size_t>(size));
        *used = size;
        mChanged.notify_all();
    }
    // Idle timeouts are expected while tests wait, so they are not recorded as errors.
    void onTCPClientReadTimeout(TCPClient*) override {}
    void onTCPClientError(TCPClient*, int code) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        errors.push_back(code);
        mChanged.notify_all();
    }
    // The predicate runs with mLock held and may read received and errors directly. It must not
    // call errorsSoFar, which would lock the same mutex again. Returns the predicate's last value,
    // false when the limit passes.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, limit, done);
    }
    std::vector<int> errorsSoFar()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return errors;
    }

    // Public for the tests, which read these fields inside a waitFor predicate or after closing
    // the client, when no callback competes.
    std::string received;
    std::vector<int> errors;

private:
    std::mutex mLock;
    std::condition_variable mChanged;
};

class TCPClientTlsTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the key generation is paid for once.
    static void SetUpTestSuite() { sPki = new Pki(); }
    static void TearDownTestSuite()
    {
        delete sPki;
        sPki = nullptr;
    }

    void SetUp() override
    {
        // These limits apply to the fixture's client. Tests that create their own TCPClient run
        // with that object's defaults.
        TCPClient::_Timeouts timeouts;
        timeouts.connectMs = 2000;
        timeouts.tlsHandshakeMs = 3000;
        timeouts.readIdleMs = 1000;
        ASSERT_EQ(client.setTimeouts(timeouts), 0);
    }
    // Closes while listener still exists: it is declared after client and would otherwise be
    // destroyed first, under a client that may still hold it.
    void TearDown() override { client.close(); }

    // Defaults cover the usual case: the plain client key, no pass phrase and no DH parameters.
    int initCert(const std::string& ca, bool verify, const char* passPhrase = nullptr, const char* keyPem = nullptr,
                 const char* dh = nullptr)
    {
        return client.initCert(ca.c_str(), pki().clientPem.c_str(),
                               keyPem != nullptr ? keyPem : pki().clientKeyPem.c_str(), passPhrase, dh, verify);
    }

    static const Pki& pki() { return *sPki; }
    static Pki* sPki;

    TCPClient client;
    RecordingListener listener;
};

Pki* TCPClientTlsTest::sPki = nullptr;

// Answers "ping" with "pong".
void PingPong(SSL* ssl, int)
{
    char buf[4];
    int got = 0;
    // SSL_read may return less than four bytes, so the request is gathered piece by piece; a
    // close, error or timeout ends the script.
    while (got < 4) {
        const int n = SSL_read(ssl, buf + got, 4 - got);
        if (n <= 0)
            return;
        got += n;
    }
    if (std::string(buf, 4) == "ping")
        SSL_write(ssl, "pong", 4);
    // Returning would let the server thread close the connection right after the reply, so this
    // read holds it open.
    SSL_read(ssl, buf, 1);  // until the client closes
}

TEST_F(TCPClientTlsTest, GoodChainCarriesDataBothWays)
{
    for (const bool verify : {true, false}) {
        TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
        server.serve(PingPong);
        TCPClient tcp;
        ASSERT_EQ(tcp.initCert(pki().caPem.c_str(), pki().clientPem.c_str(), pki().clientKeyPem.c_str(), nullptr,
                               nullptr, verify),
                  0);
        ASSERT_EQ(tcp.open(kLoopback, server.port(), false), 0) << "verify " << verify;
        RecordingListener got;
        ASSERT_EQ(tcp.start(&got, 16384, nullptr), 0);
        // The count returned is of plain bytes given by the caller, not of the larger encrypted
        // record.
        EXPECT_EQ(tcp.send("ping", 4, 2000), 4);
        // Session tickets arrive before "pong": they must read as "nothing yet", not as the end.
        EXPECT_TRUE(got.waitFor([&] { return got.received == "pong"; }));
        // Closing comes before the join because PingPong waits for that close; the other way round
        // the join would last until the server's receive timeout.
        tcp.close();
        server.join();
        EXPECT_TRUE(got.errors.empty());
        EXPECT_TRUE(server.handshakeOk);
    }
}

// A filter on the client's TLS connection whose writes return 0 once told to: the
// transport reporting that nothing can be written any more (the peer closed).
class ZeroWriteClient final : public TCPClient {
public:
    // False while the connection is set up, so that open succeeds. Atomic because writes may
    // happen on a different thread from the one setting it.
    std::atomic<bool> zeroWrites{false};

protected:
    // Uses this override as the place to get hold of the SSL object: it slips a filter in front of
    // the socket BIO, then runs the normal check so the result of open is unchanged.
    bool verifyPeer(SSL* ssl) override
    {
        BIO* socket = SSL_get_wbio(ssl);
        // SSL_set_bio below drops the SSL's references to its old BIO. This extra reference keeps
        // the socket BIO alive and passes to the chain.
        BIO_up_ref(socket);
        BIO* filter = BIO_new(Method());
        // A plain pointer, so this client has to outlive the filter.
        BIO_set_data(filter, this);
        // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
        BIO_set_init(filter, 1);
        BIO_push(filter, socket);
        SSL_set_bio(ssl, filter, filter);  // the chain holds the socket BIO from now on
        return TCPClient::verifyPeer(ssl);
    }

private:
    static const BIO_METHOD* Method()
    {
        // Built once on first use and kept for the life of the process, since BIOs made from it
        // keep pointing at it. The lambdas capture nothing, which lets them convert to plain
        // function pointers.
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "zero-write");
            BIO_meth_set_write(m, [](BIO* b, const char* data, int len) {
                // With the retry flags cleared, a return of 0 means that writing is over; with a
                // retry flag set it would mean try again later.
                BIO_clear_retry_flags(b);
                if (static_cast<ZeroWriteClient*>(BIO_get_data(b))->zeroWrites.load())
                    return 0;
                const int n = BIO_write(BIO_next(b), data, len);
                // Passes on the socket's "would block" state. Without it a full non-blocking
                // socket would look like a failed connection.
                BIO_copy_next_retry(b);
                return n;
            });
            BIO_meth_set_read(m, [](BIO* b, char* data, int len) {
                BIO_clear_retry_flags(b);
                const int n = BIO_read(BIO_next(b), data, len);
                BIO_copy_next_retry(b);
                return n;
            });
            // SSL sends control commands such as flush through the chain, so the filter forwards
            // them to the socket BIO.
            BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long num, void* ptr) { return BIO_ctrl(BIO_next(b), cmd, num, ptr); });
            return m;
        }();
        return method;
    }
};

TEST_F(TCPClientTlsTest, WriteThatReturnsZeroIsTheEndOfTheConnection)
{
    TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
    server.serve(PingPong);
    ZeroWriteClient tcp;
    ASSERT_EQ(tcp.initCert(pki().caPem.c_str(), pki().clientPem.c_str(), pki().clientKeyPem.c_str(), nullptr, nullptr,
                           true),
              0);
    ASSERT_EQ(tcp.open(kLoopback, server.port(), false), 0);
    // Set after the handshake is done, so the next write to the transport is the one that returns
    // 0.
    tcp.zeroWrites = true;
    EXPECT_EQ(tcp.send("ping", 4, 2000), eErrorCodeEof);
    tcp.close();
    server.join();
}

TEST_F(TCPClientTlsTest, ServersThatFailVerificationAreRefused)
{
    // Holds plain pointers into the suite's PKI, which outlives the test.
    struct Case {
        const char* name;
        X509* serverCert;
        const std::string* caText;
    };
    // Each row has one thing wrong. The expired list, for instance, is paired with the good server
    // certificate, so the refusal can come from the list alone.
    const Case cases[] = {
        {"self-signed server", pki().selfSignedServer.get(), &pki().caPem},
        {"server of an unknown CA", pki().strangerServer.get(), &pki().caPem},
        {"revoked server", pki().revokedServer.get(), &pki().caWithRevokingCrl},
        {"expired revocation list", pki().server.get(), &pki().caWithExpiredCrl},
        {"expired server certificate", pki().expiredServer.get(), &pki().caPem},
    };
    for (const Case& c : cases) {
        // With verification the TLS handshake fails; without it the open fails afterwards.
        for (const bool verify : {true, false}) {
            TlsServer server(c.serverCert, pki().serverKey.get(), pki().ca.get());
            // No script: the thread ends after its handshake attempt, whether or not that
            // succeeded.
            server.serve(nullptr);
            TCPClient tcp;
            ASSERT_EQ(tcp.initCert(c.caText->c_str(), pki().clientPem.c_str(), pki().clientKeyPem.c_str(), nullptr,
                                   nullptr, verify),
                      0)
                << c.name;
            EXPECT_EQ(tcp.open(kLoopback, server.port(), false), verify ? eErrorCodeFault : eErrorCodeAccess)
                << c.name << (verify ? " with" : " without") << " verification";
            // A refused open must leave nothing to send on: the call reports that there is no
            // connection, rather than a timeout or an I/O error.
            EXPECT_EQ(tcp.send("x", 1, 100), eErrorCodeNotInitialized) << c.name;
            tcp.close();
            server.join();
        }
    }
}

TEST_F(TCPClientTlsTest, RevocationListThatNamesOthersLetsAGoodServerIn)
{
    // The server presents serial 100. The first list is empty and the second names 101, so neither
    // covers it; a check that refused on the mere presence of entries would fail here.
    for (const std::string* caText : {&pki().caWithEmptyCrl, &pki().caWithRevokingCrl}) {
        TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
        server.serve(PingPong);
        TCPClient tcp;
        ASSERT_EQ(tcp.initCert(caText->c_str(), pki().clientPem.c_str(), pki().clientKeyPem.c_str(), nullptr, nullptr,
                               true),
                  0);
        EXPECT_EQ(tcp.open(kLoopback, server.port(), false), 0);
        tcp.close();
        server.join();
    }
}

TEST_F(TCPClientTlsTest, EncryptedClientKeyNeedsItsPassPhrase)
{
    struct Case {
        const char* passPhrase;
        int result;
    };
    // A wrong pass phrase and a missing one give the same code.
    const Case cases[] = {{kPassPhrase, 0}, {"wrong", eErrorCodeFault}, {nullptr, eErrorCodeFault}};
    for (const Case& c : cases) {
        TCPClient tcp;
        EXPECT_EQ(tcp.initCert(pki().caPem.c_str(), pki().clientPem.c_str(), pki().clientKeyEncryptedPem.c_str(),
                               c.passPhrase, nullptr, true),
                  c.result)
            << (c.passPhrase != nullptr ? c.passPhrase : "no pass phrase");
    }
    // The decrypted key really authenticates the client.
    TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
    server.serve(PingPong);
    // Loading the key proves only that it decrypts and fits the certificate; this connection makes
    // the client sign with it, and the server insists on that.
    ASSERT_EQ(initCert(pki().caPem, true, kPassPhrase, pki().clientKeyEncryptedPem.c_str()), 0);
    EXPECT_EQ(client.open(kLoopback, server.port(), false), 0);
    client.close();
    server.join();
    EXPECT_TRUE(server.handshakeOk);
}

TEST_F(TCPClientTlsTest, DhParametersAreOptionalAndWeakOnesDoNotStopAClient)
{
    const std::string strong = DhPem("ffdhe2048");
    const std::string weak = DhPem("dh_1024_160");
    // The cast gives the null entry the same type as the other two, without which the list's
    // element type could not be deduced. Null stands for leaving the parameters out.
    for (const std::string* dh : {static_cast<const std::string*>(nullptr), &strong, &weak}) {
        TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
        server.serve(PingPong);
        TCPClient tcp;
        ASSERT_EQ(tcp.initCert(pki().caPem.c_str(), pki().clientPem.c_str(), pki().clientKeyPem.c_str(), nullptr,
                               dh != nullptr ? dh->c_str() : nullptr, true),
                  0);
        EXPECT_EQ(tcp.open(kLoopback, server.port(), false), 0);
        tcp.close();
        server.join();
    }
}

TEST_F(TCPClientTlsTest, RefusesMaterialThatDoesNotParse)
{
    // The PEM frame is right and the body is not, so the failure comes from decoding rather than
    // from a missing header.
    const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    // A key that parses well but belongs to the server certificate, so the failure must come from
    // comparing it with the client certificate.
    const std::string otherKey = KeyPem(pki().serverKey.get());
    struct Case {
        const char* name;
        const char* ca;
        const char* cert;
        const char* key;
        const char* dh;
        int result;
    };
    // Two kinds of refusal: material that does not parse or match gives eErrorCodeFault, while one
    // half of the certificate and key pair without the other gives eErrorCodeInvalid.
    const Case cases[] = {
        {"CA text", junk.c_str(), pki().clientPem.c_str(), pki().clientKeyPem.c_str(), nullptr, eErrorCodeFault},
        {"certificate", pki().caPem.c_str(), junk.c_str(), pki().clientKeyPem.c_str(), nullptr, eErrorCodeFault},
        {"key", pki().caPem.c_str(), pki().clientPem.c_str(), junk.c_str(), nullptr, eErrorCodeFault},
        {"DH parameters", pki().caPem.c_str(), pki().clientPem.c_str(), pki().clientKeyPem.c_str(), junk.c_str(),
         eErrorCodeFault},
        {"key of another certificate", pki().caPem.c_str(), pki().clientPem.c_str(), otherKey.c_str(), nullptr,
         eErrorCodeFault},
        {"certificate without key", pki().caPem.c_str(), pki().clientPem.c_str(), nullptr, nullptr, eErrorCodeInvalid},
        {"key without certificate", pki().caPem.c_str(), nullptr, pki().clientKeyPem.c_str(), nullptr,
         eErrorCodeInvalid},
    };
    for (const Case& c : cases) {
        TCPClient tcp;
        EXPECT_EQ(tcp.initCert(c.ca, c.cert, c.key, nullptr, c.dh, true), c.result) << c.name;
    }
}

TEST_F(TCPClientTlsTest, FailedOpenKeepsTheContextSoARetryIsTlsAgain)
{
    ASSERT_EQ(initCert(pki().caPem, true), 0);
    {
        // The inner scope joins the first server's thread before the second server starts.
        TlsServer refusing(pki().selfSignedServer.get(), pki().serverKey.get(), pki().ca.get());
        refusing.serve(nullptr);
        EXPECT_EQ(client.open(kLoopback, refusing.port(), false), eErrorCodeFault);
    }
    TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
    server.serve(PingPong);
    // There is no second initCert in between: the retry works with the material loaded before the
    // failed open.
    EXPECT_EQ(client.open(kLoopback, server.port(), false), 0);
    client.close();
    server.join();
    EXPECT_TRUE(server.handshakeOk) << "the second open spoke TLS";
}

TEST_F(TCPClientTlsTest, SilentServerTimesTheTlsHandshakeOut)
{
    // A fresh structure, so the connect and idle limits are its defaults here, not the values from
    // SetUp.
    TCPClient::_Timeouts timeouts;
    timeouts.tlsHandshakeMs = 300;
    ASSERT_EQ(client.setTimeouts(timeouts), 0);
    ASSERT_EQ(initCert(pki().caPem, true), 0);
    // Declared before the server so that it is still alive when the server's destructor joins the
    // thread reading it.
    std::atomic<bool> done{false};
    TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
    // Holds the accepted connection before SSL_accept, so the client sees a working TCP connection
    // on which nobody answers its TLS hello.
    server.serve(nullptr, [&done](int) {
        while (!done)
            std::this_thread::sleep_for(10ms);
    });
    // An EXPECT on purpose of order: the test has to reach the next line, or the server thread
    // would loop and its destructor would wait for it.
    EXPECT_EQ(client.open(kLoopback, server.port(), false), eErrorCodeTimeout);
    done = true;
}

TEST_F(TCPClientTlsTest, HalfARecordDoesNotHoldTheReceiverOrClose)
{
    ASSERT_EQ(initCert(pki().caPem, true), 0);
    std::atomic<bool> done{false};
    TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
    // Writes to the raw descriptor, past the SSL object, because SSL_write builds complete
    // records. The length bytes 0x00 0x40 announce 64 bytes; 5 follow, so 59 stay outstanding.
    server.serve([&done](SSL*, int fd) {
        // The header of a 64-byte application-data record and 5 of its bytes, then nothing.
        const unsigned char half[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5};
        ::send(fd, half, sizeof half, MSG_NOSIGNAL);
        // Keeps the connection open, so the client is left waiting for the rest instead of seeing
        // a close.
        while (!done)
            std::this_thread::sleep_for(10ms);
    });
    ASSERT_EQ(client.open(kLoopback, server.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 16384, nullptr), 0);
    // Gives the fragment time to arrive and the receiver time to begin waiting on it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.send("still", 5, 1000), 5) << "a sender is not held by the waiting reader";
    client.close();  // returns although the record never completes
    done = true;
    server.join();
    // An incomplete record must not surface as data, and a close by the client itself must not be
    // reported as an error.
    EXPECT_TRUE(listener.received.empty());
    EXPECT_TRUE(listener.errors.empty());
}

TEST_F(TCPClientTlsTest, PeerThatStopsReadingNeverGetsATornRecordUnnoticed)
{
    ASSERT_EQ(initCert(pki().caPem, true), 0);
    std::atomic<bool> read{false};
    std::atomic<long long> serverGot{0};
    TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
    server.serve([&](SSL* ssl, int) {
        // Until told otherwise the server reads nothing, so the socket buffers fill up and the
        // client's send gets stuck.
        while (!read)
            std::this_thread::sleep_for(10ms);
        std::vector<char> buf(65536);
        int n;
        while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0)
            serverGot += n;
    });
    ASSERT_EQ(client.open(kLoopback, server.port(), false), 0);
    // The receiver has to be running before the send, as the lost connection is reported through
    // the listener.
    ASSERT_EQ(client.start(&listener, 16384, nullptr), 0);

    // 32 MiB is meant to exceed what the socket buffers on both sides take in, so the send cannot
    // finish within its 300 ms.
    const std::vector<char> big(32 * 1024 * 1024, 'b');
    const int sent = client.send(big.data(), static_cast<int>(big.size()), 300);
    // Where the buffers fill up is up to the system, so two outcomes are valid: a timeout with a
    // record partly written, or a count short of the total. A full count would mean the stall did
    // not happen.
    ASSERT_TRUE(sent == eErrorCodeTimeout || (sent > 0 && sent < static_cast<int>(big.size()))) << sent;
    if (sent == eErrorCodeTimeout) {
        // A record was half out: the connection is given up, and says so on the receiver thread.
        EXPECT_TRUE(listener.waitFor([&] { return !listener.errors.empty(); }));
        // Exactly one report is expected, not one for each failed attempt.
        EXPECT_EQ(listener.errorsSoFar(), std::vector<int>{eErrorCodeIO});
        EXPECT_EQ(client.send("x", 1, 100), eErrorCodeIO);
    }
    // Needed in both outcomes: the server thread loops until this is set, and the destructor joins
    // it.
    read = true;
    if (sent > 0) {
        // Whole records only: the count is exactly what the server can read.
        std::this_thread::sleep_for(500ms);
        client.close();
        server.join();
        // Compared after the join, when the server has stopped adding to its total.
        EXPECT_EQ(serverGot, sent);
    }
}

// The command channel's road: channel handshake with extension exchange, then TLS.
TEST_F(TCPClientTlsTest, HandshakeWithExtensionThenTls)
{
    // Fresh random values for each run. Client and test server share one process, so the settings
    // made here serve both ends and must be in place before open.
    unsigned char key[kHandshakeKeySize];
    unsigned char iv[kHandshakeIvBlockSize];
    RAND_bytes(key, sizeof key);
    RAND_bytes(iv, sizeof iv);
    ASSERT_EQ(SetHandshakeKey(key, sizeof key), 0);
    ASSERT_EQ(SetHandshakeIvBlock(iv, sizeof iv), 0);
    ASSERT_EQ(SetHandshakeChecksumSeed("throwaway-seed-18c"), 0);
    ASSERT_EQ(initCert(pki().caPem, true), 0);

    // Written by the server thread and read after the join, which orders the two accesses, so it
    // needs no atomic.
    unsigned char appType = 0;
    TlsServer server(pki().server.get(), pki().serverKey.get(), pki().ca.get());
    server.serve(PingPong, [&appType](int fd) {
        unsigned char record[kHandshakePacketSize];
        _HandshakePacket packet{};
        // A failed ASSERT here leaves the lambda alone; the server thread then goes on to
        // SSL_accept.
        ASSERT_TRUE(ReadExact(fd, record, sizeof record));
        DecryptHandshakePacket(record, &packet);
        EXPECT_EQ(packet.tag, COMMAND_PREFIX);
        // 0xC000 is 0x8000 and 0x4000 together; the reply below carries 0x8000 alone.
        EXPECT_EQ(packet.flags, 0xC000);
        _HandshakeResultPacket reply = {0, 0x8000, 0};
        // The checksum has to be stored before encryption, since the bytes sent are produced from
        // the finished structure.
        reply.checksum = CalculateHandshakeResultPacketCheckSum(&reply);
        unsigned char bytes[kHandshakeResultPacketSize];
        EncryptHandshakeResultPacket(&reply, bytes);
        ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
        unsigned char block[kHandshakeExtensionHeaderSize + 1];
        // Reads exactly the header and one data byte. Anything more would swallow the start of the
        // client's TLS hello, which SSL_accept must find in the socket.
        ASSERT_TRUE(ReadExact(fd, block, sizeof block));
        DecryptHandshakeExtensionData(block + kHandshakeExtensionHeaderSize, 1, &appType);
    });
    // One byte of extension data with the value 3; the server decrypts it into appType, checked at
    // the end.
    const char ext = 3;
    ASSERT_EQ(client.open(kLoopback, server.port(), COMMAND_PREFIX, 0, 0, false, &ext, 1), 0);
    RecordingListener got;
    ASSERT_EQ(client.start(&got, 16384, nullptr), 0);
    EXPECT_EQ(client.send("ping", 4, 2000), 4);
    EXPECT_TRUE(got.waitFor([&] { return got.received == "pong"; }));
    client.close();
    server.join();
    EXPECT_EQ(appType, 3);
    // Removes the key, IV and seed set above so that they do not carry over into later tests in
    // this process.
    ClearHandshakeConfig();
}

}  // namespace
}  // namespace TSL
