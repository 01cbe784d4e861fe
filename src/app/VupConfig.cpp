// Reads Vup's configuration file: ownership and mode checks, KEY=VALUE lines and the checks of each value.
#include "VupConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// explicit_bzero that accepts an empty buffer (whose data() may be null).
void Zero(void* data, size_t size)
{
    // explicit_bzero is used because a plain memset of memory that is not read again may be
    // optimised away, leaving the secret behind.
    if (size > 0) {
        explicit_bzero(data, size);
    }
}

// 262144 bytes; the limit holds for the configuration file and for each TLS file.
constexpr size_t kMaxFileSize = 256 * 1024;
constexpr size_t kHandshakeKeyBytes = 32;
constexpr size_t kHandshakeIvBytes = 32;
constexpr size_t kSeedLength = 18;
constexpr size_t kTokenLength = 32;
constexpr size_t kMaxLogKeyBytes = 32;
// Permission bits that let group or others read or change a secret.
constexpr mode_t kForeignAccess = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Reads a whole file after checking what it is; private files must also belong to this user
// and be closed to group and others. Empty *error on success.
std::string ReadCheckedFile(const std::string& path, bool isPrivate, std::string* error)
{
    // lstat looks at the link itself, so a symbolic link gets a clear message instead of the plain
    // error O_NOFOLLOW would give.
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) {
        *error = path + ": " + strerror(errno);
        return {};
    }
    if (S_ISLNK(link.st_mode)) {
        *error = path + ": is a symbolic link; a real file is required";
        return {};
    }
    // O_NOFOLLOW repeats the link check at the moment of opening, since the path may change after
    // lstat. O_NONBLOCK keeps the open from waiting on a FIFO, which the file type test then
    // refuses.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return {};
    }
    std::string text;
    struct stat st {};
    // The tests below use the opened descriptor, so they describe the very file that is read and
    // not whatever the path names later.
    if (fstat(fd, &st) != 0) {
        *error = path + ": " + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
    } else if (isPrivate && st.st_uid != geteuid()) {
        *error = path + ": owned by user " + std::to_string(st.st_uid) + ", not by this process's user " +
                 std::to_string(geteuid());
    } else if (isPrivate && (st.st_mode & kForeignAccess)) {
        // Four octal digits and the terminator fit. Mode 0644 has both read bits of kForeignAccess
        // set and is refused, while 0600 has none of them.
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = path + ": mode " + mode + " lets group or others at it; it must be 0600 or stricter";
    } else if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
        *error = path + ": larger than " + std::to_string(kMaxFileSize) + " bytes";
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // read may return less than asked, so the loop goes on until the size from fstat is
        // reached. A file that shrinks meanwhile ends in a read of 0 bytes and counts as failed.
        while (got < text.size()) {
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n <= 0) {
                *error = path + ": read failed";
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    // Success is judged by the error text, so *error must be empty when this function is called. A
    // partly read file is zeroed, as it may hold secrets.
    if (!error->empty()) {
        Zero(text.data(), text.size());
        return {};
    }
    return text;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Even-length hex text into bytes; false for any other character.
bool ReadHex(const std::string& text, std::vector<uint8_t>* bytes)
{
    // Empty text passes and yields no bytes, so callers check the length themselves.
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) {
            Zero(bytes->data(), bytes->size());
            bytes->clear();
            return false;
        }
        // "4f" becomes 4 << 4 | 15 = 79.
        bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool ReadSwitch(const std::string& text, bool* on)
{
    if (text == "true" || text == "1") {
        *on = true;
    } else if (text == "false" || text == "0") {
        *on = false;
    } else {
        return false;
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "/etc/a.conf" gives "/etc" and "a.conf" gives "."; for "/a.conf" the slash is at 0 and one
    // character is kept, so the result is "/" and not an empty string.
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// One key's check and store; returns the reason a value is refused, or "".
using KeyReader = std::string (*)(const std::string& value, VupConfig* config);

// Like the other readers, this returns a reason that leaves out the value, because the reason ends
// up in the error message. A key of the wrong length stays in the config until ReadVupConfig wipes
// it.
std::string ReadKey(const std::string& v, VupConfig* c)
{
    return ReadHex(v, &c->handshakeKey) && c->handshakeKey.size() == kHandshakeKeyBytes
               ? ""
               : "must be 32 bytes as 64 hexadecimal digits";
}
std::string ReadIv(const std::string& v, VupConfig* c)
{
    return ReadHex(v, &c->handshakeIv) && c->handshakeIv.size() == kHandshakeIvBytes
               ? ""
               : "must be 32 bytes as 64 hexadecimal digits";
}
std::string ReadSeed(const std::string& v, VupConfig* c)
{
    for (char ch : v) {
        // Bytes from 0x80 up are refused whether char is signed or not: they are either negative,
        // so below 0x20, or above 0x7e.
        if (ch < 0x20 || ch > 0x7e) {
            return "must be 18 printable characters";
        }
    }
    if (v.size() != kSeedLength) {
        return "must be 18 printable characters";
    }
    c->checksumSeed = v;
    return "";
}
std::string ReadToken(const std::string& v, VupConfig* c)
{
    for (char ch : v) {
        // Plain ranges keep the test independent of the locale, unlike isalnum.
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) {
            return "must be 32 letters and digits";
        }
    }
    if (v.size() != kTokenLength) {
        return "must be 32 letters and digits";
    }
    c->accessToken = v;
    return "";
}
std::string ReadLogKey(const std::string& v, VupConfig* c)
{
    // The key may be left out, but "LOG_KEY=" with nothing after it is refused.
    return ReadHex(v, &c->logKey) && !c->logKey.empty() && c->logKey.size() <= kMaxLogKeyBytes
               ? ""
               : "must be 1 to 32 bytes as hexadecimal digits";
}
// The TLS values name files; they are stored as paths here and read after the lines.
std::string ReadPath(const std::string& v, std::string* out)
{
    if (v.empty()) {
        return "must name a file";
    }
    *out = v;
    return "";
}
std::string ReadCa(const std::string& v, VupConfig* c) { return ReadPath(v, &c->tlsCa); }
std::string ReadCert(const std::string& v, VupConfig* c) { return ReadPath(v, &c->tlsCert); }
std::string ReadKeyFile(const std::string& v, VupConfig* c) { return ReadPath(v, &c->tlsKey); }
std::string ReadPassphrase(const std::string& v, VupConfig* c)
{
    // Any text is accepted, the empty one too.
    c->tlsKeyPassphrase = v;
    return "";
}
std::string ReadDiscovery(const std::string& v, VupConfig* c)
{
    return ReadSwitch(v, &c->discovery) ? "" : "must be true or false";
}
std::string ReadAnySender(const std::string& v, VupConfig* c)
{
    return ReadSwitch(v, &c->ueventAnySender) ? "" : "must be true or false";
}

// One row of the key table: the name as written in the file, whether it must be there, and the
// function that checks and stores its value.
struct KeySpec {
    const char* name;
    bool required;
    KeyReader read;
};
// ParseLines takes both the known names and the required ones from this table, so a new key needs
// a row and a reader here.
constexpr KeySpec kKeys[] = {
    {"HANDSHAKE_KEY", true, ReadKey},
    {"HANDSHAKE_IV", true, ReadIv},
    {"CHECKSUM_SEED", true, ReadSeed},
    {"ACCESS_TOKEN", true, ReadToken},
    {"LOG_KEY", false, ReadLogKey},
    {"TLS_CA", true, ReadCa},
    {"TLS_CERT", true, ReadCert},
    {"TLS_KEY", true, ReadKeyFile},
    {"TLS_KEY_PASSPHRASE", false, ReadPassphrase},
    {"DISCOVERY", false, ReadDiscovery},
    {"UEVENT_ANY_SENDER", false, ReadAnySender},
};

// Returns 0, or -1 with *error set at the first bad line. Values are stored as the lines are read,
// so a failure can leave config partly filled and the caller has to wipe it.
int ParseLines(const std::string& path, const std::string& text, VupConfig* config, std::string* error,
               std::vector<std::string>* warnings)
{
    std::set<std::string> seen;
    size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline. Then start becomes size + 1 and the loop ends.
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Accepts files with CRLF line ends; the carriage return would otherwise become part of
        // the value and fail the length checks.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            // Comment lines are zeroed as well, since a disabled setting may still contain a
            // secret.
            Zero(line.data(), line.size());
            continue;
        }
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        // The first equals sign splits the line, so "A=b=c" has the key "A" and the value "b=c".
        // Blanks around the sign stay part of the key or the value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = where + "not a KEY=VALUE line";
            Zero(line.data(), line.size());
            return -1;
        }
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        Zero(line.data(), line.size());
        const KeySpec* spec = nullptr;
        for (const KeySpec& k : kKeys) {
            if (key == k.name) {
                spec = &k;
            }
        }
        std::string reason;
        if (!spec) {
            reason = "unknown key";
        } else if (!seen.insert(key).second) {
            // A repeated key is an error and does not replace the earlier value. The insert into
            // seen happens just for known keys, in the test above.
            reason = "given twice";
        } else {
            reason = spec->read(value, config);
        }
        // The reader has stored its own copy by now, so this one is zeroed before either way out.
        Zero(value.data(), value.size());
        if (!reason.empty()) {
            *error = where + key + " " + reason;
            return -1;
        }
    }
    // Missing keys can be found only after the last line, as the order of keys in the file is
    // free.
    for (const KeySpec& k : kKeys) {
        if (k.required && !seen.count(k.name)) {
            *error = path + ": " + k.name + " is missing";
            return -1;
        }
    }
    if (!seen.count("LOG_KEY")) {
        warnings->push_back(path + ": no LOG_KEY; log files are written in plain text");
    }
    return 0;
}

// Replaces a path value with the file's contents.
int LoadPem(const std::string& folder, const char* key, bool isPrivate, std::string* value, std::string* error)
{
    // The first character can be read because ReadPath refuses an empty value and the TLS file
    // keys are required. A relative name is resolved against the configuration file's folder, not
    // the working directory: "ca.pem" beside "/etc/a.conf" is "/etc/ca.pem".
    const std::string path = (*value)[0] == '/' ? *value : folder + "/" + *value;
    std::string reason;
    std::string text = ReadCheckedFile(path, isPrivate, &reason);
    if (!reason.empty()) {
        *error = std::string(key) + ": " + reason;
        return -1;
    }
    if (text.empty()) {
        *error = std::string(key) + ": " + path + " is empty";
        return -1;
    }
    // The swap moves the contents into the config without another copy; the local string is left
    // with the path.
    value->swap(text);
    return 0;
}

}  // namespace

void VupConfig::Wipe()
{
    // Zeroing must come before clear, which sets the size to 0 and leaves the old bytes in memory.
    auto wipe = [](auto& v) {
        Zero(v.data(), v.size());
        v.clear();
    };
    wipe(handshakeKey);
    wipe(handshakeIv);
    wipe(checksumSeed);
    wipe(accessToken);
    wipe(logKey);
    wipe(tlsCa);
    wipe(tlsCert);
    wipe(tlsKey);
    wipe(tlsKeyPassphrase);
    // The switches return to the values that apply when their keys are absent: discovery on, other
    // senders off.
    discovery = true;
    ueventAnySender = false;
}

// Reads and checks the lines first and then swaps each TLS path for the contents of its file. Each
// step runs only if the one before it succeeded. Returns 0, or -1 with the reason in *error.
int ReadVupConfig(const std::string& path, VupConfig* config, std::string* error, std::vector<std::string>* warnings)
{
    // Starting from a wiped config keeps values of an earlier read from surviving where a key is
    // now left out.
    config->Wipe();
    error->clear();
    std::string text = ReadCheckedFile(path, true, error);
    int rc = error->empty() ? ParseLines(path, text, config, error, warnings) : -1;
    // Runs on failure too, as the text holds the secrets in plain form.
    Zero(text.data(), text.size());
    const std::string folder = FolderOf(path);
    if (rc == 0) {
        rc = LoadPem(folder, "TLS_CA", false, &config->tlsCa, error);
    }
    if (rc == 0) {
        rc = LoadPem(folder, "TLS_CERT", false, &config->tlsCert, error);
    }
    if (rc == 0) {
        // The private key must pass the same owner and mode checks as the configuration file; the
        // two certificate files may be readable by others.
        rc = LoadPem(folder, "TLS_KEY", true, &config->tlsKey, error);
    }
    if (rc != 0) {
        // After a failure the caller gets an emptied config with default switches, not a
        // half-filled one.
        config->Wipe();
    }
    return rc;
}
