// The daemon's hub: bus channel, event queue, dispatch thread, LEDs and the three sources.
#include "communicator.h"

#include "Log.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>

namespace KFSYS {
namespace {

// Brings bus signals and the events of the local monitors into one queue, which a single thread
// hands to the dispatcher in order. A signal travels from the channel as text through
// event_looper, insert_event and parse_event before it is queued, while the local sources enter
// through push_event. start builds the channel if needed, then the LEDs, the two loops and the
// sources; stop takes them down and drops the bus rules, so subscribe is needed again before a
// restart. The two probes at the end only read files.
constexpr const char* kLedRegisterFile = "/sys/class/leds/aw9106_led/reg";
constexpr const char* kInputDevice = "/dev/input/event";
constexpr const char* kWifiInterface = "wlan0";
constexpr const char* kRxHdpFile = "/sys/bus/i2c/devices/4-002b/rx_hdp";
constexpr const char* kUsbConfigFile = "/etc/init.d/.usb_config";
constexpr const char* kDualModeWord = "usb_dual_en";

// Types that subscribe can turn into a bus rule, with the names to match.
struct RuleOf {
    uint8_t type;
    const char* interface;
    const char* member;
};
constexpr std::array<RuleOf, 4> kRules = {{
    {kEventNet, kSysInterface, "net"},
    {kEventClientState, kWpsInterface, "state"},
    {kEventUpdate, kSysInterface, "update"},
    {kEventRestartSwitch, kSysInterface, "eventd"},
}};

// Maps a received signal's names to an event type. It covers more than kRules, because key and
// bridge-chip signals are recognized here although subscribe adds no rule for them.
struct TypeOf {
    const char* interface;
    const char* member;  // nullptr: any member
    uint8_t type;
};
constexpr std::array<TypeOf, 6> kTypes = {{
    {kWpsInterface, nullptr, kEventClientState},
    {kSysInterface, "key", kEventKey},
    {kSysInterface, "net", kEventNet},
    {kSysInterface, "update", kEventUpdate},
    {kSysInterface, "lt7911d", kEventBridgeChip},
    {kSysInterface, "eventd", kEventRestartSwitch},
}};

bool loadFile()
{
    Log(LOG_DEBUG, "TODO: implement %s function\n", "loadFile");
    return false;
}

}  // namespace

// root is moved into mRoot, so the later members are built from mRoot, which is declared ahead of
// them. A failed bus connection is not fatal here, since start tries again.
communicator::communicator(SysOps& sys, std::string root, LedSinkFactory leds)
    : mSys(sys), mRoot(std::move(root)), mLedFactory(std::move(leds)), mDispatcher(sys, mRoot), mKeys(sys),
      mKeyHandler(*this, sys), mNetwork(sys, mRoot), mNetHandler(*this), mBridge(sys, mRoot), mBridgeHandler(*this)
{
    if (!makeChannel()) {
        Log(LOG_NOTICE, "%s - init dbus_channel failed\n", "communicator");
    }
    if (!loadFile()) {
        Log(LOG_NOTICE, "Failed to load config from /etc/init.d/quenlo.conf\n");
    }
    // Gives the dispatcher a way to reach the bridge-chip monitor without holding a reference to
    // it.
    mDispatcher.setRestartSwitch([this](bool on) { mBridge.enable_restart_vup(on); });
}

communicator::~communicator()
{
    // Needed even if the owner forgot it: destroying a std::thread that is still joinable ends the
    // process.
    stop();
}

bool communicator::makeChannel()
{
    auto channel = std::make_unique<dbus_channel>();
    if (!channel->init(kBusName)) {
        return false;
    }
    // Stored only after init succeeded, so a null mChannel reliably means that there is no
    // connection to use.
    mChannel = std::move(channel);
    return true;
}

bool communicator::subscribe(uint8_t type)
{
    if (!mChannel) {
        Log(LOG_NOTICE, "%s - dbus channel has not been initialized\n", "subscribe");
        return false;
    }
    if (type == kEventUnknown) {
        Log(LOG_NOTICE, "unsupported event type...\n");
        return true;
    }
    for (const RuleOf& rule : kRules) {
        if (rule.type != type) {
            continue;
        }
        const int number = mChannel->subscribe(nullptr, rule.interface, rule.member);
        // Compare with kRefused, not with zero: the channel numbers its rules from 0, so 0 is a
        // valid rule.
        if (number == dbus_channel::kRefused) {
            return false;
        }
        // The pair lets unsubscribe find the rule by type. Subscribing a type twice stores two
        // pairs, and one unsubscribe removes both.
        mSubscriptions.push_back({number, type});
        return true;
    }
    // A type without a rule, such as the key or bridge-chip one, is logged and still counts as
    // success.
    Log(LOG_NOTICE,
        "Not WPS_EVENT. It would not be subscribed because the kind of events are monitored in the process!!\n");
    return true;
}

bool communicator::unsubscribe(uint8_t type)
{
    bool ok = true;
    for (auto it = mSubscriptions.begin(); it != mSubscriptions.end();) {
        if (it->type == type) {
            // removeMatch stands left of && so that it runs for every matching entry even after an
            // earlier one failed. The entry is dropped whatever the result.
            ok = (mChannel ? mChannel->removeMatch(it->number) : true) && ok;
            it = mSubscriptions.erase(it);
        } else {
            ++it;
        }
    }
    return ok;
}

bool communicator::start(int deviceNumber, bool networkOn, bool bridgeChipOn, bool restartSwitch)
{
    Log(LOG_DEBUG, "%s: %d %d %d\n", "start", deviceNumber, networkOn ? 1 : 0, bridgeChipOn ? 1 : 0);
    // A bus thread that ended by itself after a lost connection is still joinable, so start keeps
    // returning false until stop has been called.
    if (mLooper.joinable()) {
        return false;
    }
    // stop destroys the channel, so a restart connects anew here, without the former rules.
    if (!mChannel && !makeChannel()) {
        return false;
    }
    mDispatcher.setSender(mChannel.get());

    std::unique_ptr<register_sink> sink =
        mLedFactory ? mLedFactory() : std::make_unique<file_register_sink>(RootPath(mRoot, kLedRegisterFile));
    mLeds = std::make_unique<led_control>(std::move(sink), mSys);
    mLeds->startWorker();
    Log(LOG_DEBUG, "%s: init color of the LED: %d \n", "start", 0);
    mLeds->setLED1Ex(false, 0, 0);
    // The sender and the LEDs are handed over before the dispatch thread exists, so that its first
    // event already finds them.
    mDispatcher.setLeds(mLeds.get());

    // Must be set before the threads are created, as both loops leave at once when they read
    // false.
    mRunning.store(true);
    mDispatch = std::thread(&communicator::dispatchLoop, this);
    mLooper = std::thread(&communicator::event_looper, this);

    if (deviceNumber >= 0) {
        // The number completes the path: 2 gives /dev/input/event2 under the root.
        mKeys.start(RootPath(mRoot, kInputDevice) + std::to_string(deviceNumber), &mKeyHandler);
    }
    if (networkOn) {
        mNetwork.watch(kKindWifi, kWifiInterface);
        mNetwork.start(&mNetHandler);
    }
    if (bridgeChipOn) {
        mBridge.start(&mBridgeHandler, restartSwitch);
    }
    return true;
}

void communicator::stop()
{
    Log(LOG_DEBUG, "%s...\n", "stop");
    if (mLooper.joinable() || mDispatch.joinable()) {
        mRunning.store(false);
        // Without this the dispatch thread could wait out its 5000 ms before seeing the cleared
        // flag. The bus thread notices by itself within about 100 ms.
        mQueue.wake();
        if (mLooper.joinable()) {
            mLooper.join();
        }
        if (mDispatch.joinable()) {
            mDispatch.join();
        }
    }
    // The sources may still push while they are being stopped. The queue is therefore cleared
    // after them, or stale events would be handled after the next start.
    mKeys.stop();
    mNetwork.stop();
    mBridge.stop();
    mSubscriptions.clear();
    mQueue.clear();
    // The dispatcher holds plain pointers, so they are reset before the channel and the LEDs are
    // destroyed.
    mDispatcher.setSender(nullptr);
    mDispatcher.setLeds(nullptr);
    if (mChannel) {
        mChannel->uninit();
        mChannel.reset();
    }
    mLeds.reset();
}

void communicator::event_looper()
{
    while (mRunning.load()) {
        if (!mChannel->readWrite(kReadWriteMs)) {
            // The bus is gone and does not come back on this connection: hand the decision
            // to the owner instead of spinning on a dead socket.
            if (mOnBusLost) {
                // Runs on the bus thread, so the handler must not call stop(), which would try to
                // join the thread it is running on.
                mOnBusLost();
            }
            return;
        }
        const std::string text = mChannel->popMessage();
        // An empty text means that no message was waiting or that it fitted no rule.
        if (!text.empty()) {
            insert_event(text);
        }
    }
}

void communicator::dispatchLoop()
{
    while (mRunning.load()) {
        event_record event;
        // A timeout only leads back to the test of mRunning.
        if (mQueue.pop(event, kDispatchWaitMs)) {
            // Handled with the queue unlocked: a restart script that takes seconds holds up
            // later events (one thread keeps their order) but no producer.
            mDispatcher.event_handler(event);
        }
    }
}

void communicator::push_event(const event_record& event)
{
    mQueue.push(event);
}

// Needs no object state. With kSysInterface as interface, member 'update' and value=26 the record
// gets type kEventUpdate and value 26; unknown names or a bad value leave kEventUnknown, which
// insert_event drops.
event_record communicator::parse_event(const std::string& text)
{
    event_record record;
    // An event text has the form of a match rule: the bus channel reads both alike.
    std::string sender, interface, member;
    dbus_channel::parseRule(text, sender, interface, member);
    for (const TypeOf& t : kTypes) {
        if (interface == t.interface && (!t.member || member == t.member)) {
            record.type = t.type;
            break;
        }
    }
    if (record.type == kEventUnknown) {
        Log(LOG_NOTICE, "unknown event: interface: %s, member: %s\n", interface.c_str(), member.c_str());
        return record;
    }
    const size_t at = text.find("value=");
    char* end = nullptr;
    // Stays null when the text has no value=, which popMessage produces for a signal without an
    // int32 argument.
    const char* digits = at == std::string::npos ? nullptr : text.c_str() + at + strlen("value=");
    const long value = digits ? strtol(digits, &end, 10) : 0;
    if (!digits || end == digits || value < INT32_MIN || value > INT32_MAX) {
        // A signal whose argument is no int32 is no event: taken as 0 it would be a client
        // state Start or switch the restart off.
        Log(LOG_NOTICE, "%s - no int32 value, dropped: %s\n", "insert_event", text.c_str());
        record.type = kEventUnknown;
        return record;
    }
    record.value = static_cast<int32_t>(value);
    return record;
}

void communicator::insert_event(const std::string& text)
{
    Log(LOG_DEBUG, "%s %s\n", "insert_event", text.c_str());
    const event_record record = parse_event(text);
    if (record.type != kEventUnknown) {
        push_event(record);
    }
}

bool communicator::checkDpSupport()
{
    std::ifstream in(RootPath(mRoot, kRxHdpFile));
    if (!in) {
        Log(LOG_NOTICE, "Failed to run command\n");
    }
    // This default is what the log shows when the file is missing or empty.
    std::string line = "0";
    std::string read;
    bool supported = false;
    while (std::getline(in, read)) {
        line = read;
        // Only the first character counts, so "10" is also taken as supported. Lines are read
        // until one starts with 1.
        if (!line.empty() && line[0] == '1') {
            supported = true;
            break;
        }
    }
    Log(LOG_NOTICE, "%s - rx_hdp=%s, supported is %d\n", "checkDpSupport", line.c_str(), supported ? 1 : 0);
    return supported;
}

bool communicator::checkDualModeEnabled()
{
    std::ifstream in(RootPath(mRoot, kUsbConfigFile));
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        // A match anywhere in the line is enough; the word need not stand alone.
        if (line.find(kDualModeWord) != std::string::npos) {
            found = line;
            break;
        }
    }
    const bool enabled = !found.empty();
    Log(LOG_NOTICE, "%s - dual mode setting: %s, enabled is %d\n", "checkDualModeEnabled", found.c_str(),
        enabled ? 1 : 0);
    return enabled;
}

}  // namespace KFSYS
