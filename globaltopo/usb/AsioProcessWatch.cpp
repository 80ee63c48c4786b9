// CAsioProcessWatch: a small table of the devices whose owner's rings are mapped, with
// the process they are mapped into, under a spin lock that guards nothing else. The
// notification takes a reference on each device of the exiting process under the lock
// and calls it after releasing the lock: the device takes its power lock there, and the
// power lock is held while the device adds or forgets its own entry.
#include "AsioProcessWatch.h"

#include "UsbDevice.h"

// Devices with rings mapped at one time: one owner each, so far more than one machine
// ever plugs in.
#define ASIO_WATCH_CAPACITY 32

typedef struct _ASIO_WATCH_ENTRY {
    CUsbDevice* Device; // borrowed: it forgets its entry before it goes
    PEPROCESS Process;
} ASIO_WATCH_ENTRY;

static KSPIN_LOCK g_AsioWatchLock;
static ASIO_WATCH_ENTRY g_AsioWatch[ASIO_WATCH_CAPACITY];
static BOOLEAN g_AsioWatchRegistered;

NTSTATUS CAsioProcessWatch::Start() {
    PAGED_CODE();
    KeInitializeSpinLock(&g_AsioWatchLock);
    RtlZeroMemory(g_AsioWatch, sizeof(g_AsioWatch));
    NTSTATUS status = PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, FALSE);
    g_AsioWatchRegistered = NT_SUCCESS(status);
    return status;
}

BOOLEAN CAsioProcessWatch::Registered() {
    return g_AsioWatchRegistered;
}

void CAsioProcessWatch::Stop() {
    PAGED_CODE();
    if (!g_AsioWatchRegistered) {
        return;
    }
    NTSTATUS status = PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, TRUE);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s 0x%x\n", "CAsioProcessWatch::Stop", status);
    }
    g_AsioWatchRegistered = FALSE;
}

NTSTATUS CAsioProcessWatch::Watch(CUsbDevice* Device, PEPROCESS Process) {
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&g_AsioWatchLock, &irql);
    for (ULONG index = 0; index < ASIO_WATCH_CAPACITY; ++index) {
        if (g_AsioWatch[index].Device == NULL) {
            g_AsioWatch[index].Device = Device;
            g_AsioWatch[index].Process = Process;
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseSpinLock(&g_AsioWatchLock, irql);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s %u devices hold ASIO rings already\n", "CAsioProcessWatch::Watch",
                 ASIO_WATCH_CAPACITY);
    }
    return status;
}

void CAsioProcessWatch::Forget(CUsbDevice* Device) {
    KIRQL irql;
    KeAcquireSpinLock(&g_AsioWatchLock, &irql);
    for (ULONG index = 0; index < ASIO_WATCH_CAPACITY; ++index) {
        if (g_AsioWatch[index].Device == Device) {
            g_AsioWatch[index].Device = NULL;
            g_AsioWatch[index].Process = NULL;
        }
    }
    KeReleaseSpinLock(&g_AsioWatchLock, irql);
}

// Process creation changes nothing. At exit, in the exiting process's context, every
// device whose rings are mapped into it ends its owner's stream and buffers there. A
// watched device is alive (its owner's open file holds it), so the reference taken under
// the lock is safe. PASSIVE_LEVEL.
VOID NTAPI CAsioProcessWatch::OnProcessNotify(PEPROCESS Process, HANDLE ProcessId,
                                              PPS_CREATE_NOTIFY_INFO CreateInfo) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ProcessId);
    if (CreateInfo != NULL) {
        return;
    }
    CUsbDevice* devices[ASIO_WATCH_CAPACITY];
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&g_AsioWatchLock, &irql);
    for (ULONG index = 0; index < ASIO_WATCH_CAPACITY; ++index) {
        if (g_AsioWatch[index].Device != NULL && g_AsioWatch[index].Process == Process) {
            devices[count] = g_AsioWatch[index].Device;
            devices[count]->AddRef();
            ++count;
        }
    }
    KeReleaseSpinLock(&g_AsioWatchLock, irql);
    for (ULONG index = 0; index < count; ++index) {
        devices[index]->AsioProcessExit(Process);
        devices[index]->Release();
    }
}
