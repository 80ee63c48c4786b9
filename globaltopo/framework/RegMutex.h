// CRegMutex: the per-object lock that stream engines, the USB device object and
// vendor objects embed by value. A kernel mutex, so the holder may take it again
// and may wait on other objects while holding it.
#pragma once
#include <wdm.h>

class CRegMutex {
public:
    // Initialises the kernel mutex (level 0), unowned.
    CRegMutex();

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
