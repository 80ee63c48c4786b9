// The chip-2914 configuration descriptor: the fixed layout in which every chip of the
// family reports its audio function, the fourteen switches that turn its inputs, mixer
// paths and output channel counts off, and the rewrite that leaves only the enabled
// paths for the UAC1 parsers to see.
#pragma once
#include <wdm.h>

// The switches, in the order the HAL keeps them ("Settings" names them the same).
typedef enum _CHIP2914_FLAG {
    CHIP2914_DISABLE_MIC_IN_TERMINAL = 0,
    CHIP2914_DISABLE_LINE_IN_TERMINAL,
    CHIP2914_DISABLE_SPDIF_IN_TERMINAL,
    CHIP2914_DISABLE_MIC_IN_AA_UNIT,
    CHIP2914_DISABLE_LINE_IN_AA_UNIT,
    CHIP2914_DISABLE_MIC_IN_REC_UNIT,
    CHIP2914_DISABLE_LINE_IN_REC_UNIT,
    CHIP2914_DISABLE_STEREO_MIX_REC_UNIT,
    CHIP2914_SUPPORT_HP_OUT,
    CHIP2914_SUPPORT_SPDIF_OUT,
    CHIP2914_DISABLE_2CH_OUT,
    CHIP2914_DISABLE_4CH_OUT,
    CHIP2914_DISABLE_6CH_OUT,
    CHIP2914_DISABLE_8CH_OUT,
    CHIP2914_FLAG_COUNT,
} CHIP2914_FLAG;

typedef struct _CHIP2914_FLAGS {
    BOOLEAN Flag[CHIP2914_FLAG_COUNT];
} CHIP2914_FLAGS, *PCHIP2914_FLAGS;

// The entity ids the layout fixes.
#define CHIP2914_STREAM_TERMINAL_ID 1
#define CHIP2914_STEREO_MIX_REC_ID  2
#define CHIP2914_OUTPUT_TERMINAL_ID 3
#define CHIP2914_MIC_REC_UNIT_ID    8
#define CHIP2914_MIC_MONITOR_ID     9
#define CHIP2914_LINE_MONITOR_ID    11
#define CHIP2914_OUTPUT_UNIT_ID     13
#define CHIP2914_LINE_REC_UNIT_ID   15
#define CHIP2914_SPDIF_REC_UNIT_ID  16
// Bytes of the layout as the chip reports it (a device may send more after it).
#define CHIP2914_LAYOUT_LENGTH 509
// Pool tag of the work buffer: "2914" in memory.
#define CHIP2914_LAYOUT_TAG '4192'

// The switches that others imply: a missing input terminal takes its units and the
// stereo mix with it, and a missing monitor unit takes the stereo mix. Any IRQL.
void Chip2914DeriveFlags(PCHIP2914_FLAGS Flags);

// Whether Length bytes of Configuration carry the chip's layout: a wTotalLength of at
// least the layout's, and every entry at its offset with the length, type and subtype
// the layout gives it (and its id where the layout fixes one). Any IRQL.
BOOLEAN Chip2914LayoutMatches(const UCHAR* Configuration, ULONG Length);

// Rewrites the configuration in place after the (derived) flags: entries switched off
// are dropped without a gap, the mixer and the recording selector are rebuilt for the
// sources that remain, the output channel count follows the 8-channel switch, and both
// totals are set. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without the work buffer or when
// both 6- and 8-channel output are off; a configuration that is not the chip's layout
// is left untouched with a debugger message and success (*NewLength then Length).
NTSTATUS Chip2914RewriteConfiguration(PUCHAR Configuration, ULONG Length,
                                      const CHIP2914_FLAGS* Flags, PULONG NewLength);
