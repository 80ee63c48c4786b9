// CUsbHalUac1: the HAL of a USB Audio Class 1.0 function. It reads the chip's capability
// record, has the control-entity parser turn the audio-control descriptors into entities
// with their control objects and the stream parser turn each streaming interface into a
// stream engine, keeps the entities in a list of its own, follows the status-interrupt
// endpoint with a system thread that refreshes and announces changed controls, re-creates
// wave filters when an output type changes, and follows power changes. It is always
// aggregated with the USB device object, which is its outer unknown.
#pragma once
#include <portcls.h>
#include <stdunk.h>
#include <usb.h>
#include <usbioctl.h>

#include "IUsbDevice.h"
#include "Uac1ControlParser.h"
#include "framework/AudioHal.h"
#include "framework/IMiniportUpdate.h"

// Pool tag of the HAL, its entity list and the status thread's buffers: "UAC1" in memory.
#define USB_HAL_UAC1_TAG '1CAU'
// Pool tag of the select-interface request and the status interface copy: "URB ".
#define USB_HAL_UAC1_URB_TAG ' BRU'
// Pool tag of the engine name UpdateMiniports forms: "Temp" in memory.
#define USB_HAL_UAC1_NAME_TAG 'pmeT'

// The status pipe index while no status thread runs.
#define USB_HAL_UAC1_NO_STATUS_PIPE 0xFF
// Priority of the status thread.
#define USB_HAL_UAC1_STATUS_PRIORITY 24

// Creates the HAL aggregated with Outer for the device with those IDs and hands out its
// non-delegating unknown with one reference. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_INVALID_PARAMETER without Unknown.
NTSTATUS CreateUsbHalUac1(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId);

// The faces in order: IMiniportUpdate, then the CAudioHal part (IAudioHal,
// IAdapterPowerManagement, the standard unknown). IUacEntityList is the parser's view of
// the entity list and no COM face.
class CUsbHalUac1 : public IMiniportUpdate, public CAudioHal, public IUacEntityList {
public:
    CUsbHalUac1(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId);
    ~CUsbHalUac1() override;

    // Every face forwards to the outer unknown, as CAudioHal's do.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return CAudioHal::QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return CAudioHal::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CAudioHal::Release(); }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // IAudioHal
    STDMETHODIMP_(NTSTATUS)
    GetEngineCapabilities(ULONG EngineIndex, PAUDIO_FEATURE_CAPS Capabilities) override;
    STDMETHODIMP_(NTSTATUS)
    Initialize(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice,
               PDEVICE_OBJECT PhysicalDevice) override;
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override;
    STDMETHODIMP_(NTSTATUS)
    GetCapabilities(ULONG Direction, ULONG TerminalKind, PAUDIO_FEATURE_CAPS Capabilities) override;

    // IAdapterPowerManagement (the queries are the base's)
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;

    // IMiniportUpdate
    STDMETHODIMP_(NTSTATUS) UpdateMiniports(ULONG UnitId) override;
    STDMETHODIMP_(NTSTATUS) GetCallbackObject(PCALLBACK_OBJECT* Callback) override;
    STDMETHODIMP_(NTSTATUS)
    ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;
    STDMETHODIMP_(NTSTATUS)
    ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUSB_INTERFACE_DESCRIPTOR Interface,
                 ULONG Length) override;
    STDMETHODIMP_(NTSTATUS) ResetDevice() override { return STATUS_SUCCESS; }

    // IUacEntityList
    NTSTATUS AddEntity(PCUNIT Entity) override;
    NTSTATUS FindEntityById(ULONG Id, PCUNIT* Entity) override;
    ULONG GetEntityCount() override;
    NTSTATUS GetEntityAt(ULONG Index, PCUNIT* Entity) override;

    // Refreshes the controls of the entity with that id and announces each one that the
    // device answered; a terminal entity instead has every engine re-install its wave
    // filter. PASSIVE_LEVEL. The lookup's or the entity's failure.
    NTSTATUS NotifyControlChange(ULONG EntityId);

    // TRUE while a status thread runs (tests and the port check look at it).
    BOOLEAN HasStatusThread() const { return m_ucStatusPipe != USB_HAL_UAC1_NO_STATUS_PIPE; }

protected:
    // A family built on this HAL: its own pool tag for the entity list and the status
    // thread's buffers.
    CUsbHalUac1(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId, ULONG PoolTag);

    // Every HAL of the driver loads its entities and streams through these two.
    NTSTATUS LoadControlEntities();
    NTSTATUS LoadStreams();
    // The configuration's last steps in a chip family's HAL: LoadControlEntities,
    // LoadStreams and ResetDevice, up to the first failure, which is also reported to the
    // debugger under Name. PASSIVE_LEVEL. The last step's status.
    NTSTATUS LoadAndResetDevice(PCSTR Name);
    // Fills the capability record from the chip (string, registers).
    NTSTATUS ReadChipCapabilities(IUsbDevice* Device);
    // TRUE when the engine's connector reports a change, which is cleared.
    static BOOLEAN HasConnectorChanged(IStreamEngine* Engine);
    // Removes the engine's wave filter and names the engine after its new terminal kind
    // with the number its predecessor had.
    NTSTATUS RenameEngine(IStreamEngine* Engine);

    // Selects alternate setting 0 of the audio-control interface and hands out a copy of
    // the interface record the stack answered (NonPagedPoolNx, "URB "), for the caller
    // to pick its pipes from and keep or free. PASSIVE_LEVEL. Success with *Copy null
    // when the interface has no endpoints or no request can be allocated; the request's
    // failure, STATUS_DEVICE_DATA_ERROR for an answer that does not fit the request, or
    // STATUS_INSUFFICIENT_RESOURCES for the copy.
    NTSTATUS SelectControlInterface(IUsbDevice* Device, PUSBD_INTERFACE_INFORMATION* Copy);
    // Creates the status thread running Routine (with this object) at Priority, for the
    // status pipe already chosen in m_pStatusInterface. PASSIVE_LEVEL. On failure the
    // pipe index returns to "none" and the copy is freed, so Stop does not wait for a
    // thread that never ran.
    NTSTATUS StartStatusThread(PKSTART_ROUTINE Routine, KPRIORITY Priority);
    // Ends the status thread, when one runs, and waits for it; frees the interface copy.
    // PASSIVE_LEVEL. Afterwards a Start may run again.
    void StopStatusThread();
    void FreeStatusInterface();
    // Prepares an IN transfer of Length bytes on Pipe on the IRP, completed into Event
    // (CUsbDevice::SyncCompletion). PASSIVE_LEVEL.
    static void BuildInTransfer(PIRP Irp, PURB Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer,
                                ULONG Length, PKEVENT Event);
    // True for the statuses a status-thread transfer ends with when the device goes or
    // stops: cancelled on the way down, or failed because the device is no longer
    // connected. Neither is a failure of the pipe. Any IRQL.
    static BOOLEAN TransferEndedByRemoval(NTSTATUS Status);
    // Has every stream engine install or remove its wave filter. PASSIVE_LEVEL. The
    // first failure ends the walk.
    NTSTATUS ReinstallWaveFilters();
    // PowerChangeState with or without the device reset on return to D0.
    void ChangePowerState(POWER_STATE NewState, BOOLEAN Reset);
    // Writes into Name the name of Engine after its direction and terminal kind with
    // number Index, unless another engine of the HAL carries that name already: then
    // with the lowest number none of them carries. Name and Other: room for
    // ADAPTER_NAME_CCH characters each. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a
    // kind without a word or no adapter extension; the formatting's failure.
    NTSTATUS ChooseEngineName(IStreamEngine* Engine, ULONG Index, PWSTR Name, PWSTR Other);
    // The name counter of the engine's direction and kind in the adapter extension, or
    // 0 without one. PASSIVE_LEVEL.
    ULONG EngineNameCounter(IStreamEngine* Engine);
    // UpdateMiniports' step for one engine whose connector changed: its wave filter
    // re-created under the name of its new terminal kind, as one step of the engine.
    // PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without name buffers; STATUS_INVALID_PARAMETER
    // for a kind without a name; otherwise the engine's status.
    virtual NTSTATUS RecreateChangedEngine(IStreamEngine* Engine, ULONG UnitId);
    // The number a re-created filter's name starts from: the one its predecessor had
    // (the kind's name counter less one). Candidate and Other: room for ADAPTER_NAME_CCH
    // characters each, which the choice may use. PASSIVE_LEVEL.
    virtual ULONG RecreationNameIndex(IStreamEngine* Engine, PWSTR Candidate, PWSTR Other);

    USHORT m_usVendorId;
    USHORT m_usProductId;
    ULONG m_ulPoolTag;
    UCHAR m_ucControlInterface;
    UCHAR m_ucStatusPipe; // index into m_pStatusInterface, or USB_HAL_UAC1_NO_STATUS_PIPE
    PUSBD_INTERFACE_INFORMATION m_pStatusInterface; // while the status thread runs
    PKTHREAD m_pStatusThread;                       // referenced while it runs
    KEVENT m_StopEvent;                             // Stop asks the thread to end
    KEVENT m_ExitedEvent;                           // the thread's last act

private:
    NTSTATUS SelectStatusInterface(IUsbDevice* Device);
    void ReleaseEntities();
    static KSTART_ROUTINE StatusThread;
    void StatusThreadBody();
    void BuildStatusTransfer(PIRP Irp, PURB Urb, PUCHAR Buffer, PKEVENT Event);
    NTSTATUS RecreateWaveFilter(IStreamEngine* Engine);
    // Whether an engine other than Engine carries Name (Other: room for one name).
    BOOLEAN IsEngineNameTaken(IStreamEngine* Engine, PCWSTR Name, PWSTR Other);

    PCOBJECTLIST m_pEntityList; // PCUNIT, one reference each, newest first
};
typedef CUsbHalUac1* PCUSBHALUAC1;
