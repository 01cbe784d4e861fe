// Signature checks against RSA and EC P-256 keys, certificates and signatures made with the openssl command.
#include "Utils/SignatureVerifer.h"

#include "RunProgram.h"
#include "TSLCommon.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Test::RunProgram;
using Test::TempDir;

// Creates keys, certificates and signatures once per suite, then checks the return codes and
// stderr text of SignatureVerifer and of the VerifySignature functions against them. The tests
// fetch this shared material by kind name and pass it on through small wrappers that work out
// pointers and lengths. A SignatureVerifer goes through init, verify and release, and holds its
// own certificate. SetVerificationCertificate instead sets one certificate for the whole process,
// so the tests that use it clear it again at their end.
const char* const kStderrLead = "[E] SIGNATURE VERIFER: ";

// Binary mode keeps signature bytes unchanged. A file that cannot be opened gives an empty string,
// not an error, so a missing file shows up later as an empty certificate or signature.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadBytes(const std::string& path)
{
    const std::string s = ReadText(path);
    return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const Bytes& b)
{
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the openssl command or a verifier opens it. An empty vector still creates the file, which is
    // how empty.bin is made.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search goes on one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One throwaway key pair with its self-signed certificate and signatures made by the
// openssl command, all in the suite's temp dir.
struct KeyKind {
    const char* name;
    std::vector<std::string> keyArgs;  // for "openssl req -newkey"
};

struct Material {
    std::string certificate;  // PEM text
    Bytes sha256;             // over the data file
    Bytes sha1;               // SHA-1 signature over the same data
    Bytes emptySha256;        // over the empty file
};

class SignatureVeriferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning here leaves sDir null, and SetUp takes that null as the sign to skip.
        if (RunProgram({"openssl", "version"}) != 0)
            return;  // each test skips
        sDir = std::make_unique<TempDir>("tsl-sigverify");
        Bytes data(3000);
        // The values run 7, 38, 69 and so on modulo 256; index 8 gives 255 and index 9 wraps to
        // 30. Since 31 is odd, every byte value occurs within 256 steps.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 31 + 7);
        WriteBytes(sDir->file("data.bin"), data);
        WriteBytes(sDir->file("empty.bin"), {});
        sData = data;

        // The name serves as the key in sMaterial and as the stem of the key and certificate
        // files, so it has to be unique.
        const KeyKind kinds[] = {
            {"rsa", {"rsa:2048"}},
            {"ec", {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}},
            {"other", {"rsa:2048"}},  // a second RSA key that signed nothing we check
        };
        for (const KeyKind& k : kinds) {
            const std::string key = sDir->file(std::string(k.name) + ".key");
            const std::string cert = sDir->file(std::string(k.name) + ".crt");
            // Without -nodes the key would be encrypted and the later "dgst -sign" would need a
            // passphrase. -newkey stands last because its value is appended next.
            std::vector<std::string> req = {"openssl", "req", "-x509", "-nodes", "-days", "1", "-subj", "/CN=tsl-test",
                                            "-keyout", key, "-out", cert, "-newkey"};
            // The first of these arguments is the value of -newkey and the rest are options of
            // their own, so nothing may be put between them and -newkey.
            req.insert(req.end(), k.keyArgs.begin(), k.keyArgs.end());
            ASSERT_EQ(RunProgram(req), 0) << k.name;
            Material m;
            m.certificate = ReadText(cert);
            m.sha256 = sign(key, "-sha256", "data.bin");
            m.sha1 = sign(key, "-sha1", "data.bin");
            m.emptySha256 = sign(key, "-sha256", "empty.bin");
            sMaterial[k.name] = m;
        }
    }

    static void TearDownTestSuite() { sDir.reset(); }

    // The output name is built from the data file and the digest, for example
    // "data.bin-sha256.sig", and not from the key. The next key overwrites it, so the bytes are
    // read back before returning.
    static Bytes sign(const std::string& key, const char* digest, const char* file)
    {
        const std::string out = sDir->file(std::string(file) + digest + ".sig");
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
        // recorded and reading goes on.
        EXPECT_EQ(RunProgram({"openssl", "dgst", digest, "-sign", key, "-out", out, sDir->file(file)}), 0);
        return ReadBytes(out);
    }

    void SetUp() override
    {
        if (!sDir)
            GTEST_SKIP() << "the openssl command is not installed";
    }

    // at() throws on an unknown kind, where operator[] would add an empty Material and let a
    // misspelt name pass as an empty certificate.
    static const Material& M(const char* name) { return sMaterial.at(name); }

    // Hands over the exact text length, without counting a terminating NUL.
    static int Init(SignatureVerifer& v, const std::string& pem)
    {
        return v.init(pem.data(), static_cast<int>(pem.size()));
    }

    static int Verify(SignatureVerifer& v, const Bytes& data, const Bytes& sig)
    {
        return v.verify(data.data(), static_cast<int>(data.size()), sig.data(), static_cast<int>(sig.size()));
    }

    // Stays null when openssl is missing; otherwise it owns the directory that holds the keys and
    // data files until TearDownTestSuite.
    static inline std::unique_ptr<TempDir> sDir;
    static inline Bytes sData;
    static inline std::map<std::string, Material> sMaterial;
};

TEST_F(SignatureVeriferTest, AcceptsValidSha256SignaturesOverBufferAndFile)
{
    for (const char* kind : {"rsa", "ec"}) {
        SignatureVerifer v;
        ASSERT_EQ(Init(v, M(kind).certificate), 0) << kind;
        const Bytes& sig = M(kind).sha256;
        EXPECT_EQ(Verify(v, sData, sig), 0) << kind;
        // The three-argument overload takes a path and reads the message itself. It has to accept
        // the same signature as the buffer overload, since both see the same 3,000 bytes.
        EXPECT_EQ(v.verify(sDir->file("data.bin").c_str(), sig.data(), static_cast<int>(sig.size())), 0) << kind;
        // An empty file is checked as a message of no bytes.
        const Bytes& empty = M(kind).emptySha256;
        EXPECT_EQ(v.verify(sDir->file("empty.bin").c_str(), empty.data(), static_cast<int>(empty.size())), 0) << kind;
    }
}

TEST_F(SignatureVeriferTest, RefusesEveryWrongSignature)
{
    struct Case {
        const char* what;
        Bytes data;
        Bytes sig;
    };
    for (const char* kind : {"rsa", "ec"}) {
        const Material& m = M(kind);
        Bytes flippedData = sData;
        // One changed bit in byte 1234 of 3,000 is enough to give another digest.
        flippedData[1234] ^= 0x01;
        Bytes flippedSig = m.sha256;
        // For the 2048-bit RSA key the signature has 256 bytes, so this flips the top bit of byte
        // 128.
        flippedSig[flippedSig.size() / 2] ^= 0x80;
        const Bytes truncated(m.sha256.begin(), m.sha256.end() - 1);
        // In the "ec" round the signature of another key is still an RSA one, so there it differs
        // from the certificate in key type as well as in key.
        const Case cases[] = {
            {"flipped data byte", flippedData, m.sha256},
            {"flipped signature byte", sData, flippedSig},
            {"truncated signature", sData, truncated},
            {"signature of another key", sData, M("other").sha256},
            {"SHA-1 signature", sData, m.sha1},
            {"signature over other data", sData, m.emptySha256},
        };
        // One verifier serves all the cases, so the plain mismatch checked after the loop also
        // shows that six earlier refusals did not change its answer.
        SignatureVerifer v;
        ASSERT_EQ(Init(v, m.certificate), 0);
        for (const Case& c : cases) {
            ::testing::internal::CaptureStderr();
            const int result = Verify(v, c.data, c.sig);
            // GoogleTest allows one stderr capture at a time, so each one has to be fetched before
            // the next round starts another.
            const std::string err = ::testing::internal::GetCapturedStderr();
            // A mismatch is -985; a signature that cannot even be parsed is -998.
            EXPECT_TRUE(result == eErrorCodeFault || result == eErrorCodeInvalid)
                << kind << ", " << c.what << ": " << result;
            EXPECT_EQ(Count(err, kStderrLead), 1) << kind << ", " << c.what << ": " << err;
        }
        // A data byte changed under a well-formed signature is a plain mismatch.
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Verify(v, flippedData, m.sha256), eErrorCodeFault) << kind;
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(SignatureVeriferTest, RefusesWrongFileContents)
{
    const Material& m = M("rsa");
    Bytes changed = sData;
    // Changing the last byte, at index 2999, means the file has to be read to its very end for the
    // change to be noticed.
    changed.back() ^= 0x10;
    WriteBytes(sDir->file("changed.bin"), changed);
    SignatureVerifer v;
    ASSERT_EQ(Init(v, m.certificate), 0);
    const int sigLen = static_cast<int>(m.sha256.size());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(v.verify(sDir->file("changed.bin").c_str(), m.sha256.data(), sigLen), eErrorCodeFault);
    EXPECT_EQ(v.verify(sDir->file("missing.bin").c_str(), m.sha256.data(), sigLen), eErrorCodeAccess);
    // A directory opens but cannot be read: the check stops with an I/O error.
    EXPECT_EQ(v.verify(sDir->path().c_str(), m.sha256.data(), sigLen), eErrorCodeIO);
    // The three refusals above share one capture, so one log line each makes three.
    EXPECT_EQ(Count(::testing::internal::GetCapturedStderr(), kStderrLead), 3);
}

TEST_F(SignatureVeriferTest, InitHoldsOneCertificateAndRecoversFromBadText)
{
    SignatureVerifer v;
    const std::string& rsa = M("rsa").certificate;
    const std::string& ec = M("ec").certificate;
    ASSERT_EQ(Init(v, rsa), 0);
    EXPECT_EQ(Init(v, ec), eErrorCodeBusy);
    EXPECT_EQ(Verify(v, sData, M("rsa").sha256), 0) << "the first certificate stays";

    // A verifier that holds a certificate answers init with eErrorCodeBusy, so it has to be
    // released before the bad texts can be tried.
    v.release();
    const std::string key = ReadText(sDir->file("ec.key"));
    // The frame lines are right but the body is not base64, so the refusal comes from decoding and
    // not from a missing header.
    const std::string notPem = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Init(v, key), eErrorCodeNoMem) << "a private key is no certificate";
    EXPECT_EQ(Init(v, notPem), eErrorCodeNoMem);
    EXPECT_EQ(v.init(ec.data(), static_cast<int>(ec.size() / 2)), eErrorCodeNoMem) << "cut short";
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Verify(v, sData, M("ec").sha256), eErrorCodeNotInitialized) << "nothing kept after a failure";

    // No release is needed here: a failed init leaves the verifier empty, so it does not count as
    // busy.
    ASSERT_EQ(Init(v, ec), 0);
    EXPECT_EQ(Verify(v, sData, M("ec").sha256), 0);
}

TEST_F(SignatureVeriferTest, RefusesBadArgumentsAndUseBeforeInitSilently)
{
    SignatureVerifer v;
    const Bytes& sig = M("rsa").sha256;
    const int sigLen = static_cast<int>(sig.size());
    const std::string file = sDir->file("data.bin");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Verify(v, sData, sig), eErrorCodeNotInitialized);
    EXPECT_EQ(v.verify(file.c_str(), sig.data(), sigLen), eErrorCodeNotInitialized);
    EXPECT_EQ(v.init(nullptr, 10), eErrorCodeInvalid);
    EXPECT_EQ(v.init(M("rsa").certificate.data(), 0), eErrorCodeInvalid);
    // With a certificate loaded, the cases below can no longer end in eErrorCodeNotInitialized, so
    // their codes come from the arguments.
    ASSERT_EQ(Init(v, M("rsa").certificate), 0);
    struct Case {
        const char* what;
        int result;
    };
    // The calls run while this array is built, inside the open capture. Apart from the one
    // argument named in the case, the others are usable.
    const Case cases[] = {
        {"null data", v.verify(nullptr, 10, sig.data(), sigLen)},
        {"empty data", v.verify(sData.data(), 0, sig.data(), sigLen)},
        {"null signature", v.verify(sData.data(), 10, nullptr, sigLen)},
        {"empty signature", v.verify(sData.data(), 10, sig.data(), 0)},
        {"null path", v.verify(static_cast<const char*>(nullptr), sig.data(), sigLen)},
        {"empty path", v.verify("", sig.data(), sigLen)},
        {"file, null signature", v.verify(file.c_str(), nullptr, sigLen)},
        {"file, negative length", v.verify(file.c_str(), sig.data(), -1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, eErrorCodeInvalid) << c.what;
    // Bad arguments and use before init are reported by return code alone, unlike a refused
    // signature, which also writes one line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SignatureVeriferTest, VerifySignatureUsesTheConfiguredCertificate)
{
    const std::string& rsa = M("rsa").certificate;
    const Bytes& sig = M("rsa").sha256;
    // VerifySignature answers 1 for a good signature and 0 for everything else, the reverse of
    // SignatureVerifer::verify, where 0 is success.
    auto check = [](const Bytes& data, const Bytes& s) {
        return VerifySignature(data.data(), static_cast<int>(data.size()), s.data(), static_cast<int>(s.size()));
    };
    ::testing::internal::CaptureStderr();
    // The certificate belongs to the process, so one left by an earlier test has to go before the
    // unconfigured case can be checked.
    ClearVerificationCertificate();
    EXPECT_EQ(check(sData, sig), 0) << "no certificate configured";

    ASSERT_EQ(SetVerificationCertificate(rsa.data(), static_cast<int>(rsa.size())), 0);
    EXPECT_EQ(check(sData, sig), 1);
    EXPECT_EQ(check(sData, M("other").sha256), 0);
    EXPECT_EQ(check(sData, M("rsa").sha1), 0);
    EXPECT_EQ(VerifySignature(nullptr, 4, sig.data(), static_cast<int>(sig.size())), 0);

    const std::string junk = "no certificate here";
    EXPECT_EQ(SetVerificationCertificate(junk.data(), static_cast<int>(junk.size())), eErrorCodeNoMem);
    EXPECT_EQ(SetVerificationCertificate(nullptr, 5), eErrorCodeInvalid);
    EXPECT_EQ(check(sData, sig), 1) << "a refused certificate leaves the previous one";

    const std::string& ec = M("ec").certificate;
    // Setting a second certificate replaces the first without a clear in between, unlike
    // SignatureVerifer::init.
    ASSERT_EQ(SetVerificationCertificate(ec.data(), static_cast<int>(ec.size())), 0);
    EXPECT_EQ(check(sData, sig), 0);
    EXPECT_EQ(check(sData, M("ec").sha256), 1);
    ClearVerificationCertificate();
    EXPECT_EQ(check(sData, M("ec").sha256), 0);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(SignatureVeriferTest, VerifySignatureServesThreadsWhileTheCertificateChanges)
{
    const std::string& rsa = M("rsa").certificate;
    const std::string& ec = M("ec").certificate;
    ASSERT_EQ(SetVerificationCertificate(rsa.data(), static_cast<int>(rsa.size())), 0);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; ++t) {
        // The threads capture locals by reference, so they have to be joined before this
        // function's variables go away.
        checkers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const int rsaOk = VerifySignature(sData.data(), static_cast<int>(sData.size()), M("rsa").sha256.data(),
                                                  static_cast<int>(M("rsa").sha256.size()));
                const int otherOk = VerifySignature(sData.data(), static_cast<int>(sData.size()),
                                                    M("other").sha256.data(),
                                                    static_cast<int>(M("other").sha256.size()));
                // The other key matches neither certificate, so its result has to be 0 at any
                // moment. The RSA result may be 0 or 1, depending on which certificate is set just
                // then.
                if (otherOk != 0 || (rsaOk != 0 && rsaOk != 1))
                    wrong = true;
            }
        });
    }
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) {
        // Even rounds set the EC certificate and odd ones the RSA one, so the 50 rounds start with
        // EC and end with RSA.
        const std::string& pem = i % 2 ? rsa : ec;
        ASSERT_EQ(SetVerificationCertificate(pem.data(), static_cast<int>(pem.size())), 0);
    }
    for (std::thread& t : checkers)
        t.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(wrong.load());
    ClearVerificationCertificate();
}

}  // namespace
}  // namespace TSL
