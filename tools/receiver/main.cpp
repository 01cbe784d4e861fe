// The receiver program: listens on loopback, prints a line per event, writes what it receives to a folder.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "Crypto.h"
#include "MediaFileWriter.h"
#include "TestReceiver.h"

namespace {

// Runs the receiver from the command line: options and secret files fill one Config, a
// MediaFileWriter is attached as its sink, and a TestReceiver runs on it until a signal or the
// requested duration ends the loop. Parse only records paths and switches; Load then reads the
// files, makes a PKI if asked and creates the output folder. While running, events are printed
// through an observer and the main thread prints stream rates about once a second. The exit status
// is 0 for success, 1 for a failure at run time and 2 for a wrong command line.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// The stream is a parameter because --help prints to stdout as the requested output, while a wrong
// command line prints to stderr.
void Usage(FILE* to) {
    std::fputs(
        "usage: receiver --key-file F --iv-file F --seed-file F (--pki-dir D | --make-pki D | --ca F --cert F --key F)\n"
        "                [--token-file F] [--port N] [--address A] [--out D] [--duration S]\n"
        "                [--no-media-channel] [--no-ack] [--tls12] [--any-login] [--verbose]\n"
        "       receiver --make-secrets D\n"
        "Run `receiver --help` or see tools/receiver/README.md.\n",
        to);
}

// An empty file counts as a successful read and gives an empty string, so callers that need
// content must check for it, as Load does for the seed. When the file cannot be opened, out stays
// unchanged.
bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool WriteSecretFile(const std::string& path, const std::string& text) {
    // The x flag makes fopen fail if the path exists, so secrets already in use are not
    // overwritten.
    FILE* f = std::fopen(path.c_str(), "wx");
    if (!f) return false;
    ::chmod(path.c_str(), 0600);
    bool ok = std::fputs(text.c_str(), f) >= 0;
    // fclose is checked because buffered text may only reach the disk there, and with it a full
    // disk shows up. It stands first in the condition so that the file is closed even after a
    // failed fputs.
    return std::fclose(f) == 0 && ok;
}

// Hex digits of a key file into exactly n bytes (the IV file may hold 16 or 32).
bool ReadHexFile(const std::string& path, size_t minBytes, size_t maxBytes, rcv::Bytes& out) {
    std::string text;
    if (!ReadFile(path, text) || !rcv::FromHex(text, out)) return false;
    // Both bounds are inclusive: Load passes 32 and 32 for the key, so 31 or 33 bytes are refused,
    // and 0 and 32 for the optional token.
    return out.size() >= minBytes && out.size() <= maxBytes;
}

// Writes the files one by one and stops at the first failure, leaving the earlier ones in place.
// Because WriteSecretFile refuses existing files, a second run on the same folder fails at
// handshake.key.
int MakeSecrets(const std::string& dir) {
    // Holds the largest secret; a new entry in the list below must not ask for more than 32 bytes.
    uint8_t b[32];
    struct File {
        const char* name;
        size_t bytes;
    };
    for (File f : {File{"handshake.key", 32}, File{"handshake.iv", 32}, File{"token.hex", 16}}) {
        rcv::RandomBytes(b, f.bytes);
        // Two hex digits per byte: the 32-byte key becomes 64 characters and the 16-byte token 32,
        // plus the line break.
        if (!WriteSecretFile(dir + "/" + f.name, rcv::ToHex(b, f.bytes) + "\n")) {
            std::fprintf(stderr, "receiver: cannot write %s/%s (exists already?)\n", dir.c_str(), f.name);
            return kExitFailure;
        }
    }
    rcv::RandomBytes(b, 9);
    // The seed is used as text, not decoded from hex: Load strips the line break and keeps the 18
    // characters as they are.
    if (!WriteSecretFile(dir + "/seed.txt", rcv::ToHex(b, 9) + "\n")) {  // 18 characters
        std::fprintf(stderr, "receiver: cannot write %s/seed.txt\n", dir.c_str());
        return kExitFailure;
    }
    std::printf("receiver: wrote handshake.key, handshake.iv, seed.txt and token.hex into %s\n", dir.c_str());
    return 0;
}

// Filled by Parse and completed by Load. keyFile names the handshake key in hex (--key-file),
// while keyPemFile names the TLS private key (--key); the two are easy to mix up.
struct Options {
    rcv::Config config;
    std::string keyFile, ivFile, seedFile, tokenFile;
    std::string pkiDir, makePki, caFile, certFile, keyPemFile;
    std::string outDir = ".";
    // With 0 the program runs until SIGINT or SIGTERM.
    long durationS = 0;
    bool verbose = false;
};

int Parse(int argc, char** argv, Options& o) {
    enum {
        // Starting at 256 keeps these values clear of the character codes getopt_long returns
        // itself, such as '?' for an unknown option, which ends in the default case.
        kKey = 256, kIv, kSeed, kToken, kPkiDir, kMakePki, kCa, kCert, kKeyPem, kOut, kDuration, kNoMedia, kNoAck,
        kTls12, kAnyLogin, kVerbose, kPort, kAddress, kMakeSecrets, kHelp
    };
    static const option longs[] = {
        {"key-file", required_argument, nullptr, kKey},       {"iv-file", required_argument, nullptr, kIv},
        {"seed-file", required_argument, nullptr, kSeed},     {"token-file", required_argument, nullptr, kToken},
        {"pki-dir", required_argument, nullptr, kPkiDir},     {"make-pki", required_argument, nullptr, kMakePki},
        {"ca", required_argument, nullptr, kCa},              {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKeyPem},         {"out", required_argument, nullptr, kOut},
        {"duration", required_argument, nullptr, kDuration},  {"no-media-channel", no_argument, nullptr, kNoMedia},
        {"no-ack", no_argument, nullptr, kNoAck},             {"tls12", no_argument, nullptr, kTls12},
        {"any-login", no_argument, nullptr, kAnyLogin},       {"verbose", no_argument, nullptr, kVerbose},
        {"port", required_argument, nullptr, kPort},          {"address", required_argument, nullptr, kAddress},
        {"make-secrets", required_argument, nullptr, kMakeSecrets}, {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        // optarg is null for options without an argument, and a std::string must not be built from
        // a null pointer.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case kKey: o.keyFile = arg; break;
        case kIv: o.ivFile = arg; break;
        case kSeed: o.seedFile = arg; break;
        case kToken: o.tokenFile = arg; break;
        case kPkiDir: o.pkiDir = arg; break;
        case kMakePki: o.makePki = arg; break;
        case kCa: o.caFile = arg; break;
        case kCert: o.certFile = arg; break;
        case kKeyPem: o.keyPemFile = arg; break;
        case kOut: o.outDir = arg; break;
        case kDuration: o.durationS = std::strtol(arg.c_str(), nullptr, 10); break;
        // Clears one bit and leaves the other default features set.
        case kNoMedia: o.config.script.features &= ~rcv::kFeatureMediaChannel; break;
        case kNoAck: o.config.script.videoAck = false; break;
        case kTls12: o.config.tls.tls12Only = true; break;
        case kAnyLogin: o.config.script.login = rcv::LoginPolicy::AcceptAll; break;
        case kVerbose: o.verbose = true; break;
        case kPort: o.config.port = uint16_t(std::strtoul(arg.c_str(), nullptr, 10)); break;
        case kAddress: o.config.address = arg; break;
        // Exits from within the parsing, so the check for the required files below does not apply
        // and options after this one are not looked at.
        case kMakeSecrets: std::exit(MakeSecrets(arg));
        case kHelp: Usage(stdout); std::exit(0);
        default: return kExitUsage;
        }
    }
    // optind stops short of argc when plain arguments are left over; these are refused, not
    // ignored.
    if (optind != argc || o.keyFile.empty() || o.ivFile.empty() || o.seedFile.empty()) return kExitUsage;
    return 0;
}

// Goes from the secrets through the TLS files to the output folder and stops at the first problem
// with a message of its own. main therefore returns the code without printing the usage text
// again.
int Load(Options& o) {
    rcv::Bytes key, iv, token;
    if (!ReadHexFile(o.keyFile, 32, 32, key)) {
        std::fprintf(stderr, "receiver: %s must hold 32 bytes in hex\n", o.keyFile.c_str());
        return kExitFailure;
    }
    if (!ReadHexFile(o.ivFile, 16, 32, iv)) {
        std::fprintf(stderr, "receiver: %s must hold 16 or 32 bytes in hex\n", o.ivFile.c_str());
        return kExitFailure;
    }
    // std::copy does not check the room in its target, so the length checks above have to come
    // first. A 16-byte IV file fills only the first 16 bytes of ivBlock and leaves the rest as it
    // was.
    std::copy(key.begin(), key.end(), o.config.handshake.key.begin());
    std::copy(iv.begin(), iv.end(), o.config.handshake.ivBlock.begin());
    std::string seed;
    if (!ReadFile(o.seedFile, seed)) {
        std::fprintf(stderr, "receiver: cannot read %s\n", o.seedFile.c_str());
        return kExitFailure;
    }
    while (!seed.empty() && (seed.back() == '\n' || seed.back() == '\r')) seed.pop_back();
    // Checked after the line breaks are stripped, so a file holding nothing but a line break is
    // refused too.
    if (seed.empty()) {
        std::fprintf(stderr, "receiver: %s is empty\n", o.seedFile.c_str());
        return kExitFailure;
    }
    o.config.handshake.seedText = seed;
    if (!o.tokenFile.empty() && !ReadHexFile(o.tokenFile, 0, 32, token)) {
        std::fprintf(stderr, "receiver: %s must hold at most 32 bytes in hex\n", o.tokenFile.c_str());
        return kExitFailure;
    }
    // Without --token-file the token is still empty here and is stored that way.
    o.config.script.accessToken = token;

    if (!o.makePki.empty()) {
        rcv::TestPki pki;
        if (rcv::TestPki::Create({}, pki) != rcv::kOk || pki.writeTo(o.makePki) != rcv::kOk) {
            std::fprintf(stderr, "receiver: cannot make a PKI in %s\n", o.makePki.c_str());
            return kExitFailure;
        }
        std::printf("receiver: made a throwaway PKI in %s (ca.pem, client-cert.pem, client-key.pem for the client)\n",
                    o.makePki.c_str());
        // Sends the new PKI through the same path as an existing folder, which also means that
        // --make-pki wins over --pki-dir.
        o.pkiDir = o.makePki;
    }
    // A PKI folder replaces all three paths, even those given with --ca, --cert or --key.
    if (!o.pkiDir.empty()) {
        o.caFile = o.pkiDir + "/ca-bundle.pem";
        o.certFile = o.pkiDir + "/server-cert.pem";
        o.keyPemFile = o.pkiDir + "/server-key.pem";
    }
    if (o.caFile.empty() || o.certFile.empty() || o.keyPemFile.empty()) {
        std::fprintf(stderr, "receiver: give --pki-dir, --make-pki, or --ca, --cert and --key\n");
        return kExitUsage;
    }
    if (!ReadFile(o.caFile, o.config.tls.caPem) || !ReadFile(o.certFile, o.config.tls.certPem) ||
        !ReadFile(o.keyPemFile, o.config.tls.keyPem)) {
        std::fprintf(stderr, "receiver: cannot read the TLS files\n");
        return kExitFailure;
    }
    // A folder left from an earlier run is fine. mkdir makes one level only, so the parent must
    // exist.
    if (::mkdir(o.outDir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "receiver: cannot make %s: %s\n", o.outDir.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    return 0;
}

// Without --verbose: no line per frame, block or keep-alive, and messages by method only.
bool Chatty(const rcv::Event& e) {
    using K = rcv::EventKind;
    if (e.kind == K::VideoFrame || e.kind == K::AckSent || e.kind == K::AudioBlock || e.kind == K::KeepAlivePacket ||
        e.kind == K::InputAck)
        return true;
    // Keep-alives also travel as ordinary messages, which only the method name tells apart from
    // the others.
    return (e.kind == K::MessageReceived || e.kind == K::MessageSent) && e.method == "KeepAlive";
}

// Turns counts into rates, so seconds must be the time in which they built up; main passes the
// time since the previous call. For example, 45 frames in 1.5 seconds print as 30.0 fps, and
// 3000000 video bytes as 2000.0 kB/s, with 1000 bytes to the kB.
void PrintCounts(rcv::MediaFileWriter& writer, double seconds) {
    for (const auto& c : writer.takeCounts()) {
        std::printf("         stream %u %s: %.1f fps %.1f kB/s video (%ux%u), %.1f blocks/s %.1f kB/s audio\n",
                    c.streamId, c.name.c_str(), c.frames / seconds, c.videoBytes / seconds / 1000, c.width, c.height,
                    c.blocks / seconds, c.audioBytes / seconds / 1000);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int rc = Parse(argc, argv, o); rc != 0) {
        Usage(stderr);
        return rc;
    }
    if (int rc = Load(o); rc != 0) return rc;

    // Signals are taken by sigtimedwait below; the receiver's threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed would otherwise end the process; this way the
    // write fails with an error that the connection code can return.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before receiver so that it is destroyed after it: the configuration holds a plain
    // pointer to the writer.
    rcv::MediaFileWriter writer(o.outDir);
    o.config.sink = &writer;
    o.config.script.keepMediaData = false;
    o.config.script.maxRecordsPerStream = 1;
    o.config.script.mediaEvents = o.verbose;
    rcv::TestReceiver receiver(o.config);
    const bool verbose = o.verbose;
    // Set before start() so that events raised during the start are shown too. The lambda copies
    // verbose, so it does not depend on o.
    receiver.events().setObserver([verbose](const rcv::Event& e) {
        if (!verbose && Chatty(e)) return;
        // The event is const, so the text is removed from a copy.
        rcv::Event shown = e;
        const bool message = e.kind == rcv::EventKind::MessageReceived || e.kind == rcv::EventKind::MessageSent;
        if (message && !verbose) shown.text.clear();
        std::printf("%s\n", rcv::FormatEvent(shown).c_str());
        std::fflush(stdout);
    });
    if (receiver.start() != rcv::kOk) return kExitFailure;

    const uint64_t started = rcv::SteadyMillis();
    uint64_t lastCounts = started;
    for (;;) {
        timespec tick{1, 0};
        // Serves as both the one-second timer and the signal check. On a time-out it returns -1,
        // which matches neither signal, and the loop goes on to the counts.
        int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        const uint64_t now = rcv::SteadyMillis();
        PrintCounts(writer, double(now - lastCounts) / 1000.0);
        lastCounts = now;
        // Tested once per tick, so a run can last up to about a second longer than asked. The
        // duration is in seconds and the clock in milliseconds, hence the factor of 1000.
        if (o.durationS > 0 && now - started >= uint64_t(o.durationS) * 1000) break;
    }
    // Stops the receiver before the violations and file names are read for the summary.
    receiver.stop();
    std::printf("receiver: stopped; %zu violations, files:", receiver.violations().size());
    for (const auto& f : writer.files()) std::printf(" %s", f.c_str());
    std::printf("\n");
    // Violations are printed but do not change the exit status; only write errors turn it into a
    // failure.
    return writer.writeErrors() ? kExitFailure : 0;
}
