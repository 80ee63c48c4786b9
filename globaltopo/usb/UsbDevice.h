// CUsbDevice: the USB device object, the adapter object of a USB audio function. It owns
// the connection to the USB stack (descriptors, configuration, bus interface, synchronous
// URBs, port check, reset and cycle), creates the HAL that models the audio function and
// forwards the adapter's IAudioHal to it, follows device power changes, and puts an idle
// device into selective suspend. Its own configuration and HAL factory are the generic
// ones (variants/): they choose the HAL by the audio-control protocol and the chip
// string; the branded adapter replaces both.
#pragma once
#include <portcls.h>
#include <stdunk.h>
#include <usb.h>
#include <usbbusif.h>
#include <usbioctl.h>

#include "AsioDefaults.h"
#include "IUsbDevice.h"
#include "framework/AudioHal.h"
#include "framework/IAsioPrivate.h"
#include "framework/IMiniportUpdate.h"
#include "framework/RegMutex.h"
#include "streaming/ICyclicControl.h"

// Pool tag of the descriptors, the configuration's interface records, URBs and buffers
// of the device services and of the idle records: "USBd" in memory.
#define USB_DEVICE_TAG 'dBSU'
// Pool tag of the adapter object: "PcCr" in memory.
#define ADAPTER_OBJECT_TAG 'rCcP'
// Pool tag of the manufacturer-string buffer: "str " in memory.
#define ADAPTER_STRING_TAG ' rts'

// Relative time-outs and periods, in the kernel's 100 ns units unless named otherwise.
#define USB_DEVICE_URB_TIMEOUT      (-5000000LL)  // a synchronous URB: 500 ms
#define USB_DEVICE_PORT_RETRY_DELAY (-1000000LL)  // before asking the port again: 100 ms
#define USB_DEVICE_READY_TIMEOUT    (-5000000LL)  // each wait for a waking device: 500 ms
#define USB_DEVICE_IDLE_FIRST_DUE   (-50000000LL) // the idle timer's first tick: 5 s
#define USB_DEVICE_IDLE_PERIOD_MS   5000          // then every 5 s
#define USB_DEVICE_TIMER_RESOLUTION 10000         // 1 ms, requested while the device is on

// Kinds of ReadSelectiveSuspendSetting.
#define USB_SETTING_SELECTIVE_SUSPENDED 0 // "DeviceSelectiveSuspended"
#define USB_SETTING_SELECTIVE_SUSPEND   1 // "SelectiveSuspendEnabled"

// ASIO I/O formats of a client.
#define ASIO_IO_FORMAT_PCM 0
#define ASIO_IO_FORMAT_DSD 1
// The sample type a client sees for every channel while its I/O format is DSD.
#define ASIO_SAMPLE_DSD_INT8_MSB1 33

// One client of the ASIO private interface: one per open file object, kept in the USB
// device object's client list, newest first.
typedef struct _ASIO_CLIENT {
    LIST_ENTRY Links;
    PFILE_OBJECT FileObject;   // the key every operation finds its client by
    PKEVENT NotifyEvent;       // referenced; signalled when any client changes a setting
    PKEVENT BufferSwitchEvent; // referenced; set by Start
    ULONG SampleType;
    ULONG LatencyIndex;
    ULONG SampleRate; // samples per second; for DSD bits per second per channel
    ULONG IoFormat;   // ASIO_IO_FORMAT_*
    ULONG BuffersCreated;
    // The file was cleaned up, or the process its buffers were mapped into exited while
    // another process still held the file: its later requests are refused, and one that
    // was already on its way makes no buffers and starts no stream, which nothing would
    // take down before the close.
    BOOLEAN CleanedUp;
} ASIO_CLIENT, *PASIO_CLIENT;

// The records the ASIO private interface shares with the user-mode ASIO driver.
typedef struct _ASIO_CHANNEL_COUNTS {
    ULONG Engines; // ASIO-capable stream engines
    ULONG OutputChannels;
    ULONG InputChannels;
    ULONG Reserved;
} ASIO_CHANNEL_COUNTS, *PASIO_CHANNEL_COUNTS;
static_assert(sizeof(ASIO_CHANNEL_COUNTS) == 16, "ASIO channel counts are 16 bytes");

#define ASIO_CHANNEL_NAME_BYTES 32
typedef struct _ASIO_CHANNEL_INFO {
    LONG Channel; // in: index among the outputs or among the inputs
    LONG IsInput; // in
    LONG IsActive;
    LONG ChannelGroup;
    LONG Type; // ASIO sample type
    CHAR Name[ASIO_CHANNEL_NAME_BYTES];
} ASIO_CHANNEL_INFO, *PASIO_CHANNEL_INFO;
static_assert(sizeof(ASIO_CHANNEL_INFO) == 52, "ASIO channel information is 52 bytes");
static_assert(FIELD_OFFSET(ASIO_CHANNEL_INFO, Name) == 20, "ASIO channel information layout");

typedef struct _ASIO_BUFFER_SIZES {
    ULONG LatencyIndex;
    ULONG Count; // ASIO_LATENCY_INDEX_COUNT
    ULONG Milliseconds[ASIO_LATENCY_INDEX_COUNT];
} ASIO_BUFFER_SIZES, *PASIO_BUFFER_SIZES;
static_assert(sizeof(ASIO_BUFFER_SIZES) == 40, "ASIO buffer sizes are 40 bytes");

// The faces in order: IUsbDevice, IAsioPrivate, then the CAudioHal part (IAudioHal,
// IAdapterPowerManagement, the standard unknown).
class CUsbDevice : public IUsbDevice, public IAsioPrivate, public CAudioHal {
public:
    DECLARE_STD_UNKNOWN();

    explicit CUsbDevice(PUNKNOWN UnknownOuter);
    virtual ~CUsbDevice();

    // IUsbDevice
    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor();
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle();
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber();
    STDMETHODIMP_(NTSTATUS) SetDevicePresent(BOOLEAN Present);
    STDMETHODIMP_(NTSTATUS) CallLowerDriver(PIRP Irp);
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB Urb);
    STDMETHODIMP_(NTSTATUS) QueryBusTime(PULONG CurrentFrame);
    STDMETHODIMP_(PIRP) AllocateIrp();
    STDMETHODIMP_(NTSTATUS) FreeIrp(PIRP Irp);
    STDMETHODIMP_(BOOLEAN) IsHighSpeed();
    STDMETHODIMP_(BOOLEAN) CheckPortStatus();
    STDMETHODIMP_(BOOLEAN) CyclePort();
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDeviceObject();
    STDMETHODIMP_(LONG) IncrementActiveStreams();
    STDMETHODIMP_(LONG) DecrementActiveStreams();
    // The generic HAL factory (variants/UsbDeviceGeneric.cpp).
    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal();
    STDMETHODIMP_(ULONG) GetConfigurationDescriptorLength();
    STDMETHODIMP_(NTSTATUS) ShrinkConfigurationDescriptor(ULONG Length);

    // IAudioHal: the device object's own operations; the rest is forwarded to the HAL.
    // The generic configuration (variants/UsbDeviceGeneric.cpp).
    STDMETHODIMP_(NTSTATUS) ConfigureDevice();
    STDMETHODIMP_(NTSTATUS)
    GetEngineCapabilities(ULONG EngineIndex, PAUDIO_FEATURE_CAPS Capabilities);
    STDMETHODIMP_(NTSTATUS) GetComponentId(PKSCOMPONENTID ComponentId);
    STDMETHODIMP_(ULONG) GetStreamEngineCount();
    STDMETHODIMP_(NTSTATUS) GetStreamEngine(ULONG Index, IStreamEngine** Engine);
    STDMETHODIMP_(ULONG) GetObjectCount();
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG Index, IUacObject** Object);
    STDMETHODIMP_(NTSTATUS)
    Initialize(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice,
               PDEVICE_OBJECT PhysicalDevice);
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS)
    RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration);
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID Registration);
    STDMETHODIMP_(NTSTATUS) WaitForDeviceReady();
    // The HAL binds its own objects in its Initialize.
    STDMETHODIMP_(NTSTATUS) BindObjects() { return STATUS_SUCCESS; }

    // IAdapterPowerManagement (QueryPowerChangeState and QueryDeviceCapabilities: the base's)
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState);

    // IAsioPrivate
    STDMETHODIMP_(NTSTATUS) Open(PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) Reserved() { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(NTSTATUS) Close(PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) GetDriverName(PFILE_OBJECT FileObject, PCHAR Name, PULONG Length);
    STDMETHODIMP_(NTSTATUS) GetChannelCounts(PFILE_OBJECT FileObject, PVOID Counts, ULONG Length);
    STDMETHODIMP_(NTSTATUS) GetChannelInfo(PFILE_OBJECT FileObject, PVOID Info, ULONG Length);
    STDMETHODIMP_(NTSTATUS) SetEventHandle(PFILE_OBJECT FileObject, PHANDLE Event);
    STDMETHODIMP_(NTSTATUS) ReleaseEventHandle(PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) QueryInUse(PFILE_OBJECT FileObject, PULONG InUse);
    STDMETHODIMP_(NTSTATUS) GetSampleTypes(PFILE_OBJECT FileObject, PVOID Types, PULONG Length);
    STDMETHODIMP_(NTSTATUS) GetBufferSizes(PFILE_OBJECT FileObject, PVOID Sizes, PULONG Length);
    STDMETHODIMP_(NTSTATUS) SetSampleType(PFILE_OBJECT FileObject, ULONG SampleType);
    STDMETHODIMP_(NTSTATUS) SetLatency(PFILE_OBJECT FileObject, ULONG LatencyIndex);
    STDMETHODIMP_(NTSTATUS) GetLatencies(PFILE_OBJECT FileObject, PLONG Latencies);
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PFILE_OBJECT FileObject, PULONG Rate);
    STDMETHODIMP_(NTSTATUS) CanSampleRate(PFILE_OBJECT FileObject, PULONG Rate);
    STDMETHODIMP_(NTSTATUS) SetSampleRate(PFILE_OBJECT FileObject, PULONG Rate);
    STDMETHODIMP_(NTSTATUS) GetBufferSize(PFILE_OBJECT FileObject, PLONG Sizes);
    STDMETHODIMP_(NTSTATUS)
    CreateBuffers(PFILE_OBJECT FileObject, PVOID Request, PVOID Addresses, PULONG Length);
    STDMETHODIMP_(NTSTATUS) DisposeBuffers(PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) Start(PFILE_OBJECT FileObject, PHANDLE Event);
    STDMETHODIMP_(NTSTATUS) Stop(PFILE_OBJECT FileObject, PIRP Irp);
    STDMETHODIMP_(NTSTATUS) CanDoIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat);
    STDMETHODIMP_(NTSTATUS) SetIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat);
    STDMETHODIMP_(NTSTATUS) GetIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat);
    STDMETHODIMP_(NTSTATUS) Cleanup(PFILE_OBJECT FileObject);
    STDMETHODIMP_(BOOLEAN) IsClosed(PFILE_OBJECT FileObject);
    // The process-exit notification: Process is exiting, in its own context.
    void AsioProcessExit(PEPROCESS Process);

    // The ASIO settings with their defaults and the stream table: the last step of every
    // device configuration, after the HAL has created its stream engines. PASSIVE_LEVEL.
    // STATUS_INSUFFICIENT_RESOURCES when the table cannot be had.
    NTSTATUS InitializeAsioSettings();

protected:
    // The steps a ConfigureDevice runs first, in this order, each only after the
    // previous one succeeded.
    NTSTATUS GetDeviceDescriptor();
    NTSTATUS SelectConfiguration();
    NTSTATUS QueryUsbdiInterface();
    // The device's first steps (IRP stack size, device descriptor, configuration, bus
    // interface), then UsbCreateUSBHal and the HAL's initialisation: what every
    // ConfigureDevice runs before the device strings and the ASIO set-up. PASSIVE_LEVEL.
    // The first failure; a HAL once created stays until the object is destroyed.
    NTSTATUS ConfigureUsbAndHal();
    // Finds the audio control interface in the configuration and records its number.
    // PASSIVE_LEVEL. Null when the configuration has none.
    PUSB_INTERFACE_DESCRIPTOR FindAudioControlInterface();
    // Writes "FriendlyName" from the product string and, for the devices that get it,
    // "Mfg" from the manufacturer string. PASSIVE_LEVEL. Always success.
    NTSTATUS WriteGenericDeviceStrings();
    // Takes over a HAL that UsbCreateUSBHal created aggregated with this object: keeps
    // its non-delegating unknown (the adapter's only reference on it) and caches its
    // faces without references. PASSIVE_LEVEL.
    NTSTATUS AdoptHal(PNONDELEGATINGUNKNOWN HalUnknown);

    NTSTATUS ReadSelectiveSuspendSetting(ULONG Kind, ULONG Size, PVOID Buffer);
    // The selective-suspend cycle's own steps (UsbDeviceIdle.cpp).
    BOOLEAN CanIdle();
    NTSTATUS SubmitIdleRequest();
    // Cancels the outstanding idle IRP when the device is busy, or Always.
    void CancelIdleRequest(BOOLEAN Always);
    BOOLEAN IsDevicePresent() { return ReadAcquire(&m_lDevicePresent) != 0; }

    // The branded adapter's and the generic configuration's shared state.
    PUSB_CONFIGURATION_DESCRIPTOR m_pConfigurationDescriptor; // m_ulConfigurationLength bytes
    ULONG m_ulConfigurationLength;
    USBD_CONFIGURATION_HANDLE m_hConfiguration;
    PUSBD_INTERFACE_INFORMATION* m_ppInterfaceTable; // m_ulInterfaceCount copies
    PNONDELEGATINGUNKNOWN m_pHalUnknown;             // the one reference on the HAL
    IAudioHal* m_pHalAudio;                          // borrowed from the HAL
    PADAPTERPOWERMANAGEMENT m_pHalPower;             // borrowed from the HAL
    IMiniportUpdate* m_pHalMiniportUpdate;           // borrowed from the HAL, or null
    USHORT m_usVendorId;
    USHORT m_usProductId;
    UCHAR m_ucManufacturerIndex;
    UCHAR m_ucProductIndex;
    ULONG m_ulInterfaceCount;
    UCHAR m_ucControlInterface;
    BOOLEAN m_bHighSpeed;
    USB_BUS_INTERFACE_USBDI_V1 m_BusInterface; // BusContext null when there is none
    CCHAR m_cIrpStackSize;                     // set by ConfigureDevice

public:
    // The completion of every IRP the driver sends and waits for itself: sets the event
    // given as context and keeps the IRP (STATUS_MORE_PROCESSING_REQUIRED). The HALs'
    // status transfers complete through it as well. Any IRQL up to DISPATCH_LEVEL.
    static IO_COMPLETION_ROUTINE SyncCompletion;

private:
    // Selective suspend.
    static IO_COMPLETION_ROUTINE IdleRequestComplete;
    static KDEFERRED_ROUTINE IdleDpc;
    static IO_WORKITEM_ROUTINE IdleWorkItem;
    static void NTAPI IdleCallback(PVOID Context);
    static REQUEST_POWER_COMPLETE IdlePowerComplete;
    static REQUEST_POWER_COMPLETE WakePowerComplete;
    void QueueIdleWorkItem();
    void ArmIdleTimer();
    void ReleaseIdleIrp(PIRP Irp);
    void ShutDownIdle();
    ULONG CurrentPowerState();

    // Port requests.
    NTSTATUS SendPortRequest(ULONG IoControlCode, PVOID Argument1, PKEVENT Event, PBOOLEAN Built);
    void ResetPortAndCycleHal();
    NTSTATUS ReadDescriptor(PURB Urb, UCHAR Type, PVOID Buffer, ULONG Length);
    static PUSBD_INTERFACE_INFORMATION* CopyInterfaceTable(PURB Request, ULONG Count);
    static void FreeInterfaceTable(PUSBD_INTERFACE_INFORMATION* Table, ULONG Count);

    // The adapter's power and the ASIO stream.
    void ReleaseTimerResolution();
    void RequestTimerResolution();
    void CompletePendedAsioStop();
    NTSTATUS AsioStreamStart();
    NTSTATUS AsioStreamStop();
    NTSTATUS ComputeIsoBufferSizes(PKEVENT BufferSwitchEvent);
    PKEVENT AsioClientEvent();
    void AsioFreeClients();
    // The ASIO clients, queries and settings (UsbDeviceAsio*.cpp); all under the power lock.
    PASIO_CLIENT FindAsioClient(PFILE_OBJECT FileObject);
    PASIO_CLIENT AsioRequestClient(PFILE_OBJECT FileObject, PNTSTATUS Status);
    void AsioNotifyClients();
    void AsioReleaseClientEvents(PASIO_CLIENT Client);
    NTSTATUS AsioNextEngine(PULONG Index, IStreamEngine** Engine);
    NTSTATUS AsioEnginesSupport(ULONG IoFormat, BOOLEAN CheckRate, ULONG Rate);
    NTSTATUS AsioProductName(PCHAR Name, PULONG Length);
    void AsioWriteSetting(PCWSTR Name, ULONG Value);
    // The ASIO buffers and transport (UsbDeviceAsioBuffers.cpp, UsbDeviceAsioTransport.cpp).
    NTSTATUS AsioEngineControl(ULONG Index, IStreamEngine** Engine, ICyclicControl** Control);
    NTSTATUS AsioAllocateRing(PASIO_STREAM_SLOT Slot, ULONG Length, BOOLEAN Dsd);
    void AsioReleaseRings();
    NTSTATUS AsioMakeStreamFormat(IStreamEngine* Engine, ULONG Channels,
                                  PWAVEFORMATEXTENSIBLE Format, PULONG BytesPerSample);
    NTSTATUS AsioRegisterClients();
    void AsioUnregisterClients();
    void AsioPrepareRings();
    void AsioPublish(PASIO_STREAM_SLOT Slot);
    PKEVENT AsioTakeBufferSwitchEvent();
    void AsioEndStream();
    NTSTATUS AsioStopSlots();
    void AsioDropBuffers(PASIO_CLIENT Client);
    PIRP AsioTakeStopIrp(PFILE_OBJECT FileObject);
    void AsioShutDown();
    static DRIVER_CANCEL AsioStopCancel;
    static void NTAPI OnAsioNotify(PVOID Context, PVOID Argument1, PVOID Argument2);
    void OnIsoNotify(PCYCLIC_NOTIFY Notify);

    volatile LONG m_lDevicePresent;          // TRUE from Initialize until the device is found gone
    CRegMutex m_PowerLock{LOCK_LEVEL_POWER}; // power changes and the ASIO operations
    KSPIN_LOCK m_AsioLock;                   // the ASIO rings
    LIST_ENTRY m_AsioClients;                // ASIO client records
    PASIO_CLIENT m_pAsioOwner;               // the client that owns the buffers, or null
    ULONG m_ulAsioBuffersOwned;              // 1 while the buffers are claimed
    ASIO_SETTINGS m_AsioSettings;            // the settings in effect and the stream table
    ULONG m_ulAsioPeriod;                    // samples per buffer period, from CreateBuffers
    ULONG m_ulAsioBytesPerSample;            // of one sample in the rings
    // What the owner's CreateBuffers took once for its rings and their stream: the number
    // of slots it walked, the sample type, the rate and the I/O format.
    ULONG m_ulAsioEngineCount;
    ULONG m_ulAsioRingSampleType;
    ULONG m_ulAsioRingRate;
    ULONG m_ulAsioRingIoFormat;
    BOOLEAN m_bAsioRunning;
    BOOLEAN m_bAsioStoppedBySleep;
    PIRP m_pAsioStopIrp; // an ASIO stop that arrived while the device slept
    volatile LONG m_lCycleDone;
    CRegMutex m_PortLock{LOCK_LEVEL_PORT}; // held across CheckPortStatus

    // Guarded by m_IdleLock: the record and IRP of the outstanding idle request, whether
    // one is pending, its reference count (cancellation and completion), and teardown.
    PUSB_IDLE_CALLBACK_INFO m_pIdleCallbackInfo;
    PIRP volatile m_pIdleIrp;
    volatile LONG m_lIdlePending;
    volatile LONG m_lIdleIrpCount;
    BOOLEAN m_bTearingDown; // no idle timer, work item or request from now on
    KSPIN_LOCK m_IdleLock;
    KEVENT m_IdleDoneEvent; // clear while an idle IRP exists
    KEVENT m_PowerUpEvent;  // clear while a wake-up request is in flight
    KTIMER m_IdleTimer;
    KDPC m_IdleDpc;
    KEVENT m_WorkItemEvent;     // clear while an idle work item is queued
    volatile LONG m_lBusyCount; // 1 when nothing is in flight
    volatile LONG m_lActiveStreams;
    ULONG m_ulSelectiveSuspendEnabled;
    BOOLEAN m_bTimerResolutionHeld;
};
typedef CUsbDevice* PCUSBDEVICE;

// Creates an adapter object of class Device (CUsbDevice or a class built on it) without
// outer unknown, zeroed from NonPagedPoolNx with the adapter's tag, and hands out its
// IAudioHal face (the object's identity) with one reference. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER without Unknown, STATUS_INSUFFICIENT_RESOURCES without memory.
template <class Device> NTSTATUS CreateUsbAdapterObject(PUNKNOWN* Unknown) {
    PAGED_CODE();
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    Device* device = new (NonPagedPoolNx, ADAPTER_OBJECT_TAG) Device(NULL);
    if (device == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IAudioHal* face = device;
    face->AddRef();
    *Unknown = face;
    return STATUS_SUCCESS;
}
