// A private D-Bus session daemon for one test, and a bus client that records the int32 signals it hears.
#pragma once

#include "LineLog.h"

#include <dbus/dbus.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vup::test {

// Starts dbus-daemon --session on its own socket and points DBUS_SESSION_BUS_ADDRESS at it.
class PrivateBus final {
public:
    PrivateBus()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            mReason = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address=1";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        const int rc = posix_spawnp(&mPid, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            mPid = -1;
            mReason = "dbus-daemon is not installed";
            return;
        }
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(fds[0]);
        if (line.empty()) {
            mReason = "dbus-daemon printed no address";
            return;
        }
        mAddress = line;
        setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
    }
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !mAddress.empty(); }
    const std::string& reason() const { return mReason; }

    void stop()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            int status;
            waitpid(mPid, &status, 0);
            mPid = -1;
        }
    }

private:
    pid_t mPid = -1;
    std::string mAddress;
    std::string mReason;
};

// Listens with rule and records each signal as "path interface.member value" (value: the
// first int32, or "-" when the signal carries none).
class SignalRecorder final {
public:
    explicit SignalRecorder(const char* rule)
    {
        dbus_threads_init_default();
        const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
        mConnection = address ? dbus_connection_open_private(address, nullptr) : nullptr;
        if (!mConnection) {
            return;
        }
        dbus_connection_set_exit_on_disconnect(mConnection, FALSE);
        if (!dbus_bus_register(mConnection, nullptr)) {
            return;
        }
        dbus_bus_add_match(mConnection, rule, nullptr);
        dbus_connection_flush(mConnection);
        mRunning = true;
        mThread = std::thread([this] {
            while (mRunning && dbus_connection_read_write(mConnection, 50)) {
                while (DBusMessage* m = dbus_connection_pop_message(mConnection)) {
                    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_get_interface(m) &&
                        std::string(dbus_message_get_interface(m)) != DBUS_INTERFACE_DBUS) {
                        record(m);
                    }
                    dbus_message_unref(m);
                }
            }
        });
    }
    ~SignalRecorder()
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
    bool ok() const { return mRunning; }
    TSL::test::LineLog log;

private:
    void record(DBusMessage* m)
    {
        DBusMessageIter it;
        std::string value = "-";
        int args = 0;
        if (dbus_message_iter_init(m, &it)) {
            do {
                ++args;
                if (args == 1 && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
                    dbus_int32_t v;
                    dbus_message_iter_get_basic(&it, &v);
                    value = std::to_string(v);
                }
            } while (dbus_message_iter_next(&it));
        }
        log.add(std::string(dbus_message_get_path(m)) + " " + dbus_message_get_interface(m) + "." +
                dbus_message_get_member(m) + " " + value + (args > 1 ? " +more" : ""));
    }

    DBusConnection* mConnection = nullptr;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
};

}  // namespace vup::test
