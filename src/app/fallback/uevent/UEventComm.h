// Interim USB gadget event owner for building the application facade before the real one lands.
#pragma once

#include <cstdint>
#include <functional>

// The five handler members and the operations the facade calls; used only while
// src/app/UEventComm.h is absent. Nothing is monitored.
class UEventComm {
public:
    UEventComm() = default;
    virtual ~UEventComm() = default;
    UEventComm(const UEventComm&) = delete;
    UEventComm& operator=(const UEventComm&) = delete;

    std::function<void(bool)> m_fnPlayToWPS;
    std::function<void(bool)> m_fnPlayToPC;
    std::function<void(bool)> m_fnVCMicrophoneSetMute;
    std::function<void(bool)> m_fnSpeakerSetMute;
    std::function<void(uint32_t)> m_fnSpeakerSetVolume;

    virtual void Init() {}
    virtual void MonitorStart() {}
    virtual void Uninit() {}
};
