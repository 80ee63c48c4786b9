// The bounded descriptor reader and the driver's validation table.
#include "DescriptorWalker.h"
#include "Uac1Descriptors.h"
#include "variants/uac2/Uac2Descriptors.h"

// A feature unit: bControlSize (byte 5) at least 1, and the master bitmap and iFeature
// inside bLength (7 + bControlSize). Every channel index derived from bLength then
// stays inside the descriptor. Any IRQL.
static BOOLEAN CheckUac1FeatureUnit(const UCHAR* Descriptor, ULONG Length) {
    ULONG controlSize = Descriptor[UAC1_FEATURE_CONTROL_SIZE_OFFSET];
    return controlSize >= 1 && UAC1_FEATURE_UNIT_MIN_LENGTH + controlSize <= Length;
}

// A UAC1 audio-control header (bcdADC 1.00 at byte 3): its bInCollection (byte 7)
// interface numbers fit bLength. No parser reads the list, but a header that lies about
// its own layout is not trusted with the block after it. Headers of other class versions
// lay their fields out otherwise and pass. Any IRQL.
#define UAC1_HEADER_MIN_LENGTH        8
#define UAC1_HEADER_VERSION_OFFSET    3
#define UAC1_HEADER_VERSION           0x0100
#define UAC1_HEADER_COLLECTION_OFFSET 7
static BOOLEAN CheckUac1Header(const UCHAR* Descriptor, ULONG Length) {
    USHORT version = static_cast<USHORT>(Descriptor[UAC1_HEADER_VERSION_OFFSET] |
                                         Descriptor[UAC1_HEADER_VERSION_OFFSET + 1] << 8);
    ULONG collection = Descriptor[UAC1_HEADER_COLLECTION_OFFSET];
    return version != UAC1_HEADER_VERSION || UAC1_HEADER_MIN_LENGTH + collection <= Length;
}

// A mixer or selector unit: at least one input pin, and its bNrInPins (byte 4) source
// ids fit bLength. A unit without inputs has nothing to mix or select. Any IRQL.
static BOOLEAN CheckUac1PinList(const UCHAR* Descriptor, ULONG Length) {
    ULONG pins = Descriptor[UAC1_UNIT_PIN_COUNT_OFFSET];
    return pins >= 1 && UAC1_PIN_LIST_UNIT_MIN_LENGTH + pins <= Length;
}

// A UAC2 extension unit: at least one input pin, and its bNrInPins (byte 6) source ids
// fit bLength. Any IRQL.
static BOOLEAN CheckUac2ExtensionPins(const UCHAR* Descriptor, ULONG Length) {
    ULONG pins = Descriptor[UAC2_EXTENSION_PIN_COUNT_OFFSET];
    return pins >= 1 && UAC2_EXTENSION_UNIT_MIN_LENGTH + pins <= Length;
}

// A UAC2 feature unit: bLength is 6 + 4 (N + 1), its bitmaps one per channel and the
// master's. A length between those would put iFeature inside a bitmap and a channel's
// bitmap past it. Any IRQL.
static BOOLEAN CheckUac2FeatureUnit(const UCHAR* Descriptor, ULONG Length) {
    UNREFERENCED_PARAMETER(Descriptor);
    return (Length - UAC2_FEATURE_UNIT_FIXED_BYTES) % UAC2_FEATURE_BITMAP_WIDTH == 0;
}

// Every descriptor a parser of the driver may read, with what it must hold. A descriptor
// without a line is handed out with only its header checked: no parser reads it.
// Class-specific lines are added by the parsers that read those descriptors.
// clang-format off
static const DESCRIPTOR_RULE g_DescriptorRules[] = {
    //  DescriptorType                              Class            SubClass                   Protocol           Subtype                  MinLength                                     Check
    {   USB_DEVICE_DESCRIPTOR_TYPE,                 0,               0,                         0,                 0,                       sizeof(USB_DEVICE_DESCRIPTOR),                NULL },
    {   USB_CONFIGURATION_DESCRIPTOR_TYPE,          0,               0,                         0,                 0,                       sizeof(USB_CONFIGURATION_DESCRIPTOR),         NULL },
    {   USB_INTERFACE_DESCRIPTOR_TYPE,              0,               0,                         0,                 0,                       sizeof(USB_INTERFACE_DESCRIPTOR),             NULL },
    {   USB_ENDPOINT_DESCRIPTOR_TYPE,               0,               0,                         0,                 0,                       sizeof(USB_ENDPOINT_DESCRIPTOR),              NULL },
    {   USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,  0,               0,                         0,                 0,                       sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR), NULL },
    // The audio-control header and entities of a UAC1 function.
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC1, UAC1_AC_HEADER,          UAC1_HEADER_MIN_LENGTH,                       CheckUac1Header },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC1, UAC1_AC_INPUT_TERMINAL,  UAC1_INPUT_TERMINAL_MIN_LENGTH,               NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC1, UAC1_AC_OUTPUT_TERMINAL, UAC1_OUTPUT_TERMINAL_MIN_LENGTH,              NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC1, UAC1_AC_MIXER_UNIT,      UAC1_PIN_LIST_UNIT_MIN_LENGTH,                CheckUac1PinList },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC1, UAC1_AC_SELECTOR_UNIT,   UAC1_PIN_LIST_UNIT_MIN_LENGTH,                CheckUac1PinList },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC1, UAC1_AC_FEATURE_UNIT,    UAC1_FEATURE_UNIT_MIN_LENGTH,                 CheckUac1FeatureUnit },
    // The audio-control header and entities of a UAC2 function: their fixed fields, and
    // the pin lists of the units with inputs (mixer and selector units keep theirs where
    // UAC1 does).
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_HEADER,          UAC2_HEADER_MIN_LENGTH,                       NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_INPUT_TERMINAL,  UAC2_INPUT_TERMINAL_MIN_LENGTH,               NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_OUTPUT_TERMINAL, UAC2_OUTPUT_TERMINAL_MIN_LENGTH,              NULL },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_MIXER_UNIT,      UAC2_PIN_LIST_UNIT_MIN_LENGTH,                CheckUac1PinList },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_SELECTOR_UNIT,   UAC2_PIN_LIST_UNIT_MIN_LENGTH,                CheckUac1PinList },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_FEATURE_UNIT,    UAC2_FEATURE_UNIT_MIN_LENGTH,                 CheckUac2FeatureUnit },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_EXTENSION_UNIT,  UAC2_EXTENSION_UNIT_MIN_LENGTH,               CheckUac2ExtensionPins },
    {   USB_CLASS_INTERFACE_DESCRIPTOR_TYPE,        UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOCONTROL, UAC_PROTOCOL_UAC2, UAC2_AC_CLOCK_SOURCE,    UAC2_CLOCK_SOURCE_MIN_LENGTH,                 NULL },
};
// clang-format on

// Class-specific descriptor types: judged in the context of their interface.
#define CLASS_DESCRIPTOR_FIRST 0x20
#define CLASS_DESCRIPTOR_LAST  0x3F
// bLength, bDescriptorType and the subtype of a class-specific descriptor.
#define CLASS_DESCRIPTOR_HEADER 3

void DescriptorWalkerInitWithRules(PDESCRIPTOR_WALKER Walker, const VOID* Buffer, ULONG Length,
                                   PCDESCRIPTOR_RULE Rules, ULONG RuleCount) {
    RtlZeroMemory(Walker, sizeof(*Walker));
    Walker->Buffer = static_cast<const UCHAR*>(Buffer);
    Walker->Length = Buffer != NULL ? Length : 0;
    Walker->Rules = Rules;
    Walker->RuleCount = Rules != NULL ? RuleCount : 0;
}

void DescriptorWalkerInit(PDESCRIPTOR_WALKER Walker, const VOID* Buffer, ULONG Length) {
    DescriptorWalkerInitWithRules(Walker, Buffer, Length, g_DescriptorRules,
                                  ARRAYSIZE(g_DescriptorRules));
}

static BOOLEAN IsClassDescriptor(UCHAR Type) {
    return Type >= CLASS_DESCRIPTOR_FIRST && Type <= CLASS_DESCRIPTOR_LAST;
}

// The table line for a descriptor in the walker's context, or NULL. Any IRQL.
static PCDESCRIPTOR_RULE FindRule(PDESCRIPTOR_WALKER Walker, const UCHAR* Descriptor,
                                  ULONG Length) {
    UCHAR type = Descriptor[1];
    BOOLEAN classSpecific = IsClassDescriptor(type);
    if (classSpecific && !Walker->InInterface) {
        return NULL;
    }
    for (ULONG index = 0; index < Walker->RuleCount; ++index) {
        PCDESCRIPTOR_RULE rule = &Walker->Rules[index];
        if (rule->DescriptorType != type) {
            continue;
        }
        if (!classSpecific) {
            return rule;
        }
        // The subtype byte exists: shorter class-specific descriptors never get here.
        if (Length >= CLASS_DESCRIPTOR_HEADER && rule->InterfaceClass == Walker->InterfaceClass &&
            rule->InterfaceSubClass == Walker->InterfaceSubClass &&
            rule->InterfaceProtocol == Walker->InterfaceProtocol &&
            rule->Subtype == Descriptor[2]) {
            return rule;
        }
    }
    return NULL;
}

// Whether a descriptor whose header fits may be handed to a parser. Any IRQL.
static BOOLEAN DescriptorPasses(PDESCRIPTOR_WALKER Walker, const UCHAR* Descriptor, ULONG Length) {
    if (IsClassDescriptor(Descriptor[1]) && Length < CLASS_DESCRIPTOR_HEADER) {
        return FALSE;
    }
    // Outside every interface (before the first, or after a configuration descriptor
    // that ends them) no rule can judge a class-specific descriptor, so none is handed
    // to a parser that still reads the interface before.
    if (IsClassDescriptor(Descriptor[1]) && !Walker->InInterface) {
        return FALSE;
    }
    PCDESCRIPTOR_RULE rule = FindRule(Walker, Descriptor, Length);
    if (rule == NULL) {
        return TRUE;
    }
    if (Length < rule->MinLength) {
        return FALSE;
    }
    return rule->Check == NULL || rule->Check(Descriptor, Length);
}

// Walks on to the next descriptor that passes the table. Any IRQL. NULL at the end, or
// with Malformed set at a header that does not fit; the walk then stays ended, since no
// later descriptor can be found without a trustworthy length.
const USB_COMMON_DESCRIPTOR* DescriptorWalkerNext(PDESCRIPTOR_WALKER Walker) {
    while (!Walker->Malformed && Walker->Offset < Walker->Length) {
        ULONG remaining = Walker->Length - Walker->Offset;
        const UCHAR* descriptor = Walker->Buffer + Walker->Offset;
        ULONG length = remaining >= sizeof(USB_COMMON_DESCRIPTOR) ? descriptor[0] : 0;
        if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > remaining) {
            DbgPrint("%s malformed descriptor header at offset %u of %u\n", "DescriptorWalkerNext",
                     Walker->Offset, Walker->Length);
            Walker->Malformed = TRUE;
            return NULL;
        }
        Walker->Offset += length;

        UCHAR type = descriptor[1];
        BOOLEAN passes = DescriptorPasses(Walker, descriptor, length);
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            Walker->InInterface = FALSE;
            Walker->InRefusedInterface = FALSE;
        } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // What follows a refused interface belongs to it and goes with it.
            Walker->InRefusedInterface = !passes;
            Walker->InInterface = passes;
            if (passes) {
                Walker->InterfaceClass =
                    reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor)->bInterfaceClass;
                Walker->InterfaceSubClass =
                    reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor)
                        ->bInterfaceSubClass;
                Walker->InterfaceProtocol =
                    reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor)
                        ->bInterfaceProtocol;
            }
        } else if (Walker->InRefusedInterface) {
            passes = FALSE;
        }
        if (!passes) {
            DbgPrint("%s refused descriptor type 0x%x length %u at offset %u\n",
                     "DescriptorWalkerNext", type, length, Walker->Offset - length);
            ++Walker->Refused;
            continue;
        }
        return reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(descriptor);
    }
    return NULL;
}

// Matches the way USBD_ParseConfigurationDescriptorEx does, over the walker. Any IRQL.
PUSB_INTERFACE_DESCRIPTOR UsbFindInterfaceDescriptor(const VOID* Configuration, ULONG Length,
                                                     LONG InterfaceNumber, LONG AlternateSetting,
                                                     LONG InterfaceClass, LONG InterfaceSubClass,
                                                     LONG InterfaceProtocol) {
    DESCRIPTOR_WALKER walker;
    DescriptorWalkerInit(&walker, Configuration, Length);
    const USB_COMMON_DESCRIPTOR* descriptor = NULL;
    while ((descriptor = DescriptorWalkerNext(&walker)) != NULL) {
        if (descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
            continue;
        }
        const USB_INTERFACE_DESCRIPTOR* candidate =
            reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
        if ((InterfaceNumber == -1 || candidate->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || candidate->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || candidate->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || candidate->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || candidate->bInterfaceProtocol == InterfaceProtocol)) {
            return const_cast<PUSB_INTERFACE_DESCRIPTOR>(candidate);
        }
    }
    return NULL;
}

// A header refused by the table (a short interface descriptor) is still a well-formed
// header: the walker skips it, and the check only asks that the headers tile the buffer
// and that the first one is the configuration's own. Any IRQL.
NTSTATUS UsbCheckConfigurationDescriptor(const VOID* Configuration, ULONG Length) {
    const USB_CONFIGURATION_DESCRIPTOR* header =
        static_cast<const USB_CONFIGURATION_DESCRIPTOR*>(Configuration);
    if (Configuration == NULL || Length < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header->wTotalLength != Length) {
        DbgPrint("%s configuration header does not describe %u bytes\n",
                 "UsbCheckConfigurationDescriptor", Length);
        return STATUS_DEVICE_DATA_ERROR;
    }
    DESCRIPTOR_WALKER walker;
    DescriptorWalkerInit(&walker, Configuration, Length);
    while (DescriptorWalkerNext(&walker) != NULL) {
    }
    return walker.Malformed ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
}
