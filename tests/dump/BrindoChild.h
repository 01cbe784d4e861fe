// Test helpers for brindo: the program run as a child with its own environment, and a fake dump service.
#pragma once

#include "TempDir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace BrindoTest {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    // Parent folders first, as deep as the path goes.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

struct ChildResult {
    int status = -1;   // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
    long maxRssKb = 0;
};

// Environment changes for the child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// brindo started with the arguments after argv[0]. Its standard output and error go to
// files in a temp dir; stdoutFd, when given, replaces standard output. SIGPIPE is back
// at its default in the child, whatever the test program does with it.
class BrindoChild {
public:
    BrindoChild(const std::vector<std::string>& args, const EnvChanges& env = {}, int stdoutFd = -1)
    {
        std::vector<std::string> argv = {BRINDO_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (std::string& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);

        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0)
                envs.push_back(entry);
        }
        for (const auto& [name, value] : env) {
            if (value)
                envs.push_back(name + "=" + *value);
        }
        std::vector<char*> envp;
        for (std::string& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (stdoutFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&mPid, argp[0], &actions, &attr, argp.data(), envp.data()) != 0)
            mPid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }

    ~BrindoChild()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            wait();
        }
    }

    BrindoChild(const BrindoChild&) = delete;
    BrindoChild& operator=(const BrindoChild&) = delete;

    pid_t pid() const { return mPid; }

    // Waits for the exit and collects what the child wrote.
    ChildResult wait()
    {
        ChildResult result;
        if (mPid <= 0)
            return result;
        int status = 0;
        rusage usage{};
        while (wait4(mPid, &status, 0, &usage) < 0) {
            if (errno != EINTR)
                return result;
        }
        mPid = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadFile(outPath());
        result.err = ReadFile(errPath());
        result.maxRssKb = usage.ru_maxrss;
        return result;
    }

    // The peak resident set of the running child's own memory, in kB (VmHWM; unlike the
    // exit's ru_maxrss it does not start from the test program's size). -1 when unknown.
    long peakRssKb() const
    {
        std::ifstream status("/proc/" + std::to_string(mPid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }

private:
    std::string outPath() const { return mDir.file("out"); }
    std::string errPath() const { return mDir.file("err"); }

    TSL::Test::TempDir mDir{"brindo-child"};
    pid_t mPid = -1;
};

inline ChildResult RunBrindo(const std::vector<std::string>& args, const EnvChanges& env = {}, int stdoutFd = -1)
{
    return BrindoChild(args, env, stdoutFd).wait();
}

inline std::string Rule()
{
    return std::string(79, '-') + "\n";
}

// The framed output of a service dump.
inline std::string Framed(const std::string& name, const std::string& payload)
{
    return Rule() + "DUMP OF SERVICE " + name + ":\n" + payload + Rule() + "END DUMP OF SERVICE " + name + ":\n";
}

// What the fake service does once it has read the request.
enum class Behaviour {
    kReply,              // header with the payload's length, then the payload
    kShortHeader,        // 2 bytes of the header, then close
    kShortBody,          // header claiming the payload and 1 more byte, the payload, close
    kHugeLength,         // header claiming 0xFFFFFFFF bytes, then silence
    kClaimMore,          // header claiming claimedLength, the payload, then close
    kClaimMoreAndHold,   // the same, but the connection stays open
    kCloseAfterRequest,  // close at once
    kSilent,             // keep the connection open and say nothing
};

// A dump service on loopback TCP (ephemeral port) or a local socket, serving one
// connection on its own thread. The connection stays open until the object goes, so
// "silent" and "huge" show that the tool gave up by itself.
class FakeDumpService {
public:
    static constexpr size_t kRequestSize = 8 + 1024;

    FakeDumpService(bool local, Behaviour behaviour, std::string payload = "", uint32_t claimedLength = 0)
        : mBehaviour(behaviour), mPayload(std::move(payload)), mClaimed(claimedLength)
    {
        if (pipe2(mWake, O_CLOEXEC) != 0)
            abort();
        if (local) {
            mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = mDir.file("dump.sock");
            strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                abort();
            mEndpoint = "domain://" + path;
        } else {
            mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                abort();
            mEndpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        }
        if (listen(mListen, 4) != 0)
            abort();
        mThread = std::thread([this] { serve(); });
    }

    ~FakeDumpService()
    {
        const char stop = 1;
        (void)!write(mWake[1], &stop, 1);
        mThread.join();
        ::close(mListen);
        ::close(mWake[0]);
        ::close(mWake[1]);
    }

    FakeDumpService(const FakeDumpService&) = delete;
    FakeDumpService& operator=(const FakeDumpService&) = delete;

    const std::string& endpoint() const { return mEndpoint; }
    // The bytes the tool sent (complete once the child has exited: it sends before it
    // reads); empty when no request came within 10 s.
    std::string request() const
    {
        for (int i = 0; i < 10000 && !mDone.load(); ++i)
            usleep(1000);
        return mDone.load() ? mRequest : std::string();
    }
    bool connected() const { return mConnected.load(); }

    // Local sockets only: waits (10 s at most) until the service has sent its reply and
    // the tool has read every byte of it. False when that did not happen in time.
    bool waitUntilReplyRead() const
    {
        for (int i = 0; i < 10000; ++i) {
            int unread = -1;
            const int fd = mSentFd.load();
            if (fd >= 0 && ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0)
                return true;
            usleep(1000);
        }
        return false;
    }

private:
    // Waits for the descriptor or the stop byte; false on stop.
    bool waitFor(int fd)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
            if (errno != EINTR)
                return false;
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void sendAll(int fd, const void* data, size_t len)
    {
        const char* p = static_cast<const char*>(data);
        while (len > 0) {
            const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            p += n;
            len -= static_cast<size_t>(n);
        }
    }

    void serve()
    {
        if (!waitFor(mListen)) {
            mDone = true;
            return;
        }
        const int conn = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        mConnected = conn >= 0;
        char buf[4096];
        while (conn >= 0 && mRequest.size() < kRequestSize && waitFor(conn)) {
            const ssize_t n = recv(conn, buf, std::min(sizeof buf, kRequestSize - mRequest.size()), 0);
            if (n <= 0)
                break;
            mRequest.append(buf, static_cast<size_t>(n));
        }
        mDone = true;
        if (conn < 0)
            return;
        const uint32_t id = 5;
        uint32_t length = static_cast<uint32_t>(mPayload.size());
        switch (mBehaviour) {
        case Behaviour::kReply:
        case Behaviour::kShortBody:
        case Behaviour::kClaimMore:
        case Behaviour::kClaimMoreAndHold:
            if (mBehaviour == Behaviour::kShortBody)
                length += 1;
            if (mBehaviour == Behaviour::kClaimMore || mBehaviour == Behaviour::kClaimMoreAndHold)
                length = mClaimed;
            sendAll(conn, &id, sizeof id);
            sendAll(conn, &length, sizeof length);
            sendAll(conn, mPayload.data(), mPayload.size());
            mSentFd = conn;
            if (mBehaviour == Behaviour::kClaimMoreAndHold)
                waitFor(mWake[0]);
            break;
        case Behaviour::kShortHeader:
            sendAll(conn, &id, 2);
            break;
        case Behaviour::kHugeLength:
            length = 0xFFFFFFFFu;
            sendAll(conn, &id, sizeof id);
            sendAll(conn, &length, sizeof length);
            waitFor(mWake[0]);
            break;
        case Behaviour::kSilent:
            waitFor(mWake[0]);
            break;
        case Behaviour::kCloseAfterRequest:
            break;
        }
        ::close(conn);
    }

    TSL::Test::TempDir mDir{"brindo-service"};
    Behaviour mBehaviour;
    std::string mPayload;
    uint32_t mClaimed;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::string mEndpoint;
    std::string mRequest;
    std::atomic<bool> mDone{false};
    std::atomic<bool> mConnected{false};
    std::atomic<int> mSentFd{-1};
    std::thread mThread;
};

}  // namespace BrindoTest
