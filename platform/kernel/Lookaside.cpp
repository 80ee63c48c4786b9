// Lookaside lists. Entries are not cached: every allocation goes to the pool, so
// the pool tracker sees each entry that was never given back.
#include <wdm.h>

namespace {

// Fills in the header fields that the shared allocate and free paths read. ListHead stays empty
// because no entry is ever cached.
void Initialize(PGENERAL_LOOKASIDE list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                POOL_TYPE type, SIZE_T size, ULONG tag, USHORT depth) {
    memset(list, 0, sizeof(*list));
    InitializeSListHead(&list->ListHead);
    // A Depth of 0 becomes 4. Depth and MaximumDepth are only recorded; nothing here limits by
    // them.
    list->Depth = depth ? depth : 4;
    list->MaximumDepth = 256;
    list->Type = type;
    list->Tag = tag;
    list->Size = static_cast<ULONG>(size);
    list->Allocate = allocate;
    list->Free = free;
    InitializeListHead(&list->ListEntry);
}

// Every allocation counts as a miss, so TotalAllocates and AllocateMisses move together. The
// driver's own routine is used when it gave one; otherwise the pool is called with the list's
// type, size and tag.
PVOID Allocate(PGENERAL_LOOKASIDE list) {
    ++list->TotalAllocates;
    ++list->AllocateMisses;
    return list->Allocate ? list->Allocate(list->Type, list->Size, list->Tag)
                          : ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
}

// Every free is counted as a miss too. The entry goes to the driver's routine, or back to the pool
// under the list's tag.
void Free(PGENERAL_LOOKASIDE list, PVOID entry) {
    ++list->TotalFrees;
    ++list->FreeMisses;
    if (list->Free) {
        list->Free(entry);
    } else {
        ExFreePoolWithTag(entry, list->Tag);
    }
}

} // namespace

EXTERN_C void NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                                    PALLOCATE_FUNCTION Allocate,
                                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size,
                                                    ULONG Tag, USHORT Depth) {
    UNREFERENCED_PARAMETER(Flags);
    // Nonpaged lists always allocate NonPagedPoolNx, and Flags plays no part.
    Initialize(&Lookaside->L, Allocate, Free, NonPagedPoolNx, Size, Tag, Depth);
}

// No entries are held, so there is nothing to release; entries never freed stay outstanding in the
// pool.
EXTERN_C void NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    UNREFERENCED_PARAMETER(Lookaside);
}

EXTERN_C PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return Allocate(&Lookaside->L);
}

EXTERN_C void NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    Free(&Lookaside->L, Entry);
}

EXTERN_C void NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
                                                   PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                                   ULONG Flags, SIZE_T Size, ULONG Tag,
                                                   USHORT Depth) {
    UNREFERENCED_PARAMETER(Flags);
    // Paged lists are checked by PAGED_CODE here and on every allocate and free, so they may be
    // used only at APC_LEVEL or below.
    PAGED_CODE();
    Initialize(&Lookaside->L, Allocate, Free, PagedPool, Size, Tag, Depth);
}

EXTERN_C void NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    UNREFERENCED_PARAMETER(Lookaside);
}

EXTERN_C PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    PAGED_CODE();
    return Allocate(&Lookaside->L);
}

EXTERN_C void NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    PAGED_CODE();
    Free(&Lookaside->L, Entry);
}
