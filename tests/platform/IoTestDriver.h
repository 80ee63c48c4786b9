// A small PnP function driver for the I/O manager suites: AddDevice creates and
// attaches a device, PnP and power are forwarded as a function driver forwards
// them, and creates, closes and device controls are recorded and answered as the
// test says.
#pragma once
#include "WideText.h"
#include "kernel/host/HostIo.h"

#include <wdm.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace iotest {

// One request as the driver saw it on arrival.
struct Seen {
    UCHAR major;
    UCHAR minor;
    KIRQL irql;
    KPROCESSOR_MODE requestorMode;
    // The status the IRP carried before this driver touched it, as the sender preset it.
    NTSTATUS statusOnArrival;
    std::string fileName; // UTF-8 of the FILE_OBJECT's name, for creates
    // Set only for creates that have a file object; false for all other requests.
    bool hasRelatedFile;
};

// What the driver does; tests change it before sending requests.
struct Behaviour {
    // Used only for IRP_MJ_CREATE; cleanup and close always succeed.
    NTSTATUS createStatus = STATUS_SUCCESS;
    // Replaces only a successful result from below; a failure from the lower drivers is completed
    // as it is.
    NTSTATUS startStatus = STATUS_SUCCESS; // answered after the lower driver started
    // A failing value completes the query here without forwarding it; success forwards it down.
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    // When false, remove is still forwarded but the FDO stays attached and is not deleted.
    bool detachOnRemove = true;
    bool surpriseRemovalOK = false;     // set in the capabilities on their way up
    bool referenceFileOnCreate = false; // keeps the file object until cleanup
    // Handles IRP_MJ_DEVICE_CONTROL; the default completes it with STATUS_SUCCESS.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> deviceControl;
};

// Lives in fdo->DeviceExtension, sized by AddDevice.
struct Extension {
    PDEVICE_OBJECT self;
    // The device IoAttachDeviceToDeviceStack returned, which was the top of the stack before this
    // FDO. Every forwarded IRP goes there rather than to `pdo`.
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    PFILE_OBJECT referencedFile;
    // What IRP_MN_START_DEVICE carried (the lists themselves go when it completes).
    bool startHadResources;
    // The Count field of the raw resource list, or 0 when start carried none.
    ULONG startResourceCount;
};

// All members are static, and the behaviour and request log are function-local statics. Every
// device of this driver therefore shares them, so Reset must run between tests.
class TestDriver {
public:
    // Not locked, unlike the log, so it may change only while no request is being handled.
    static Behaviour& Behave() {
        static Behaviour behaviour;
        return behaviour;
    }
    static void Reset() {
        Behave() = Behaviour();
        std::lock_guard<std::mutex> guard(Lock());
        SeenList().clear();
    }
    // Returns a copy taken under the lock, so callers can iterate while dispatch routines keep
    // appending.
    static std::vector<Seen> Requests() {
        std::lock_guard<std::mutex> guard(Lock());
        return SeenList();
    }
    // The majors (and PnP minors as 0x1b00 | minor) seen, in order.
    static std::vector<unsigned> Codes() {
        std::vector<unsigned> codes;
        for (const Seen& seen : Requests()) {
            // IRP_MJ_PNP is 0x1b, so a PnP minor lands in the low byte. IRP_MN_QUERY_CAPABILITIES
            // (0x09) becomes 0x1b09 and a start (0x00) becomes 0x1b00, while a create stays 0.
            codes.push_back(seen.major == IRP_MJ_PNP ? 0x1b00u | seen.minor : seen.major);
        }
        return codes;
    }
    // Valid only for devices created by AddDevice, whose extension is an Extension.
    static Extension* Ext(PDEVICE_OBJECT fdo) {
        return static_cast<Extension*>(fdo->DeviceExtension);
    }

    static NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
        UNREFERENCED_PARAMETER(registryPath);
        driver->DriverExtension->AddDevice = AddDevice;
        driver->DriverUnload = Unload;
        // The loop must come before the six assignments below, or it would overwrite them. Every
        // other major is passed down unchanged.
        for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
            dispatch = Forward;
        }
        driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
        driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
        driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
        driver->MajorFunction[IRP_MJ_PNP] = Pnp;
        driver->MajorFunction[IRP_MJ_POWER] = Power;
        return STATUS_SUCCESS;
    }

private:
    // Guards only SeenList. Reset, Requests and Record all take it, so appends do not race with
    // reads or clearing.
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<Seen>& SeenList() {
        static std::vector<Seen> seen;
        return seen;
    }
    // Called first in each dispatch routine, so the entry shows the IRP before this driver changes
    // its status.
    static void Record(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        Seen seen{stack->MajorFunction,
                  stack->MinorFunction,
                  KeGetCurrentIrql(),
                  irp->RequestorMode,
                  irp->IoStatus.Status,
                  {},
                  false};
        if (stack->MajorFunction == IRP_MJ_CREATE && stack->FileObject) {
            seen.fileName = widetext::Utf8(stack->FileObject->FileName);
            seen.hasRelatedFile = stack->FileObject->RelatedFileObject != nullptr;
        }
        std::lock_guard<std::mutex> guard(Lock());
        SeenList().push_back(seen);
    }
    // Returns the status passed in, since the IRP may not be touched after IoCompleteRequest;
    // Information defaults to 0.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT fdo = nullptr;
        NTSTATUS status =
            IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Extension* ext = Ext(fdo);
        ext->self = fdo;
        ext->pdo = pdo;
        // Attaches above whatever is currently on top of the pdo's stack. On failure the new
        // device is deleted and AddDevice fails.
        ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
        if (!ext->lower) {
            IoDeleteDevice(fdo);
            return STATUS_NO_SUCH_DEVICE;
        }
        // With DO_POWER_PAGABLE set, power IRPs are sent to this device at PASSIVE_LEVEL.
        fdo->Flags |= DO_POWER_PAGABLE;
        // Cleared last, once the extension is filled and the device attached, so the device is
        // ready when requests may arrive.
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

    static void NTAPI Unload(PDRIVER_OBJECT driver) { UNREFERENCED_PARAMETER(driver); }

    // Skipping hands this location to the lower driver with no completion routine here. Its
    // status, including STATUS_PENDING, is therefore returned unchanged.
    static NTSTATUS NTAPI Forward(PDEVICE_OBJECT fdo, PIRP irp) {
        Record(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(Ext(fdo)->lower, irp);
    }

    // Stops completion, so ForwardAndWait's caller owns the IRP again and must complete it. No
    // pending mark is needed because the caller waits.
    static NTSTATUS NTAPI SignalOnCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        UNREFERENCED_PARAMETER(device);
        UNREFERENCED_PARAMETER(irp);
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Sends the IRP down and waits until the lower drivers are done with it.
    static NTSTATUS ForwardAndWait(PDEVICE_OBJECT fdo, PIRP irp) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(Ext(fdo)->lower, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = irp->IoStatus.Status;
        }
        return status;
    }

    static NTSTATUS NTAPI CapabilitiesDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        UNREFERENCED_PARAMETER(device);
        UNREFERENCED_PARAMETER(context);
        // Pnp returns the lower's status as its own, so a pended IRP must also be marked pending
        // at this location.
        if (irp->PendingReturned) {
            IoMarkIrpPending(irp);
        }
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Edits the capabilities on their way up, and only when the lower drivers succeeded;
        // otherwise their answer is left alone.
        if (NT_SUCCESS(irp->IoStatus.Status) && Behave().surpriseRemovalOK) {
            stack->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = 1;
        }
        return STATUS_CONTINUE_COMPLETION;
    }

    static NTSTATUS NTAPI Pnp(PDEVICE_OBJECT fdo, PIRP irp) {
        Record(irp);
        Extension* ext = Ext(fdo);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        switch (stack->MinorFunction) {
        // Start is handled after the lower drivers. The resource lists are read first, then the
        // IRP goes down and this driver waits for it, then completes it again.
        case IRP_MN_START_DEVICE: {
            PCM_RESOURCE_LIST resources = stack->Parameters.StartDevice.AllocatedResources;
            // True only when both the raw and the translated lists are present.
            ext->startHadResources =
                resources && stack->Parameters.StartDevice.AllocatedResourcesTranslated;
            ext->startResourceCount = resources ? resources->Count : 0;
            NTSTATUS status = ForwardAndWait(fdo, irp);
            if (NT_SUCCESS(status)) {
                status = Behave().startStatus;
            }
            // Keeps the Information the lower drivers set.
            return Complete(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_CAPABILITIES:
            IoCopyCurrentIrpStackLocationToNext(irp);
            // Uses a completion routine rather than a wait, so Pnp can return the lower's status
            // directly.
            IoSetCompletionRoutine(irp, CapabilitiesDone, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(ext->lower, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (!NT_SUCCESS(Behave().queryRemoveStatus)) {
                // A failing query is completed here and never forwarded.
                return Complete(irp, Behave().queryRemoveStatus);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            // The IRP is forwarded before detaching, so the lower drivers still get the remove.
            // ext->lower is read before IoDeleteDevice, and the extension is not used after that
            // call.
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(ext->lower, irp);
            if (Behave().detachOnRemove) {
                IoDetachDevice(ext->lower);
                IoDeleteDevice(fdo);
            }
            return status;
        }
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            // Success is set before passing these down, as with a successful query remove.
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
        }
        // Other minors go down with the status the sender preset.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }

    static NTSTATUS NTAPI Power(PDEVICE_OBJECT fdo, PIRP irp) {
        Record(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MinorFunction == IRP_MN_SET_POWER &&
            stack->Parameters.Power.Type == DevicePowerState) {
            // Only device set-power IRPs update the power state recorded for this FDO; system
            // power IRPs are passed down as they are.
            PoSetPowerState(fdo, DevicePowerState, stack->Parameters.Power.State);
        }
        // Called while the current location is still this driver's, before skipping.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(Ext(fdo)->lower, irp);
    }

    // Creates, cleanups and closes are completed here and never forwarded.
    static NTSTATUS NTAPI CreateClose(PDEVICE_OBJECT fdo, PIRP irp) {
        Record(irp);
        Extension* ext = Ext(fdo);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS status = STATUS_SUCCESS;
        if (stack->MajorFunction == IRP_MJ_CREATE) {
            status = Behave().createStatus;
            // A reference is taken only for a successful create; the cleanup branch drops it and
            // clears the field.
            if (NT_SUCCESS(status) && Behave().referenceFileOnCreate) {
                ObReferenceObject(stack->FileObject);
                ext->referencedFile = stack->FileObject;
            }
        } else if (stack->MajorFunction == IRP_MJ_CLEANUP && ext->referencedFile) {
            ObDereferenceObject(ext->referencedFile);
            ext->referencedFile = nullptr;
        }
        return Complete(irp, status);
    }

    static NTSTATUS NTAPI DeviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
        Record(irp);
        // A custom handler owns the IRP: it must complete or pend it and return the matching
        // status.
        if (Behave().deviceControl) {
            return Behave().deviceControl(fdo, irp);
        }
        return Complete(irp, STATUS_SUCCESS);
    }
};

// A node config for a USB device of the test driver.
inline host::DeviceNodeConfig UsbNode(const std::string& serial = "0001") {
    // The serial ends the instance id, so nodes with different serials differ only there and share
    // their hardware and compatible ids. The default gives USB\VID_1234&PID_5678\0001.
    host::DeviceNodeConfig config;
    config.instanceId = "USB\\VID_1234&PID_5678\\" + serial;
    config.hardwareIds = {"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"};
    config.compatibleIds = {"USB\\Class_01&SubClass_01", "USB\\Class_01"};
    config.description = "USB Audio Device";
    config.manufacturer = "Test Maker";
    return config;
}

} // namespace iotest
