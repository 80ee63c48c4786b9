// PcNewResourceList and the IResourceList that StartDevice receives: the
// device's translated and untranslated resources, read from the first full
// descriptor of each list (an adapter has one bus).
#include "PortClsPrivate.h"

namespace pcls {
namespace {

// Keeps private pool copies of the device's two lists, each cut down to its first full descriptor.
// Counting and lookups by type read only the translated copy, except FindUntranslatedEntry, which
// searches the untranslated one in the same way.
class CResourceList : public IResourceList, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CResourceList(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}
    ~CResourceList() override;

    // Copies both lists. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES when the
    // pool has no room.
    NTSTATUS Init(POOL_TYPE PoolType, PCM_RESOURCE_LIST Translated, PCM_RESOURCE_LIST Untranslated);

    // The count comes only from the translated list.
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return EntryCount(m_translated); }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override;
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override {
        // Index is zero-based among the entries of Type only, not among all entries; Find has a
        // worked example.
        return Find(m_translated, Type, Index);
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override {
        return Find(m_untranslated, Type, Index);
    }
    // Init sizes each copy to the entries it holds, so the list has no room to grow after that.
    STDMETHODIMP_(NTSTATUS)
    AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
             PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) override {
        UNREFERENCED_PARAMETER(Translated);
        UNREFERENCED_PARAMETER(Untranslated);
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS)
    AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) override {
        UNREFERENCED_PARAMETER(Parent);
        UNREFERENCED_PARAMETER(Type);
        UNREFERENCED_PARAMETER(Index);
        return STATUS_NOT_SUPPORTED;
    }
    // Both returned lists are this object's own pool copies, valid only while it lives, and their
    // Count is never more than 1.
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return m_translated; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return m_untranslated; }

private:
    // A null list, or one with no full descriptors, has zero entries, so Find and
    // NumberOfEntriesOfType never index into it.
    static ULONG EntryCount(PCM_RESOURCE_LIST list) {
        return list && list->Count ? list->List[0].PartialResourceList.Count : 0;
    }
    static SIZE_T ListSize(PCM_RESOURCE_LIST list);
    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type,
                                                ULONG index);
    static PCM_RESOURCE_LIST Copy(POOL_TYPE poolType, PCM_RESOURCE_LIST list);

    PCM_RESOURCE_LIST m_translated = nullptr;
    PCM_RESOURCE_LIST m_untranslated = nullptr;
};

// Also copes with a failed Init that left one copy null.
CResourceList::~CResourceList() {
    if (m_translated) {
        ExFreePoolWithTag(m_translated, kResourceTag);
    }
    if (m_untranslated) {
        ExFreePoolWithTag(m_untranslated, kResourceTag);
    }
}

STDMETHODIMP_(NTSTATUS)
CResourceList::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IResourceList)) {
        *Object = PVOID(static_cast<PRESOURCELIST>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// The bytes of a list's first full descriptor and everything before it; a list
// with no descriptors is its header alone.
SIZE_T CResourceList::ListSize(PCM_RESOURCE_LIST list) {
    if (!list->Count) {
        return FIELD_OFFSET(CM_RESOURCE_LIST, List);
    }
    ULONG entries = list->List[0].PartialResourceList.Count;
    // With 3 partial descriptors, the size is the offset of PartialDescriptors plus 3 *
    // sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR).
    return FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
           SIZE_T(entries) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
}

PCM_RESOURCE_LIST CResourceList::Copy(POOL_TYPE poolType, PCM_RESOURCE_LIST list) {
    // A null list becomes a zeroed CM_RESOURCE_LIST whose Count is 0, so it reads as having no
    // entries.
    SIZE_T size = list ? ListSize(list) : sizeof(CM_RESOURCE_LIST);
    // A list with Count 0 measures only up to List, which is smaller than the struct. Rounding up
    // keeps every copy at least a whole CM_RESOURCE_LIST.
    if (size < sizeof(CM_RESOURCE_LIST)) {
        size = sizeof(CM_RESOURCE_LIST);
    }
    auto* copy = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolZero(poolType, size, kResourceTag));
    if (copy && list) {
        // Only ListSize bytes are copied; any space beyond them stays zero from the allocation.
        memcpy(copy, list, ListSize(list));
        // Later full descriptors were not copied, so Count is lowered to 1 to match the bytes the
        // copy holds.
        if (copy->Count > 1) {
            copy->Count = 1;
        }
    }
    return copy;
}

NTSTATUS CResourceList::Init(POOL_TYPE PoolType, PCM_RESOURCE_LIST Translated,
                             PCM_RESOURCE_LIST Untranslated) {
    // Both copies are attempted even when the first fails; the destructor frees whichever one
    // exists.
    m_translated = Copy(PoolType, Translated);
    m_untranslated = Copy(PoolType, Untranslated);
    return m_translated && m_untranslated ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

STDMETHODIMP_(ULONG) CResourceList::NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) {
    ULONG count = 0;
    for (ULONG i = 0; i < EntryCount(m_translated); ++i) {
        if (m_translated->List[0].PartialResourceList.PartialDescriptors[i].Type == Type) {
            ++count;
        }
    }
    return count;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR CResourceList::Find(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type,
                                                    ULONG index) {
    for (ULONG i = 0; i < EntryCount(list); ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR entry =
            &list->List[0].PartialResourceList.PartialDescriptors[i];
        // The post-decrement counts matches down. With Index 1 over [Port, Interrupt, Port]: entry
        // 0 drops Index to 0, entry 1 does not match Port and leaves it, and entry 2 is returned.
        if (entry->Type == type && index-- == 0) {
            return entry;
        }
    }
    // Null when fewer than Index + 1 entries have that type.
    return NULL;
}

} // namespace
} // namespace pcls

// Wraps copies of a device's resource lists (either may be null: an adapter
// with no resources) in a new IResourceList with one reference. PASSIVE_LEVEL.
EXTERN_C NTSTATUS NTAPI PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown,
                                          POOL_TYPE PoolType, PCM_RESOURCE_LIST TranslatedResources,
                                          PCM_RESOURCE_LIST UntranslatedResources) {
    PAGED_CODE();
    if (!OutResourceList) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutResourceList = NULL;
    auto* list = new (NonPagedPoolNx, pcls::kResourceTag) pcls::CResourceList(OuterUnknown);
    if (!list) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The reference is taken before Init so that a failure can release it, and the destructor then
    // frees any copy already made.
    list->NonDelegatingAddRef();
    NTSTATUS status = list->Init(PoolType, TranslatedResources, UntranslatedResources);
    if (!NT_SUCCESS(status)) {
        list->NonDelegatingRelease();
        return status;
    }
    *OutResourceList = list;
    return STATUS_SUCCESS;
}
