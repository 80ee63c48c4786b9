// CAudioHal: the base class of the USB device object and of every HAL. It owns the
// device's audio objects and stream engines, the HAL's callback object
// "\Callback\AudioHalAddr%p", the capability record and the power state, and runs the
// generic half of start-up: Initialize has the derived class configure the device,
// then binds the objects it created.
#pragma once
#include <portcls.h>
#include <stdunk.h>

#include "IAudioHal.h"
#include "IUacSelector.h"
#include "ObjectList.h"

// Pool tag of the object and engine lists: "HALB" in memory.
#define AUDIO_HAL_LIST_TAG 'BLAH'
// Pool tag of the HAL's temporary buffers (the callback name, a selector chain): "Temp"
// in memory.
#define AUDIO_HAL_TEMP_TAG 'pmeT'
// Capacity of the callback name in characters, with the terminator.
#define AUDIO_HAL_CALLBACK_NAME_CCH 51
// Selectors with more sources than this get no listeners.
#define AUDIO_HAL_MAX_SELECTOR_SOURCES 10

class CAudioHal : public IAudioHal, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();

    // Lists and callback object stay null until Initialize.
    explicit CAudioHal(PUNKNOWN UnknownOuter);
    virtual ~CAudioHal();

    CAudioHal(const CAudioHal&) = delete;
    CAudioHal& operator=(const CAudioHal&) = delete;

    // IAudioHal
    STDMETHODIMP_(NTSTATUS)
    GetEngineCapabilities(ULONG EngineIndex, PAUDIO_FEATURE_CAPS Capabilities);
    STDMETHODIMP_(NTSTATUS) GetComponentId(PKSCOMPONENTID ComponentId);
    STDMETHODIMP_(ULONG) GetStreamEngineCount();
    STDMETHODIMP_(NTSTATUS) GetStreamEngine(ULONG Index, IStreamEngine** Engine);
    STDMETHODIMP_(ULONG) GetObjectCount();
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG Index, IUacObject** Object);
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() { return m_pDeviceObject; }
    STDMETHODIMP_(NTSTATUS)
    Initialize(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice,
               PDEVICE_OBJECT PhysicalDevice);
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS)
    RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration);
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID Registration);
    // The USB device object waits for its device; the base has nothing to wait for.
    STDMETHODIMP_(NTSTATUS) WaitForDeviceReady() { return STATUS_SUCCESS; }
    // Every concrete class supplies its own device configuration.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) BindObjects();
    STDMETHODIMP_(NTSTATUS)
    GetCapabilities(ULONG Direction, ULONG TerminalKind, PAUDIO_FEATURE_CAPS Capabilities);

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState);
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery);
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps);

    // Every IAudioHal of the driver is a CAudioHal: the entities that receive a HAL
    // add their control objects through it.
    static CAudioHal* FromInterface(IAudioHal* Hal) { return static_cast<CAudioHal*>(Hal); }

    // Each list keeps its own reference, and the order of the calls is the index order
    // of GetObject. Used by the derived class's ConfigureDevice and by the entities it
    // creates. PASSIVE_LEVEL.
    NTSTATUS AddObject(IUacObject* Object);
    // Takes every object listed after the first Count off the list and drops the list's
    // reference on it: an entity whose set-up fails after listing objects has them go
    // before it does, so that no listed object keeps a pointer to a freed entity.
    // PASSIVE_LEVEL, during ConfigureDevice (a last reference may free paged memory).
    // Nothing happens when Count is not below the count.
    void RemoveObjectsAfter(ULONG Count);
    // AddStreamEngine on the HAL behind Hal, for the stream parsers, which fill a HAL
    // from outside its class. PASSIVE_LEVEL.
    static NTSTATUS AddStreamEngineTo(IAudioHal* Hal, IStreamEngine* Engine) {
        return FromInterface(Hal)->AddStreamEngine(Engine);
    }

protected:
    // For the derived class's ConfigureDevice, as AddObject.
    NTSTATUS AddStreamEngine(IStreamEngine* Engine);
    // The last listed object with that id, borrowed.
    NTSTATUS FindObjectById(ULONG Id, IUacObject** Object);
    NTSTATUS ApplyAllObjects();

    PDEVICE_OBJECT m_pDeviceObject;
    PDEVICE_OBJECT m_pLowerDevice;
    PDEVICE_OBJECT m_pPhysicalDevice;
    ULONG m_ulPowerState; // DEVICE_POWER_STATE, D0 after Initialize
    PCALLBACK_OBJECT m_pCallbackObject;
    PCOBJECTLIST m_pObjectList;        // IUacObject, one reference each
    PCOBJECTLIST m_pEngineList;        // IStreamEngine, one reference each
    AUDIO_FEATURE_CAPS m_Capabilities; // zero unless a derived class fills it

private:
    NTSTATUS CreateCallbackObject();
    NTSTATUS BindSelectorListeners();
    NTSTATUS BindSelectorInput(ULONG Input, IUacSelector* Selector, ULONG SourceId);
    IUacObject* ChainLink(ULONG Id, PULONG SourceId);
    NTSTATUS BindEngineObjects(IStreamEngine* Engine);
    void ReleaseLists();
};
typedef CAudioHal* PCAUDIOHAL;
