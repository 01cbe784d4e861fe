// Fuzzes the device registry's TXT parser with peer bytes: no read past the block, never more pairs than whole entries, only non-empty keys within an entry's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "DeviceManager.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

class TxtParser final : public TSL::DeviceManager {
public:
    int parse(const char* txt, int len, TSL::_TSLDevice* record) { return parseTxt(txt, len, record); }
};

// Entries that lie whole within the block, up to the first zero length.
size_t WholeEntries(const uint8_t* data, size_t size)
{
    size_t n = 0;
    for (size_t at = 0; at < size;) {
        const size_t entry = data[at];
        if (entry == 0 || at + 1 + entry > size)
            break;
        ++n;
        at += 1 + entry;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TxtParser* parser = new TxtParser();  // never opened: parseTxt needs no thread
    // An exact copy, so that a read past the block is a read past the allocation.
    std::unique_ptr<char[]> block(new char[size == 0 ? 1 : size]);
    if (size != 0)
        memcpy(block.get(), data, size);
    TSL::_TSLDevice record;
    const int rc = parser->parse(block.get(), int(size), &record);
    Check(size == 0 ? rc == -998 : (rc == 0 || rc == -998));
    Check(record.attributes.size() <= WholeEntries(data, size));
    for (const auto& [key, value] : record.attributes) {
        Check(!key.empty() && key.size() <= 255 && value.size() <= 254);
        Check(key.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
    }
    return 0;
}
