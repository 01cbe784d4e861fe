// Fuzzes Quenlo's reading of bus signal texts and match rules: the record it queues must agree with the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "communicator.h"
#include "dbus_channel.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const KFSYS::event_record record = KFSYS::communicator::parse_event(text);
    if (record.type != KFSYS::kEventUnknown) {
        // Only a signal with a number is an event, and only from the two interfaces.
        Check(text.find("value=") != std::string::npos);
        Check(text.find(KFSYS::kSysInterface) != std::string::npos || text.find(KFSYS::kWpsInterface) != std::string::npos);
        Check(record.type <= KFSYS::kEventRestartSwitch);
        Check(record.sender.empty() && record.interface.empty() && record.member.empty());
    }
    std::string sender, interface, member;
    KFSYS::dbus_channel::parseRule(text, sender, interface, member);
    Check(sender.size() <= size && interface.size() <= size && member.size() <= size);
    return 0;
}
