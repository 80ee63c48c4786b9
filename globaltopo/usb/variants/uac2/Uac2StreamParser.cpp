// CUsbHalUac2: the stream side of the UAC2 parsers. The walk is the UAC1 stream
// parser's (UacParseStreams); this file gives it the UAC2 table and steps: the engine
// of a terminal takes the terminal's clock source, an AS_GENERAL carries the channels
// and the formats bitmap, the rates come from the clock, and a capture path through a
// mixer makes the mixer answer as a terminal.
#include "UsbHalUac2.h"

#include "Uac2Descriptors.h"
#include "Uac2StreamClock.h"
#include "Uac2Terminal.h"
#include "UsbStreamEngineUac2In.h"
#include "UsbStreamEngineUac2Out.h"
#include "framework/IUacClock.h"
#include "framework/IUacMixer.h"
#include "framework/UacObjectType.h"
#include "usb/Uac1StreamParser.h"

// Subformats of the compressed type III formats.
#define UAC2_SUBFORMAT_IEC61937_AC3    0x00000092
#define UAC2_SUBFORMAT_IEC61937_WMAPRO 0x00000164

// An AS_GENERAL whose channel count can describe audio: 1 to 8. Any IRQL.
static BOOLEAN CheckUac2General(const UCHAR* Descriptor, ULONG Length) {
    UNREFERENCED_PARAMETER(Length);
    ULONG channels = Descriptor[UAC2_AS_GENERAL_CHANNELS_OFFSET];
    return channels >= 1 && channels <= UAC2_FORMAT_MAX_CHANNELS;
}

// A type I or III FORMAT_TYPE with subslots of 1 to 4 bytes and a bit resolution that
// fits them; other format types pass, for the parser to refuse. Any IRQL.
static BOOLEAN CheckUac2FormatType(const UCHAR* Descriptor, ULONG Length) {
    UNREFERENCED_PARAMETER(Length);
    UCHAR type = Descriptor[UAC2_FORMAT_TYPE_OFFSET];
    if (type != UAC1_FORMAT_TYPE_I && type != UAC1_FORMAT_TYPE_III) {
        return TRUE;
    }
    ULONG subslot = Descriptor[UAC2_FORMAT_SUBSLOT_OFFSET];
    ULONG bits = Descriptor[UAC2_FORMAT_BITS_OFFSET];
    return subslot >= 1 && subslot <= UAC2_FORMAT_MAX_SUBSLOT && bits >= 1 && bits <= 8 * subslot;
}

// What the UAC2 stream parser reads, with what it must hold; a refused AS_GENERAL or
// FORMAT_TYPE skips its alternate setting.
// clang-format off
static const DESCRIPTOR_RULE g_Uac2StreamRules[] = {
    //  DescriptorType                       Class            SubClass                     Protocol           Subtype              MinLength                         Check
    {   USB_INTERFACE_DESCRIPTOR_TYPE,       0,               0,                           0,                 0,                   sizeof(USB_INTERFACE_DESCRIPTOR), NULL },
    {   USB_ENDPOINT_DESCRIPTOR_TYPE,        0,               0,                           0,                 0,                   sizeof(USB_ENDPOINT_DESCRIPTOR),  NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE, UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOSTREAMING, UAC_PROTOCOL_UAC2, UAC1_AS_GENERAL,     UAC2_AS_GENERAL_MIN_LENGTH,       CheckUac2General },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE, UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOSTREAMING, UAC_PROTOCOL_UAC2, UAC1_AS_FORMAT_TYPE, UAC2_FORMAT_TYPE_MIN_LENGTH,      CheckUac2FormatType },
};
// clang-format on

static ULONG ReadUlong(const UCHAR* Bytes) {
    return ULONG(Bytes[0]) | ULONG(Bytes[1]) << 8 | ULONG(Bytes[2]) << 16 | ULONG(Bytes[3]) << 24;
}

// The engine of the terminal's direction, bound to the terminal's clock source: the
// clock object id goes into the pass for the formats. PASSIVE_LEVEL. The terminal
// query's or the clock lookup's failure; STATUS_INSUFFICIENT_RESOURCES.
static NTSTATUS NewUac2Engine(PVOID Context, IUacEntityList* Entities, PCUNIT Terminal,
                              BOOLEAN Capture, PUAC_STREAM_PASS Pass, CUsbStreamEngine** Engine) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    IUac2Terminal* terminal = NULL;
    NTSTATUS status =
        Terminal->QueryInterface(IID_IUac2Terminal, reinterpret_cast<PVOID*>(&terminal));
    ULONG clockId = 0;
    if (NT_SUCCESS(status)) {
        status = terminal->GetClockSourceId(&clockId);
        terminal->Release();
    }
    PCUNIT clock = NULL;
    if (NT_SUCCESS(status)) {
        status = Entities->FindEntityById(clockId, &clock);
    }
    // The id comes from the device: it may name the terminal itself or a unit, whose
    // first object is no clock.
    if (NT_SUCCESS(status) && clock->GetType() != UAC2_AC_CLOCK_SOURCE) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        status = clock->GetFirstObjectId(&Pass->ClockObjectId);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s interface %u: the terminal's clock source %u is no clock source we have: "
                 "0x%x\n",
                 "CUsbHalUac2::ParseStreams", Pass->InterfaceNumber, clockId, status);
        return status;
    }
    CUsbStreamEngine* engine = NULL;
    if (Capture) {
        engine = new (NonPagedPoolNx, UAC2_ENTITY_TAG)
            CUsbStreamEngineUac2In(NULL, Pass->InterfaceNumber, Pass->ClockObjectId);
    } else {
        engine = new (NonPagedPoolNx, UAC2_ENTITY_TAG)
            CUsbStreamEngineUac2Out(NULL, Pass->InterfaceNumber, Pass->ClockObjectId);
    }
    if (engine == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    static_cast<IStreamEngine*>(engine)->AddRef();
    *Engine = engine;
    return STATUS_SUCCESS;
}

static void RecordUac2General(PUAC_STREAM_PASS Pass, const UCHAR* Descriptor) {
    Pass->FormatType = Descriptor[UAC2_AS_GENERAL_TYPE_OFFSET];
    Pass->Formats = ReadUlong(Descriptor + UAC2_AS_GENERAL_FORMATS_OFFSET);
    Pass->Channels = Descriptor[UAC2_AS_GENERAL_CHANNELS_OFFSET];
    Pass->ChannelConfig = ReadUlong(Descriptor + UAC2_AS_GENERAL_CONFIG_OFFSET);
}

// The format type is the AS_GENERAL's.
static UCHAR Uac2FormatType(const UAC_STREAM_PASS* Pass, const UCHAR* Descriptor) {
    UNREFERENCED_PARAMETER(Descriptor);
    return Pass->FormatType;
}

// The template of the AS_GENERAL and the FORMAT_TYPE, offered at the clock's rates.
static NTSTATUS AddUac2Formats(PVOID Context, PUAC_STREAM_PASS Pass, const UCHAR* Descriptor) {
    PAGED_CODE();
    ULONG subslot = Descriptor[UAC2_FORMAT_SUBSLOT_OFFSET];
    WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof(format));
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = Pass->Channels;
    format.Format.nBlockAlign = static_cast<WORD>(Pass->Channels * subslot);
    format.Format.wBitsPerSample = static_cast<WORD>(subslot * 8);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = Descriptor[UAC2_FORMAT_BITS_OFFSET];
    format.dwChannelMask = Pass->ChannelConfig;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return static_cast<CUsbHalUac2*>(Context)->AddStreamFormats(Pass->Engine, Pass->ClockObjectId,
                                                                Pass->FormatType, Pass->Formats,
                                                                Pass->AltSetting, &format);
}

static NTSTATUS InsertUac2SoftwareMute(PVOID Context, IAudioHal* Hal, IUacEntityList* Entities,
                                       CUsbStreamEngine* Engine) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Hal);
    UNREFERENCED_PARAMETER(Entities);
    return static_cast<CUsbHalUac2*>(Context)->InsertSoftwareMute(Engine);
}

static const UAC_STREAM_PARSER g_Uac2StreamParser = {
    "CUsbHalUac2::ParseStreams",  // Name
    UAC_PROTOCOL_UAC2,            // Protocol
    UAC2_ENTITY_TAG,              // Tag
    g_Uac2StreamRules,            // Rules
    ARRAYSIZE(g_Uac2StreamRules), // RuleCount
    TRUE,                         // RefusalSkipsAltSetting
    NewUac2Engine,                // NewEngine
    RecordUac2General,            // RecordGeneral
    Uac2FormatType,               // FormatType
    AddUac2Formats,               // AddFormats
    InsertUac2SoftwareMute,       // InsertSoftwareMute
};

STDMETHODIMP_(NTSTATUS)
CUsbHalUac2::ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    return UacParseStreams(Configuration, Interface, Length, &g_Uac2StreamParser, this,
                           static_cast<IAudioHal*>(this), this);
}

// Whether the clock's rate is one a stream of that format type and bmFormats may run at
// (UAC2_MIN_STREAM_RATE to the type's maximum); a debugger message says which rate is
// left out. PASSIVE_LEVEL.
static BOOLEAN IsStreamRate(ULONG ClockObjectId, UCHAR FormatType, ULONG Formats, ULONG Rate) {
    PAGED_CODE();
    BOOLEAN vendor = FormatType == UAC1_FORMAT_TYPE_I && (Formats & UAC2_FORMATS_PCM) == 0 &&
                     (Formats & UAC2_FORMATS_VENDOR) != 0;
    ULONG maximum = vendor ? UAC2_MAX_VENDOR_STREAM_RATE : UAC2_MAX_PCM_STREAM_RATE;
    if (Rate >= UAC2_MIN_STREAM_RATE && Rate <= maximum) {
        return TRUE;
    }
    DbgPrint("%s clock object %u: %u Hz is outside %u to %u Hz; no format at it\n",
             "CUsbHalUac2::AddStreamFormats", ClockObjectId, Rate, UAC2_MIN_STREAM_RATE, maximum);
    return FALSE;
}

// Adds Format with a subformat whose first field is Subtype at Rate.
static NTSTATUS AddRateFormat(CUsbStreamEngine* Engine, WAVEFORMATEXTENSIBLE Format, ULONG Rate,
                              ULONG Subtype, ULONG AltSetting) {
    PAGED_CODE();
    Format.Format.nSamplesPerSec = Rate;
    Format.Format.nAvgBytesPerSec = Rate * Format.Format.nBlockAlign;
    return UacAddFormatWithSubtype(Engine, &Format, Subtype, AltSetting);
}

NTSTATUS CUsbHalUac2::AddStreamFormats(CUsbStreamEngine* Engine, ULONG ClockObjectId,
                                       UCHAR FormatType, ULONG Formats, ULONG AltSetting,
                                       const WAVEFORMATEXTENSIBLE* Template) {
    PAGED_CODE();
    if (Engine == NULL || Template == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacObject* object = NULL;
    NTSTATUS status = UacFindHalObject(static_cast<IAudioHal*>(this), ClockObjectId, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IUacClock* clock = NULL;
    status = object->QueryInterface(IID_IUacClock, reinterpret_cast<PVOID*>(&clock));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    PULONG rates = NULL;
    status = clock->GetSampleRateCount(&count);
    if (NT_SUCCESS(status) && count > UAC_CLOCK_MAX_RATES) {
        DbgPrint("%s clock object %u offers %u rates; the first %u are used\n",
                 "CUsbHalUac2::AddStreamFormats", ClockObjectId, count, UAC_CLOCK_MAX_RATES);
        count = UAC_CLOCK_MAX_RATES;
    }
    if (NT_SUCCESS(status) && count != 0) {
        rates = static_cast<PULONG>(
            ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), UAC2_ENTITY_TAG));
        status = rates != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (rates != NULL) {
        RtlZeroMemory(rates, count * sizeof(ULONG));
        // The clock object holds discrete rates only: a continuous subrange failed the
        // start already, when the clock source made its object.
        LONG read = static_cast<LONG>(count);
        status = clock->GetSampleRates(&read, rates);
        count = NT_SUCCESS(status) && read >= 0 && ULONG(read) < count ? ULONG(read) : count;
    }
    GUID vendor = KSDATAFORMAT_SUBTYPE_PCM;
    vendor.Data1 = UAC2_VENDOR_SUBFORMAT_ID;
    for (ULONG index = 0; NT_SUCCESS(status) && rates != NULL && index < count; ++index) {
        ULONG rate = rates[index];
        if (!IsStreamRate(ClockObjectId, FormatType, Formats, rate)) {
            continue;
        }
        if (FormatType == UAC1_FORMAT_TYPE_I && (Formats & UAC2_FORMATS_PCM) != 0) {
            status = AddRateFormat(Engine, *Template, rate, WAVE_FORMAT_PCM, AltSetting);
        } else if (FormatType == UAC1_FORMAT_TYPE_I && (Formats & UAC2_FORMATS_VENDOR) != 0) {
            // The device says at which rates the setting works: the clock must take the
            // rate, and the setting be valid with it.
            if (NT_SUCCESS(clock->SetSampleRate(rate)) &&
                Engine->IsAltSettingUsable(AltSetting, rate)) {
                status = AddRateFormat(Engine, *Template, rate, vendor.Data1, AltSetting);
            }
        } else if (FormatType == UAC1_FORMAT_TYPE_III) {
            if ((Formats & UAC2_FORMATS_III_AC3) != 0) {
                status =
                    AddRateFormat(Engine, *Template, rate, UAC2_SUBFORMAT_IEC61937_AC3, AltSetting);
            }
            if (NT_SUCCESS(status) && (Formats & UAC2_FORMATS_III_WMAPRO) != 0) {
                status = AddRateFormat(Engine, *Template, rate, UAC2_SUBFORMAT_IEC61937_WMAPRO,
                                       AltSetting);
            }
        }
    }
    if (rates != NULL) {
        ExFreePoolWithTag(rates, UAC2_ENTITY_TAG);
    }
    clock->Release();
    return status;
}

NTSTATUS CUsbHalUac2::InsertSoftwareMute(CUsbStreamEngine* Engine) {
    PAGED_CODE();
    if (Engine == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status =
        UacInsertSoftwareMute(static_cast<IAudioHal*>(this), this, Engine, UAC2_ENTITY_TAG);
    if (!NT_SUCCESS(status) || !Engine->IsCapture() || Engine->GetObjectCount() == 2) {
        return status;
    }
    // A mixer on the capture path stands for the source the stream records from.
    ULONG count = Engine->GetObjectCount();
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        IUacMixer* mixer = NULL;
        if (NT_SUCCESS(Engine->GetObject(index, &object)) &&
            object->GetType() == UAC_OBJECT_TYPE_MIXER &&
            NT_SUCCESS(object->QueryInterface(IID_IUacMixer, reinterpret_cast<PVOID*>(&mixer)))) {
            mixer->SetTerminalMode(TRUE);
            mixer->Release();
        }
    }
    return STATUS_SUCCESS;
}
