// The ASIO settings of a USB device with their defaults, read from "Settings" and
// validated, the defaults some OEM headsets get, and the ASIO stream table with one
// record per stream engine. Every device configuration ends with this set-up, after the
// HAL has created its stream engines; the ASIO interface is enabled only afterwards.
#pragma once
#include <wdm.h>

#include "framework/CyclicClient.h"
#include "framework/IAsioPrivate.h"
#include "framework/IAudioHal.h"

// Pool tag of the stream table: "USBd" in memory.
#define ASIO_STREAM_TABLE_TAG 'dBSU'

// ASIO sample-type codes the driver offers.
#define ASIO_SAMPLE_INT16_LSB   16
#define ASIO_SAMPLE_INT24_LSB   17
#define ASIO_SAMPLE_INT32_LSB   18
#define ASIO_SAMPLE_INT32_LSB16 24 // 16 bits in a 32-bit container
#define ASIO_SAMPLE_INT32_LSB24 27 // 24 bits in a 32-bit container
// Defaults and bounds.
#define ASIO_DEFAULT_SAMPLE_TYPE   ASIO_SAMPLE_INT16_LSB
#define ASIO_DEFAULT_LATENCY_INDEX 4
#define ASIO_LATENCY_INDEX_COUNT   8
#define ASIO_DEFAULT_SAMPLE_RATE   48000
// Rates from this one on are DSD rates (bits per second per channel).
#define ASIO_DSD_RATE_MIN 2822400

// One engine's ASIO stream record: its ring, the ring's mapping into the owner's process
// and the engine's ASIO client. The ring's header is published to user mode, which can
// write it; the kernel's own state of the ring lives here and only here. Ring, Client
// and the ring state are changed under the ASIO spin lock while a client may notify.
typedef struct _ASIO_STREAM_SLOT {
    PASIO_RING_HEADER Ring; // page-aligned, RingBytes long, inside Block; null when none
    PVOID Block;            // the pool block the ring was cut from
    SIZE_T RingBytes;       // header and data, rounded up to whole pages
    PVOID UserAddress;      // the mapping in Process
    PEPROCESS Process;      // the process the ring is mapped into, referenced
    PMDL Mdl;
    PCYCLIC_CLIENT Client; // the engine's ASIO client registration, or null
    BOOLEAN Opened;        // OpenClient succeeded and CloseClient is due
    BOOLEAN Started;       // StartClient succeeded and StopClient is due
    ULONG Selected;
    ULONG IsInput;
    ULONG Channels;
    ULONG FirstChannel;
    ULONG Length; // data bytes
    ULONG Position;
    ULONG StartPosition;
    ULONG PreRoll;
    ULONG Signal;
    ULONG PacketCount;
} ASIO_STREAM_SLOT, *PASIO_STREAM_SLOT;

typedef struct _ASIO_SETTINGS {
    ULONG SampleType;              // "ASIOMLDataBitDepth"
    ULONG RequestedSampleType;     // "ASIOMLDataBitDepth", read a second time
    ULONG LatencyIndex;            // "ASIOMLDataLatency"
    ULONG SampleRate;              // "ASIOMLSampleRate"
    PASIO_STREAM_SLOT StreamTable; // StreamCount records, zeroed; null without engines
    ULONG StreamCount;
} ASIO_SETTINGS, *PASIO_SETTINGS;

// Sets the defaults, reads and validates the stored values, applies an OEM headset's
// sample-type default when the first ASIO-capable engine finds none stored (writing it
// back), and allocates the stream table, freeing a previous one first. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES, with no table, when the table cannot be allocated;
// otherwise success (no engine: no table).
NTSTATUS AsioInitializeSettings(IAudioHal* Hal, PDEVICE_OBJECT DeviceObject, USHORT VendorId,
                                USHORT ProductId, PASIO_SETTINGS Settings);

// Frees the stream table. Any IRQL up to DISPATCH_LEVEL.
void AsioFreeSettings(PASIO_SETTINGS Settings);

// TRUE when the engine can run at Rate: a PCM rate in one of its PCM formats, a DSD rate
// in one of its formats with the maker's DSD subtype. PASSIVE_LEVEL.
BOOLEAN AsioEngineSupportsRate(IStreamEngine* Engine, ULONG Rate);

// The engine's channel count in the I/O format (0 PCM, 1 DSD): the most channels among
// its formats of that kind. PASSIVE_LEVEL.
ULONG AsioChannelCount(IStreamEngine* Engine, ULONG IoFormat);

// The transfers of the ASIO stream for a buffer period of Period frames: milliseconds per
// transfer, transfers per period, transfers kept in flight, and the frames of one
// millisecond (Quantum). Rate is at least 1000 for PCM and a DSD rate for DSD. Any IRQL.
void AsioUrbPlan(ULONG Rate, ULONG IoFormat, ULONG Period, PULONG MsPerUrb, PULONG UrbsPerPeriod,
                 PULONG UrbCount, PULONG Quantum);

// Stores one field of a ring header that user mode reads while the driver writes it.
// Any IRQL.
void AsioPublishField(PULONG Field, ULONG Value);
