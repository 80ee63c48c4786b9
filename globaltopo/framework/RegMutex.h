// CRegMutex: the per-object lock that stream engines, the USB device object and
// vendor objects embed by value. A kernel mutex, so the holder may take it again
// and may wait on other objects while holding it.
#pragma once
#include <wdm.h>

#include "LockLevel.h"

class CRegMutex {
public:
    // Initialises the kernel mutex, unowned, at level 0: in no order.
    CRegMutex();
    // The same at a level of the driver's order (LockLevel.h).
    explicit CRegMutex(LOCK_LEVEL Level);

    CRegMutex(const CRegMutex&) = delete;
    CRegMutex& operator=(const CRegMutex&) = delete;

    // The order of these six operations is the layout of the table that owners call
    // through; a new operation goes after TryUnlock, never between them.
    virtual BOOLEAN Lock();
    virtual BOOLEAN Reserved1();
    virtual BOOLEAN Unlock();
    virtual BOOLEAN Reserved2();
    virtual BOOLEAN TryLock();
    virtual BOOLEAN TryUnlock();

private:
    KMUTEX m_Mutex;
};
typedef CRegMutex* PCREGMUTEX;

static_assert(sizeof(CRegMutex) == sizeof(PVOID) + sizeof(KMUTEX),
              "CRegMutex is its table pointer followed by the kernel mutex");
