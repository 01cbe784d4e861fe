// The device registry's event handlers, run on its event thread, and the TXT parser.
#include "DeviceManager.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <algorithm>

namespace TSL {

namespace {

constexpr int kLevelFailure = 4;
constexpr int kLevelProgress = 7;
// An entry's length is a single byte, so 255 is the largest possible; the buffers in parseTxt add
// one byte for the terminator.
constexpr int kMaxTxtEntry = 255;

Logger* Log() { return Logger::SharedInstance(); }

// The cast is unchecked: T must be the type the poster put in slot i for this event code. The
// pointer leads into the waiting caller's data, so a handler that keeps a value has to copy it.
template <typename T>
const T* Arg(const DeviceManager::_Event* event, int i)
{
    return static_cast<const T*>(event->arg[i]);
}

const char* Text(const DeviceManager::_Event* event, int i) { return Arg<char>(event, i); }

// A fixed-size record text, up to its terminator or the end of its array.
template <size_t N>
std::string FieldText(const char (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte without a terminator gives all N
    // characters and nothing beyond the array is read.
    return std::string(field, strnlen(field, N));
}

bool IsIdle(_DeviceState state) { return state == kDeviceStateOffline || state == kDeviceStateStandby; }

// DISCONNECTING and CONNECTING are busy here although IsConnected is false for them: a record in
// either state is not dropped by retention, yet it is missing from the connected list.
bool IsBusy(_DeviceState state) { return !IsIdle(state); }

bool IsConnected(_DeviceState state)
{
    return state == kDeviceStateConnected || state == kDeviceStateProjecting || state == kDeviceStatePaused;
}

// Sets attribute key to value: true when it was absent or different.
bool SetAttribute(_TSLDevice& record, const char* key, const std::string& value)
{
    auto it = record.attributes.find(key);
    // An absent key counts as a change even when value is empty, so the first empty model or
    // vendor is still stored and reported as new.
    if (it != record.attributes.end() && it->second == value)
        return false;
    record.attributes[key] = value;
    return true;
}

}  // namespace

// ---- Helpers ----

void DeviceManager::Answer(_Event* event, int result, int flag)
{
    // An event without a waiter, such as those eventHandlerRemoveAllDevices builds on its stack,
    // simply loses its answer. Storing a result must not end the caller's wait, because setFlag
    // answers first and reads its arguments afterwards.
    if (event->cv == nullptr)
        return;
    event->cv->setIntArg1(result);
    event->cv->setIntArg2(flag);
}

DeviceManager::_Device* DeviceManager::find(const _Event* event)
{
    // Slot 0 must hold a non-null uid text, because a std::string key is built from it. Handlers
    // whose slot 0 is something else, such as the list queries, must not come through here.
    auto it = mDevices.find(Text(event, 0));
    return it == mDevices.end() ? nullptr : it->second.get();
}

DeviceManager::_Device* DeviceManager::findOrAnswer(_Event* event)
{
    // On null the event has been answered already, so the handler only has to return.
    _Device* dev = find(event);
    if (dev == nullptr)
        Answer(event, eErrorCodeNotExist);
    return dev;
}

void DeviceManager::drop(const std::string& uid)
{
    auto it = mDevices.find(uid);
    if (it == mDevices.end())
        return;
    // The record leaves the map before the listener hears of it, and this local owner keeps it
    // alive during the call. uid may be the record's own field, so it is used for the lookup only;
    // after drop returns, a caller's pointer to the record is dangling.
    std::unique_ptr<_Device> dev = std::move(it->second);
    mDevices.erase(it);
    mListener->onDeviceManagerDeviceRemoved(this, dev.get());
}

void DeviceManager::applyRetention(const std::string& uid)
{
    auto it = mDevices.find(uid);
    if (it == mDevices.end())
        return;
    // For example, a STANDBY record without a bookmark stays while manual is false and sources is
    // 1, and goes once sources is 0. With manual true it goes whatever sources says. A CONNECTING
    // record stays in every case, until a later change makes it idle.
    const _Device& dev = *it->second;
    const bool seen = (dev.sources & kSeenSources) != 0;
    if (IsIdle(dev.state) && !dev.bookmarked && (dev.manual || !seen))
        drop(uid);
}

void DeviceManager::changeState(_Device* dev, _DeviceState state)
{
    // Retention is not applied here. Callers that want it run applyRetention afterwards, so that
    // the listener hears StateChanged before Removed.
    const _DeviceState old = dev->state;
    if (old == state)
        return;
    dev->state = state;
    mListener->onDeviceManagerDeviceStateChanged(this, dev, old, state);
}

void DeviceManager::rekey(_Device* dev, const std::string& newUid)
{
    // dev->uid must be a present key and newUid a free one: assigning over an occupied key would
    // destroy that record without a Removed call, which is why callers drop it first. Only the
    // owning pointer moves, so dev stays valid. Telling the listener is left to the caller.
    auto it = mDevices.find(dev->uid);
    std::unique_ptr<_Device> owned = std::move(it->second);
    mDevices.erase(it);
    owned->uid = newUid;
    mDevices[newUid] = std::move(owned);
}

bool DeviceManager::FindMac(const _TSLDevice& record, std::string* mac)
{
    // Key order puts "MAC" before "mac": the last match, "mac", wins.
    bool found = false;
    for (const auto& [key, value] : record.attributes) {
        if (key == kAttributeMacLower || key == kAttributeMacUpper) {
            *mac = value;
            found = true;
        }
    }
    return found;
}

void DeviceManager::LogInvalidTxt(const _TSLDevice& record)
{
    Log()->log(kLevelFailure, "TSL DEVICE FINDER: THE TXT OF THE DEVICE %s_%u (%s %s:%u) IS INVALID.",
               record.id.c_str(), record.index, record.name.c_str(), record.ip.c_str(), unsigned(record.port));
    for (const auto& [key, value] : record.attributes)
        Log()->log(kLevelFailure, "  %s=%s", key.c_str(), value.c_str());
}

// ---- Finder records ----

bool DeviceManager::macOrRefuse(_Event* event, const _TSLDevice& record, std::string* mac)
{
    if (FindMac(record, mac)) {
        return true;
    }
    LogInvalidTxt(record);
    mListener->onDeviceManagerError(this, eErrorCodeInvalid);
    Answer(event, eErrorCodeInvalid);
    return false;
}

void DeviceManager::eventHandlerNop(_Event*) {}

// One handler serves first and repeated reports: an unknown MAC creates a record, while a known
// one is merged into its record and the listener is told only of what differs.
void DeviceManager::eventHandlerAddTSLDevice(_Event* event)
{
    const _TSLDevice& t = *Arg<_TSLDevice>(event, 0);
    const uint32_t source = *Arg<unsigned int>(event, 1);
    std::string mac;
    if (!macOrRefuse(event, t, &mac)) {
        return;
    }
    auto it = mDevices.find(mac);
    if (it == mDevices.end()) {
        auto dev = std::make_unique<_Device>(_Device::Discovered(t, mac, source));
        _Device* added = dev.get();
        mDevices[mac] = std::move(dev);
        mListener->onDeviceManagerDeviceAdded(this, added);
        Answer(event, eErrorCodeSuccess);
        return;
    }
    _Device* dev = it->second.get();
    dev->sources |= source;
    // The registry's name comes from the report's id, not from its name field. Both bases of
    // _Device have name, ip and port, so each use must say which base it means.
    const bool nameChanged = dev->_DeviceDesc::name != t.id;
    // The port decides only when the ip is the same and discovery has filled its part before. A
    // record entered by hand with port 7000 is therefore reported as updated on its first
    // discovery even if ip and port match; after that, 7000 to 7000 is no change and 7000 to 7001
    // is one.
    bool addressChanged = true;
    if (dev->_DeviceDesc::ip == t.ip && dev->_TSLDevice::port != 0)
        addressChanged = dev->_DeviceDesc::port != t.port;
    const bool mssChanged = dev->mss != t.mss;
    const bool ssChanged = dev->ss != t.ss;
    const std::string oldName = dev->_DeviceDesc::name;
    // Has to be read before the discovery part is copied below, since that copy overwrites the
    // port tested here. Later reports refresh only mss and ss in that part.
    const bool firstSeen = dev->_TSLDevice::port == 0;  // entered by hand, discovered now
    dev->_DeviceDesc::name = t.id;
    dev->_DeviceDesc::ip = t.ip;
    dev->_DeviceDesc::port = t.port;
    dev->mss = t.mss;
    dev->ss = t.ss;
    if (firstSeen)
        static_cast<_TSLDevice&>(*dev) = t;
    dev->manual = false;
    // Only OFFLINE is lifted to STANDBY; a receiver that is connecting or connected keeps its
    // state. The field is set directly instead of through changeState so that Updated and
    // NameChanged go out before StateChanged, though the record shows STANDBY in all of them.
    const _DeviceState oldState = dev->state;
    if (oldState == kDeviceStateOffline)
        dev->state = kDeviceStateStandby;
    if (addressChanged || nameChanged || mssChanged || ssChanged) {
        mListener->onDeviceManagerDeviceUpdated(this, dev);
        if (nameChanged)
            mListener->onDeviceManagerDeviceNameChanged(this, dev, oldName.c_str(), dev->_DeviceDesc::name.c_str());
    }
    if (dev->state != oldState)
        mListener->onDeviceManagerDeviceStateChanged(this, dev, oldState, dev->state);
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerRemoveTSLDevice(_Event* event)
{
    const _TSLDevice& t = *Arg<_TSLDevice>(event, 0);
    const uint32_t source = *Arg<unsigned int>(event, 1);
    std::string mac;
    if (!macOrRefuse(event, t, &mac)) {
        return;
    }
    auto it = mDevices.find(mac);
    if (it != mDevices.end()) {
        _Device* dev = it->second.get();
        // Clears only the reporting source: sources 3 less source 1 leaves 2, so the record still
        // counts as seen and stays.
        dev->sources &= ~source;
        // A busy record outlives its last report and is left to applyRetention when its state next
        // becomes idle. An idle one goes at once unless it is bookmarked, in which case it stays
        // and turns OFFLINE.
        if ((dev->sources & kSeenSources) == 0 && IsIdle(dev->state)) {
            if (!dev->bookmarked)
                drop(mac);
            else if (dev->state == kDeviceStateStandby)
                changeState(dev, kDeviceStateOffline);
        }
    }
    Answer(event, eErrorCodeSuccess);
}

// ---- Records entered by hand ----

void DeviceManager::eventHandlerAddDevice(_Event* event)
{
    const std::string uid = Text(event, 0);
    const _DeviceState state = *Arg<_DeviceState>(event, 7);
    // A known uid keeps its name, address, port and flags; the call can only lift its state out of
    // OFFLINE. Both paths answer success.
    auto it = mDevices.find(uid);
    if (it == mDevices.end()) {
        auto dev = std::make_unique<_Device>(_Device::Manual(uid, Text(event, 1), Text(event, 2), Text(event, 3),
                                                             *Arg<unsigned short>(event, 4), *Arg<bool>(event, 5),
                                                             *Arg<bool>(event, 6), state));
        _Device* added = dev.get();
        mDevices[uid] = std::move(dev);
        mListener->onDeviceManagerDeviceAdded(this, added);
    } else if (it->second->state == kDeviceStateOffline && state != kDeviceStateOffline) {
        changeState(it->second.get(), state);
    }
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerRemoveDevice(_Event* event)
{
    auto it = mDevices.find(Text(event, 0));
    if (it != mDevices.end()) {
        _Device* dev = it->second.get();
        const _DeviceState old = dev->state;
        // Set before drop, so the listener sees OFFLINE in the record it is told is removed and
        // gets no separate StateChanged. A bookmarked record is kept and only goes OFFLINE. An
        // unknown id is answered with success as well.
        dev->state = kDeviceStateOffline;
        if (!dev->bookmarked)
            drop(dev->uid);
        else  // told even when it was OFFLINE already
            mListener->onDeviceManagerDeviceStateChanged(this, dev, old, kDeviceStateOffline);
    }
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerRemoveAllDevices(_Event* event)
{
    // The keys are copied first because each removal may erase from mDevices, which would
    // invalidate an iterator walking it. The copies also back the c_str() pointers handed to the
    // inner events.
    std::vector<std::string> uids;
    for (const auto& entry : mDevices)
        uids.push_back(entry.first);
    for (const std::string& uid : uids) {
        _Event one;
        one.arg[0] = uid.c_str();
        eventHandlerRemoveDevice(&one);
    }
    Answer(event, eErrorCodeSuccess);
}

// ---- What the log-in and the TXT data tell ----

void DeviceManager::eventHandlerSetNameAndTxt(_Event* event)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    const char* name = Text(event, 1);
    const char* txt = Text(event, 2);
    const int len = *Arg<int>(event, 3);
    // An empty name means no new name; the old one stays.
    if (name[0] != '\0')
        dev->_DeviceDesc::name = name;
    // Port 0 in the discovery part means discovery has not filled it, so TXT data from here is
    // used only until then. parseTxt leaves the port alone, so a later call parses again, but keys
    // already present keep their first value.
    if (txt != nullptr && len > 0 && dev->_TSLDevice::port == 0) {
        parseTxt(txt, len, dev);  // a malformed block keeps the pairs before the fault
        std::string mac;
        // FindMac also succeeds for a key with an empty value, hence the separate test: an empty
        // uid could not be addressed by any operation.
        if (!dev->attributes.empty() && FindMac(*dev, &mac) && !mac.empty() && mac != dev->uid) {
            const std::string oldUid = dev->uid;
            // Another record under this MAC gives way whatever its state, and the listener hears
            // Removed for it before UIDChanged. It cannot be dev itself, since mac differs from
            // dev->uid.
            if (mDevices.count(mac) != 0)
                drop(mac);
            dev->mac = mac;
            rekey(dev, mac);
            // A listener keyed by uid must move its copy before it hears of the update.
            mListener->onDeviceManagerDeviceUIDChanged(this, dev, oldUid.c_str(), mac.c_str());
        }
    }
    mListener->onDeviceManagerDeviceUpdated(this, dev);
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetServerInformations(_Event* event)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    const ServerInformations& info = *Arg<ServerInformations>(event, 1);
    const std::string hostname = FieldText(info.hostname);
    const std::string mac = FieldText(info.mac);
    const std::string model = FieldText(info.model);
    const std::string vendor = FieldText(info.vendor);
    // Compared before any merge, so the two flags tell what the log-in changed against dev's own
    // attributes. The report waits until the end, when the record has its final uid.
    const bool modelChanged = SetAttribute(*dev, kAttributeModel, model);
    const bool vendorChanged = SetAttribute(*dev, kAttributeVendor, vendor);
    // Renames the record to hostname and hands back the old name; false, with oldName untouched,
    // when the name is the same. The callers decide when to tell the listener.
    auto setName = [&](std::string* oldName) {
        if (dev->_DeviceDesc::name == hostname)
            return false;
        *oldName = dev->_DeviceDesc::name;
        dev->_DeviceDesc::name = hostname;
        return true;
    };
    std::string oldName;
    // An empty MAC cannot key a record (every operation refuses an empty id): such a
    // log-in only names the receiver, as for one keyed by its MAC already.
    if (dev->uid == dev->mac || mac.empty() || mac == dev->uid) {
        if (dev->mac.empty() && mac == dev->uid)
            dev->mac = mac;  // keyed by this text already: it is the MAC
        if (setName(&oldName))
            mListener->onDeviceManagerDeviceNameChanged(this, dev, oldName.c_str(), hostname.c_str());
    } else {
        // Here dev is keyed by something other than its MAC and the log-in has named a different,
        // non-empty one. Either that MAC is free, or an idle record there is merged into dev, or a
        // busy one blocks the move and dev keeps its uid and name.
        auto found = mDevices.find(mac);
        _Device* other = found == mDevices.end() ? nullptr : found->second.get();
        if (other != nullptr && IsBusy(other->state)) {
            mListener->onDeviceManagerDeviceRepeated(this, dev, other);
        } else {
            const std::string oldUid = dev->uid;
            bool bookmarkChanged = false;
            if (other != nullptr) {
                // The merged record counts as entered by hand only if both were, and is bookmarked
                // if either was. A hand-entered dev with sources 0 and a discovered other with
                // sources 1 become manual false, sources 1.
                dev->manual = dev->manual && other->manual;
                dev->sources |= other->sources;
                bookmarkChanged = !dev->bookmarked && other->bookmarked;
                dev->bookmarked = dev->bookmarked || other->bookmarked;
                // The copy below replaces the whole discovery part, so dev's own mss and ss are
                // saved across it. The cast limits the copy to that base: state, stream and layout
                // remain dev's.
                const uint16_t mss = dev->mss;
                const uint16_t ss = dev->ss;
                static_cast<_TSLDevice&>(*dev) = *other;
                dev->mss = mss;
                dev->ss = ss;
                // other's attributes replace dev's: the log-in's model and vendor go back in.
                SetAttribute(*dev, kAttributeModel, model);
                SetAttribute(*dev, kAttributeVendor, vendor);
                // The listener still holds other under the uid dev is about to take: it
                // must hear other go before dev arrives there.
                drop(mac);
            }
            dev->mac = mac;
            // The name changes before the re-keying but is reported after it, so a listener that
            // looks records up by uid already knows the new one. The order is Removed for other,
            // UIDChanged, NameChanged, BookmarkChanged.
            const bool nameChanged = setName(&oldName);
            rekey(dev, mac);
            mListener->onDeviceManagerDeviceUIDChanged(this, dev, oldUid.c_str(), mac.c_str());
            if (nameChanged)
                mListener->onDeviceManagerDeviceNameChanged(this, dev, oldName.c_str(), hostname.c_str());
            if (bookmarkChanged)
                mListener->onDeviceManagerDeviceBookmarkChanged(this, dev, true);
        }
    }
    if (modelChanged || vendorChanged)
        mListener->onDeviceManagerDeviceVendorAndModelUpdated(this, dev, vendor.c_str(), model.c_str());
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetServerCapabilities(_Event* event)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    dev->capabilities = *Arg<ServerCapabilities>(event, 1);
    // A null opt keeps the text stored earlier, while the capabilities themselves are always
    // replaced.
    if (const char* opt = Text(event, 2))
        dev->capabilitiesOpt = opt;
    // Only the lowest bit counts: features 5 gives true, features 4 gives false.
    dev->remoteViewSupported = (dev->capabilities.features & 1) != 0;
    mListener->onDeviceManagerDeviceCapabilitiesUpdated(this, dev);
    Answer(event, eErrorCodeSuccess);
}

// ---- State and flags ----

void DeviceManager::eventHandlerResetStateToStandby(_Event* event)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    if (dev->state != kDeviceStateStandby) {
        // Both flags return to their defaults without Muted or Locked calls; a listener finds them
        // already set when StateChanged arrives.
        dev->muted = true;
        dev->locked = true;
        changeState(dev, kDeviceStateStandby);
        // STANDBY is idle, so this may destroy the record; dev must not be used after it.
        applyRetention(dev->uid);
    }
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::setFlag(_Event* event, bool _DeviceDesc::*field, bool value)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    // Answered before the change because the result no longer depends on it: a flag that already
    // has the value is a success too, just without a listener call.
    Answer(event, eErrorCodeSuccess);
    if (dev->*field == value)
        return;
    dev->*field = value;
    // Slot 1 is null for events that carry no stream id. The id is only passed on to the listener;
    // the record does not store it.
    const unsigned int streamId = event->arg[1] ? *Arg<unsigned int>(event, 1) : kNoStreamId;
    // The code selects the listener call, and unlock is the default. A new event routed through
    // setFlag needs a case of its own, or it would be reported as Unlocked.
    switch (event->code) {
    case kEventBookmark:
        mListener->onDeviceManagerDeviceBookmarkChanged(this, dev, true);
        break;
    case kEventUnbookmark:
        mListener->onDeviceManagerDeviceBookmarkChanged(this, dev, false);
        // Without its bookmark an idle record may have nothing left to keep it, so it can be
        // destroyed here, after BookmarkChanged.
        applyRetention(dev->uid);
        break;
    case kEventMute:
        mListener->onDeviceManagerDeviceMuted(this, dev, streamId);
        break;
    case kEventUnmute:
        mListener->onDeviceManagerDeviceUnmuted(this, dev, streamId);
        break;
    case kEventLock:
        mListener->onDeviceManagerDeviceLocked(this, dev);
        break;
    default:
        mListener->onDeviceManagerDeviceUnlocked(this, dev);
        break;
    }
}

void DeviceManager::eventHandlerBookmark(_Event* event) { setFlag(event, &_DeviceDesc::bookmarked, true); }
void DeviceManager::eventHandlerUnbookmark(_Event* event) { setFlag(event, &_DeviceDesc::bookmarked, false); }
void DeviceManager::eventHandlerMute(_Event* event) { setFlag(event, &_DeviceDesc::muted, true); }
void DeviceManager::eventHandlerUnmute(_Event* event) { setFlag(event, &_DeviceDesc::muted, false); }
void DeviceManager::eventHandlerLock(_Event* event) { setFlag(event, &_DeviceDesc::locked, true); }
void DeviceManager::eventHandlerUnlock(_Event* event) { setFlag(event, &_DeviceDesc::locked, false); }

void DeviceManager::eventHandlerSetRemoteViewEnable(_Event* event)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    const bool enable = *Arg<bool>(event, 1);
    // The wish is compared with the stored flag, so on a receiver without the feature each request
    // to enable finds false again and repeats the Disabled report.
    if (dev->remoteViewEnabled != enable) {
        // A receiver without the feature refuses: enabling it reports Disabled.
        dev->remoteViewEnabled = enable && dev->remoteViewSupported;
        if (dev->remoteViewEnabled)
            mListener->onDeviceManagerDeviceRemoteViewEnabled(this, dev);
        else
            mListener->onDeviceManagerDeviceRemoteViewDisabled(this, dev);
    }
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetState(_Event* event)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    const _DeviceState state = *Arg<_DeviceState>(event, 1);
    // Retention runs only after a real change. A hand-entered record without a bookmark that goes
    // from CONNECTED to STANDBY gives StateChanged(4, 2) and then Removed.
    if (dev->state != state) {
        changeState(dev, state);
        applyRetention(dev->uid);
    }
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetLayout(_Event* event)
{
    _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    // Nothing is compared with the old layout, so each call reaches the listener even when the
    // values are the same. The rectangle pointer it gets leads into the record.
    dev->streamId = *Arg<unsigned int>(event, 1);
    dev->layoutPosition = *Arg<_StreamLayoutPosition>(event, 2);
    dev->layoutRect = *Arg<StreamLayoutRect>(event, 3);
    dev->numOfProjectings = *Arg<int>(event, 4);
    mListener->onDeviceManagerDeviceStreamLayoutChanged(this, dev, dev->streamId, dev->layoutPosition,
                                                        &dev->layoutRect, dev->numOfProjectings);
    Answer(event, eErrorCodeSuccess);
}

// ---- Queries ----

void DeviceManager::queryFlag(_Event* event, bool _DeviceDesc::*field)
{
    // Uses find rather than findOrAnswer so that a single Answer covers both outcomes: a missing
    // record gives NotExist with flag 0.
    const _Device* dev = find(event);
    Answer(event, dev ? eErrorCodeSuccess : eErrorCodeNotExist, dev && dev->*field);
}

void DeviceManager::eventHandlerIsManual(_Event* event) { queryFlag(event, &_DeviceDesc::manual); }
void DeviceManager::eventHandlerIsBookmarked(_Event* event) { queryFlag(event, &_DeviceDesc::bookmarked); }
void DeviceManager::eventHandlerIsMuted(_Event* event) { queryFlag(event, &_DeviceDesc::muted); }
void DeviceManager::eventHandlerIsLocked(_Event* event) { queryFlag(event, &_DeviceDesc::locked); }

void DeviceManager::eventHandlerGetState(_Event* event)
{
    // Slot 1 is an output, the caller's own variable; it is const only because all slots are. When
    // the record is missing it is left untouched.
    const _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    *const_cast<_DeviceState*>(Arg<_DeviceState>(event, 1)) = dev->state;
    Answer(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerGetNameAndAdrress(_Event* event)
{
    // Slots 1 to 3 are outputs, filled from the registry's part of the record rather than from the
    // discovery part, and left as they were when the record is missing.
    const _Device* dev = findOrAnswer(event);
    if (dev == nullptr)
        return;
    *const_cast<std::string*>(Arg<std::string>(event, 1)) = dev->_DeviceDesc::name;
    *const_cast<std::string*>(Arg<std::string>(event, 2)) = dev->_DeviceDesc::ip;
    *const_cast<unsigned short*>(Arg<unsigned short>(event, 3)) = dev->_DeviceDesc::port;
    Answer(event, eErrorCodeSuccess);
}

namespace {

template <typename Select>
void FillList(const DeviceManager::DeviceMap& devices, const void* out, Select select)
{
    // The map belongs to the waiting caller and is written from the event thread while that caller
    // is blocked. Each entry is a copy of the registry's part only, without the discovery
    // attributes.
    auto* list = const_cast<std::map<std::string, DeviceManager::_DeviceDesc>*>(
        static_cast<const std::map<std::string, DeviceManager::_DeviceDesc>*>(out));
    for (const auto& [uid, dev] : devices)
        if (select(*dev))
            list->emplace(uid, static_cast<const DeviceManager::_DeviceDesc&>(*dev));  // keeps existing keys
}

}  // namespace

void DeviceManager::eventHandlerGetDeviceList(_Event* event)
{
    const bool withConnected = *Arg<bool>(event, 0);
    const bool withBookmarked = *Arg<bool>(event, 1);
    // Each flag widens the selection. With both false, a CONNECTING record without a bookmark is
    // still listed, because only states 4 to 6 count as connected.
    FillList(mDevices, event->arg[2], [&](const _Device& d) {
        return (withConnected || !IsConnected(d.state)) && (withBookmarked || !d.bookmarked);
    });
}

void DeviceManager::eventHandlerGetConnectedDeviceList(_Event* event)
{
    FillList(mDevices, event->arg[0], [](const _Device& d) { return IsConnected(d.state); });
}

void DeviceManager::eventHandlerGetBookmarkedDeviceList(_Event* event)
{
    const bool withConnected = *Arg<bool>(event, 0);
    FillList(mDevices, event->arg[1],
             [&](const _Device& d) { return d.bookmarked && (withConnected || !IsConnected(d.state)); });
}

// ---- TXT ----

int DeviceManager::parseTxt(const char* txt, int len, _TSLDevice* record)
{
    if (txt == nullptr || len < 1 || record == nullptr)
        return eErrorCodeInvalid;
    // Kept only to log the accepted pairs if a later entry is malformed; the record receives them
    // directly.
    std::vector<std::pair<std::string, std::string>> added;
    int at = 0;
    while (at < len) {
        // Read as unsigned, since a length above 127 would be negative in a signed char.
        const int entry = static_cast<unsigned char>(txt[at]);
        // A zero length or an entry reaching past the block ends the parse quietly, with success.
        // With len 10, at 6 and entry 5, the end would be 12, so that entry is not read.
        if (entry == 0 || at + 1 + entry > len)
            break;
        const char* bytes = txt + at + 1;
        at += 1 + entry;
        // The whole entry is searched for '=': one without it is a key of its full text
        // with an empty value (a boolean attribute).
        const char* eq = static_cast<const char*>(memchr(bytes, '=', size_t(entry)));
        // For the 6 bytes "mac=AB" the key length is 3 and the value length 6 - 3 - 1 = 2. A
        // further '=' stays in the value, as memchr finds the first.
        const int keyLength = eq ? int(eq - bytes) : entry;
        // An entry of one byte is refused whatever the byte is, and so is one that starts with
        // '='.
        bool malformed = entry == 1 || keyLength == 0;
        if (!malformed) {
            // Zero-filled, so the copied bytes are terminated even at the full 255. The text ends
            // at the first NUL, including one inside the entry.
            char key[kMaxTxtEntry + 1] = {};
            char value[kMaxTxtEntry + 1] = {};
            memcpy(key, bytes, size_t(keyLength));
            if (eq != nullptr)
                memcpy(value, eq + 1, size_t(entry - keyLength - 1));
            const char* k = Trim(key);
            const char* v = Trim(value);
            malformed = k[0] == '\0';  // a key of blanks (or cut by a NUL) names nothing
            // emplace does not overwrite: the first value of a repeated key stays, and the repeat
            // is neither an error nor listed in added.
            if (!malformed && record->attributes.emplace(k, v).second)
                added.emplace_back(k, v);
        }
        if (malformed) {
            Log()->log(kLevelFailure, "TSL DEVICE TXT ERROR");
            Logger::HexDump(txt, len, 0);
            for (const auto& [k, v] : added)
                Log()->log(kLevelProgress, "TSL DEVICE TXT: \"%s\"=\"%s\"", k.c_str(), v.c_str());
            return eErrorCodeInvalid;
        }
    }
    return eErrorCodeSuccess;
}

}  // namespace TSL
