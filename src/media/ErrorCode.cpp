// Constant tables of media error names and platform error texts, and their lookups.
#include "ErrorCode.h"

#include <cstddef>

// Turns numeric error codes into constant strings by scanning small tables from the top. The
// pipeline's own signed codes have one table and one lookup; the platform codes have a table per
// module, all searched by the Find template with that module's fallback text. No lookup returns
// null for the rows given here, so results can go straight into a "%s". The array sizes are
// repeated in the header's extern declarations, which also give these const objects external
// linkage, so a new row means changing both places.
const std::array<ErrorInformationRow, 21> ErrorInformationTable = {{
    {iErrorCodeSuccess, "iErrorCodeSuccess"},
    {iErrorCodeUnknown, "iErrorCodeUnknown"},
    {iErrorCodeFault, "iErrorCodeFault"},
    {iErrorCodeVideoCaptureNotInitialized, "iErrorCodeVideoCaptureNotInitialized"},
    {iErrorCodeAudioCaptureNotInitialized, "iErrorCodeAudioCaptureNotInitialized"},
    {iErrorCodeVideoEncoderNotInitialized, "iErrorCodeVideoEncoderNotInitialized"},
    {iErrorCodeVideoProcessorNotInitialized, "iErrorCodeVideoProcessorNotInitialized"},
    {iErrorCodeContentSharingNotInitialized, "iErrorCodeContentSharingNotInitialized"},
    {iErrorCodeSourceIsNotExisted, "iErrorCodeSourceIsNotExisted"},
    {iErrorCodeSourceIsExisted, "iErrorCodeSourceIsExisted"},
    {iErrorCodeNotImplemented, "iErrorCodeNotImplemented"},
    {iErrorCodeNotSupported, "iErrorCodeNotSupported"},
    {iErrorCodeInvalidWindow, "iErrorCodeInvalidWindow"},
    {iErrorCodeInvalidResolution, "iErrorCodeInvalidResolution"},
    {iErrorCodeBusy, "iErrorCodeBusy"},
    {iErrorCodeInProgress, "iErrorCodeInProgress"},
    {iErrorCodeNoMem, "iErrorCodeNoMem"},
    {iErrorCodeTimeout, "iErrorCodeTimeout"},
    {iErrorCodeInterrupted, "iErrorCodeInterrupted"},
    {iErrorCodeOutOfRange, "iErrorCodeOutOfRange"},
    {iErrorCodeInvalidValue, "iErrorCodeInvalidValue"},
}};

// Too few rows for the stated size would still compile: the rest become code 0 with a null text,
// which a lookup of 0 would then return. Too many rows do not compile.
const std::array<ErrorMessageRow, 19> g_viErrorMessages = {{
    {0xA0088001, "Invalid VI device ID"},
    {0xA0088002, "Invalid VI channel ID"},
    {0xA0088003, "Illegal parameter"},
    {0xA0088004, "VI channel already exists"},
    {0xA0088005, "VI channel does not exist"},
    {0xA0088006, "Null pointer"},
    {0xA0088007, "Channel not configured"},
    {0xA0088008, "Feature not supported"},
    {0xA0088009, "No permission"},
    {0xA008800A, "Invalid pipe ID"},
    {0xA008800C, "Out of memory"},
    {0xA008800E, "Buffer empty"},
    {0xA008800F, "Buffer full"},
    {0xA0088010, "System not ready"},
    {0xA0088012, "VI busy"},
    {0xA0088014, "Device is Exist"},
    {0xA0088015, "Device is not Exist"},
    {0xA0088016, "Pipe is Exist"},
    {0xA0088017, "Pipe is not Exist"},
}};

// The codes have gaps, so they are searched and not used as an index: 0xA0048001 has no row and
// gives "Unknown VENC error".
const std::array<ErrorMessageRow, 14> g_vencErrorMessages = {{
    {0xA0048002, "Invalid VENC channel ID"},
    {0xA0048003, "Illegal parameter"},
    {0xA0048004, "The Device is already exists"},
    {0xA0048005, "The Device does not exist"},
    {0xA0048006, "Null pointer"},
    {0xA0048007, "Channel not configured"},
    {0xA0048008, "Feature not supported"},
    {0xA0048009, "No permission"},
    {0xA004800C, "Not enough memory"},
    {0xA004800D, "No buffer available"},
    {0xA004800E, "Buffer empty"},
    {0xA004800F, "Buffer full"},
    {0xA0048010, "System not ready"},
    {0xA0048012, "VENC is busy"},
}};

// Rows share the prefix 0xA00A8 and differ in the last three digits, which jump from 012 to 041 at
// the end.
const std::array<ErrorMessageRow, 15> g_aiErrorMessages = {{
    {0xA00A8001, "Invalid AI device ID"},
    {0xA00A8002, "Invalid AI channel ID"},
    {0xA00A8003, "Illegal AI parameter"},
    {0xA00A8005, "AI channel is not Enabled"},
    {0xA00A8006, "Null pointer"},
    {0xA00A8007, "AI channel not configured"},
    {0xA00A8008, "AI feature not supported"},
    {0xA00A8009, "No permission for AI operation"},
    {0xA00A800C, "AI memory allocation failed"},
    {0xA00A800D, "AI buffer allocation failed"},
    {0xA00A800E, "AI buffer is empty"},
    {0xA00A800F, "AI buffer is full"},
    {0xA00A8010, "AI system not ready"},
    {0xA00A8012, "AI is busy"},
    {0xA00A8041, "AI VQE (Voice Quality Enhancement) error"},
}};

// Mirrors the AI table row by row, with the prefix 0xA00B8 in place of 0xA00A8; a row added to one
// may belong in the other.
const std::array<ErrorMessageRow, 15> g_aoErrorMessages = {{
    {0xA00B8001, "Invalid AO device ID"},
    {0xA00B8002, "Invalid AO channel ID"},
    {0xA00B8003, "Illegal AO parameter"},
    {0xA00B8005, "AO channel is not Enabled"},
    {0xA00B8006, "Null pointer"},
    {0xA00B8007, "AO channel not configured"},
    {0xA00B8008, "AO feature not supported"},
    {0xA00B8009, "No permission for AO operation"},
    {0xA00B800C, "AO memory allocation failed"},
    {0xA00B800D, "AO buffer allocation failed"},
    {0xA00B800E, "AO buffer is empty"},
    {0xA00B800F, "AO buffer is full"},
    {0xA00B8010, "AO system not ready"},
    {0xA00B8012, "AO is busy"},
    {0xA00B8041, "AO VQE (Voice Quality Enhancement) error"},
}};

// The same endings recur across modules with their own wording: 003 is "Invalid parameter" here
// but "Illegal parameter" for VENC.
const std::array<ErrorMessageRow, 7> g_sysErrorMessages = {{
    {0xA0028003, "Invalid parameter"},
    {0xA0028006, "Null pointer error"},
    {0xA0028008, "Unsupported function"},
    {0xA0028009, "Operation not permitted"},
    {0xA002800C, "Memory allocation failed"},
    {0xA0028010, "System attributes not configured"},
    {0xA0028012, "System busy"},
}};

namespace {

// N is deduced from the table, so one body serves arrays of different lengths. The first match
// wins, which makes a duplicate code lower down unreachable.
template <std::size_t N>
const char* Find(const std::array<ErrorMessageRow, N>& rows, int code, const char* fallback)
{
    // The platform codes have the top bit set and arrive as negative ints: -1610055677 converts
    // modulo 2^32 to 0xA0088003, which is "Illegal parameter" in the VI table.
    const uint32_t key = static_cast<uint32_t>(code);
    for (const ErrorMessageRow& row : rows) {
        if (row.code == key)
            return row.text;
    }
    return fallback;
}

}  // namespace

const char* GetErrorInformation(int code)
{
    // Compared as signed values, since these codes are 0 or run from -1099 to -1080: -1098 gives
    // "iErrorCodeFault". A platform code finds no row here.
    for (const ErrorInformationRow& row : ErrorInformationTable) {
        if (row.code == code)
            return row.name;
    }
    return "UNKNOWN ERROR CODE";
}

// The caller must pick the lookup of the module that failed, because the tables share no codes:
// 0xA0048003 passed here gives "Unknown VI error".
const char* GetVIErrorMessage(int code) { return Find(g_viErrorMessages, code, "Unknown VI error"); }
const char* GetVENCErrorMessage(int code) { return Find(g_vencErrorMessages, code, "Unknown VENC error"); }
const char* GetAIErrorMessage(int code) { return Find(g_aiErrorMessages, code, "Unknown AI error"); }
const char* GetAOErrorMessage(int code) { return Find(g_aoErrorMessages, code, "Unknown AO error"); }
// No platform table has a row for 0, so a call that returned 0 would also get the fallback; look
// up a code only after a failure.
const char* GetSYSErrorMessage(int code) { return Find(g_sysErrorMessages, code, "Unknown SYS error"); }
