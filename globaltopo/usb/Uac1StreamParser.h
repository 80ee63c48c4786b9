// The UAC1 stream parser: turns each audio-streaming interface of a UAC1 function into
// one stream engine (render or capture by the terminal the interface is linked to) with
// the formats of all its alternate settings, binds the engine to the audio objects on
// its signal path, gives a terminal-to-terminal path a software mute, and lets every
// object that feeds an output-type connector follow that connector.
#pragma once
#include <wdm.h>
#include <usbspec.h>

#include "DescriptorWalker.h"
#include "Uac1ControlParser.h"
#include "Uac1Descriptors.h"
#include "framework/IAudioHal.h"

class CUsbStreamEngine;

// Audio-streaming interface descriptors and their class-specific subtypes.
#define UAC_SUBCLASS_AUDIOSTREAMING 0x02
#define UAC1_AS_GENERAL             0x01
#define UAC1_AS_FORMAT_TYPE         0x02

// AS_GENERAL: bTerminalLink at 3, wFormatTag at 5.
#define UAC1_AS_GENERAL_MIN_LENGTH      7
#define UAC1_AS_GENERAL_TERMINAL_OFFSET 3
#define UAC1_AS_GENERAL_TAG_OFFSET      5
// FORMAT_TYPE I and III: bFormatType at 3, bNrChannels at 4, bSubframeSize at 5,
// bBitResolution at 6, bSamFreqType at 7, the rates (3 bytes each) from 8.
#define UAC1_FORMAT_TYPE_MIN_LENGTH  8
#define UAC1_FORMAT_TYPE_OFFSET      3
#define UAC1_FORMAT_CHANNELS_OFFSET  4
#define UAC1_FORMAT_SUBFRAME_OFFSET  5
#define UAC1_FORMAT_BITS_OFFSET      6
#define UAC1_FORMAT_RATE_TYPE_OFFSET 7
#define UAC1_FORMAT_RATES_OFFSET     8
#define UAC1_FORMAT_TYPE_I           1
#define UAC1_FORMAT_TYPE_III         3
#define UAC1_FORMAT_MAX_CHANNELS     8
#define UAC1_FORMAT_MAX_SUBFRAME     4
// The class-specific descriptor after an audio-streaming endpoint (CS_ENDPOINT
// EP_GENERAL): bmAttributes at 3, whose bit 0 declares the sampling-frequency control.
#define UAC1_EP_GENERAL                   0x01
#define UAC1_EP_GENERAL_MIN_LENGTH        7
#define UAC1_EP_GENERAL_ATTRIBUTES_OFFSET 3
#define UAC1_EP_SAMPLING_FREQ_CONTROL     0x01

// Pool tag of the engines, the software mutes and the rate array: "UAC1" in memory.
#define UAC1_STREAM_PARSER_TAG '1CAU'

// One audio-streaming interface (all its alternate settings) while it is walked.
typedef struct _UAC_STREAM_PASS {
    BOOLEAN Active;
    UCHAR InterfaceNumber;
    UCHAR AltSetting;
    BOOLEAN HaveTerminal;
    // The current alternate setting's data endpoint was judged (at its first format),
    // and whether it can carry a stream.
    BOOLEAN EndpointJudged;
    BOOLEAN EndpointUsable;
    // The table refused a descriptor of the current alternate setting: a class version
    // whose formats need every one of them skips the setting.
    BOOLEAN AltSettingRefused;
    ULONG RefusedAtStart; // the walker's refusals when the setting began
    ULONG TerminalObjectId;
    CUsbStreamEngine* Engine; // borrowed: the HAL's engine list holds it
    // What the current alternate setting's AS_GENERAL says about its formats: the tag
    // (UAC1); the format type, formats bitmap, channels and channel configuration
    // (UAC2).
    USHORT FormatTag;
    UCHAR FormatType;
    UCHAR Channels;
    ULONG Formats;
    ULONG ChannelConfig;
    ULONG ClockObjectId; // UAC2: the audio object of the terminal's clock source
} UAC_STREAM_PASS, *PUAC_STREAM_PASS;

// What a class version gives the stream parser's walk. Context is the version's own
// (the HAL that parses). PASSIVE_LEVEL, every one.
typedef struct _UAC_STREAM_PARSER {
    PCSTR Name;
    UCHAR Protocol; // bInterfaceProtocol of the audio-streaming interfaces
    ULONG Tag;      // pool tag of the software mutes
    PCDESCRIPTOR_RULE Rules;
    ULONG RuleCount;
    BOOLEAN RefusalSkipsAltSetting;
    // The engine of the terminal entity the interface links to (an output terminal makes
    // a capture engine), not yet initialised, with one reference; may record in Pass.
    NTSTATUS(*NewEngine)
    (PVOID Context, IUacEntityList* Entities, PCUNIT Terminal, BOOLEAN Capture,
     PUAC_STREAM_PASS Pass, CUsbStreamEngine** Engine);
    // Records an AS_GENERAL of the current alternate setting in Pass.
    void (*RecordGeneral)(PUAC_STREAM_PASS Pass, const UCHAR* Descriptor);
    // The format type a FORMAT_TYPE stands for.
    UCHAR (*FormatType)(const UAC_STREAM_PASS* Pass, const UCHAR* Descriptor);
    // Adds the formats of a FORMAT_TYPE whose type is I or III to Pass->Engine.
    NTSTATUS (*AddFormats)(PVOID Context, PUAC_STREAM_PASS Pass, const UCHAR* Descriptor);
    // The software mute of a walked interface's engine.
    NTSTATUS(*InsertSoftwareMute)
    (PVOID Context, IAudioHal* Hal, IUacEntityList* Entities, CUsbStreamEngine* Engine);
} UAC_STREAM_PARSER, *PUAC_STREAM_PARSER;
typedef const UAC_STREAM_PARSER* PCUAC_STREAM_PARSER;

// The walk both class versions share (Uac1ParseStreams says what it does), with the
// version's table and steps.
NTSTATUS UacParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                         PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                         PCUAC_STREAM_PARSER Parser, PVOID Context, IAudioHal* Hal,
                         IUacEntityList* Entities);

// A path from terminal to terminal (the engine holds exactly two objects) gets a
// software mute (tagged Tag) between the input terminal and the output terminal, which
// takes the mute as its source. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without
// memory, or the failure of adding the mute; any other engine is left as it is.
NTSTATUS UacInsertSoftwareMute(IAudioHal* Hal, IUacEntityList* Entities, CUsbStreamEngine* Engine,
                               ULONG Tag);

// The last of the HAL's objects with that id, borrowed. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL when none has it.
NTSTATUS UacFindHalObject(IAudioHal* Hal, ULONG Id, IUacObject** Object);

// Adds Format with the subformat whose first field is Subtype (the rest PCM's).
// PASSIVE_LEVEL. AddFormat's status.
NTSTATUS UacAddFormatWithSubtype(CUsbStreamEngine* Engine, PWAVEFORMATEXTENSIBLE Format,
                                 ULONG Subtype, ULONG AltSetting);

// Parses the audio-streaming interfaces from Interface (the first AS interface
// descriptor of Configuration) over the Length bytes from it to the end of the
// configuration. Engines are added to the HAL's engine list, software mutes to its
// object list; Entities is the HAL's entity list that the control-entity parser filled.
// PASSIVE_LEVEL, inside the HAL's ConfigureDevice.
// STATUS_INVALID_PARAMETER when Interface is no UAC1 AS interface, a FORMAT_TYPE comes
// before the AS_GENERAL of its interface, a terminal link names no terminal, a format
// type is neither I nor III or a continuous range ends above 96000 Hz;
// STATUS_UNSUCCESSFUL for a descriptor header that runs past the end or a type III
// format whose tag is no IEC 61937 one; the failure of an engine or object otherwise.
// A FORMAT_TYPE whose fields cannot describe audio is skipped with a debugger message.
// What was built before a failure stays in the HAL's lists.
NTSTATUS Uac1ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length, IAudioHal* Hal,
                          IUacEntityList* Entities);

class CUsbStreamEngine;
// Constructs (without a reference or initialisation) the render engine a family uses for
// one audio-streaming interface; NULL without memory. The parser takes the reference and
// runs the engine's Initialize. PASSIVE_LEVEL.
typedef CUsbStreamEngine* (*PFN_UAC1_NEW_RENDER_ENGINE)(PVOID Context, ULONG InterfaceNumber);

// The same parse for a HAL family whose render engines are a class of its own.
NTSTATUS Uac1ParseStreamsWith(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                              PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length, IAudioHal* Hal,
                              IUacEntityList* Entities, PFN_UAC1_NEW_RENDER_ENGINE NewRenderEngine,
                              PVOID Context);
