// The UAC2 control-entity parser: the UAC1 parser's walk and source linking over a UAC2
// audio-control interface (protocol 0x20), with the UAC2 entity classes.
#pragma once
#include "usb/Uac1ControlParser.h"

// Parses the UAC2 audio-control interface descriptor and the Length configuration bytes
// from it to the end into terminal, mixer, selector, feature, extension and clock-source
// entities (UacParseControlEntities). Effect and processing units, clock selectors and
// multipliers and rate converters fail the parse with STATUS_UNSUCCESSFUL and a debugger
// message. PASSIVE_LEVEL.
NTSTATUS Uac2ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length, IAudioHal* Hal,
                                  IUacEntityList* Entities);
