/*
 * Replaces the global allocation operators with malloc and free, plus a size threshold at which
 * requests throw std::bad_alloc. A guard object sets the threshold while it lives, and its
 * destructor sets it to zero, which means no limit.
 */
#include "alloc_failure.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Replacing operator new is process-wide by nature, so the switch is too.
std::atomic<std::size_t> failure_threshold{0};
}  // namespace

large_allocations_fail::large_allocations_fail(std::size_t threshold)
{
    failure_threshold = threshold;
}

large_allocations_fail::~large_allocations_fail()
{
    failure_threshold = 0;
}

void* operator new(std::size_t size)
{
    std::size_t threshold = failure_threshold;
    if (threshold != 0 && size >= threshold)
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like a failed allocation.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
