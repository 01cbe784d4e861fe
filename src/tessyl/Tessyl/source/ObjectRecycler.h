// A queue with one thread of its own that deletes the objects handed to it, oldest first.
#pragma once

#include "ConditionVariable.h"
#include "TSLCommon.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace TSL {

// An object that reports through callbacks on its own thread (a client) cannot be deleted
// from such a callback: its destructor would join the thread it runs on. The owner hands
// it to a recycler instead, which deletes it later on the recycler's thread.
//
// Ownership: the recycler owns every object in its queue; nothing may use an object after
// recycle(), and an object must not be recycled twice.
//
// Threads: start() and stop() belong to the owner's thread (initialisation and shutdown);
// recycle() may be called from any thread, the objects' own threads included. mMutex
// guards mQueue and is held only to append or take an entry, never while an object is
// deleted. mSignal counts: every recycle() gives the task exactly one pass, so objects are
// deleted one by one in the order they arrived; stop() deletes whatever is left itself.
template <class T>
class ObjectRecycler {
public:
    ObjectRecycler() = default;
    // As stop().
    virtual ~ObjectRecycler() { stop(); }

    ObjectRecycler(const ObjectRecycler&) = delete;
    ObjectRecycler& operator=(const ObjectRecycler&) = delete;

    // 0; -994 when the thread exists; -993 when it cannot be started.
    int start() {
        if (mThread.joinable()) {
            return eErrorCodeBusy;
        }
        mRunning = true;
        try {
            mThread = std::thread(&ObjectRecycler::recyclerTask, this);
        } catch (const std::system_error&) {
            stop();
            return eErrorCodeNoMem;
        }
        return eErrorCodeSuccess;
    }

    // Queues object for deletion; a null object is ignored.
    void recycle(T* object) {
        if (object == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(object);
        }
        mSignal.signal();
    }

    // Ends the thread after the deletion in progress, then deletes every queued object,
    // front to back, on the caller's thread. Called on the recycler's own thread (from a
    // destructor it runs) it only ends the task; the owner's later stop() joins.
    void stop() {
        mRunning = false;
        mSignal.signal();
        if (mThread.joinable()) {
            if (mThread.get_id() == std::this_thread::get_id()) {
                return;
            }
            mThread.join();
        }
        while (T* object = takeFront()) {
            delete object;
        }
    }

private:
    T* takeFront() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mQueue.empty()) {
            return nullptr;
        }
        T* object = mQueue.front();
        mQueue.pop_front();
        return object;
    }

    void recyclerTask() {
        while (mRunning) {
            mSignal.wait();
            // One object per signal; the pass that stop() causes may still take one.
            delete takeFront();
        }
    }

    std::thread mThread;              // none before start() and after stop()
    std::atomic<bool> mRunning{false};
    ConditionVariable mSignal;        // one signal per recycled object, one per stop()
    std::deque<T*> mQueue;            // guarded by mMutex; oldest first
    std::mutex mMutex;
};

}  // namespace TSL
