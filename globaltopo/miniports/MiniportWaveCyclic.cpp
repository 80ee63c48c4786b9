// CMiniportWaveCyclic: creation, the COM faces, Init and tear-down, the filter
// description with its data ranges, format intersection and acceptance, the one stream
// it creates at a time, and the filter's private properties.
#include "MiniportWaveCyclic.h"

#include "MiniportFaces.h"
#include "MiniportWaveCyclicStream.h"
#include "PrivatePropertySets.h"
#include "adapter/Adapter.h"
#include "framework/DeviceInterfaceClasses.h"
#include "framework/IUacTerminal.h"
#include "framework/TerminalKind.h"
#include "framework/UacObjectType.h"
#include "usb/UsbDeviceIds.h"

#include <ntstrsafe.h>

// Largest attribute list a connection format may carry; a RAW mode needs 48 bytes.
#define WAVE_MAX_ATTRIBUTE_LIST_BYTES 4096

// The attribute every data range of the streaming pin carries: it offers a mode.
static KSATTRIBUTE g_SignalProcessingModeAttribute = {
    sizeof(KSATTRIBUTE), 0, {STATICGUIDOF(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)}};
static PKSATTRIBUTE g_WaveAttributes[] = {&g_SignalProcessingModeAttribute};
static KSATTRIBUTE_LIST g_WaveAttributeList = {SIZEOF_ARRAY(g_WaveAttributes), g_WaveAttributes};

// The vendor-defined subtype the engine may carry for the maker's own software: the
// maker's USB vendor ID in the first field of the standard format base. Never offered.
static BOOLEAN IsVendorSubtype(const GUID& SubFormat) {
    GUID vendor = KSDATAFORMAT_SUBTYPE_PCM;
    vendor.Data1 = USB_VID_MAKER;
    return IsEqualGUID(SubFormat, vendor);
}

// The valid bits of a record: wValidBitsPerSample, or the container size when the
// record leaves it 0.
static ULONG ValidBits(const WAVEFORMATEXTENSIBLE* Format) {
    return Format->Samples.wValidBitsPerSample != 0 ? Format->Samples.wValidBitsPerSample
                                                    : Format->Format.wBitsPerSample;
}

static NTSTATUS PropertyHandlerEngineCaps(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    if (Request == NULL || Request->MajorTarget == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = CMiniportWaveCyclic::FromMajorTarget(Request->MajorTarget)
                          ->GetEngineCapabilities(Request->ValueSize, Request->Value);
    if (NT_SUCCESS(status)) {
        // The port returns ValueSize bytes: the record, not the caller's whole buffer.
        Request->ValueSize = sizeof(AUDIO_FEATURE_CAPS);
    }
    return status;
}

static NTSTATUS PropertyHandlerFormatCheck(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    if (Request == NULL || Request->MajorTarget == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_NOT_SUPPORTED;
    }
    return CMiniportWaveCyclic::FromMajorTarget(Request->MajorTarget)
        ->CheckFormat(Request->ValueSize, Request->Value);
}

static const PCPROPERTY_ITEM g_WaveFilterProperties[] = {
    //  Set                          Id                               Flags Handler
    {&KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_ENGINE_CAPS, PCPROPERTY_ITEM_FLAG_GET,
     PropertyHandlerEngineCaps},
    {&KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_FORMAT_CHECK, PCPROPERTY_ITEM_FLAG_SET,
     PropertyHandlerFormatCheck},
};
static DEFINE_PCAUTOMATION_TABLE_PROP(g_WaveFilterAutomation, g_WaveFilterProperties);

static const KSIDENTIFIER g_StreamingInterface[] = {
    {{{STATICGUIDOF(KSINTERFACESETID_Standard), KSINTERFACE_STANDARD_STREAMING, 0}}}};

NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                  POOL_TYPE PoolType, ULONG EngineIndex) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    CMiniportWaveCyclic* miniport =
        new (PoolType, WAVE_MINIPORT_TAG) CMiniportWaveCyclic(UnknownOuter, EngineIndex);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<PMINIPORTWAVECYCLIC>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CMiniportWaveCyclic::CMiniportWaveCyclic(PUNKNOWN UnknownOuter, ULONG EngineIndex)
    : CUnknown(UnknownOuter), m_pTables(NULL), m_pPort(NULL), m_pwszName(NULL), m_pAdapter(NULL),
      m_pEngine(NULL), m_ulEngineIndex(EngineIndex), m_bCapture(FALSE), m_bStreamOpen(FALSE),
      m_ulPowerState(PowerDeviceD0), m_lOpenStreams(0), m_pDataRanges(NULL), m_ppDataRanges(NULL),
      m_ulDataRangePointerCount(0), m_pSrcDesign(NULL) {
    KeInitializeEvent(&m_NoStreamEvent, NotificationEvent, TRUE);
}

// Waits, under the device-extension mutex, until no stream of this miniport lives, then
// lets go of the port, the description, the engine and the adapter. PASSIVE_LEVEL.
CMiniportWaveCyclic::~CMiniportWaveCyclic() {
    PAGED_CODE();
    CDspSrcDesign::Release(m_pSrcDesign);
    m_pSrcDesign = NULL;
    if (m_pAdapter == NULL) {
        return;
    }
    PADAPTER_EXTENSION extension = AdapterGetExtension(m_pAdapter->GetDeviceObject());
    if (extension != NULL) {
        KeWaitForSingleObject(&extension->ExtensionMutex, Executive, KernelMode, FALSE, NULL);
    }
    KeWaitForSingleObject(&m_NoStreamEvent, Executive, KernelMode, FALSE, NULL);
    if (m_pPort != NULL) {
        m_pPort->Release();
        m_pPort = NULL;
    }
    FreeDescription();
    if (m_pEngine != NULL) {
        m_pEngine->Release();
        m_pEngine = NULL;
    }
    m_pAdapter->Release();
    m_pAdapter = NULL;
    if (extension != NULL) {
        KeReleaseMutex(&extension->ExtensionMutex, FALSE);
    }
}

void CMiniportWaveCyclic::FreeDescription() {
    if (m_pTables != NULL) {
        ExFreePoolWithTag(m_pTables, WAVE_MINIPORT_TAG);
        m_pTables = NULL;
    }
    if (m_ppDataRanges != NULL) {
        ExFreePoolWithTag(m_ppDataRanges, WAVE_MINIPORT_TAG);
        m_ppDataRanges = NULL;
    }
    if (m_pDataRanges != NULL) {
        ExFreePoolWithTag(m_pDataRanges, WAVE_MINIPORT_TAG);
        m_pDataRanges = NULL;
    }
    m_ulDataRangePointerCount = 0;
    if (m_pwszName != NULL) {
        ExFreePoolWithTag(m_pwszName, WAVE_MINIPORT_TAG);
        m_pwszName = NULL;
    }
}

// IUnknown, IMiniport and IMiniportWaveCyclic give the miniport face; the signal
// processing, naming and power interfaces their own. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclic::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    PUNKNOWN miniport = static_cast<PMINIPORTWAVECYCLIC>(this);
    const MINIPORT_FACE faces[] = {
        {&IID_IUnknown, miniport},
        {&IID_IMiniport, miniport},
        {&IID_IMiniportWaveCyclic, miniport},
        {&IID_IMiniportAudioSignalProcessing, static_cast<PMINIPORTAUDIOSIGNALPROCESSING>(this)},
        {&IID_ISubdeviceName, static_cast<ISubdeviceName*>(this)},
        {&IID_IPowerNotify, static_cast<PPOWERNOTIFY>(this)},
    };
    return MiniportQueryFace(Interface, Object, faces, ARRAYSIZE(faces));
}

// Keeps the port, finds the engine through the adapter's HAL and builds the ranges, the
// description and the subdevice name. PASSIVE_LEVEL. On failure everything taken so far
// is released and cleared (so the destructor does not release it again) and the failure
// returned: STATUS_INVALID_PARAMETER for a null port, the HAL query's or
// GetStreamEngine's status, STATUS_INSUFFICIENT_RESOURCES for memory or no PCM format.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclic::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    if (Port == NULL || UnknownAdapter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pAdapter != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_pPort = Port;
    m_pPort->AddRef();
    m_ulPowerState = PowerDeviceD0;

    IStreamEngine* engine = NULL;
    NTSTATUS status =
        UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pAdapter));
    if (!NT_SUCCESS(status)) {
        m_pAdapter = NULL;
        goto Exit;
    }
    status = m_pAdapter->GetStreamEngine(m_ulEngineIndex, &engine);
    if (NT_SUCCESS(status) && engine == NULL) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    m_pEngine = engine;
    m_pEngine->AddRef();
    m_bCapture = m_pEngine->IsCapture() != 0;

    status = BuildDataRanges();
    if (NT_SUCCESS(status)) {
        status = BuildFilterDescriptor();
    }
    if (NT_SUCCESS(status)) {
        status = BuildSubdeviceName();
    }
    if (NT_SUCCESS(status)) {
        // Taken here rather than at the first open: the pool a pin's open and close
        // leave behind stays as it was. Without it the streams design their own tables.
        m_pSrcDesign = CDspSrcDesign::Acquire();
    }

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s engine %u failed 0x%x\n", "CMiniportWaveCyclic::Init", m_ulEngineIndex,
                 status);
        FreeDescription();
        if (m_pEngine != NULL) {
            m_pEngine->Release();
            m_pEngine = NULL;
        }
        if (m_pAdapter != NULL) {
            m_pAdapter->Release();
            m_pAdapter = NULL;
        }
        m_pPort->Release();
        m_pPort = NULL;
    }
    return status;
}

// One range per distinct subformat of the engine's offered formats, widened over them;
// the PCM range first; each range followed by the attribute list in the pointer array.
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for memory or when no PCM range results.
NTSTATUS CMiniportWaveCyclic::BuildDataRanges() {
    PAGED_CODE();
    ULONG formatCount = m_pEngine->GetFormatCount();
    if (formatCount == 0 || formatCount > MAXULONG / (2 * sizeof(KSDATARANGE_AUDIO))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pDataRanges = static_cast<PKSDATARANGE_AUDIO>(
        ExAllocatePoolZero(PagedPool, formatCount * sizeof(KSDATARANGE_AUDIO), WAVE_MINIPORT_TAG));
    if (m_pDataRanges == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG rangeCount = 0;
    for (ULONG index = 0; index < formatCount; ++index) {
        WAVEFORMATEXTENSIBLE format;
        if (!NT_SUCCESS(m_pEngine->GetFormat(index, &format)) ||
            IsVendorSubtype(format.SubFormat)) {
            continue;
        }
        ULONG bits = ValidBits(&format);
        PKSDATARANGE_AUDIO range = NULL;
        for (ULONG known = 0; known < rangeCount && range == NULL; ++known) {
            if (IsEqualGUID(m_pDataRanges[known].DataRange.SubFormat, format.SubFormat)) {
                range = &m_pDataRanges[known];
            }
        }
        if (range != NULL) {
            range->MaximumChannels = max(range->MaximumChannels, (ULONG)format.Format.nChannels);
            range->MinimumSampleFrequency =
                min(range->MinimumSampleFrequency, format.Format.nSamplesPerSec);
            range->MaximumSampleFrequency =
                max(range->MaximumSampleFrequency, format.Format.nSamplesPerSec);
            range->MinimumBitsPerSample = min(range->MinimumBitsPerSample, bits);
            range->MaximumBitsPerSample = max(range->MaximumBitsPerSample, bits);
            continue;
        }
        range = &m_pDataRanges[rangeCount++];
        range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        range->DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        range->DataRange.SampleSize = 0;
        range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range->DataRange.SubFormat = format.SubFormat;
        range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range->MaximumChannels = format.Format.nChannels;
        range->MinimumBitsPerSample = bits;
        range->MaximumBitsPerSample = bits;
        range->MinimumSampleFrequency = format.Format.nSamplesPerSec;
        range->MaximumSampleFrequency = format.Format.nSamplesPerSec;
    }
    ULONG pcm = rangeCount;
    for (ULONG index = 0; index < rangeCount && pcm == rangeCount; ++index) {
        if (IsEqualGUID(m_pDataRanges[index].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            pcm = index;
        }
    }
    if (pcm == rangeCount) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (pcm != 0) {
        KSDATARANGE_AUDIO first = m_pDataRanges[0];
        m_pDataRanges[0] = m_pDataRanges[pcm];
        m_pDataRanges[pcm] = first;
    }
    m_ppDataRanges = static_cast<PKSDATARANGE*>(
        ExAllocatePoolZero(PagedPool, 2 * rangeCount * sizeof(PKSDATARANGE), WAVE_MINIPORT_TAG));
    if (m_ppDataRanges == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG index = 0; index < rangeCount; ++index) {
        m_ppDataRanges[2 * index] = &m_pDataRanges[index].DataRange;
        m_ppDataRanges[2 * index + 1] = reinterpret_cast<PKSDATARANGE>(&g_WaveAttributeList);
    }
    m_ulDataRangePointerCount = 2 * rangeCount;
    return STATUS_SUCCESS;
}

// The filter as PortCls sees it: streaming pin 0, bridge pin 1, the DAC or ADC node
// between them, three categories. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CMiniportWaveCyclic::BuildFilterDescriptor() {
    PAGED_CODE();
    m_pTables = static_cast<PWAVE_FILTER_TABLES>(
        ExAllocatePoolZero(PagedPool, sizeof(WAVE_FILTER_TABLES), WAVE_MINIPORT_TAG));
    if (m_pTables == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PWAVE_FILTER_TABLES t = m_pTables;

    t->BridgeRange.FormatSize = sizeof(KSDATARANGE);
    t->BridgeRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    t->BridgeRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    t->BridgeRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    t->BridgeRanges[0] = &t->BridgeRange;

    PKSPIN_DESCRIPTOR streaming = &t->Pins[WAVE_PIN_STREAMING].KsPinDescriptor;
    t->Pins[WAVE_PIN_STREAMING].MaxGlobalInstanceCount = 1;
    t->Pins[WAVE_PIN_STREAMING].MaxFilterInstanceCount = 1;
    t->Pins[WAVE_PIN_STREAMING].MinFilterInstanceCount = 1;
    streaming->InterfacesCount = SIZEOF_ARRAY(g_StreamingInterface);
    streaming->Interfaces = g_StreamingInterface;
    streaming->DataRangesCount = m_ulDataRangePointerCount;
    streaming->DataRanges = m_ppDataRanges;
    streaming->DataFlow = m_bCapture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    streaming->Communication = KSPIN_COMMUNICATION_SINK;
    streaming->Category = &KSCATEGORY_AUDIO;

    PKSPIN_DESCRIPTOR bridge = &t->Pins[WAVE_PIN_BRIDGE].KsPinDescriptor;
    bridge->DataRangesCount = SIZEOF_ARRAY(t->BridgeRanges);
    bridge->DataRanges = t->BridgeRanges;
    bridge->DataFlow = m_bCapture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    bridge->Communication = KSPIN_COMMUNICATION_NONE;
    bridge->Category = &KSCATEGORY_AUDIO;

    t->Nodes[WAVE_NODE_CONVERTER].Type = m_bCapture ? &KSNODETYPE_ADC : &KSNODETYPE_DAC;

    // Render: streaming pin -> node -> bridge pin; capture the other way round.
    ULONG fromPin = m_bCapture ? WAVE_PIN_BRIDGE : WAVE_PIN_STREAMING;
    ULONG toPin = m_bCapture ? WAVE_PIN_STREAMING : WAVE_PIN_BRIDGE;
    //                 FromNode             FromNodePin  ToNode               ToNodePin
    t->Connections[0] = {PCFILTER_NODE, fromPin, WAVE_NODE_CONVERTER, 1};
    t->Connections[1] = {WAVE_NODE_CONVERTER, 0, PCFILTER_NODE, toPin};

    t->Categories[0] = KSCATEGORY_AUDIO;
    t->Categories[1] = m_bCapture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
    t->Categories[2] = GUID_DEVINTERFACE_ENUM_PRIVATE;

    t->Filter.Version = 0;
    t->Filter.AutomationTable = &g_WaveFilterAutomation;
    t->Filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    t->Filter.PinCount = WAVE_PIN_COUNT;
    t->Filter.Pins = t->Pins;
    t->Filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    t->Filter.NodeCount = WAVE_NODE_COUNT;
    t->Filter.Nodes = t->Nodes;
    t->Filter.ConnectionCount = WAVE_CONNECTION_COUNT;
    t->Filter.Connections = t->Connections;
    t->Filter.CategoryCount = WAVE_CATEGORY_COUNT;
    t->Filter.Categories = t->Categories;
    return STATUS_SUCCESS;
}

// "<engine name>Wave" within WAVE_NAME_CCH characters. PASSIVE_LEVEL. GetName's or the
// formatting's failure, or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CMiniportWaveCyclic::BuildSubdeviceName() {
    PAGED_CODE();
    WCHAR engineName[STREAM_ENGINE_NAME_CCH_MAX + 1];
    NTSTATUS status = m_pEngine->GetName(engineName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    engineName[STREAM_ENGINE_NAME_CCH_MAX] = L'\0';
    m_pwszName = static_cast<PWSTR>(
        ExAllocatePoolZero(PagedPool, WAVE_NAME_CCH * sizeof(WCHAR), WAVE_MINIPORT_TAG));
    if (m_pwszName == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return RtlStringCchPrintfW(m_pwszName, WAVE_NAME_CCH, L"%s%s", engineName, L"Wave");
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    PAGED_CODE();
    if (Description == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pTables == NULL) {
        *Description = NULL;
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    *Description = &m_pTables->Filter;
    return STATUS_SUCCESS;
}

// Whether some format the engine offers has SubFormat. PASSIVE_LEVEL.
BOOLEAN CMiniportWaveCyclic::EngineHasFormat(const GUID& SubFormat) {
    PAGED_CODE();
    ULONG count = m_pEngine != NULL ? m_pEngine->GetFormatCount() : 0;
    for (ULONG index = 0; index < count; ++index) {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(m_pEngine->GetFormat(index, &format)) &&
            IsEqualGUID(format.SubFormat, SubFormat)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Replaces *Format with the engine's record of the same channels, rate, valid bits and
// subformat. PASSIVE_LEVEL. STATUS_NO_MATCH when the engine has none.
NTSTATUS CMiniportWaveCyclic::FindEngineFormat(PWAVEFORMATEXTENSIBLE Format) {
    PAGED_CODE();
    ULONG count = m_pEngine->GetFormatCount();
    for (ULONG index = 0; index < count; ++index) {
        WAVEFORMATEXTENSIBLE record;
        if (NT_SUCCESS(m_pEngine->GetFormat(index, &record)) &&
            record.Format.nChannels == Format->Format.nChannels &&
            record.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
            ValidBits(&record) == Format->Samples.wValidBitsPerSample &&
            IsEqualGUID(record.SubFormat, Format->SubFormat)) {
            RtlCopyMemory(Format, &record, sizeof(record));
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// Proposes the format a client range and this filter's range have in common, completed
// from the engine's matching record. PASSIVE_LEVEL. STATUS_NO_MATCH for ranges that do
// not meet, STATUS_NOT_SUPPORTED for DirectSound, STATUS_BUFFER_OVERFLOW (with the size)
// for a length of 0, STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER for a short
// client range or a missing result buffer.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclic::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                           PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                           PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PinId);
    if (DataRange == NULL || MatchingDataRange == NULL || ResultantFormatLength == NULL ||
        MatchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsEqualGUID(DataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !EngineHasFormat(DataRange->SubFormat)) {
        return STATUS_NO_MATCH;
    }
    if (IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = WAVE_INTERSECTION_FORMAT_SIZE;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < WAVE_INTERSECTION_FORMAT_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (ResultantFormat == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSDATARANGE_AUDIO* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(MatchingDataRange);
    KSDATAFORMAT header;
    WAVEFORMATEXTENSIBLE wave;
    RtlZeroMemory(&wave, sizeof(wave));
    BOOLEAN wildcard = IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD);
    if (!wildcard) {
        if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            return STATUS_INVALID_PARAMETER;
        }
        const KSDATARANGE_AUDIO* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(DataRange);
        if (mine->MaximumSampleFrequency < client->MinimumSampleFrequency ||
            client->MaximumSampleFrequency < mine->MinimumSampleFrequency ||
            mine->MaximumBitsPerSample < client->MinimumBitsPerSample ||
            client->MaximumBitsPerSample < mine->MinimumBitsPerSample) {
            return STATUS_NO_MATCH;
        }
        RtlCopyMemory(&header, DataRange, sizeof(header));
        header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = (WORD)min(mine->MaximumChannels, client->MaximumChannels);
        wave.Format.nSamplesPerSec =
            min(mine->MaximumSampleFrequency, client->MaximumSampleFrequency);
        wave.Samples.wValidBitsPerSample =
            (WORD)min(mine->MaximumBitsPerSample, client->MaximumBitsPerSample);
        wave.SubFormat = DataRange->SubFormat;
    } else {
        RtlCopyMemory(&header, MatchingDataRange, sizeof(header));
        wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = (WORD)mine->MaximumChannels;
        wave.Format.nSamplesPerSec = mine->MaximumSampleFrequency;
        wave.Format.wBitsPerSample = (WORD)mine->MaximumBitsPerSample;
        wave.Samples.wValidBitsPerSample = (WORD)mine->MaximumBitsPerSample;
        wave.Format.nBlockAlign = (WORD)(wave.Format.nChannels * wave.Format.wBitsPerSample / 8);
        wave.Format.cbSize = WAVE_MAX_CBSIZE;
        wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * wave.Format.nBlockAlign;
        wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    NTSTATUS status = FindEngineFormat(&wave);
    if (!NT_SUCCESS(status)) {
        return STATUS_NO_MATCH;
    }
    header.FormatSize = WAVE_INTERSECTION_FORMAT_SIZE;
    header.Flags &= ~KSDATAFORMAT_ATTRIBUTES;
    header.SampleSize = wildcard ? 0 : wave.Format.nBlockAlign;
    RtlCopyMemory(ResultantFormat, &header, sizeof(header));
    RtlCopyMemory(static_cast<PUCHAR>(ResultantFormat) + sizeof(header), &wave, sizeof(wave));
    *ResultantFormatLength = WAVE_INTERSECTION_FORMAT_SIZE;
    return STATUS_SUCCESS;
}

// Finds the wave format inside a connection format by its size and layout, checks that
// the cbSize it declares fits, and lets the engine complete it. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for anything else.
NTSTATUS CMiniportWaveCyclic::AcceptFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) {
    PAGED_CODE();
    if (WaveFormat != NULL) {
        *WaveFormat = NULL;
    }
    if (DataFormat == NULL || m_pEngine == NULL ||
        DataFormat->FormatSize <= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) - 1 ||
        !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG size = DataFormat->FormatSize;
    ULONG offset = 0;
    if (DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
        offset = (size == 88 || size == 104) ? 64 : size == 96 ? 72 : 0;
    } else {
        offset = (size == 82 || size == 104) ? 64 : size == 90 ? 72 : 0;
    }
    if (offset == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PWAVEFORMATEX wave =
        reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(DataFormat) + offset);
    if (wave->cbSize > WAVE_MAX_CBSIZE || offset + sizeof(WAVEFORMATEX) + wave->cbSize > size) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(m_pEngine->FindFormat(wave))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (WaveFormat != NULL) {
        *WaveFormat = wave;
    }
    return STATUS_SUCCESS;
}

// The signal-processing mode a connection format asks for: the attribute list that
// follows it at its 8-byte boundary, each attribute a 40-byte mode attribute. RAW when
// the list names none. PASSIVE_LEVEL. STATUS_NOT_SUPPORTED for another attribute,
// STATUS_INVALID_PARAMETER for a malformed list.
NTSTATUS CMiniportWaveCyclic::ReadSignalProcessingMode(PKSDATAFORMAT DataFormat, GUID* Mode) {
    PAGED_CODE();
    *Mode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    if (!(DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES)) {
        return STATUS_SUCCESS;
    }
    PUCHAR list = reinterpret_cast<PUCHAR>(DataFormat) + ALIGN_UP_BY(DataFormat->FormatSize, 8);
    KSMULTIPLE_ITEM header;
    RtlCopyMemory(&header, list, sizeof(header));
    if (header.Size < sizeof(KSMULTIPLE_ITEM) || header.Size > WAVE_MAX_ATTRIBUTE_LIST_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG index = 0; index < header.Count; ++index) {
        if (offset > header.Size || header.Size - offset < sizeof(KSATTRIBUTE)) {
            return STATUS_INVALID_PARAMETER;
        }
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE attribute;
        RtlCopyMemory(&attribute.AttributeHeader, list + offset, sizeof(KSATTRIBUTE));
        if (!IsEqualGUID(attribute.AttributeHeader.Attribute,
                         KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_NOT_SUPPORTED;
        }
        if (attribute.AttributeHeader.Size != sizeof(attribute) ||
            header.Size - offset < sizeof(attribute)) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(&attribute, list + offset, sizeof(attribute));
        *Mode = attribute.SignalProcessingMode;
        offset += ALIGN_UP_BY(attribute.AttributeHeader.Size, 8);
    }
    return STATUS_SUCCESS;
}

// Creates the filter's one stream for an accepted RAW format. PASSIVE_LEVEL. On success
// the stream, its DMA channel and the service group are handed out with a reference
// each. STATUS_INSUFFICIENT_RESOURCES while a stream exists or for memory; acceptance
// and attribute failures; STATUS_INVALID_DEVICE_REQUEST for a mode other than RAW; the
// stream Init's status.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclic::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown,
                               POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                               PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                               PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PoolType);
    if (Stream == NULL || DmaChannel == NULL || ServiceGroup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Stream = NULL;
    *DmaChannel = NULL;
    *ServiceGroup = NULL;
    if (m_bStreamOpen) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = AcceptFormat(DataFormat, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    GUID mode;
    status = ReadSignalProcessingMode(DataFormat, &mode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    CMiniportWaveCyclicStream* stream =
        new (NonPagedPoolNx, WAVE_MINIPORT_TAG) CMiniportWaveCyclicStream(OuterUnknown);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    PSERVICEGROUP group = NULL;
    status = stream->Init(this, Pin, Capture, DataFormat, m_pEngine, &group);
    if (NT_SUCCESS(status)) {
        *Stream = static_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
        (*Stream)->AddRef();
        *DmaChannel = static_cast<PDMACHANNEL>(stream);
        (*DmaChannel)->AddRef();
        *ServiceGroup = group;
    }
    stream->NonDelegatingRelease();
    return status;
}

// Only RAW, and only on the streaming pin. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS)
CMiniportWaveCyclic::GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumModes) {
    PAGED_CODE();
    if (NumModes == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Pin != WAVE_PIN_STREAMING) {
        return STATUS_NOT_SUPPORTED;
    }
    if (SignalProcessingModes != NULL && *NumModes == 0) {
        *NumModes = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (SignalProcessingModes != NULL) {
        SignalProcessingModes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    }
    *NumModes = 1;
    return STATUS_SUCCESS;
}

// Sets *Pin to the id of the engine's streaming terminal (input terminals for render,
// output terminals for capture, of kind Stream; the last one wins), leaving it when
// there is none. PASSIVE_LEVEL. Always success.
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::GetConnectionPin(PULONG Pin) {
    PAGED_CODE();
    if (Pin == NULL || m_pEngine == NULL) {
        return STATUS_SUCCESS;
    }
    ULONG wanted = m_bCapture ? UAC_OBJECT_TYPE_OUTPUT_TERMINAL : UAC_OBJECT_TYPE_INPUT_TERMINAL;
    ULONG count = m_pEngine->GetObjectCount();
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (!NT_SUCCESS(m_pEngine->GetObject(index, &object)) || object == NULL ||
            object->GetType() != wanted) {
            continue;
        }
        IUacTerminal* terminal = NULL;
        if (!NT_SUCCESS(
                object->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG kind = MAXULONG;
        if (NT_SUCCESS(terminal->GetKind(&kind)) && kind == TERMINAL_KIND_STREAM) {
            *Pin = object->GetId();
        }
        terminal->Release();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::GetSubdeviceName(PWSTR* Name) {
    return MiniportGetSubdeviceName(m_pwszName, Name);
}

// Records a device state D0 to D3 that differs from the stored one; nothing depends on
// it. PASSIVE_LEVEL.
STDMETHODIMP_(void) CMiniportWaveCyclic::PowerChangeNotify(POWER_STATE PowerState) {
    MiniportKeepPowerState(PowerState, &m_ulPowerState);
}

// Engine capabilities into a value of at least 32 bytes. PASSIVE_LEVEL.
// STATUS_INVALID_DEVICE_REQUEST for a short or missing value; the HAL's status.
NTSTATUS CMiniportWaveCyclic::GetEngineCapabilities(ULONG ValueSize, PVOID Value) {
    PAGED_CODE();
    if (Value == NULL || ValueSize < sizeof(AUDIO_FEATURE_CAPS)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (m_pAdapter == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pAdapter->GetEngineCapabilities(m_ulEngineIndex,
                                             static_cast<PAUDIO_FEATURE_CAPS>(Value));
}

// Success when the engine offers a format with the value's channels, rate, valid bits
// and subformat. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER otherwise.
NTSTATUS CMiniportWaveCyclic::CheckFormat(ULONG ValueSize, PVOID Value) {
    PAGED_CODE();
    if (Value == NULL || ValueSize < sizeof(WAVEFORMATEXTENSIBLE) || m_pEngine == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WAVEFORMATEXTENSIBLE wanted;
    RtlCopyMemory(&wanted, Value, sizeof(wanted));
    ULONG count = m_pEngine->GetFormatCount();
    for (ULONG index = 0; index < count; ++index) {
        WAVEFORMATEXTENSIBLE record;
        if (NT_SUCCESS(m_pEngine->GetFormat(index, &record)) &&
            record.Format.nChannels == wanted.Format.nChannels &&
            record.Format.nSamplesPerSec == wanted.Format.nSamplesPerSec &&
            record.Samples.wValidBitsPerSample == wanted.Samples.wValidBitsPerSample &&
            IsEqualGUID(record.SubFormat, wanted.SubFormat)) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

void CMiniportWaveCyclic::StreamCreated() {
    if (InterlockedIncrement(&m_lOpenStreams) == 1) {
        KeClearEvent(&m_NoStreamEvent);
    }
    m_bStreamOpen = TRUE;
}

void CMiniportWaveCyclic::StreamDestroyed() {
    if (InterlockedDecrement(&m_lOpenStreams) == 0) {
        KeSetEvent(&m_NoStreamEvent, IO_NO_INCREMENT, FALSE);
    }
    m_bStreamOpen = FALSE;
}
