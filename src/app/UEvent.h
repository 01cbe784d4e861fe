// The USB gadget uevent monitor: a netlink listener thread, the uevent parser and its five callbacks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

// One received uevent: the strings after the header, numbered from 0. The pointers point
// into the buffer the event was split from and are valid as long as it is.
struct _uevent {
    static constexpr int kMaxStrings = 30;
    int size = 0;
    const char* strs[kMaxStrings] = {};
};

// One field of a HID report: its width in bits and, once extracted, its value.
struct _hid_report_item {
    int32_t width = 0;
    int32_t value = 0;
    bool hasValue = false;
};

// Reads text as hexadecimal numbers separated by runs of blanks into a new array (*bytes,
// freed by the caller with free()), each number kept to its low 8 bits; a character that
// does not begin a number ends the reading. Returns the count, -1 when out of memory.
int parse_hex_string(const char* text, unsigned char** bytes);
// 1 when both are given and text begins with prefix, else 0.
int compare(const char* text, const char* prefix);

// Listens for the kernel's kobject uevents on its own thread ("event_monitor") and turns
// the USB audio ("u_audio") and HID ("u_hid") gadget events into callback calls.
//
// Threads: start and stop from the owner's thread; parsing and every callback run on the
// monitor thread. Set the callbacks and the sender switch before start. All printing goes
// to standard output.
class UEvent final {
public:
    // The largest uevent the kernel sends; longer or truncated messages are dropped.
    static constexpr size_t kMaxMessage = 2048;
    static constexpr size_t kMinMessage = 32;
    // How long one receive waits, so a stop is seen within this time.
    static constexpr int kReceiveTimeoutMs = 100;
    // The kernel's uevent multicast group (udev re-sends on group 2 in its own framing).
    static constexpr uint32_t kKernelGroup = 1;

    UEvent() = default;
    ~UEvent();
    UEvent(const UEvent&) = delete;
    UEvent& operator=(const UEvent&) = delete;

    std::function<void(bool)> PlayToWPS;
    std::function<void(bool)> PlayToPC;
    std::function<void(bool)> VCMicrophoneMute;
    std::function<void(uint32_t)> SpeakerVolume;
    std::function<void(bool)> SpeakerMute;

    // Only the kernel (netlink port id 0) is listened to unless this is set, which tests
    // and off-device runs use to feed events from user space.
    void SetAcceptAnySender(bool any) { mAnySender = any; }

    void uevent_monitor_start();
    void uevent_monitor_stop();

    // Cuts a received message (size bytes, not necessarily NUL-terminated) into event.
    // The message is copied into storage (at least size + 1 bytes), which event then points
    // into. False, with "Invalid message" printed, for a message shorter than kMinMessage
    // or longer than kMaxMessage.
    static bool SplitMessage(const char* data, size_t size, char* storage, _uevent* event);
    // Parses one event and calls the matching callback. Nothing for an event with no string.
    void ParseEvent(const _uevent* event);

private:
    void Event_monitor_thread();
    void AudioEvent(const _uevent* event);
    void Play(const char* direct, const char* status);
    void SetSamplerate(const char* direct, const char* status);
    void SetVolume(const char* direct, const char* status);
    void SetMute(const char* direct, const char* status);
    void hid_event_handler(const _uevent* event);
    void hid_set_report_event_handler(const char* data);
    void telephony_led_report_handler(const char* report);
    void setMicphoneMute(int mute);
    static void hid_set_report_get_report_item(const char* text, int index, int width, _hid_report_item* item);

    std::atomic<bool> mRunning{false};
    std::atomic<bool> mAnySender{false};
    std::thread mThread;  // started and joined on the owner's thread
};
