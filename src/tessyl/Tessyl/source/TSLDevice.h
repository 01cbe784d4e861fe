// The record of one discovered receiver as the finder hands it to its listener and the registry copies it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace TSL {

// Built by the finder on its own stack for one listener call (or into a caller's list);
// the listener copies what it keeps. Attribute keys are the finder's kAttribute... names.
struct _TSLDevice {
    std::string id;
    uint32_t index = 0;
    std::string name;
    std::string ip;
    uint16_t port = 0;
    uint16_t mss = 0;
    uint16_t ss = 0;
    std::map<std::string, std::string> attributes;
};

}  // namespace TSL
