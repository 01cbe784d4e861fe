// Buffer pool, per-listener queues and delivery threads of the media fan-out.
#include "DataDistributor.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <algorithm>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

namespace TSL {

namespace {

constexpr int kLevelInfo = Logger::kLevelInfo;

}  // namespace

// One registered listener: its queue, the thread that empties it and the thread's flags.
struct DataDistributor::_Context {
    explicit _Context(Listener* l, int capacity) : listener(l) { resize(capacity); }

    // Only while the queue is empty.
    void resize(int capacity)
    {
        // The capacity is never 0 here: it is the default of 20 or a value that init has checked
        // to be above 0, so the modulo by slots.size() in the ring arithmetic is always defined.
        slots.assign(static_cast<size_t>(capacity), nullptr);
        head = 0;
        count = 0;
    }
    bool full() const { return count == static_cast<int>(slots.size()); }
    // Overwrites the oldest entry if the ring is full, so push tests full() first under the same
    // lock. With 20 slots, head 18 and count 3, slots 18, 19 and 0 are taken and the next buffer
    // goes to (18 + 3) % 20 = 1.
    void pushBack(_Data* d)
    {
        slots[(head + count) % slots.size()] = d;
        ++count;
    }
    // Does not test for an empty ring; callers make sure that count is above 0.
    _Data* popFront()
    {
        _Data* d = slots[head];
        head = (head + 1) % slots.size();
        --count;
        return d;
    }
    // i counts from the oldest queued buffer, not from slot 0.
    _Data* at(int i) const { return slots[(head + i) % slots.size()]; }

    Listener* const listener;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;  // a buffer was queued, a discard asked for, or stop
    // Guarded by mutex: a fixed ring, so queueing never allocates.
    std::vector<_Data*> slots;
    size_t head = 0;
    int count = 0;
    bool running = true;
    int discard = 0;  // buffers at the front that were queued when a discard was asked for
    // Only the delivery thread: buffers taken out for discarding. Grown once to the
    // queue's capacity, so discarding does not allocate either.
    std::vector<_Data*> taken;
};

DataDistributor::DataDistributor() = default;

DataDistributor::~DataDistributor() { DataDistributor::release(); }

// Decides by address alone and never reads through data, so a foreign pointer can be tested.
// std::less and std::greater_equal give a total order even for pointers into unrelated arrays,
// which the built-in operators do not promise.
bool DataDistributor::owns(const _Data* data) const
{
    const _Data* first = mPool.get();
    return data && first && std::greater_equal<const _Data*>()(data, first) &&
           std::less<const _Data*>()(data, first + mPoolSize);
}

int DataDistributor::roundUp(int size) const
{
    // The unsigned cast turns a negative class into a huge number, so one comparison sends both
    // negative and too large classes to the fallback unit.
    const unsigned cls = static_cast<unsigned>(mConfig.roundingClass);
    const int64_t unit = cls <= static_cast<unsigned>(kMaxRoundingClass) ? int64_t{kRoundingBase} << cls
                                                                          : int64_t{kFallbackRoundingUnit};
    // Class 3 gives units of 8192: 10000 becomes (10000 + 8191) / 8192 = 2 units, 16384 bytes,
    // while exactly 8192 stays 8192. The sum is 64-bit, so a size near INT32_MAX cannot overflow;
    // if its rounded value no longer fits an int, the exact size is used.
    const int64_t rounded = (size + unit - 1) / unit * unit;
    return rounded > INT32_MAX ? size : static_cast<int>(rounded);
}

// Walks mContexts without locking, so the caller must hold mContextsMutex.
bool DataDistributor::onDeliveryThread() const
{
    const auto self = std::this_thread::get_id();
    return std::any_of(mContexts.begin(), mContexts.end(),
                       [self](const auto& c) { return c->thread.get_id() == self; });
}

void DataDistributor::dumpFreeDataQueue()
{
    Logger* log = Logger::SharedInstance();
    std::lock_guard<std::mutex> lock(mFreeMutex);
    log->log(kLevelInfo, "DataDistributor %p: FREE QUEUE SIZE: %d", static_cast<void*>(this),
             static_cast<int>(mFree.size()));
    for (const _Data* d : mFree)
        log->log(kLevelInfo, "IDX=%d, CAP=%d, RF=%d", d->mIndex, d->mCapacity, d->mRefCount.load());
}

void DataDistributor::dumpDataQueue()
{
    Logger* log = Logger::SharedInstance();
    void* self = this;
    std::lock_guard<std::mutex> list(mContextsMutex);
    log->log(kLevelInfo, "DataDistributor %p: CTX SIZE: %d", self, static_cast<int>(mContexts.size()));
    for (const auto& c : mContexts) {
        // A queued buffer still holds this listener's reference, so while the queue is locked it
        // cannot go back to the pool and its capacity cannot change under the dump.
        std::lock_guard<std::mutex> queue(c->mutex);
        void* ctx = c.get();
        log->log(kLevelInfo, "DataDistributor %p: CTX %p DATA QUEUE: %d", self, ctx, c->count);
        for (int i = 0; i < c->count; ++i) {
            const _Data* d = c->at(i);
            log->log(kLevelInfo, "DataDistributor %p: CTX %p DATA QUEUE: IDX=%d, CAP=%d, SIZE=%d, RF=%d", self, ctx,
                     d->mIndex, d->mCapacity, d->size, d->mRefCount.load());
        }
    }
}

int DataDistributor::init(_Config* config)
{
    Logger* log = Logger::SharedInstance();
    if (!config || config->maxListeners <= 0 || config->queueCapacity <= 0 || config->initialBufferSize <= 0 ||
        config->maxDataSize <= 0) {
        log->error("DataDistributor %p: INIT REFUSED, BAD CONFIGURATION.", static_cast<void*>(this));
        return eErrorCodeInvalid;
    }
    // Multiplied in 64 bits so that an oversized product is caught below instead of wrapping; the
    // defaults give 16 * 20 = 320 buffers.
    const int64_t count = int64_t{config->maxListeners} * config->queueCapacity;
    if (count > INT32_MAX) {
        log->error("DataDistributor %p: INIT REFUSED, %lld BUFFERS.", static_cast<void*>(this),
                   static_cast<long long>(count));
        return eErrorCodeInvalid;
    }
    // Both locks: acquire reads the configuration under the first, reg and push under
    // the second.
    std::scoped_lock lock(mFreeMutex, mContextsMutex);
    // A free list shorter than the pool means a buffer is still out, and replacing the array would
    // leave its holder with a dangling pointer. Before the first init both sizes are 0, so the
    // test passes.
    if (mLive || static_cast<int>(mFree.size()) != mPoolSize) {
        log->error("DataDistributor %p: INIT REFUSED, %s.", static_cast<void*>(this),
                   mLive ? "POOL IS LIVE" : "BUFFERS STILL OUT");
        return eErrorCodeBusy;
    }
    // The free list points into the old array, so it is emptied before the array goes. From here a
    // failure leaves an empty pool that is not live: acquire returns null and init can be tried
    // again.
    mFree.clear();
    mPool.reset();
    mPoolSize = 0;
    _Data* pool = new (std::nothrow) _Data[static_cast<size_t>(count)];
    if (!pool) {
        log->error("DataDistributor %p: INIT FAILED, NO MEMORY FOR %lld BUFFERS.", static_cast<void*>(this),
                   static_cast<long long>(count));
        return eErrorCodeNoMem;
    }
    mPool.reset(pool);
    mPoolSize = static_cast<int>(count);
    try {
        // Room for the whole pool up front: the list never holds more than that, so the push_back
        // in recycle never has to allocate.
        mFree.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        mPool.reset();
        mPoolSize = 0;
        log->error("DataDistributor %p: INIT FAILED, NO MEMORY FOR THE FREE LIST.", static_cast<void*>(this));
        return eErrorCodeNoMem;
    }
    // Buffer 0 at the back: it is handed out first.
    for (int i = mPoolSize - 1; i >= 0; --i) {
        pool[i].mIndex = i;
        pool[i].mFree = true;
        mFree.push_back(&pool[i]);
    }
    mConfig = *config;
    mConfig.bufferCount = mPoolSize;
    mLive = true;
    // Queues of listeners registered earlier take the new capacity; all of them are empty,
    // since no buffer was out.
    for (const auto& c : mContexts) {
        std::lock_guard<std::mutex> queue(c->mutex);
        c->resize(mConfig.queueCapacity);
    }
    return eErrorCodeSuccess;
}

// Called without mContextsMutex, because the join waits for a listener call in progress, and that
// call may itself need the mutex, for example to push. Once the join returns, the delivery thread
// makes no further call to the listener.
void DataDistributor::retire(_Context& context)
{
    {
        // The flag changes under the queue mutex so that the delivery thread cannot miss it
        // between testing its wait condition and going to sleep.
        std::lock_guard<std::mutex> queue(context.mutex);
        context.running = false;
    }
    context.wake.notify_one();
    if (context.thread.joinable())
        context.thread.join();
    // The thread is gone: the queue is ours. Its listener is not told.
    while (context.count > 0)
        recycle(context.popFront());
}

int DataDistributor::release()
{
    // The contexts move to a local list under the lock and are stopped after it is dropped. A push
    // that comes in between finds no listeners and returns its buffer straight to the pool.
    std::vector<std::unique_ptr<_Context>> contexts;
    {
        std::lock_guard<std::mutex> list(mContextsMutex);
        if (onDeliveryThread()) {
            Logger::SharedInstance()->error("DataDistributor %p: RELEASE FROM A DELIVERY THREAD REFUSED.",
                                            static_cast<void*>(this));
            return eErrorCodeBusy;
        }
        contexts.swap(mContexts);
    }
    // Runs before mLive falls, so the queued buffers are back in the free list when the loop below
    // frees its memory.
    for (const auto& c : contexts)
        retire(*c);
    contexts.clear();
    {
        std::lock_guard<std::mutex> lock(mFreeMutex);
        mLive = false;
        // Only the byte arrays go. The _Data objects stay until the next init or destruction,
        // since a producer may still hold one and hand it back. With capacities set to 0, a second
        // release subtracts nothing.
        for (_Data* d : mFree) {
            mAllocatedBytes -= d->mCapacity;
            d->mBytes.reset();
            d->mCapacity = 0;
        }
    }
    // Every waiting acquire has to wake and give up, so one notification would not do.
    mBufferReturned.notify_all();
    return eErrorCodeSuccess;
}

int DataDistributor::reg(Listener* listener)
{
    if (!listener)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> list(mContextsMutex);
    if (std::any_of(mContexts.begin(), mContexts.end(), [listener](const auto& c) { return c->listener == listener; }))
        return eErrorCodeNotExist;
    try {
        // Before the first init this uses the default capacity of 20; init later resizes the
        // queue.
        auto context = std::make_unique<_Context>(listener, mConfig.queueCapacity);
        // Reserved before the thread starts, so the push_back below cannot throw. An exception
        // there would destroy a std::thread that is still joinable, which ends the process.
        mContexts.reserve(mContexts.size() + 1);
        _Context* raw = context.get();
        // The thread gets the raw pointer because the unique_ptr is moved into the list, while the
        // context itself keeps its address.
        raw->thread = std::thread([this, raw] { dataTask(raw); });
        mContexts.push_back(std::move(context));
    } catch (const std::exception& e) {
        Logger::SharedInstance()->error("DataDistributor %p: NO DELIVERY THREAD FOR LISTENER %p. (%s)",
                                        static_cast<void*>(this), static_cast<void*>(listener), e.what());
        return eErrorCodeNoResources;
    }
    return eErrorCodeSuccess;
}

int DataDistributor::unreg(Listener* listener)
{
    std::unique_ptr<_Context> context;
    {
        std::lock_guard<std::mutex> list(mContextsMutex);
        auto it = std::find_if(mContexts.begin(), mContexts.end(),
                               [listener](const auto& c) { return c->listener == listener; });
        if (it == mContexts.end())
            return eErrorCodeNotExist;
        if ((*it)->thread.get_id() == std::this_thread::get_id()) {
            Logger::SharedInstance()->error("DataDistributor %p: UNREG FROM THE LISTENER'S OWN THREAD REFUSED.",
                                            static_cast<void*>(this));
            return eErrorCodeBusy;
        }
        context = std::move(*it);
        // Once the context is out of the list no later push can reach this listener, and a push
        // under way has finished, since push holds the same mutex throughout.
        mContexts.erase(it);
    }
    retire(*context);
    return eErrorCodeSuccess;
}

DataDistributor::_Data* DataDistributor::acquire(int size, int ms)
{
    std::unique_lock<std::mutex> lock(mFreeMutex);
    // maxDataSize limits the requested size, not the allocation, which roundUp may make larger.
    if (size < 1 || size > mConfig.maxDataSize || !mLive)
        return nullptr;
    if (mFree.empty()) {
        if (ms == 0)
            return nullptr;
        const auto ready = [this] { return !mLive || !mFree.empty(); };
        if (ms > 0)
            mBufferReturned.wait_for(lock, std::chrono::milliseconds(ms), ready);
        else
            mBufferReturned.wait(lock, ready);
        // Tested again because the wait also ends on a time-out or on release.
        if (!mLive || mFree.empty())
            return nullptr;
    }
    // The most recently returned buffer that is large enough: in the steady state the
    // same few buffers circulate and the rest never get memory.
    auto fit = std::find_if(mFree.rbegin(), mFree.rend(), [size](const _Data* d) { return d->mCapacity >= size; });
    const bool fits = fit != mFree.rend();
    _Data* d = fits ? *fit : mFree.back();
    // erase needs a forward iterator, and base() of a reverse iterator points one element past it.
    // In a free list A, B, C with B chosen, fit.base() is C, while std::next(fit).base() is B.
    mFree.erase(fits ? std::next(fit).base() : std::prev(mFree.end()));
    d->mFree = false;
    // Computed while the lock is held, because init may rewrite mConfig once it is released. From
    // the unlock on, the buffer is out of the free list and belongs to this call.
    const int allocation = roundUp(size);
    lock.unlock();

    d->mRefCount = 0;
    if (fits)
        return d;
    // Too small: replace its memory (the old contents are not kept). Freed first, so
    // the pool never holds both at once.
    mAllocatedBytes -= d->mCapacity;
    d->mBytes.reset();
    d->mCapacity = 0;
    d->mBytes.reset(new (std::nothrow) unsigned char[static_cast<size_t>(allocation)]);
    if (!d->mBytes) {
        Logger::SharedInstance()->error("DataDistributor %p: NO MEMORY FOR A BUFFER OF %d BYTES.",
                                        static_cast<void*>(this), allocation);
        // The buffer goes back with capacity 0 and no references, so the pool keeps its full count
        // and a later acquire can try to allocate again.
        recycle(d);
        return nullptr;
    }
    d->mCapacity = allocation;
    mAllocatedBytes += allocation;
    return d;
}

int DataDistributor::push(_Data* data)
{
    if (!owns(data)) {
        Logger::SharedInstance()->error("DataDistributor %p: PUSH OF A FOREIGN BUFFER %p REFUSED.",
                                        static_cast<void*>(this), static_cast<void*>(data));
        return eErrorCodeInvalid;
    }
    int discards = 0;
    {
        // Held for the whole loop: the contexts cannot go away, and pushes from several producers
        // reach every queue in the same order.
        std::lock_guard<std::mutex> list(mContextsMutex);
        // Every listener holds a reference until its thread (or this loop, for a full
        // queue) is done with the buffer.
        data->mRefCount = static_cast<int>(mContexts.size());
        // The count covers the whole list before the first queue sees the buffer. Raised one
        // listener at a time, it could reach 0 while later listeners were still to be served.
        for (const auto& c : mContexts) {
            std::unique_lock<std::mutex> queue(c->mutex);
            if (c->full()) {
                // The queue is unlocked before the listener is called, so its delivery thread can
                // keep emptying it meanwhile.
                queue.unlock();
                c->listener->onDataDistributorDataDiscarded(this, data);
                ++discards;
                continue;
            }
            c->pushBack(data);
            const int length = c->count;
            queue.unlock();
            // An equality test, so the warning comes when the queue grows to the level and not for
            // each push beyond it: with level 16, going from 15 to 16 warns and 16 to 17 does not.
            if (length == mConfig.highWaterLevel)
                c->listener->onDataDistributorHighWaterLevelWarning(this, mConfig.highWaterLevel);
            c->wake.notify_one();
        }
        if (mContexts.empty())
            discards = 1;  // nobody to hand it to: straight back to the pool
    }
    // Done after the list mutex is dropped, as recycle takes mFreeMutex, which is not nested here.
    // With three listeners and one full queue, the count goes from 3 to 2 and the other two still
    // hold the buffer.
    for (int i = 0; i < discards; ++i)
        recycle(data);
    return eErrorCodeSuccess;
}

void DataDistributor::discardAllData()
{
    std::lock_guard<std::mutex> list(mContextsMutex);
    for (const auto& c : mContexts) {
        {
            std::lock_guard<std::mutex> queue(c->mutex);
            // Marks how many buffers are queued at this moment; the delivery thread does the
            // discarding. A buffer it is already delivering has left the queue and is not
            // affected.
            c->discard = c->count;
        }
        c->wake.notify_one();
    }
}

void DataDistributor::recycle(_Data* data)
{
    if (!owns(data)) {
        Logger::SharedInstance()->error("DataDistributor %p: RECYCLE OF A FOREIGN BUFFER %p REFUSED.",
                                        static_cast<void*>(this), static_cast<void*>(data));
        return;
    }
    // Counts down without passing 0: a buffer acquired but never pushed has count 0, skips the
    // loop and goes straight to the pool. With three listeners, the calls taking 3 to 2 and 2 to 1
    // return early, and the one taking 1 to 0 goes on. A failed exchange reloads refs.
    for (int refs = data->mRefCount.load(); refs > 0;) {
        if (data->mRefCount.compare_exchange_weak(refs, refs - 1)) {
            if (refs > 1)
                return;  // other listeners still hold it
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mFreeMutex);
        if (data->mFree) {
            Logger::SharedInstance()->error("DataDistributor %p: BUFFER %d RETURNED TWICE.", static_cast<void*>(this),
                                            data->mIndex);
            return;
        }
        data->mFree = true;
        if (!mLive) {
            // Came back after release: its memory goes now.
            mAllocatedBytes -= data->mCapacity;
            data->mBytes.reset();
            data->mCapacity = 0;
        }
        mFree.push_back(data);
    }
    // One returned buffer can serve one waiting acquire, so a single waiter is woken.
    mBufferReturned.notify_one();
}

int DataDistributor::freeBufferCount()
{
    std::lock_guard<std::mutex> lock(mFreeMutex);
    return static_cast<int>(mFree.size());
}

void DataDistributor::dataTask(_Context* context)
{
    _Context& c = *context;
    Listener* const listener = c.listener;
    std::unique_lock<std::mutex> queue(c.mutex);
    for (;;) {
        // The condition is tested before sleeping, so a buffer queued while this thread was busy
        // with a listener call is not missed.
        c.wake.wait(queue, [&c] { return !c.running || c.count > 0; });
        // Tested ahead of discards and deliveries: on a stop the rest of the queue is left for
        // retire, which returns it to the pool without calling the listener.
        if (!c.running)
            return;
        if (c.discard > 0) {
            // New buffers join at the back, so the first n are the ones queued at the request. If
            // 5 were queued then and 2 came later, 5 are discarded and 2 are delivered.
            const int n = std::min(c.discard, c.count);
            c.discard = 0;
            c.taken.clear();
            c.taken.reserve(c.slots.size());
            for (int i = 0; i < n; ++i)
                c.taken.push_back(c.popFront());
            queue.unlock();
            for (_Data* d : c.taken) {
                listener->onDataDistributorDataDiscarded(this, d);
                recycle(d);
            }
            queue.lock();
            continue;
        }
        _Data* d = c.popFront();
        // Taken under the lock; by the time the listener sees it, producers may have queued more.
        const int remaining = c.count;
        queue.unlock();
        listener->onDataDistributorDataReady(this, d, remaining);
        // Reading mConfig without a lock relies on d still being out, since init refuses to run
        // until every buffer is back. The recycle therefore has to stay after this test.
        if (remaining == mConfig.lowWaterLevel)
            listener->onDataDistributorLowWaterLevelWarning(this, mConfig.lowWaterLevel);
        recycle(d);
        queue.lock();
    }
}

}  // namespace TSL
