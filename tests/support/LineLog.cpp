// Lines written by listener callbacks, and waits for them.
#include "LineLog.h"

#include <algorithm>

namespace TSL::test {

void LineLog::add(std::string line)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mLines.push_back(std::move(line));
    }
    // Wakes every waiter, since each may be waiting for a different prefix, and does so after
    // mLock is released so they can take it at once.
    mChanged.notify_all();
}

std::vector<std::string> LineLog::lines() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mLines;
}

size_t LineLog::count(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mLock);
    return countLocked(prefix);
}

std::vector<std::string> LineLog::matching(const std::string& prefix) const
{
    std::vector<std::string> out;
    // Filters a snapshot from lines(), which does its own locking; holding mLock here as well
    // would deadlock.
    for (const std::string& line : lines())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

bool LineLog::waitFor(const std::string& prefix, size_t count)
{
    std::unique_lock<std::mutex> lock(mLock);
    // The predicate runs with mLock held and is checked before waiting, so lines added earlier
    // count. Returns false if kWaitLimit passes with too few.
    return mChanged.wait_for(lock, kWaitLimit, [&] { return countLocked(prefix) >= count; });
}

// The caller must hold mLock.
size_t LineLog::countLocked(const std::string& prefix) const
{
    return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(),
                                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

}  // namespace TSL::test
