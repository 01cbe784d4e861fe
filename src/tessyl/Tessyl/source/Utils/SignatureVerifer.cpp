// SHA-256 signature checks over OpenSSL's digest-verification interface, and the library's one-call check.
#include "Utils/SignatureVerifer.h"

#include "TSLCommon.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace TSL {
namespace {

// Files are read and fed to the verification in pieces of this size.
constexpr int kReadChunk = 8192;
// showError renders into a buffer of this size.
constexpr size_t kErrorTextSize = 4095;

}  // namespace

int SignatureVerifer::init(const char* pem, int len)
{
    if (pem == nullptr || len < 1)
        return eErrorCodeInvalid;
    if (mCertificate)
        return eErrorCodeBusy;
    ERR_clear_error();
    Bio source(BIO_new_mem_buf(pem, len));
    if (source)
        mCertificate.reset(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
    if (mCertificate)
        mPublicKey.reset(X509_get_pubkey(mCertificate.get()));
    if (!mPublicKey) {
        showError();
        release();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

void SignatureVerifer::release()
{
    mPublicKey.reset();
    mCertificate.reset();
}

SignatureVerifer::Bio SignatureVerifer::startVerification(int* code)
{
    Bio md(BIO_new(BIO_f_md()));
    if (!md) {
        showError();
        *code = eErrorCodeNoMem;
        return nullptr;
    }
    // The context belongs to the filter and goes with it.
    EVP_MD_CTX* ctx = nullptr;
    if (BIO_get_md_ctx(md.get(), &ctx) <= 0 || ctx == nullptr) {
        showError();
        *code = eErrorCodeNotExist;
        return nullptr;
    }
    if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, mPublicKey.get()) != 1) {
        showError();
        *code = eErrorCodeFault;
        return nullptr;
    }
    *code = eErrorCodeSuccess;
    return md;
}

int SignatureVerifer::finish(BIO* md, const unsigned char* sig, int sigLen)
{
    EVP_MD_CTX* ctx = nullptr;
    if (BIO_get_md_ctx(md, &ctx) <= 0 || ctx == nullptr) {
        showError();
        return eErrorCodeNotExist;
    }
    const int result = EVP_DigestVerifyFinal(ctx, sig, static_cast<size_t>(sigLen));
    if (result > 0)
        return eErrorCodeSuccess;
    showError();
    // 0: a well-formed signature that does not match; negative: the check itself failed,
    // for example on a signature of the wrong form.
    return result == 0 ? eErrorCodeFault : eErrorCodeInvalid;
}

int SignatureVerifer::verify(const unsigned char* data, int len, const unsigned char* sig, int sigLen)
{
    if (data == nullptr || len < 1 || sig == nullptr || sigLen < 1)
        return eErrorCodeInvalid;
    if (!mPublicKey)
        return eErrorCodeNotInitialized;
    ERR_clear_error();
    int code = eErrorCodeSuccess;
    Bio md = startVerification(&code);
    if (!md)
        return code;
    EVP_MD_CTX* ctx = nullptr;
    BIO_get_md_ctx(md.get(), &ctx);
    if (EVP_DigestVerifyUpdate(ctx, data, static_cast<size_t>(len)) != 1) {
        showError();
        return eErrorCodeFault;
    }
    return finish(md.get(), sig, sigLen);
}

int SignatureVerifer::verify(const char* path, const unsigned char* sig, int sigLen)
{
    if (path == nullptr || path[0] == '\0' || sig == nullptr || sigLen < 1)
        return eErrorCodeInvalid;
    if (!mPublicKey)
        return eErrorCodeNotInitialized;
    ERR_clear_error();
    int code = eErrorCodeSuccess;
    Bio md = startVerification(&code);
    if (!md)
        return code;
    Bio file(BIO_new(BIO_s_file()));
    if (!file) {
        showError();
        return eErrorCodeNoMem;
    }
    if (BIO_read_filename(file.get(), path) <= 0) {
        showError();
        return eErrorCodeAccess;
    }
    // From here the filter owns the file source: freeing the chain frees both.
    BIO* chain = BIO_push(md.get(), file.release());

    unsigned char buffer[kReadChunk];
    for (;;) {
        const int n = BIO_read(chain, buffer, kReadChunk);
        if (n == 0)
            break;
        if (n < 0) {
            showError();
            return eErrorCodeIO;
        }
    }
    return finish(chain, sig, sigLen);
}

void SignatureVerifer::showError()
{
    char text[kErrorTextSize] = "no OpenSSL error queued";
    // An ECDSA mismatch, for one, queues nothing.
    if (const unsigned long code = ERR_get_error(); code != 0)
        ERR_error_string_n(code, text, sizeof text);
    fprintf(stderr, "[E] SIGNATURE VERIFER: %s\n", text);
    fflush(stderr);
}

namespace {

// The verification certificate: configuration handed in at start-up, never built in.
// gCertificateLock guards gCertificatePem; VerifySignature copies it and checks outside.
std::mutex gCertificateLock;
std::string gCertificatePem;

}  // namespace

int SetVerificationCertificate(const char* pem, int len)
{
    if (pem == nullptr || len < 1)
        return eErrorCodeInvalid;
    SignatureVerifer check;
    const int result = check.init(pem, len);
    if (result != eErrorCodeSuccess)
        return result;
    std::lock_guard<std::mutex> lock(gCertificateLock);
    gCertificatePem.assign(pem, static_cast<size_t>(len));
    return eErrorCodeSuccess;
}

void ClearVerificationCertificate()
{
    std::lock_guard<std::mutex> lock(gCertificateLock);
    gCertificatePem.clear();
}

int VerifySignature(const unsigned char* data, int len, const unsigned char* sig, int sigLen)
{
    std::string pem;
    {
        std::lock_guard<std::mutex> lock(gCertificateLock);
        pem = gCertificatePem;
    }
    if (pem.empty())
        return 0;
    SignatureVerifer verifier;
    if (verifier.init(pem.data(), static_cast<int>(pem.size())) != eErrorCodeSuccess)
        return 0;
    return verifier.verify(data, len, sig, sigLen) == eErrorCodeSuccess ? 1 : 0;
}

}  // namespace TSL
