// The ASIO settings' defaults, their validation, the OEM defaults and the stream table.
#include "AsioDefaults.h"

#include <ksmedia.h>

#include "UsbDeviceIds.h"
#include "framework/Settings.h"

// The maker's DSD subtype: the maker's vendor ID followed by the fields of the
// WAVEFORMATEX-derived subtypes.
static const GUID g_MakerDsdSubtype = {
    USB_VID_MAKER, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

static BOOLEAN IsOfferedSampleType(ULONG Type) {
    return Type == ASIO_SAMPLE_INT16_LSB || Type == ASIO_SAMPLE_INT24_LSB ||
           Type == ASIO_SAMPLE_INT32_LSB || Type == ASIO_SAMPLE_INT32_LSB16 ||
           Type == ASIO_SAMPLE_INT32_LSB24;
}

// Reads one 4-byte setting into *Value when it is stored. PASSIVE_LEVEL. The read's
// status: *Value is left alone unless it succeeded.
static NTSTATUS ReadSetting(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PULONG Value) {
    PAGED_CODE();
    ULONG stored = 0;
    NTSTATUS status =
        AccessSetting(DeviceObject, SETTINGS_MODE_READ, &stored, sizeof(stored), Name);
    if (NT_SUCCESS(status)) {
        *Value = stored;
    }
    return status;
}

BOOLEAN AsioEngineSupportsRate(IStreamEngine* Engine, ULONG Rate) {
    PAGED_CODE();
    ULONG count = Engine->GetFormatCount();
    for (ULONG index = 0; index < count; ++index) {
        WAVEFORMATEXTENSIBLE format;
        RtlZeroMemory(&format, sizeof(format));
        if (!NT_SUCCESS(Engine->GetFormat(index, &format))) {
            continue;
        }
        if (Rate < ASIO_DSD_RATE_MIN) {
            if (IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
                format.Format.nSamplesPerSec == Rate) {
                return TRUE;
            }
            continue;
        }
        if (!IsEqualGUID(format.SubFormat, g_MakerDsdSubtype)) {
            continue;
        }
        ULONG bits = format.Format.wBitsPerSample;
        ULONG pairs = format.Format.nChannels / 2;
        if (bits == 16) {
            if (format.Format.nSamplesPerSec == Rate / 16) {
                return TRUE;
            }
        } else if (bits != 0 && pairs != 0 && format.Format.nSamplesPerSec == Rate / bits / pairs) {
            return TRUE;
        }
    }
    return FALSE;
}

// TRUE when every ASIO-capable engine of the HAL can run at Rate. PASSIVE_LEVEL.
// FALSE for a zero rate and when an engine cannot be looked at.
static BOOLEAN EveryAsioEngineSupportsRate(IAudioHal* Hal, ULONG Rate) {
    PAGED_CODE();
    if (Rate == 0) {
        return FALSE;
    }
    ULONG count = Hal->GetStreamEngineCount();
    for (ULONG index = 0; index < count; ++index) {
        AUDIO_FEATURE_CAPS capabilities;
        RtlZeroMemory(&capabilities, sizeof(capabilities));
        Hal->GetEngineCapabilities(index, &capabilities);
        if ((capabilities.StreamFlags & AUDIO_STREAM_FLAG_ASIO) == 0) {
            continue;
        }
        IStreamEngine* engine = NULL;
        if (!NT_SUCCESS(Hal->GetStreamEngine(index, &engine)) ||
            !AsioEngineSupportsRate(engine, Rate)) {
            return FALSE;
        }
    }
    return TRUE;
}

// The sample type an OEM headset starts with when none is stored. Any IRQL.
static ULONG OemSampleType(USHORT VendorId, USHORT ProductId) {
    if (VendorId == USB_VID_OEM_ASIO_E) {
        if (ProductId == USB_PID_OEM_ASIO_E_FIRST) {
            return ASIO_SAMPLE_INT24_LSB;
        }
        if (ProductId == USB_PID_OEM_ASIO_E_SECOND || ProductId == USB_PID_OEM_ASIO_E_THIRD) {
            return ASIO_SAMPLE_INT32_LSB24;
        }
    }
    if (VendorId == USB_VID_OEM_ASIO_F &&
        (ProductId == USB_PID_OEM_ASIO_F_FIRST || ProductId == USB_PID_OEM_ASIO_F_SECOND)) {
        return ASIO_SAMPLE_INT32_LSB24;
    }
    return ASIO_DEFAULT_SAMPLE_TYPE;
}

void AsioFreeSettings(PASIO_SETTINGS Settings) {
    if (Settings->StreamTable != NULL) {
        ExFreePoolWithTag(Settings->StreamTable, ASIO_STREAM_TABLE_TAG);
        Settings->StreamTable = NULL;
    }
    Settings->StreamCount = 0;
}

NTSTATUS AsioInitializeSettings(IAudioHal* Hal, PDEVICE_OBJECT DeviceObject, USHORT VendorId,
                                USHORT ProductId, PASIO_SETTINGS Settings) {
    PAGED_CODE();
    AsioFreeSettings(Settings);
    ULONG count = Hal->GetStreamEngineCount();
    if (count != 0) {
        // The engine count is small (one per streaming interface): no overflow.
        SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(ASIO_STREAM_SLOT);
        Settings->StreamTable = static_cast<PASIO_STREAM_SLOT>(
            ExAllocatePoolWithTag(NonPagedPoolNx, bytes, ASIO_STREAM_TABLE_TAG));
        if (Settings->StreamTable == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(Settings->StreamTable, bytes);
        Settings->StreamCount = count;
    }

    // Stored values may come from an INI file: each is taken only when it is usable.
    Settings->SampleType = ASIO_DEFAULT_SAMPLE_TYPE;
    Settings->RequestedSampleType = ASIO_DEFAULT_SAMPLE_TYPE;
    Settings->LatencyIndex = ASIO_DEFAULT_LATENCY_INDEX;
    Settings->SampleRate = ASIO_DEFAULT_SAMPLE_RATE;
    ReadSetting(DeviceObject, L"ASIOMLDataBitDepth", &Settings->SampleType);
    ReadSetting(DeviceObject, L"ASIOMLDataBitDepth", &Settings->RequestedSampleType);
    ReadSetting(DeviceObject, L"ASIOMLDataLatency", &Settings->LatencyIndex);
    ReadSetting(DeviceObject, L"ASIOMLSampleRate", &Settings->SampleRate);
    if (!IsOfferedSampleType(Settings->SampleType)) {
        Settings->SampleType = ASIO_DEFAULT_SAMPLE_TYPE;
    }
    if (!IsOfferedSampleType(Settings->RequestedSampleType)) {
        Settings->RequestedSampleType = ASIO_DEFAULT_SAMPLE_TYPE;
    }
    if (Settings->LatencyIndex >= ASIO_LATENCY_INDEX_COUNT) {
        Settings->LatencyIndex = ASIO_DEFAULT_LATENCY_INDEX;
    }
    // A PCM rate below 1000 leaves less than a frame per transfer.
    if (Settings->SampleRate < 1000 || !EveryAsioEngineSupportsRate(Hal, Settings->SampleRate)) {
        Settings->SampleRate = ASIO_DEFAULT_SAMPLE_RATE;
    }

    for (ULONG index = 0; index < count; ++index) {
        AUDIO_FEATURE_CAPS capabilities;
        RtlZeroMemory(&capabilities, sizeof(capabilities));
        Hal->GetEngineCapabilities(index, &capabilities);
        if ((capabilities.StreamFlags & AUDIO_STREAM_FLAG_ASIO) == 0) {
            continue;
        }
        ULONG stored = 0;
        NTSTATUS status = AccessSetting(DeviceObject, SETTINGS_MODE_READ, &stored, sizeof(stored),
                                        L"ASIOMLDataBitDepth");
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
            continue;
        }
        ULONG type = OemSampleType(VendorId, ProductId);
        Settings->SampleType = type;
        Settings->RequestedSampleType = type;
        if (type != ASIO_DEFAULT_SAMPLE_TYPE) {
            // A failed write leaves the default in effect all the same.
            AccessSetting(DeviceObject, SETTINGS_MODE_WRITE, &type, sizeof(type),
                          L"ASIOMLDataBitDepth");
        }
        break;
    }
    return STATUS_SUCCESS;
}
