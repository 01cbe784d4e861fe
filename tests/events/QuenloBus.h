// The session-bus helpers of the event daemon's tests: a bus listener, dbus-send and name-owner look-ups.
#pragma once

#include "PrivateBus.h"
#include "QuenloFakes.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace KFSYS::test {

// A private connection to the bus of DBUS_SESSION_BUS_ADDRESS as it is now.
inline DBusConnection* OpenSession()
{
    dbus_threads_init_default();
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
        return nullptr;
    }
    DBusConnection* c = dbus_connection_open_private(address, nullptr);
    if (!c) {
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (!dbus_bus_register(c, nullptr)) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return nullptr;
    }
    return c;
}

using TSL::test::PrivateBus;

#define QUENLO_REQUIRE_BUS(bus)                                             \
    do {                                                                    \
        if (!(bus).ok()) {                                                  \
            GTEST_SKIP() << "no private session bus: " << (bus).reason();   \
        }                                                                   \
    } while (0)

// Sends one signal with dbus-send, as Vup and Tavrel do. arg is dbus-send's typed argument
// ("int32:21", "string:x") or "" for none.
inline int DbusSend(const std::string& path, const std::string& interfaceMember, const std::string& arg)
{
    std::vector<std::string> argv = {"dbus-send", "--session", "--type=signal", path, interfaceMember};
    if (!arg.empty()) {
        argv.push_back(arg);
    }
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "dbus-send", nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bus client of the test: listens to the sys interface and records "member value".
class BusListener final {
public:
    BusListener()
    {
        mConnection = OpenSession();
        if (!mConnection) {
            return;
        }
        dbus_bus_add_match(mConnection, "type='signal',interface='com.kestrafin.corvash.sys'", nullptr);
        dbus_connection_flush(mConnection);
        mRunning = true;
        mThread = std::thread([this] {
            while (mRunning.load() && dbus_connection_read_write(mConnection, 50)) {
                while (DBusMessage* m = dbus_connection_pop_message(mConnection)) {
                    dbus_int32_t v = 0;
                    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
                        dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID)) {
                        add(std::string(dbus_message_get_member(m)) + " " + std::to_string(v));
                    }
                    dbus_message_unref(m);
                }
            }
        });
    }
    ~BusListener()
    {
        mRunning = false;
        if (mThread.joinable()) {
            mThread.join();
        }
        if (mConnection) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
        }
    }

    bool waitFor(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kWaitLimit,
                                 [&] { return std::find(mLines.begin(), mLines.end(), line) != mLines.end(); });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mLines;
    }

private:
    void add(std::string line)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mLines.push_back(std::move(line));
        }
        mChanged.notify_all();
    }

    DBusConnection* mConnection = nullptr;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

// Asks the bus for the unique name and the process id of a well-known name's owner.
inline std::string NameOwner(const char* name)
{
    DBusConnection* c = OpenSession();
    if (!c) {
        return {};
    }
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetNameOwner");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 5000, nullptr);
    std::string owner;
    const char* text = nullptr;
    if (reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        owner = text;
    }
    if (reply) {
        dbus_message_unref(reply);
    }
    dbus_message_unref(call);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return owner;
}

inline long OwnerPid(const char* name)
{
    DBusConnection* c = OpenSession();
    if (!c) {
        return -1;
    }
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 5000, nullptr);
    long pid = -1;
    dbus_uint32_t value = 0;
    if (reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID)) {
        pid = value;
    }
    if (reply) {
        dbus_message_unref(reply);
    }
    dbus_message_unref(call);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return pid;
}

}  // namespace KFSYS::test
