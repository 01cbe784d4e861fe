// Result codes of the test receiver: the same numbers the protocol puts on the wire.
#pragma once

namespace rcv {

// Every operation of this library returns 0 or one of these negative codes; nothing throws
// across the public interface. The values match the protocol's error codes, so a code can be
// sent to a client unchanged (a refused log-in, an error response).
enum Result : int {
    kOk = 0,
    kUnknown = -999,
    kInvalid = -998,
    kNotInitialized = -997,
    kNotImplemented = -996,
    kNotSupported = -995,
    kBusy = -994,
    kNoMem = -993,
    kTimeout = -992,
    kEof = -991,
    kCancel = -990,
    kTryAgain = -989,
    kIo = -988,
    kNotExist = -987,
    kExist = -986,
    kFault = -985,
    kAccess = -984,
    kOutOfRange = -977,
};

// "kTimeout" and friends, or "code %d" for any other value; for event texts.
const char* ResultName(int code);

}  // namespace rcv
