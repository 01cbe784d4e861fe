// The SSDP vocabulary tables.
#include "SimpleSSDP.h"

namespace TSL {

const char* const kAppTypeString[kAppTypeCount] = {
    "UNKNOWN", "Tessyl_WPS", "Tessyl_Client", "Tessyl_ButtonClient", "Tessyl_ModeratorClient", "", "", "", "",
};

const char* const SimpleSSDP::kHTTPVersionString[kHTTPVersionCount] = {"HTTP/1.0", "HTTP/1.1"};

const char* const SimpleSSDP::kSSDPMethodString[kSSDPMethodCount] = {"M-SEARCH", "NOTIFY"};

const char* const SimpleSSDP::kSSDPHeaderFieldString[kSSDPHeaderFieldCount] = {
    "HOST", "MAN", "MX", "ST", "CACHE-CONTROL", "LOCATION", "EXT", "SERVER",
    "NT", "NTS", "USN", "USER-AGENT", "ECHO", "IF", "OPT",
};

}  // namespace TSL
