// A bus client of the application's tests that records the int32 signals it hears, beside the private session bus.
#pragma once

#include "BusSignalWatch.h"
#include "LineLog.h"
#include "PrivateBus.h"

#include <dbus/dbus.h>

#include <string>

namespace vup::test {

using TSL::test::PrivateBus;

// Listens with rule and records each signal as "path interface.member value" (value: the
// first int32, or "-" when the signal carries none).
class SignalRecorder final {
public:
    explicit SignalRecorder(const char* rule)
        : mWatch(rule, [this](DBusMessage* m) {
              if (dbus_message_get_interface(m) &&
                  std::string(dbus_message_get_interface(m)) != DBUS_INTERFACE_DBUS) {
                  record(m);
              }
          })
    {
    }
    bool ok() const { return mWatch.ok(); }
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

    TSL::test::BusSignalWatch mWatch;  // last: its thread stops before the log goes
};

}  // namespace vup::test
