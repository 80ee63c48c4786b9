// Interlocked singly linked lists. One host lock serialises them all: simple and
// correct, and the driver cannot tell.
#include <wdm.h>

#include <mutex>

namespace {

std::mutex& SListLock() {
    // Allocated once and never deleted, so the lock outlives static destructors and a push or pop
    // made during process exit still finds it.
    static auto* lock = new std::mutex;
    return *lock;
}

// Region holds the address of the first entry, and Alignment holds the entry count, under
// SListLock.
PSLIST_ENTRY First(PSLIST_HEADER head) {
    return reinterpret_cast<PSLIST_ENTRY>(head->Region);
}
void SetFirst(PSLIST_HEADER head, PSLIST_ENTRY entry) {
    head->Region = reinterpret_cast<ULONGLONG>(entry);
}

} // namespace

// An empty list has a null first entry and a depth of zero.
EXTERN_C void NTAPI InitializeSListHead(PSLIST_HEADER SListHead) {
    SListHead->Alignment = 0;
    SListHead->Region = 0;
}

// Links the entry in front and returns the former first entry, which is null when the list was
// empty.
EXTERN_C PSLIST_ENTRY NTAPI InterlockedPushEntrySList(PSLIST_HEADER ListHead,
                                                      PSLIST_ENTRY ListEntry) {
    std::lock_guard<std::mutex> guard(SListLock());
    PSLIST_ENTRY previous = First(ListHead);
    ListEntry->Next = previous;
    SetFirst(ListHead, ListEntry);
    ++ListHead->Alignment; // depth
    return previous;
}

EXTERN_C PSLIST_ENTRY NTAPI InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
    std::lock_guard<std::mutex> guard(SListLock());
    PSLIST_ENTRY entry = First(ListHead);
    // Popping an empty list returns null and leaves the depth unchanged.
    if (entry) {
        SetFirst(ListHead, entry->Next);
        --ListHead->Alignment;
    }
    return entry;
}

EXTERN_C PSLIST_ENTRY NTAPI InterlockedFlushSList(PSLIST_HEADER ListHead) {
    std::lock_guard<std::mutex> guard(SListLock());
    // Hands the whole chain to the caller, still linked through Next.
    PSLIST_ENTRY entry = First(ListHead);
    SetFirst(ListHead, nullptr);
    ListHead->Alignment = 0;
    return entry;
}

EXTERN_C USHORT NTAPI ExQueryDepthSList(PSLIST_HEADER SListHead) {
    std::lock_guard<std::mutex> guard(SListLock());
    return static_cast<USHORT>(SListHead->Alignment);
}
