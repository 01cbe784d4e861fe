// KF as the device registry's listener: its copies of the receiver records, the three receiver lists and their JSON texts, hand-entered and bookmarked receivers.
#include "KF.h"

#include "Json.h"

#include <functional>
#include <vector>

namespace {

// Used for a typed address without a port or with port 0, and for every receiver that
// loadBookmarkList adds.
constexpr unsigned short kDefaultPort = 42302;
constexpr unsigned long kMaxPort = 65535;
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using Device = TSL::DeviceManager::_Device;

// Receiver texts come from the network: bytes that are not UTF-8 become U+FFFD, so the
// list texts stay valid JSON whatever a peer announces.
std::string ValidUtf8(const std::string& text)
{
    // Copies whole valid sequences and replaces bad bytes one at a time. The reserve is only a
    // first guess: each bad byte becomes three, so the result can be longer than the input.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
        // fail the shifts and comparisons below.
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length of the sequence: 0xE4 >> 4 is 0xE, so
        // three bytes. A stray continuation byte such as 0x80 matches no pattern and gets 0.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The sequence must end inside the text, which also keeps the reads below in range. Leads
        // 0xC0 and 0xC1 could only be overlong forms of ASCII, and leads above 0xF4 lie past
        // U+10FFFF.
        bool good = length != 0 && i + length <= text.size() && !(length == 2 && c < 0xC2) && !(c > 0xF4);
        for (size_t k = 1; good && k < length; ++k) {
            // Every byte after the lead must have the form 10xxxxxx.
            good = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (good && length == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // After 0xE0 a second byte below 0xA0 is an overlong form; after 0xED one from 0xA0 up
            // encodes a UTF-16 surrogate, which UTF-8 does not allow.
            good = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (good && length == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one from 0x90 up is
            // beyond U+10FFFF.
            good = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (good) {
            out.append(text, i, length);
            i += length;
        } else {
            out += kReplacement;
            // Only one byte is skipped, so a good character right after a broken one survives: E2
            // 41 becomes U+FFFD and "A". A cut-off E2 82 at the end becomes two replacements.
            ++i;
        }
    }
    return out;
}

// The first TXT entry, in key order, named lower or upper; "" when none or empty.
std::string Attribute(const Device& device, const char* lower, const char* upper)
{
    for (const auto& [key, value] : device.attributes) {
        // The first match ends the search even when its value is empty; the other spelling is then
        // not tried.
        if (key == lower || key == upper) {
            return value;
        }
    }
    return "";
}

// Decides between the connected list and the other two in refreshAllDeviceListHeld. Disconnecting
// is included, so a receiver keeps its place there until its state moves on.
bool IsConnectedState(TSL::_DeviceState state)
{
    return state == TSL::kDeviceStateDisconnecting || state == TSL::kDeviceStateConnected ||
           state == TSL::kDeviceStateProjecting || state == TSL::kDeviceStatePaused;
}

// "host" or "host:port"; false for an empty host, more than one ':' or a port that is not a
// decimal number up to 65535. No port, or 0, is the default.
bool ParseAddress(const std::string& text, std::string* host, unsigned short* port)
{
    const size_t colon = text.find(':');
    // A second colon is refused, which also rules out IPv6 literals such as "::1".
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
        return false;
    }
    *host = text.substr(0, colon);
    if (host->empty()) {
        return false;
    }
    *port = kDefaultPort;
    // "host:" with nothing after the colon is accepted and keeps the default port set above.
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return true;
    }
    unsigned long value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        // Signs and blanks are refused as well, so "host:-1" and "host: 80" both fail.
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checking after every digit keeps value from overflowing however long the text is: it is
        // at most 65535 before the next digit. For "65536" it goes from 6553 to 65536 and the
        // address is refused.
        if (value > kMaxPort) {
            return false;
        }
    }
    // "host:0" and "host:000" end here with value 0 and keep the default port.
    if (value != 0) {
        *port = static_cast<unsigned short>(value);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

std::string KF::toJsonString(const TSL::DeviceManager::_Device* device)
{
    // A null record still yields a valid JSON object, so the result can be placed in a list text.
    if (device == nullptr) {
        return "{}";
    }
    // Looking at the record as its _DeviceDesc base makes name and ip come from that base, the
    // same fields that KF_DEVICE_TEXTS spells out in full.
    const TSL::DeviceManager::_DeviceDesc& d = *device;
    TSL::Json json;
    // The temporary string lives until the end of the statement, so the pointer is valid
    // throughout the call.
    json.setValue("MAC", ValidUtf8(d.mac).c_str());
    json.setValue("UID", ValidUtf8(d.uid).c_str());
    json.setValue("NAME", ValidUtf8(d.name).c_str());
    json.setValue("IP", ValidUtf8(d.ip).c_str());
    json.setValue("PORT", static_cast<int32_t>(d.port));
    json.setValue("MANUAL", d.manual);
    json.setValue("BOOKMARKED", d.bookmarked);
    json.setValue("MUTED", d.muted);
    json.setValue("LOCKED", d.locked);
    json.setValue("REMOTE_VIEW_ENABLED", d.remoteViewEnabled);
    json.setValue("STATE", static_cast<int32_t>(d.state));
    json.setValue("STREAM_ID", static_cast<uint32_t>(d.streamId));
    json.setValue("STREAM_LAYOUT_POSITION", static_cast<int32_t>(d.layoutPosition));
    // A report without a rectangle is stored as -1 in all four fields, so these values are written
    // signed.
    json.setValue("STREAM_LAYOUT_RECT_X", static_cast<int32_t>(d.layoutRect.x));
    json.setValue("STREAM_LAYOUT_RECT_Y", static_cast<int32_t>(d.layoutRect.y));
    json.setValue("STREAM_LAYOUT_RECT_WIDTH", static_cast<int32_t>(d.layoutRect.width));
    json.setValue("STREAM_LAYOUT_RECT_HEIGHT", static_cast<int32_t>(d.layoutRect.height));
    json.setValue("NUM_OF_PROJECTINGS", static_cast<int32_t>(d.numOfProjectings));
    // Vendor and model are not fields of the record but entries of its attribute map;
    // onDeviceManagerDeviceVendorAndModelUpdated writes them there under the lower-case keys.
    json.setValue("VENDOR", ValidUtf8(Attribute(*device, "vendor", "VENDOR")).c_str());
    json.setValue("MODEL", ValidUtf8(Attribute(*device, "model", "MODEL")).c_str());
    return json.stringify();
}

// Joins the records into a JSON array; an empty list gives "[]". The caller holds mRegistryMutex,
// as the list points at records inside mDevices.
std::string KF::listText(const std::deque<TSL::DeviceManager::_Device*>& list, bool bookmarkedOnly)
{
    std::string text = "[";
    bool first = true;
    for (const Device* device : list) {
        // The filter matters for the connected list, where bookmarked and other receivers are
        // mixed.
        if (bookmarkedOnly && !device->bookmarked) {
            continue;
        }
        // The comma depends on what has been written, not on the position in the list: with A
        // skipped and B and C kept, the text is [B,C] without a leading comma.
        if (!first) {
            text += ",";
        }
        first = false;
        text += toJsonString(device);
    }
    return text + "]";
}

// For callers that do not hold mRegistryMutex. The listener methods below already own it and must
// use the Held form, since locking a std::mutex twice on one thread is undefined and usually
// deadlocks.
void KF::refreshAllDeviceList()
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    refreshAllDeviceListHeld();
}

void KF::refreshAllDeviceListHeld()
{
    // The lists are rebuilt from nothing because they hold plain pointers into mDevices; a pointer
    // kept past an erase would dangle.
    mConnectedList.clear();
    mBookmarkList.clear();
    mDiscoveredList.clear();
    // The loop must bind by reference: the address of a loop copy would be worthless after the
    // iteration.
    for (auto& [uid, device] : mDevices) {
        // The state is tested before the bookmark, so a bookmarked receiver leaves the bookmark
        // list while it is connected. This is why saveBookmarkListHeld also searches the connected
        // list.
        if (IsConnectedState(device.state)) {
            mConnectedList.push_back(&device);
        } else {
            (device.bookmarked ? mBookmarkList : mDiscoveredList).push_back(&device);
        }
    }
}

// Returns three JSON arrays in a fixed order: connected, bookmarked, discovered. They are built
// under the mutex, so all three show the same moment.
std::vector<std::string> KF::updateDeviceList()
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    return {listText(mConnectedList, false), listText(mBookmarkList, false), listText(mDiscoveredList, false)};
}

// Stores two texts: the bookmarked receivers among the connected ones, then those in the bookmark
// list. The caller holds mRegistryMutex.
void KF::saveBookmarkListHeld()
{
    // Nothing in the system reads these texts; the last ones are kept for inspection.
    mSavedBookmarks = {listText(mConnectedList, true), listText(mBookmarkList, false)};
}

std::vector<std::string> KF::saveBookmarkList()
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    saveBookmarkListHeld();
    // The returned copy is made before the lock is released, so a report cannot change the texts
    // halfway through.
    return mSavedBookmarks;
}

// The argument is ignored: both texts are written anew whichever receiver changed.
std::vector<std::string> KF::saveBookmark(TSL::DeviceManager::_Device*) { return saveBookmarkList(); }

// ---------------------------------------------------------------------------------------------
// Entry points into the registry (application threads; never with the registry mutex held,
// as the registry's thread takes it in every report).

std::string KF::addManualDevice(const char* address)
{
    std::string host;
    unsigned short port = 0;
    // The null test comes first because ParseAddress takes a std::string, which cannot be built
    // from a null pointer.
    if (address == nullptr || !ParseAddress(address, &host, &port)) {
        logLine(4, "L%d:%s: INVALID ADDRESS.", __LINE__, "std::string KF::addManualDevice(const char*)");
        return "";
    }
    if (mDeviceManager == nullptr) {
        return "";
    }
    apiLine("TSL::DeviceManager::addDevice() %s %s %u", host.c_str(), host.c_str(), static_cast<unsigned>(port));
    // No MAC: the registry keys the receiver by its address.
    const int result = mDeviceManager->addDevice(host.c_str(), nullptr, host.c_str(), port, false);
    // On success the caller gets the host without the port. A refusal by the registry gives the
    // same empty text as an invalid address; only the latter is logged here.
    return result == 0 ? host : "";
}

// Hands each usable entry of the "FavoriteList" array to the registry as a bookmarked receiver.
// The copies in mDevices are not touched here; they follow when the registry reports the
// additions.
void KF::loadBookmarkList(const char* text)
{
    if (text == nullptr || mDeviceManager == nullptr) {
        return;
    }
    TSL::Json json;
    if (json.parse(text) != 0) {
        return;
    }
    rapidjson::Value& list = json.getValue("FavoriteList");
    if (!json.isArrayValue(list)) {
        return;
    }
    const uint32_t count = json.arraySize(list);
    for (uint32_t i = 0; i < count; ++i) {
        rapidjson::Value& element = json.valueAt(list, static_cast<int32_t>(i));
        // A bad entry is skipped on its own and the rest of the list still loads.
        if (!json.isObjectValue(element)) {
            continue;
        }
        rapidjson::Value& name = json.getValue(element, "Name");
        rapidjson::Value& ip = json.getValue(element, "IP");
        // Name and IP must both be JSON strings; a number in either place drops the entry rather
        // than being converted.
        if (!json.isStringValue(name) || !json.isStringValue(ip)) {
            continue;
        }
        const std::string nameText = json.getStringValue(element, "Name", "");
        const std::string ipText = json.getStringValue(element, "IP", "");
        if (nameText.empty() || ipText.empty()) {
            continue;
        }
        // MAC is the one optional text; an entry without it is still added, with "" in its place.
        const std::string mac = json.getStringValue(element, "MAC", "");
        apiLine("TSL::DeviceManager::addDevice() %s %s %s", nameText.c_str(), mac.c_str(), ipText.c_str());
        // The port is the default, even if the entry carries another one. The result is not used,
        // so one refused entry does not stop the others.
        mDeviceManager->addDevice(nameText.c_str(), mac.c_str(), ipText.c_str(), kDefaultPort, true);
    }
}

// Only asks the registry. KF's own flag changes in onDeviceManagerDeviceBookmarkChanged, so the
// lists do not show the bookmark until that report has been handled.
int KF::bookmark(const char* uid)
{
    return mDeviceManager != nullptr ? mDeviceManager->bookmark(uid) : TSL::eErrorCodeNotInitialized;
}

// Works like bookmark; the report that follows may also drop a hand-entered receiver that is
// offline.
int KF::unbookmark(const char* uid)
{
    return mDeviceManager != nullptr ? mDeviceManager->unbookmark(uid) : TSL::eErrorCodeNotInitialized;
}

// ---------------------------------------------------------------------------------------------
// Registry listener: the registry's event thread. Work under the registry mutex; the
// application's callbacks run after it is released, so they may call back into KF.

#define KF_DEVICE_TEXTS(dev) dev->uid.c_str(), dev->TSL::DeviceManager::_DeviceDesc::name.c_str(), \
                             dev->TSL::DeviceManager::_DeviceDesc::ip.c_str()

void KF::onDeviceManagerDeviceAdded(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceAdded() %s %s %s", KF_DEVICE_TEXTS(dev));
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    mDevices.emplace(dev->uid, *dev);  // an existing copy stays
    refreshAllDeviceListHeld();
    // A receiver without a bookmark cannot appear in the saved texts, so they are rewritten for
    // bookmarked ones only.
    if (dev->bookmarked) {
        saveBookmarkListHeld();
    }
}

void KF::onDeviceManagerDeviceRemoved(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceRemoved() %s %s %s", KF_DEVICE_TEXTS(dev));
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    // Nothing was erased when the uid is unknown, so the list pointers are still good and the
    // rebuild is skipped.
    if (mDevices.erase(dev->uid) != 0) {
        refreshAllDeviceListHeld();
    }
}

void KF::onDeviceManagerDeviceUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceUpdated() %s %s %s", KF_DEVICE_TEXTS(dev));
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    if (it == mDevices.end()) {
        return;
    }
    // Replaces every field of the copy, including the flags and state that the single reports
    // below keep up to date.
    it->second = *dev;
    refreshAllDeviceListHeld();
    if (dev->bookmarked) {
        saveBookmarkListHeld();
    }
}

void KF::onDeviceManagerDeviceBookmarkChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                              bool bookmarked)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceBookmarkChanged() %s %s %s %d",
                 KF_DEVICE_TEXTS(dev), bookmarked ? 1 : 0);
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    // When the copy already has this value, neither the lists nor the saved texts are rebuilt.
    if (it == mDevices.end() || it->second.bookmarked == bookmarked) {
        return;
    }
    it->second.bookmarked = bookmarked;
    // A hand-entered receiver that is offline disappears with its bookmark. Otherwise the record
    // stays: a connected one keeps its place, the rest move to the discovered list.
    if (!bookmarked && it->second.manual && it->second.state == TSL::kDeviceStateOffline) {
        mDevices.erase(it);
    }
    // Needed on both paths: the record has either changed lists or left the map. After the erase,
    // it must not be used again.
    refreshAllDeviceListHeld();
    saveBookmarkListHeld();
}

// Runs a flag change under the mutex; the callback, when the change happened, after it.
void KF::onDeviceManagerDeviceMuted(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceMuted() %u %s %s %s", sid, KF_DEVICE_TEXTS(dev));
    // Carries the decision out of the locked block, so the callback runs without the mutex. A
    // repeated report finds the flag already set and is not passed on.
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto it = mDevices.find(dev->uid);
        if (it != mDevices.end() && !it->second.muted) {
            it->second.muted = true;
            tell = true;
        }
    }
    if (tell && m_fnOnDeviceMuted) {
        // The uid is taken from dev and not from the copy, which another thread may change or
        // remove once the mutex is released.
        m_fnOnDeviceMuted(dev->uid.c_str());
    }
}

void KF::onDeviceManagerDeviceUnmuted(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceUnmuted() %u %s %s %s", sid,
                 KF_DEVICE_TEXTS(dev));
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto it = mDevices.find(dev->uid);
        if (it == mDevices.end()) {
            return;
        }
        // Applies to a receiver with a client while a screen stream exists. It comes before the
        // flag test, so the source is unmuted even when the copy was not marked as muted; the
        // mutex stays held during the call.
        if (mUids.count(dev->uid) != 0 && firstStreamOfTypeHeld(TSL::kStreamTypeScreenOutput) != 0) {
            sourceControl(SourceOp::Unmute, sid);
        }
        if (it->second.muted) {
            it->second.muted = false;
            tell = true;
        }
    }
    if (tell && m_fnOnDeviceUnmuted) {
        m_fnOnDeviceUnmuted(dev->uid.c_str());
    }
}

// Follows the same pattern as the mute report: change the copy under the mutex, then call the
// application only if the flag really changed.
void KF::onDeviceManagerDeviceLocked(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceLocked() %s %s %s", KF_DEVICE_TEXTS(dev));
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto it = mDevices.find(dev->uid);
        if (it != mDevices.end() && !it->second.locked) {
            it->second.locked = true;
            tell = true;
        }
    }
    if (tell && m_fnOnDeviceLocked) {
        m_fnOnDeviceLocked(dev->uid.c_str());
    }
}

void KF::onDeviceManagerDeviceUnlocked(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceUnlocked() %s %s %s", KF_DEVICE_TEXTS(dev));
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto it = mDevices.find(dev->uid);
        if (it != mDevices.end() && it->second.locked) {
            it->second.locked = false;
            tell = true;
        }
    }
    if (tell && m_fnOnDeviceUnlocked) {
        m_fnOnDeviceUnlocked(dev->uid.c_str());
    }
}

void KF::onDeviceManagerDeviceRemoteViewEnabled(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    // Only logged: remoteViewEnabled in the copy, and so in the JSON text, changes when the whole
    // record is updated.
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceRemoteViewEnabled() %s %s %s",
                 KF_DEVICE_TEXTS(dev));
}

void KF::onDeviceManagerDeviceRemoteViewDisabled(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceRemoteViewDisabled() %s %s %s",
                 KF_DEVICE_TEXTS(dev));
}

void KF::onDeviceManagerDeviceStateChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                           TSL::_DeviceState oldState, TSL::_DeviceState newState)
{
    callbackLine("TSL::DeviceManager::Listener::nDeviceManagerDeviceStateChanged() %s %s %s %d => %d",
                 KF_DEVICE_TEXTS(dev), static_cast<int>(oldState), static_cast<int>(newState));
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    if (it != mDevices.end()) {
        it->second.state = newState;
        // The connected list limits connect, so it follows the state at once.
        refreshAllDeviceListHeld();
    }
}

void KF::onDeviceManagerDeviceStreamLayoutChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                                  unsigned int sid, TSL::_StreamLayoutPosition position,
                                                  const TSL::StreamLayoutRect* rect, int numOfProjectings)
{
    // A null rectangle becomes four times -1. The same value is logged, stored and passed on, so
    // the application's callback never receives a null pointer.
    const TSL::StreamLayoutRect r = rect != nullptr ? *rect : TSL::StreamLayoutRect{-1, -1, -1, -1};
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceStreamLayoutChanged() %s %s %s %u %d (%d, %d) "
                 "%dx%d %d",
                 KF_DEVICE_TEXTS(dev), sid, static_cast<int>(position), r.x, r.y, r.width, r.height,
                 numOfProjectings);
    {
        // The layout does not decide which list a record is in, so no rebuild follows.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto it = mDevices.find(dev->uid);
        if (it == mDevices.end()) {
            return;
        }
        it->second.streamId = sid;
        it->second.layoutPosition = position;
        it->second.layoutRect = r;
        it->second.numOfProjectings = numOfProjectings;
    }
    if (m_fnOnStreamLayoutChanged) {
        // The rectangle is a local of this method; the callback must copy it if it wants to keep
        // it.
        m_fnOnStreamLayoutChanged(dev->uid.c_str(), sid, position, &r, numOfProjectings);
    }
}

void KF::onDeviceManagerDeviceUIDChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                         const char* oldUid, const char* newUid)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceUIDChanged() %s %s => %s",
                 dev->TSL::DeviceManager::_DeviceDesc::name.c_str(), oldUid != nullptr ? oldUid : "",
                 newUid != nullptr ? newUid : "");
    if (oldUid == nullptr || newUid == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(oldUid);
    if (it == mDevices.end()) {
        return;
    }
    // The record is moved out before the erase destroys it.
    Device copy = std::move(it->second);
    mDevices.erase(it);
    // Only name and MAC come from the report, and the uid from newUid. State, flags, bookmark and
    // layout stay as KF had them, so a new key does not reset a running connection's record.
    copy.TSL::DeviceManager::_DeviceDesc::name = dev->TSL::DeviceManager::_DeviceDesc::name;
    copy.mac = dev->mac;
    copy.uid = newUid;
    // A copy already under the new uid is replaced; the lists point into the map, so they
    // are rebuilt before anyone reads them again.
    mDevices.insert_or_assign(newUid, std::move(copy));
    refreshAllDeviceListHeld();
    auto id = mUids.find(oldUid);
    // A receiver without a client is finished here; only its record had to be moved.
    if (id == mUids.end()) {
        return;
    }
    const uint32_t ucid = id->second;
    mUids.erase(id);
    // An entry already under the new uid is overwritten, so the uid leads to the client that was
    // re-keyed.
    mUids.insert_or_assign(newUid, ucid);
    auto client = mClients.find(ucid);
    if (client != mClients.end()) {
        // The client's number does not change, so its entry in mClients stays where it is.
        client->second->setUid(newUid);
    }
}

void KF::onDeviceManagerDeviceNameChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                          const char* oldName, const char* newName)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceNameChanged() %s %s => %s", dev->uid.c_str(),
                 oldName != nullptr ? oldName : "", newName != nullptr ? newName : "");
    // A std::string cannot be assigned from a null pointer.
    if (newName == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    if (it != mDevices.end()) {
        // The name plays no part in sorting records into lists, and the list texts read it afresh
        // each time, so no rebuild is needed.
        it->second.TSL::DeviceManager::_DeviceDesc::name = newName;
    }
}

void KF::onDeviceManagerDeviceRepeated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                       const TSL::DeviceManager::_Device* other)
{
    callbackLine("TSL::DeviceManager::Listener::onDevicGManagerDeviceRepeated() %s %s", dev->uid.c_str(),
                 other != nullptr ? other->uid.c_str() : "");
}

void KF::onDeviceManagerDeviceVendorAndModelUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                                    const char* vendor, const char* model)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerDeviceVendorAndModelUpdated() %s %s %s",
                 dev->uid.c_str(), vendor != nullptr ? vendor : "", model != nullptr ? model : "");
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    if (it == mDevices.end()) {
        return;
    }
    // The two values are handled separately: a null leaves the stored one, while an empty text
    // overwrites it.
    if (vendor != nullptr) {
        it->second.attributes["vendor"] = vendor;
    }
    if (model != nullptr) {
        it->second.attributes["model"] = model;
    }
}

void KF::onDeviceManagerDeviceCapabilitiesUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    if (it != mDevices.end()) {
        // Neither field is part of the JSON text or of the choice of list, so only the copy
        // changes.
        it->second.capabilities = dev->capabilities;
        it->second.capabilitiesOpt = dev->capabilitiesOpt;
    }
}

void KF::onDeviceManagerError(TSL::DeviceManager*, int error)
{
    callbackLine("TSL::DeviceManager::Listener::onDeviceManagerError() %d", error);
}

#undef KF_DEVICE_TEXTS
