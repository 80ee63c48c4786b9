// Pool placement for the signal-processing classes: each is a plain class that its
// owner creates with `new (PoolType, Tag)` and deletes normally. The memory comes
// back zeroed, as the owners rely on a zeroed object before its Init.
#pragma once
#include <wdm.h>

class CDspPoolObject {
public:
    // Zeroed pool memory, or null (the constructor then does not run). PASSIVE_LEVEL
    // for paged pool types, up to DISPATCH_LEVEL for non-paged ones.
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
        PVOID pMemory = ExAllocatePoolWithTag(PoolType, Size, Tag);
        if (pMemory != NULL) {
            RtlZeroMemory(pMemory, Size);
        }
        return pMemory;
    }

    static void operator delete(void* Pointer) {
        if (Pointer != NULL) {
            ExFreePool(Pointer);
        }
    }

    // Only reached when a constructor fails, which ours never do; kept for symmetry.
    static void operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag) {
        UNREFERENCED_PARAMETER(PoolType);
        if (Pointer != NULL) {
            ExFreePoolWithTag(Pointer, Tag);
        }
    }
};
