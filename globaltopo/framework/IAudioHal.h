// IAudioHal: how the adapter-level code reaches the device model: the stream engines
// and audio objects of the device, its initialisation, start and stop, and the HAL's
// executive callback object. CAudioHal is its base class.
#pragma once
#include <ks.h>
#include <portcls.h>

#include "AudioFeatureCaps.h"
#include "IStreamEngine.h"
#include "IUacObject.h"

// {7284B608-74F9-4B95-A5BB-EC6DDD0B6F58}
DEFINE_GUID(IID_IAudioHal, 0x7284B608, 0x74F9, 0x4B95, 0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F,
            0x58);

// Direction argument of GetCapabilities.
#define AUDIO_HAL_DIRECTION_RENDER  0
#define AUDIO_HAL_DIRECTION_CAPTURE 1

DECLARE_INTERFACE_(IAudioHal, IUnknown) {
    STDMETHOD_(NTSTATUS, GetEngineCapabilities)
    (THIS_ ULONG EngineIndex, PAUDIO_FEATURE_CAPS Capabilities) PURE;
    STDMETHOD_(NTSTATUS, GetComponentId)(THIS_ PKSCOMPONENTID ComponentId) PURE;
    STDMETHOD_(ULONG, GetStreamEngineCount)(THIS) PURE;
    // A borrowed engine; *Engine is null whenever the result is a failure.
    STDMETHOD_(NTSTATUS, GetStreamEngine)(THIS_ ULONG Index, IStreamEngine * *Engine) PURE;
    STDMETHOD_(ULONG, GetObjectCount)(THIS) PURE;
    // A borrowed object; *Object is null whenever the result is a failure.
    STDMETHOD_(NTSTATUS, GetObject)(THIS_ ULONG Index, IUacObject * *Object) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Initialize)
    (THIS_ PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice,
     PDEVICE_OBJECT PhysicalDevice) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(NTSTATUS, RegisterCallback)
    (THIS_ PCALLBACK_FUNCTION Callback, PVOID Context, PVOID * Registration) PURE;
    STDMETHOD_(NTSTATUS, UnregisterCallback)(THIS_ PVOID Registration) PURE;
    STDMETHOD_(NTSTATUS, WaitForDeviceReady)(THIS) PURE;
    // The derived class's device configuration: creates the objects and engines.
    STDMETHOD_(NTSTATUS, ConfigureDevice)(THIS) PURE;
    STDMETHOD_(NTSTATUS, BindObjects)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetCapabilities)
    (THIS_ ULONG Direction, ULONG TerminalKind, PAUDIO_FEATURE_CAPS Capabilities) PURE;
};
typedef IAudioHal* PAUDIOHAL;
