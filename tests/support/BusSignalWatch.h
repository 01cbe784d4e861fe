// A test's own client of the private session bus: a connection from DBUS_SESSION_BUS_ADDRESS, and a thread handing over every signal a match rule lets through.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

namespace TSL::test {

// A private connection to the bus of DBUS_SESSION_BUS_ADDRESS as it is now; nullptr when
// there is none or it does not take the connection.
inline DBusConnection* OpenSession()
{
    dbus_threads_init_default();
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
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

// Hands each signal that `rule` matches to `onSignal`, on the watch's own thread, from
// construction until destruction. ok() is false when the bus could not be reached.
class BusSignalWatch final {
public:
    BusSignalWatch(const char* rule, std::function<void(DBusMessage*)> onSignal) : mOnSignal(std::move(onSignal))
    {
        mConnection = OpenSession();
        if (!mConnection) {
            return;
        }
        dbus_bus_add_match(mConnection, rule, nullptr);
        dbus_connection_flush(mConnection);
        mRunning = true;
        mThread = std::thread([this] {
            while (mRunning.load() && dbus_connection_read_write(mConnection, 50)) {
                while (DBusMessage* m = dbus_connection_pop_message(mConnection)) {
                    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL) {
                        mOnSignal(m);
                    }
                    dbus_message_unref(m);
                }
            }
        });
    }
    ~BusSignalWatch()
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
    BusSignalWatch(const BusSignalWatch&) = delete;
    BusSignalWatch& operator=(const BusSignalWatch&) = delete;

    bool ok() const { return mRunning.load(); }

private:
    std::function<void(DBusMessage*)> mOnSignal;
    DBusConnection* mConnection = nullptr;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
};

}  // namespace TSL::test
