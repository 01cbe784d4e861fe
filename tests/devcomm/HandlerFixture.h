// A DataHandler behind a real channel on a pseudo-terminal, over a temp TAVREL_ROOT and the
// recording fake commands: requests go in as frames on the line, replies come back as bytes.
#pragma once

#include "DataHandler.h"
#include "DevCommunication.h"
#include "Log.h"
#include "Pty.h"
#include "RecordingOps.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace KFSYS::Test {

inline std::string Frame(uint16_t code, const std::string& payload = {})
{
    return std::string{static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)} + payload;
}

// Public members: the case tables reach them through a reference.
class HandlerFixture : public ::testing::Test {
public:
    HandlerFixture()
        : dir("tavrel-root"),
          ops(dir.path(), [](const std::string& command) { ADD_FAILURE() << "unexpected command: " << command; }),
          handler(ops),
          channel(std::chrono::milliseconds(300))  // wide: quick writes of one request stay one frame
    {
        SetLogObserver([this](int, const std::string& line) {
            std::lock_guard<std::mutex> g(mLogLock);
            mLog.push_back(line);
        });
    }
    ~HandlerFixture() override
    {
        channel.stop();
        SetLogObserver({});
    }
    void SetUp() override
    {
        if (!pty.ok())
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        for (const char* d : {"/userdata/cfg", "/tmp", "/etc/init.d", "/mnt/ums", "/proc",
                              "/sys/bus/i2c/devices/2-002b", "/sys/class/net/wlan0",
                              "/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409"})
            std::filesystem::create_directories(dir.path() + d);
        ASSERT_EQ(channel.start({pty.slavePath(), 115200}, &handler), 0);
    }

    // The root-prefixed path of a device path.
    std::string R(const std::string& devicePath) const { return dir.path() + devicePath; }
    void put(const std::string& devicePath, const std::string& content) const
    {
        std::ofstream(R(devicePath), std::ios::binary) << content;
    }
    std::string get(const std::string& devicePath) const
    {
        std::ifstream in(R(devicePath), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& devicePath) const { return std::filesystem::exists(R(devicePath)); }
    mode_t modeOf(const std::string& devicePath) const
    {
        struct stat st {};
        ::stat(R(devicePath).c_str(), &st);
        return st.st_mode & 07777;
    }

    // Sends a request and returns the reply bytes (count of them, or what came within 3 s).
    std::string request(const std::string& frame, size_t replyBytes)
    {
        EXPECT_TRUE(pty.write(frame));
        return replyBytes == 0 ? std::string() : pty.read(replyBytes);
    }

    // Every call in order: "signal:N" for update signals, else the argument vector joined by
    // spaces with the root written as "$ROOT".
    std::vector<std::string> trace() const
    {
        std::vector<std::string> out;
        for (const RecordingOps::Call& c : ops.calls()) {
            if (!c.argv.empty() && c.argv[0] == "dbus-send") {
                out.push_back("signal:" + c.argv.back().substr(6));
                continue;
            }
            std::string line;
            for (std::string a : c.argv) {
                if (a.rfind(dir.path(), 0) == 0)
                    a = "$ROOT" + a.substr(dir.path().size());
                line += (line.empty() ? "" : " ") + a;
            }
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> logLines()
    {
        std::lock_guard<std::mutex> g(mLogLock);
        return mLog;
    }
    void clearLog()
    {
        std::lock_guard<std::mutex> g(mLogLock);
        mLog.clear();
    }
    bool logged(const std::string& text)
    {
        for (const std::string& l : logLines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    TSL::Test::TempDir dir;
    RecordingOps ops;
    DataHandler handler;
    Pty pty;
    DevCommunication channel;

private:
    std::mutex mLogLock;
    std::vector<std::string> mLog;
};

}  // namespace KFSYS::Test
