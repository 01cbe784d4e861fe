// The USB gadget library's calls that the application makes: gadget set-up and camera frames.
#pragma once

#include <cstdint>

extern "C" {

// Gadget composition for kf_usbg_init.
enum {
    KF_USBG_MODE_CAMERA_AND_SOUND = 0,
    KF_USBG_MODE_CAMERA_ONLY = 1,
    KF_USBG_MODE_SOUND_ONLY = 2,
};

// Sets up the gadget functions of mode (see above); the second argument is 0. Returns 0,
// or a negative number when the gadget could not be set up. May be called again to change
// the composition.
int kf_usbg_init(int mode, int reserved);

// Queues one camera picture (an H.264 access unit or a JPEG still) for the host. The bytes
// are copied before the call returns, so data may be reused at once. Never waits: it runs
// on a stream's receiver thread. Returns 0 when queued (a full queue drops its oldest
// picture), negative when refused (no camera function set up, no data, size <= 0 or too
// large). Any thread.
int kf_uvc_enqueue_frame(const void* data, int32_t size);
}
