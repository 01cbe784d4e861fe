// A readers/writer lock that prefers readers and lets the last reader be any thread.
#pragma once

#include <mutex>
#include <semaphore>

namespace TSL {

// The first reader takes the writer side and the last reader, possibly on another
// thread, gives it back, so the writer side is a one-permit semaphore (a mutex
// checks its owner). Not recursive on either side.
class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;
    virtual ~ReadWriteLock() = default;

    virtual void lockRead();
    virtual bool tryLockRead();
    virtual void unlockRead();  // an unmatched unlock is ignored
    virtual void lockWrite();
    virtual bool tryLockWrite();
    virtual void unlockWrite();

private:
    std::mutex mReaderMutex;               // guards mReaderCount
    std::binary_semaphore mWriterLock{1};  // the lock on the shared resource
    int mReaderCount = 0;
};

}  // namespace TSL
