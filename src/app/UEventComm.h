// The application's owner of the USB gadget uevent monitor.
#pragma once

#include "UEvent.h"

#include <cstdint>
#include <functional>
#include <memory>

// Bind the callbacks, then Init (which copies them into a new UEvent), then MonitorStart.
// The callbacks run on the monitor's thread. Owner's thread only.
class UEventComm final {
public:
    UEventComm() = default;
    ~UEventComm();
    UEventComm(const UEventComm&) = delete;
    UEventComm& operator=(const UEventComm&) = delete;

    std::function<void(bool)> PlayToWPS;
    std::function<void(bool)> PlayToPC;
    std::function<void(bool)> VCMicrophoneMute;
    std::function<void(bool)> SpeakerMute;
    std::function<void(uint32_t)> SpeakerVolume;

    // Listen to any netlink sender, not only the kernel (tests, off-device runs). Takes
    // effect at Init.
    void SetAcceptAnySender(bool any) { mAnySender = any; }

    void Init();
    void MonitorStart();
    void Uninit();

private:
    bool mAnySender = false;
    std::unique_ptr<UEvent> mEvent;  // null until Init
};
