// The stand-in's shared state, memory blocks and pools, system calls, call records, injections and counters.
#include "StandinCore.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace RkMpiStandin {

// Lock order here is gMutex first, then gCpuMutex, as Reset takes them; nothing in this file takes
// gMutex while holding gCpuMutex, and doing so could deadlock against Reset.
std::mutex gMutex;
std::condition_variable gPoolChanged;
std::condition_variable gAiChanged;
std::condition_variable gAoChanged;
std::condition_variable gBlockedChanged;
// A waiter copies this before it sleeps and compares it on waking, so a change means Reset ran
// meanwhile even if the rest of the state looks usable again.
uint64_t gGeneration = 0;
RkMpiTest::Counters gCounters;

namespace {

// Guarded by gMutex.
std::unordered_set<Block*> gLiveBlocks;

// What is kept per call name. Everything but blocked is history or script that Reset clears;
// blocked mirrors the BlockedScope objects alive at this moment, so it must survive for as long as
// they do.
struct CallInfo {
    int count = 0;
    int blocked = 0;
    int32_t injectCode = 0;
    int injectLeft = 0;
    std::vector<uint8_t> record;
};
std::map<std::string, CallInfo, std::less<>> gCalls;  // guarded by gMutex

// Finds or creates the entry for a call. The map's std::less<> lets a string_view be looked up
// without building a string, and map nodes stay put, so the returned reference holds until Reset
// erases the entry.
CallInfo& Info(std::string_view call) {
    auto it = gCalls.find(call);
    if (it == gCalls.end())
        it = gCalls.emplace(std::string(call), CallInfo{}).first;
    return it->second;
}

struct Pool {
    MB_POOL id = 0;
    uint64_t blockSize = 0;
    std::vector<Block*> blocks;   // every block of the pool
    // Used as a stack of the blocks with no holder. The pointers here and in blocks own nothing:
    // gLiveBlocks tells which are still valid once the pool is being torn down.
    std::vector<Block*> free;
    bool destroyed = false;
};
std::map<MB_POOL, std::shared_ptr<Pool>> gPools;  // guarded by gMutex
MB_POOL gNextPoolId = 1;

// CPU accounts: a lock of their own, taken on the way out of every call.
std::mutex gCpuMutex;
std::unordered_map<std::thread::id, uint64_t> gLayerCpu;
std::map<int, uint64_t> gLayerCpuByTid;  // the same accounts by kernel thread id
uint64_t gX264Cpu = 0;

// Nesting depth of CpuScope on this thread, so that a layer call made inside another is not
// charged twice.
thread_local int tCpuDepth = 0;
thread_local int tTid = 0;

}  // namespace

// Monotonic microseconds; the nanosecond remainder is cut off, so 12 s and 345678901 ns gives
// 12345678.
uint64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Only the outermost scope reads the clock. A nested one stores 0, which its destructor never uses
// because the depth is still above zero when it ends.
CpuScope::CpuScope() : mStart(tCpuDepth++ == 0 ? ThreadCpuNs() : 0) {}

// Charges the whole outermost span to the thread under both of its ids. As thread CPU time is
// measured, time asleep on a condition adds nothing. RKMPI_ENTER declares this scope before its
// lock, so this runs after gMutex has been released.
CpuScope::~CpuScope() {
    if (--tCpuDepth != 0)
        return;
    uint64_t spent = ThreadCpuNs() - mStart;
    if (tTid == 0)
        tTid = int(gettid());
    std::lock_guard<std::mutex> lock(gCpuMutex);
    gLayerCpu[std::this_thread::get_id()] += spent;
    gLayerCpuByTid[tTid] += spent;
}

std::vector<std::pair<int, uint64_t>> LayerCpuByTid() {
    std::lock_guard<std::mutex> lock(gCpuMutex);
    return {gLayerCpuByTid.begin(), gLayerCpuByTid.end()};
}

void AddX264Cpu(uint64_t ns) {
    std::lock_guard<std::mutex> lock(gCpuMutex);
    gX264Cpu += ns;
}

// A negative time-out sets forever, and at is then unused. Zero makes the deadline now, so wait
// tests its condition and returns without a real sleep.
Deadline::Deadline(int32_t timeoutMs)
    : forever(timeoutMs < 0), at(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}

void WakeEveryWaiter() {
    gPoolChanged.notify_all();
    gAiChanged.notify_all();
    gAoChanged.notify_all();
    gBlockedChanged.notify_all();
}

// Needs gMutex, and so does the destructor: declare it after the lock so that it is destroyed
// while the lock is still held. Both counts rise before WaitBlocked is notified.
BlockedScope::BlockedScope(const char* call) : mCall(call) {
    ++Info(call).blocked;
    if (++gCounters.blockedNow > gCounters.blockedMax)
        gCounters.blockedMax = gCounters.blockedNow;
    gBlockedChanged.notify_all();
}

// WaitBlocked waits for a count to rise only, so a caller leaving wakes nobody.
BlockedScope::~BlockedScope() {
    --Info(mCall).blocked;
    --gCounters.blockedNow;
}

Block::~Block() {
    if (mapBase)
        munmap(mapBase, mapLength);
}

// Size 0 allocates no bytes, which is how RK_MPI_SYS_CreateMB gets a bare block to point at the
// caller's memory. If the guarded mapping fails, the block falls back to plain heap bytes with no
// inaccessible region behind them.
Block* NewBlock(Block::Kind kind, uint64_t size, bool guarded) {
    auto* block = new Block;
    block->kind = kind;
    block->size = size;
    if (size > 0 && guarded) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages, since protection works per page. With 4096-byte pages, 3110400
        // bytes need 760 pages, or 3112960 bytes.
        const size_t dataPages = (size + page - 1) / page * page;
        const size_t length = dataPages + kGuardBytes;
        void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base != MAP_FAILED && mprotect(base, dataPages, PROT_READ | PROT_WRITE) == 0) {
            block->mapBase = base;
            block->mapLength = length;
            // Pushes the data to the end of its pages so that the byte after the last one is
            // already inaccessible. In the 3110400-byte case the data starts 2560 bytes into the
            // mapping.
            block->data = static_cast<uint8_t*>(base) + (dataPages - size);
        } else if (base != MAP_FAILED) {
            munmap(base, length);
        }
    }
    if (size > 0 && !block->data) {
        block->owned.reset(new uint8_t[size]);
        block->data = block->owned.get();
    }
    // Pools and capture pictures are physically backed on the device, resident from their
    // creation: touched here, a block first used late (a backlog under load) does not step the
    // process's resident figure up by a whole picture.
    if (block->data && (kind == Block::Kind::Pool || kind == Block::Kind::ViFrame))
        std::memset(block->data, 0, size);
    gLiveBlocks.insert(block);
    return block;
}

// The handle is only compared as an address and is not dereferenced until it is found in the live
// set, so a null or deleted handle gives nullptr here.
Block* FindBlock(MB_BLK handle) {
    auto* block = static_cast<Block*>(handle);
    return gLiveBlocks.count(block) ? block : nullptr;
}

void DeleteBlock(Block* block) {
    gLiveBlocks.erase(block);
    delete block;
}

// With references left, or with the block reserved by its owner, nothing more happens. Otherwise
// recycle decides the block's fate, or it is deleted here. The callback and its argument are
// copied out first because the block no longer exists when the returned function runs.
std::function<void()> Unref(Block* block) {
    std::function<void()> after;
    if (--block->refs > 0 || block->reserved)
        return after;
    if (block->recycle) {
        block->recycle(block);
        return after;
    }
    if (block->kind == Block::Kind::External && block->ext.freeCb) {
        auto cb = block->ext.freeCb;
        void* arg = block->ext.freeArg;
        after = [cb, arg] { cb(arg); };
    }
    DeleteBlock(block);
    return after;
}

void CallerTook(Block* block) {
    ++gCounters.blocksOut;
    if (block->kind == Block::Kind::Pool)
        ++gCounters.poolBlocksOut;
}

void CallerGave(Block* block) {
    --gCounters.blocksOut;
    if (block->kind == Block::Kind::Pool)
        --gCounters.poolBlocksOut;
}

// The record is stored before the injection is checked, so a call made to fail still leaves its
// arguments behind. A null record counts the call but keeps the bytes of an earlier one.
int32_t Enter(const char* call, const void* record, size_t size) {
    CallInfo& info = Info(call);
    ++info.count;
    if (record && size > 0) {
        auto* bytes = static_cast<const uint8_t*>(record);
        info.record.assign(bytes, bytes + size);
    }
    // Each injected failure uses up one: with injectLeft at 2, the next two calls get the code and
    // the third proceeds normally.
    if (info.injectLeft > 0) {
        --info.injectLeft;
        return info.injectCode;
    }
    return 0;
}

void ResetPools() {
    for (auto& [id, pool] : gPools) {
        pool->destroyed = true;
        for (Block* block : pool->blocks) {
            // A held block outlives its pool. With recycle cleared, Unref deletes it at the last
            // release instead of handing it back to a pool that is gone.
            if (block->refs > 0)
                block->recycle = nullptr;  // deleted when its holder lets go
            else
                DeleteBlock(block);
        }
    }
    gPools.clear();
    gNextPoolId = 1;
}

}  // namespace RkMpiStandin

using namespace RkMpiStandin;

namespace {

// Recycles a pool block into its pool, or deletes it when the pool is gone.
void ReturnToPool(const std::shared_ptr<Pool>& pool, Block* block) {
    if (pool->destroyed) {
        DeleteBlock(block);
        return;
    }
    pool->free.push_back(block);
    gPoolChanged.notify_all();
}

}  // namespace

extern "C" {

namespace {
// Read the control folder named by the environment once per process. The engines
// initialise on their own threads: every caller waits under gControlLock until the first
// has applied the folder, so none opens a device before its script is in place.
std::mutex gControlLock;
bool gControlRead = false;  // guarded by gControlLock
}  // namespace

int32_t RK_MPI_SYS_Init(void) {
    {
        // The inner braces end the lock before the control folder is applied. An injected code
        // returns from here, leaving the folder unread for the next call to apply.
        RKMPI_ENTER(nullptr, 0);
    }
    // Applied without the layer's mutex, which the control calls take themselves.
    std::lock_guard<std::mutex> control(gControlLock);
    if (!gControlRead) {
        // Set before the folder is applied, and the result is not looked at, so a refused line is
        // reported on stderr but neither retried nor turned into a failed init.
        gControlRead = true;
        if (const char* folder = getenv("RKMPI_STANDIN_CONTROL"); folder && *folder)
            RkMpiTest::ApplyControlFolder(folder);
    }
    return RK_SUCCESS;
}

int32_t RK_MPI_SYS_Exit(void) {
    RKMPI_ENTER(nullptr, 0);
    return RK_SUCCESS;
}

int32_t RK_MPI_SYS_GetCurPTS(uint64_t* pts) {
    RKMPI_ENTER(nullptr, 0);
    if (!pts)
        return RK_ERR_SYS_NULL_PTR;
    *pts = NowUs();
    return RK_SUCCESS;
}

int32_t RK_MPI_SYS_MmzFlushCache(MB_BLK blk, bool readOnly) {
    // Recorded as four bytes, so LastRecordBytes must be asked for exactly that size.
    int32_t flag = readOnly;
    RKMPI_ENTER(&flag, sizeof flag);
    if (!blk)
        return RK_ERR_SYS_NULL_PTR;
    return FindBlock(blk) ? RK_SUCCESS : RK_ERR_SYS_ILLEGAL_PARAM;
}

int32_t RK_MPI_SYS_CreateMB(MB_BLK* blk, const MB_EXT_CONFIG_S* config) {
    RKMPI_ENTER(config, config ? sizeof *config : 0);
    if (!blk || !config)
        return RK_ERR_SYS_NULL_PTR;
    if (!config->virAddr || config->size == 0)
        return RK_ERR_SYS_ILLEGAL_PARAM;
    // The bytes stay the caller's: neither owned nor mapBase is set, so deleting the block frees
    // only the Block itself. The free callback is what tells the caller that its memory is no
    // longer used.
    Block* block = NewBlock(Block::Kind::External, 0);
    block->data = static_cast<uint8_t*>(config->virAddr);
    block->size = config->size;
    block->ext = *config;
    block->refs = 1;
    CallerTook(block);
    *blk = block;
    return RK_SUCCESS;
}

void* RK_MPI_MB_Handle2VirAddr(MB_BLK blk) {
    CpuScope cpu;
    std::lock_guard<std::mutex> lock(gMutex);
    Block* block = FindBlock(blk);
    // A pool block waiting in the free list is live but has no references, so its address is
    // withheld. This call and RK_MPI_MB_GetSize skip Enter, so they are neither counted nor open
    // to injection.
    return block && block->refs > 0 ? block->data : nullptr;
}

uint64_t RK_MPI_MB_GetSize(MB_BLK blk) {
    CpuScope cpu;
    std::lock_guard<std::mutex> lock(gMutex);
    Block* block = FindBlock(blk);
    return block && block->refs > 0 ? block->size : 0;
}

MB_POOL RK_MPI_MB_CreatePool(const MB_POOL_CONFIG_S* config) {
    CpuScope cpu;
    std::lock_guard<std::mutex> lock(gMutex);
    if (Enter(__func__, config, config ? sizeof *config : 0))
        return MB_INVALID_POOLID;
    if (!config || config->blockSize == 0 || config->blockCount == 0)
        return MB_INVALID_POOLID;
    auto pool = std::make_shared<Pool>();
    pool->id = gNextPoolId++;
    pool->blockSize = config->blockSize;
    // Weak, so that blocks still held do not keep the Pool alive after it leaves gPools.
    std::weak_ptr<Pool> weak = pool;
    for (uint32_t i = 0; i < config->blockCount; ++i) {
        Block* block = NewBlock(Block::Kind::Pool, config->blockSize);
        block->recycle = [weak](Block* b) {
            if (auto p = weak.lock())
                ReturnToPool(p, b);
            else
                DeleteBlock(b);
        };
        pool->blocks.push_back(block);
        pool->free.push_back(block);
    }
    gPools[pool->id] = pool;
    return pool->id;
}

MB_BLK RK_MPI_MB_GetMB(MB_POOL id, uint64_t size, bool block) {
    CpuScope cpu;
    std::unique_lock<std::mutex> lock(gMutex);
    int32_t flag = block;
    if (Enter(__func__, &flag, sizeof flag))
        return nullptr;
    auto it = gPools.find(id);
    if (it == gPools.end())
        return nullptr;
    // This copy keeps the Pool valid during the wait below, when RK_MPI_MB_DestroyPool or Reset
    // may drop it from gPools.
    std::shared_ptr<Pool> pool = it->second;
    if (size > pool->blockSize)
        return nullptr;
    if (pool->free.empty()) {
        if (!block)
            return nullptr;
        uint64_t generation = gGeneration;
        BlockedScope blocked(__func__);
        gPoolChanged.wait(lock, [&] { return !pool->free.empty() || pool->destroyed || generation != gGeneration; });
        if (pool->free.empty() || pool->destroyed)
            return nullptr;
    }
    // The block returned last goes out first, with its old bytes still in it. Its size stays the
    // pool's blockSize, even when a smaller size was asked for.
    Block* b = pool->free.back();
    pool->free.pop_back();
    b->refs = 1;
    CallerTook(b);
    return b;
}

int32_t RK_MPI_MB_ReleaseMB(MB_BLK blk) {
    // Declared outside the locked scope so that the free callback runs with gMutex released and
    // may itself call into the layer.
    std::function<void()> after;
    {
        RKMPI_ENTER(nullptr, 0);
        if (!blk)
            return RK_ERR_SYS_NULL_PTR;
        Block* block = FindBlock(blk);
        // Catches a second release of a pool block: the block is still live in the free list, but
        // its references are already 0.
        if (!block || block->refs <= 0) {
            ++gCounters.badReleases;
            return RK_ERR_SYS_NOT_PERM;
        }
        // Must come before Unref, which may delete the block whose kind is read here.
        CallerGave(block);
        after = Unref(block);
    }
    if (after)
        after();
    return RK_SUCCESS;
}

int32_t RK_MPI_MB_DestroyPool(MB_POOL id) {
    RKMPI_ENTER(&id, sizeof id);
    auto it = gPools.find(id);
    if (it == gPools.end())
        return RK_ERR_SYS_ILLEGAL_PARAM;
    std::shared_ptr<Pool> pool = it->second;
    gPools.erase(it);
    pool->destroyed = true;
    // Free blocks go first, so whatever is still in gLiveBlocks afterwards is held by someone.
    // From a pool of 4 with 1 held, 3 are deleted here and the last one goes on its release.
    for (Block* block : pool->free)
        DeleteBlock(block);
    pool->free.clear();
    // Blocks still held keep their bytes until the last reference goes.
    for (Block* block : pool->blocks)
        if (gLiveBlocks.count(block))
            block->recycle = nullptr;
    gPoolChanged.notify_all();
    return RK_SUCCESS;
}

int32_t RK_MPI_CAL_COMM_GetPicBufferSize(const PIC_BUF_ATTR_S* attr, MB_PIC_CAL_S* out) {
    RKMPI_ENTER(attr, attr ? sizeof *attr : 0);
    if (!attr || !out)
        return RK_ERR_SYS_NULL_PTR;
    if (attr->pixelFormat != RK_FMT_YUV420SP || attr->compressMode != RK_COMPRESS_MODE_NONE)
        return RK_ERR_SYS_NOT_SUPPORT;
    if (attr->width == 0 || attr->height == 0 || attr->width % 2 || attr->height % 2)
        return RK_ERR_SYS_ILLEGAL_PARAM;
    // A full-size luma plane plus half as much chroma: 1920 x 1080 gives 3110400 bytes. The even
    // sizes required above keep the division exact.
    out->mbSize = attr->width * attr->height * 3 / 2;
    out->virWidth = attr->width;
    out->virHeight = attr->height;
    return RK_SUCCESS;
}

}  // extern "C"

namespace RkMpiTest {

// Stops the modules under the lock, then joins their threads without it, since a thread waiting
// for gMutex could never finish otherwise. The clean-ups run after the joins, when those threads
// can no longer touch what is removed. Do not call it with gMutex held.
void Reset() {
    std::vector<std::thread> stopped;
    std::vector<std::function<void()>> afterJoin;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        ++gGeneration;
        ResetVideoIn(&stopped, &afterJoin);
        ResetEncoder(&stopped, &afterJoin);
        ResetSound();
        ResetPools();
        WakeEveryWaiter();
    }
    for (auto& thread : stopped)
        thread.join();
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto& cleanUp : afterJoin)
        cleanUp();
    // Callers still blocked (or holding blocks) keep their place in the counts.
    int blockedNow = gCounters.blockedNow;
    int64_t blocksOut = gCounters.blocksOut;
    int64_t poolBlocksOut = gCounters.poolBlocksOut;
    gCounters = Counters{};
    gCounters.blockedNow = blockedNow;
    gCounters.blockedMax = blockedNow;
    gCounters.blocksOut = blocksOut;
    gCounters.poolBlocksOut = poolBlocksOut;
    for (auto it = gCalls.begin(); it != gCalls.end();) {
        // An entry with a blocked caller has to stay: erased, it would be created again at 0 by
        // ~BlockedScope and drop to -1.
        if (it->second.blocked > 0) {
            it->second.count = 0;
            it->second.injectLeft = 0;
            it->second.record.clear();
            ++it;
        } else {
            it = gCalls.erase(it);
        }
    }
    {
        std::lock_guard<std::mutex> cpuLock(gCpuMutex);
        gLayerCpu.clear();
        gLayerCpuByTid.clear();
        gX264Cpu = 0;
    }
    WakeEveryWaiter();
}

// Replaces whatever was still pending for the call; code 0 cancels it. Calls that return a handle
// or pool id answer with their own invalid value, not with this code.
void FailNext(const char* call, int32_t code, int count) {
    std::lock_guard<std::mutex> lock(gMutex);
    CallInfo& info = Info(call);
    info.injectCode = code;
    info.injectLeft = code == 0 ? 0 : count;
}

int CallCount(const char* call) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gCalls.find(std::string_view(call));
    return it == gCalls.end() ? 0 : it->second.count;
}

// Copies only when the sizes match exactly, so asking with the wrong record type fails and leaves
// out untouched.
bool LastRecordBytes(const char* call, void* out, size_t size) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gCalls.find(std::string_view(call));
    if (it == gCalls.end() || it->second.record.size() != size || size == 0)
        return false;
    memcpy(out, it->second.record.data(), size);
    return true;
}

Counters GetCounters() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCounters;
}

bool WaitBlocked(const char* call, int n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(gMutex);
    Deadline deadline(timeoutMs);
    // The entry is looked up again on each check because Reset may erase it during the wait. An n
    // already reached returns true at once.
    return deadline.wait(lock, gBlockedChanged, [&] { return Info(call).blocked >= n; });
}

uint64_t LayerCpuNs(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(gCpuMutex);
    auto it = gLayerCpu.find(thread);
    return it == gLayerCpu.end() ? 0 : it->second;
}

uint64_t X264CpuNs() {
    std::lock_guard<std::mutex> lock(gCpuMutex);
    return gX264Cpu;
}

}  // namespace RkMpiTest
