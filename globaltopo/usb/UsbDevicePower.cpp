// CUsbDevice: initialisation, the component identity, device power changes with the HAL,
// the timer resolution and the ASIO stream, and the selective-suspend setting.
#include "UsbDevice.h"

#include <ksmedia.h>

#include "framework/IniImport.h"

static const GUID g_UsbAudioComponent = {STATIC_KSCOMPONENTID_USBAUDIO};

// Marks the device present, runs the base's initialisation (which has the subclass
// configure the device and create its HAL), reads the selective-suspend setting and, when
// it is on and the configuration succeeded, starts the idle timer. PASSIVE_LEVEL. The
// configuration's status; the busy count rests at 1 afterwards whatever it was.
STDMETHODIMP_(NTSTATUS)
CUsbDevice::Initialize(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                       PDEVICE_OBJECT LowerDevice, PDEVICE_OBJECT PhysicalDevice) {
    PAGED_CODE();
    SetDevicePresent(TRUE);
    // The INI file seeds "Settings" before anything reads them; its own failures are not
    // reported, only a reader that cannot be allocated ends the initialisation.
    NTSTATUS status = IniImportSettings(DeviceObject, PhysicalDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = CAudioHal::Initialize(ResourceList, DeviceObject, LowerDevice, PhysicalDevice);

    ULONG enabled = 0;
    if (!NT_SUCCESS(ReadSelectiveSuspendSetting(USB_SETTING_SELECTIVE_SUSPEND, sizeof(enabled),
                                                &enabled))) {
        enabled = 0;
    }
    m_ulSelectiveSuspendEnabled = enabled != 0 ? 1 : 0;
    InterlockedExchange(&m_lIdleIrpCount, 0);
    InterlockedExchange(&m_lActiveStreams, 0);
    InterlockedExchange(&m_lBusyCount, 1);

    if (NT_SUCCESS(status) && m_ulSelectiveSuspendEnabled != 0) {
        KIRQL irql;
        KeAcquireSpinLock(&m_IdleLock, &irql);
        if (!m_bTearingDown) {
            ArmIdleTimer();
        }
        KeReleaseSpinLock(&m_IdleLock, irql);
    }
    return status;
}

// Any IRQL.
ULONG CUsbDevice::CurrentPowerState() {
    return static_cast<ULONG>(ReadAcquire(reinterpret_cast<LONG volatile*>(&m_ulPowerState)));
}

// The 1 ms resolution is held once at most, so that a removal after a power-down does not
// give it back twice. PASSIVE_LEVEL, under the power lock or in the constructor and
// destructor.
void CUsbDevice::RequestTimerResolution() {
    if (!m_bTimerResolutionHeld) {
        ExSetTimerResolution(USB_DEVICE_TIMER_RESOLUTION, TRUE);
        m_bTimerResolutionHeld = TRUE;
    }
}

void CUsbDevice::ReleaseTimerResolution() {
    if (m_bTimerResolutionHeld) {
        ExSetTimerResolution(0, FALSE);
        m_bTimerResolutionHeld = FALSE;
    }
}

// Follows a device power change (PortCls calls it). Going to D0 the HAL restarts, the
// timer resolution is taken again and an ASIO stream stopped by the power-down runs
// again; going down, a device still on its port has its HAL told, a running ASIO stream
// stops and the timer resolution is given back. PASSIVE_LEVEL, under the power lock,
// which the ASIO operations take too. An ASIO stop that arrived while the device slept is
// carried out once it is back in D0.
STDMETHODIMP_(void) CUsbDevice::PowerChangeState(POWER_STATE NewState) {
    PAGED_CODE();
    ULONG state = static_cast<ULONG>(NewState.DeviceState);
    if (state == CurrentPowerState()) {
        return;
    }
    m_PowerLock.Lock();
    if (state == PowerDeviceD0) {
        if (m_pHalPower != NULL) {
            m_pHalPower->PowerChangeState(NewState);
        }
        RequestTimerResolution();
        if (m_bAsioStoppedBySleep) {
            // The rings are prepared before the first transfer pulls from them.
            NTSTATUS status = ComputeIsoBufferSizes(AsioClientEvent());
            if (NT_SUCCESS(status)) {
                status = AsioStreamStart();
            }
            if (!NT_SUCCESS(status)) {
                DbgPrint("%s ASIO stream not restarted 0x%x\n", "CUsbDevice::PowerChangeState",
                         status);
            }
            m_bAsioStoppedBySleep = FALSE;
        }
    } else {
        // A device that is gone is not told: removal stops its HAL.
        if (!CheckPortStatus() && m_pHalPower != NULL) {
            m_pHalPower->PowerChangeState(NewState);
        }
        if (m_bAsioRunning) {
            NTSTATUS status = AsioStreamStop();
            if (!NT_SUCCESS(status)) {
                DbgPrint("%s ASIO stream not stopped 0x%x\n", "CUsbDevice::PowerChangeState",
                         status);
            }
            PKEVENT event = AsioClientEvent();
            if (event != NULL) {
                KeClearEvent(event);
            }
            m_bAsioStoppedBySleep = TRUE;
        }
        ReleaseTimerResolution();
    }
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&m_ulPowerState),
                        static_cast<LONG>(state));
    m_PowerLock.Unlock();

    if (state == PowerDeviceD0) {
        CompletePendedAsioStop();
    }
}

// Carries out an ASIO stop that was pended while the device slept and completes its
// request with the stop's status. PASSIVE_LEVEL, outside the power lock (the stop takes
// it). A stop that pends again keeps its request.
void CUsbDevice::CompletePendedAsioStop() {
    PAGED_CODE();
    PIRP irp = AsioTakeStopIrp(NULL);
    if (irp == NULL) {
        return;
    }
    NTSTATUS status =
        static_cast<IAsioPrivate*>(this)->Stop(IoGetCurrentIrpStackLocation(irp)->FileObject, irp);
    if (status != STATUS_PENDING) {
        PcCompleteIrp(m_pDeviceObject, irp, status);
    }
}

// Reads a selective-suspend value from the device's "Device Parameters" key, opened for
// reading. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for an unknown kind; the status of
// opening the key or reading the value; STATUS_UNSUCCESSFUL when the data do not fit
// Size bytes. Buffer is written only on success.
NTSTATUS CUsbDevice::ReadSelectiveSuspendSetting(ULONG Kind, ULONG Size, PVOID Buffer) {
    PAGED_CODE();
    UNICODE_STRING name;
    switch (Kind) {
    case USB_SETTING_SELECTIVE_SUSPENDED:
        RtlInitUnicodeString(&name, L"DeviceSelectiveSuspended");
        break;
    case USB_SETTING_SELECTIVE_SUSPEND:
        RtlInitUnicodeString(&name, L"SelectiveSuspendEnabled");
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (Buffer == NULL || m_pPhysicalDevice == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE key = NULL;
    PKEY_VALUE_PARTIAL_INFORMATION information = NULL;
    ULONG needed = 0;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(m_pPhysicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        goto Exit;
    }
    information = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, needed, USB_DEVICE_TAG));
    if (information == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, information, needed, &needed);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (information->DataLength > Size ||
        information->DataLength > needed - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    RtlCopyMemory(Buffer, information->Data, information->DataLength);

Exit:
    if (information != NULL) {
        ExFreePoolWithTag(information, USB_DEVICE_TAG);
    }
    ZwClose(key);
    return status;
}

// The platform's USB-audio identity of the device: manufacturer and product GUIDs from
// the vendor and product ids. Any IRQL. STATUS_INVALID_PARAMETER for a null record.
STDMETHODIMP_(NTSTATUS) CUsbDevice::GetComponentId(PKSCOMPONENTID ComponentId) {
    if (ComponentId == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(ComponentId, sizeof(*ComponentId));
    INIT_USBAUDIO_MID(&ComponentId->Manufacturer, m_usVendorId);
    INIT_USBAUDIO_PID(&ComponentId->Product, m_usProductId);
    ComponentId->Component = g_UsbAudioComponent;
    return STATUS_SUCCESS;
}
