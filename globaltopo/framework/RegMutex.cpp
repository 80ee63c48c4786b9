// CRegMutex: Lock and Unlock are pageable and used at PASSIVE_LEVEL; TryLock and
// TryUnlock stay resident for callers above it.
#include "RegMutex.h"

CRegMutex::CRegMutex() : CRegMutex(LOCK_LEVEL_NONE) {}

CRegMutex::CRegMutex(LOCK_LEVEL Level) {
    KeInitializeMutex(&m_Mutex, static_cast<ULONG>(Level));
}

// Waits without a time-out until this thread owns the mutex (again, when it already
// holds it). PASSIVE_LEVEL. TRUE once owned.
BOOLEAN CRegMutex::Lock() {
    PAGED_CODE();
    NTSTATUS status = KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    return status == STATUS_SUCCESS ? TRUE : FALSE;
}

BOOLEAN CRegMutex::Reserved1() {
    return FALSE;
}

// Gives up one level of ownership. PASSIVE_LEVEL, by the owning thread. Always TRUE.
BOOLEAN CRegMutex::Unlock() {
    PAGED_CODE();
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}

BOOLEAN CRegMutex::Reserved2() {
    return FALSE;
}

// Takes the mutex only when that needs no wait. Up to DISPATCH_LEVEL.
// TRUE when this thread now owns it, FALSE at once when another thread holds it.
BOOLEAN CRegMutex::TryLock() {
    LARGE_INTEGER timeout;
    timeout.QuadPart = 0;
    NTSTATUS status = KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &timeout);
    return status == STATUS_SUCCESS ? TRUE : FALSE;
}

// Releases what TryLock took. Up to DISPATCH_LEVEL, by the owning thread. Always TRUE.
BOOLEAN CRegMutex::TryUnlock() {
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}
