// Lets a test make allocations on its own thread fail, as a system out of memory does: the
// replaced global operator new throws std::bad_alloc for allocations of at least minBytes once
// succeedFirst of them have gone through. Other threads are never affected.
#pragma once
#include <cstddef>

void ArmAllocationFailure(std::size_t minBytes, int succeedFirst);
// Returns how many allocations of at least minBytes were asked for while armed.
int DisarmAllocationFailure();
