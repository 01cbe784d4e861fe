// The Vup program as a child process: argument-vector children, a temporary device root, a private session bus and a monitor of the client states.
#pragma once

#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace VupProcess {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// A program of the build folder, named relative to it ("src/app/Vup").
inline std::string BuildPath(const char* relative)
{
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/')) + "/../" + relative;
}

inline std::string ProgramPath()
{
    return BuildPath("src/app/Vup");
}

inline bool OnPath(const char* program)
{
    const std::string command = std::string("/usr/bin/") + program;
    return ::access(command.c_str(), X_OK) == 0;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child started from an argument vector (no shell), its output in one file.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& output)
    {
        // The test's variables replace the same ones of this process.
        std::vector<std::string> env = extraEnv;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            const std::string name = variable.substr(0, variable.find('=') + 1);
            bool given = false;
            for (const std::string& extra : extraEnv)
                given = given || extra.rfind(name, 0) == 0;
            if (!given)
                env.push_back(variable);
        }
        std::vector<char*> argv, envp;
        std::vector<std::string> argCopy = args, envCopy = env;
        for (std::string& arg : argCopy)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (std::string& entry : envCopy)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (mPid > 0 && !mEnded) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool started() const { return mPid > 0; }
    void signal(int number) { ::kill(mPid, number); }
    // The exit status, or -1000 when it did not end by the deadline or ended by a signal.
    int wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        int status = 0;
        while (::waitpid(mPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return -1000;
            std::this_thread::sleep_for(10ms);
        }
        mEnded = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    }

private:
    pid_t mPid = -1;
    bool mEnded = false;
};

inline bool WaitFor(const std::string& file, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (ReadFile(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A temporary device root with a 0600 configuration and a FIFO as hidg0, a private session
// bus and a monitor of the client-state signals.
class VupProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (::access(ProgramPath().c_str(), X_OK) != 0)
            GTEST_SKIP() << "the Vup program is not built";
        if (!OnPath("dbus-daemon") || !OnPath("dbus-monitor") || !OnPath("dbus-send"))
            GTEST_SKIP() << "dbus-daemon, dbus-monitor or dbus-send is missing";
        for (const char* folder : {"etc", "etc/Vup", "dev", "tmp", "userdata"})
            ASSERT_EQ(::mkdir(root.file(folder).c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo(root.file("dev/hidg0").c_str(), 0600), 0);
        WriteConfig(0600);
        busAddress = "unix:path=" + work.file("bus");
        bus = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress},
            std::vector<std::string>{}, work.file("dbus-daemon.log"));
        ASSERT_TRUE(bus->started());
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (::access(work.file("bus").c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                GTEST_SKIP() << "the private session bus did not start: " << ReadFile(work.file("dbus-daemon.log"));
            std::this_thread::sleep_for(10ms);
        }
        monitor = std::make_unique<Child>(
            std::vector<std::string>{"dbus-monitor", "--session",
                                     "type='signal',interface='com.kestrafin.corvash.wps',member='state'"},
            BusEnv(), work.file("states.txt"));
        // The monitor listens once a probe it sees comes through.
        ASSERT_TRUE(WaitForMonitor());
    }

    std::vector<std::string> BusEnv() const { return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress}; }
    std::vector<std::string> VupEnv() const
    {
        // The bus address comes first: one test replaces it.
        return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "VUP_ROOT=" + root.path(), "VUP_TIME_SCALE=20",
                "RKMPI_STANDIN_CONTROL=" + work.file("media"), "KFUVC_RECORD_DIR=" + work.file("gadget")};
    }

    void WriteConfig(mode_t mode)
    {
        // Throwaway values of the right shape; nothing here reaches a receiver.
        const std::string path = root.file("etc/Vup/Vup.conf");
        std::ofstream(path) << "HANDSHAKE_KEY=" << std::string(64, 'a') << "\n"
                            << "HANDSHAKE_IV=" << std::string(64, 'b') << "\n"
                            << "CHECKSUM_SEED=0123456789abcdef01\n"
                            << "ACCESS_TOKEN=0123456789abcdef0123456789abcdef\n"
                            << "TLS_CA=ca.pem\nTLS_CERT=client-cert.pem\nTLS_KEY=client-key.pem\n"
                            << "DISCOVERY=false\n";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // Placeholders: no TLS session is made in these tests.
        for (const char* name : {"ca.pem", "client-cert.pem", "client-key.pem"}) {
            const std::string pem = root.file(std::string("etc/Vup/") + name);
            std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
            ASSERT_EQ(::chmod(pem.c_str(), 0600), 0);
        }
    }

    bool WaitForMonitor()
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (ReadFile(work.file("states.txt")).find("int32 99") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            Child probe({"dbus-send", "--session", "--type=signal", "/com/kestrafin/corvash/wps",
                         "com.kestrafin.corvash.wps.state", "int32:99"},
                        BusEnv(), work.file("probe.log"));
            probe.wait();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The states Vup sent (the monitor's probes left out).
    std::vector<int> States() const
    {
        std::vector<int> states;
        const std::string text = ReadFile(work.file("states.txt"));
        for (size_t at = text.find("int32 "); at != std::string::npos; at = text.find("int32 ", at + 1)) {
            const int value = std::atoi(text.c_str() + at + 6);
            if (value != 99)
                states.push_back(value);
        }
        return states;
    }

    int RunVup(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::vector<std::string> argv = {ProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child vup(argv, env, work.file("vup.log"));
        EXPECT_TRUE(vup.started());
        return vup.wait();
    }

    TSL::Test::TempDir work{"vup-process"};
    TSL::Test::TempDir root{"vup-root"};
    std::string busAddress;
    std::unique_ptr<Child> bus;
    std::unique_ptr<Child> monitor;
};

}  // namespace VupProcess
