// SHA-256 signature checks of a buffer or a file against the public key of a PEM X.509 certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace TSL {

// One object serves one thread at a time; it holds no lock. OpenSSL's error queue is
// per thread, so showError reports the calling thread's oldest error.
class SignatureVerifer {
public:
    SignatureVerifer() = default;
    virtual ~SignatureVerifer() = default;

    SignatureVerifer(const SignatureVerifer&) = delete;
    SignatureVerifer& operator=(const SignatureVerifer&) = delete;

    // Reads the first certificate of len bytes of PEM text and takes its public key.
    // -998 for a null text or len < 1, -994 when a certificate is held already (it
    // stays), -993 when no certificate or key can be read (nothing is kept).
    virtual int init(const char* pem, int len);
    virtual void release();
    // 0 when sig is a valid SHA-256 signature (the key type's default scheme: PKCS #1
    // v1.5 for RSA, ECDSA for EC keys) over the file's whole contents. -998 for bad
    // arguments or a malformed signature, -997 before init, -984 when the file cannot be
    // opened, -988 when reading it fails, -985 when the signature does not match.
    virtual int verify(const char* path, const unsigned char* sig, int sigLen);
    // The same over len bytes of data.
    virtual int verify(const unsigned char* data, int len, const unsigned char* sig, int sigLen);
    // Prints the oldest queued OpenSSL error of this thread as "[E] SIGNATURE VERIFER: ..."
    // on standard error.
    virtual void showError();

private:
    struct X509Free {
        void operator()(X509* p) const { X509_free(p); }
    };
    struct KeyFree {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    struct BioFree {
        void operator()(BIO* p) const { BIO_free_all(p); }
    };
    using Bio = std::unique_ptr<BIO, BioFree>;

    // A new message-digest filter whose context has a SHA-256 verification under the
    // public key started; null with the code in *code after showError.
    Bio startVerification(int* code);
    // Ends the verification in the filter's context: 0, -985 or -998 as verify says.
    int finish(BIO* md, const unsigned char* sig, int sigLen);

    std::unique_ptr<X509, X509Free> mCertificate;
    std::unique_ptr<EVP_PKEY, KeyFree> mPublicKey;
};

// Sets the process-wide verification certificate of VerifySignature: len bytes of PEM
// text, copied and checked at once. -998 for a null text or len < 1, -993 when the text
// holds no usable certificate (the previous one stays). Any thread.
int SetVerificationCertificate(const char* pem, int len);
// Forgets it; VerifySignature then accepts nothing.
void ClearVerificationCertificate();

// 1 when sig is a valid signature over the data under the verification certificate,
// 0 otherwise (bad arguments, no or unusable certificate, wrong signature). Any thread.
int VerifySignature(const unsigned char* data, int len, const unsigned char* sig, int sigLen);

}  // namespace TSL
