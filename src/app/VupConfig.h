// Vup's configuration file: the secrets, TLS material and test switches, read from KEY=VALUE lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the file lives on the device (under the root prefix).
constexpr const char* kVupConfigPath = "/etc/Vup/Vup.conf";

// What the file gives. Secrets are held only here and in the library's own copies; Wipe
// (and the destructor) zero them. Nothing of it is ever logged.
struct VupConfig {
    std::vector<uint8_t> handshakeKey;  // HANDSHAKE_KEY: 32 bytes
    std::vector<uint8_t> handshakeIv;   // HANDSHAKE_IV: the 32-byte block
    std::string checksumSeed;           // CHECKSUM_SEED: 18 characters
    std::string accessToken;            // ACCESS_TOKEN: 32 letters and digits
    std::vector<uint8_t> logKey;        // LOG_KEY: up to 32 bytes; empty: plain log files
    std::string tlsCa;                  // TLS_CA: PEM text of CA certificates and CRLs
    std::string tlsCert;                // TLS_CERT: PEM text of the client certificate
    std::string tlsKey;                 // TLS_KEY: PEM text of the client key
    std::string tlsKeyPassphrase;       // TLS_KEY_PASSPHRASE: empty for a plain key
    bool discovery = true;              // DISCOVERY: receiver discovery on
    bool ueventAnySender = false;       // UEVENT_ANY_SENDER: uevents from any netlink sender

    VupConfig() = default;
    ~VupConfig() { Wipe(); }
    VupConfig(const VupConfig&) = delete;
    VupConfig& operator=(const VupConfig&) = delete;
    void Wipe();
};

// Reads the file at path into config. 0, or -1 with a message in *error naming the file,
// line and key (never a value). The file and the TLS_KEY file are refused unless each is a
// regular file (not a symbolic link) of the process's user that group and others can
// neither read nor write. Relative TLS paths are taken from the file's folder. *warnings
// receives notices (no LOG_KEY: plain log files). On failure config is wiped.
int ReadVupConfig(const std::string& path, VupConfig* config, std::string* error, std::vector<std::string>* warnings);
