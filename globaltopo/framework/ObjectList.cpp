// CObjectList: nodes come from NonPagedPoolNx, so every operation may run at
// DISPATCH_LEVEL under the owner's spin lock. None blocks.
#include "ObjectList.h"

CObjectList::CObjectList() : m_pHead(NULL), m_pTail(NULL), m_lCount(0) {}

// Allocates the list object for its owner, zeroed, under the owner's tag.
// Any IRQL that the pool type allows. Returns null when the pool is exhausted.
void* CObjectList::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    PVOID pMemory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (pMemory != NULL) {
        RtlZeroMemory(pMemory, Size);
    }
    return pMemory;
}

void CObjectList::operator delete(void* Pointer) {
    if (Pointer != NULL) {
        ExFreePool(Pointer);
    }
}

void CObjectList::operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag) {
    UNREFERENCED_PARAMETER(PoolType);
    if (Pointer != NULL) {
        ExFreePoolWithTag(Pointer, Tag);
    }
}

// One node per element; its links are set by the caller. Returns null on failure.
POBJECT_LIST_NODE CObjectList::NewNode(PVOID Element) {
    POBJECT_LIST_NODE pNode = static_cast<POBJECT_LIST_NODE>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(OBJECT_LIST_NODE), OBJECT_LIST_NODE_TAG));
    if (pNode != NULL) {
        pNode->Next = NULL;
        pNode->Previous = NULL;
        pNode->Data = Element;
    }
    return pNode;
}

// Places a new node first. Any IRQL up to DISPATCH_LEVEL, under the owner's lock.
// Returns the node, or null with the list unchanged when the node cannot be allocated.
CObjectList::POSITION CObjectList::AddHead(PVOID Element) {
    POBJECT_LIST_NODE pNode = NewNode(Element);
    if (pNode == NULL) {
        return NULL;
    }
    pNode->Next = m_pHead;
    if (m_pHead != NULL) {
        m_pHead->Previous = pNode;
    } else {
        m_pTail = pNode;
    }
    m_pHead = pNode;
    InterlockedIncrement(&m_lCount);
    return pNode;
}

// Places a new node last. Any IRQL up to DISPATCH_LEVEL, under the owner's lock.
// Returns the node, or null with the list unchanged when the node cannot be allocated.
CObjectList::POSITION CObjectList::AddTail(PVOID Element) {
    POBJECT_LIST_NODE pNode = NewNode(Element);
    if (pNode == NULL) {
        return NULL;
    }
    pNode->Previous = m_pTail;
    if (m_pTail != NULL) {
        m_pTail->Next = pNode;
    } else {
        m_pHead = pNode;
    }
    m_pTail = pNode;
    InterlockedIncrement(&m_lCount);
    return pNode;
}

// Places a new node before Position; a null position or the first node adds at the
// head. Any IRQL up to DISPATCH_LEVEL. Returns null, list unchanged, on failure.
CObjectList::POSITION CObjectList::InsertBefore(POSITION Position, PVOID Element) {
    if (Position == NULL || Position == m_pHead) {
        return AddHead(Element);
    }
    POBJECT_LIST_NODE pNode = NewNode(Element);
    if (pNode == NULL) {
        return NULL;
    }
    pNode->Previous = Position->Previous;
    pNode->Next = Position;
    // Not the head, so a previous node exists.
    Position->Previous->Next = pNode;
    Position->Previous = pNode;
    InterlockedIncrement(&m_lCount);
    return pNode;
}

// Unlinks and frees the node at Position; a null position is ignored.
// Any IRQL up to DISPATCH_LEVEL, under the owner's lock.
void CObjectList::RemoveAt(POSITION Position) {
    if (Position == NULL) {
        return;
    }
    POBJECT_LIST_NODE pPrevious = Position->Previous;
    POBJECT_LIST_NODE pNext = Position->Next;
    if (pPrevious != NULL) {
        pPrevious->Next = pNext;
    } else {
        m_pHead = pNext;
    }
    if (pNext != NULL) {
        pNext->Previous = pPrevious;
    } else {
        m_pTail = pPrevious;
    }
    ExFreePoolWithTag(Position, OBJECT_LIST_NODE_TAG);
    InterlockedDecrement(&m_lCount);
}

// Takes the first element out. Any IRQL up to DISPATCH_LEVEL.
// FALSE when Element is null or the list is empty.
BOOLEAN CObjectList::RemoveHead(PVOID* Element) {
    if (Element == NULL || m_pHead == NULL) {
        return FALSE;
    }
    POBJECT_LIST_NODE pNode = m_pHead;
    *Element = pNode->Data;
    m_pHead = pNode->Next;
    if (m_pHead != NULL) {
        m_pHead->Previous = NULL;
    } else {
        m_pTail = NULL;
    }
    ExFreePoolWithTag(pNode, OBJECT_LIST_NODE_TAG);
    InterlockedDecrement(&m_lCount);
    return TRUE;
}

// Stores the element Index nodes from the head; a negative index answers the first
// element. Any IRQL up to DISPATCH_LEVEL. FALSE when Index is not below the count.
BOOLEAN CObjectList::GetAt(LONG Index, PVOID* Element) {
    if (Element == NULL || m_pHead == NULL || Index >= GetCount()) {
        return FALSE;
    }
    POBJECT_LIST_NODE pNode = m_pHead;
    for (LONG i = 0; i < Index; i++) {
        pNode = pNode->Next;
        // Links and count agree under the owner's lock; this only keeps a caller that
        // forgot the lock from walking off the end.
        if (pNode == NULL) {
            return FALSE;
        }
    }
    *Element = pNode->Data;
    return TRUE;
}

// Stores the element at *Position and moves *Position to the following node (null
// after the last). Any IRQL up to DISPATCH_LEVEL. FALSE when the position is null.
BOOLEAN CObjectList::GetNext(POSITION* Position, PVOID* Element) {
    if (Position == NULL || *Position == NULL || Element == NULL) {
        return FALSE;
    }
    *Element = (*Position)->Data;
    *Position = (*Position)->Next;
    return TRUE;
}

CObjectList::POSITION CObjectList::GetHeadPosition() {
    return m_pHead;
}

// Stores the first element (null when empty). FALSE when Element is null or the list empty.
BOOLEAN CObjectList::GetHead(PVOID* Element) {
    if (Element == NULL) {
        return FALSE;
    }
    if (m_pHead == NULL) {
        *Element = NULL;
        return FALSE;
    }
    *Element = m_pHead->Data;
    return TRUE;
}

// Stores the last element (null when empty). FALSE when Element is null or the list empty.
BOOLEAN CObjectList::GetTail(PVOID* Element) {
    if (Element == NULL) {
        return FALSE;
    }
    if (m_pTail == NULL) {
        *Element = NULL;
        return FALSE;
    }
    *Element = m_pTail->Data;
    return TRUE;
}

LONG CObjectList::GetCount() {
    return ReadAcquire(&m_lCount);
}

BOOLEAN CObjectList::IsEmpty() {
    return GetCount() == 0 ? TRUE : FALSE;
}
