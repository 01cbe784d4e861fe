// A private D-Bus session daemon for one test, started on its own socket.
#pragma once

#include <string>
#include <sys/types.h>

namespace TSL::test {

// Starts dbus-daemon --session on its own socket and points DBUS_SESSION_BUS_ADDRESS at it
// for this process and its children. ok() is false (with reason()) where dbus-daemon is
// missing or does not start. The daemon ends with the object or with stop().
class PrivateBus final {
public:
    PrivateBus();
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !mAddress.empty(); }
    const std::string& reason() const { return mReason; }
    const std::string& address() const { return mAddress; }

    // Ends the bus daemon (its clients see the connection close).
    void stop();

private:
    pid_t mPid = -1;
    std::string mAddress;
    std::string mReason;
};

}  // namespace TSL::test

// In a test body: skips the test, with the reason, when the bus did not start.
#define REQUIRE_PRIVATE_BUS(bus)                                          \
    do {                                                                  \
        if (!(bus).ok()) {                                                \
            GTEST_SKIP() << "no private session bus: " << (bus).reason(); \
        }                                                                 \
    } while (0)
