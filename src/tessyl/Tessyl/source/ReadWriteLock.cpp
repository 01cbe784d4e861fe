// Reader-preferring readers/writer lock over a mutex and a one-permit semaphore.
#include "ReadWriteLock.h"

namespace TSL {

void ReadWriteLock::lockRead()
{
    std::lock_guard<std::mutex> lock(mReaderMutex);
    if (++mReaderCount == 1)
        mWriterLock.acquire();  // later readers queue on mReaderMutex meanwhile
}

bool ReadWriteLock::tryLockRead()
{
    std::unique_lock<std::mutex> lock(mReaderMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    if (++mReaderCount == 1 && !mWriterLock.try_acquire()) {
        mReaderCount = 0;
        return false;
    }
    return true;
}

void ReadWriteLock::unlockRead()
{
    std::lock_guard<std::mutex> lock(mReaderMutex);
    if (mReaderCount < 1)
        return;
    if (--mReaderCount == 0)
        mWriterLock.release();
}

void ReadWriteLock::lockWrite() { mWriterLock.acquire(); }

bool ReadWriteLock::tryLockWrite() { return mWriterLock.try_acquire(); }

void ReadWriteLock::unlockWrite() { mWriterLock.release(); }

}  // namespace TSL
