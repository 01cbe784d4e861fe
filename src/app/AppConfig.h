// The process-wide configuration of the presentation client: the log-file key and the TLS material of its clients.
#pragma once

#include <string>

// Secrets reach the program as configuration (the program start-up fills this record from
// its configuration sources; tests fill it directly); none of them is a constant of the code
// and none is ever written to a log line.
struct AppConfig {
    // Key of the encrypted log files: 1 to 32 bytes (zero-padded to the cipher's key size by
    // the logger). Empty: the log files are written in the clear.
    std::string logFileKey;
    // PEM texts handed to every client KF creates; empty ones are not set.
    std::string rootCert;           // the receivers' CAs and their CRLs
    std::string clientCert;
    std::string clientKey;
    std::string clientKeyPassphrase;
};

// Copies in and out under one mutex: any thread, at any time. A copy taken by a reader is
// not affected by a later SetAppConfig.
void SetAppConfig(const AppConfig& config);
AppConfig GetAppConfig();
