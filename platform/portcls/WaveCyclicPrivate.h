// What the wave-cyclic port shares with its pins and its software DMA channel.
// Host-internal, like PortClsPrivate.h.
#pragma once
#include "PortClsPrivate.h"

namespace pcls {

constexpr ULONG kDmaTag = 'aDcP'; // software DMA channels and their buffers
constexpr ULONG kPinTag = 'nPcP'; // pin-private buffers (formats)

// A software master DMA channel: a cyclic buffer of at most maximumLength bytes
// from the pool, with one reference. PASSIVE_LEVEL.
NTSTATUS NewSoftwareDmaChannel(PDMACHANNEL* channel, PUNKNOWN outerUnknown, ULONG maximumLength,
                               POOL_TYPE poolType);

// Opens a streaming pin of a wave-cyclic port's filter: the IRP_MJ_CREATE whose
// file name carries KSPIN_CONNECT and the data format. PASSIVE_LEVEL.
NTSTATUS CreateWaveCyclicPin(CPortBase* port, CFilter* filter, PIRP irp);

// Open pins of one pin factory of a port.
ULONG WaveCyclicPinCount(CPortBase* port, ULONG pinId);

// Steps every open pin of the device's ports down to KSSTATE_STOP and lets go of
// its stream, so that a removed device streams no more; the handles stay open
// until their clients close them. PASSIVE_LEVEL.
void StopWaveCyclicPinsOfDevice(PDEVICE_OBJECT fdo);

// KSPROPERTY_PIN_DATAINTERSECTION of a filter: the first format that the
// miniport (or, where it does not implement intersection, PortCls) finds
// between one of the client's ranges and the pin's. PASSIVE_LEVEL.
NTSTATUS WaveCyclicDataIntersection(CPortBase* port, PMINIPORT miniport,
                                    const PCFILTER_DESCRIPTOR* descriptor, const KSP_PIN* request,
                                    ULONG inputLength, void* value, ULONG valueLength,
                                    ULONG_PTR* information);

} // namespace pcls
