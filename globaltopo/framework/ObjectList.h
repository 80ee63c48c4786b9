// CObjectList: the driver's one container, a doubly linked list of untyped
// element pointers. It takes no lock and holds no reference on its elements;
// the owner serialises every change and every walk with its own lock.
#pragma once
#include <wdm.h>

// Pool tag of the list nodes: the letters L, i, s and a zero byte in memory.
#define OBJECT_LIST_NODE_TAG 'siL'

typedef struct _OBJECT_LIST_NODE {
    struct _OBJECT_LIST_NODE* Next;
    struct _OBJECT_LIST_NODE* Previous;
    PVOID Data;
} OBJECT_LIST_NODE, *POBJECT_LIST_NODE;

class CObjectList {
public:
    // A position is a node; it stays valid until that node is removed.
    typedef POBJECT_LIST_NODE POSITION;

    CObjectList();

    // The owner allocates the list from the pool under its own tag and frees it after
    // emptying it: the list has no destructor work and never frees its elements.
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void* Pointer);
    static void operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag);

    CObjectList(const CObjectList&) = delete;
    CObjectList& operator=(const CObjectList&) = delete;

    POSITION AddHead(PVOID Element);
    POSITION AddTail(PVOID Element);
    POSITION InsertBefore(POSITION Position, PVOID Element);
    void RemoveAt(POSITION Position);
    BOOLEAN RemoveHead(PVOID* Element);

    BOOLEAN GetAt(LONG Index, PVOID* Element);
    BOOLEAN GetNext(POSITION* Position, PVOID* Element);
    POSITION GetHeadPosition();
    BOOLEAN GetHead(PVOID* Element);
    BOOLEAN GetTail(PVOID* Element);
    LONG GetCount();
    BOOLEAN IsEmpty();

private:
    static POBJECT_LIST_NODE NewNode(PVOID Element);

    POBJECT_LIST_NODE m_pHead;
    POBJECT_LIST_NODE m_pTail;
    // Changed only with interlocked operations, so that GetCount and IsEmpty may be
    // read without the owner's lock.
    volatile LONG m_lCount;
};
typedef CObjectList* PCOBJECTLIST;
