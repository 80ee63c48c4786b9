// The library's memory hooks: non-paged, no-execute pool under one tag, so that a
// leak or an overrun in the signal processing shows up under "IPP ".
#include "DspMemory.h"

void* DspMemoryAllocate(SIZE_T Size) {
    if (Size == 0) {
        return NULL;
    }
    return ExAllocatePoolWithTag(NonPagedPoolNx, Size, DSP_LIBRARY_POOL_TAG);
}

void* DspMemoryAllocateArray(SIZE_T Count, SIZE_T Size) {
    if (Count == 0 || Size == 0 || Count > ((SIZE_T)-1) / Size) {
        return NULL;
    }
    return DspMemoryAllocate(Count * Size);
}

void* DspMemoryResize(void* Pointer, SIZE_T Size) {
    UNREFERENCED_PARAMETER(Pointer);
    UNREFERENCED_PARAMETER(Size);
    return NULL;
}

void DspMemoryFree(void* Pointer) {
    if (Pointer != NULL) {
        ExFreePoolWithTag(Pointer, DSP_LIBRARY_POOL_TAG);
    }
}
