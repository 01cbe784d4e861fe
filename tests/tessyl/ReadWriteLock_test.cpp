// Reader-preferring lock: try operations, unmatched unlocks, release on another thread.
#include "ReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace TSL {
namespace {

using namespace std::chrono_literals;

TEST(ReadWriteLock, WriterWaitsForEveryReader)
{
    // Two holds taken on one thread count separately: after the first unlockRead one hold remains,
    // so the second write attempt must fail as well, and only the release of both lets it through.
    ReadWriteLock lock;
    lock.lockRead();
    lock.lockRead();
    EXPECT_FALSE(lock.tryLockWrite());
    lock.unlockRead();
    EXPECT_FALSE(lock.tryLockWrite());
    lock.unlockRead();
    EXPECT_TRUE(lock.tryLockWrite());
    lock.unlockWrite();
}

TEST(ReadWriteLock, TryReadFailsUnderAWriterAndLeavesNoReader)
{
    ReadWriteLock lock;
    lock.lockWrite();
    EXPECT_FALSE(lock.tryLockRead());
    lock.unlockWrite();
    // Had the failed try left a reader counted, the writer side would stay held.
    EXPECT_TRUE(lock.tryLockWrite());
    // The successful tryLockWrite above took the lock, so it has to be given back before the read
    // attempts below can succeed.
    lock.unlockWrite();
    EXPECT_TRUE(lock.tryLockRead());
    EXPECT_TRUE(lock.tryLockRead());
    lock.unlockRead();
    lock.unlockRead();
}

TEST(ReadWriteLock, UnmatchedUnlockReadIsIgnored)
{
    ReadWriteLock lock;
    // The surplus unlock hits an idle lock first. If it upset the state so that a writer could not
    // enter, the blocking lockWrite below would hang the test.
    lock.unlockRead();
    lock.lockWrite();
    EXPECT_FALSE(lock.tryLockRead());
    lock.unlockRead();  // must not release the writer's hold
    EXPECT_FALSE(lock.tryLockWrite());
    lock.unlockWrite();
}

TEST(ReadWriteLock, ReadLockReleasedOnAnotherThreadLetsTheWriterIn)
{
    ReadWriteLock lock;
    lock.lockRead();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lockWrite();
        written = true;
        lock.unlockWrite();
    });
    // The pause gives the writer time to reach lockWrite. A thread that starts late cannot fail
    // the check below, since the read hold keeps it out either way.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(written.load());
    // Joining the temporary thread at once means the hold is released before writer.join(), which
    // would otherwise never return.
    std::thread([&] { lock.unlockRead(); }).join();
    writer.join();
    EXPECT_TRUE(written.load());
}

TEST(ReadWriteLock, ReadersEnterWhileAWriterWaits)
{
    ReadWriteLock lock;
    lock.lockRead();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        lock.lockWrite();
        writerIn = true;
        lock.unlockWrite();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(lock.tryLockRead());  // preferred over the waiting writer
    // This drops only the extra hold. The one from lockRead remains, so the writer must still be
    // outside at the next check.
    lock.unlockRead();
    EXPECT_FALSE(writerIn.load());
    lock.unlockRead();
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

TEST(ReadWriteLock, ManyThreadsKeepTheSharedValueConsistent)
{
    ReadWriteLock lock;
    // Both are plain ints guarded by the lock alone, so readers may compare them only between
    // lockRead and unlockRead.
    int a = 0, b = 0;  // the writer keeps a == b
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            lock.lockWrite();
            ++a;
            ++b;
            lock.unlockWrite();
        }
    });
    std::thread readers[3];
    for (auto& r : readers)
        r = std::thread([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.lockRead();
                if (a != b)
                    torn = true;
                lock.unlockRead();
            }
        });
    // All threads are joined before a is read without the lock below. Its expected value is the
    // writer's 2000 rounds.
    writer.join();
    for (auto& r : readers)
        r.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(a, 2000);
}

}  // namespace
}  // namespace TSL
