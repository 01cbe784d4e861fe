// The media pipeline's own error codes with their names, and the texts of the platform media framework's codes.
#pragma once

#include <array>
#include <cstdint>

enum MediaErrorCode : int {
    iErrorCodeSuccess = 0,
    iErrorCodeUnknown = -1099,
    iErrorCodeFault = -1098,
    iErrorCodeVideoCaptureNotInitialized = -1097,
    iErrorCodeAudioCaptureNotInitialized = -1096,
    iErrorCodeVideoEncoderNotInitialized = -1095,
    iErrorCodeVideoProcessorNotInitialized = -1094,
    iErrorCodeContentSharingNotInitialized = -1093,
    iErrorCodeSourceIsNotExisted = -1092,
    iErrorCodeSourceIsExisted = -1091,
    iErrorCodeNotImplemented = -1090,
    iErrorCodeNotSupported = -1089,
    iErrorCodeInvalidWindow = -1088,
    iErrorCodeInvalidResolution = -1087,
    iErrorCodeBusy = -1086,
    iErrorCodeInProgress = -1085,
    iErrorCodeNoMem = -1084,
    iErrorCodeTimeout = -1083,
    iErrorCodeInterrupted = -1082,
    iErrorCodeOutOfRange = -1081,
    iErrorCodeInvalidValue = -1080,
};

// One row of a name or text table. The tables are constants: never built, never freed,
// readable from every thread at any time, also while the process exits.
struct ErrorInformationRow {
    int code;
    const char* name;
};
struct ErrorMessageRow {
    uint32_t code;
    const char* text;
};

extern const std::array<ErrorInformationRow, 21> ErrorInformationTable;
extern const std::array<ErrorMessageRow, 19> g_viErrorMessages;
extern const std::array<ErrorMessageRow, 14> g_vencErrorMessages;
extern const std::array<ErrorMessageRow, 15> g_aiErrorMessages;
extern const std::array<ErrorMessageRow, 15> g_aoErrorMessages;
extern const std::array<ErrorMessageRow, 7> g_sysErrorMessages;

// "UNKNOWN ERROR CODE" for a code outside the table.
const char* GetErrorInformation(int code);
// The framework returns its codes as int; they are compared as uint32. Each gives its
// module's fallback ("Unknown VI error", ...) for a code not in its table.
const char* GetVIErrorMessage(int code);
const char* GetVENCErrorMessage(int code);
const char* GetAIErrorMessage(int code);
const char* GetAOErrorMessage(int code);
const char* GetSYSErrorMessage(int code);
