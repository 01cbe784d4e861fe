// Fuzzes the media channel's image record reader with peer payloads, and checks that what it accepts writes back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MediaChannel.h"

using TSL::MediaChannel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // An exact-size copy, so that a read past the record is a read past the allocation.
    std::vector<char> payload(data, data + size);
    const int len = static_cast<int>(size);
    MediaChannel::_ImageRecord record;
    if (len == 0 || MediaChannel::ReadImageRecord(payload.data(), len, &record) != 0)
        return 0;
    const char* end = payload.data() + len;
    if (record.kind > 1 || record.image < payload.data() || record.image + record.length > end)
        __builtin_trap();
    // The record and its image are a prefix of the payload; the writer gives it back.
    std::vector<char> written(MediaChannel::kRecordHeaderSize + record.length);
    const int writtenSize = MediaChannel::WriteImageRecord(&record, written.data(), static_cast<int>(written.size()));
    if (writtenSize != static_cast<int>(written.size()) ||
        std::memcmp(written.data(), payload.data(), written.size()) != 0)
        __builtin_trap();
    return 0;
}
