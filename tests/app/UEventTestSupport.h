// Uevent messages built from their strings, and a UEvent whose callbacks record what they were told.
#pragma once

#include "UEvent.h"
#include "UEventComm.h"

#include "LineLog.h"

#include <string>
#include <vector>

namespace vup::test {

constexpr const char* kAudioHeader = "change@/devices/virtual/u_audio/uac1";

// header, then each string, each followed by a NUL unless finalNul is false for the last.
inline std::string UeventMessage(const std::vector<std::string>& strings, bool finalNul = true,
                                 const std::string& header = kAudioHeader)
{
    std::string m = header;
    m.push_back('\0');
    for (size_t i = 0; i < strings.size(); ++i) {
        m += strings[i];
        if (finalNul || i + 1 < strings.size()) {
            m.push_back('\0');
        }
    }
    return m;
}

// The strings of a u_audio event at positions 0 to 5 (as the gadget driver sends them).
inline std::vector<std::string> AudioStrings(const std::string& event, const std::string& direct,
                                             const std::string& status)
{
    return {"ACTION=change", "DEVPATH=/devices/virtual/u_audio/uac1", "SUBSYSTEM=u_audio", event, direct, status};
}

inline std::vector<std::string> HidStrings(const std::string& action, const std::string& data)
{
    return {"ACTION=change", "DEVPATH=/devices/virtual/u_hid/hidg0", "SUBSYSTEM=devices", action, data,
            "SUBSYSTEM=u_hid"};
}

// Binds all five callbacks of target to lines "PlayToWPS 1", "SpeakerVolume 55", ...
template <typename Target>
void RecordCallbacks(Target& target, TSL::test::LineLog& log)
{
    auto flag = [&log](const char* name) { return [&log, name](bool on) { log.add(std::string(name) + (on ? " 1" : " 0")); }; };
    target.PlayToWPS = flag("PlayToWPS");
    target.PlayToPC = flag("PlayToPC");
    target.VCMicrophoneMute = flag("MicMute");
    target.SpeakerMute = flag("SpeakerMute");
    target.SpeakerVolume = [&log](uint32_t v) { log.add("SpeakerVolume " + std::to_string(v)); };
}

}  // namespace vup::test
