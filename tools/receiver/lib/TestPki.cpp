// A throwaway PKI made at run time through OpenSSL's API.
#include "TestPki.h"

#include <fcntl.h>
#include <memory>
#include <vector>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Result.h"

namespace rcv {

namespace {

// Makes RSA keys and X.509 certificates in memory and turns them into PEM texts. TestPki::Create
// drives it: keys come first, then the CA certificate, because the client certificate and the
// CA-signed server certificate need it as issuer, then the PEM export and, on request, a
// revocation list. Issue builds and signs every certificate, and AddExt gives it the extensions of
// its role. The helpers report failure as a null pointer or an empty string, which Create turns
// into kFault. The deleters here free the OpenSSL objects on every return path. writeTo later
// copies the finished texts to disk.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
// ASN1_TIME and ASN1_INTEGER are the same type underneath: one deleter for both.
struct Asn1Free {
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

constexpr long kDaySeconds = 24 * 60 * 60;
constexpr long kValidDays = 30;

// EVP_RSA_gen returns null on failure, which gives an empty Key that Create tests for.
Key MakeKey(int bits) { return Key(EVP_RSA_gen(unsigned(bits))); }

// Parses value in OpenSSL's configuration syntax and appends the result to cert. The context names
// both certificates because values such as "hash" and "keyid" are computed from them.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database stands behind the context, so value has to be complete in itself
    // and cannot refer to a section.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded; -1
    // appends it after the others.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

enum class Role { Ca, Server, Client };

// Issues a certificate for key, signed by issuerKey under issuerCert (null: self-signed).
Cert Issue(EVP_PKEY* key, const std::string& cn, long serial, Role role, X509* issuerCert, EVP_PKEY* issuerKey,
           long notBeforeOffset, long notAfterOffset) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are seconds from now. -86400 and 2592000 give a certificate valid since yesterday
    // and for 30 more days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterOffset);
    // The public key has to be in place before the extensions, as the subject key identifier is a
    // hash of it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Receiver PKI"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // Without issuerCert the certificate stands in as its own issuer, so its subject name must be
    // filled in by now to be copied as the issuer name.
    X509* issuer = issuerCert ? issuerCert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

    // The CA needs this identifier too: "keyid:always" in the certificates it issues copies it and
    // fails when the issuer has none.
    bool ok = AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (issuerCert) ok = ok && AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    switch (role) {
    case Role::Ca:
        // cRLSign is there because the same CA key also signs the list made by MakeCrl.
        ok = ok && AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Role::Server:
        // The alternative names are one comma-separated text, so cn has to be a plain DNS name.
        // With cn "receiver" it reads DNS:receiver,DNS:localhost,IP:127.0.0.1.
        ok = ok && AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
             AddExt(cert.get(), issuer, NID_subject_alt_name, ("DNS:" + cn + ",DNS:localhost,IP:127.0.0.1").c_str());
        break;
    case Role::Client:
        ok = ok && AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExt(cert.get(), issuer, NID_ext_key_usage, "clientAuth");
        break;
    }
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer. The returned string is a copy, so callers may free
    // the BIO afterwards.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(len > 0 ? len : 0));
}

std::string CertPem(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key, bool traditional, const std::string& passphrase) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // A null cipher makes OpenSSL write the key unencrypted and ignore the passphrase arguments.
    const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    // data() is not null even for an empty string, so OpenSSL does not fall back to its passphrase
    // callback, which could prompt on the terminal.
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.data()));
    int passLen = int(passphrase.size());
    int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, pass, passLen, nullptr, nullptr)
                         : PEM_write_bio_PrivateKey(bio.get(), key, cipher, pass, passLen, nullptr, nullptr);
    return ok == 1 ? BioText(bio.get()) : std::string();
}

// Builds a list in the CA's name and returns it as PEM, or an empty string on failure. An empty
// revokedSerials still gives a signed list, just without entries.
std::string MakeCrl(X509* caCert, EVP_PKEY* caKey, const std::vector<long>& revokedSerials) {
    std::unique_ptr<X509_CRL, Free> crl(X509_CRL_new());
    if (!crl) return {};
    // Zero-based like the certificate version: 1 means a v2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(caCert));
    // Given null, X509_gmtime_adj allocates a new time that this function owns. The set1 calls
    // below copy it, and last also serves as the revocation date of each entry.
    std::unique_ptr<ASN1_TIME, Asn1Free> last(X509_gmtime_adj(nullptr, -kDaySeconds));
    std::unique_ptr<ASN1_TIME, Asn1Free> next(X509_gmtime_adj(nullptr, kValidDays * kDaySeconds));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (long serial : revokedSerials) {
        X509_REVOKED* rev = X509_REVOKED_new();
        std::unique_ptr<ASN1_INTEGER, Asn1Free> sn(ASN1_INTEGER_new());
        ASN1_INTEGER_set(sn.get(), serial);
        X509_REVOKED_set_serialNumber(rev, sn.get());
        X509_REVOKED_set_revocationDate(rev, last.get());
        // add0 hands rev over to the list, so it is not freed here, while sn was copied into rev
        // and is freed by its own pointer.
        X509_CRL_add0_revoked(crl.get(), rev);
    }
    // Sorting by serial number changes the encoded list, so it has to happen before signing.
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), caKey, EVP_sha256()) <= 0) return {};
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) return {};
    return BioText(bio.get());
}

// Replaces the content of path with text. mode is applied when open creates the file, narrowed by
// the process's umask.
int WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return kIo;
    size_t done = 0;
    // write may take fewer bytes than offered, so done advances by what was taken. Empty text
    // skips the loop and leaves an empty file.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            return kIo;
        }
        done += size_t(n);
    }
    // Some file systems report a write error only at close, so its result counts too.
    return ::close(fd) == 0 ? kOk : kIo;
}

// A CRL entry names a certificate by serial number, so Create uses the same constants for issuing
// and for revoking. Certificates of one issuer must keep distinct serials.
constexpr long kCaSerial = 1;
constexpr long kServerSerial = 2;
constexpr long kClientSerial = 3;
constexpr long kOtherCaSerial = 4;

}  // namespace

// Works on local objects and fills out only at the very end, so a failure leaves the caller's
// TestPki as it was.
int TestPki::Create(const TestPkiOptions& o, TestPki& out) {
    Key caKey = MakeKey(o.caKeyBits), serverKey = MakeKey(o.serverKeyBits), clientKey = MakeKey(o.clientKeyBits);
    if (!caKey || !serverKey || !clientKey) return kFault;
    Cert ca = Issue(caKey.get(), "Test Receiver CA", kCaSerial, Role::Ca, nullptr, caKey.get(), -kDaySeconds,
                    kValidDays * kDaySeconds);
    if (!ca) return kFault;

    Cert server;
    switch (o.serverCert) {
    case ServerCertKind::CaSigned:
        server = Issue(serverKey.get(), o.serverCommonName, kServerSerial, Role::Server, ca.get(), caKey.get(),
                       -kDaySeconds, kValidDays * kDaySeconds);
        break;
    // A null issuer and the server's own key make it self-signed, yet it keeps the Server role and
    // so says CA:FALSE.
    case ServerCertKind::SelfSigned:
        server = Issue(serverKey.get(), o.serverCommonName, kServerSerial, Role::Server, nullptr, serverKey.get(),
                       -kDaySeconds, kValidDays * kDaySeconds);
        break;
    // The second CA exists only inside this block and its certificate is not exported, so a client
    // that loads caBundlePem() cannot find the issuer.
    case ServerCertKind::OtherCa: {
        Key otherKey = MakeKey(o.caKeyBits);
        if (!otherKey) return kFault;
        Cert other = Issue(otherKey.get(), "Unknown CA", kOtherCaSerial, Role::Ca, nullptr, otherKey.get(),
                           -kDaySeconds, kValidDays * kDaySeconds);
        if (!other) return kFault;
        server = Issue(serverKey.get(), o.serverCommonName, kServerSerial, Role::Server, other.get(), otherKey.get(),
                       -kDaySeconds, kValidDays * kDaySeconds);
        break;
    }
    // Valid from 48 hours ago until 24 hours ago; everything else matches the CaSigned case.
    case ServerCertKind::Expired:
        server = Issue(serverKey.get(), o.serverCommonName, kServerSerial, Role::Server, ca.get(), caKey.get(),
                       -2 * kDaySeconds, -kDaySeconds);
        break;
    }
    // The client certificate comes from the main CA whatever kind of server certificate was
    // chosen.
    Cert client = Issue(clientKey.get(), o.clientCommonName, kClientSerial, Role::Client, ca.get(), caKey.get(),
                        -kDaySeconds, kValidDays * kDaySeconds);
    if (!server || !client) return kFault;

    TestPki pki;
    pki.mCaCert = CertPem(ca.get());
    pki.mCaKey = KeyPem(caKey.get(), o.traditionalKeys, "");
    pki.mServerCert = CertPem(server.get());
    pki.mServerKey = KeyPem(serverKey.get(), o.traditionalKeys, "");
    pki.mClientCert = CertPem(client.get());
    pki.mClientKey = KeyPem(clientKey.get(), o.traditionalKeys, o.clientKeyPassphrase);
    // The revoke switches take effect only inside this branch. The list speaks for the main CA, so
    // serial 2 in it does not concern a server certificate from another issuer.
    if (o.withCrl) {
        std::vector<long> revoked;
        if (o.revokeServer) revoked.push_back(kServerSerial);
        if (o.revokeClient) revoked.push_back(kClientSerial);
        pki.mCrl = MakeCrl(ca.get(), caKey.get(), revoked);
        if (pki.mCrl.empty()) return kFault;
    }
    if (pki.mCaCert.empty() || pki.mCaKey.empty() || pki.mServerCert.empty() || pki.mServerKey.empty() ||
        pki.mClientCert.empty() || pki.mClientKey.empty())
        return kFault;
    out = std::move(pki);
    return kOk;
}

// Writes the files in table order and stops at the first failure; files written before it stay in
// dir.
int TestPki::writeTo(const std::string& dir) const {
    struct File {
        const char* name;
        const std::string* text;
        mode_t mode;
    };
    // The table below stores pointers to the texts, so the joined bundle needs a named variable
    // that outlives the loop.
    const std::string bundle = caBundlePem();
    const File files[] = {
        {"ca.pem", &mCaCert, 0644},          {"ca-bundle.pem", &bundle, 0644},
        {"server-cert.pem", &mServerCert, 0644}, {"server-key.pem", &mServerKey, 0600},
        {"client-cert.pem", &mClientCert, 0644}, {"client-key.pem", &mClientKey, 0600},
    };
    for (const auto& f : files)
        if (int rc = WriteFile(dir + "/" + f.name, *f.text, f.mode); rc != kOk) return rc;
    if (!mCrl.empty()) return WriteFile(dir + "/crl.pem", mCrl, 0644);
    return kOk;
}

}  // namespace rcv
