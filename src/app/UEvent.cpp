// The USB gadget uevent monitor: netlink receive loop, message splitting and the u_audio / u_hid parser.
#include "UEvent.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Receives kernel uevents on a thread of its own and turns the USB audio and HID gadget messages
// into callback calls. The loop takes one datagram at a time, SplitMessage cuts it in place into
// strings, and ParseEvent picks the audio or the HID branch from the subsystem strings. Both
// branches read strings at fixed positions and compare prefixes, so the order of strings within a
// message matters. The atomic mRunning links the owner's thread to the loop, and stopping waits
// until the thread has ended.
constexpr const char* kThreadName = "event_monitor";
// Limits the dump in ParseEvent, not the parsing; the parser itself looks no further than string
// 5.
constexpr int kPrintedStrings = 10;
constexpr int kTelephonyReportId = 3;
constexpr int kTelephonyFields = 7;
// Counted from 0, so this is the third one-bit field after the report id.
constexpr int kMicrophoneMuteField = 2;
constexpr int kDefaultVolume = 100;
// The sample-rate status is "SAMPLE_RATE=<n>": the number starts at its 13th character.
constexpr size_t kSampleRateOffset = 12;

constexpr const char* kAudioSubsystem = "SUBSYSTEM=u_audio";
constexpr const char* kDevicesSubsystem = "SUBSYSTEM=devices";
constexpr const char* kHidSubsystem = "SUBSYSTEM=u_hid";
constexpr const char* kSetInterface = "USB_STATE=SET_INTERFACE";
constexpr const char* kSetSampleRate = "USB_STATE=SET_SAMPLE_RATE";
constexpr const char* kSetVolume = "USB_STATE=SET_VOLUME";
constexpr const char* kSetMute = "USB_STATE=SET_MUTE";
constexpr const char* kDirectionTag = "STREAM_DIRECTION=";
constexpr const char* kStateTag = "STREAM_STATE=";
constexpr const char* kSetReport = "ACTION=SET_REPORT";
constexpr const char* kReportTag = "REPORT_DATA=";

// None stands for a direction text that cannot be read; the audio handlers then make no callback.
enum class Direction { None, Out, In };

bool StartsWith(const char* text, const char* prefix)
{
    // A null text is no match, so callers can pass a string the event lacks. Text after the prefix
    // is ignored.
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// OUT: the host plays to the unit's speaker; IN: the host records from its microphone.
Direction ReadDirection(const char* direct)
{
    if (!StartsWith(direct, kDirectionTag)) {
        return Direction::None;
    }
    const char* rest = direct + strlen(kDirectionTag);
    if (StartsWith(rest, "OUT")) {
        return Direction::Out;
    }
    if (StartsWith(rest, "IN")) {
        return Direction::In;
    }
    return Direction::None;
}

// True when text is word or a leading part of it (the empty text included).
bool IsLeadingPart(const char* text, const char* word)
{
    const size_t n = strlen(text);
    return n <= strlen(word) && strncmp(text, word, n) == 0;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Walks the numbers of text; out (when given) receives each one's low 8 bits.
int ReadHexNumbers(const char* text, unsigned char* out)
{
    int count = 0;
    const char* p = text;
    for (;;) {
        // Blanks are skipped before each number, so leading blanks and runs of them do not add to
        // the count.
        while (IsBlank(*p)) {
            ++p;
        }
        // The terminator is no hex digit either, so this test also ends the walk at the end of the
        // text. "0x03" gives one number, 0, because the x stops the reading.
        if (HexDigit(*p) < 0) {
            return count;
        }
        unsigned value = 0;
        for (int d; (d = HexDigit(*p)) >= 0; ++p) {
            // Masking at every digit keeps the value from overflowing however long the number is:
            // "1ff" goes 0x01, 0x1f, 0xff.
            value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFu;
        }
        if (out) {
            out[count] = static_cast<unsigned char>(value);
        }
        ++count;
    }
}

// Owns the netlink socket of the monitor thread.
class NetlinkSocket final {
public:
    // A failed socket call leaves -1 here, which the thread checks through fd() before it uses the
    // socket. SOCK_CLOEXEC keeps the descriptor out of programs the process executes.
    NetlinkSocket() : mFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) {}
    ~NetlinkSocket()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return mFd; }

private:
    int mFd;
};

}  // namespace

int parse_hex_string(const char* text, unsigned char** bytes)
{
    if (!text || !bytes) {
        return 0;
    }
    // The first pass counts and the second one stores. Both walk the same text by the same rules,
    // so the array is exactly large enough. At least one byte is requested, because malloc(0) may
    // return null and would look like a lack of memory.
    const int count = ReadHexNumbers(text, nullptr);
    *bytes = static_cast<unsigned char*>(malloc(count > 0 ? static_cast<size_t>(count) : 1));
    if (!*bytes) {
        printf("Memory allocation failed.\n");
        return -1;
    }
    ReadHexNumbers(text, *bytes);
    return count;
}

int compare(const char* text, const char* prefix)
{
    return text && prefix && StartsWith(text, prefix) ? 1 : 0;
}

UEvent::~UEvent()
{
    uevent_monitor_stop();
}

void UEvent::uevent_monitor_start()
{
    printf("uevent_monitor_start\n");
    // A thread that returned early, for instance after a bind error, is still joinable, so
    // uevent_monitor_stop must run before another start has an effect.
    if (mThread.joinable()) {
        return;
    }
    // Set before the thread exists; otherwise the loop could see false and end at once.
    mRunning = true;
    mThread = std::thread([this] { Event_monitor_thread(); });
}

void UEvent::uevent_monitor_stop()
{
    // The flag must be cleared before the join, or the loop would keep running and the join would
    // not return. The wait covers the current receive timeout and any callback in progress. Do not
    // call this from a callback: a thread cannot join itself.
    mRunning = false;
    if (mThread.joinable()) {
        mThread.join();
    }
}

void UEvent::Event_monitor_thread()
{
    // Linux limits a thread name to 15 characters plus the terminator; a longer one would be
    // refused.
    pthread_setname_np(pthread_self(), kThreadName);
    NetlinkSocket sock;
    if (sock.fd() < 0) {
        printf("socket creating failed:%s\n", strerror(errno));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;  // the kernel assigns the port id
    local.nl_groups = kKernelGroup;
    if (bind(sock.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        printf("bind error:%s\n", strerror(errno));
        return;
    }
    timeval timeout{};
    // tv_usec must stay below 1000000, so kReceiveTimeoutMs has to be less than 1000; 100 ms gives
    // 100000.
    timeout.tv_usec = kReceiveTimeoutMs * 1000;
    // Without the timeout recvmsg would block until the next uevent, and a stop would hang as
    // long.
    setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    printf("Event_monitor_thread\n");

    // One byte more than the largest uevent shows an overlong message, and one more again
    // holds the terminator of the last string.
    char buffer[kMaxMessage + 2];
    while (mRunning) {
        sockaddr_nl sender{};
        // A message of 2049 bytes still fits here and is refused by its size in SplitMessage; a
        // longer one is cut by the kernel and marked MSG_TRUNC.
        iovec iov{buffer, kMaxMessage + 1};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof(sender);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(sock.fd(), &msg, 0);
        if (n < 0) {
            // A timeout or an interrupted call is normal and just leads back to the mRunning test.
            // Other errors may last, so the pause below keeps the loop from spinning and flooding
            // the output.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                printf("receive error\n");
                usleep(kReceiveTimeoutMs * 1000);
            }
            continue;
        }
        if (sender.nl_pid != 0 && !mAnySender) {
            continue;  // not the kernel
        }
        if (msg.msg_flags & MSG_TRUNC) {
            printf("Invalid message\n");
            continue;
        }
        _uevent event;
        // The buffer is both source and storage, so the strings of event point into it and must be
        // used before the next receive overwrites it.
        if (SplitMessage(buffer, static_cast<size_t>(n), buffer, &event) && event.size > 0) {
            ParseEvent(&event);
        }
    }
}

bool UEvent::SplitMessage(const char* data, size_t size, char* storage, _uevent* event)
{
    event->size = 0;
    if (size < kMinMessage || size > kMaxMessage) {
        printf("Invalid message\n");
        return false;
    }
    // When both are the same buffer the bytes are already in place, and memcpy must not be given
    // overlapping areas.
    if (storage != data) {
        memcpy(storage, data, size);
    }
    // This is why storage needs size + 1 bytes: the strlen calls below stop here even if the
    // sender left out the last terminator.
    storage[size] = '\0';
    // With a header of 6 characters the first string starts at 7; if that has 10 characters, the
    // next starts at 18. A message with no inner terminator puts pos past size and yields no
    // strings.
    size_t pos = strlen(storage) + 1;  // the header ("action@devpath") is skipped
    // Strings beyond kMaxStrings are dropped without a message.
    while (pos < size && event->size < _uevent::kMaxStrings) {
        event->strs[event->size++] = storage + pos;
        pos += strlen(storage + pos) + 1;
    }
    return true;
}

void UEvent::ParseEvent(const _uevent* event)
{
    if (!event || event->size <= 0) {
        return;
    }
    printf("Size: %d ===\n", event->size);
    for (int i = 0; i < kPrintedStrings && i < event->size; ++i) {
        printf("---\nstrs[%d]=%s\n", i, event->strs[i]);
        for (const char* p = event->strs[i]; *p; ++p) {
            printf("%02x\n", static_cast<unsigned char>(*p));
        }
    }
    printf("==============\n");
    // Gives null for a string the event does not have, which StartsWith takes as no match, so
    // short events need no separate length check.
    auto at = [event](int i) { return i < event->size ? event->strs[i] : nullptr; };
    // The kernel puts ACTION, DEVPATH and SUBSYSTEM first, so string 2 is the subsystem. A HID
    // event is recognised by "devices" there and a second SUBSYSTEM string at position 5, behind
    // its action and report data.
    if (StartsWith(at(2), kAudioSubsystem)) {
        AudioEvent(event);
    } else if (StartsWith(at(2), kDevicesSubsystem) && StartsWith(at(5), kHidSubsystem)) {
        hid_event_handler(event);
    }
}

void UEvent::AudioEvent(const _uevent* event)
{
    // Strings 3, 4 and 5 are the event kind, the direction and the status. All three must be
    // present before any handler runs, so the handlers can use them without null checks.
    const char* ev = event->size > 3 ? event->strs[3] : nullptr;
    const char* direct = event->size > 4 ? event->strs[4] : nullptr;
    const char* status = event->size > 5 ? event->strs[5] : nullptr;
    if (!ev) {
        printf("event is nullptr\n");
        return;
    }
    if (!direct) {
        printf("direct is nullptr\n");
        return;
    }
    if (!status) {
        printf("status is nullptr\n");
        return;
    }
    printf("event = %s\n", ev);
    printf("direct = %s\n", direct);
    printf("status = %s\n", status);
    if (StartsWith(ev, kSetInterface)) {
        Play(direct, status);
    } else if (StartsWith(ev, kSetSampleRate)) {
        SetSamplerate(direct, status);
    } else if (StartsWith(ev, kSetVolume)) {
        SetVolume(direct, status);
    } else if (StartsWith(ev, kSetMute)) {
        SetMute(direct, status);
    }
}

void UEvent::Play(const char* direct, const char* status)
{
    if (!StartsWith(direct, kDirectionTag) || !StartsWith(status, kStateTag)) {
        return;
    }
    const char* state = status + strlen(kStateTag);
    bool on;
    // ON is tested first, so a text that begins both words, such as "O", counts as ON. Longer text
    // such as "ONE" matches neither word and is dropped.
    if (IsLeadingPart(state, "ON")) {
        on = true;
    } else if (IsLeadingPart(state, "OFF")) {
        on = false;
    } else {
        return;
    }
    switch (ReadDirection(direct)) {
    case Direction::Out:
        printf(on ? "remote device/pc start to play data to us, we need to open usb to capture datas\n"
                  : "remote device/pc stop to play data to us, we need to stop capture datas\n");
        // An unset std::function throws when called, hence the test before each callback.
        if (PlayToWPS) {
            PlayToWPS(on);
        }
        break;
    case Direction::In:
        printf(on ? "remote device/pc start to record from us, we need to open usb to send datas\n"
                  : "remote device/pc stop to record from us, we need to stop write datas to usb\n");
        if (PlayToPC) {
            PlayToPC(on);
        }
        break;
    case Direction::None:
        break;
    }
}

void UEvent::SetSamplerate(const char* direct, const char* status)
{
    const Direction d = ReadDirection(direct);
    if (d == Direction::None) {
        return;
    }
    // A status of 12 characters or fewer has nothing after the tag, and the offset could point
    // past its end. "SAMPLE_RATE=48000" has 17, and atoi reads 48000 from the thirteenth on. The
    // rate is printed and goes to no callback.
    if (strlen(status) <= kSampleRateOffset) {
        printf("sample rate status too short: %s\n", status);
        return;
    }
    const int rate = atoi(status + kSampleRateOffset);
    printf(d == Direction::Out ? "set samplerate %d to usb record\n" : "set samplerate %d to usb playback\n", rate);
}

void UEvent::SetVolume(const char* direct, const char* status)
{
    printf("direct = %s volume = %s\n", direct, status);
    const Direction d = ReadDirection(direct);
    if (d == Direction::None) {
        return;
    }
    int volume = kDefaultVolume;
    // "VOLUME=35" gives 35, while a status without a readable number falls back to 100.
    if (sscanf(status, "VOLUME=%d", &volume) != 1) {
        volume = kDefaultVolume;
    }
    // A negative volume is no level the laptop can set; sent on it would wrap to a loud one.
    if (volume < 0) {
        printf("invalid volume %d ignored\n", volume);
        return;
    }
    // A volume for the IN direction is printed above but not passed on.
    if (d == Direction::Out && SpeakerVolume) {
        SpeakerVolume(static_cast<uint32_t>(volume));
    }
}

void UEvent::SetMute(const char* direct, const char* status)
{
    printf("direct = %s mute = %s\n", direct, status);
    const Direction d = ReadDirection(direct);
    if (d == Direction::None) {
        return;
    }
    int mute = 0;
    // An unreadable status counts as 0, which means unmuted; any other number than 0 mutes.
    if (sscanf(status, "MUTE=%d", &mute) != 1) {
        mute = 0;
    }
    if (d == Direction::Out) {
        printf("set mute = %d to usb record\n", mute);
        if (SpeakerMute) {
            SpeakerMute(mute != 0);
        }
    } else {
        printf("set mute = %d to usb playback\n", mute);
    }
}

void UEvent::hid_event_handler(const _uevent* event)
{
    // For HID events string 3 holds the action and string 4 the report data.
    const char* action = event->size > 3 ? event->strs[3] : nullptr;
    if (!StartsWith(action, kSetReport)) {
        printf("Unknown action: %s\n", action ? action : "");
        return;
    }
    printf("It's a HID set report event\n");
    const char* data = event->size > 4 ? event->strs[4] : nullptr;
    if (!data) {
        return;
    }
    printf("data: %s\n", data);
    hid_set_report_event_handler(data);
}

void UEvent::hid_set_report_event_handler(const char* data)
{
    if (!StartsWith(data, kReportTag)) {
        printf("ERR: report not start with correct tag!!! %s\n", kReportTag);
        printf("ERR: get HID report value fail!!!\n");
        return;
    }
    const char* report = data + strlen(kReportTag);
    unsigned char* bytes = nullptr;
    const int count = parse_hex_string(report, &bytes);
    // The id must be taken before the array is freed. The count is tested first because bytes is
    // null after a failed allocation and holds no number when the count is 0.
    const int id = count > 0 ? bytes[0] : -1;
    free(bytes);
    if (count <= 0) {
        printf("ERR: get HID report value fail!!!\n");
        return;
    }
    printf("report: %s\n", report);
    printf("report ID: %d\n", id);
    // "REPORT_DATA=03 04" gives id 3 and goes on to the telephony handler, which gets the whole
    // text with the id still in front.
    if (id == kTelephonyReportId) {
        telephony_led_report_handler(report);
    } else {
        printf("Unsupprot HID report ID: %d\n", id);
    }
}

void UEvent::telephony_led_report_handler(const char* report)
{
    _hid_report_item fields[kTelephonyFields];
    for (int i = 0; i < kTelephonyFields; ++i) {
        // Indexes 0 to 6 at width 1 all lie in the first byte after the id. A failed read leaves
        // hasValue false, so a report of just "03" changes no mute state.
        hid_set_report_get_report_item(report, i, 1, &fields[i]);
    }
    // For the report "03 04" field 2 is (0x04 >> 2) & 1 = 1, so the microphone is muted.
    if (fields[kMicrophoneMuteField].hasValue) {
        setMicphoneMute(fields[kMicrophoneMuteField].value);
    }
}

void UEvent::hid_set_report_get_report_item(const char* text, int index, int width, _hid_report_item* item)
{
    // Fields wider than a byte's remaining bits are not used by any report handled here.
    if (!text || !item || width <= 0 || width > 8 || index < 0) {
        printf("Invalid arguments provided.\n");
        return;
    }
    unsigned char* bytes = nullptr;
    const int count = parse_hex_string(text, &bytes);
    // Out of memory has been reported by parse_hex_string, and there is no array to free.
    if (count < 0) {
        return;
    }
    if (count < 2) {
        printf("Invalid report format.\n");
        free(bytes);
        return;
    }
    // Fields are packed from the lowest bit up. Width 1 and index 10 give position 10, so byte 2
    // of the report and bit 2 within it.
    const long position = static_cast<long>(width) * index;
    const long byte = 1 + position / 8;  // number 0 is the report id
    if (byte >= count) {
        printf("Index out of bounds\n");
        free(bytes);
        return;
    }
    item->width = width;
    item->value = (bytes[byte] >> (position % 8)) & ((1 << width) - 1);
    item->hasValue = true;
    free(bytes);
    printf("Extracted bit at index %d: %d\n", index, item->value);
}

void UEvent::setMicphoneMute(int mute)
{
    printf("Send the microphone mute message:  %s\n", mute ? "Mute" : "Unmute");
    if (VCMicrophoneMute) {
        VCMicrophoneMute(mute != 0);
    }
}
