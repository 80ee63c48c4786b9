// CUsbDevice: the queries of the ASIO private interface: the driver name, channel
// counts and channel information, sample types, latencies, buffer sizes, the rate and
// the I/O format, and what the ASIO-capable stream engines support. Every output comes
// from user mode: its length is checked before anything is written, and what a query
// writes is what its length reports.
#include "UsbDevice.h"

#include <ksmedia.h>
#include <ntstrsafe.h>

#include "UsbChipString.h"
#include "UsbDeviceIds.h"
#include "framework/AudioFeatureCaps.h"

// The name reported when the device names no product.
static const CHAR g_AsioFixedDriverName[] = "Orvant USB ASIO Device";
// Bytes of the product-string read: the descriptor's transfer length, and the buffer.
#define ASIO_PRODUCT_STRING_TRANSFER 256
#define ASIO_PRODUCT_STRING_BUFFER   260

// Latency table in milliseconds, by latency index.
static const ULONG g_AsioLatencyMs[ASIO_LATENCY_INDEX_COUNT] = {4, 6, 8, 10, 20, 30, 40, 50};

// The types offered to clients, in the order they are reported.
static const ULONG g_AsioOfferedTypes[] = {
    ASIO_SAMPLE_INT16_LSB,   ASIO_SAMPLE_INT24_LSB, ASIO_SAMPLE_INT32_LSB16,
    ASIO_SAMPLE_INT32_LSB24, ASIO_SAMPLE_INT32_LSB,
};
#define ASIO_OFFERED_TYPE_COUNT ARRAYSIZE(g_AsioOfferedTypes)

// The maker's DSD subtype: the maker's vendor ID followed by the fields of the
// WAVEFORMATEX-derived subtypes.
static const GUID g_AsioDsdSubtype = {
    USB_VID_MAKER, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The latency table entry of an index; a stored index beyond the table reads as the
// default, so no lookup ever leaves it.
// The output check of a query that answers a record of Needed bytes: a length of 0 is
// a size query (STATUS_BUFFER_OVERFLOW), a missing output STATUS_INVALID_PARAMETER, a
// shorter one STATUS_BUFFER_TOO_SMALL. *Length becomes Needed unless the output is
// missing. Any IRQL.
static NTSTATUS AsioCheckRecordOutput(PVOID Output, ULONG Needed, PULONG Length) {
    NTSTATUS status = STATUS_SUCCESS;
    if (*Length == 0) {
        status = STATUS_BUFFER_OVERFLOW;
    } else if (Output == NULL) {
        return STATUS_INVALID_PARAMETER;
    } else if (*Length < Needed) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    *Length = Needed;
    return status;
}

static ULONG AsioLatencyMs(ULONG Index) {
    return g_AsioLatencyMs[Index < ASIO_LATENCY_INDEX_COUNT ? Index : ASIO_DEFAULT_LATENCY_INDEX];
}

static BOOLEAN IsDsdRate(ULONG Rate) {
    return Rate >= ASIO_DSD_RATE_MIN;
}

// TRUE for a format of the I/O format: PCM, or the maker's DSD subtype.
static BOOLEAN FormatHasIoFormat(const WAVEFORMATEXTENSIBLE* Format, ULONG IoFormat) {
    if (IoFormat == ASIO_IO_FORMAT_PCM) {
        return IsEqualGUID(Format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    }
    if (IoFormat == ASIO_IO_FORMAT_DSD) {
        return IsEqualGUID(Format->SubFormat, g_AsioDsdSubtype);
    }
    return FALSE;
}

// The ASIO sample type a PCM format carries, by its container and valid bits; 0 for
// none offered.
static ULONG AsioTypeOfFormat(const WAVEFORMATEXTENSIBLE* Format) {
    switch (Format->Format.wBitsPerSample) {
    case 16:
        return ASIO_SAMPLE_INT16_LSB;
    case 24:
        return ASIO_SAMPLE_INT24_LSB;
    case 32:
        if (Format->Samples.wValidBitsPerSample == 16) {
            return ASIO_SAMPLE_INT32_LSB16;
        }
        if (Format->Samples.wValidBitsPerSample == 24) {
            return ASIO_SAMPLE_INT32_LSB24;
        }
        return ASIO_SAMPLE_INT32_LSB;
    default:
        return 0;
    }
}

// Calls Visit for each format of the engine that can be read. PASSIVE_LEVEL.
template <typename TVisit> static void ForEachFormat(IStreamEngine* Engine, TVisit Visit) {
    ULONG count = Engine->GetFormatCount();
    for (ULONG index = 0; index < count; ++index) {
        WAVEFORMATEXTENSIBLE format;
        RtlZeroMemory(&format, sizeof(format));
        if (NT_SUCCESS(Engine->GetFormat(index, &format))) {
            Visit(&format);
        }
    }
}

// The engine's channel count in the I/O format: the most channels among its formats of
// that kind. PASSIVE_LEVEL.
ULONG AsioChannelCount(IStreamEngine* Engine, ULONG IoFormat) {
    ULONG channels = 0;
    ForEachFormat(Engine, [&](const WAVEFORMATEXTENSIBLE* Format) {
        if (FormatHasIoFormat(Format, IoFormat) && Format->Format.nChannels > channels) {
            channels = Format->Format.nChannels;
        }
    });
    return channels;
}

// The next ASIO-capable engine from *Index on, borrowed; *Index moves past it.
// PASSIVE_LEVEL. STATUS_NO_MORE_ENTRIES after the last; a failing GetStreamEngine's
// status.
NTSTATUS CUsbDevice::AsioNextEngine(PULONG Index, IStreamEngine** Engine) {
    PAGED_CODE();
    *Engine = NULL;
    ULONG count = GetStreamEngineCount();
    while (*Index < count) {
        ULONG index = (*Index)++;
        AUDIO_FEATURE_CAPS capabilities;
        RtlZeroMemory(&capabilities, sizeof(capabilities));
        GetEngineCapabilities(index, &capabilities);
        if ((capabilities.StreamFlags & AUDIO_STREAM_FLAG_ASIO) == 0) {
            continue;
        }
        NTSTATUS status = GetStreamEngine(index, Engine);
        if (!NT_SUCCESS(status) || *Engine == NULL) {
            *Engine = NULL;
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

// Whether every ASIO-capable engine has a format of the I/O format and, with CheckRate,
// runs at Rate in it. PASSIVE_LEVEL, under the power lock. STATUS_UNSUCCESSFUL when
// some engine lacks it, STATUS_INVALID_PARAMETER with no ASIO-capable engine, a failing
// GetStreamEngine's status.
NTSTATUS CUsbDevice::AsioEnginesSupport(ULONG IoFormat, BOOLEAN CheckRate, ULONG Rate) {
    PAGED_CODE();
    ULONG index = 0;
    ULONG engines = 0;
    IStreamEngine* engine = NULL;
    NTSTATUS status;
    while ((status = AsioNextEngine(&index, &engine)) == STATUS_SUCCESS) {
        ++engines;
        BOOLEAN supported = FALSE;
        if (CheckRate) {
            // A rate counts only in the I/O format it belongs to.
            supported = IsDsdRate(Rate) == (IoFormat == ASIO_IO_FORMAT_DSD) &&
                        AsioEngineSupportsRate(engine, Rate);
        } else {
            ForEachFormat(engine, [&](const WAVEFORMATEXTENSIBLE* Format) {
                supported = supported || FormatHasIoFormat(Format, IoFormat);
            });
        }
        if (!supported) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (status != STATUS_NO_MORE_ENTRIES) {
        return status;
    }
    return engines != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The device's product string, without trailing blanks, as 8-bit characters into Name
// (*Length bytes) with the size rules of GetDriverName. PASSIVE_LEVEL. The read's
// failure; STATUS_INVALID_PARAMETER without memory; STATUS_NOT_FOUND for an empty string
// or a reply that is no string descriptor.
NTSTATUS CUsbDevice::AsioProductName(PCHAR Name, PULONG Length) {
    PAGED_CODE();
    PUCHAR buffer = static_cast<PUCHAR>(
        ExAllocatePoolZero(NonPagedPoolNx, ASIO_PRODUCT_STRING_BUFFER, USB_DEVICE_TAG));
    PURB urb = static_cast<PURB>(ExAllocatePoolZero(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_TAG));
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG characters = 0;
    CHAR ansi[ASIO_PRODUCT_STRING_TRANSFER / sizeof(WCHAR) + 1];
    ANSI_STRING ansiString;
    UNICODE_STRING unicode;
    if (buffer == NULL || urb == NULL) {
        goto Exit;
    }
    status = UsbReadStringDescriptor(static_cast<IUsbDevice*>(this), urb, m_ucProductIndex, buffer,
                                     ASIO_PRODUCT_STRING_TRANSFER, &characters);
    if (status == STATUS_DEVICE_DATA_ERROR) {
        status = STATUS_NOT_FOUND; // a reply that is no string names no product
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    {
        PCWSTR text = reinterpret_cast<PCWSTR>(buffer + 2);
        while (characters > 0 && text[characters - 1] == L' ') {
            --characters;
        }
        if (characters == 0) {
            status = STATUS_NOT_FOUND;
            goto Exit;
        }
        unicode.Buffer = const_cast<PWSTR>(text);
        unicode.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
        unicode.MaximumLength = unicode.Length;
        ansiString.Buffer = ansi;
        ansiString.Length = 0;
        ansiString.MaximumLength = sizeof(ansi);
        status = RtlUnicodeStringToAnsiString(&ansiString, &unicode, FALSE);
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
        ULONG needed = ansiString.Length + 1UL;
        if (*Length == 0) {
            status = STATUS_BUFFER_OVERFLOW;
        } else if (*Length < needed || Name == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(Name, ansi, ansiString.Length);
            Name[ansiString.Length] = '\0';
            status = STATUS_SUCCESS;
        }
        *Length = needed;
    }

Exit:
    if (urb != NULL) {
        ExFreePoolWithTag(urb, USB_DEVICE_TAG);
    }
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, USB_DEVICE_TAG);
    }
    return status;
}

// The driver name: the device's product string, or the fixed name when it names none.
// PASSIVE_LEVEL. *Length: in the output's size; out the name's size with its NUL, which
// is what was written on success. A size query (length 0) answers STATUS_BUFFER_OVERFLOW;
// STATUS_BUFFER_TOO_SMALL for a product string that does not fit.
STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetDriverName(PFILE_OBJECT FileObject, PCHAR Name, PULONG Length) {
    PAGED_CODE();
    if (Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (AsioRequestClient(FileObject, &status) != NULL) {
        status = STATUS_NOT_FOUND;
        if (m_ucProductIndex != 0) {
            status = AsioProductName(Name, Length);
        }
        if (status == STATUS_NOT_FOUND) {
            ULONG needed = sizeof(g_AsioFixedDriverName);
            if (*Length == 0) {
                *Length = needed;
                status = STATUS_BUFFER_OVERFLOW;
            } else if (Name == NULL) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                ULONG copied = *Length < needed ? *Length - 1 : needed - 1;
                RtlCopyMemory(Name, g_AsioFixedDriverName, copied);
                Name[copied] = '\0';
                *Length = copied + 1;
                status = STATUS_SUCCESS;
            }
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Counts the ASIO-capable engines and their output and input channels in the client's
// I/O format. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a record that is not 16 bytes,
// without a client or an ASIO-capable engine (the record then stays zero).
STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetChannelCounts(PFILE_OBJECT FileObject, PVOID Counts, ULONG Length) {
    PAGED_CODE();
    if (Counts == NULL || Length != sizeof(ASIO_CHANNEL_COUNTS)) {
        return STATUS_INVALID_PARAMETER;
    }
    ASIO_CHANNEL_COUNTS counts;
    RtlZeroMemory(&counts, sizeof(counts));
    RtlZeroMemory(Counts, sizeof(counts));
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL) {
        ULONG index = 0;
        IStreamEngine* engine = NULL;
        while ((status = AsioNextEngine(&index, &engine)) == STATUS_SUCCESS) {
            ULONG channels = AsioChannelCount(engine, client->IoFormat);
            if (engine->IsCapture()) {
                counts.InputChannels += channels;
            } else {
                counts.OutputChannels += channels;
            }
            ++counts.Engines;
        }
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = counts.Engines != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(Counts, &counts, sizeof(counts));
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Completes the channel record: the channel's engine among the ASIO-capable engines of
// its direction, its name "<engine>_<index> ch", whether the buffers are owned and its
// sample type. PASSIVE_LEVEL. All 52 bytes are written on success. STATUS_INVALID_PARAMETER
// for a record that is not 52 bytes, without a client, or for a channel no engine has;
// STATUS_INSUFFICIENT_RESOURCES without memory for the engine name.
STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetChannelInfo(PFILE_OBJECT FileObject, PVOID Info, ULONG Length) {
    PAGED_CODE();
    PWSTR engineName = static_cast<PWSTR>(ExAllocatePoolZero(
        PagedPool, (STREAM_ENGINE_NAME_CCH_MAX + 1) * sizeof(WCHAR), USB_DEVICE_TAG));
    if (engineName == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Info == NULL || Length != sizeof(ASIO_CHANNEL_INFO)) {
        ExFreePoolWithTag(engineName, USB_DEVICE_TAG);
        return STATUS_INVALID_PARAMETER;
    }
    ASIO_CHANNEL_INFO info;
    RtlCopyMemory(&info, Info, sizeof(info));
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL) {
        ULONG wanted = static_cast<ULONG>(info.Channel);
        ULONG isInput = info.IsInput != 0 ? 1 : 0;
        ULONG total = 0;
        ULONG index = 0;
        IStreamEngine* engine = NULL;
        while ((status = AsioNextEngine(&index, &engine)) == STATUS_SUCCESS) {
            if (engine->IsCapture() != isInput) {
                continue;
            }
            ULONG channels = AsioChannelCount(engine, client->IoFormat);
            if (wanted - total < channels) {
                break; // wanted >= total here: the totals only grow up to it
            }
            total += channels;
        }
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_INVALID_PARAMETER; // no engine has the channel
        }
        if (status == STATUS_SUCCESS) {
            status = engine->GetName(engineName);
        }
        if (NT_SUCCESS(status)) {
            engineName[STREAM_ENGINE_NAME_CCH_MAX] = L'\0';
            info.IsActive = m_ulAsioBuffersOwned != 0 ? 1 : 0;
            info.ChannelGroup = 0;
            info.Type = client->IoFormat == ASIO_IO_FORMAT_DSD
                            ? ASIO_SAMPLE_DSD_INT8_MSB1
                            : static_cast<LONG>(m_AsioSettings.SampleType);
            RtlZeroMemory(info.Name, sizeof(info.Name));
            // A long engine name is cut to the record's field; the cut is no error.
            RtlStringCbPrintfA(info.Name, sizeof(info.Name), "%ws_%02d ch", engineName,
                               wanted - total);
            RtlCopyMemory(Info, &info, sizeof(info));
            status = STATUS_SUCCESS;
        }
    }
    m_PowerLock.Unlock();
    ExFreePoolWithTag(engineName, USB_DEVICE_TAG);
    return status;
}

// The offered sample types that every ASIO-capable engine has, after the requested type
// and their count; the requested type becomes the client's. PASSIVE_LEVEL. *Length: in
// the output's size, out the bytes the record takes (8 + 4 per type), written on success.
// A size query (length 0) answers STATUS_BUFFER_OVERFLOW; a shorter output
// STATUS_BUFFER_TOO_SMALL; STATUS_INVALID_PARAMETER without a client or an ASIO-capable
// engine.
STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetSampleTypes(PFILE_OBJECT FileObject, PVOID Types, PULONG Length) {
    PAGED_CODE();
    if (Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL) {
        BOOLEAN supported[ASIO_OFFERED_TYPE_COUNT];
        for (ULONG type = 0; type < ASIO_OFFERED_TYPE_COUNT; ++type) {
            supported[type] = TRUE;
        }
        ULONG engines = 0;
        ULONG index = 0;
        IStreamEngine* engine = NULL;
        while ((status = AsioNextEngine(&index, &engine)) == STATUS_SUCCESS) {
            ++engines;
            BOOLEAN has[ASIO_OFFERED_TYPE_COUNT] = {};
            ForEachFormat(engine, [&](const WAVEFORMATEXTENSIBLE* Format) {
                ULONG code = AsioTypeOfFormat(Format);
                for (ULONG type = 0; type < ASIO_OFFERED_TYPE_COUNT; ++type) {
                    has[type] = has[type] || g_AsioOfferedTypes[type] == code;
                }
            });
            for (ULONG type = 0; type < ASIO_OFFERED_TYPE_COUNT; ++type) {
                supported[type] = supported[type] && has[type];
            }
        }
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = engines != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            ULONG count = 0;
            for (ULONG type = 0; type < ASIO_OFFERED_TYPE_COUNT; ++type) {
                count += supported[type] ? 1 : 0;
            }
            status = AsioCheckRecordOutput(Types, (2 + count) * sizeof(ULONG), Length);
            if (NT_SUCCESS(status)) {
                PULONG record = static_cast<PULONG>(Types);
                record[0] = m_AsioSettings.RequestedSampleType;
                record[1] = count;
                ULONG written = 2;
                for (ULONG type = 0; type < ASIO_OFFERED_TYPE_COUNT; ++type) {
                    if (supported[type]) {
                        record[written++] = g_AsioOfferedTypes[type];
                    }
                }
                client->SampleType = m_AsioSettings.RequestedSampleType;
            }
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// The latency index and the latency table. PASSIVE_LEVEL. *Length: in the output's size,
// out 40, the bytes written on success. A size query (length 0) answers
// STATUS_BUFFER_OVERFLOW; a shorter output STATUS_BUFFER_TOO_SMALL;
// STATUS_INVALID_PARAMETER without a client.
STDMETHODIMP_(NTSTATUS)
CUsbDevice::GetBufferSizes(PFILE_OBJECT FileObject, PVOID Sizes, PULONG Length) {
    PAGED_CODE();
    if (Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL) {
        status = AsioCheckRecordOutput(Sizes, sizeof(ASIO_BUFFER_SIZES), Length);
        if (NT_SUCCESS(status)) {
            client->LatencyIndex = m_AsioSettings.LatencyIndex;
            ASIO_BUFFER_SIZES sizes;
            sizes.LatencyIndex = m_AsioSettings.LatencyIndex;
            sizes.Count = ASIO_LATENCY_INDEX_COUNT;
            RtlCopyMemory(sizes.Milliseconds, g_AsioLatencyMs, sizeof(sizes.Milliseconds));
            RtlCopyMemory(Sizes, &sizes, sizeof(sizes));
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Input and output latency in samples for the latency index in effect, at the client's
// rate and I/O format. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a client or output.
STDMETHODIMP_(NTSTATUS) CUsbDevice::GetLatencies(PFILE_OBJECT FileObject, PLONG Latencies) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && Latencies != NULL) {
        client->LatencyIndex = m_AsioSettings.LatencyIndex;
        ULONG64 ms = AsioLatencyMs(client->LatencyIndex);
        ULONG rate = client->SampleRate;
        ULONG64 input;
        ULONG64 output;
        if (client->IoFormat != ASIO_IO_FORMAT_DSD) {
            input = rate / 1000 * ms;
            output = rate / 1000 * ms * 2;
        } else if (!IsDsdRate(rate)) {
            input = ms * 2816;
            output = ms * 5632;
        } else if (rate % 44100 != 0) {
            ULONG64 m = rate / 48000;
            input = ms * m * 48;
            output = m * ms * 96;
        } else {
            ULONG64 m = rate / 44100;
            input = m * ms * 44;
            output = m * ms * 88;
        }
        // Rates are 32-bit: at 50 ms nothing here comes near a LONG's range.
        Latencies[0] = static_cast<LONG>(input);
        Latencies[1] = static_cast<LONG>(output);
        status = STATUS_SUCCESS;
    }
    m_PowerLock.Unlock();
    return status;
}

// The rate in effect. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a client or output.
STDMETHODIMP_(NTSTATUS) CUsbDevice::GetSampleRate(PFILE_OBJECT FileObject, PULONG Rate) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (Rate != NULL && AsioRequestClient(FileObject, &status) != NULL) {
        *Rate = m_AsioSettings.SampleRate;
        status = STATUS_SUCCESS;
    }
    m_PowerLock.Unlock();
    return status;
}

// Whether every ASIO-capable engine runs at the rate in the client's I/O format.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL when one does not; STATUS_INVALID_PARAMETER
// without a client, a rate or an ASIO-capable engine.
STDMETHODIMP_(NTSTATUS) CUsbDevice::CanSampleRate(PFILE_OBJECT FileObject, PULONG Rate) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && Rate != NULL) {
        status = AsioEnginesSupport(client->IoFormat, TRUE, *Rate);
    }
    m_PowerLock.Unlock();
    return status;
}

// Minimum, maximum, preferred and granularity of the buffer in samples at the client's
// rate and I/O format, the preferred size from the latency index in effect.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a client or output, and in DSD for a
// rate that is no multiple of 44100 or 48000 from the lowest DSD rate on.
STDMETHODIMP_(NTSTATUS) CUsbDevice::GetBufferSize(PFILE_OBJECT FileObject, PLONG Sizes) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && Sizes != NULL) {
        client->LatencyIndex = m_AsioSettings.LatencyIndex;
        ULONG rate = client->SampleRate;
        ULONG index = client->LatencyIndex;
        if (client->IoFormat != ASIO_IO_FORMAT_DSD) {
            Sizes[0] = static_cast<LONG>(rate / 1000 * 4);
            Sizes[1] = static_cast<LONG>(rate / 1000 * 50);
            Sizes[2] = static_cast<LONG>(rate / 1000 * AsioLatencyMs(index));
            Sizes[3] = 1;
            status = STATUS_SUCCESS;
        } else if (IsDsdRate(rate) && (rate % 44100 == 0 || rate % 48000 == 0)) {
            ULONG m = rate % 44100 == 0 ? rate / 44100 : rate / 48000;
            ULONG f = rate % 44100 == 0 ? 44 : 48;
            Sizes[0] = static_cast<LONG>(m * 6 * f);
            Sizes[1] = static_cast<LONG>(m * 50 * f);
            Sizes[2] = static_cast<LONG>(m * AsioLatencyMs(index < 1 ? 1 : index) * f);
            Sizes[3] = static_cast<LONG>(m);
            status = STATUS_SUCCESS;
        }
    }
    m_PowerLock.Unlock();
    return status;
}

// Whether every ASIO-capable engine has a format of the I/O format; nothing changes.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL when one has none (any value but PCM and DSD);
// STATUS_INVALID_PARAMETER without a client, a value or an ASIO-capable engine.
STDMETHODIMP_(NTSTATUS) CUsbDevice::CanDoIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (IoFormat != NULL && AsioRequestClient(FileObject, &status) != NULL) {
        status = AsioEnginesSupport(*IoFormat, FALSE, 0);
    }
    m_PowerLock.Unlock();
    return status;
}

// The client's I/O format. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a client or
// output.
STDMETHODIMP_(NTSTATUS) CUsbDevice::GetIoFormat(PFILE_OBJECT FileObject, PULONG IoFormat) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client != NULL && IoFormat != NULL) {
        *IoFormat = client->IoFormat;
        status = STATUS_SUCCESS;
    }
    m_PowerLock.Unlock();
    return status;
}
