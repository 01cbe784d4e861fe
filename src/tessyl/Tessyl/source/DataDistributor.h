// Fan-out of pooled media buffers from one producer to listeners, each with its own bounded queue and delivery thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace TSL {

// The producer takes a buffer (acquire), fills it and hands it on (push); every registered
// listener gets the same buffer, without a copy, on its own delivery thread, and the buffer
// returns to the pool when the last listener is done with it. A listener that falls behind
// loses buffers (for it alone) instead of slowing the producer. The pool is fixed at init
// and buffers are reused, so pushing allocates nothing once buffers have grown to the
// sizes in use.
//
// Buffer memory: a buffer gets memory when first acquired and is enlarged only when no
// free buffer is large enough. The most recently returned buffer is handed out first, so
// only as many buffers as are in flight at once ever get memory; the others stay empty.
//
// Threads:
// - Producers call acquire, push and recycle. onDataDistributorHighWaterLevelWarning and
//   the full-queue onDataDistributorDataDiscarded run on the producer's thread with the
//   listener-list mutex held: they must not call reg, unreg, push, discardAllData,
//   dumpDataQueue or release of the same distributor.
// - Each listener's delivery thread calls onDataDistributorDataReady,
//   onDataDistributorLowWaterLevelWarning and the requested onDataDistributorDataDiscarded
//   with no lock of the distributor held, one buffer at a time, in push order. They must
//   not call unreg or release (the distributor refuses: it would join the calling thread).
// - init, reg, unreg, discardAllData, release and the dumps may be called from any thread.
// Lock order: mContextsMutex before a context's queue mutex. mFreeMutex is taken alone,
// except by init, which holds it together with mContextsMutex (std::scoped_lock).
class DataDistributor {
public:
    static constexpr int kDefaultListeners = 16;
    static constexpr int kDefaultQueueCapacity = 20;
    static constexpr int kDefaultLowWaterLevel = 4;
    static constexpr int kDefaultHighWaterLevel = 16;
    static constexpr int kDefaultBufferCount = kDefaultListeners * kDefaultQueueCapacity;  // 320
    static constexpr int kDefaultInitialBufferSize = 1024;
    static constexpr int kDefaultMaxDataSize = 2 * 1024 * 1024;
    static constexpr int kDefaultRoundingClass = 3;  // 8 KiB units
    // Allocation units: kRoundingBase << class for classes 0 to kMaxRoundingClass,
    // kFallbackRoundingUnit for any other class.
    static constexpr int kRoundingBase = 1024;
    static constexpr int kMaxRoundingClass = 8;
    static constexpr int kFallbackRoundingUnit = 128 * 1024;

    struct _Config {
        int maxListeners = kDefaultListeners;          // the pool is sized for; not a limit on reg
        int queueCapacity = kDefaultQueueCapacity;      // buffers waiting per listener
        int lowWaterLevel = kDefaultLowWaterLevel;      // a delivery leaving this many queued warns
        int highWaterLevel = kDefaultHighWaterLevel;    // a push making a queue this long warns
        int bufferCount = kDefaultBufferCount;          // set by init to maxListeners * queueCapacity
        int initialBufferSize = kDefaultInitialBufferSize;
        int maxDataSize = kDefaultMaxDataSize;          // bytes; larger requests are refused
        int roundingClass = kDefaultRoundingClass;
    };

    // One pooled buffer. The producer writes data()[0, size) between acquire and push (or
    // recycle); a listener reads it only during onDataDistributorDataReady. The memory
    // belongs to the distributor and may be replaced when the buffer is acquired again.
    struct _Data final {
        unsigned char* data() const { return mBytes.get(); }
        int capacity() const { return mCapacity; }
        int index() const { return mIndex; }
        int refCount() const { return mRefCount.load(); }

        int size = 0;  // bytes filled; kept from the previous use until the producer sets it

    private:
        friend class DataDistributor;
        _Data() = default;

        int mIndex = 0;                   // position in creation order
        std::atomic<int> mRefCount{0};    // listeners that still have to handle it
        bool mFree = false;               // in the free list; guarded by mFreeMutex
        int mCapacity = 0;                // changed only while out of the free list
        std::unique_ptr<unsigned char[]> mBytes;
    };

    // Implemented by a consumer; never owned by the distributor. It must stay alive until
    // unreg or release has returned.
    class Listener {
    public:
        virtual ~Listener() = default;
        // One buffer; remaining is how many are still queued for this listener. The buffer
        // goes back to the pool when this returns.
        virtual void onDataDistributorDataReady(DataDistributor* distributor, _Data* data, int remaining) = 0;
        // This buffer will not be delivered to this listener.
        virtual void onDataDistributorDataDiscarded(DataDistributor*, _Data*) {}
        virtual void onDataDistributorLowWaterLevelWarning(DataDistributor*, int) {}
        virtual void onDataDistributorHighWaterLevelWarning(DataDistributor*, int) {}
        // Part of the interface for consumers that share it; the distributor never calls it.
        virtual void onDataDistributorError(DataDistributor*, int) {}
    };

    DataDistributor();
    virtual ~DataDistributor();

    DataDistributor(const DataDistributor&) = delete;
    DataDistributor& operator=(const DataDistributor&) = delete;

    // Log the free list / every listener's queue at level 7.
    virtual void dumpFreeDataQueue();
    virtual void dumpDataQueue();

    // Copies config and creates maxListeners * queueCapacity empty buffers. -998 when
    // config is null or maxListeners, queueCapacity, initialBufferSize or maxDataSize is
    // not above 0; -994 while a pool is live (init again only after release) or while a
    // buffer of the previous pool is still out with a producer; -993 when memory runs out.
    virtual int init(_Config* config);
    // Stops every delivery thread (dropping what is queued without telling the listeners),
    // unregisters every listener, wakes a waiting acquire and frees the free buffers'
    // memory; buffers still out are freed as they come back. -994 when called from a
    // delivery thread.
    virtual int release();
    // Starts a queue and delivery thread for listener. -998 for null, -987 when it is
    // registered already, -978 when no thread can be started.
    virtual int reg(Listener* listener);
    // Stops and joins the listener's thread and drops what is queued for it without
    // calling it. -987 when it is not registered (nothing changes), -994 when called from
    // its own delivery thread.
    virtual int unreg(Listener* listener);
    // A buffer of at least size bytes with no references, or null: for a size outside 1 to
    // maxDataSize, before init, after release, or when none is free within ms (0: no wait,
    // negative: no limit).
    virtual _Data* acquire(int size, int ms);
    // Hands a filled buffer to every listener; the producer must not touch it afterwards.
    // -998 for null or a buffer of another pool.
    virtual int push(_Data* data);
    // Asks every listener's thread to discard what is queued for it now; buffers pushed
    // later are delivered.
    virtual void discardAllData();
    // Drops one reference; the buffer returns to the pool when none is left. For a buffer
    // that a producer acquired and decides not to push.
    virtual void recycle(_Data* data);

    // Bytes of buffer memory the pool holds now, wherever the buffers are.
    int64_t allocatedBytes() const { return mAllocatedBytes.load(); }
    int freeBufferCount();

protected:
    struct _Context;
    // Body of each delivery thread.
    virtual void dataTask(_Context* context);

private:
    bool owns(const _Data* data) const;
    int roundUp(int size) const;
    bool onDeliveryThread() const;
    // Stops the context's thread and drops its queued buffers; the context is out of the list.
    void retire(_Context& context);

    _Config mConfig;  // written by init before any buffer circulates
    std::mutex mFreeMutex;
    std::condition_variable mBufferReturned;  // a buffer came back, or the pool went away
    // Guarded by mFreeMutex: most recently returned at the back.
    std::vector<_Data*> mFree;
    // Every buffer, in index order, as one array so that push can tell its own buffers
    // from others by address alone. Replaced only by init, when no buffer is out.
    std::unique_ptr<_Data[]> mPool;
    int mPoolSize = 0;
    bool mLive = false;                         // between init and release
    std::atomic<int64_t> mAllocatedBytes{0};

    std::mutex mContextsMutex;
    std::vector<std::unique_ptr<_Context>> mContexts;  // registration order; guarded by mContextsMutex
};

}  // namespace TSL
