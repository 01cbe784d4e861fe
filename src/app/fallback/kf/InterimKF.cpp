// Interim protocol facade: the one operation with a body.
#include "InterimKF.h"

#include <string_view>

std::string InterimKF::addManualDevice(const char* address)
{
    if (address == nullptr)
        return {};
    const std::string_view text(address);
    const std::string_view host = text.substr(0, text.find(':'));
    return std::string(host);
}
