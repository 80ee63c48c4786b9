// The memory hooks of the signal-processing library: every state or plan that a
// primitive creates (FirCreate, IirCreate, RealFftCreate) comes from here, and
// nothing else in the library allocates.
#pragma once
#include <wdm.h>

// Pool tag of the library's own allocations: the bytes I, P, P and a space in memory.
#define DSP_LIBRARY_POOL_TAG ' PPI'

// Size bytes of non-paged, no-execute pool, not zeroed. Any IRQL up to DISPATCH_LEVEL.
// Returns null when the pool is exhausted or Size is 0.
void* DspMemoryAllocate(SIZE_T Size);

// Count elements of Size bytes, not zeroed. Returns null as above, and when the
// product overflows.
void* DspMemoryAllocateArray(SIZE_T Count, SIZE_T Size);

// Resizing is not offered: always null, the block stays as it was.
void* DspMemoryResize(void* Pointer, SIZE_T Size);

// Gives back a block from DspMemoryAllocate or DspMemoryAllocateArray; null is ignored.
void DspMemoryFree(void* Pointer);
