// The process-wide allocator of local stream numbers 1 to 65,535, each recorded with an owner.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace TSL {

// Numbers are handed out in rising order from where the last search stopped, wrapping
// from kMaxStreamId to kMinStreamId and skipping numbers in use, so a number given back
// is not reused before the search has come round to it again.
//
// Threads: every operation may be called from any thread; mMutex guards all fields.
// Owners are opaque pointers the provider only stores.
class StreamIDProvider {
public:
    static constexpr unsigned int kMinStreamId = 1;
    static constexpr unsigned int kMaxStreamId = 65535;
    // What acqurie answers when all numbers are taken.
    static constexpr unsigned int kInvalidStreamId = 0xFFFFFFFF;

    // The one provider of the process, created on first use and destroyed at exit.
    static StreamIDProvider* SharedInstance();

    // A provider of its own (tests, or a process that wants separate numbering).
    StreamIDProvider() = default;
    virtual ~StreamIDProvider();

    StreamIDProvider(const StreamIDProvider&) = delete;
    StreamIDProvider& operator=(const StreamIDProvider&) = delete;

    // A free number with owner recorded under it; kInvalidStreamId when none is free.
    virtual unsigned int acqurie(void* owner);
    // Gives id back; stores its owner in *owner first when owner is not null.
    // 0, or -987 when id is not in use (*owner untouched).
    virtual int recycle(unsigned int id, void** owner);
    // Stores the owner of id in *owner when owner is not null. 0, or -987 when not in use.
    virtual int query(unsigned int id, void** owner);

private:
    static unsigned int After(unsigned int id) { return id >= kMaxStreamId ? kMinStreamId : id + 1; }

    std::mutex mMutex;
    unsigned int mNext = kMinStreamId;               // the next candidate
    std::unordered_map<unsigned int, void*> mOwners;  // numbers in use
};

}  // namespace TSL
