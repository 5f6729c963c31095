/*
 * Replaces global operator new and new[] with a malloc-based allocator that can be made to throw
 * std::bad_alloc on the calling thread only; arming and disarming replace a thread-local Fault
 * record that Allocate checks first.
 */
#include "tests/support/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

struct Fault {
    bool armed = false;
    std::size_t minBytes = 0;
    int succeedFirst = 0;
    int seen = 0;
};

thread_local Fault fault;

void* Allocate(std::size_t size)
{
    // Only armed allocations of at least minBytes are counted, and the post-increment lets
    // succeedFirst of them through: with succeedFirst 2, the third one throws.
    if (fault.armed && size >= fault.minBytes && fault.seen++ >= fault.succeedFirst) throw std::bad_alloc();
    // A zero-byte request asks malloc for one byte, so a null result can only mean malloc failed.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

void ArmAllocationFailure(std::size_t minBytes, int succeedFirst)
{
    fault = Fault{true, minBytes, succeedFirst, 0};
}

int DisarmAllocationFailure()
{
    const int seen = fault.seen;
    fault = Fault{};
    return seen;
}

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
