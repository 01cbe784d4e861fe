// The session-bus helpers of the event daemon's tests: a bus listener, dbus-send and name-owner look-ups.
#pragma once

#include "BusSignalWatch.h"
#include "PrivateBus.h"
#include "QuenloFakes.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace KFSYS::test {

using TSL::test::OpenSession;
using TSL::test::PrivateBus;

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
        : mWatch("type='signal',interface='com.kestrafin.corvash.sys'", [this](DBusMessage* m) {
              dbus_int32_t v = 0;
              if (dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID)) {
                  add(std::string(dbus_message_get_member(m)) + " " + std::to_string(v));
              }
          })
    {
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

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    TSL::test::BusSignalWatch mWatch;  // last: its thread stops before the lines go
};

// Asks the bus daemon `method` about a well-known name and hands its reply to `read`, which
// takes what it needs before the reply goes. False when there is no bus or no such answer.
inline bool AskBusAbout(const char* method, const char* name, const std::function<bool(DBusMessage*)>& read)
{
    DBusConnection* c = OpenSession();
    if (!c) {
        return false;
    }
    DBusMessage* call =
        dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 5000, nullptr);
    const bool answered = reply && read(reply);
    if (reply) {
        dbus_message_unref(reply);
    }
    dbus_message_unref(call);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return answered;
}

// The unique name and the process id of a well-known name's owner ("" and -1 when none).
inline std::string NameOwner(const char* name)
{
    std::string owner;
    AskBusAbout("GetNameOwner", name, [&](DBusMessage* reply) {
        const char* text = nullptr;
        if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            return false;
        }
        owner = text;
        return true;
    });
    return owner;
}

inline long OwnerPid(const char* name)
{
    dbus_uint32_t value = 0;
    const bool answered = AskBusAbout("GetConnectionUnixProcessID", name, [&](DBusMessage* reply) {
        return dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID) == TRUE;
    });
    return answered ? static_cast<long>(value) : -1;
}

}  // namespace KFSYS::test
