// The daemon's connection to the D-Bus session bus: its name, match rules, signals in and out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct DBusConnection;

namespace KFSYS {

// Sends the daemon's signals; the dispatcher sees only this side of the channel.
class signal_sender {
public:
    virtual ~signal_sender() = default;
    virtual bool sendSignal(const char* path, const char* interface, const char* member, int32_t value) = 0;
};

// Threads: init, subscribe, removeMatch, removeAllMatches and uninit run at start-up and
// shutdown only, with no reader running. readWrite and popMessage run on the bus thread and
// sendSignal on the dispatch thread at the same time; libdbus locks the connection itself
// (dbus_threads_init_default runs before the first connection).
//
// The connection is private to the channel (not libdbus's shared session connection), so
// uninit really closes it and two channels in one process are two bus clients. libdbus's
// exit-on-disconnect is turned off: the owner learns of a lost bus from readWrite.
class dbus_channel final : public signal_sender {
public:
    // The number subscribe gives a refused rule.
    static constexpr int kRefused = -1;

    dbus_channel() = default;
    ~dbus_channel() override;

    dbus_channel(const dbus_channel&) = delete;
    dbus_channel& operator=(const dbus_channel&) = delete;

    // Connects to the session bus and becomes the primary owner of name. False (and
    // nothing held) when the bus is missing or the name is owned by another client.
    bool init(const std::string& name);
    void uninit();

    // Adds the match rule of the given texts (nullptr or "" leaves a key out). The rule's
    // number, counting from 0, or kRefused when the bus refused it (the rule is not kept).
    int subscribe(const char* sender, const char* interface, const char* member);
    bool removeMatch(int number);
    void removeAllMatches();

    // Reads and writes on the connection, waiting at most timeoutMs. False when the
    // connection is gone (not connected, or the bus hung up).
    bool readWrite(int timeoutMs);

    // The text of one queued signal that matches a rule: interface='..',member='..' with
    // ,value=N when its first argument is an int32. Empty when nothing matched; every
    // message popped is released.
    std::string popMessage();

    bool sendSignal(const char* path, const char* interface, const char* member, int32_t value) override;

    // The sender, interface and member texts of a rule text; empty where a key is missing.
    static void parseRule(const std::string& rule, std::string& sender, std::string& interface,
                          std::string& member);
    static std::string buildRule(const char* sender, const char* interface, const char* member);

    const std::string& name() const { return mName; }

private:
    struct Rule {
        int number;
        std::string text;
    };

    DBusConnection* mConnection = nullptr;
    std::string mName;
    std::vector<Rule> mRules;
    int mRuleCounter = 0;
};

}  // namespace KFSYS
