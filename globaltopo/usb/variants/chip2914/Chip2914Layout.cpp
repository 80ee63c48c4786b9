// The chip-2914 configuration layout and its rewrite. The layout is a table of entries
// at fixed offsets; the rewrite copies the kept ones into a work buffer in order,
// rebuilding the two units whose inputs depend on what is kept, then copies the result
// back over the descriptor.
#include "Chip2914Layout.h"

#include <usb.h>

// Names the rows of g_Layout in table order. The rewrite walks them in ascending order, so this
// order is also the order of the kept entries in the rewritten descriptor.
typedef enum _CHIP2914_ENTRY {
    ENTRY_CONFIGURATION,
    ENTRY_CONTROL_INTERFACE,
    ENTRY_HEADER,
    ENTRY_STREAM_TERMINAL,
    ENTRY_MIC_TERMINAL,
    ENTRY_MIC_REC_UNIT,
    ENTRY_MIC_MONITOR_UNIT,
    ENTRY_MIXER,
    ENTRY_OUTPUT_UNIT,
    ENTRY_OUTPUT_TERMINAL,
    ENTRY_STEREO_MIX,
    ENTRY_REC_TERMINAL,
    ENTRY_REC_SELECTOR,
    ENTRY_LINE_TERMINAL,
    ENTRY_LINE_REC_UNIT,
    ENTRY_LINE_MONITOR_UNIT,
    ENTRY_SPDIF_TERMINAL,
    ENTRY_STEREO_MIX_REC_UNIT,
    ENTRY_SPDIF_REC_UNIT,
    ENTRY_RENDER_ZERO_BANDWIDTH,
    ENTRY_RENDER_8CH,
    ENTRY_RENDER_2CH,
    ENTRY_RENDER_4CH,
    ENTRY_RENDER_6CH,
    ENTRY_RENDER_HIGH_RATE,
    ENTRY_CAPTURE_INTERFACE,
    ENTRY_COUNT,
} CHIP2914_ENTRY;

// One row per entry of the reported layout. Offset counts from the configuration descriptor's
// first byte, and the rows are contiguous: each Offset is the previous Offset plus its Length,
// e.g. 18 + 10 = 28.
typedef struct _CHIP2914_LAYOUT_ENTRY {
    USHORT Offset;
    UCHAR Length;  // bytes of the entry (an interface entry holds several descriptors)
    UCHAR Type;    // bDescriptorType of its first descriptor
    UCHAR Subtype; // for class-specific entries
    UCHAR Id;      // the entity id where the layout fixes it, else 0
} CHIP2914_LAYOUT_ENTRY;

// The USB Audio Class type for class-specific interface descriptors. Rows of this type are checked
// by bLength, subtype and id; the other rows are checked by tiling.
#define CS_INTERFACE 0x24
// clang-format off
static const CHIP2914_LAYOUT_ENTRY g_Layout[] = {
    //  Offset Length Type                               Subtype Id
    {   0,     9,     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,      0                           },
    {   9,     9,     USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
    {   18,    10,    CS_INTERFACE,                      1,      0                           },
    {   28,    12,    CS_INTERFACE,                      2,      CHIP2914_STREAM_TERMINAL_ID },
    {   40,    12,    CS_INTERFACE,                      2,      0                           },
    {   52,    10,    CS_INTERFACE,                      6,      CHIP2914_MIC_REC_UNIT_ID    },
    {   62,    10,    CS_INTERFACE,                      6,      CHIP2914_MIC_MONITOR_ID     },
    {   72,    25,    CS_INTERFACE,                      4,      0                           },
    {   97,    16,    CS_INTERFACE,                      6,      CHIP2914_OUTPUT_UNIT_ID     },
    {   113,   9,     CS_INTERFACE,                      3,      CHIP2914_OUTPUT_TERMINAL_ID },
    {   122,   13,    CS_INTERFACE,                      4,      0                           },
    {   135,   9,     CS_INTERFACE,                      3,      0                           },
    {   144,   10,    CS_INTERFACE,                      5,      0                           },
    {   154,   12,    CS_INTERFACE,                      2,      0                           },
    {   166,   10,    CS_INTERFACE,                      6,      CHIP2914_LINE_REC_UNIT_ID   },
    {   176,   10,    CS_INTERFACE,                      6,      CHIP2914_LINE_MONITOR_ID    },
    {   186,   12,    CS_INTERFACE,                      2,      0                           },
    {   198,   10,    CS_INTERFACE,                      6,      CHIP2914_STEREO_MIX_REC_ID  },
    {   208,   10,    CS_INTERFACE,                      6,      CHIP2914_SPDIF_REC_UNIT_ID  },
    {   218,   9,     USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
    {   227,   46,    USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
    {   273,   46,    USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
    {   319,   46,    USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
    {   365,   46,    USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
    {   411,   43,    USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
    {   454,   55,    USB_INTERFACE_DESCRIPTOR_TYPE,     0,      0                           },
};
// clang-format on
static_assert(ARRAYSIZE(g_Layout) == ENTRY_COUNT, "layout table and entry names disagree");
// Because the rows are contiguous, the last row's end, 454 + 55 = 509, is both the byte count
// Chip2914LayoutMatches requires and the most the rewrite writes back.
static_assert(454 + 55 == CHIP2914_LAYOUT_LENGTH, "the layout ends where its last entry does");

// Offsets inside entries.
#define HEADER_TOTAL_OFFSET        5 // class-specific header wTotalLength
#define TERMINAL_CHANNELS_OFFSET   7 // input terminal bNrChannels, then wChannelConfig
#define OUTPUT_SOURCE_OFFSET       7 // output terminal bSourceID
#define FEATURE_SOURCE_OFFSET      4
// 6 fixed bytes, plus 1 master byte, 6 channel bytes and iFeature, give 14. The reported 8-channel
// unit has 16.
#define FEATURE_6CH_LENGTH         14 // master and six one-byte bitmaps, iFeature
// The FORMAT_TYPE descriptor has 8 fixed bytes, so its single tSamFreq starts at 16 + 8 = 24.
#define HIGH_RATE_FORMAT_OFFSET    16 // FORMAT_TYPE inside the one-rate alternate setting
#define HIGH_RATE_FREQUENCY_OFFSET 24 // its tSamFreq
#define HIGH_RATE_FREQUENCY        96000
#define CHANNEL_CONFIG_6CH         0x003F
#define CHANNEL_CONFIG_8CH         0x063F
#define WORK_BUFFER_BYTES          4096

// Pastes the name onto CHIP2914_, so FLAG(Flags, DISABLE_8CH_OUT) tests
// Flag[CHIP2914_DISABLE_8CH_OUT].
#define FLAG(Flags, Name) ((Flags)->Flag[CHIP2914_##Name] != FALSE)

// Only ever sets switches, never clears one, so a second call changes nothing. For example,
// DISABLE_LINE_IN_TERMINAL alone ends with the line monitor unit, the line rec unit and the
// stereo-mix rec unit off, and the microphone path untouched.
void Chip2914DeriveFlags(PCHIP2914_FLAGS Flags) {
    if (FLAG(Flags, DISABLE_MIC_IN_TERMINAL)) {
        Flags->Flag[CHIP2914_DISABLE_MIC_IN_AA_UNIT] = TRUE;
        Flags->Flag[CHIP2914_DISABLE_MIC_IN_REC_UNIT] = TRUE;
        Flags->Flag[CHIP2914_DISABLE_STEREO_MIX_REC_UNIT] = TRUE;
    }
    if (FLAG(Flags, DISABLE_LINE_IN_TERMINAL)) {
        Flags->Flag[CHIP2914_DISABLE_LINE_IN_AA_UNIT] = TRUE;
        Flags->Flag[CHIP2914_DISABLE_LINE_IN_REC_UNIT] = TRUE;
        Flags->Flag[CHIP2914_DISABLE_STEREO_MIX_REC_UNIT] = TRUE;
    }
    if (FLAG(Flags, DISABLE_MIC_IN_AA_UNIT) || FLAG(Flags, DISABLE_LINE_IN_AA_UNIT)) {
        Flags->Flag[CHIP2914_DISABLE_STEREO_MIX_REC_UNIT] = TRUE;
    }
}

// Whether the descriptors inside an interface entry tile it exactly. Any IRQL.
static BOOLEAN EntryTiles(const UCHAR* Entry, ULONG Length) {
    // Follows the bLength chain from the entry's first byte.
    ULONG offset = 0;
    while (offset < Length) {
        ULONG length = Entry[offset];
        // A bLength below 2 cannot hold its own length and type bytes, and a zero would never
        // advance the walk. A descriptor that runs past the entry's end also fails.
        if (length < 2 || offset + length > Length) {
            return FALSE;
        }
        offset += length;
    }
    // The loop only ends here when the last descriptor ends exactly at Length.
    return TRUE;
}

BOOLEAN Chip2914LayoutMatches(const UCHAR* Configuration, ULONG Length) {
    if (Configuration == NULL || Length < CHIP2914_LAYOUT_LENGTH) {
        return FALSE;
    }
    // wTotalLength, read little-endian from bytes 2–3. It must cover the whole layout but not
    // exceed the bytes provided, so every offset read below stays inside the buffer.
    ULONG total = Configuration[2] | (ULONG(Configuration[3]) << 8);
    if (total < CHIP2914_LAYOUT_LENGTH || total > Length) {
        return FALSE;
    }
    for (ULONG index = 0; index < ENTRY_COUNT; ++index) {
        const CHIP2914_LAYOUT_ENTRY& rule = g_Layout[index];
        const UCHAR* entry = Configuration + rule.Offset;
        // Every entry's second byte is its bDescriptorType. A wrong type at any fixed offset
        // rejects the whole configuration.
        if (entry[1] != rule.Type) {
            return FALSE;
        }
        // Each class-specific row is a single descriptor, so its bLength must equal the row's
        // Length. The configuration and interface rows instead start with a standard 9-byte
        // descriptor and must tile their span.
        if (rule.Type == CS_INTERFACE) {
            if (entry[0] != rule.Length || entry[2] != rule.Subtype ||
                (rule.Id != 0 && entry[3] != rule.Id)) {
                return FALSE;
            }
        } else if (entry[0] != (rule.Type == USB_CONFIGURATION_DESCRIPTOR_TYPE
                                    ? sizeof(USB_CONFIGURATION_DESCRIPTOR)
                                    : sizeof(USB_INTERFACE_DESCRIPTOR)) ||
                   !EntryTiles(entry, rule.Length)) {
            return FALSE;
        }
    }
    // The rate written into the one-rate setting must land in its FORMAT_TYPE's rate.
    const UCHAR* format =
        Configuration + g_Layout[ENTRY_RENDER_HIGH_RATE].Offset + HIGH_RATE_FORMAT_OFFSET;
    // This is a UAC1 format-type descriptor. bLength 11 is 8 fixed bytes plus one 3-byte rate,
    // subtype 2 is FORMAT_TYPE, and a bSamFreqType (byte 7) of 1 means one discrete rate. Only
    // then does offset 24 hold that rate.
    return format[0] == 11 && format[1] == CS_INTERFACE && format[2] == 2 && format[7] == 1;
}

// The recording sources that remain, in the selector's order. Any IRQL. Their count.
static ULONG RecordingSources(const CHIP2914_FLAGS* Flags, UCHAR Sources[4]) {
    // Fills at most four sources, in the order microphone, line, S/PDIF, stereo mix. S/PDIF
    // follows its terminal switch because it has no rec-unit switch of its own.
    ULONG count = 0;
    if (!FLAG(Flags, DISABLE_MIC_IN_REC_UNIT)) {
        Sources[count++] = CHIP2914_MIC_REC_UNIT_ID;
    }
    if (!FLAG(Flags, DISABLE_LINE_IN_REC_UNIT)) {
        Sources[count++] = CHIP2914_LINE_REC_UNIT_ID;
    }
    if (!FLAG(Flags, DISABLE_SPDIF_IN_TERMINAL)) {
        Sources[count++] = CHIP2914_SPDIF_REC_UNIT_ID;
    }
    if (!FLAG(Flags, DISABLE_STEREO_MIX_REC_UNIT)) {
        Sources[count++] = CHIP2914_STEREO_MIX_REC_ID;
    }
    return count;
}

// Whether an entry stays. A recording terminal with no source left would name the
// dropped selector and fail the whole parse: it goes with its capture interface.
static BOOLEAN EntryKept(ULONG Entry, const CHIP2914_FLAGS* Flags, ULONG Sources) {
    // Entries without a case always stay: the configuration, the control interface, the header,
    // the output unit and terminal, the zero-bandwidth setting and the high-rate setting.
    switch (Entry) {
    case ENTRY_MIC_TERMINAL:
        return !FLAG(Flags, DISABLE_MIC_IN_TERMINAL);
    case ENTRY_MIC_REC_UNIT:
        return !FLAG(Flags, DISABLE_MIC_IN_REC_UNIT);
    case ENTRY_MIC_MONITOR_UNIT:
        return !FLAG(Flags, DISABLE_MIC_IN_AA_UNIT);
    case ENTRY_MIXER:
        // The mixer stays while either monitor unit remains. With both gone, CopyEntry repoints
        // the output unit at the stream terminal.
        return !FLAG(Flags, DISABLE_MIC_IN_AA_UNIT) || !FLAG(Flags, DISABLE_LINE_IN_AA_UNIT);
    case ENTRY_STEREO_MIX:
        // The stereo mix needs its rec unit and both monitor units.
        return !FLAG(Flags, DISABLE_STEREO_MIX_REC_UNIT) && !FLAG(Flags, DISABLE_MIC_IN_AA_UNIT) &&
               !FLAG(Flags, DISABLE_LINE_IN_AA_UNIT);
    case ENTRY_REC_TERMINAL:
    case ENTRY_CAPTURE_INTERFACE:
        return Sources != 0;
    case ENTRY_REC_SELECTOR:
        // One source needs no selector, because CopyEntry points the recording terminal straight
        // at that source.
        return Sources >= 2;
    case ENTRY_LINE_TERMINAL:
        return !FLAG(Flags, DISABLE_LINE_IN_TERMINAL);
    case ENTRY_LINE_REC_UNIT:
        return !FLAG(Flags, DISABLE_LINE_IN_REC_UNIT);
    case ENTRY_LINE_MONITOR_UNIT:
        return !FLAG(Flags, DISABLE_LINE_IN_AA_UNIT);
    case ENTRY_SPDIF_TERMINAL:
    case ENTRY_SPDIF_REC_UNIT:
        return !FLAG(Flags, DISABLE_SPDIF_IN_TERMINAL);
    case ENTRY_STEREO_MIX_REC_UNIT:
        return !FLAG(Flags, DISABLE_STEREO_MIX_REC_UNIT);
    case ENTRY_RENDER_8CH:
        return !FLAG(Flags, DISABLE_8CH_OUT);
    case ENTRY_RENDER_2CH:
        return !FLAG(Flags, DISABLE_2CH_OUT);
    case ENTRY_RENDER_4CH:
        return !FLAG(Flags, DISABLE_4CH_OUT);
    case ENTRY_RENDER_6CH:
        return !FLAG(Flags, DISABLE_6CH_OUT);
    default:
        return TRUE;
    }
}

// Stores the low 16 bits of Value, little-endian. The totals stored with it are at most 509.
static void PutWord(PUCHAR At, ULONG Value) {
    At[0] = static_cast<UCHAR>(Value);
    At[1] = static_cast<UCHAR>(Value >> 8);
}

// The mixer for the monitor sources that remain: the stream terminal first, then the
// microphone and line monitor units; 6 or 8 output channels and a zeroed control
// bitmap of one bit per input and output channel pair. Any IRQL. Its length.
static ULONG BuildMixer(const UCHAR* Device, PUCHAR Out, const CHIP2914_FLAGS* Flags) {
    // pins counts the mixer's inputs; the stream terminal is always the first.
    ULONG pins = 1;
    UCHAR sources[3] = {CHIP2914_STREAM_TERMINAL_ID, 0, 0};
    if (!FLAG(Flags, DISABLE_MIC_IN_AA_UNIT)) {
        sources[pins++] = CHIP2914_MIC_MONITOR_ID;
    }
    if (!FLAG(Flags, DISABLE_LINE_IN_AA_UNIT)) {
        sources[pins++] = CHIP2914_LINE_MONITOR_ID;
    }
    ULONG outputs = FLAG(Flags, DISABLE_8CH_OUT) ? 6 : 8;
    // The stream terminal supplies as many channels as the mixer outputs, and each monitor unit
    // adds a pair.
    ULONG inputs = outputs + 2 * (pins - 1);
    ULONG controlBytes = (inputs * outputs + 7) / 8;
    // 10 fixed bytes, plus one byte per source, plus the bitmap. All three sources at 8 channels
    // give 10 + 3 + (96 + 7) / 8 = 25, the reported length. At 6 channels they give 10 + 3 + 8 =
    // 21, and the stream terminal with one monitor unit at 8 channels gives 10 + 2 + 10 = 22.
    ULONG length = 10 + pins + controlBytes;
    RtlZeroMemory(Out, length);
    // Takes the type, subtype and unit id from the device's mixer; byte 0 is then overwritten with
    // the new bLength.
    RtlCopyMemory(Out, Device, 4);
    Out[0] = static_cast<UCHAR>(length);
    Out[4] = static_cast<UCHAR>(pins);
    ULONG at = 5;
    for (ULONG pin = 0; pin < pins; ++pin) {
        Out[at++] = sources[pin];
    }
    Out[at++] = static_cast<UCHAR>(outputs);
    PutWord(Out + at, outputs == 6 ? CHANNEL_CONFIG_6CH : CHANNEL_CONFIG_8CH);
    // iChannelNames, the control bitmap and iMixer stay zero.
    return length;
}

// The selector over the recording sources that remain. Any IRQL. Its length.
static ULONG BuildSelector(const UCHAR* Device, PUCHAR Out, const UCHAR* Sources, ULONG Count) {
    // 6 counts bLength, type, subtype, id, bNrInPins and iSelector. Four sources give the reported
    // 10 bytes, and two give 8.
    ULONG length = 6 + Count;
    RtlCopyMemory(Out, Device, 4);
    Out[0] = static_cast<UCHAR>(length);
    Out[4] = static_cast<UCHAR>(Count);
    RtlCopyMemory(Out + 5, Sources, Count);
    Out[5 + Count] = 0; // iSelector
    return length;
}

// Copies one kept entry into the work buffer with its changes. Any IRQL. Its new length.
static ULONG CopyEntry(ULONG Entry, const UCHAR* Device, PUCHAR Out, const CHIP2914_FLAGS* Flags,
                       const UCHAR* Sources, ULONG SourceCount) {
    BOOLEAN sixChannels = FLAG(Flags, DISABLE_8CH_OUT);
    // Unless a case below changes it, an entry is copied at its reported length.
    ULONG length = g_Layout[Entry].Length;
    switch (Entry) {
    case ENTRY_MIXER:
        return BuildMixer(Device, Out, Flags);
    case ENTRY_REC_SELECTOR:
        return BuildSelector(Device, Out, Sources, SourceCount);
    case ENTRY_OUTPUT_UNIT:
        if (sixChannels) {
            length = FEATURE_6CH_LENGTH;
        }
        // The six-channel copy keeps the master byte and the first seven channel bytes. The
        // seventh is then overwritten as iFeature, so channels 1–6 keep their controls.
        RtlCopyMemory(Out, Device, length);
        // Both monitor units off means EntryKept dropped the mixer, so bSourceID must name the
        // stream terminal instead.
        if (FLAG(Flags, DISABLE_MIC_IN_AA_UNIT) && FLAG(Flags, DISABLE_LINE_IN_AA_UNIT)) {
            Out[FEATURE_SOURCE_OFFSET] = CHIP2914_STREAM_TERMINAL_ID;
        }
        if (sixChannels) {
            Out[0] = FEATURE_6CH_LENGTH;
            Out[FEATURE_6CH_LENGTH - 1] = 0; // iFeature
        }
        return length;
    default:
        break;
    }
    RtlCopyMemory(Out, Device, length);
    if (Entry == ENTRY_STREAM_TERMINAL && sixChannels) {
        // Offset 7 is bNrChannels and offsets 8–9 are wChannelConfig, matching the mixer's six
        // outputs.
        Out[TERMINAL_CHANNELS_OFFSET] = 6;
        PutWord(Out + TERMINAL_CHANNELS_OFFSET + 1, CHANNEL_CONFIG_6CH);
    } else if (Entry == ENTRY_REC_TERMINAL && SourceCount == 1) {
        // With a single source there is no selector, so the output terminal's bSourceID names that
        // source directly.
        Out[OUTPUT_SOURCE_OFFSET] = Sources[0];
    } else if (Entry == ENTRY_RENDER_HIGH_RATE) {
        // 96000 is 0x017700, written as the 3 little-endian bytes 0x00, 0x77, 0x01.
        Out[HIGH_RATE_FREQUENCY_OFFSET] = static_cast<UCHAR>(HIGH_RATE_FREQUENCY);
        Out[HIGH_RATE_FREQUENCY_OFFSET + 1] = static_cast<UCHAR>(HIGH_RATE_FREQUENCY >> 8);
        Out[HIGH_RATE_FREQUENCY_OFFSET + 2] = static_cast<UCHAR>(HIGH_RATE_FREQUENCY >> 16);
    }
    return length;
}

NTSTATUS Chip2914RewriteConfiguration(PUCHAR Configuration, ULONG Length,
                                      const CHIP2914_FLAGS* Flags, PULONG NewLength) {
    PAGED_CODE();
    if (Configuration == NULL || Flags == NULL || NewLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *NewLength = Length;
    // Paged pool keeps this at PASSIVE_LEVEL. The 4096-byte buffer is far larger than the 509
    // bytes it can receive.
    PUCHAR work = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(PagedPool, WORK_BUFFER_BYTES, CHIP2914_LAYOUT_TAG));
    if (work == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG total = 0;
    ULONG classTotal = 0;
    UCHAR sources[4] = {};
    ULONG sourceCount = RecordingSources(Flags, sources);
    // Rejected before the layout is examined. The jump still passes through Exit, so the buffer is
    // freed.
    if (FLAG(Flags, DISABLE_8CH_OUT) && FLAG(Flags, DISABLE_6CH_OUT)) {
        DbgPrint("%s 6- and 8-channel output both disabled\n",
                 "CUsbHal2914::RewriteConfigurationDescriptor");
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    // A mismatch jumps to Exit with STATUS_SUCCESS while *NewLength still equals Length, so the
    // caller's bytes are unchanged.
    if (!Chip2914LayoutMatches(Configuration, Length)) {
        DbgPrint("%s configuration of %u bytes is not the chip's layout; left as it is\n",
                 "CUsbHal2914::RewriteConfigurationDescriptor", Length);
        goto Exit;
    }
    RtlZeroMemory(work, WORK_BUFFER_BYTES);
    for (ULONG entry = 0; entry < ENTRY_COUNT; ++entry) {
        if (!EntryKept(entry, Flags, sourceCount)) {
            continue;
        }
        // Kept entries are packed in table order at work + total, so a dropped entry leaves no
        // gap.
        ULONG written = CopyEntry(entry, Configuration + g_Layout[entry].Offset, work + total,
                                  Flags, sources, sourceCount);
        // Entries 3 to 18 are the class-specific units after the header. With the header's own 10
        // bytes they make up its wTotalLength, e.g. 10 + 190 = 200 when nothing is dropped.
        if (entry >= ENTRY_STREAM_TERMINAL && entry <= ENTRY_SPDIF_REC_UNIT) {
            classTotal += written;
        }
        total += written;
    }
    // Entries are dropped or shortened, never grown beyond what the device reported.
    NT_ASSERT(total <= CHIP2914_LAYOUT_LENGTH);
    // Keeps the copy-back within the 509 bytes that Chip2914LayoutMatches proved are present.
    if (total > CHIP2914_LAYOUT_LENGTH) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    // The configuration, control-interface and header entries are always kept, so the header sits
    // at offset 18 in the work buffer, just as in the layout.
    PutWord(work + g_Layout[ENTRY_HEADER].Offset + HEADER_TOTAL_OFFSET,
            g_Layout[ENTRY_HEADER].Length + classTotal);
    // The configuration descriptor's own wTotalLength, at bytes 2–3.
    PutWord(work + 2, total);
    RtlCopyMemory(Configuration, work, total);
    *NewLength = total;

Exit:
    // Every path after a successful allocation reaches this line.
    ExFreePoolWithTag(work, CHIP2914_LAYOUT_TAG);
    return status;
}
