// The application's owner of the USB gadget uevent monitor.
#include "UEventComm.h"

#include <cstdio>

// Holds one UEvent and passes the owner's settings to it; callbacks changed after Init reach the
// monitor at the next Init, which stops the old one first, and Uninit stops the thread but keeps
// the object.
UEventComm::~UEventComm()
{
    Uninit();
}

void UEventComm::Init()
{
    if (mEvent) {
        mEvent->uevent_monitor_stop();
    }
    mEvent = std::make_unique<UEvent>();
    mEvent->PlayToWPS = PlayToWPS;
    mEvent->PlayToPC = PlayToPC;
    mEvent->VCMicrophoneMute = VCMicrophoneMute;
    mEvent->SpeakerVolume = SpeakerVolume;
    mEvent->SpeakerMute = SpeakerMute;
    mEvent->SetAcceptAnySender(mAnySender);
}

void UEventComm::MonitorStart()
{
    printf("MonitorStart\n");
    if (mEvent) {
        mEvent->uevent_monitor_start();
    }
}

void UEventComm::Uninit()
{
    if (mEvent) {
        mEvent->uevent_monitor_stop();
    }
}
