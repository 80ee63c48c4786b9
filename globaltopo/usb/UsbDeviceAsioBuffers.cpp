// CUsbDevice: the rings of the ASIO private interface. The owner's CreateBuffers takes
// one snapshot of the sample type, rate and I/O format, gives every ASIO-capable engine a
// ring of 40 ms (page-aligned, zeroed, in pages of its own), maps it non-executable into
// the calling process, and registers the ASIO path as a client (kind 5) of the engines
// whose channels were asked for. The header of each ring is only published to: the
// kernel keeps the ring's state in its stream slot.
#include "UsbDevice.h"

#include <ksmedia.h>
#include <ntifs.h>

#include "AsioProcessWatch.h"
#include "AsioUrbPlan.h"
#include "UsbDeviceIds.h"

// The maker's DSD subtype (see AsioDefaults.cpp).
static const GUID g_AsioDsdSubtype = {
    USB_VID_MAKER, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// A ring holds at most this many data bytes: far above 40 ms of any format an engine
// carries, and small enough for one MDL.
#define ASIO_RING_MAX_LENGTH (8UL * 1024 * 1024)
// The lowest PCM rate the rings and the transfer plan can use (one frame a millisecond).
#define ASIO_PCM_RATE_MIN 1000
// A fresh DSD ring holds the DSD idle pattern.
#define ASIO_DSD_IDLE_FILL 0x69

// Bytes of one sample in a ring of the ASIO sample type; 0 for a type that is not offered.
static ULONG AsioSampleBytes(ULONG SampleType) {
    switch (SampleType) {
    case ASIO_SAMPLE_INT16_LSB:
        return 2;
    case ASIO_SAMPLE_INT24_LSB:
        return 3;
    case ASIO_SAMPLE_INT32_LSB:
    case ASIO_SAMPLE_INT32_LSB16:
    case 25:
    case 26:
    case ASIO_SAMPLE_INT32_LSB24:
        return 4;
    default:
        return 0;
    }
}

// The engine format bits of an ASIO sample type: wBitsPerSample and wValidBitsPerSample.
static void AsioSampleBits(ULONG SampleType, PUSHORT Bits, PUSHORT ValidBits) {
    switch (SampleType) {
    case ASIO_SAMPLE_INT24_LSB:
        *Bits = 24;
        *ValidBits = 24;
        break;
    case ASIO_SAMPLE_INT32_LSB16:
        *Bits = 32;
        *ValidBits = 16;
        break;
    case 25:
        *Bits = 32;
        *ValidBits = 18;
        break;
    case 26:
        *Bits = 32;
        *ValidBits = 20;
        break;
    case ASIO_SAMPLE_INT32_LSB24:
        *Bits = 32;
        *ValidBits = 24;
        break;
    case ASIO_SAMPLE_INT32_LSB:
        *Bits = 32;
        *ValidBits = 32;
        break;
    default:
        *Bits = 16;
        *ValidBits = 16;
        break;
    }
}

void AsioUrbPlan(ULONG Rate, ULONG IoFormat, ULONG Period, PULONG MsPerUrb, PULONG UrbsPerPeriod,
                 PULONG UrbCount, PULONG Quantum) {
    ULONG quantum = IoFormat == ASIO_IO_FORMAT_DSD ? Rate / 64000 : Rate / 1000;
    if (quantum == 0) {
        quantum = 1;
    }
    ULONG n = Period / quantum;
    if (n < 2) {
        n = 2;
    }
    ULONG ms = 1;
    ULONG urbs = n;
    if (n >= 20) {
        ms = 5;
        urbs = n / 5 < 5 ? n / 5 : 5;
    } else if (n >= 16) {
        ms = 4;
        urbs = n / 4;
    } else if (n >= 8) {
        ms = 2;
        urbs = n / 2;
    }
    *MsPerUrb = ms;
    *UrbsPerPeriod = urbs;
    *UrbCount = urbs > 2 ? urbs - 1 : urbs;
    *Quantum = quantum;
}

// The engine at Index and its ICyclicControl, referenced (the engine itself is borrowed
// from the HAL). PASSIVE_LEVEL. The failure of GetStreamEngine or QueryInterface.
NTSTATUS CUsbDevice::AsioEngineControl(ULONG Index, IStreamEngine** Engine,
                                       ICyclicControl** Control) {
    PAGED_CODE();
    *Control = NULL;
    IStreamEngine* engine = NULL;
    NTSTATUS status = m_pHalAudio != NULL ? m_pHalAudio->GetStreamEngine(Index, &engine)
                                          : STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status) && engine == NULL) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        status = engine->QueryInterface(IID_ICyclicControl, reinterpret_cast<PVOID*>(Control));
        if (NT_SUCCESS(status) && *Control == NULL) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (Engine != NULL) {
        *Engine = engine;
    }
    return status;
}

// The stream format of a ring of Channels for the engine: the engine's first format that
// matches the snapshot's channels, rate, bits and subtype, copied whole, and the bytes of
// one of its samples. PASSIVE_LEVEL, under the power lock. STATUS_NO_MATCH when the
// engine carries no such format.
NTSTATUS CUsbDevice::AsioMakeStreamFormat(IStreamEngine* Engine, ULONG Channels,
                                          PWAVEFORMATEXTENSIBLE Format, PULONG BytesPerSample) {
    PAGED_CODE();
    USHORT bits = 0;
    USHORT validBits = 0;
    ULONG rate = m_ulAsioRingRate;
    const GUID* subtype = &KSDATAFORMAT_SUBTYPE_PCM;
    if (m_ulAsioRingIoFormat == ASIO_IO_FORMAT_DSD) {
        bits = 64;
        validBits = 64;
        rate /= 64;
        subtype = &g_AsioDsdSubtype;
    } else {
        AsioSampleBits(m_ulAsioRingSampleType, &bits, &validBits);
    }
    ULONG count = Engine->GetFormatCount();
    for (ULONG index = 0; index < count; ++index) {
        WAVEFORMATEXTENSIBLE candidate;
        RtlZeroMemory(&candidate, sizeof(candidate));
        if (!NT_SUCCESS(Engine->GetFormat(index, &candidate))) {
            continue;
        }
        if (candidate.Format.nChannels == Channels && candidate.Format.nSamplesPerSec == rate &&
            candidate.Format.wBitsPerSample == bits &&
            candidate.Samples.wValidBitsPerSample == validBits &&
            IsEqualGUID(candidate.SubFormat, *subtype)) {
            RtlCopyMemory(Format, &candidate, sizeof(candidate));
            *BytesPerSample = bits / 8;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// Stores one header field where user mode reads it concurrently: a release store, so
// that the data written before it are visible to a reader that sees the new value.
// Any IRQL.
void AsioPublishField(PULONG Field, ULONG Value) {
    WriteRelease(reinterpret_cast<LONG volatile*>(Field), static_cast<LONG>(Value));
}

// Copies the slot's ring state into the header the owner sees. Any IRQL up to
// DISPATCH_LEVEL; under the ASIO spin lock while clients may notify.
void CUsbDevice::AsioPublish(PASIO_STREAM_SLOT Slot) {
    PASIO_RING_HEADER header = Slot->Ring;
    if (header == NULL) {
        return;
    }
    AsioPublishField(&header->Selected, Slot->Selected);
    AsioPublishField(&header->IsInput, Slot->IsInput);
    AsioPublishField(&header->Channels, Slot->Channels);
    AsioPublishField(&header->FirstChannel, Slot->FirstChannel);
    AsioPublishField(&header->Length, Slot->Length);
    AsioPublishField(&header->Position, Slot->Position);
    AsioPublishField(&header->StartPosition, Slot->StartPosition);
    AsioPublishField(&header->PreRoll, Slot->PreRoll);
    AsioPublishField(&header->Signal, Slot->Signal);
    AsioPublishField(&header->PacketCount, Slot->PacketCount);
}

// A ring of Length data bytes for the slot, mapped into the calling process. The block
// is taken a page larger than needed, so that the ring can start on a page boundary and
// every page it covers holds nothing but the ring. PASSIVE_LEVEL, in the caller's
// context, under the power lock. STATUS_INSUFFICIENT_RESOURCES without memory or an MDL,
// when the mapping cannot be made, and for a 32-bit caller whose mapping would lie above
// 4 GB; the slot is left empty then.
NTSTATUS CUsbDevice::AsioAllocateRing(PASIO_STREAM_SLOT Slot, ULONG Length, BOOLEAN Dsd) {
    PAGED_CODE();
    SIZE_T ringBytes =
        (sizeof(ASIO_RING_HEADER) + static_cast<SIZE_T>(Length) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, ringBytes + PAGE_SIZE, USB_DEVICE_TAG);
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PASIO_RING_HEADER ring =
        static_cast<PASIO_RING_HEADER>(PAGE_ALIGN(static_cast<PUCHAR>(block) + PAGE_SIZE - 1));
    RtlZeroMemory(ring, ringBytes);
    if (Dsd) {
        RtlFillMemory(ring + 1, Length, ASIO_DSD_IDLE_FILL);
    }
    PMDL mdl = IoAllocateMdl(ring, static_cast<ULONG>(ringBytes), FALSE, TRUE, NULL);
    if (mdl == NULL) {
        ExFreePoolWithTag(block, USB_DEVICE_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);
    // There are no exceptions here: a mapping that cannot be made answers null.
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE,
                                              HighPagePriority | MdlMappingNoExecute);
    if (user != NULL && IoIs32bitProcess(NULL) &&
        reinterpret_cast<ULONG_PTR>(user) + ringBytes - 1 > MAXULONG) {
        // A 32-bit caller would get the low half of the address only.
        MmUnmapLockedPages(user, mdl);
        user = NULL;
    }
    if (user == NULL) {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, USB_DEVICE_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The process stays until the ring is unmapped from it, wherever that happens.
    PEPROCESS process = PsGetCurrentProcess();
    ObReferenceObject(process);
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioLock, &irql);
    Slot->Ring = ring;
    Slot->Block = block;
    Slot->RingBytes = ringBytes;
    Slot->UserAddress = user;
    Slot->Process = process;
    Slot->Mdl = mdl;
    Slot->Length = Length;
    KeReleaseSpinLock(&m_AsioLock, irql);
    return STATUS_SUCCESS;
}

// Unmaps and frees every ring. A mapping is removed in the process it was made in: from
// any other (a cleanup or close where an inherited or duplicated handle went last, the
// system process at teardown) the thread attaches to that process for the unmapping.
// The reference on the process goes with its ring, and the process is no longer watched.
// PASSIVE_LEVEL, under the power lock, with no ASIO client registered; no ring is left.
void CUsbDevice::AsioReleaseRings() {
    PAGED_CODE();
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    for (ULONG index = 0; table != NULL && index < m_AsioSettings.StreamCount; ++index) {
        PASIO_STREAM_SLOT slot = &table[index];
        if (slot->Ring == NULL) {
            continue;
        }
        PEPROCESS process = slot->Process;
        if (process == PsGetCurrentProcess()) {
            MmUnmapLockedPages(slot->UserAddress, slot->Mdl);
        } else {
            KAPC_STATE attached;
            KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process), &attached);
            MmUnmapLockedPages(slot->UserAddress, slot->Mdl);
            KeUnstackDetachProcess(&attached);
        }
        IoFreeMdl(slot->Mdl);
        PVOID block = slot->Block;
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioLock, &irql);
        RtlZeroMemory(slot, sizeof(*slot));
        KeReleaseSpinLock(&m_AsioLock, irql);
        ExFreePoolWithTag(block, USB_DEVICE_TAG);
        ObDereferenceObject(process);
    }
    CAsioProcessWatch::Forget(this);
}

// Registers the ASIO path with the engine of every selected ring, the transfers planned
// from the period. PASSIVE_LEVEL, under the power lock. STATUS_INVALID_PARAMETER with no
// selected ring; on any failure every client registered so far is unregistered again
// and the failure returned.
NTSTATUS CUsbDevice::AsioRegisterClients() {
    PAGED_CODE();
    const ASIO_URB_PLAN plan =
        AsioPlanRingUrbs(m_ulAsioRingRate, m_ulAsioRingIoFormat, m_ulAsioPeriod);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    for (ULONG index = 0; index < m_ulAsioEngineCount; ++index) {
        PASIO_STREAM_SLOT slot = &table[index];
        if (slot->Ring == NULL || !slot->Selected) {
            continue;
        }
        IStreamEngine* engine = NULL;
        ICyclicControl* control = NULL;
        status = AsioEngineControl(index, &engine, &control);
        WAVEFORMATEXTENSIBLE format;
        ULONG bytesPerSample = 0;
        if (NT_SUCCESS(status)) {
            status = AsioMakeStreamFormat(engine, slot->Channels, &format, &bytesPerSample);
        }
        PCYCLIC_CLIENT client = NULL;
        if (NT_SUCCESS(status)) {
            status = control->RegisterClient(CYCLIC_CLIENT_ASIO, &format, plan.MsPerUrb,
                                             plan.UrbCount, OnAsioNotify, this, &client);
            if (NT_SUCCESS(status) && client == NULL) {
                status = STATUS_UNSUCCESSFUL;
            }
        }
        if (control != NULL) {
            control->Release();
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioLock, &irql);
        slot->Client = client;
        KeReleaseSpinLock(&m_AsioLock, irql);
    }
    if (!NT_SUCCESS(status)) {
        AsioUnregisterClients();
    }
    return status;
}

// Unregisters every slot's client, whatever each unregistration answers. The slot lets
// go of its client first, so that a notification arriving meanwhile finds no slot.
// PASSIVE_LEVEL, under the power lock.
void CUsbDevice::AsioUnregisterClients() {
    PAGED_CODE();
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    for (ULONG index = 0; table != NULL && index < m_AsioSettings.StreamCount; ++index) {
        PASIO_STREAM_SLOT slot = &table[index];
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioLock, &irql);
        PCYCLIC_CLIENT client = slot->Client;
        slot->Client = NULL;
        KeReleaseSpinLock(&m_AsioLock, irql);
        if (client == NULL) {
            continue;
        }
        ICyclicControl* control = NULL;
        NTSTATUS status = AsioEngineControl(index, NULL, &control);
        if (NT_SUCCESS(status)) {
            status = control->UnregisterClient(client->Registration);
        }
        if (control != NULL) {
            control->Release();
        }
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s engine %u: 0x%x\n", "CUsbDevice::AsioUnregisterClients", index, status);
        }
    }
}

// Takes the stream down for good before the buffers go: a running or sleeping stream
// stops and the owner's buffer-switch event is released. PASSIVE_LEVEL, under the power
// lock.
void CUsbDevice::AsioEndStream() {
    PAGED_CODE();
    if (m_bAsioRunning) {
        NTSTATUS status = AsioStreamStop();
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s ASIO stream not stopped 0x%x\n", "CUsbDevice::AsioEndStream", status);
        }
    }
    m_bAsioStoppedBySleep = FALSE;
    PKEVENT event = AsioTakeBufferSwitchEvent();
    if (event != NULL) {
        KeClearEvent(event);
        ObDereferenceObject(event);
    }
}

// Ends the owner's buffers: the stream first, then the clients, then the rings (unmapped
// in their own process); only then does the owner give up its claim. PASSIVE_LEVEL,
// under the power lock, in any process.
void CUsbDevice::AsioDropBuffers(PASIO_CLIENT Client) {
    PAGED_CODE();
    AsioEndStream();
    AsioUnregisterClients();
    AsioReleaseRings();
    Client->BuffersCreated = 0;
    if (m_pAsioOwner == Client) {
        m_pAsioOwner = NULL;
        m_ulAsioBuffersOwned = 0;
    }
}

// Validates the request against the snapshot and the engines, makes and maps the rings,
// selects the rings of the requested channels, hands back their addresses and registers
// the ASIO clients. PASSIVE_LEVEL, in the caller's context. STATUS_INVALID_PARAMETER for
// a gone device, a missing client, a second CreateBuffers, buffers owned by another
// client, a rate outside the I/O format or below 1000, no selected channel or a wrong
// output length; STATUS_FILE_CLOSED for a client whose file was cleaned up while the
// request waited; STATUS_INSUFFICIENT_RESOURCES when rings cannot be made or mapped;
// STATUS_NO_MATCH when an engine lacks the format. Every ring made is released on failure.
STDMETHODIMP_(NTSTATUS)
CUsbDevice::CreateBuffers(PFILE_OBJECT FileObject, PVOID Request, PVOID Addresses, PULONG Length) {
    PAGED_CODE();
    if (CheckPortStatus()) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_PowerLock.Lock();
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    PASIO_CREATE_BUFFERS request = static_cast<PASIO_CREATE_BUFFERS>(Request);
    if (client == NULL || Request == NULL || Addresses == NULL || Length == NULL ||
        client->BuffersCreated || (m_ulAsioBuffersOwned != 0 && m_pAsioOwner != client) ||
        m_AsioSettings.StreamTable == NULL) {
        // A second CreateBuffers would leak the mapped rings: the owner disposes first.
        m_PowerLock.Unlock();
        return status;
    }
    for (ULONG index = 0; index < m_AsioSettings.StreamCount; ++index) {
        if (m_AsioSettings.StreamTable[index].Ring != NULL) {
            // Never a second set of rings: an owner's go before it gives up its claim.
            m_PowerLock.Unlock();
            return STATUS_INVALID_PARAMETER;
        }
    }
    m_pAsioOwner = client;
    m_ulAsioBuffersOwned = 1;

    // One snapshot serves the rings, the stream format, the sample size and the pre-roll.
    ULONG rate = m_AsioSettings.SampleRate;
    ULONG sampleType = m_AsioSettings.SampleType;
    ULONG ioFormat = client->IoFormat;
    BOOLEAN dsd = ioFormat == ASIO_IO_FORMAT_DSD;
    ULONG sampleBytes = AsioSampleBytes(sampleType);
    // The request is read whole before the output, which may share its buffer, is written.
    ULONG count = request->Count;
    ULONG period = request->Period;
    ULONG engines = 0;
    ULONG outputs = 0;
    ULONG inputs = 0;
    // The rings go with the process they are mapped into, even when its file lives on.
    status = CAsioProcessWatch::Watch(this, PsGetCurrentProcess());
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    if ((dsd && rate < ASIO_DSD_RATE_MIN) ||
        (!dsd && (rate >= ASIO_DSD_RATE_MIN || rate < ASIO_PCM_RATE_MIN || sampleBytes == 0))) {
        status = STATUS_INVALID_PARAMETER;
        goto Fail;
    }
    m_ulAsioRingRate = rate;
    // The owner's sizes and latencies follow its rings: a rate set while it had buffers
    // reaches its answers only now.
    client->SampleRate = rate;
    m_ulAsioRingSampleType = sampleType;
    m_ulAsioRingIoFormat = ioFormat;
    m_ulAsioBytesPerSample = dsd ? 8 : sampleBytes;
    m_ulAsioEngineCount = min(m_pHalAudio != NULL ? m_pHalAudio->GetStreamEngineCount() : 0,
                              m_AsioSettings.StreamCount);

    for (ULONG index = 0; index < m_ulAsioEngineCount; ++index) {
        AUDIO_FEATURE_CAPS capabilities;
        RtlZeroMemory(&capabilities, sizeof(capabilities));
        m_pHalAudio->GetEngineCapabilities(index, &capabilities);
        if ((capabilities.StreamFlags & AUDIO_STREAM_FLAG_ASIO) == 0) {
            continue;
        }
        IStreamEngine* engine = NULL;
        status = m_pHalAudio->GetStreamEngine(index, &engine);
        if (!NT_SUCCESS(status) || engine == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Fail;
        }
        ULONG channels = AsioChannelCount(engine, ioFormat);
        BOOLEAN capture = engine->IsCapture() != 0;
        // In 64 bits: a rate and a channel count from the device cannot wrap the size.
        ULONGLONG frameBytes = static_cast<ULONGLONG>(channels) * (dsd ? 8 : sampleBytes);
        ULONGLONG framesPerSecond = dsd ? rate / 64 : rate;
        ULONGLONG length = frameBytes != 0 ? framesPerSecond * frameBytes * 40 / 1000 : 0;
        length -= frameBytes != 0 ? length % frameBytes : 0;
        if (length == 0 || length > ASIO_RING_MAX_LENGTH) {
            status = STATUS_INVALID_PARAMETER;
            goto Fail;
        }
        PASIO_STREAM_SLOT slot = &m_AsioSettings.StreamTable[index];
        status = AsioAllocateRing(slot, static_cast<ULONG>(length), dsd);
        if (!NT_SUCCESS(status)) {
            goto Fail;
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioLock, &irql);
        slot->Channels = channels;
        slot->IsInput = capture ? 1 : 0;
        slot->FirstChannel = capture ? inputs : outputs;
        AsioPublish(slot);
        KeReleaseSpinLock(&m_AsioLock, irql);
        if (capture) {
            inputs += channels;
        } else {
            outputs += channels;
        }
        ++engines;
    }

    m_ulAsioPeriod = period;
    for (ULONG entry = 0; entry < count; ++entry) {
        ULONG isInput = request->Channels[entry].IsInput != 0 ? 1 : 0;
        ULONG channel = request->Channels[entry].Channel;
        for (ULONG index = 0; index < m_ulAsioEngineCount; ++index) {
            PASIO_STREAM_SLOT slot = &m_AsioSettings.StreamTable[index];
            if (slot->Ring != NULL && slot->IsInput == isInput && channel >= slot->FirstChannel &&
                channel - slot->FirstChannel < slot->Channels) {
                slot->Selected = 1;
                break;
            }
        }
    }
    if (*Length != engines * sizeof(ULONG64)) {
        status = STATUS_INVALID_PARAMETER;
        goto Fail;
    }
    {
        PULONG64 addresses = static_cast<PULONG64>(Addresses);
        ULONG written = 0;
        LONG signal = -1;
        BOOLEAN captureSignal = FALSE;
        for (ULONG index = 0; index < m_ulAsioEngineCount; ++index) {
            PASIO_STREAM_SLOT slot = &m_AsioSettings.StreamTable[index];
            if (slot->Ring == NULL) {
                continue;
            }
            addresses[written++] = reinterpret_cast<ULONG_PTR>(slot->UserAddress);
            if (slot->Selected && (slot->IsInput || !captureSignal)) {
                signal = static_cast<LONG>(index);
                captureSignal = slot->IsInput != 0;
            }
        }
        if (signal < 0) {
            status = STATUS_INVALID_PARAMETER;
            goto Fail;
        }
        m_AsioSettings.StreamTable[signal].Signal = 1;
    }
    AsioPrepareRings();
    status = AsioRegisterClients();
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    client->BuffersCreated = 1;
    m_PowerLock.Unlock();
    return STATUS_SUCCESS;

Fail:
    // The caller stays the owner until it disposes or closes, but owns no buffers.
    m_ulAsioBuffersOwned = 0;
    AsioReleaseRings();
    m_PowerLock.Unlock();
    return status;
}

// Ends the owner's buffers: a running stream stops first, then the clients are
// unregistered and the rings unmapped and freed. PASSIVE_LEVEL, in the owner's process.
// STATUS_INVALID_PARAMETER for a caller that owns no buffers; STATUS_ACCESS_DENIED, with
// nothing changed, from a process the rings are not mapped into.
STDMETHODIMP_(NTSTATUS) CUsbDevice::DisposeBuffers(PFILE_OBJECT FileObject) {
    PAGED_CODE();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_PowerLock.Lock();
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && client == m_pAsioOwner) {
        status = STATUS_SUCCESS;
        PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
        for (ULONG index = 0; table != NULL && index < m_AsioSettings.StreamCount; ++index) {
            if (table[index].Ring != NULL && table[index].Process != PsGetCurrentProcess()) {
                status = STATUS_ACCESS_DENIED;
            }
        }
        if (NT_SUCCESS(status)) {
            AsioDropBuffers(client);
        }
    }
    m_PowerLock.Unlock();
    return status;
}
