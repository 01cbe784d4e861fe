// Replacements of the global operator new and delete that count the news.
#include "NewCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gNewCalls{0};
}  // namespace

// Out of line, so that the compiler cannot pair the inlined malloc and free with new and
// delete expressions, nor drop them.
__attribute__((noinline)) void* operator new(size_t n)
{
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace TSL::Test {

long NewCallCount()
{
    return gNewCalls.load(std::memory_order_relaxed);
}

}  // namespace TSL::Test
