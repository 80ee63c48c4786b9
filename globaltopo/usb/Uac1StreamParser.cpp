// The UAC1 stream parser: audio-streaming interfaces to stream engines, their formats,
// their objects, the software mute and the connector wiring.
#include "Uac1StreamParser.h"

#include <ksmedia.h>

#include "DescriptorWalker.h"
#include "Uac1Descriptors.h"
#include "framework/AudioHal.h"
#include "framework/IUacConnector.h"
#include "framework/IUacTerminal.h"
#include "framework/UacObjectType.h"
#include "usb/objects/UacDspSwitch.h"
#include "usb/streaming/UsbStreamEngineUac1In.h"
#include "usb/streaming/UsbStreamEngineUac1Out.h"
#include "usb/IUsbDevice.h"

// Ids a breadth-first walk over object sources may meet, and the output terminals a
// render engine may be bound to.
#define UAC1_PARSER_MAX_WALK_IDS     20
#define UAC1_PARSER_MAX_OUTPUT_TERMS 10

// An endpoint's usage bits (data, feedback, implicit feedback), its packet size bits,
// and the longest high-speed interval that still leaves a packet every millisecond.
#define UAC1_ENDPOINT_USAGE_MASK       0x30
#define UAC1_ENDPOINT_USAGE_FEEDBACK   0x10
#define UAC1_ENDPOINT_PACKET_SIZE_MASK 0x07FF
#define UAC1_HIGH_SPEED_MAX_INTERVAL   4

// The rates a continuous range is offered at, in Hz.
static const ULONG g_StandardRates[] = {8000,  11025, 16000, 22050, 32000,
                                        44100, 48000, 88200, 96000};

// Bits of an IEC 61937 format tag (as 0x2001, IEC1937_AC-3, has).
#define UAC1_TAG_IEC61937_BITS 0x2001
// Subformats of the compressed type III formats.
#define UAC1_SUBFORMAT_IEC61937_AC3    0x00000092
#define UAC1_SUBFORMAT_IEC61937_WMAPRO 0x00000164

static ULONG ReadRate(const UCHAR* Bytes) {
    return Bytes[0] | (static_cast<ULONG>(Bytes[1]) << 8) | (static_cast<ULONG>(Bytes[2]) << 16);
}

// The fields of a type I or III FORMAT_TYPE that the formats are built from: 1 to 8
// channels, subframes of 1 to 4 bytes, a bit resolution that fits the subframe, and a
// bLength that holds its non-zero rates (or the two bounds of a range). Other format
// types pass, for the parser to refuse. Any IRQL.
static BOOLEAN CheckUac1FormatType(const UCHAR* Descriptor, ULONG Length) {
    UCHAR type = Descriptor[UAC1_FORMAT_TYPE_OFFSET];
    if (type != UAC1_FORMAT_TYPE_I && type != UAC1_FORMAT_TYPE_III) {
        return TRUE;
    }
    ULONG channels = Descriptor[UAC1_FORMAT_CHANNELS_OFFSET];
    ULONG subframe = Descriptor[UAC1_FORMAT_SUBFRAME_OFFSET];
    ULONG bits = Descriptor[UAC1_FORMAT_BITS_OFFSET];
    ULONG rateCount = Descriptor[UAC1_FORMAT_RATE_TYPE_OFFSET];
    if (channels < 1 || channels > UAC1_FORMAT_MAX_CHANNELS || subframe < 1 ||
        subframe > UAC1_FORMAT_MAX_SUBFRAME || bits < 1 || bits > 8 * subframe) {
        return FALSE;
    }
    ULONG rates = rateCount != 0 ? rateCount : 2;
    if (UAC1_FORMAT_RATES_OFFSET + 3 * rates > Length) {
        return FALSE;
    }
    for (ULONG index = 0; index < rates; ++index) {
        if (ReadRate(Descriptor + UAC1_FORMAT_RATES_OFFSET + 3 * index) == 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// What the stream parser reads, with what it must hold. Interface descriptors keep the
// walker's context (and a refused one takes its class-specific descriptors with it).
// clang-format off
static const DESCRIPTOR_RULE g_StreamRules[] = {
    //  DescriptorType                       Class            SubClass                     Protocol           Subtype              MinLength                         Check
    {   USB_INTERFACE_DESCRIPTOR_TYPE,       0,               0,                           0,                 0,                   sizeof(USB_INTERFACE_DESCRIPTOR), NULL },
    {   USB_ENDPOINT_DESCRIPTOR_TYPE,        0,               0,                           0,                 0,                   sizeof(USB_ENDPOINT_DESCRIPTOR),  NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE, UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOSTREAMING, UAC_PROTOCOL_UAC1, UAC1_AS_GENERAL,     UAC1_AS_GENERAL_MIN_LENGTH,       NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE, UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOSTREAMING, UAC_PROTOCOL_UAC1, UAC1_AS_FORMAT_TYPE, UAC1_FORMAT_TYPE_MIN_LENGTH,      CheckUac1FormatType },
};
// clang-format on

static BOOLEAN IsStreamingInterface(const USB_INTERFACE_DESCRIPTOR* Interface, UCHAR Protocol) {
    return Interface->bInterfaceClass == UAC_CLASS_AUDIO &&
           Interface->bInterfaceSubClass == UAC_SUBCLASS_AUDIOSTREAMING &&
           Interface->bInterfaceProtocol == Protocol;
}

// ---------------------------------------------------------------- object walks

// The ids a breadth-first walk has met, in the order it meets them; each id once, so a
// cycle in the descriptors ends the walk instead of hanging it.
typedef struct _UAC1_ID_WALK {
    ULONG Ids[UAC1_PARSER_MAX_WALK_IDS];
    ULONG Count;
    ULONG Next;
} UAC1_ID_WALK, *PUAC1_ID_WALK;

// The source walk and stream binding serve the UAC1 and UAC2 parsers alike.
static const CHAR g_WalkName[] = "UacParseStreams";

static void WalkStart(PUAC1_ID_WALK Walk, ULONG Id) {
    Walk->Ids[0] = Id;
    Walk->Count = 1;
    Walk->Next = 0;
}

// Queues Id unless the walk has met it; From names the object it came from in a message.
// Any IRQL. STATUS_INSUFFICIENT_RESOURCES when it does not fit.
static NTSTATUS WalkQueue(PUAC1_ID_WALK Walk, ULONG Id, ULONG From) {
    for (ULONG seen = 0; seen < Walk->Count; ++seen) {
        if (Walk->Ids[seen] == Id) {
            return STATUS_SUCCESS;
        }
    }
    if (Walk->Count == UAC1_PARSER_MAX_WALK_IDS) {
        DbgPrint("%s source graph too deep or wide to walk past object %u\n", g_WalkName, From);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Walk->Ids[Walk->Count++] = Id;
    return STATUS_SUCCESS;
}

// Reads the sources of Object into Sources (UAC1_PARSER_MAX_WALK_IDS long). Any IRQL.
// STATUS_INSUFFICIENT_RESOURCES when they do not fit; GetSources' failure.
static NTSTATUS ReadSources(IUacObject* Object, PULONG Sources, PULONG Count) {
    *Count = Object->GetSourceCount();
    if (*Count > UAC1_PARSER_MAX_WALK_IDS) {
        DbgPrint("%s object %u has too many sources to walk\n", g_WalkName, Object->GetId());
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return Object->GetSources(Count, Sources);
}

// Queues the sources of Object that the walk has not met. Any IRQL.
// STATUS_INSUFFICIENT_RESOURCES when they do not fit.
static NTSTATUS WalkQueueSources(PUAC1_ID_WALK Walk, IUacObject* Object) {
    ULONG sources[UAC1_PARSER_MAX_WALK_IDS];
    ULONG count = 0;
    NTSTATUS status = ReadSources(Object, sources, &count);
    for (ULONG index = 0; NT_SUCCESS(status) && index < count; ++index) {
        status = WalkQueue(Walk, sources[index], Object->GetId());
    }
    return status;
}

NTSTATUS UacFindHalObject(IAudioHal* Hal, ULONG Id, IUacObject** Object) {
    PAGED_CODE();
    *Object = NULL;
    ULONG count = Hal->GetObjectCount();
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (NT_SUCCESS(Hal->GetObject(index, &object)) && object->GetId() == Id) {
            *Object = object;
        }
    }
    return *Object != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Whether Target lies upstream of From, breadth first. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES for a path too wide to walk; an id that names no object
// ends the search without it.
static NTSTATUS ReachesUpstream(IAudioHal* Hal, ULONG From, ULONG Target, PBOOLEAN Reached) {
    PAGED_CODE();
    *Reached = FALSE;
    UAC1_ID_WALK walk;
    WalkStart(&walk, From);
    while (walk.Next < walk.Count) {
        ULONG id = walk.Ids[walk.Next++];
        if (id == Target) {
            *Reached = TRUE;
            return STATUS_SUCCESS;
        }
        IUacObject* object = NULL;
        if (!NT_SUCCESS(UacFindHalObject(Hal, id, &object))) {
            return STATUS_SUCCESS;
        }
        NTSTATUS status = WalkQueueSources(&walk, object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Queues the inputs of Mixer that Terminal lies upstream of. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES for a path too wide to walk.
static NTSTATUS WalkQueueMixerInputs(IAudioHal* Hal, PUAC1_ID_WALK Walk, IUacObject* Mixer,
                                     ULONG Terminal) {
    PAGED_CODE();
    ULONG sources[UAC1_PARSER_MAX_WALK_IDS];
    ULONG count = 0;
    NTSTATUS status = ReadSources(Mixer, sources, &count);
    for (ULONG index = 0; NT_SUCCESS(status) && index < count; ++index) {
        BOOLEAN reached = FALSE;
        status = ReachesUpstream(Hal, sources[index], Terminal, &reached);
        if (NT_SUCCESS(status) && reached) {
            status = WalkQueue(Walk, sources[index], Mixer->GetId());
        }
    }
    return status;
}

// Adds Start and every object upstream of it to the engine, breadth first (the engine
// lists a processing node among its effect nodes itself, once). A mixer is added and
// looked through only along the inputs that the engine's streaming terminal feeds: a
// render path through a sidetone mixer reaches its own stream and leaves the
// microphone mixed in beside it to the capture side; a capture engine, whose terminal
// is Start, stops at a mixer. PASSIVE_LEVEL. The first failure: an id that names no
// object, the engine's, or STATUS_INSUFFICIENT_RESOURCES for a path too wide to walk.
static NTSTATUS BindObjectsUpstream(IAudioHal* Hal, CUsbStreamEngine* Engine, ULONG Start,
                                    ULONG StreamTerminal) {
    PAGED_CODE();
    UAC1_ID_WALK walk;
    WalkStart(&walk, Start);
    NTSTATUS status = STATUS_SUCCESS;
    while (NT_SUCCESS(status) && walk.Next < walk.Count) {
        ULONG id = walk.Ids[walk.Next++];
        IUacObject* object = NULL;
        if (NT_SUCCESS(Engine->FindUnitById(id, &object))) {
            continue;
        }
        status = UacFindHalObject(Hal, id, &object);
        if (NT_SUCCESS(status)) {
            status = Engine->AddObject(object);
        }
        if (!NT_SUCCESS(status) || object->GetSourceCount() == 0) {
            continue;
        }
        status = object->GetType() == UAC_OBJECT_TYPE_MIXER
                     ? WalkQueueMixerInputs(Hal, &walk, object, StreamTerminal)
                     : WalkQueueSources(&walk, object);
    }
    return status;
}

// The ids of the output-terminal objects that have a kind, in the HAL's order.
// PASSIVE_LEVEL. A failed GetObject is returned.
static NTSTATUS CollectOutputTerminals(IAudioHal* Hal, PULONG Ids, PULONG Count) {
    PAGED_CODE();
    *Count = 0;
    ULONG objectCount = Hal->GetObjectCount();
    for (ULONG index = 0; index < objectCount; ++index) {
        IUacObject* object = NULL;
        NTSTATUS status = Hal->GetObject(index, &object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (object->GetType() != UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {
            continue;
        }
        IUacTerminal* terminal = NULL;
        if (!NT_SUCCESS(
                object->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG kind = 0;
        BOOLEAN hasKind = NT_SUCCESS(terminal->GetKind(&kind)) && kind != 0;
        terminal->Release();
        if (!hasKind) {
            continue;
        }
        if (*Count == UAC1_PARSER_MAX_OUTPUT_TERMS) {
            DbgPrint("%s more than %u output terminals; object %u not bound\n", g_WalkName,
                     UAC1_PARSER_MAX_OUTPUT_TERMS, object->GetId());
            continue;
        }
        Ids[(*Count)++] = object->GetId();
    }
    return STATUS_SUCCESS;
}

// A capture engine takes everything upstream of its streaming terminal; a render engine
// everything upstream of each output terminal with a kind that its streaming terminal
// feeds. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a render terminal that reaches no
// such output terminal; a walk's failure otherwise.
static NTSTATUS BindStreamTerminals(IAudioHal* Hal, CUsbStreamEngine* Engine, ULONG Terminal) {
    PAGED_CODE();
    if (Engine->IsCapture()) {
        return BindObjectsUpstream(Hal, Engine, Terminal, Terminal);
    }
    ULONG outputs[UAC1_PARSER_MAX_OUTPUT_TERMS];
    ULONG outputCount = 0;
    NTSTATUS status = CollectOutputTerminals(Hal, outputs, &outputCount);
    ULONG bound = 0;
    for (ULONG index = 0; NT_SUCCESS(status) && index < outputCount; ++index) {
        BOOLEAN reached = FALSE;
        status = ReachesUpstream(Hal, outputs[index], Terminal, &reached);
        if (NT_SUCCESS(status) && reached) {
            status = BindObjectsUpstream(Hal, Engine, outputs[index], Terminal);
            ++bound;
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (bound == 0) {
        DbgPrint("%s render terminal object %u reaches no output terminal\n", g_WalkName, Terminal);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UacInsertSoftwareMute(IAudioHal* Hal, IUacEntityList* Entities, CUsbStreamEngine* Engine,
                               ULONG Tag) {
    PAGED_CODE();
    if (Engine->GetObjectCount() != 2) {
        return STATUS_SUCCESS;
    }
    IUacObject* output = NULL;
    IUacObject* input = NULL;
    NTSTATUS status = Engine->GetObject(0, &output);
    if (NT_SUCCESS(status)) {
        status = Engine->GetObject(1, &input);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (input->GetType() != UAC_OBJECT_TYPE_INPUT_TERMINAL) {
        IUacObject* swap = input;
        input = output;
        output = swap;
    }
    if (input->GetType() != UAC_OBJECT_TYPE_INPUT_TERMINAL ||
        output->GetType() != UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {
        return STATUS_SUCCESS;
    }

    ULONG muteId = Hal->GetObjectCount();
    CUacDspSwitch* mute = new (NonPagedPoolNx, Tag) CUacDspSwitch(NULL, muteId);
    if (mute == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IUacObject* muteObject = static_cast<IUacObject*>(mute);
    muteObject->AddRef();
    status = mute->Initialize(input->GetId(), 1);
    if (NT_SUCCESS(status)) {
        status = CAudioHal::FromInterface(Hal)->AddObject(muteObject);
    }
    if (NT_SUCCESS(status)) {
        status = Engine->AddObject(muteObject);
    }
    muteObject->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The output terminal's entity relinks its newest object to the mute.
    ULONG outputId = output->GetId();
    ULONG entityCount = Entities->GetEntityCount();
    for (ULONG index = 0; index < entityCount; ++index) {
        PCUNIT entity = NULL;
        ULONG firstId = 0;
        if (NT_SUCCESS(Entities->GetEntityAt(index, &entity)) &&
            entity->GetType() == UAC1_AC_OUTPUT_TERMINAL &&
            NT_SUCCESS(entity->GetFirstObjectId(&firstId)) && firstId == outputId) {
            return entity->SetLinkedValues(1, &muteId);
        }
    }
    return STATUS_SUCCESS;
}

// Every single-source object between a connector and the first object with no or
// several sources listens to the connector and starts with its value. PASSIVE_LEVEL.
// A connector that cannot be read is passed over; a listener that cannot be registered
// is reported and the wiring goes on.
static void WireConnectors(IAudioHal* Hal) {
    PAGED_CODE();
    ULONG objectCount = Hal->GetObjectCount();
    for (ULONG index = 0; index < objectCount; ++index) {
        IUacObject* object = NULL;
        if (!NT_SUCCESS(Hal->GetObject(index, &object)) ||
            object->GetType() != UAC_OBJECT_TYPE_CONNECTOR) {
            continue;
        }
        ULONG sourceId = 0;
        ULONG sourceCount = 1;
        IUacConnector* connector = NULL;
        ULONG value = 0;
        if (!NT_SUCCESS(object->GetSources(&sourceCount, &sourceId)) || sourceCount == 0 ||
            !NT_SUCCESS(
                object->QueryInterface(IID_IUacConnector, reinterpret_cast<PVOID*>(&connector)))) {
            continue;
        }
        if (NT_SUCCESS(connector->GetValue(&value))) {
            // Each object once: a chain that loops back ends where it started over.
            UAC1_ID_WALK chain;
            WalkStart(&chain, sourceId);
            for (;;) {
                IUacObject* link = NULL;
                if (!NT_SUCCESS(UacFindHalObject(Hal, sourceId, &link)) ||
                    link->GetSourceCount() != 1) {
                    break;
                }
                IConnectorListener* listener = NULL;
                if (NT_SUCCESS(link->QueryInterface(IID_IConnectorListener,
                                                    reinterpret_cast<PVOID*>(&listener)))) {
                    listener->SetConnectorValue(value, NULL);
                    NTSTATUS status = connector->AddListener(listener);
                    if (!NT_SUCCESS(status)) {
                        DbgPrint("%s object %u cannot follow connector %u: 0x%x\n", g_WalkName,
                                 link->GetId(), object->GetId(), status);
                    }
                    listener->Release();
                }
                ULONG before = chain.Count;
                if (!NT_SUCCESS(WalkQueueSources(&chain, link)) || chain.Count == before) {
                    break;
                }
                sourceId = chain.Ids[chain.Count - 1];
            }
        }
        connector->Release();
    }
}

// ---------------------------------------------------------------- descriptors

static ULONG ChannelMask(BOOLEAN Capture, ULONG Channels) {
    switch (Channels) {
    case 1:
        return KSAUDIO_SPEAKER_MONO;
    case 2:
        return KSAUDIO_SPEAKER_STEREO;
    case 4:
        return Capture ? 0 : KSAUDIO_SPEAKER_QUAD;
    case 6:
        return Capture ? 0 : KSAUDIO_SPEAKER_5POINT1;
    case 8:
        return Capture ? 0 : KSAUDIO_SPEAKER_7POINT1_SURROUND;
    default:
        return 0;
    }
}

NTSTATUS UacAddFormatWithSubtype(CUsbStreamEngine* Engine, PWAVEFORMATEXTENSIBLE Format,
                                 ULONG Subtype, ULONG AltSetting) {
    Format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    Format->SubFormat.Data1 = Subtype;
    return Engine->AddFormat(Format, AltSetting);
}

// Adds the template at each rate of a validated FORMAT_TYPE: PCM for type I, AC-3 and
// WMA Pro over IEC 61937 for type III. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a
// continuous range beyond the standard rates; STATUS_UNSUCCESSFUL for type III with a
// tag that is no IEC 61937 one; the first failure of AddFormat.
static NTSTATUS AddStreamFormats(CUsbStreamEngine* Engine, const UCHAR* Descriptor, USHORT Tag,
                                 ULONG AltSetting, WAVEFORMATEXTENSIBLE Format) {
    PAGED_CODE();
    ULONG rateCount = Descriptor[UAC1_FORMAT_RATE_TYPE_OFFSET];
    const UCHAR* rates = Descriptor + UAC1_FORMAT_RATES_OFFSET;
    ULONG first = 0;
    ULONG last = rateCount != 0 ? rateCount - 1 : 0;
    if (rateCount == 0) {
        ULONG lower = ReadRate(rates);
        ULONG upper = ReadRate(rates + 3);
        ULONG lowIndex = ARRAYSIZE(g_StandardRates);
        ULONG highIndex = ARRAYSIZE(g_StandardRates);
        for (ULONG index = ARRAYSIZE(g_StandardRates); index-- > 0;) {
            if (g_StandardRates[index] >= lower) {
                lowIndex = index;
            }
            if (g_StandardRates[index] >= upper) {
                highIndex = index;
            }
        }
        if (lowIndex == ARRAYSIZE(g_StandardRates) || highIndex == ARRAYSIZE(g_StandardRates)) {
            DbgPrint("%s rate range %u to %u Hz reaches beyond the standard rates\n",
                     "Uac1ParseStreams", lower, upper);
            return STATUS_INVALID_PARAMETER;
        }
        first = lowIndex < highIndex ? lowIndex : highIndex;
        last = lowIndex < highIndex ? highIndex : lowIndex;
    }

    UCHAR formatType = Descriptor[UAC1_FORMAT_TYPE_OFFSET];
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = first; index <= last && NT_SUCCESS(status); ++index) {
        ULONG rate = rateCount != 0 ? ReadRate(rates + 3 * index) : g_StandardRates[index];
        Format.Format.nSamplesPerSec = rate;
        Format.Format.nAvgBytesPerSec = rate * Format.Format.nBlockAlign;
        if (formatType == UAC1_FORMAT_TYPE_I) {
            status = UacAddFormatWithSubtype(Engine, &Format, WAVE_FORMAT_PCM, AltSetting);
        } else if ((Tag & UAC1_TAG_IEC61937_BITS) != 0) {
            status =
                UacAddFormatWithSubtype(Engine, &Format, UAC1_SUBFORMAT_IEC61937_AC3, AltSetting);
            if (NT_SUCCESS(status)) {
                status = UacAddFormatWithSubtype(Engine, &Format, UAC1_SUBFORMAT_IEC61937_WMAPRO,
                                                 AltSetting);
            }
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    return status;
}

// Creates the interface's engine for the terminal that AS_GENERAL links to, adds it to
// the HAL and binds its objects. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a link to
// anything but a terminal; the lookup's, creation's or binding's failure otherwise.
static NTSTATUS CreateEngine(PCUAC_STREAM_PARSER Parser, PVOID Context, IAudioHal* Hal,
                             IUacEntityList* Entities, PUAC_STREAM_PASS Pass, ULONG TerminalLink) {
    PAGED_CODE();
    PCUNIT entity = NULL;
    NTSTATUS status = Entities->FindEntityById(TerminalLink, &entity);
    ULONG type = NT_SUCCESS(status) ? entity->GetType() : 0;
    if (NT_SUCCESS(status) && type != UAC1_AC_INPUT_TERMINAL && type != UAC1_AC_OUTPUT_TERMINAL) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s interface %u links to entity %u, no terminal\n", Parser->Name,
                 Pass->InterfaceNumber, TerminalLink);
        return status;
    }
    BOOLEAN capture = type == UAC1_AC_OUTPUT_TERMINAL;
    status = entity->GetFirstObjectId(&Pass->TerminalObjectId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Pass->HaveTerminal = TRUE;

    CUsbStreamEngine* engine = NULL;
    status = Parser->NewEngine(Context, Entities, entity, capture, Pass, &engine);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IStreamEngine* face = static_cast<IStreamEngine*>(engine);
    status = engine->Initialize(capture ? 1 : 0, Hal);
    if (NT_SUCCESS(status)) {
        status = CAudioHal::AddStreamEngineTo(Hal, face);
    }
    if (NT_SUCCESS(status)) {
        Pass->Engine = engine;
        status = BindStreamTerminals(Hal, engine, Pass->TerminalObjectId);
    }
    face->Release();
    return status;
}

static NTSTATUS HandleGeneral(PCUAC_STREAM_PARSER Parser, PVOID Context, IAudioHal* Hal,
                              IUacEntityList* Entities, PUAC_STREAM_PASS Pass,
                              const UCHAR* Descriptor) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    if (!Pass->HaveTerminal) {
        status = CreateEngine(Parser, Context, Hal, Entities, Pass,
                              Descriptor[UAC1_AS_GENERAL_TERMINAL_OFFSET]);
    }
    Parser->RecordGeneral(Pass, Descriptor);
    return status;
}

// Whether the data endpoint of the alternate setting being walked can carry a stream:
// the first isochronous endpoint that is no feedback endpoint, between the walker's
// position and the next interface descriptor, with a packet size and (at high speed) an
// interval of at most one frame. A copy of the walker looks ahead. Any IRQL. FALSE,
// with a debugger message, when the endpoint is missing or unusable.
static BOOLEAN AltSettingEndpointUsable(const DESCRIPTOR_WALKER* Walker, PCSTR Name,
                                        PUAC_STREAM_PASS Pass, BOOLEAN HighSpeed) {
    DESCRIPTOR_WALKER ahead = *Walker;
    const USB_COMMON_DESCRIPTOR* descriptor = NULL;
    while ((descriptor = DescriptorWalkerNext(&ahead)) != NULL &&
           descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
        if (descriptor->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) {
            continue;
        }
        const USB_ENDPOINT_DESCRIPTOR* endpoint =
            reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
        if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS ||
            (endpoint->bmAttributes & UAC1_ENDPOINT_USAGE_MASK) == UAC1_ENDPOINT_USAGE_FEEDBACK) {
            continue;
        }
        if ((endpoint->wMaxPacketSize & UAC1_ENDPOINT_PACKET_SIZE_MASK) == 0) {
            DbgPrint("%s interface %u alt %u: endpoint 0x%x has wMaxPacketSize 0; its formats "
                     "are skipped\n",
                     Name, Pass->InterfaceNumber, Pass->AltSetting, endpoint->bEndpointAddress);
            return FALSE;
        }
        if (endpoint->bInterval == 0 ||
            (HighSpeed && endpoint->bInterval > UAC1_HIGH_SPEED_MAX_INTERVAL)) {
            DbgPrint("%s interface %u alt %u: endpoint 0x%x has bInterval %u; its formats are "
                     "skipped\n",
                     Name, Pass->InterfaceNumber, Pass->AltSetting, endpoint->bEndpointAddress,
                     endpoint->bInterval);
            return FALSE;
        }
        return TRUE;
    }
    DbgPrint("%s interface %u alt %u has no isochronous endpoint; its formats are skipped\n", Name,
             Pass->InterfaceNumber, Pass->AltSetting);
    return FALSE;
}

// Offers a FORMAT_TYPE's formats on the current alternate setting through the class
// version. An alternate setting whose data endpoint cannot stream offers none, nor one
// whose descriptors the version needs whole and the table refused. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER before the interface's AS_GENERAL or for a format type
// other than I and III; the version's failure otherwise.
static NTSTATUS HandleFormat(PCUAC_STREAM_PARSER Parser, PVOID Context, PUAC_STREAM_PASS Pass,
                             const UCHAR* Descriptor, const DESCRIPTOR_WALKER* Walker,
                             BOOLEAN HighSpeed) {
    PAGED_CODE();
    if (Parser->RefusalSkipsAltSetting && Walker->Refused != Pass->RefusedAtStart) {
        if (!Pass->AltSettingRefused) {
            Pass->AltSettingRefused = TRUE;
            DbgPrint("%s interface %u alt %u: a descriptor cannot describe audio; its formats "
                     "are skipped\n",
                     Parser->Name, Pass->InterfaceNumber, Pass->AltSetting);
        }
        return STATUS_SUCCESS;
    }
    if (!Pass->HaveTerminal || Pass->Engine == NULL) {
        DbgPrint("%s interface %u alt %u: a format before its AS_GENERAL\n", Parser->Name,
                 Pass->InterfaceNumber, Pass->AltSetting);
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR formatType = Parser->FormatType(Pass, Descriptor);
    if (formatType != UAC1_FORMAT_TYPE_I && formatType != UAC1_FORMAT_TYPE_III) {
        DbgPrint("%s interface %u alt %u: format type %u is not supported\n", Parser->Name,
                 Pass->InterfaceNumber, Pass->AltSetting, formatType);
        return STATUS_INVALID_PARAMETER;
    }
    if (!Pass->EndpointJudged) {
        Pass->EndpointJudged = TRUE;
        Pass->EndpointUsable = AltSettingEndpointUsable(Walker, Parser->Name, Pass, HighSpeed);
    }
    if (!Pass->EndpointUsable) {
        return STATUS_SUCCESS;
    }
    return Parser->AddFormats(Context, Pass, Descriptor);
}

// The interface is walked: its engine, if it made one, gets the software mute where the
// path needs one and its processing buffers. PASSIVE_LEVEL.
static NTSTATUS FinishPass(PCUAC_STREAM_PARSER Parser, PVOID Context, IAudioHal* Hal,
                           IUacEntityList* Entities, PUAC_STREAM_PASS Pass) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    if (Pass->Engine != NULL) {
        if (Pass->Engine->GetFormatCount() == 0) {
            DbgPrint("%s interface %u offers no usable format\n", Parser->Name,
                     Pass->InterfaceNumber);
        }
        status = Parser->InsertSoftwareMute(Context, Hal, Entities, Pass->Engine);
        if (NT_SUCCESS(status)) {
            status = Pass->Engine->AllocateProcessBuffers();
        }
    }
    RtlZeroMemory(Pass, sizeof(*Pass));
    return status;
}

// A new alternate setting of the pass's interface: its endpoint and its refusals are
// judged afresh.
static void StartAltSetting(PUAC_STREAM_PASS Pass, const USB_INTERFACE_DESCRIPTOR* Interface,
                            const DESCRIPTOR_WALKER* Walker) {
    Pass->AltSetting = Interface->bAlternateSetting;
    Pass->EndpointJudged = FALSE;
    Pass->AltSettingRefused = FALSE;
    Pass->RefusedAtStart = Walker->Refused;
}

static void StartPass(PUAC_STREAM_PASS Pass, const USB_INTERFACE_DESCRIPTOR* Interface,
                      const DESCRIPTOR_WALKER* Walker) {
    RtlZeroMemory(Pass, sizeof(*Pass));
    Pass->Active = TRUE;
    Pass->InterfaceNumber = Interface->bInterfaceNumber;
    StartAltSetting(Pass, Interface, Walker);
}

// Walks the configuration from the first AS interface: the alternate settings of one
// interface number, wherever its endpoints lie, make one pass and one engine.
NTSTATUS UacParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                         PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                         PCUAC_STREAM_PARSER Parser, PVOID Context, IAudioHal* Hal,
                         IUacEntityList* Entities) {
    PAGED_CODE();
    if (Parser == NULL || Interface == NULL || Hal == NULL || Entities == NULL ||
        Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) || Interface->bLength > Length ||
        Interface->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
        !IsStreamingInterface(Interface, Parser->Protocol)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Configuration != NULL) {
        // The block must lie inside the configuration the device sent.
        PUCHAR start = reinterpret_cast<PUCHAR>(Configuration);
        PUCHAR block = reinterpret_cast<PUCHAR>(Interface);
        if (block < start ||
            static_cast<ULONG>(block - start) + Length > Configuration->wTotalLength) {
            return STATUS_INVALID_PARAMETER;
        }
    }

    // Endpoint intervals are judged by the bus speed; without a USB device below (a bench
    // HAL) the device counts as full speed.
    BOOLEAN highSpeed = FALSE;
    IUsbDevice* device = NULL;
    if (NT_SUCCESS(Hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)))) {
        highSpeed = device->IsHighSpeed();
        device->Release();
    }

    DESCRIPTOR_WALKER walker;
    DescriptorWalkerInitWithRules(&walker, Interface, Length, Parser->Rules, Parser->RuleCount);
    UAC_STREAM_PASS pass;
    RtlZeroMemory(&pass, sizeof(pass));
    NTSTATUS status = STATUS_SUCCESS;
    const USB_COMMON_DESCRIPTOR* descriptor = NULL;
    while (NT_SUCCESS(status) && (descriptor = DescriptorWalkerNext(&walker)) != NULL) {
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(descriptor);
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            const USB_INTERFACE_DESCRIPTOR* next =
                reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
            BOOLEAN streaming = IsStreamingInterface(next, Parser->Protocol);
            if (pass.Active && streaming && next->bInterfaceNumber == pass.InterfaceNumber) {
                StartAltSetting(&pass, next, &walker);
                continue;
            }
            if (pass.Active) {
                status = FinishPass(Parser, Context, Hal, Entities, &pass);
            }
            if (NT_SUCCESS(status) && streaming) {
                StartPass(&pass, next, &walker);
            }
        } else if (pass.Active &&
                   descriptor->bDescriptorType == USB_CLASS_INTERFACE_DESCRIPTOR_TYPE) {
            if (bytes[2] == UAC1_AS_GENERAL) {
                status = HandleGeneral(Parser, Context, Hal, Entities, &pass, bytes);
            } else if (bytes[2] == UAC1_AS_FORMAT_TYPE) {
                status = HandleFormat(Parser, Context, &pass, bytes, &walker, highSpeed);
            }
        }
    }
    if (NT_SUCCESS(status) && walker.Malformed) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && pass.Active) {
        status = FinishPass(Parser, Context, Hal, Entities, &pass);
    }
    if (NT_SUCCESS(status)) {
        WireConnectors(Hal);
    }
    return status;
}

// ---------------------------------------------------------------- the UAC1 version

// The engine class of the terminal's direction, from the UAC1 parser's pool.
// A family's render engine class, for Uac1ParseStreamsWith.
typedef struct _UAC1_FAMILY_ENGINES {
    PFN_UAC1_NEW_RENDER_ENGINE NewRenderEngine;
    PVOID Context;
} UAC1_FAMILY_ENGINES, *PUAC1_FAMILY_ENGINES;

// Context: the family's UAC1_FAMILY_ENGINES, or NULL for the UAC1 classes.
static NTSTATUS NewUac1Engine(PVOID Context, IUacEntityList* Entities, PCUNIT Terminal,
                              BOOLEAN Capture, PUAC_STREAM_PASS Pass, CUsbStreamEngine** Engine) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Entities);
    UNREFERENCED_PARAMETER(Terminal);
    PUAC1_FAMILY_ENGINES family = static_cast<PUAC1_FAMILY_ENGINES>(Context);
    CUsbStreamEngine* engine = NULL;
    if (Capture) {
        engine = new (NonPagedPoolNx, UAC1_STREAM_PARSER_TAG)
            CUsbStreamEngineUac1In(NULL, Pass->InterfaceNumber);
    } else if (family != NULL && family->NewRenderEngine != NULL) {
        engine = family->NewRenderEngine(family->Context, Pass->InterfaceNumber);
    } else {
        engine = new (NonPagedPoolNx, UAC1_STREAM_PARSER_TAG)
            CUsbStreamEngineUac1Out(NULL, Pass->InterfaceNumber);
    }
    if (engine == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    static_cast<IStreamEngine*>(engine)->AddRef();
    *Engine = engine;
    return STATUS_SUCCESS;
}

static void RecordUac1General(PUAC_STREAM_PASS Pass, const UCHAR* Descriptor) {
    Pass->FormatTag = static_cast<USHORT>(Descriptor[UAC1_AS_GENERAL_TAG_OFFSET] |
                                          (Descriptor[UAC1_AS_GENERAL_TAG_OFFSET + 1] << 8));
}

static UCHAR Uac1FormatType(const UAC_STREAM_PASS* Pass, const UCHAR* Descriptor) {
    UNREFERENCED_PARAMETER(Pass);
    return Descriptor[UAC1_FORMAT_TYPE_OFFSET];
}

// The FORMAT_TYPE's formats; a capture engine with fewer than 4 channels offers each
// also without a channel mask. PASSIVE_LEVEL. AddStreamFormats's failure.
static NTSTATUS AddUac1Formats(PVOID Context, PUAC_STREAM_PASS Pass, const UCHAR* Descriptor) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    BOOLEAN capture = Pass->Engine->IsCapture() != 0;
    ULONG channels = Descriptor[UAC1_FORMAT_CHANNELS_OFFSET];
    WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof(format));
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = static_cast<WORD>(channels);
    format.Format.wBitsPerSample = static_cast<WORD>(Descriptor[UAC1_FORMAT_SUBFRAME_OFFSET] * 8);
    format.Format.nBlockAlign = static_cast<WORD>(channels * format.Format.wBitsPerSample / 8);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = Descriptor[UAC1_FORMAT_BITS_OFFSET];
    format.dwChannelMask = ChannelMask(capture, channels);
    NTSTATUS status =
        AddStreamFormats(Pass->Engine, Descriptor, Pass->FormatTag, Pass->AltSetting, format);
    if (NT_SUCCESS(status) && capture && channels < 4) {
        format.dwChannelMask = 0;
        status =
            AddStreamFormats(Pass->Engine, Descriptor, Pass->FormatTag, Pass->AltSetting, format);
    }
    return status;
}

static NTSTATUS InsertUac1SoftwareMute(PVOID Context, IAudioHal* Hal, IUacEntityList* Entities,
                                       CUsbStreamEngine* Engine) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    return UacInsertSoftwareMute(Hal, Entities, Engine, UAC1_STREAM_PARSER_TAG);
}

static const UAC_STREAM_PARSER g_Uac1StreamParser = {
    "Uac1ParseStreams",       // Name
    UAC_PROTOCOL_UAC1,        // Protocol
    UAC1_STREAM_PARSER_TAG,   // Tag
    g_StreamRules,            // Rules
    ARRAYSIZE(g_StreamRules), // RuleCount
    FALSE,                    // RefusalSkipsAltSetting: a refused FORMAT_TYPE alone
    NewUac1Engine,            // NewEngine
    RecordUac1General,        // RecordGeneral
    Uac1FormatType,           // FormatType
    AddUac1Formats,           // AddFormats
    InsertUac1SoftwareMute,   // InsertSoftwareMute
};

NTSTATUS Uac1ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length, IAudioHal* Hal,
                          IUacEntityList* Entities) {
    PAGED_CODE();
    return UacParseStreams(Configuration, Interface, Length, &g_Uac1StreamParser, NULL, Hal,
                           Entities);
}

NTSTATUS Uac1ParseStreamsWith(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                              PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length, IAudioHal* Hal,
                              IUacEntityList* Entities, PFN_UAC1_NEW_RENDER_ENGINE NewRenderEngine,
                              PVOID Context) {
    PAGED_CODE();
    UAC1_FAMILY_ENGINES family = {NewRenderEngine, Context};
    return UacParseStreams(Configuration, Interface, Length, &g_Uac1StreamParser, &family, Hal,
                           Entities);
}
