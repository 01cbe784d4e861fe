// The uevent parser on byte buffers: message limits, splitting, every u_audio and u_hid case and the hex reader.
#include "UEvent.h"

#include "UEventTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using vup::test::AudioStrings;
using vup::test::HidStrings;
using vup::test::UeventMessage;

// Splits and parses message as the monitor thread does; the lines the callbacks wrote.
std::vector<std::string> Feed(const std::string& message)
{
    UEvent monitor;
    TSL::test::LineLog log;
    vup::test::RecordCallbacks(monitor, log);
    // One byte more than the message, because SplitMessage has to end the last string even when
    // the message does not.
    std::vector<char> storage(message.size() + 1);
    _uevent event;
    if (UEvent::SplitMessage(message.data(), message.size(), storage.data(), &event)) {
        monitor.ParseEvent(&event);
    }
    return log.lines();
}

struct Case {
    const char* name;
    std::vector<std::string> strings;
    std::vector<std::string> calls;
};

const std::vector<std::string> kNone;

// A status may be cut short and still match. The letter O begins both ON and OFF, yet its row
// wants on, so ON takes precedence; OF fits OFF alone, and ONX fits neither. An unreadable volume
// falls back to 100 and an unreadable mute to 0, while a volume of -1 is refused outright, so the
// fallback does not cover negative numbers.
TEST(UEventParse, AudioEventsCallTheirCallback)
{
    // The direction selects the callback: SET_INTERFACE serves both OUT and IN, whereas volume and
    // mute act on OUT and ignore IN.
    const Case cases[] = {
        {"out on", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=OUT", "STREAM_STATE=ON"), {"PlayToWPS 1"}},
        {"out O is a leading part of ON", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=OUT", "STREAM_STATE=O"), {"PlayToWPS 1"}},
        {"out empty state counts as ON", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=OUT", "STREAM_STATE="), {"PlayToWPS 1"}},
        {"out off", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=OUT", "STREAM_STATE=OFF"), {"PlayToWPS 0"}},
        {"out OF", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=OUT", "STREAM_STATE=OF"), {"PlayToWPS 0"}},
        {"in on", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=IN", "STREAM_STATE=ON"), {"PlayToPC 1"}},
        {"in off", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=IN", "STREAM_STATE=OFF"), {"PlayToPC 0"}},
        {"state ONX", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=OUT", "STREAM_STATE=ONX"), kNone},
        {"unknown direction", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=UP", "STREAM_STATE=ON"), kNone},
        {"status without its tag", AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=OUT", "ON"), kNone},
        {"volume out", AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOLUME=55"), {"SpeakerVolume 55"}},
        {"volume unreadable gives 100", AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOL=x"), {"SpeakerVolume 100"}},
        {"volume in", AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=IN", "VOLUME=55"), kNone},
        {"negative volume is refused", AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOLUME=-1"), kNone},
        {"volume 0 is a level", AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOLUME=0"), {"SpeakerVolume 0"}},
        {"mute out 2", AudioStrings("USB_STATE=SET_MUTE", "STREAM_DIRECTION=OUT", "MUTE=2"), {"SpeakerMute 1"}},
        {"mute out 0", AudioStrings("USB_STATE=SET_MUTE", "STREAM_DIRECTION=OUT", "MUTE=0"), {"SpeakerMute 0"}},
        {"mute unreadable gives 0", AudioStrings("USB_STATE=SET_MUTE", "STREAM_DIRECTION=OUT", "x"), {"SpeakerMute 0"}},
        {"mute in", AudioStrings("USB_STATE=SET_MUTE", "STREAM_DIRECTION=IN", "MUTE=1"), kNone},
        {"sample rate", AudioStrings("USB_STATE=SET_SAMPLE_RATE", "STREAM_DIRECTION=OUT", "SAMPLE_RATE=48000"), kNone},
        {"short sample-rate status", AudioStrings("USB_STATE=SET_SAMPLE_RATE", "STREAM_DIRECTION=IN", "RATE"), kNone},
        {"unknown event", AudioStrings("USB_STATE=SET_GAIN", "STREAM_DIRECTION=OUT", "VOLUME=3"), kNone},
        {"no status", {"ACTION=change", "DEVPATH=/d", "SUBSYSTEM=u_audio", "USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT"}, kNone},
        {"other subsystem", {"ACTION=change", "DEVPATH=/d", "SUBSYSTEM=usb", "USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOLUME=5"}, kNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Feed(UeventMessage(c.strings)), c.calls) << c.name;
    }
}

// Two conditions guard the callback: the first number must be 3 and a second one must follow. Bit
// 2, value 4, of that second number is the mute: 04 and FF have it set, while fb is 1111 1011 and
// has it clear.
TEST(UEventParse, HidTelephonyReportSendsTheMicrophoneMute)
{
    // The subsystem appears twice in these events, devices at position 2 and u_hid at position 5;
    // the last row changes the second one and gets no callback.
    const Case cases[] = {
        {"03 04: bit 2 set", HidStrings("ACTION=SET_REPORT", "REPORT_DATA=03 04"), {"MicMute 1"}},
        {"03 00", HidStrings("ACTION=SET_REPORT", "REPORT_DATA=03 00"), {"MicMute 0"}},
        {"03 fb: every bit but 2", HidStrings("ACTION=SET_REPORT", "REPORT_DATA=03 fb"), {"MicMute 0"}},
        {"blanks and case", HidStrings("ACTION=SET_REPORT", "REPORT_DATA=  3 \t FF"), {"MicMute 1"}},
        {"03 alone", HidStrings("ACTION=SET_REPORT", "REPORT_DATA=03"), kNone},
        {"id 1", HidStrings("ACTION=SET_REPORT", "REPORT_DATA=01 04"), kNone},
        {"no numbers", HidStrings("ACTION=SET_REPORT", "REPORT_DATA=zz"), kNone},
        {"other action", HidStrings("ACTION=GET_REPORT", "REPORT_DATA=03 04"), kNone},
        {"data without its tag", HidStrings("ACTION=SET_REPORT", "03 04"), kNone},
        {"not the hid function", {"ACTION=change", "DEVPATH=/d", "SUBSYSTEM=devices", "ACTION=SET_REPORT", "REPORT_DATA=03 04", "SUBSYSTEM=usb"}, kNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Feed(UeventMessage(c.strings)), c.calls) << c.name;
    }
}

// Neither row calls a callback, so the printed text is what tells the two refusals apart.
TEST(UEventParse, PrintsWhyAReportIsNotUsed)
{
    struct Printed {
        const char* data;
        const char* text;
    } cases[] = {
        {"REPORT_DATA=01 04", "Unsupprot HID report ID: 1"},
        {"REPORT_DATA=03", "Invalid report format."},
    };
    for (const Printed& c : cases) {
        testing::internal::CaptureStdout();
        Feed(UeventMessage(HidStrings("ACTION=SET_REPORT", c.data)));
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.text), std::string::npos) << c.data;
        EXPECT_EQ(out.find("Send the microphone mute message"), std::string::npos) << c.data;
    }
}

// The kernel's uevents reach 2,048 bytes; the volume sits at position 5, past any short buffer.
TEST(UEventSplit, MessageLimitsAndTheLastStringWithoutItsNul)
{
    struct Sized {
        size_t size;
        bool accepted;
    } sizes[] = {{20, false}, {31, false}, {32, true}, {600, true}, {UEvent::kMaxMessage, true}, {UEvent::kMaxMessage + 1, false}};
    for (const Sized& s : sizes) {
        std::vector<std::string> strings = AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOLUME=42");
        std::string header = "c@/d";
        std::string m = UeventMessage(strings, true, header);
        // The six strings with their short header take 127 bytes, so the sizes 20, 31 and 32
        // cannot hold them. Those rows test the length alone, and 32 is accepted though no event
        // follows its header.
        if (m.size() > s.size) {
            m = std::string(s.size - 1, 'h') + '\0';  // a header alone: too short to hold an event
        } else {
            // Padding the header sets the size without moving the strings' positions. For 600 it
            // adds 473 letters, as 127 + 473 = 600.
            header += std::string(s.size - m.size(), 'h');
            m = UeventMessage(strings, true, header);
        }
        ASSERT_EQ(m.size(), s.size);
        std::vector<char> storage(m.size() + 1);
        _uevent event;
        EXPECT_EQ(UEvent::SplitMessage(m.data(), m.size(), storage.data(), &event), s.accepted) << s.size;
        // Smaller sizes carry no event to parse. From 600 up the volume is the last string, so
        // reading 42 shows that the message was not cut.
        if (s.accepted && s.size >= 600) {
            EXPECT_EQ(Feed(m), std::vector<std::string>{"SpeakerVolume 42"}) << s.size;
        }
    }

    const std::string noNul = UeventMessage(AudioStrings("USB_STATE=SET_MUTE", "STREAM_DIRECTION=OUT", "MUTE=1"), false);
    // The X filling exposes a missing terminator: if SplitMessage did not write its own NUL, the
    // last string would read MUTE=1X or run on.
    std::vector<char> storage(noNul.size() + 1, 'X');
    _uevent event;
    ASSERT_TRUE(UEvent::SplitMessage(noNul.data(), noNul.size(), storage.data(), &event));
    ASSERT_EQ(event.size, 6);
    EXPECT_STREQ(event.strs[5], "MUTE=1");
    EXPECT_EQ(Feed(noNul), std::vector<std::string>{"SpeakerMute 1"});
}

// Strings beyond the limit are dropped without refusing the message, and the first ones win: of K0
// to K39, K0 to K29 stay.
TEST(UEventSplit, KeepsAtMostThirtyStrings)
{
    std::vector<std::string> strings;
    for (int i = 0; i < 40; ++i) {
        strings.push_back("K" + std::to_string(i) + "=v");
    }
    const std::string m = UeventMessage(strings);
    std::vector<char> storage(m.size() + 1);
    _uevent event;
    ASSERT_TRUE(UEvent::SplitMessage(m.data(), m.size(), storage.data(), &event));
    ASSERT_EQ(event.size, _uevent::kMaxStrings);
    EXPECT_STREQ(event.strs[0], "K0=v");
    EXPECT_STREQ(event.strs[29], "K29=v");
}

// In 0x10 reading ends at the x, which leaves the single number 0, and 03 zz 04 does not get to
// its last number. Input without a leading number, such as -1, gives a count of 0 and not an
// error.
TEST(UEventHex, ReadsBlankSeparatedNumbersToTheFirstOtherCharacter)
{
    struct HexCase {
        const char* text;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"03 04", {3, 4}},
        {"  3\t\t ff  ", {3, 0xff}},
        {"1ff", {0xff}},  // kept to the low 8 bits
        {"03 zz 04", {3}},
        {"0x10", {0}},
        {"", {}},
        {"-1", {}},
    };
    for (const HexCase& c : cases) {
        unsigned char* bytes = nullptr;
        const int n = parse_hex_string(c.text, &bytes);
        // A negative count would make the range below invalid, so the test stops there.
        ASSERT_GE(n, 0) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + n), c.bytes) << c.text;
        // The array is allocated by parse_hex_string, and the caller releases it with free.
        free(bytes);
    }
    // The second text must be a leading part of the first; a first text shorter than the tag, or a
    // null one, gives 0.
    EXPECT_EQ(compare("SUBSYSTEM=u_hid", "SUBSYSTEM="), 1);
    EXPECT_EQ(compare("SUB", "SUBSYSTEM="), 0);
    EXPECT_EQ(compare(nullptr, "S"), 0);
}

}  // namespace
