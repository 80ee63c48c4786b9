// CAsioProcessWatch: which process each device's ASIO rings are mapped into, and the
// process-exit notification that takes the rings down when that process exits first.
// A file's last handle may live on in another process (inherited or duplicated), so no
// cleanup request comes before the exiting process's address space goes, and the
// platform stops the system for a process that exits with kernel-mapped pages.
#pragma once
#include <ntddk.h>

class CUsbDevice;

class CAsioProcessWatch {
public:
    // Registers the process-exit notification. PASSIVE_LEVEL, in DriverEntry. The status
    // of the registration, which the caller reports.
    static NTSTATUS Start();
    // Whether the notification is registered: without it the ASIO interface stays off,
    // since nothing would end a client whose owner exits. Any IRQL.
    static BOOLEAN Registered();
    // Removes it; returns once no notification runs. PASSIVE_LEVEL, at unload.
    static void Stop();
    // Remembers that Device's rings are mapped into Process; the device must forget it
    // before it goes. Any IRQL up to DISPATCH_LEVEL. STATUS_INSUFFICIENT_RESOURCES when
    // the table is full.
    static NTSTATUS Watch(CUsbDevice* Device, PEPROCESS Process);
    // Forgets Device's rings. Any IRQL up to DISPATCH_LEVEL.
    static void Forget(CUsbDevice* Device);

private:
    static CREATE_PROCESS_NOTIFY_ROUTINE_EX OnProcessNotify;
};
