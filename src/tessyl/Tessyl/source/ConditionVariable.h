// A counting condition variable with three result slots, for synchronous requests between threads.
#pragma once

#include <condition_variable>
#include <mutex>

namespace TSL {

// mCounter > 0 counts blocked callers, < 0 counts signals not yet consumed.
// Any thread may call any operation; all but the slot accessors run under mMutex.
// The slots take no lock: their writer signals after writing and the reader reads
// after its wait returned, so the mutex orders them.
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    virtual ~ConditionVariable();

    virtual void reset();
    virtual void wait();
    virtual int wait(unsigned int seconds, unsigned int milliseconds);
    // 0 when released before the deadline, -992 when it passed.
    virtual int wait(unsigned int milliseconds);
    virtual void signal();
    virtual void notifyOne();
    virtual void notifyAll();

    virtual void setIntArg1(int value) { intArg1_ = value; }
    virtual int intArg1() { return intArg1_; }
    virtual void setIntArg2(int value) { intArg2_ = value; }
    virtual int intArg2() { return intArg2_; }
    virtual void setPtrArg(void* value) { ptrArg_ = value; }
    virtual void* ptrArg() { return ptrArg_; }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;  // steady clock
    int mCounter = 0;
    // Releases handed to blocked callers and not yet taken: this is how a woken
    // caller tells a release from a spurious wake-up.
    int mReleases = 0;
    int intArg1_ = 0;
    int intArg2_ = 0;
    void* ptrArg_ = nullptr;
};

}  // namespace TSL
