// I/O work items: run on host worker threads at PASSIVE_LEVEL.
#include "IoManager.h"
#include "Scheduler.h"
#include "host/HostPool.h"
#include "host/HostVerifier.h"

#include <atomic>
#include <new>

struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    std::atomic<bool> Queued{false};
};

namespace {
constexpr uint32_t kWorkItemTag = 0x6b576f49; // "IoWk"
}

EXTERN_C PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    void* memory = host::Pool::AllocateInternal(sizeof(_IO_WORKITEM), kWorkItemTag);
    if (!memory) {
        return nullptr;
    }
    auto* item = new (memory) _IO_WORKITEM;
    item->DeviceObject = DeviceObject;
    return item;
}

EXTERN_C void NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                    WORK_QUEUE_TYPE QueueType, PVOID Context) {
    UNREFERENCED_PARAMETER(QueueType);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        host::Verifier::Failf(host::check::kIrqlChange, "IoQueueWorkItem at IRQL %d",
                              KeGetCurrentIrql());
    }
    if (IoWorkItem->Queued.exchange(true)) {
        host::Verifier::Fail(host::check::kHostMisuse, "work item queued while already queued");
        return;
    }
    host::sched::QueueWork([IoWorkItem, WorkerRoutine, Context] {
        // Once the item is no longer queued its owner may queue it again or free it:
        // nothing of it is read after that.
        PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
        IoWorkItem->Queued.store(false);
        host::io::DriverScope scope(device->DriverObject);
        WorkerRoutine(device, Context);
    });
}

EXTERN_C void NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    if (IoWorkItem->Queued.load()) {
        host::Verifier::Fail(host::check::kHostMisuse, "work item freed while queued");
    }
    IoWorkItem->~_IO_WORKITEM();
    host::Pool::FreeInternal(IoWorkItem);
}
