// Test doubles of the daemon's seams: a fake clock and a command recorder, an LED register
// recorder, and recorders of queued events, sent signals and LED patterns.
#pragma once

#include "SysOps.h"
#include "dbus_channel.h"
#include "event_record.h"
#include "led_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KFSYS::test {

inline constexpr std::chrono::seconds kWaitLimit{10};

inline std::string Joined(const std::vector<std::string>& argv)
{
    std::string s;
    for (const auto& a : argv) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

// A fake monotonic clock, sleeps that move it, and a command runner that runs nothing: a
// command it was not told about fails the test (CI runs as root; no real init script or
// tool may start). Thread-safe.
class FakeSysOps final : public SysOps {
public:
    // The answer to one argument vector (joined with blanks).
    void expect(const std::vector<std::string>& argv, int status = 0, const std::string& output = "")
    {
        std::lock_guard<std::mutex> lock(mLock);
        mAnswers[Joined(argv)] = {status, output};
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    size_t callCount(const std::vector<std::string>& argv) const
    {
        std::lock_guard<std::mutex> lock(mLock);
        size_t n = 0;
        for (const auto& c : mCalls) {
            n += c == Joined(argv);
        }
        return n;
    }
    bool waitForCalls(const std::vector<std::string>& argv, size_t count)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kWaitLimit, [&] {
            size_t n = 0;
            for (const auto& c : mCalls) {
                n += c == Joined(argv);
            }
            return n >= count;
        });
    }

    void advance(int64_t ms) { mNow.fetch_add(ms); }
    void setNow(int64_t ms) { mNow.store(ms); }

    // Sleeps of at least ms that were asked for, and a wait for the next one.
    size_t sleepsOf(int ms) const
    {
        std::lock_guard<std::mutex> lock(mLock);
        size_t n = 0;
        for (int s : mSleeps) {
            n += s >= ms;
        }
        return n;
    }
    bool waitForSleepOf(int ms, size_t count = 1)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kWaitLimit, [&] {
            size_t n = 0;
            for (int s : mSleeps) {
                n += s >= ms;
            }
            return n >= count;
        });
    }

    // With real time on, the clock and sleeps are the machine's (whole-daemon tests).
    void setRealTime(bool on) { mRealTime.store(on); }

    int64_t nowMs() override { return mRealTime.load() ? mReal.nowMs() : mNow.load(); }

    bool sleepMs(int ms, const std::atomic<bool>* keepGoing = nullptr) override
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mSleeps.push_back(ms);
        }
        mChanged.notify_all();
        if (mRealTime.load()) {
            return mReal.sleepMs(ms, keepGoing);
        }
        // The fake clock moves at once; a millisecond of real time keeps a polling thread
        // from hogging the machine.
        mNow.fetch_add(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !keepGoing || keepGoing->load();
    }

    int run(const std::vector<std::string>& argv, std::string* out = nullptr) override
    {
        const std::string key = Joined(argv);
        Answer answer{-1, ""};
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mCalls.push_back(key);
            auto it = mAnswers.find(key);
            if (it != mAnswers.end()) {
                answer = it->second;
                known = true;
            }
        }
        mChanged.notify_all();
        if (!known) {
            ADD_FAILURE() << "unexpected command: " << key;
            return -1;
        }
        if (out) {
            *out = answer.output;
        }
        return answer.status;
    }

private:
    struct Answer {
        int status;
        std::string output;
    };

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::map<std::string, Answer> mAnswers;  // guarded by mLock
    std::vector<std::string> mCalls;         // guarded by mLock
    std::vector<int> mSleeps;                // guarded by mLock
    std::atomic<int64_t> mNow{0};
    std::atomic<bool> mRealTime{false};
    PosixSysOps mReal;
};

// Every register write as its text, in order. Thread-safe; the hook runs inside write().
class LedRecorder final : public register_sink {
public:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> writes;
        bool available = true;
        bool open = false;
        std::function<void()> onWrite;
        std::string failOn;  // a write of this text fails with EIO
    };

    explicit LedRecorder(std::shared_ptr<State> state) : mState(std::move(state)) {}

    bool open() override
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        mState->open = mState->available;
        return mState->open;
    }
    bool isOpen() const override
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        return mState->open;
    }
    int write(const char* text, size_t length) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mState->lock);
            if (!mState->failOn.empty() && mState->failOn == std::string(text, length)) {
                return EIO;
            }
            mState->writes.emplace_back(text, length);
            hook = mState->onWrite;
        }
        mState->changed.notify_all();
        if (hook) {
            hook();
        }
        return 0;
    }
    void close() override
    {
        std::lock_guard<std::mutex> lock(mState->lock);
        mState->open = false;
    }

private:
    std::shared_ptr<State> mState;
};

inline std::vector<std::string> Writes(LedRecorder::State& state)
{
    std::lock_guard<std::mutex> lock(state.lock);
    return state.writes;
}

inline void ClearWrites(LedRecorder::State& state)
{
    std::lock_guard<std::mutex> lock(state.lock);
    state.writes.clear();
}

// Waits until the writes hold this run of texts in a row.
inline bool WaitForWrites(LedRecorder::State& state, const std::vector<std::string>& run)
{
    std::unique_lock<std::mutex> lock(state.lock);
    return state.changed.wait_for(lock, kWaitLimit, [&] {
        const auto& w = state.writes;
        return std::search(w.begin(), w.end(), run.begin(), run.end()) != w.end();
    });
}

// The queued records, and waits for them. Thread-safe.
class RecordingEventSink final : public event_sink {
public:
    void push_event(const event_record& event) override
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mEvents.push_back(event);
        }
        mChanged.notify_all();
    }
    // The values of the records (of one type), in order.
    std::vector<int32_t> values(bool dropNoAction = true) const
    {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<int32_t> v;
        for (const auto& e : mEvents) {
            if (!dropNoAction || e.value != kNoAction) {
                v.push_back(e.value);
            }
        }
        return v;
    }
    std::vector<event_record> events() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents.size();
    }
    bool waitForSize(size_t n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kWaitLimit, [&] { return mEvents.size() >= n; });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.clear();
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<event_record> mEvents;
};

// Sent signals as "member value".
class RecordingSender final : public signal_sender {
public:
    bool sendSignal(const char* path, const char* interface, const char* member, int32_t value) override
    {
        EXPECT_STREQ(path, kSysPath);
        EXPECT_STREQ(interface, kSysInterface);
        sent.push_back(std::string(member) + " " + std::to_string(value));
        return true;
    }
    std::vector<std::string> sent;
};

// LED patterns as "1 blink A B" / "2 blink A B".
class RecordingLeds final : public led_patterns {
public:
    bool setLED1Ex(bool blink, int a, int b) override { return add(1, blink, a, b); }
    bool setLED2Ex(bool blink, int a, int b) override { return add(2, blink, a, b); }
    std::vector<std::string> calls;

private:
    bool add(int led, bool blink, int a, int b)
    {
        calls.push_back(std::to_string(led) + " " + std::to_string(blink) + " " + std::to_string(a) + " " +
                        std::to_string(b));
        return true;
    }
};

}  // namespace KFSYS::test
