// The finder's answer parser: start line and headers of one datagram, the receiver's values from NT/ST, USN, LOCATION, SERVER, CACHE-CONTROL, IF and OPT, and the table update with its reports.
#include "DeviceFinderBroadcast.h"

#include "Logger.h"
#include "SimpleSSDP.h"
#include "TSLCommon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace TSL {

namespace {

using Header = SimpleSSDP::SSDPHeaderField;

// The enumerator is used directly as an index into the name table, so h has to be a real header
// field; no range check is made here.
const char* HeaderName(Header h) { return SimpleSSDP::kSSDPHeaderFieldString[h]; }

constexpr int kStatusOk = 200;
constexpr int64_t kMillisPerSecond = 1000;
// Highest port that fits the uint16_t the message keeps; the LOCATION check compares against it
// before the narrowing cast.
constexpr int64_t kMaxPort = 65535;
// Saturation bound of the decimal reader: far above any value kept, far below overflow.
constexpr int64_t kDecimalLimit = int64_t(1) << 50;
// Pieces of a USN cut at colons: uuid at 0, the id at 1, the MAC at 2 to 7 and the vendor at 9.
// Requiring 13 also makes those indexes valid without further checks.
constexpr size_t kUsnMinPieces = 13;
// The application type, followed by three tokens that must each be a pair cut at a slash.
constexpr size_t kServerMinTokens = 4;
// One interface name, six MAC pieces and one address: 1 + 6 + 1 = 8.
constexpr size_t kIfPieces = 8;
constexpr size_t kMacPieces = 6;
constexpr const char* kOptNetworkMode = "NM";
constexpr const char* kOptSSID = "SSID";
constexpr const char* kOptOSDIP = "OSDIP";
constexpr const char* kOptMSS = "MSS";
constexpr const char* kOptSS = "SS";

// A decimal number as C reads it: optional sign, then digits up to the first other
// character (none: 0). Saturates instead of overflowing.
int64_t Decimal(const std::string& text)
{
    // Reading starts at the first character and stops quietly: "12ab" gives 12, while "ab" and an
    // empty text give 0. Callers that can't accept 0 have to refuse it themselves, as the port
    // check does.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    // The cap is applied after each digit, so the largest intermediate value is about 10 times
    // 2^50, or 1.1e16, well inside 64 bits however long the digit string is.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(kDecimalLimit, value * 10 + (text[i] - '0'));
    return negative ? -value : value;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a suffix
    // longer than the text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Null tells a missing header from one that is there but empty. The pointer refers into the map
// and is good for as long as that entry exists.
const std::string* Find(const std::map<std::string, std::string>& headers, Header h)
{
    auto it = headers.find(HeaderName(h));
    return it == headers.end() ? nullptr : &it->second;
}

// Used for headers that must carry something: a missing one and an empty one are refused alike.
bool Present(const std::string* value) { return value && !value->empty(); }

// Puts back together a value whose own colons were cut by Split, such as a MAC: first 2 and count
// 6 join pieces 2 to 7. The range isn't checked, so callers test the number of pieces beforehand.
std::string Join(const std::vector<std::string>& pieces, size_t first, size_t count)
{
    std::string out;
    for (size_t i = first; i < first + count; ++i) {
        if (i > first)
            out += ':';
        out += pieces[i];
    }
    return out;
}

// Copies text into a fixed field, cut to its width minus one (an embedded NUL ends it).
template <size_t N>
void Store(char (&field)[N], const std::string& text)
{
    // Clearing the whole field first guarantees the closing NUL, since strncpy writes none when
    // the text fills the N - 1 characters it may copy.
    memset(field, 0, N);
    strncpy(field, text.c_str(), N - 1);
}

// Stores text when it differs from the field's content as it would be stored.
template <size_t N>
bool Update(char (&field)[N], const std::string& text)
{
    // Compares just the N - 1 characters that can be stored. Without that limit a text too long
    // for its field would differ from its cut copy on each announcement and be reported as a
    // change again and again.
    if (strncmp(field, text.c_str(), N - 1) == 0)
        return false;
    Store(field, text);
    return true;
}

// For the numeric fields. T is deduced from both arguments, so the field and the new value must
// have exactly the same type.
template <typename T>
bool Update(T& field, T value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

// Lifetime in milliseconds from CACHE-CONTROL: the first "max-age..." item of two pieces;
// -1 without one. Computed in 64 bits and cut to what the table keeps.
int32_t Lifetime(const std::string* cacheControl)
{
    if (!cacheControl)
        return -1;
    for (const std::string& item : Split(*cacheControl, ',')) {
        const std::vector<std::string> parts = Split(item, '=');
        // Matches by prefix and passes over items that don't split into a name and a value; the
        // first match decides, and later ones are not read.
        if (parts.size() != 2 || parts[0].compare(0, strlen(SimpleSSDP::kMaxAge), SimpleSSDP::kMaxAge) != 0)
            continue;
        // Cannot overflow: Decimal stops at 2^50, and 2^50 times 1000 is about 1.1e18, below the
        // 64-bit limit of about 9.2e18.
        const int64_t millis = Decimal(parts[1]) * kMillisPerSecond;
        if (millis > DeviceFinderBroadcast::kMaxLifetimeMillis)
            return DeviceFinderBroadcast::kMaxLifetimeMillis;
        // The upper cut above must come before this narrowing to 32 bits. As an example,
        // max-age=30 gives 30000, max-age=0 gives 0 and max-age=-5 gives -1; the last two both
        // lead to removal.
        return millis < 0 ? -1 : int32_t(millis);
    }
    return -1;
}

}  // namespace

// The values one accepted announcement or answer carries.
struct DeviceFinderBroadcast::Message {
    // The defaults matter for the optional headers: without IF or OPT the texts stay empty and the
    // numbers 0, and those values are then stored and compared like received ones.
    std::string id, mac, vendor;
    std::string appVersion, tslName, tslVersion, model;
    std::string ip;
    uint16_t port = 0;
    std::string ifName, ifMAC, ifIP;
    uint32_t networkMode = 0;
    std::string ssid, osdIP;
    uint16_t mss = 0, ss = 0;
    int32_t maxAge = -1;
};

// Works on the raw bytes in two passes, first the start line and then the header lines, and hands
// over a map of headers. The sender's address is not used: the receiver's address comes from
// LOCATION.
int DeviceFinderBroadcast::handlePacket(const char* ifName, const char* data, int length, void* address,
                                        unsigned int addressLength)
{
    (void)address;
    (void)addressLength;
    if (!data || length < 1)
        return eErrorCodeInvalid;
    const int startEnd = FindLineEndCrLf(data, length, 0);
    if (startEnd < 0)
        return eErrorCodeInvalid;
    // Exactly three words are needed, as in "NOTIFY * HTTP/1.1" or "HTTP/1.1 200 OK". A reason
    // phrase of two words makes four pieces and is refused here, before the status is looked at.
    std::vector<std::string> startLine = Split(std::string(data, size_t(startEnd)), ' ');
    if (startLine.size() != 3)
        return eErrorCodeInvalid;
    const char* const* methods = SimpleSSDP::kSSDPMethodString;
    // Tested before the headers are read, so a search counts as success even if its header lines
    // are malformed.
    if (startLine[0] == methods[SimpleSSDP::kSSDPMethodMSearch])
        return eErrorCodeSuccess;  // another client's search

    std::map<std::string, std::string> headers;
    // Plus 2 steps over the CR LF. A datagram that ends right after a complete header line leaves
    // the loop through its condition and is accepted without the empty line.
    int offset = startEnd + 2;
    while (offset < length) {
        const int end = FindLineEndCrLf(data, length, offset);
        if (end < 0)
            return eErrorCodeInvalid;  // a line without its CR LF spoils the message
        if (end == offset)
            break;  // the empty line; what follows is not looked at
        const std::string line(data + offset, size_t(end - offset));
        offset = end + 2;
        // Cuts at the first colon, so the further colons in values such as LOCATION and USN stay
        // in the value.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;  // no name: skipped
        const size_t valueStart = line.find_first_not_of(' ', colon + 1);
        // emplace doesn't overwrite, so of two headers with the same name the first one counts. A
        // value of nothing but spaces is stored as an empty text.
        headers.emplace(line.substr(0, colon), valueStart == std::string::npos ? std::string() : line.substr(valueStart));
    }

    if (startLine[0] == methods[SimpleSSDP::kSSDPMethodNotify])
        return handleNotifyAndResponse(ifName, &startLine, &headers);
    if (startLine[0] == SimpleSSDP::kHTTPVersionString[SimpleSSDP::kHTTPVersion11]) {
        if (Decimal(startLine[1]) != kStatusOk)
            return eErrorCodeInvalid;
        return handleNotifyAndResponse(ifName, &startLine, &headers);
    }
    // Well-formed, but neither a search, an announcement nor an HTTP/1.1 answer; the code differs
    // from the one for malformed input.
    return eErrorCodeNotSupported;
}

bool DeviceFinderBroadcast::acceptsTarget(const std::string& target) const
{
    // With the wildcard vendor the vendor part of the target is free and the ending decides;
    // otherwise the whole target must equal the configured or the default one.
    if (strcmp(mVendor, kAnyVendor) == 0)
        return EndsWith(target, kSearchTargetSuffix);
    return target == mSearchTarget || target == mDefaultSearchTarget;
}

bool DeviceFinderBroadcast::acceptsUsn(const std::string& usn) const
{
    if (strcmp(mVendor, kAnyVendor) == 0)
        return EndsWith(usn, kSearchTargetSuffix);
    // A USN carries the receiver's identity in front of the target, so one that consists of the
    // bare target is refused.
    const auto longerAndEndsWith = [&](const char* target) {
        return usn.size() > strlen(target) && EndsWith(usn, target);
    };
    return longerAndEndsWith(mSearchTarget) || longerAndEndsWith(mDefaultSearchTarget);
}

// Everything is checked and gathered in a local Message before the table mutex is taken, so a
// refused message leaves the table as it was. Then the lifetime and the lookup by MAC choose
// between removal, addition and refresh.
int DeviceFinderBroadcast::handleNotifyAndResponse(const char* ifName, std::vector<std::string>* startLine,
                                                   std::map<std::string, std::string>* headers)
{
    (void)ifName;
    (void)startLine;
    if (!headers)
        return eErrorCodeInvalid;
    // Announcements name their target in NT and answers in ST. An NT header takes precedence, and
    // ST is consulted when there is no NT at all.
    const std::string* target = Find(*headers, SimpleSSDP::kSSDPHeaderFieldNt);
    if (!target)
        target = Find(*headers, SimpleSSDP::kSSDPHeaderFieldSt);
    if (!target || !acceptsTarget(*target))
        return eErrorCodeInvalid;
    const std::string* location = Find(*headers, SimpleSSDP::kSSDPHeaderFieldLocation);
    const std::string* usn = Find(*headers, SimpleSSDP::kSSDPHeaderFieldUsn);
    const std::string* server = Find(*headers, SimpleSSDP::kSSDPHeaderFieldServer);
    if (!Present(location) || !Present(usn) || !Present(server) || !acceptsUsn(*usn))
        return eErrorCodeInvalid;

    Message m;
    m.maxAge = Lifetime(Find(*headers, SimpleSSDP::kSSDPHeaderFieldCacheControl));

    const std::vector<std::string> where = Split(*location, ':');
    if (where.size() != 2 || where[0].size() < size_t(SimpleBroadcast::kMinAddressLength))
        return eErrorCodeInvalid;
    const int64_t port = Decimal(where[1]);
    // Port 0 marks a hand-entered receiver in the registry; 65536 must not become it.
    if (port < 1 || port > kMaxPort)
        return eErrorCodeInvalid;
    m.ip = where[0];
    m.port = uint16_t(port);

    const std::vector<std::string> usnPieces = Split(*usn, ':');
    if (usnPieces.size() < kUsnMinPieces || usnPieces[0] != "uuid")
        return eErrorCodeInvalid;
    m.id = usnPieces[1];
    // The table is keyed by the MAC as its field keeps it, so two texts that differ only
    // beyond the field are one receiver.
    m.mac = Join(usnPieces, 2, kMacPieces);
    // Without an embedded NUL, find returns npos, the largest size_t, and min falls back to the
    // field width. The key then equals what Store writes into the entry's mac field.
    m.mac = m.mac.substr(0, std::min(m.mac.find('\0'), sizeof(_Device::mac) - 1));
    m.vendor = usnPieces[9];

    const std::vector<std::string> tokens = Split(*server, ' ');
    if (tokens.size() < kServerMinTokens)
        return eErrorCodeInvalid;
    // A server of another application type is not malformed, hence the separate code.
    if (tokens[0] != kAppTypeString[1])
        return eErrorCodeNotSupported;
    std::vector<std::string> parts[3];
    for (int i = 0; i < 3; ++i) {
        // Token 0 was the application type, so the pairs are tokens 1 to 3. Of the first and third
        // pair just the second half is kept, of the middle one both halves.
        parts[i] = Split(tokens[size_t(i) + 1], '/');
        if (parts[i].size() != 2)
            return eErrorCodeInvalid;
    }
    m.appVersion = parts[0][1];
    m.tslName = parts[1][0];
    m.tslVersion = parts[1][1];
    m.model = parts[2][1];

    if (const std::string* itf = Find(*headers, SimpleSSDP::kSSDPHeaderFieldIf)) {
        const std::vector<std::string> pieces = Split(*itf, ':');
        // A different number of pieces doesn't spoil the message; the three interface values just
        // stay empty.
        if (pieces.size() == kIfPieces) {
            m.ifName = pieces[0];
            m.ifMAC = Join(pieces, 1, kMacPieces);
            m.ifIP = pieces[7];
        }
    }
    if (const std::string* opt = Find(*headers, SimpleSSDP::kSSDPHeaderFieldOpt)) {
        // Items are read in order, so a repeated key replaces the earlier value. Unknown keys and
        // items that aren't a key and a value are passed over.
        for (const std::string& item : Split(*opt, ',')) {
            const std::vector<std::string> kv = Split(item, '=');
            if (kv.size() != 2)
                continue;
            if (kv[0] == kOptNetworkMode) {
                const int64_t mode = Decimal(kv[1]);
                // A mode out of range is ignored and leaves what was there, 0 unless an earlier
                // item set it.
                if (mode >= 0 && mode <= kMaxNetworkMode)
                    m.networkMode = uint32_t(mode);
            } else if (kv[0] == kOptSSID) {
                m.ssid = kv[1];
            } else if (kv[0] == kOptOSDIP) {
                m.osdIP = kv[1];
            } else if (kv[0] == kOptMSS) {
                m.mss = uint16_t(Decimal(kv[1]));
            } else if (kv[0] == kOptSS) {
                m.ss = uint16_t(Decimal(kv[1]));
            }
        }
    }

    const uint32_t now = mClock->now();
    // Held until the function returns, the calls to report() included, so those calls are made in
    // the order of the table changes.
    std::lock_guard<std::mutex> lock(mTableMutex);
    auto it = mTable.find(m.mac);
    // A lifetime of 0, a negative one and a missing one all mean that the receiver is leaving. For
    // a receiver not in the table there is nothing to do, and the result is still success.
    if (m.maxAge <= 0) {
        if (it != mTable.end()) {
            // The entry is moved out before the erase because its fields are still needed for the
            // record. When the listener is told, the table no longer holds the receiver.
            std::unique_ptr<_Device> gone = std::move(it->second);
            mTable.erase(it);
            _TSLDevice record;
            messageRecord(*gone, m, &record);
            report(&Listener::onDeviceFinderBroadcastRemoved, &record);
        }
        return eErrorCodeSuccess;
    }
    if (it == mTable.end()) {
        // The limit applies to new receivers; those already in the table are still refreshed and
        // removed while it is full.
        if (mTable.size() >= kMaxReceivers) {
            // The flag covers the first warning, when there is no earlier time to measure from.
            // After that the interval keeps a flood of new receivers from filling the log.
            if (!mCapWarned || now - mLastCapWarning >= kCapWarningMillis) {
                Logger::SharedInstance()->warning("RECEIVER TABLE FULL (%zu): IGNORED %s %s:%u", mTable.size(),
                                                  m.mac.c_str(), m.ip.c_str(), m.port);
                mCapWarned = true;
                mLastCapWarning = now;
            }
            return eErrorCodeSuccess;
        }
        auto device = std::make_unique<_Device>();
        // Clears the entry as raw bytes, which requires _Device to hold nothing but plain data.
        memset(device.get(), 0, sizeof(_Device));
        fillDevice(*device, m, now);
        _TSLDevice record;
        // The record is filled before the entry is moved into the table, since device is null
        // afterwards.
        messageRecord(*device, m, &record);
        mTable.emplace(m.mac, std::move(device));
        report(&Listener::onDeviceFinderBroadcastAdded, &record);
        return eErrorCodeSuccess;
    }
    _Device& device = *it->second;
    const bool changed = applyMessageLocked(device, m);
    // Refreshed even when nothing else changed: a repeated announcement renews the lifetime
    // without a report, and so does one that differs in its lifetime alone.
    device.maxAge = m.maxAge;
    device.lastSeen = now;
    if (changed) {
        _TSLDevice record;
        messageRecord(device, m, &record);
        report(&Listener::onDeviceFinderBroadcastUpdated, &record);
    }
    return eErrorCodeSuccess;
}

// Used for a new entry, before it is in the table. Texts longer than their field are cut by Store,
// whereas the Message keeps them whole.
void DeviceFinderBroadcast::fillDevice(_Device& d, const Message& m, uint32_t now)
{
    Store(d.id, m.id);
    Store(d.appVersion, m.appVersion);
    Store(d.tslName, m.tslName);
    Store(d.tslVersion, m.tslVersion);
    Store(d.vendor, m.vendor);
    Store(d.model, m.model);
    Store(d.mac, m.mac);
    Store(d.ip, m.ip);
    d.port = m.port;
    Store(d.ifName, m.ifName);
    Store(d.ifMAC, m.ifMAC);
    Store(d.ifIP, m.ifIP);
    d.wifiNetworkMode = m.networkMode;
    Store(d.wifiSSID, m.ssid);
    Store(d.osdIP, m.osdIP);
    d.maxAge = m.maxAge;
    d.lastSeen = now;
    d.mss = m.mss;
    d.ss = m.ss;
}

// Every field is compared and copied (no short-circuit); the versions, vendor and model
// keep the first answer's values.
bool DeviceFinderBroadcast::applyMessageLocked(_Device& d, const Message& m)
{
    // The MAC is missing from this list because the entry was found by it.
    bool changed = false;
    changed |= Update(d.id, m.id);
    changed |= Update(d.ip, m.ip);
    changed |= Update(d.port, m.port);
    changed |= Update(d.ifName, m.ifName);
    changed |= Update(d.ifMAC, m.ifMAC);
    changed |= Update(d.ifIP, m.ifIP);
    changed |= Update(d.wifiNetworkMode, m.networkMode);
    changed |= Update(d.wifiSSID, m.ssid);
    changed |= Update(d.osdIP, m.osdIP);
    changed |= Update(d.mss, m.mss);
    changed |= Update(d.ss, m.ss);
    return changed;
}

// The part of a record that can be built from the table entry alone. The entry's id serves as both
// id and name.
void DeviceFinderBroadcast::BaseRecord(const _Device& d, _TSLDevice* record)
{
    record->id = d.id;
    record->index = kNoIndex;
    record->name = d.id;
    record->ip = d.ip;
    record->port = d.port;
    record->mss = d.mss;
    record->ss = d.ss;
    // Drops attributes left in a record that is used again, so that old values don't mix with the
    // new.
    record->attributes.clear();
    record->attributes[kAttributeAppVer] = d.appVersion;
    record->attributes[kAttributeVendor] = d.vendor;
    record->attributes[kAttributeProtVer] = d.tslVersion;
    record->attributes[kAttributeMac] = d.mac;
    record->attributes[kAttributeModel] = d.model;
}

// Lays the message's values over the base record, uncut by the field widths. After a version
// change the two sources can differ: kAttributeProtVer shows the version first stored,
// kAttributeTslVersion the one just received. On a removal, too, these values come from the
// leaving message, not from the entry.
void DeviceFinderBroadcast::messageRecord(const _Device& d, const Message& m, _TSLDevice* record)
{
    BaseRecord(d, record);
    record->mss = m.mss;
    record->ss = m.ss;
    auto& a = record->attributes;
    a[kAttributeTslName] = m.tslName;
    a[kAttributeTslVersion] = m.tslVersion;
    a[kAttributeIfName] = m.ifName;
    a[kAttributeIfMAC] = m.ifMAC;
    a[kAttributeIfIP] = m.ifIP;
    char mode[16];
    // 16 bytes hold the longest 32-bit decimal: a sign, ten digits and the NUL make 12.
    snprintf(mode, sizeof(mode), "%d", int(m.networkMode));
    a[kAttributeWifiNetworkMode] = mode;
    a[kAttributeWifiSSID] = m.ssid;
    a[kAttributeOsdIP] = m.osdIP;
}

}  // namespace TSL
