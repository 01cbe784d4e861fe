// Lines that listener callbacks write from any thread, and a test's waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace TSL::test {

// Each call of a listener as one line of text. add() from any thread; the readers and waits
// from the test thread. Everything a callback stores before its add() is visible to a test
// that has seen the line.
class LineLog {
public:
    static constexpr std::chrono::milliseconds kWaitLimit{10000};

    void add(std::string line);
    std::vector<std::string> lines() const;
    // How many lines start with prefix, and those lines in order.
    size_t count(const std::string& prefix) const;
    std::vector<std::string> matching(const std::string& prefix) const;
    // Waits until count lines starting with prefix have arrived; false after kWaitLimit.
    bool waitFor(const std::string& prefix, size_t count = 1);

private:
    size_t countLocked(const std::string& prefix) const;

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;  // guarded by mLock
};

}  // namespace TSL::test
