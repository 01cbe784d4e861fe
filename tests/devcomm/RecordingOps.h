// A SysOps for tests: commands answered from a table of expected argument vectors (any
// other command is a failure and never runs), sleeps recorded and skipped, kills recorded.
#pragma once

#include "SysOps.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KFSYS::Test {

class RecordingOps final : public SysOps {
public:
    struct Answer {
        std::string output;
        int status = 0;
        std::function<void()> effect;  // runs before the answer, on the caller's thread
        bool passThrough = false;      // run the real program (md5sum, dash)
    };
    struct Call {
        std::vector<std::string> argv;
        RunOptions options;
    };

    // onUnexpected gets the text of a command nobody expected; acceptAll answers every command
    // with status 0 (the fuzzers).
    explicit RecordingOps(std::string root, std::function<void(const std::string&)> onUnexpected = {},
                          bool acceptAll = false)
        : SysOps(std::move(root)), mOnUnexpected(std::move(onUnexpected)), mAcceptAll(acceptAll)
    {
    }

    // Update signals go out through the real dbus-send (a private bus test).
    bool realSignals = false;

    void expect(const std::vector<std::string>& argv) { expect(argv, Answer()); }
    void expect(const std::vector<std::string>& argv, Answer answer)
    {
        std::lock_guard<std::mutex> g(mLock);
        mAnswers[argv] = std::move(answer);
    }

    RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) override
    {
        Answer answer;
        bool known = false;
        {
            std::lock_guard<std::mutex> g(mLock);
            mCalls.push_back({argv, options});
            auto it = mAnswers.find(argv);
            if (it == mAnswers.end() && !argv.empty()) {
                // "dbus-send ... int32:N" and "sync" are always welcome.
                if (argv[0] == "dbus-send" || argv == std::vector<std::string>{"sync"})
                    known = true;
            } else if (it != mAnswers.end()) {
                answer = it->second;
                known = true;
            }
        }
        mChanged.notify_all();
        if (!known && !mAcceptAll) {
            std::string text;
            for (const std::string& a : argv)
                text += (text.empty() ? "" : " ") + a;
            if (mOnUnexpected)
                mOnUnexpected(text);
            return {true, 127, {}};
        }
        if (answer.effect)
            answer.effect();
        if (answer.passThrough || (realSignals && !argv.empty() && argv[0] == "dbus-send")) {
            PosixSysOps real(root());
            return real.run(argv, options);
        }
        return {true, answer.status, answer.output};
    }

    int kill(pid_t pid, int signal) override
    {
        std::lock_guard<std::mutex> g(mLock);
        mKills.emplace_back(pid, signal);
        return 0;
    }

    void sleepFor(std::chrono::milliseconds d) override
    {
        std::lock_guard<std::mutex> g(mLock);
        mSleeps.push_back(d);
        mClock += d;
    }

    std::chrono::steady_clock::time_point now() override
    {
        std::lock_guard<std::mutex> g(mLock);
        return std::chrono::steady_clock::time_point{} + mClock;
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> g(mLock);
        return mCalls;
    }
    // The argument vectors, without the update signals.
    std::vector<std::vector<std::string>> commands() const
    {
        std::vector<std::vector<std::string>> out;
        for (const Call& c : calls())
            if (c.argv.empty() || c.argv[0] != "dbus-send")
                out.push_back(c.argv);
        return out;
    }
    // The int32 values of the update signals, in order.
    std::vector<int> signalValues() const
    {
        std::vector<int> out;
        for (const Call& c : calls())
            if (!c.argv.empty() && c.argv[0] == "dbus-send")
                out.push_back(std::atoi(c.argv.back().c_str() + std::string("int32:").size()));
        return out;
    }
    size_t countOf(const std::vector<std::string>& argv) const
    {
        const auto all = commands();
        return static_cast<size_t>(std::count(all.begin(), all.end(), argv));
    }
    std::vector<std::pair<pid_t, int>> kills() const
    {
        std::lock_guard<std::mutex> g(mLock);
        return mKills;
    }
    std::vector<std::chrono::milliseconds> sleeps() const
    {
        std::lock_guard<std::mutex> g(mLock);
        return mSleeps;
    }
    // Waits (up to ten seconds) until argv has run count times.
    bool waitFor(const std::vector<std::string>& argv, size_t count = 1)
    {
        std::unique_lock<std::mutex> g(mLock);
        return mChanged.wait_for(g, std::chrono::seconds(10), [&] {
            return static_cast<size_t>(std::count_if(mCalls.begin(), mCalls.end(),
                                                     [&](const Call& c) { return c.argv == argv; })) >= count;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mLock);
        mCalls.clear();
        mKills.clear();
        mSleeps.clear();
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::map<std::vector<std::string>, Answer> mAnswers;
    std::vector<Call> mCalls;
    std::vector<std::pair<pid_t, int>> mKills;
    std::vector<std::chrono::milliseconds> mSleeps;
    std::chrono::milliseconds mClock{0};
    std::function<void(const std::string&)> mOnUnexpected;
    const bool mAcceptAll;
};

}  // namespace KFSYS::Test
