// A bus client of the application's tests that records the int32 signals it hears, beside the private session bus.
#pragma once

#include "LineLog.h"
#include "PrivateBus.h"

#include <dbus/dbus.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace vup::test {

using TSL::test::PrivateBus;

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
