// Names of the result codes.
#include "Result.h"

#include <cstdio>

namespace rcv {

// Maps a result code to the spelling of its enumerator, for readable event texts. The returned
// pointers are string literals, so callers must not free them and may keep them. A code added to
// the enum needs its own case here to be named.
const char* ResultName(int code) {
    switch (code) {
    case kOk: return "kOk";
    case kUnknown: return "kUnknown";
    case kInvalid: return "kInvalid";
    case kNotInitialized: return "kNotInitialized";
    case kNotImplemented: return "kNotImplemented";
    case kNotSupported: return "kNotSupported";
    case kBusy: return "kBusy";
    case kNoMem: return "kNoMem";
    case kTimeout: return "kTimeout";
    case kEof: return "kEof";
    case kCancel: return "kCancel";
    case kTryAgain: return "kTryAgain";
    case kIo: return "kIo";
    case kNotExist: return "kNotExist";
    case kExist: return "kExist";
    case kFault: return "kFault";
    case kAccess: return "kAccess";
    case kOutOfRange: return "kOutOfRange";
    default: return "code";
    }
}

}  // namespace rcv
