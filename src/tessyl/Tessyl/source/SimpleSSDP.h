// The SSDP vocabulary shared by the receiver finder and the SSDP peer: method, version and header-name tables, the protocol and application-type names.
#pragma once

namespace TSL {

// The protocol's own name, as it appears in search targets and user agents.
inline constexpr const char* kTessyl = "Tessyl";

// Application-type names, indexed by the "APP_TYPE" setting; slots 5 to 8 hold no name.
inline constexpr int kAppTypeCount = 9;
extern const char* const kAppTypeString[kAppTypeCount];

class SimpleSSDP {
public:
    enum HTTPVersion : int {
        kHTTPVersion10 = 0,
        kHTTPVersion11 = 1,
        kHTTPVersionCount,
    };
    enum SSDPMethod : int {
        kSSDPMethodMSearch = 0,
        kSSDPMethodNotify = 1,
        kSSDPMethodCount,
    };
    // Header names as written and compared on the wire (exactly, upper case).
    enum SSDPHeaderField : int {
        kSSDPHeaderFieldHost = 0,
        kSSDPHeaderFieldMan = 1,
        kSSDPHeaderFieldMx = 2,
        kSSDPHeaderFieldSt = 3,
        kSSDPHeaderFieldCacheControl = 4,
        kSSDPHeaderFieldLocation = 5,
        kSSDPHeaderFieldExt = 6,
        kSSDPHeaderFieldServer = 7,
        kSSDPHeaderFieldNt = 8,
        kSSDPHeaderFieldNts = 9,
        kSSDPHeaderFieldUsn = 10,
        kSSDPHeaderFieldUserAgent = 11,
        kSSDPHeaderFieldEcho = 12,
        kSSDPHeaderFieldIf = 13,
        kSSDPHeaderFieldOpt = 14,
        kSSDPHeaderFieldCount,
    };

    static const char* const kHTTPVersionString[kHTTPVersionCount];
    static const char* const kSSDPMethodString[kSSDPMethodCount];
    static const char* const kSSDPHeaderFieldString[kSSDPHeaderFieldCount];

    // The double quotes belong to the value.
    static constexpr const char* kHeaderValueSSDPDiscover = "\"ssdp:discover\"";
    static constexpr const char* kHeaderValueSSDPAlive = "ssdp:alive";
    static constexpr const char* kHeaderValueSSDPByeBye = "ssdp:byebye";
    // The CACHE-CONTROL directive that carries the lifetime in seconds.
    static constexpr const char* kMaxAge = "max-age";
};

}  // namespace TSL
