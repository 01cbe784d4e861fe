// The session-bus channel of Vup: the libdbus receive loop and filter, and the state signal sent by dbus-send.
#include "DBusComm.h"

#include "LoggerTool.h"

#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Links the process to the session bus by two separate routes. For incoming signals, Init opens a
// connection, registers callbackFun as its filter and starts a thread in ForLoop; callbackFun
// picks out the known members and passes their integer to ReceiveWPSSysEvent, which calls the
// bound handler. Outgoing signals start at SendDBusEvent or SetSysRestartEvent, which find the
// channel in DBComm and end in SendSignal. That runs a separate program and does not touch the
// connection, so sending does not depend on the receive thread. The handlers are read without a
// lock, hence they must not be rebound while that thread runs.
std::atomic<DBusComm*> DBComm{nullptr};

namespace {

constexpr const char* kSendProgram = "dbus-send";
constexpr const char* kStateMember = "state";
constexpr const char* kRestartMember = "eventd";
constexpr const char* kUnknownState = "UNKNOWN State Code";

// The index is the state number: 0 is Start, 14 is VirtualVCReady. A name inserted in the middle
// would shift the log text of all later states.
constexpr const char* kWPSStateString[] = {
    "Start", "Stop", "Pause", "Mute", "Unmute", "DPUnsupport", "TessylFail", "RequestRestart",
    "InitialFinish", "NoVCDevice", "HaveVCDevice", "VCConnectSuccess", "VCConnectFail",
    "InitialVirtualVCDevice", "VirtualVCReady",
};

// The channel's own log of reports and failed sends.
LoggerTool& ChannelLog()
{
    static LoggerTool* log = [] {
        auto* l = new LoggerTool;  // lives to the end of the process: reports come from any thread
        l->SetLogger("DBusComm");
        return l;
    }();
    return *log;
}

}  // namespace

// The members handed to the application, in the order they are looked up.
struct SysMember {
    const char* name;
    // A pointer to a member, so that one constant table serves any instance and the call uses that
    // instance's own binding.
    std::function<void(int)> DBusComm::* handler;
};
static const SysMember kSysMembers[] = {
    {"key", &DBusComm::KeyEvent},
    {"net", &DBusComm::NetEvent},
    {"update", &DBusComm::UpdateEvent},
    {"lt7911d", &DBusComm::BridgeChipEvent},
    {"ctl", &DBusComm::ControlEvent},
};

DBusComm::DBusComm(CommandRunner* runner) : mRunner(runner ? runner : &SpawnCommandRunner::Shared()) {}

DBusComm::~DBusComm()
{
    Uninit();
}

bool DBusComm::Init()
{
    // Makes libdbus lock its data, which is needed because the connection is set up here but
    // dispatched on another thread.
    dbus_threads_init_default();
    // A repeated Init first ends the earlier thread and connection; assigning to a std::thread
    // that is still joinable would terminate the process.
    if (mConnection) {
        Uninit();
    }
    DBusError error;
    dbus_error_init(&error);
    // A private connection, so Uninit can close it; losing the bus ends the receive loop
    // instead of the process.
    // The address is read on every Init (libdbus would keep the first one it saw).
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    DBusConnection* connection = nullptr;
    if (address && *address) {
        connection = dbus_connection_open_private(address, &error);
        // Opening an address yields only a transport; the bus accepts signals and rules from it
        // after registration. dbus_bus_get_private below registers by itself.
        if (connection && !dbus_bus_register(connection, &error)) {
            // libdbus requires a private connection to be closed before its last reference is
            // dropped.
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    } else {
        connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    }
    if (dbus_error_is_set(&error)) {
        printf("Error dbus_bus_get: %s %s\n", error.name, error.message);
        dbus_error_free(&error);
        return false;
    }
    if (!connection) {
        return false;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // Given an error argument, this call waits for the bus's answer, so a refused rule shows up in
    // the check below.
    dbus_bus_add_match(connection, kMatchRule, &error);
    dbus_connection_flush(connection);
    if (dbus_error_is_set(&error)) {
        printf("dbus_bus_add_match: %s %s\n", error.name, error.message);
        dbus_error_free(&error);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return false;
    }
    // The this pointer comes back as user in callbackFun, so the filter has to be removed before
    // the object goes.
    if (!dbus_connection_add_filter(
            connection, reinterpret_cast<DBusHandleMessageFunction>(&DBusComm::callbackFun), this, nullptr)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return false;
    }
    mConnection = connection;
    // Set before the thread starts; otherwise ForLoop could read false and end at once.
    mRunning = true;
    mThread = std::thread([this] { ForLoop(); });
    printf("DBusComm::Init Successfully\n");
    return true;
}

void DBusComm::Uninit()
{
    // The thread is joined first because it uses mConnection until its last pass. A handler must
    // not call this, as the thread would then join itself. Each step checks its own state, so a
    // second call or one without Init does nothing.
    mRunning = false;
    if (mThread.joinable()) {
        mThread.join();
    }
    if (mConnection) {
        dbus_connection_remove_filter(
            mConnection, reinterpret_cast<DBusHandleMessageFunction>(&DBusComm::callbackFun), this);
        dbus_connection_close(mConnection);
        dbus_connection_unref(mConnection);
        mConnection = nullptr;
    }
}

void DBusComm::ForLoop()
{
    while (mRunning) {
        // Returns after at most the time-out, or false once the bus has gone.
        if (!dbus_connection_read_write_dispatch(mConnection, kDispatchTimeoutMs)) {
            printf("DBusComm: the session bus closed the connection\n");
            // Only the thread ends here; the connection is kept for Uninit, and receiving again
            // takes a new Init.
            break;
        }
    }
    printf("ForLoop Over\n");
}

unsigned DBusComm::callbackFun(DBusConnection* /*connection*/, DBusMessage* message, void* user)
{
    auto* self = static_cast<DBusComm*>(user);
    const char* interface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    const char* path = dbus_message_get_path(message);
    // Some messages, such as method replies, lack these fields, and strstr must not be given null.
    if (!interface || !member || !path) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (!strstr(interface, "corvash") || !strstr(interface, "kestrafin")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    printf(" serial=%u path=%s; interface=%s; member=%s\n", dbus_message_get_serial(message), path, interface,
           member);
    DBusError error;
    dbus_error_init(&error);
    dbus_int32_t value = 0;
    // Fails when the first argument is not a 32-bit integer; such a message is dropped without
    // reaching a handler.
    const bool hasValue = dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
    printf("Get Message\n");
    if (!hasValue) {
        dbus_error_free(&error);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    for (const SysMember& m : kSysMembers) {
        // Checks type, interface and name together, so a method call named key does not match.
        if (dbus_message_is_signal(message, kSysInterface, m.name)) {
            self->ReceiveWPSSysEvent(m.name, value);
            // Even a delivered signal is reported as not handled, which leaves it open to other
            // filters on the connection.
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
    }
    printf("Receive Other Msg\n");
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

int DBusComm::ReceiveWPSSysEvent(const std::string& member, int value)
{
    printf("Receive: %s %d\n", member.c_str(), value);
    for (const SysMember& m : kSysMembers) {
        if (member == m.name) {
            const auto& handler = this->*m.handler;
            // Calling an empty std::function would throw, here out through the C code of libdbus.
            if (!handler) {
                return -1;
            }
            handler(value);
            return 0;
        }
    }
    return 0;
}

// State 2 runs dbus-send --session --type=signal /com/kestrafin/corvash/wps
// com.kestrafin.corvash.wps.state int32:2.
int DBusComm::SendSignal(const char* path, const char* interface, const char* member, int value)
{
    // Every piece is an argument of its own; nothing passes through a shell.
    const std::vector<std::string> argv = {
        kSendProgram, "--session", "--type=signal", path,
        std::string(interface) + "." + member, "int32:" + std::to_string(value)};
    printf("%s %s %s %s %s %s", argv[0].c_str(), argv[1].c_str(), argv[2].c_str(), argv[3].c_str(),
           argv[4].c_str(), argv[5].c_str());
    // The text above has no line feed, so without the flush it could stay buffered while Run
    // blocks.
    fflush(stdout);
    const int status = mRunner->Run(argv);
    if (status != 0) {
        ChannelLog().SetLogMessage("%s of %s.%s %d failed with status %d", kSendProgram, interface, member, value,
                                   status);
        return -1;
    }
    return 0;
}

int DBusComm::ChangeWPSClientState(int state)
{
    return SendSignal(mStatePath.c_str(), mStateInterface.c_str(), kStateMember, state);
}

int DBusComm::SetSysRestartEvent(int n)
{
    return SendSignal(kSysPath, mSysInterface.c_str(), kRestartMember, n);
}

int SendDBusEvent(const char* from, int line, int state)
{
    // Loaded once, so that the check and the call use the same pointer. It carries no ownership:
    // the channel must stay alive until the call returns.
    DBusComm* channel = DBComm.load();
    if (!channel) {
        ChannelLog().SetLogMessage("DBus Object may not initial");
        return -1;
    }
    // The name serves the log only; state 15 is logged as unknown but still sent as int32:15.
    ChannelLog().SetLogMessage("Send DBus Event %s(%d) at ln.%d from %s", GetWPSStateString(state), state, line,
                               from ? from : "");
    return channel->ChangeWPSClientState(state);
}

int SetSysRestartEvent(int n)
{
    DBusComm* channel = DBComm.load();
    if (!channel) {
        ChannelLog().SetLogMessage("DBus Object may not initial");
        return -1;
    }
    ChannelLog().SetLogMessage("Send System DBus Event %d", n);
    return channel->SetSysRestartEvent(n);
}

const char* GetWPSStateString(int state)
{
    constexpr int count = static_cast<int>(sizeof(kWPSStateString) / sizeof(kWPSStateString[0]));
    return state >= 0 && state < count ? kWPSStateString[state] : kUnknownState;
}
