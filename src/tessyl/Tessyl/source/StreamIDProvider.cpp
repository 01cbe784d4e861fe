// The process-wide allocator of local stream numbers.
#include "StreamIDProvider.h"

#include "TSLCommon.h"

namespace TSL {

// Hands out stream numbers under one mutex: acqurie searches upward from mNext for a number
// missing from mOwners and records it there, and recycle removes it again. The map is thus both
// the record of owners and the set of numbers in use. The static in SharedInstance is constructed
// once, even when several threads ask first.
StreamIDProvider* StreamIDProvider::SharedInstance() {
    static StreamIDProvider instance;
    return &instance;
}

StreamIDProvider::~StreamIDProvider() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOwners.clear();
}

unsigned int StreamIDProvider::acqurie(void* owner) {
    std::lock_guard<std::mutex> lock(mMutex);
    const unsigned int first = mNext;  // always 1 to 65,535
    unsigned int id = first;
    while (mOwners.count(id) != 0) {
        id = After(id);
        if (id == first) {
            return kInvalidStreamId;  // every number taken: nothing changes
        }
    }
    // The next search begins after the number just given: 7 leads to 8, and 65,535 wraps to 1.
    mNext = After(id);
    mOwners.emplace(id, owner);
    return id;
}

int StreamIDProvider::recycle(unsigned int id, void** owner) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mOwners.find(id);
    if (it == mOwners.end()) {
        return eErrorCodeNotExist;
    }
    if (owner != nullptr) {
        *owner = it->second;
    }
    mOwners.erase(it);
    return eErrorCodeSuccess;
}

int StreamIDProvider::query(unsigned int id, void** owner) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mOwners.find(id);
    if (it == mOwners.end()) {
        return eErrorCodeNotExist;
    }
    if (owner != nullptr) {
        *owner = it->second;
    }
    return eErrorCodeSuccess;
}

}  // namespace TSL
