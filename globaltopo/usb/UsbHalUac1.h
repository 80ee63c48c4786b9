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
    // Every HAL of the driver loads its entities and streams through these two.
    NTSTATUS LoadControlEntities();
    NTSTATUS LoadStreams();
    // Fills the capability record from the chip (string, registers).
    NTSTATUS ReadChipCapabilities(IUsbDevice* Device);
    // TRUE when the engine's connector reports a change, which is cleared.
    static BOOLEAN HasConnectorChanged(IStreamEngine* Engine);
    // Removes the engine's wave filter and names the engine after its new terminal kind
    // with the number its predecessor had.
    NTSTATUS RenameEngine(IStreamEngine* Engine);

    USHORT m_usVendorId;
    USHORT m_usProductId;

private:
    NTSTATUS SelectStatusInterface(IUsbDevice* Device);
    NTSTATUS StartStatusThread();
    void ReleaseEntities();
    void FreeStatusInterface();
    static KSTART_ROUTINE StatusThread;
    void StatusThreadBody();
    static IO_COMPLETION_ROUTINE StatusTransferComplete;
    void BuildStatusTransfer(PIRP Irp, PURB Urb, PUCHAR Buffer, PKEVENT Event);
    NTSTATUS ReinstallWaveFilters();

    UCHAR m_ucControlInterface;
    UCHAR m_ucStatusPipe; // index into m_pStatusInterface, or USB_HAL_UAC1_NO_STATUS_PIPE
    PUSBD_INTERFACE_INFORMATION m_pStatusInterface; // while the status thread runs
    PKTHREAD m_pStatusThread;                       // referenced while it runs
    KEVENT m_StopEvent;                             // Stop asks the thread to end
    KEVENT m_ExitedEvent;                           // the thread's last act
    PCOBJECTLIST m_pEntityList;                     // PCUNIT, one reference each, newest first
};
typedef CUsbHalUac1* PCUSBHALUAC1;
