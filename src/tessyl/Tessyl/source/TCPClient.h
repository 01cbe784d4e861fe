// The connection under every channel: connect with a time-out, channel handshake, optional TLS, receiver thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace TSL {

class Socket;

// OpenSSL callbacks installed on the TLS context. PasswordCallback reads the pass phrase
// from userdata (a NUL-terminated text, or null for none); VerifyCallback passes the
// library's verdict on unchanged and logs a refusal.
int PasswordCallback(char* buf, int size, int rwflag, void* userdata);
int VerifyCallback(int preverifyOk, X509_STORE_CTX* storeContext);

// Calling order: construct, initCert (TLS only), open, start, any number of send, then
// close; or preStop from a listener callback and close from another thread.
//
// Threads:
// - open, start, stop, close, initCert and the setters run on the owner's thread; the
//   owner also keeps send from overlapping close (the command channel holds its send
//   lock around both; a data channel releases its packet handler, whose lock every send
//   runs under, before it closes the connection).
// - The receiver thread runs dataReceiverTask, calls every listener operation and is
//   the only caller of recv. preStop is the only stop allowed on it.
// - send may run on any thread. Over TLS mSendLock keeps whole sends apart; plain sends
//   take no lock, so their owner keeps them apart (every owner does: a data channel
//   sends only under its packet handler's lock, the command channel under its send
//   lock), and a packet that fits the socket's buffer goes out in one system call.
// - The one TLS connection is shared by the receiver's reads and the senders' writes:
//   mSslLock is held around every single TLS call and never across a wait.
//
// The socket stays non-blocking for the whole connection, and TLS is driven with poll
// up to each deadline, so a peer that stops reading or sends half a record can stall
// neither a sender beyond its time-out nor the receiver beyond its poll slice.
//
// The server certificate is verified against the configured CAs (and CRLs), with no
// host-name check: receivers are addressed by IP and their certificates need not name it.
class TCPClient {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // All unconsumed bytes, on the receiver thread. Store in *used how many were
        // consumed: 0 keeps them all for the next call, a negative code is fatal.
        virtual void onTCPClientDataReady(TCPClient* client, const char* data, int size, int* used) = 0;
        // No incoming bytes for the read idle time-out; repeats after each further one.
        virtual void onTCPClientReadTimeout(TCPClient* client) = 0;
        // Once, after the receiver loop has been told to stop because of code.
        virtual void onTCPClientError(TCPClient* client, int code) = 0;
    };

    static constexpr int kConnectTimeoutMs = 15000;
    static constexpr int kHandshakeTimeoutMs = 30000;
    static constexpr int kTlsHandshakeTimeoutMs = 15000;
    static constexpr int kReadIdleTimeoutMs = 10000;
    static constexpr int kPollSliceMs = 1000;  // longest wait of the receiver loop
    static constexpr int kVerifyDepth = 1;
    static constexpr unsigned int kInvalidId = 0xFFFFFFFF;
    static constexpr uint64_t kNoTimestamp = ~0ull;
    static const char* const kCipherList;

    // Every time-out in milliseconds, all above 0. New objects take the process-wide
    // defaults; tests shorten them.
    struct _Timeouts {
        int connectMs = kConnectTimeoutMs;            // TCP connect
        int handshakeMs = kHandshakeTimeoutMs;        // the whole channel handshake
        int tlsHandshakeMs = kTlsHandshakeTimeoutMs;  // the TLS client handshake
        int readIdleMs = kReadIdleTimeoutMs;          // quiet time before onTCPClientReadTimeout
    };
    static int SetDefaultTimeouts(const _Timeouts& timeouts);  // -998 for a value below 1
    static _Timeouts DefaultTimeouts();

    TCPClient();
    virtual ~TCPClient();

    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // Before open; -998 for a value below 1, -994 while open.
    int setTimeouts(const _Timeouts& timeouts);

    // Builds the TLS client context from PEM texts and replaces any previous one. caPem
    // holds CA certificates and CRLs; certPem and keyPem go together (both null or empty:
    // no client certificate); keyPassPhrase decrypts an encrypted key (null: none) and is
    // not kept; dhPem may be null. With verify, a server that fails verification fails
    // the TLS handshake (-985); without it the open still fails afterwards (-984).
    virtual int initCert(const char* caPem, const char* certPem, const char* keyPem, const char* keyPassPhrase,
                         const char* dhPem, bool verify);
    virtual void releaseCert();

    // Connects without a channel handshake (then TLS when a context exists).
    virtual int open(const char* host, unsigned short port, bool ipv6);
    // Connects, runs the channel handshake with tag, the two identifiers and the
    // extension data (ext null or extLen above 1,023: none announced), then TLS when a
    // context exists. A failure closes the connection but keeps the TLS context, so a
    // second try is TLS again.
    virtual int open(const char* host, unsigned short port, unsigned int tag, unsigned int id1, unsigned int id2,
                     bool ipv6, const char* ext, int extLen);
    // Stops the receiver and releases everything but the object (the TLS context too).
    virtual void close();

    // Starts the receiver thread. A null buffer makes an own one of size bytes; a given
    // buffer stays the caller's and must outlive stop(). The listener must stay valid
    // until stop() has returned.
    virtual int start(Listener* listener, int size, char* buffer);
    virtual void preStop();
    // Joins the receiver thread: never call it on that thread.
    virtual void stop();
    // Ends the connection from any thread: later sends fail with -988 and the receiver
    // thread reports -988 through onTCPClientError on its own thread. For a peer that can
    // no longer be kept in step (a torn packet, a cipher out of step).
    virtual void shutdown();

    // Bytes sent within timeoutMs (negative: no limit), possibly fewer than len when the
    // time ran out between writes; -992 when nothing went out in time; -991 when the peer
    // closed; -988 once the connection is broken; -985 on another failure. A TLS record
    // that is half out when the time runs out cannot be resumed: the connection is then
    // shut down as by shutdown() and -992 returned.
    virtual int send(const char* data, int len, int timeoutMs);
    // Receiver thread only. Time-out 0: what one read gives, -989 when nothing has
    // arrived (or only part of a TLS record). Otherwise, plain: len bytes within
    // timeoutMs; TLS: one read's bytes within timeoutMs. -991 at end of stream.
    virtual int recv(char* buf, int len, int timeoutMs);

    // What the handshake left: the reply's flags and the receiver's extension block.
    virtual uint16_t getResultPacketFlags();
    virtual uint16_t getHandshakeExtensionDataFlags();
    virtual uint64_t getHandshakeExtensionDataTimestamp();  // kNoTimestamp when none
    virtual uint16_t getHandshakeExtensionDataSize();
    virtual const unsigned char* getHandshakeExtensionData();  // null when none

    // The channel handshake on the freshly connected socket: 0, a negative code, or the
    // receiver's non-zero result.
    virtual int doHandshake(unsigned int tag, const char* ext, int extLen);

protected:
    virtual void dataReceiverTask();
    virtual SSL* createSSL();
    virtual void releaseSSL(SSL* ssl);
    virtual bool verifyPeer(SSL* ssl);

private:
    enum Transport : int { kTransportNone = 0, kTransportPlain = 1, kTransportTls = 2 };

    // An eventfd that wakes the receiver's poll, so stop() does not wait out a poll slice.
    class WakeEvent final {
    public:
        WakeEvent();
        ~WakeEvent();
        WakeEvent(const WakeEvent&) = delete;
        WakeEvent& operator=(const WakeEvent&) = delete;
        int fd() const { return mFd; }
        void signal();
        void clear();

    private:
        int mFd;
    };

    struct ContextFree {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };

    int connect(const char* host, unsigned short port, bool handshake, unsigned int tag, unsigned int id1,
                unsigned int id2, bool ipv6, const char* ext, int extLen);
    int openSocket(const char* host, unsigned short port, bool ipv6);
    int startTls();
    int receiveExtension(int64_t start);
    int sendExtension(int64_t start, const char* ext, int extLen);
    int handshakeTimeLeft(int64_t start) const;
    void closeConnection();

    int sendPlain(const char* data, int len, int timeoutMs);
    int sendTls(const char* data, int len, int timeoutMs);
    int recvTls(char* buf, int len, int timeoutMs);
    // Waits for events on the socket until start + timeoutMs (negative: no limit):
    // 0 ready, -992 time ran out, -991 the wait failed, -988 the connection broke, and,
    // when wakeable (the receiver loop's wait), -990 once stop() was called.
    int waitFor(short events, int64_t start, int timeoutMs, bool wakeable = false);
    bool tlsDataPending();
    void breakConnection(const char* reason);
    void receiverFailed(int code);

    Listener* mListener = nullptr;  // owner's thread sets it, receiver thread reads it
    unsigned int mId1 = kInvalidId;
    unsigned int mId2 = kInvalidId;
    std::unique_ptr<SSL_CTX, ContextFree> mContext;
    SSL* mSsl = nullptr;  // owned; each call under mSslLock
    std::unique_ptr<Socket> mSocket;
    std::atomic<int> mTransport{kTransportNone};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mBroken{false};
    std::atomic<bool> mTlsFailed{false};  // a fatal TLS error: no close_notify
    std::thread mThread;

    // Receive buffer, used by the receiver thread between start and stop.
    std::unique_ptr<char[]> mOwnBuffer;
    char* mBuffer = nullptr;
    int mCapacity = 0;
    int mOffset = 0;
    int mSize = 0;
    bool mReadWantsWrite = false;  // the last TLS read asked to write first
    WakeEvent mWake;               // signalled by stop(), cleared by start()

    uint16_t mResultFlags = 0;
    std::unique_ptr<unsigned char[]> mExtData;  // kMaxHandshakeExtensionDataSize bytes once received
    uint16_t mExtSize = 0;
    uint16_t mExtFlags = 0;
    uint64_t mExtTimestamp = kNoTimestamp;

    _Timeouts mTimeouts;
    std::mutex mSendLock;  // one whole TLS send at a time
    std::mutex mSslLock;   // one TLS call at a time
};

}  // namespace TSL
