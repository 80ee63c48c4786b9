// The KS attribute records through which a wave pin names its signal-processing mode:
// the attribute list that follows a data range in a pin's range array, and the mode
// attribute that follows a connection format. The platform headers of this tree do not
// declare them yet; their layouts are the platform's (x64).
#pragma once
#include <ks.h>
#include <ksmedia.h>

#ifndef KSATTRIBUTE_LIST_DECLARED
#define KSATTRIBUTE_LIST_DECLARED
// Follows a range flagged KSDATARANGE_ATTRIBUTES in a pin's data-range array.
typedef struct {
    ULONG Count;
    PKSATTRIBUTE* Attributes;
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;
static_assert(sizeof(KSATTRIBUTE_LIST) == 16, "KSATTRIBUTE_LIST layout (x64)");
#endif

// {E1F89EB5-5F46-419B-967B-FF6770B98401}
#define STATIC_KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE                                            \
    0xE1F89EB5L, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01
DEFINE_GUIDEX(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);

// The mode attribute of a connection format.
typedef struct {
    KSATTRIBUTE AttributeHeader;
    GUID SignalProcessingMode;
} KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, *PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE;
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40,
              "KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE layout");
