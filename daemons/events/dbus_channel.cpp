// The daemon's connection to the D-Bus session bus: its name, match rules, signals in and out.
#include "dbus_channel.h"

#include "Log.h"

#include <dbus/dbus.h>

#include <cstdlib>

namespace KFSYS {
namespace {

// libdbus's error record, freed on every way out.
class BusError final {
public:
    // libdbus requires an error record to be initialized before it is passed to a call.
    BusError() { dbus_error_init(&error); }
    ~BusError() { dbus_error_free(&error); }
    // The record may own its message text, which a copy would free a second time.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    bool isSet() const { return dbus_error_is_set(&error); }
    // The message is null while no error is set, and null must not reach a %s format.
    const char* message() const { return error.message ? error.message : ""; }

    DBusError error;
};

// The static initializer runs once even if several threads arrive together, and later calls do
// nothing. libdbus needs its locks set up because the connection can be used from more than one
// thread.
void ThreadsInitOnce()
{
    static const bool done = [] {
        dbus_threads_init_default();
        return true;
    }();
    (void)done;
}

// The session bus named by DBUS_SESSION_BUS_ADDRESS as it stands now (libdbus's own lookup
// keeps the first address it read for the life of the process), else libdbus's default.
DBusConnection* OpenSessionBus(DBusError& error)
{
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        // A private connection belongs to this channel alone, which is what allows uninit to close
        // it; a shared one must not be closed by its users.
        return dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    }
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    if (!connection) {
        return nullptr;
    }
    // A connection opened by address has not yet introduced itself to the bus, and must do so
    // before it can request a name or add rules. dbus_bus_get_private does this by itself.
    if (!dbus_bus_register(connection, &error)) {
        // A private connection must be closed before its last reference is dropped.
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

const char* Text(const char* s)
{
    return s ? s : "";
}

// The text between the first single quote after key and the next one (to the end without
// a closing quote); empty when key is missing.
std::string QuotedAfter(const std::string& text, const char* key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const size_t open = text.find('\'', at);
    if (open == std::string::npos) {
        return {};
    }
    const size_t close = text.find('\'', open + 1);
    // In member='net' the quotes are at 7 and 11, so 11 - 7 - 1 = 3 characters are taken.
    return text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

}  // namespace

dbus_channel::~dbus_channel()
{
    uninit();
}

// Can be called again: the former connection and its rules are dropped first. On failure the
// channel is left unconnected, and true means that it is the primary owner of the name.
bool dbus_channel::init(const std::string& name)
{
    Log(LOG_DEBUG, "%s with name: %s\n", "init", name.c_str());
    ThreadsInitOnce();
    uninit();

    BusError error;
    mConnection = OpenSessionBus(error.error);
    if (error.isSet()) {
        Log(LOG_NOTICE, "Connection to dbus daemon error: (%s)\n", error.message());
        mConnection = nullptr;
        return false;
    }
    if (!mConnection) {
        Log(LOG_NOTICE, "out of memory in creating dbus connection.\n");
        return false;
    }
    // Connections from libdbus's bus lookup end the process on a disconnect by default. Turned
    // off, the loss shows up as false from readWrite instead.
    dbus_connection_set_exit_on_disconnect(mConnection, FALSE);

    // Replaces an owner that allows it; an owner that does not keeps the name and this
    // request is queued (reply 2), which is a failure here.
    const int reply = dbus_bus_request_name(mConnection, name.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING, &error.error);
    if (error.isSet()) {
        Log(LOG_NOTICE, "dbus Name Error (%s)\n", error.message());
        uninit();
        return false;
    }
    if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        Log(LOG_NOTICE, "dbus_bus_request_name return %d\n", reply);
        // Closing the connection also takes this request out of the queue for the name.
        uninit();
        return false;
    }
    mName = name;
    return true;
}

// Harmless when nothing is open. Rule numbers start again from 0 afterwards, so numbers handed out
// earlier must not be used any more.
void dbus_channel::uninit()
{
    Log(LOG_DEBUG, "%s...\n", "uninit");
    if (mConnection) {
        dbus_connection_close(mConnection);
        dbus_connection_unref(mConnection);
        mConnection = nullptr;
    }
    mName.clear();
    mRules.clear();
    mRuleCounter = 0;
}

// A null or empty part is left out, which makes the rule match every value of it. Without a
// sender, interface a.b and member net give type='signal',interface='a.b',member='net'.
std::string dbus_channel::buildRule(const char* sender, const char* interface, const char* member)
{
    std::string rule = "type='signal'";
    if (sender && *sender) {
        rule += ",sender='" + std::string(sender) + "'";
    }
    if (interface && *interface) {
        rule += ",interface='" + std::string(interface) + "'";
    }
    if (member && *member) {
        rule += ",member='" + std::string(member) + "'";
    }
    return rule;
}

// Reads back what buildRule wrote, and also the texts of popMessage. The parts may come in any
// order, and a missing one comes out empty.
void dbus_channel::parseRule(const std::string& rule, std::string& sender, std::string& interface,
                             std::string& member)
{
    sender = QuotedAfter(rule, "sender=");
    interface = QuotedAfter(rule, "interface=");
    member = QuotedAfter(rule, "member=");
}

int dbus_channel::subscribe(const char* sender, const char* interface, const char* member)
{
    Log(LOG_DEBUG, "%s - interface: %s, member: %s\n", "subscribe", Text(interface), Text(member));
    if (!mConnection) {
        Log(LOG_NOTICE, "%s - not connected\n", "subscribe");
        return kRefused;
    }
    const std::string rule = buildRule(sender, interface, member);
    BusError error;
    // Passing an error record makes libdbus wait for the bus's answer, so a refusal is known
    // before the rule is recorded.
    dbus_bus_add_match(mConnection, rule.c_str(), &error.error);
    dbus_connection_flush(mConnection);
    if (error.isSet()) {
        Log(LOG_NOTICE, "dbus Match Error (%s)\n", error.message());
        return kRefused;
    }
    mRules.push_back({mRuleCounter, rule});
    // The number is not an index into mRules, so it stays valid when other rules are removed.
    return mRuleCounter++;
}

// A number that is not found counts as removed and gives true.
bool dbus_channel::removeMatch(int number)
{
    BusError error;
    for (auto it = mRules.begin(); it != mRules.end(); ++it) {
        if (it->number == number) {
            if (mConnection) {
                dbus_bus_remove_match(mConnection, it->text.c_str(), &error.error);
            }
            // The rule is forgotten even when the bus reports an error, so popMessage stops
            // matching it either way.
            mRules.erase(it);
            break;
        }
    }
    if (error.isSet()) {
        Log(LOG_NOTICE, "dbus remove Match Error (%s)\n", error.message());
        return false;
    }
    return true;
}

void dbus_channel::removeAllMatches()
{
    if (mConnection) {
        for (const auto& rule : mRules) {
            // Errors are of no use here: the rules go with the connection anyway.
            dbus_bus_remove_match(mConnection, rule.text.c_str(), nullptr);
        }
    }
    mRules.clear();
}

// Waits up to timeoutMs for the socket and moves data both ways. True says only that the
// connection is still open, not that a message arrived; popMessage finds that out.
bool dbus_channel::readWrite(int timeoutMs)
{
    if (!mConnection || !dbus_connection_read_write(mConnection, timeoutMs)) {
        Log(LOG_NOTICE, "dbus disconnected!!!\n");
        return false;
    }
    return true;
}

// Takes at most one message off the queue and turns it into text. A message that fits no rule is
// consumed as well and gives an empty text.
std::string dbus_channel::popMessage()
{
    if (!mConnection) {
        return {};
    }
    DBusMessage* message = dbus_connection_pop_message(mConnection);
    if (!message) {
        return {};
    }
    std::string text;
    // The message is tested again here because the bus also delivers signals nobody subscribed to,
    // such as NameAcquired.
    for (const auto& rule : mRules) {
        std::string sender, interface, member;
        parseRule(rule.text, sender, interface, member);
        // dbus_message_is_signal needs both names, so a rule that leaves one open cannot be used
        // for matching here.
        if (interface.empty() || member.empty()) {
            continue;
        }
        if (!dbus_message_is_signal(message, interface.c_str(), member.c_str())) {
            continue;
        }
        // The names come from the rule, and an int32 argument is added behind them: a value of 26
        // ends the text with ,value=26. Without such an argument the text is still returned, just
        // without a value.
        text = "interface='" + interface + "',member='" + member + "'";
        DBusMessageIter args;
        if (!dbus_message_iter_init(message, &args)) {
            Log(LOG_NOTICE, "dbus signal message has not arguments!\n");
        } else if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32) {
            dbus_int32_t value = 0;
            dbus_message_iter_get_basic(&args, &value);
            Log(LOG_DEBUG, "dbus signal value: %d\n", value);
            text += ",value=" + std::to_string(value);
        } else {
            Log(LOG_NOTICE, "dbus signal argument is not int32\n");
        }
        // The first fitting rule decides, so overlapping rules do not report one signal twice.
        break;
    }
    // A popped message belongs to the caller, so it is released here whether or not a rule fitted.
    dbus_message_unref(message);
    return text;
}

// True means that the message was accepted for sending, not that anyone received it.
bool dbus_channel::sendSignal(const char* path, const char* interface, const char* member, int32_t value)
{
    Log(LOG_DEBUG, "%s - %s %s %s %d\n", "sendSignal", path, interface, member, value);
    if (!mConnection) {
        Log(LOG_NOTICE, "%s - not connected\n", "sendSignal");
        return false;
    }
    DBusMessage* message = dbus_message_new_signal(path, interface, member);
    if (!message) {
        Log(LOG_NOTICE, "dbus Message Null\n");
        return false;
    }
    bool ok = true;
    dbus_int32_t arg = value;
    // The argument is passed by address, and DBUS_TYPE_INVALID marks the end of the list.
    if (!dbus_message_append_args(message, DBUS_TYPE_INT32, &arg, DBUS_TYPE_INVALID)) {
        Log(LOG_NOTICE, "dbus Out Of Memory!\n");
        ok = false;
    } else if (!dbus_connection_send(mConnection, message, nullptr)) {
        Log(LOG_NOTICE, "dbus send signal failed!\n");
        ok = false;
    }
    // The connection holds its own reference to a queued message, so this one is dropped after
    // success and failure alike.
    dbus_message_unref(message);
    return ok;
}

}  // namespace KFSYS
