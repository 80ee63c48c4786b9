// IStreamEngine: one audio stream path of the device (one direction, one terminal
// kind, a name, its formats and audio objects) and the wave-cyclic subdevice that
// exposes it. CStreamEngine is its base class; the USB stream engines derive from it.
#pragma once
#include <ksmedia.h>
#include <unknown.h>

#include "IUacObject.h"
#include "TerminalKind.h"

// {3D64C291-9F42-43E5-A468-2C5DC9BB2353}
DEFINE_GUID(IID_IStreamEngine, 0x3D64C291, 0x9F42, 0x43E5, 0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23,
            0x53);

// Capacity of an engine name in characters, without the terminator.
#define STREAM_ENGINE_NAME_CCH_MAX 50

// The wave miniport creator: the PortCls creator form, plus the index of the engine
// in the HAL's engine list, which the miniport serves.
typedef NTSTATUS (*PFNCREATEWAVEMINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId,
                                          PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                          ULONG EngineIndex);

DECLARE_INTERFACE_(IStreamEngine, IUnknown) {
    // 1 for a capture engine, 0 for render.
    STDMETHOD_(ULONG, IsCapture)(THIS) PURE;
    // A TERMINAL_KIND, derived from the engine's objects. It may come from a device's
    // connector value: callers check it against TERMINAL_KIND_COUNT.
    STDMETHOD_(ULONG, GetTerminalKind)(THIS) PURE;
    // At most STREAM_ENGINE_NAME_CCH_MAX characters.
    STDMETHOD_(NTSTATUS, SetName)(THIS_ PCWSTR Name) PURE;
    // Name: room for STREAM_ENGINE_NAME_CCH_MAX characters and the terminator.
    STDMETHOD_(NTSTATUS, GetName)(THIS_ PWSTR Name) PURE;
    STDMETHOD_(ULONG, GetFormatCount)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetFormat)(THIS_ ULONG Index, PWAVEFORMATEXTENSIBLE Format) PURE;
    STDMETHOD_(ULONG, GetObjectCount)(THIS) PURE;
    // A borrowed object; null and STATUS_INVALID_PARAMETER beyond the count.
    STDMETHOD_(NTSTATUS, GetObject)(THIS_ ULONG Index, IUacObject * *Object) PURE;
    STDMETHOD_(NTSTATUS, SetMiniportCreator)
    (THIS_ PFNCREATEWAVEMINIPORT Creator, REFCLSID PortClassId) PURE;
    // Keeps a reference on TopologyPort; TopologyMiniport must answer ISubdeviceName.
    STDMETHOD_(NTSTATUS, SetTopology)(THIS_ PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport) PURE;
    // Installs the engine's wave subdevice and its physical connection when the
    // engine's terminal is present, and removes them when it is not. Installations,
    // removals and renamings of one engine run one at a time, whatever their threads.
    STDMETHOD_(NTSTATUS, InstallMiniport)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter) PURE;
    // Unregisters the wave subdevice and its connection; Irp and UnknownAdapter are
    // not read.
    STDMETHOD_(NTSTATUS, RemoveMiniport)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter) PURE;
    // Completes a plain format in place from the engine's matching record.
    STDMETHOD_(NTSTATUS, FindFormat)(THIS_ PWAVEFORMATEX Format) PURE;
    STDMETHOD_(NTSTATUS, RegisterCallback)
    (THIS_ PCALLBACK_FUNCTION Callback, PVOID Context, PVOID * Registration) PURE;
    STDMETHOD_(NTSTATUS, UnregisterCallback)(THIS_ PVOID Registration) PURE;
    STDMETHOD_(NTSTATUS, SetPowerState)(THIS_ POWER_STATE NewState) PURE;
    // Buffer processing through the engine's processing nodes. DISPATCH_LEVEL.
    STDMETHOD_(NTSTATUS, ProcessBuffer)(THIS_ PVOID Buffer, LONG Length) PURE;
    STDMETHOD_(NTSTATUS, ProcessEffectNodes)(THIS_ PVOID Buffer, LONG Length) PURE;
    STDMETHOD_(NTSTATUS, RunEffectNodes)(THIS_ PVOID Data, ULONG Frames, ULONG FormatTag) PURE;
    STDMETHOD_(NTSTATUS, RunClientNodesPcm)(THIS_ PVOID Buffer, LONG Length) PURE;
    STDMETHOD_(NTSTATUS, RunClientNodes)(THIS_ ULONG Frames) PURE;
    STDMETHOD_(NTSTATUS, RunTapNodesPcm)(THIS_ PVOID Buffer, LONG Length) PURE;
    STDMETHOD_(NTSTATUS, RunTapNodes)(THIS_ ULONG Frames) PURE;
    // Creates the engine's lists, name buffer and callback object.
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG Capture) PURE;
    // Removes the wave subdevice, takes Name and installs it again as the terminal
    // says, as one step that no other installation or removal of this engine overtakes.
    STDMETHOD_(NTSTATUS, ReinstallMiniport)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter, PCWSTR Name) PURE;
};
typedef IStreamEngine* PSTREAMENGINE;
