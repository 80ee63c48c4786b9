// IDspNode: a processing node that a stream engine runs on its transfer buffers, in
// place: the software mute, the soft volume, the effect objects and the chip-variant
// nodes answer it. A failing status ends the run of the engine's node list.
#pragma once
#include <unknown.h>
#include <ksmedia.h>

// {1EDBBC0C-AA74-4046-911E-C8BDE64A66FF}
DEFINE_GUID(IID_IDspNode, 0x1EDBBC0C, 0xAA74, 0x4046, 0x91, 0x1E, 0xC8, 0xBD, 0xE6, 0x4A, 0x66,
            0xFF);

DECLARE_INTERFACE_(IDspNode, IUnknown) {
    // Nobody calls these two; they keep SetFormat in its slot. Implementers answer
    // STATUS_NOT_IMPLEMENTED or success.
    STDMETHOD_(NTSTATUS, Reserved1)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved2)(THIS) PURE;
    // The engine's format, each time the engine starts running.
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ const WAVEFORMATEXTENSIBLE* Format) PURE;
    STDMETHOD_(NTSTATUS, Flush)(THIS) PURE;
    // For PCM, Data is the array of channel buffers (one float buffer of Frames samples
    // per channel); for other formats the interleaved buffer itself. DISPATCH_LEVEL.
    STDMETHOD_(NTSTATUS, Process)
    (THIS_ const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) PURE;
    // When the engine stops, and on tap-node runs; arguments may be ignored.
    STDMETHOD_(NTSTATUS, Reset)
    (THIS_ const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) PURE;
    // Whether Process of the next PCM buffer may change its channel buffers or keep
    // state of its own. FALSE only where Process would then leave both as they are, so
    // that the engine may skip the node and, when no node of a buffer answers TRUE, the
    // conversion to float and back. Cheap; DISPATCH_LEVEL, under the engine's list lock.
    STDMETHOD_(BOOLEAN, ChangesAudio)(THIS) PURE;
};
typedef IDspNode* PDSPNODE;
