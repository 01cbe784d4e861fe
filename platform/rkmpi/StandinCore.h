// Shared state of the media framework stand-in: the one lock, its conditions, memory blocks, call records, injections, counters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rk_mpi_standin.h"
#include "rk_mpi_testctl.h"

namespace RkMpiStandin {

using Clock = std::chrono::steady_clock;

// Thread model: every call takes gMutex for its bookkeeping and releases it for copies
// of pictures, encoding and file reads. Each kind of waiter waits on a condition of its
// own, and a change notifies only the conditions whose waiters it may free, so handing
// over a picture or a unit wakes the one thread that takes it. A video input run's
// readers and an encoder channel's worker, senders and readers wait on conditions of
// their run or channel, notified when it stops; the others wait on the conditions below.
// Reset stops every run and channel and then calls WakeEveryWaiter().
extern std::mutex gMutex;
extern std::condition_variable gPoolChanged;     // RK_MPI_MB_GetMB: a block back, a pool gone
extern std::condition_variable gAiChanged;       // RK_MPI_AI_GetFrame: a run stopped, speed, hang
extern std::condition_variable gAoChanged;       // RK_MPI_AO_SendFrame: disabled, speed, block
extern std::condition_variable gBlockedChanged;  // RkMpiTest::WaitBlocked: a caller blocked
// Under gMutex: notifies every condition above (run and channel conditions are their
// modules' to notify when they stop).
void WakeEveryWaiter();
// Bumped by Reset; a waiter that sees it change gives up with its module's code.
extern uint64_t gGeneration;
extern RkMpiTest::Counters gCounters;

// A memory block. Every field is guarded by gMutex except the bytes, which belong to
// whoever holds a reference (or the producer that reserved the block).
struct Block {
    enum class Kind { Pool, External, ViFrame, AiFrame, Stream };
    Kind kind = Kind::Pool;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    int refs = 0;
    bool reserved = false;              // held by its owner (in a ring, being filled)
    std::unique_ptr<uint8_t[]> owned;   // exactly size bytes, so over-reads are caught
    // Guarded blocks: the bytes end where an inaccessible region of at least kGuardBytes
    // begins, so a reader that assumes a larger picture faults in any build.
    void* mapBase = nullptr;
    size_t mapLength = 0;
    Block() = default;
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    // Called under gMutex when the last reference goes and the block is not reserved;
    // empty: the block is deleted. Owners clear it when they go before their blocks.
    std::function<void(Block*)> recycle;
    MB_EXT_CONFIG_S ext{};              // External: the caller's memory and callback
    uint64_t pts = 0;
};

// Under gMutex. A block of size bytes owned by the layer, registered as a live handle.
// guarded: followed by an inaccessible region (pictures of the video input).
Block* NewBlock(Block::Kind kind, uint64_t size, bool guarded = false);
constexpr size_t kGuardBytes = 4u << 20;
// Under gMutex. The live block behind a handle, or nullptr.
Block* FindBlock(MB_BLK handle);
// Under gMutex. Drops one reference; at 0 the block is recycled or deleted. An external
// block's free callback is returned to be called after gMutex is released.
std::function<void()> Unref(Block* block);
// Under gMutex. Deletes a block with no references now (owners tearing down).
void DeleteBlock(Block* block);
// Under gMutex: the references held by callers, for the blocks-out counter.
void CallerTook(Block* block);
void CallerGave(Block* block);

// Under gMutex, first thing in every call: counts the call, keeps a copy of its record,
// and answers an injected code (0 when none).
int32_t Enter(const char* call, const void* record, size_t size);

// Around a wait inside call (under gMutex): counts the blocked caller.
class BlockedScope final {
public:
    explicit BlockedScope(const char* call);
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

private:
    const char* mCall;
};

// Around every call: adds the calling thread's CPU time spent inside to its account.
class CpuScope final {
public:
    CpuScope();
    ~CpuScope();
    CpuScope(const CpuScope&) = delete;
    CpuScope& operator=(const CpuScope&) = delete;

private:
    uint64_t mStart;
};
uint64_t ThreadCpuNs();
void AddX264Cpu(uint64_t ns);
// Every calling thread's CPU inside layer calls so far, by kernel thread id (any thread).
std::vector<std::pair<int, uint64_t>> LayerCpuByTid();

// A deadline for a time-out in milliseconds (-1: none).
struct Deadline {
    explicit Deadline(int32_t timeoutMs);
    bool forever;
    Clock::time_point at;
    // Waits on changed until done() or the deadline; true when done() holds.
    template <class Pred>
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Pred done) const {
        if (forever) {
            changed.wait(lock, done);
            return true;
        }
        return changed.wait_until(lock, at, done);
    }
};

// Module hooks for Reset (called with gMutex held; each hands back the threads it
// stopped, which Reset joins after releasing the lock, and the clean-up to run under the
// lock once they are joined).
void ResetVideoIn(std::vector<std::thread>* stopped, std::vector<std::function<void()>>* afterJoin);
void ResetEncoder(std::vector<std::thread>* stopped, std::vector<std::function<void()>>* afterJoin);
void ResetSound();
void ResetPools();

// The live signal switch of the control folder's "signal" file: true while it says "lost"
// (the video producers then put nothing into their rings). The file is read again at most
// every RkMpiTest::kSignalFileReadEvery; a read that finds neither word keeps the last
// state. Any thread; its own lock is taken after gMutex when both are held.
bool LiveSignalLost();
void WatchLiveSignal(const std::string& folder);  // "" stops watching and clears the switch

uint64_t NowUs();

}  // namespace RkMpiStandin

// Entry of every call: CPU account, the lock, the call record and any injected code.
#define RKMPI_ENTER(record, size)                                                   \
    ::RkMpiStandin::CpuScope cpuScope_;                                             \
    std::unique_lock<std::mutex> lock_(::RkMpiStandin::gMutex);                     \
    if (int32_t injected_ = ::RkMpiStandin::Enter(__func__, (record), (size)))      \
        return injected_
