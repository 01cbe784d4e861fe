// A scripted client for the receiver's tests: the client's side of the wire written from scratch over
// raw sockets, OpenSSL's TLS client and libsodium, sharing no code with the receiver under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <rapidjson/document.h>
#include <sodium.h>

namespace scripted {

using Bytes = std::vector<uint8_t>;

// ---- little helpers, on purpose not the receiver's ----

inline uint64_t NowMs() {
    using namespace std::chrono;
    // Wall-clock time, unlike the steady clock behind the time-outs, because this value goes out
    // as a timestamp.
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

inline uint64_t Random64() {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

// Sum of big-endian 16-bit words; an odd byte is the high half of a last word.
inline uint32_t WordsSum(const uint8_t* d, size_t n) {
    // Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402. The sum is left unfolded, so the sums of
    // separate pieces can be added together, provided each piece but the last has an even length.
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? uint32_t(d[i]) << 8 : d[i];
    return s;
}

// The carries above bit 15 are added back twice, because the first addition can carry again:
// 0x1FFFF becomes 0x10000, then 1, and the complement is 0xFFFE.
inline uint16_t Fold(uint32_t s) {
    uint64_t v = s;
    v = (v >> 16) + (v & 0xFFFF);
    v = (v >> 16) + (v & 0xFFFF);
    return uint16_t(~v & 0xFFFF);
}

// The seed is an unfolded sum that joins in before folding. A handshake record passes the sum of
// the shared seed text, a command packet that of its header, and a data packet 0.
inline uint16_t Checksum(const uint8_t* d, size_t n, uint32_t seed) { return Fold(WordsSum(d, n) + seed); }

// Writes the low n bytes of v, the least significant first, and drops the rest: 0xC000 with n = 2
// becomes 00 C0. n may be 8 at most.
inline void Le(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
// The inverse of Le(). It starts at the last byte, which is the most significant, so each step
// shifts by one byte.
inline uint64_t FromLe(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Three bytes become four characters, and a short last group is padded. The single byte "A" gives
// v = 0x410000, whose first two groups of six bits are both 16, hence "QQ==".
inline std::string B64(const uint8_t* d, size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(d[i]) << 16 | (i + 1 < n ? uint32_t(d[i + 1]) << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < n ? a[(v >> 6) & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
    }
    return out;
}
inline std::string B64(const std::string& s) { return B64(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Stops at '=' or at the first character outside the alphabet and returns what it has so far, so a
// result can be short or empty without an error being reported.
inline Bytes UnB64(const std::string& s) {
    Bytes out;
    uint32_t v = 0;
    int bits = 0;
    for (char c : s) {
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(a, c);
        if (c == '=' || !at) break;
        v = (v << 6) | uint32_t(at - a);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // v is not cleared in between: the cast keeps just the byte wanted, and older bits
            // move out at the top as further characters come in. Fewer than eight bits left at the
            // end are dropped.
            out.push_back(uint8_t(v >> bits));
        }
    }
    return out;
}

// CFB works like a stream cipher, so the output is as long as the input and records of 8 or 12
// bytes need no padding. Each call begins afresh at iv, so a caller must pass exactly the pieces
// the peer enciphered, one call for each.
inline void Aes(bool enc, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_cfb(), nullptr, key, iv, enc ? 1 : 0);
    int len = 0;
    EVP_CipherUpdate(c, out, &len, in, int(n));
    EVP_CIPHER_CTX_free(c);
}

// ---- one TCP connection ----

class Conn {
public:
    Conn() = default;
    ~Conn() { close(); }
    // The object owns its descriptor; a copy would close it a second time.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connect(uint16_t port) {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        // Sends small packets at once. Otherwise the kernel may hold one back until an earlier one
        // is acknowledged, which would distort the tests' short waits.
        int one = 1;
        ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    // Resetting mFd makes a second call, or the destructor after an explicit close, do nothing.
    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }
    int fd() const { return mFd; }
    bool send(const void* d, size_t n) {
        const auto* p = static_cast<const uint8_t*>(d);
        while (n) {
            // A call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return; without it SIGPIPE would end the test process.
            ssize_t k = ::send(mFd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }
    bool send(const Bytes& b) { return send(b.data(), b.size()); }
    // Exactly n bytes within timeoutMs; false on time-out or end of stream.
    bool recv(void* d, size_t n, int timeoutMs) {
        auto* p = static_cast<uint8_t*>(d);
        // The deadline is fixed once and the time left is worked out anew in each round, so a peer
        // that trickles bytes cannot stretch the wait. After a false return some bytes may already
        // have been taken from the socket.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (n) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd pf{mFd, POLLIN, 0};
            if (::poll(&pf, 1, left) <= 0) return false;
            ssize_t k = ::recv(mFd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }
    // True when the peer closed (or reset) within timeoutMs.
    bool closedByPeer(int timeoutMs) {
        // poll() also reports a closed socket as readable. Peeking then tells the cases apart
        // without consuming data: 0 for a close, -1 for a reset. Unread data gives false, even if
        // the peer has closed behind it.
        pollfd pf{mFd, POLLIN, 0};
        if (::poll(&pf, 1, timeoutMs) <= 0) return false;
        uint8_t b;
        return ::recv(mFd, &b, 1, MSG_PEEK) <= 0;
    }

private:
    int mFd = -1;
};

// ---- the channel handshake ----

struct Secrets {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 32> iv{};
    std::string seedText;
    // Left unfolded so that Checksum() can add it to the record's own sum; "AB" gives 0x4142.
    uint32_t seed() const { return WordsSum(reinterpret_cast<const uint8_t*>(seedText.data()), seedText.size()); }
};

// The tag fills the first field of a handshake record and says what the connection is for. Only
// kCommand takes Handshake() on to the exchange of extension blocks.
constexpr uint32_t kCommand = 0x434F4E44, kData = 0x44415441, kVideo = 0x5649454F, kAudio = 0x4155494F,
                   kHid = 0x48494420, kMedia = 0x4D454941;

// Filled in as the exchange proceeds, so an early return leaves the later fields at their
// defaults. result starts at -1, so a missing reply cannot pass for success.
struct HandshakeResult {
    bool io = false;  // the 8-byte reply arrived
    int32_t result = -1;
    uint16_t flags = 0;
    bool checksumOk = false;
    bool gotExtension = false;
    uint16_t extensionSize = 0;
    Bytes extension;
};

// Sends the record; reads the reply and, on a command channel whose reply has bit 15, the receiver's
// extension block (bit 14) and then sends ours (when our flags have bit 14).
inline HandshakeResult Handshake(Conn& c, const Secrets& s, uint32_t tag, uint32_t id1, uint32_t id2, uint16_t flags,
                                 const Bytes& ourExtension = {}, int timeoutMs = 3000) {
    // The record holds the tag at 0, the two ids at 4 and 8, the flags at 12 and the checksum at
    // 14, all little-endian. The checksum covers the first 14 bytes plus the seed, so it comes out
    // right only between two sides with the same seed text.
    uint8_t r[16];
    Le(r, tag, 4);
    Le(r + 4, id1, 4);
    Le(r + 8, id2, 4);
    Le(r + 12, flags, 2);
    Le(r + 14, Checksum(r, 14, s.seed()), 2);
    uint8_t wire[16];
    Aes(true, s.key.data(), s.iv.data(), r, 16, wire);
    HandshakeResult out;
    if (!c.send(wire, 16)) return out;
    uint8_t reply[8], plain[8];
    if (!c.recv(reply, 8, timeoutMs)) return out;
    out.io = true;
    Aes(false, s.key.data(), s.iv.data(), reply, 8, plain);
    // The cast brings back the sign of an error code: the bytes FF FF FF FF become -1.
    out.result = int32_t(FromLe(plain, 4));
    out.flags = uint16_t(FromLe(plain + 4, 2));
    out.checksumOk = Checksum(plain, 6, s.seed()) == FromLe(plain + 6, 2);
    // All four conditions are needed before an extension block may be expected. Going on without
    // them would mean waiting for bytes that do not come, until the time-out.
    if (tag != kCommand || !(out.flags & 0x8000) || !out.checksumOk || out.result != 0) return out;
    if (out.flags & 0x4000) {
        uint8_t h[12], hp[12];
        if (!c.recv(h, 12, timeoutMs)) return out;
        // The header is deciphered by itself because the body was enciphered in a separate run
        // from the start of iv.
        Aes(false, s.key.data(), s.iv.data(), h, 12, hp);
        out.gotExtension = true;
        out.extensionSize = uint16_t(FromLe(hp + 10, 2));
        // A larger size ends the exchange here: extensionSize keeps the number, extension stays
        // empty, and our own block is not sent.
        if (out.extensionSize > 1024) return out;
        out.extension.resize(out.extensionSize);
        if (out.extensionSize) {
            Bytes w(out.extensionSize);
            if (!c.recv(w.data(), w.size(), timeoutMs)) return out;
            Aes(false, s.key.data(), s.iv.data(), w.data(), w.size(), out.extension.data());
        }
    }
    // Bit 14 in our flags announces a block, so it goes out even when it is empty, as a 12-byte
    // header with size 0. Header and body are enciphered separately and sent in one piece.
    if (flags & 0x4000) {
        Bytes msg(12 + ourExtension.size());
        uint8_t h[12];
        Le(h, 0, 2);
        Le(h + 2, NowMs(), 8);
        Le(h + 10, ourExtension.size(), 2);
        Aes(true, s.key.data(), s.iv.data(), h, 12, msg.data());
        if (!ourExtension.empty())
            Aes(true, s.key.data(), s.iv.data(), ourExtension.data(), ourExtension.size(), msg.data() + 12);
        c.send(msg);
    }
    return out;
}

// ---- TLS client ----

class Tls {
public:
    // Frees only the OpenSSL objects. SSL_set_fd() does not hand over the socket, which stays with
    // Conn.
    ~Tls() {
        if (mSsl) SSL_free(mSsl);
        if (mCtx) SSL_CTX_free(mCtx);
    }
    // Verifies the receiver to depth 1 against caPem and presents the client certificate.
    bool connect(int fd, const std::string& caPem, const std::string& certPem, const std::string& keyPem,
                 std::string& error, const char* tls12Ciphers = nullptr) {
        mCtx = SSL_CTX_new(TLS_client_method());
        // SSL_CTX_set_cipher_list() governs TLS 1.2 and below. The version is capped because the
        // list would have no effect once TLS 1.3 was negotiated.
        if (tls12Ciphers) {
            SSL_CTX_set_max_proto_version(mCtx, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(mCtx, tls12Ciphers);
        }
        SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(mCtx, 1);
        X509_STORE* store = SSL_CTX_get_cert_store(mCtx);
        BIO* b = BIO_new_mem_buf(caPem.data(), int(caPem.size()));
        // Reads each PEM block in the text, so several CA certificates may be joined in one
        // string. The store takes its own reference to each, which is why the whole list can be
        // freed afterwards. If parsing fails the list is null, the store stays empty and
        // verification fails.
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i)
            if (X509* x = sk_X509_INFO_value(infos, i)->x509) X509_STORE_add_cert(store, x);
        if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
        // With an empty certPem the client presents no certificate, and keyPem is then not read.
        if (!certPem.empty()) {
            BIO* cb = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            BIO_free(cb);
            BIO* kb = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            BIO_free(kb);
            SSL_CTX_use_certificate(mCtx, cert);
            SSL_CTX_use_PrivateKey(mCtx, key);
            // The context holds its own references to the certificate and the key, so the local
            // ones are released here.
            X509_free(cert);
            EVP_PKEY_free(key);
        }
        mSsl = SSL_new(mCtx);
        SSL_set_fd(mSsl, fd);
        if (SSL_connect(mSsl) != 1) {
            // Kept on failure as well, so verifyResult() can tell a rejected certificate from
            // other causes.
            mVerify = SSL_get_verify_result(mSsl);
            char buf[256];
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            error = buf;
            return false;
        }
        mVerify = SSL_get_verify_result(mSsl);
        return mVerify == X509_V_OK;
    }
    long verifyResult() const { return mVerify; }
    std::string description() const { return std::string(SSL_get_version(mSsl)) + " " + SSL_get_cipher_name(mSsl); }
    // Partial writes are off by default, so on a blocking socket SSL_write() returns success only
    // after the whole buffer has gone out.
    bool write(const void* d, size_t n) { return SSL_write(mSsl, d, int(n)) == int(n); }
    // Bytes read, 0 on time-out, -1 when the connection ended.
    int read(void* d, size_t n, int timeoutMs, int fd) {
        // OpenSSL may already hold deciphered bytes while the socket itself is empty. Polling then
        // could time out although data is there, so the socket is asked only when nothing is
        // pending.
        if (SSL_pending(mSsl) == 0) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, timeoutMs) <= 0) return 0;
        }
        int k = SSL_read(mSsl, d, int(n));
        return k > 0 ? k : -1;
    }

private:
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;
    long mVerify = -1;
};

// ---- a whole command connection ----

class Command {
public:
    // conn is declared before tls, so on destruction the TLS object goes first, while its
    // descriptor is still open.
    Conn conn;
    Tls tls;
    HandshakeResult handshake;

    // Runs three stages on one socket: the TCP connection, the enciphered handshake, then TLS. The
    // flags 0xC000 set bits 15 and 14, the latter announcing our extension block. An appType of 0
    // leaves that block empty.
    bool open(uint16_t port, const Secrets& s, const std::string& caPem, const std::string& certPem,
              const std::string& keyPem, uint8_t appType = 3) {
        if (!conn.connect(port)) return false;
        Bytes ext;
        if (appType) ext.push_back(appType);
        handshake = Handshake(conn, s, kCommand, 0, 0, 0xC000, ext);
        if (!handshake.io || handshake.result != 0 || !handshake.checksumOk) return false;
        std::string err;
        return tls.connect(conn.fd(), caPem, certPem, keyPem, err);
    }

    // The short-header packet of a text.
    static Bytes Frame(const std::string& text) {
        // Two bytes of length, two of checksum, then the text, all big-endian, unlike the
        // handshake. The length has 14 bits, so 16383 bytes fit, and a text of 300 bytes starts
        // with 01 2C. The mask keeps the two top bits clear, since 0x40 marks the long header.
        Bytes p(4 + text.size());
        p[0] = uint8_t((text.size() >> 8) & 0x3F);
        p[1] = uint8_t(text.size());
        // The two length bytes enter as the seed, so a damaged length shows up in the checksum
        // too.
        uint16_t c = Checksum(reinterpret_cast<const uint8_t*>(text.data()), text.size(), WordsSum(p.data(), 2));
        p[2] = uint8_t(c >> 8);
        p[3] = uint8_t(c);
        if (!text.empty()) std::memcpy(p.data() + 4, text.data(), text.size());
        return p;
    }
    bool send(const std::string& text) {
        Bytes p = Frame(text);
        return tls.write(p.data(), p.size());
    }
    // Goes around Frame(), so a test can send a packet that is malformed or cut into pieces.
    bool sendBytes(const Bytes& b) { return tls.write(b.data(), b.size()); }

    // The next text from the receiver, or nothing within timeoutMs. Checks every header.
    std::optional<std::string> next(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is looked at before the clock, since one TLS read may bring several
            // packets or only part of one. A complete packet is therefore returned even with a
            // time-out of 0, and surplus bytes wait for the next call.
            if (mBuf.size() >= 4) {
                size_t h = (mBuf[0] & 0x40) ? 8 : 4;
                size_t len = ((mBuf[0] & 0x3F) << 8) | mBuf[1];
                size_t bin = h == 8 ? (size_t(mBuf[3]) << 16 | size_t(mBuf[4]) << 8 | mBuf[5]) : 0;
                if (mBuf.size() >= h && mBuf.size() >= h + len + bin) {
                    // The checksum takes the last two bytes of either header, at offset 2 in the
                    // short form and 6 in the long one. It covers the header bytes before it and
                    // the text, but not the binary part.
                    uint16_t carried = uint16_t(mBuf[h - 2] << 8 | mBuf[h - 1]);
                    // A mismatch is only recorded. The text is still returned, so a test can look
                    // at both.
                    checksumOk = carried == Checksum(mBuf.data() + h, len, WordsSum(mBuf.data(), h - 2));
                    std::string text(mBuf.begin() + long(h), mBuf.begin() + long(h + len));
                    lastBinary.assign(mBuf.begin() + long(h + len), mBuf.begin() + long(h + len + bin));
                    mBuf.erase(mBuf.begin(), mBuf.begin() + long(h + len + bin));
                    return text;
                }
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return std::nullopt;
            uint8_t b[4096];
            int k = tls.read(b, sizeof b, left, conn.fd());
            if (k < 0) {
                // Tells the end of the connection from a time-out, as both return nothing.
                ended = true;
                return std::nullopt;
            }
            mBuf.insert(mBuf.end(), b, b + k);
        }
    }
    // The next message of a method (others are kept in `seen`).
    std::optional<rapidjson::Document> waitFor(const std::string& method, int timeoutMs) {
        // The limit covers the whole search and not each message. Once it has run out, next(0)
        // still hands over packets that are already buffered.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            auto t = next(left > 0 ? left : 0);
            if (!t) return std::nullopt;
            // The matching message is stored as well, which LogIn() relies on when it takes the
            // answer's text from the back of the list.
            seen.push_back(*t);
            rapidjson::Document d;
            d.Parse(t->c_str());
            if (d.IsObject() && d.HasMember("METHOD") && d["METHOD"].IsString() && method == d["METHOD"].GetString())
                return d;
        }
    }
    // The response with that ID.
    std::optional<rapidjson::Document> waitForResponse(int id, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            auto t = next(left > 0 ? left : 0);
            if (!t) return std::nullopt;
            seen.push_back(*t);
            rapidjson::Document d;
            d.Parse(t->c_str());
            // The absence of METHOD marks an answer. A message from the receiver that has a METHOD
            // is passed over even if it carries the same ID.
            if (d.IsObject() && !d.HasMember("METHOD") && d.HasMember("ID") && d["ID"].IsInt() && d["ID"].GetInt() == id)
                return d;
        }
    }

    std::vector<std::string> seen;
    Bytes lastBinary;
    // Belongs to the packet next() returned last, so a later good packet hides an earlier
    // mismatch.
    bool checksumOk = true;
    bool ended = false;

private:
    Bytes mBuf;
};

// ---- the session layer as a client performs it ----

struct ClientCapsImage {
    // The same image has to go into CapabilitiesText() and Digest(). The receiver can only compute
    // with what it was sent, so a field changed between the two makes the log-in fail.
    uint64_t features = 0;
    uint32_t flags = 0;
    int32_t osType = 3;
    // 34144256 in decimal, the VERSION written out in ClientInformationsText().
    uint32_t version = 0x02090000;
    uint64_t nonce = 0;
    uint64_t timestamp = 0;
};

// serverCaps and pin are byte images that Digest() copies as they are. The PIN nonce and timestamp
// are held a second time as numbers because they also form half of the HMAC key.
struct Heard {
    uint8_t serverCaps[40] = {};
    uint8_t pin[24] = {};
    uint64_t pinNonce = 0, pinTimestamp = 0;
    uint64_t features = 0;
};

inline std::string ClientInformationsText() {
    return "{\"METHOD\":\"UpdateClientInformations\",\"PARAMS\":{\"APP_NAME\":\"" + B64("VupClient") +
           "\",\"APP_VERSION\":\"1.0.0.64\",\"MODEL\":\"*\",\"VENDOR\":\"Kestrafin\",\"OS_TYPE\":3,"
           "\"VERSION\":34144256,\"APP_TYPE\":3}}";
}

inline std::string CapabilitiesText(const ClientCapsImage& c) {
    char b[512];
    std::snprintf(b, sizeof b,
                  "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":%llu,\"FLAGS\":%u,\"OS_TYPE\":%d,"
                  "\"VERSION\":%u,\"NONCE\":%llu,\"TIMESTAMP\":%llu}}",
                  (unsigned long long)c.features, c.flags, c.osType, c.version, (unsigned long long)c.nonce,
                  (unsigned long long)c.timestamp);
    return b;
}

// Reads the receiver's three announcements into the byte images the digest needs.
inline bool ReadAnnouncements(Command& cmd, Heard& h, int timeoutMs = 3000) {
    // Each of the three waits has its own time-out, so the call can take up to three times
    // timeoutMs. The document must stay alive while p is used, as p refers into it.
    auto caps = cmd.waitFor("SetCapabilities", timeoutMs);
    if (!caps) return false;
    const auto& p = (*caps)["PARAMS"];
    h.features = p["FEATURES"].GetUint64();
    // Fixed little-endian layout: FEATURES 8 bytes, FLAGS, VERSION, WIDTH and HEIGHT 4 each, NONCE
    // and TIMESTAMP 8 each, 40 in all.
    Le(h.serverCaps, p["FEATURES"].GetUint64(), 8);
    Le(h.serverCaps + 8, p["FLAGS"].GetUint(), 4);
    Le(h.serverCaps + 12, p["VERSION"].GetUint(), 4);
    Le(h.serverCaps + 16, p["WIDTH"].GetUint(), 4);
    Le(h.serverCaps + 20, p["HEIGHT"].GetUint(), 4);
    Le(h.serverCaps + 24, p["NONCE"].GetUint64(), 8);
    Le(h.serverCaps + 32, p["TIMESTAMP"].GetUint64(), 8);
    // Its content plays no part in the digest. The wait only makes sure that the message came
    // between the other two.
    if (!cmd.waitFor("UpdateServerInformations", timeoutMs)) return false;
    auto pin = cmd.waitFor("SetPinCodeConfig", timeoutMs);
    if (!pin) return false;
    const auto& q = (*pin)["PARAMS"];
    Le(h.pin, uint32_t(q["PIN_CODE_TYPE"].GetInt()), 4);
    Le(h.pin + 4, uint32_t(q["PIN_CODE_LEN"].GetInt()), 4);
    h.pinNonce = q["NONCE"].GetUint64();
    h.pinTimestamp = q["TIMESTAMP"].GetUint64();
    Le(h.pin + 8, h.pinNonce, 8);
    Le(h.pin + 16, h.pinTimestamp, 8);
    return true;
}

inline void Digest(const ClientCapsImage& c, const Heard& h, const std::string& user, const Bytes& token,
                   uint64_t nonce, uint64_t timestamp, uint8_t out[32]) {
    // The client's capabilities take bytes 0 to 35, the receiver's 36 to 75, the PIN configuration
    // 76 to 99, and 287 bytes remain for the user name and token. The whole block is hashed
    // whatever their length, so the unused rest must be zero.
    uint8_t block[387] = {};
    Le(block, c.features, 8);
    Le(block + 8, c.flags, 4);
    Le(block + 12, uint32_t(c.osType), 4);
    Le(block + 16, c.version, 4);
    Le(block + 20, c.nonce, 8);
    Le(block + 28, c.timestamp, 8);
    std::memcpy(block + 36, h.serverCaps, 40);
    std::memcpy(block + 76, h.pin, 24);
    std::memcpy(block + 100, user.data(), user.size());
    // The token follows the name without a separator: after "alice" it begins at byte 105.
    if (!token.empty()) std::memcpy(block + 100 + user.size(), token.data(), token.size());
    uint8_t key[32];
    // The first half of the key comes from the PIN configuration, the second from this log-in
    // attempt, so a digest fits one configuration and one attempt.
    Le(key, h.pinNonce, 8);
    Le(key + 8, h.pinTimestamp, 8);
    Le(key + 16, nonce, 8);
    Le(key + 24, timestamp, 8);
    unsigned int len = 32;
    HMAC(EVP_sha256(), key, 32, block, sizeof block, out, &len);
}

// The message holds the same four numbers as the key, in reverse order. Both ends must keep
// exactly this order, or their keys differ although the values agree.
inline void SessionKeyOf(uint64_t rNonce, uint64_t rTs, uint64_t cNonce, uint64_t cTs, uint8_t out[32]) {
    uint8_t key[32], msg[32];
    Le(key, rNonce, 8);
    Le(key + 8, rTs, 8);
    Le(key + 16, cNonce, 8);
    Le(key + 24, cTs, 8);
    Le(msg, cTs, 8);
    Le(msg + 8, cNonce, 8);
    Le(msg + 16, rTs, 8);
    Le(msg + 24, rNonce, 8);
    unsigned int len = 32;
    HMAC(EVP_sha256(), key, 32, msg, 32, out, &len);
}

// Look at answered first: result is 0 by default, the same as success, when no usable answer came.
// The id and the receiver's nonces are filled in only when result is not negative.
struct LoginResult {
    bool answered = false;
    int32_t result = 0;
    uint32_t clientId = 0;
    uint64_t receiverNonce = 0, receiverTimestamp = 0, receiverHidNonce = 0, receiverMediaNonce = 0;
    uint64_t hidNonce = 0, mediaNonce = 0;  // ours
    uint8_t sessionKey[32] = {};
    std::string responseText;
};

// Expects the announcements to have been read into heard. A time-out, a closed connection and an
// answer with ERROR in place of RESULT all come back with answered false.
inline LoginResult LogIn(Command& cmd, const ClientCapsImage& caps, const Heard& heard, const std::string& user,
                         const Bytes& token, int id = 1, bool spoilDigest = false) {
    LoginResult r;
    const uint64_t nonce = Random64(), ts = NowMs();
    r.hidNonce = Random64();
    r.mediaNonce = Random64();
    uint8_t digest[32];
    Digest(caps, heard, user, token, nonce, ts, digest);
    // One flipped bit leaves the length and the Base64 form intact, so only the comparison of
    // digests can fail.
    if (spoilDigest) digest[0] ^= 1;
    char b[1024];
    std::snprintf(b, sizeof b,
                  "{\"METHOD\":\"LogIn\",\"ID\":%d,\"PARAMS\":{\"USERNAME\":\"%s\",\"PIN_CODE\":\"%s\",\"NONCE\":%llu,"
                  "\"TIMESTAMP\":%llu,\"HID_NONCE\":%llu,\"MEDIA_NONCE\":%llu}}",
                  id, B64(user).c_str(), B64(digest, 32).c_str(), (unsigned long long)nonce, (unsigned long long)ts,
                  (unsigned long long)r.hidNonce, (unsigned long long)r.mediaNonce);
    cmd.send(b);
    auto resp = cmd.waitForResponse(id, 3000);
    if (!resp || !(*resp).HasMember("RESULT")) return r;
    r.answered = true;
    const auto& res = (*resp)["RESULT"];
    r.result = res["RESULT"].GetInt();
    r.responseText = cmd.seen.back();
    // A refusal carries no CLIENT_ID, and reading the missing key would trip a RapidJSON
    // assertion.
    if (r.result < 0) return r;
    r.clientId = res["CLIENT_ID"].GetUint();
    r.receiverNonce = res["NONCE"].GetUint64();
    r.receiverTimestamp = res["TIMESTAMP"].GetUint64();
    r.receiverHidNonce = res["HID_NONCE"].GetUint64();
    r.receiverMediaNonce = res["MEDIA_NONCE"].GetUint64();
    // Uses the nonce and timestamp sent in this request; the receiver's pair comes from its
    // answer.
    SessionKeyOf(r.receiverNonce, r.receiverTimestamp, nonce, ts, r.sessionKey);
    return r;
}

// ---- a data connection ----

// ChaCha20 in its original 64-bit-nonce form (libsodium), one nonce value per non-empty call.
class Cipher {
public:
    Cipher() = default;
    // nonce is only the starting value and goes up with use. With plain set, which is also the
    // state of a default-constructed object, the data passes through unchanged while the calls are
    // still counted.
    Cipher(const uint8_t key[32], uint64_t nonce, bool plain = false) : mCounter(nonce), mPlain(plain) {
        std::memcpy(mKey, key, 32);
    }
    void apply(uint8_t* d, size_t n) {
        if (n == 0) return;
        if (!mPlain) {
            uint8_t nonce[8];
            Le(nonce, mCounter, 8);
            // Works in place, and since it is an XOR the same call enciphers and deciphers. The
            // block counter starts at 0 each time because each call has its own nonce.
            crypto_stream_chacha20_xor_ic(d, d, n, nonce, 0, mKey);
        }
        // Both ends must count alike, or all that follows is garbled. If a header takes value N,
        // its payload takes N + 1 and the next header N + 2; an empty payload uses none, so the
        // next header then takes N + 1.
        ++mCounter;
    }

private:
    uint8_t mKey[32] = {};
    uint64_t mCounter = 0;
    bool mPlain = true;
};

// If checksumOk is false, the other header fields are whatever was deciphered, and neither the
// serial nor the payload has been read.
struct Packet {
    uint8_t type = 0, flags = 0;
    uint64_t timestamp = 0;
    bool checksumOk = false;
    bool hasSerial = false;
    uint32_t serial = 0;
    Bytes payload;
};

class Data {
public:
    Conn conn;
    HandshakeResult handshake;
    // Both let data through unchanged until a keyed Cipher is assigned to them.
    Cipher out, in;  // out: enciphers what we send (the receiver's nonce); in: deciphers (ours)

    // Flags of 0 mean that no extension block is offered, and no TLS follows: after the handshake
    // the packets go over the bare socket, protected by the two ciphers.
    bool open(uint16_t port, const Secrets& s, uint32_t tag, uint32_t id1, uint32_t id2) {
        if (!conn.connect(port)) return false;
        handshake = Handshake(conn, s, tag, id1, id2, 0);
        return handshake.io && handshake.checksumOk && handshake.result == 0;
    }
    bool send(uint8_t type, uint8_t flags, uint64_t ts, const Bytes& payload, bool serialBlock = false,
              uint32_t serial = 0, bool spoil = false) {
        Bytes w(16);
        w[0] = type;
        w[1] = flags;
        Le(&w[2], ts, 8);
        Le(&w[10], payload.size(), 4);
        // Computed before the header is enciphered, so the receiver can check it only after
        // deciphering. The seed is 0 here, unlike in the handshake.
        uint16_t c = Checksum(w.data(), 14, 0);
        if (spoil) c ^= 1;
        Le(&w[14], c, 2);
        out.apply(w.data(), 16);
        // The 16-byte serial block goes between header and payload. It is added after the header
        // has been enciphered, so it travels in the clear, uses no nonce and is not counted in the
        // length field.
        if (serialBlock) {
            w.resize(32, 0);
            Le(&w[16], serial, 4);
        }
        // Enciphering works in place, so the caller's payload is copied first. It must follow the
        // header's apply() call, as the order decides which nonce each part gets.
        Bytes body = payload;
        out.apply(body.data(), body.size());
        w.insert(w.end(), body.begin(), body.end());
        return conn.send(w);
    }
    std::optional<Packet> next(int timeoutMs) {
        uint8_t h[16];
        if (!conn.recv(h, 16, timeoutMs)) return std::nullopt;
        in.apply(h, 16);
        Packet p;
        p.type = h[0];
        p.flags = h[1];
        p.timestamp = FromLe(h + 2, 8);
        uint32_t len = uint32_t(FromLe(h + 10, 4));
        p.checksumOk = Checksum(h, 14, 0) == FromLe(h + 14, 2);
        // After a bad checksum the length means nothing, and one above 16777216 is not followed
        // either. The packet is still returned for the test to inspect, but its remaining bytes
        // stay on the socket, so later calls would no longer start at a header.
        if (!p.checksumOk || len > (1u << 24)) return p;
        // The block is read before the payload because the length does not include it, and it is
        // not deciphered, which matches what send() does.
        if (p.type == 0 && (p.flags & 2)) {
            uint8_t block[16];
            if (!conn.recv(block, 16, timeoutMs)) return std::nullopt;
            p.hasSerial = true;
            p.serial = uint32_t(FromLe(block, 4));
        }
        p.payload.resize(len);
        if (len && !conn.recv(p.payload.data(), len, timeoutMs)) return std::nullopt;
        // Does nothing for an empty payload, so the nonce count stays level with a sender that
        // skips empty pieces too.
        in.apply(p.payload.data(), p.payload.size());
        return p;
    }
};

}  // namespace scripted
