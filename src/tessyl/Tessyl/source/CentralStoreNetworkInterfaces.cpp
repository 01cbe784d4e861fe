// The store's network-interface registry: set from the list text with an added/changed/removed diff, read back, remove.
#include "CentralStore.h"

#include "Json.h"
#include "TSLCommon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

namespace TSL {

namespace {

// Copies text cut to the field; the field is zero-filled already or gets its rest zeroed.
template <size_t N>
void CopyCut(char (&field)[N], const char* text)
{
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

// True when the stored field differs from text as it would be stored (cut to the field),
// so a text longer than its field is not reported as changed on every set.
template <size_t N>
bool DiffersFromCut(const char (&field)[N], const char* text)
{
    return std::strncmp(field, text, N - 1) != 0;
}

// The five texts of one list element; null when the element is skipped: not an object,
// a member absent, not a string or empty, or a name longer than a record holds.
struct ElementTexts {
    const char* name = nullptr;
    const char* mac = nullptr;
    const char* ip = nullptr;
    const char* netmask = nullptr;
    const char* broadcast = nullptr;
};

bool ReadElement(Json& json, rapidjson::Value& element, ElementTexts* out)
{
    if (!json.isObjectValue(element))
        return false;
    const auto text = [&](const char* member) -> const char* {
        const char* s = json.getStringValue(element, member, nullptr);
        return s != nullptr && s[0] != '\0' ? s : nullptr;
    };
    out->name = text(CentralStore::kNetworkInterfaceName);
    out->mac = text(CentralStore::kNetworkInterfaceMAC);
    out->ip = text(CentralStore::kNetworkInterfaceIP);
    out->netmask = text(CentralStore::kNetworkInterfaceNetmask);
    out->broadcast = text(CentralStore::kNetworkInterfaceBroadcast);
    // A longer name would be stored cut and never match its own record again.
    return out->name && out->mac && out->ip && out->netmask && out->broadcast &&
           std::strlen(out->name) <= size_t(CentralStore::kMaxInterfaceNameLength);
}

// Appends text as a JSON string, escaped, so the list always parses back.
void AppendQuoted(std::string& out, const char* text)
{
    out += '"';
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void AppendMember(std::string& out, const char* name, const char* text, bool first)
{
    if (!first)
        out += ',';
    AppendQuoted(out, name);
    out += ':';
    AppendQuoted(out, text);
}

}  // namespace

void CentralStore::tellNetworkInterfaceListeners(
    void (NetworkInterfaceListener::*op)(CentralStore*, _NetworkInterfaceInformation*),
    _NetworkInterfaceInformation* info)
{
    for (NetworkInterfaceListener* listener : mNetworkInterfaceListeners)
        (listener->*op)(this, info);
}

void CentralStore::removeNetworkInterfaceEntry(InterfaceMap::iterator it)
{
    // Out of the registry before the listeners hear of it; freed when the node goes.
    auto node = mNetworkInterfaces.extract(it);
    tellNetworkInterfaceListeners(&NetworkInterfaceListener::onCentralStoreNetworkInterfaceRemoved, &node.mapped());
}

void CentralStore::removeEveryNetworkInterface()
{
    while (!mNetworkInterfaces.empty())
        removeNetworkInterfaceEntry(mNetworkInterfaces.begin());
}

void CentralStore::eventHandlerSetNetworkInterfaces(_Event* event)
{
    Json json;
    if (json.parse(event->bytes.get()) != eErrorCodeSuccess) {
        event->complete(eErrorCodeInvalid);
        return;
    }
    rapidjson::Value& list = json.getValue(kNetworkInterfaceList);
    if (!json.isArrayValue(list)) {
        event->complete(eErrorCodeInvalid);
        return;
    }
    // Names present before this list; what the list does not mention is removed after it.
    std::set<std::string, std::less<>> stale;
    for (const auto& [name, info] : mNetworkInterfaces)
        stale.insert(name);

    const uint32_t count = json.arraySize(list);
    for (uint32_t i = 0; i < count; ++i) {
        ElementTexts texts;
        if (!ReadElement(json, json.valueAt(list, int32_t(i)), &texts))
            continue;
        if (const auto s = stale.find(std::string_view(texts.name)); s != stale.end())
            stale.erase(s);
        const auto it = mNetworkInterfaces.find(std::string_view(texts.name));
        if (it == mNetworkInterfaces.end()) {
            _NetworkInterfaceInformation& info = mNetworkInterfaces[texts.name];
            info = {};
            CopyCut(info.name, texts.name);
            CopyCut(info.mac, texts.mac);
            CopyCut(info.ip, texts.ip);
            CopyCut(info.netmask, texts.netmask);
            CopyCut(info.broadcast, texts.broadcast);
            tellNetworkInterfaceListeners(&NetworkInterfaceListener::onCentralStoreNetworkInterfaceAdded, &info);
            continue;
        }
        _NetworkInterfaceInformation& info = it->second;
        bool changed = false;
        const auto update = [&changed](auto& field, const char* text) {
            if (DiffersFromCut(field, text)) {
                CopyCut(field, text);
                changed = true;
            }
        };
        update(info.mac, texts.mac);
        update(info.ip, texts.ip);
        update(info.netmask, texts.netmask);
        update(info.broadcast, texts.broadcast);
        if (changed)
            tellNetworkInterfaceListeners(&NetworkInterfaceListener::onCentralStoreNetworkInterfaceChanged, &info);
    }
    for (const std::string& name : stale) {
        if (const auto it = mNetworkInterfaces.find(name); it != mNetworkInterfaces.end())
            removeNetworkInterfaceEntry(it);
    }
    event->complete(eErrorCodeSuccess);
}

void CentralStore::eventHandlerGetNetworkInterfaces(_Event* event)
{
    std::string text = "{";
    AppendQuoted(text, kNetworkInterfaceList);
    text += ":[";
    bool firstObject = true;
    for (const auto& [name, info] : mNetworkInterfaces) {
        if (!firstObject)
            text += ',';
        firstObject = false;
        text += '{';
        AppendMember(text, kNetworkInterfaceName, info.name, true);
        AppendMember(text, kNetworkInterfaceMAC, info.mac, false);
        AppendMember(text, kNetworkInterfaceIP, info.ip, false);
        AppendMember(text, kNetworkInterfaceNetmask, info.netmask, false);
        AppendMember(text, kNetworkInterfaceBroadcast, info.broadcast, false);
        text += '}';
    }
    text += "]}";
    const size_t copied = std::min(text.size(), size_t(event->outSize) - 1);
    char* buffer = static_cast<char*>(event->out);
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    event->complete(eErrorCodeSuccess);
}

void CentralStore::eventHandlerRemoveNetworkInterface(_Event* event)
{
    const auto it = mNetworkInterfaces.find(std::string_view(event->key));
    if (it == mNetworkInterfaces.end()) {
        event->complete(eErrorCodeNotExist);
        return;
    }
    removeNetworkInterfaceEntry(it);
    event->complete(eErrorCodeSuccess);
}

void CentralStore::eventHandlerRemoveAllNetworkInterfaces(_Event* event)
{
    removeEveryNetworkInterface();
    event->complete(eErrorCodeSuccess);
}

}  // namespace TSL
