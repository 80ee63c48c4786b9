// The driver's private KS property sets and the GUIDs its device-specific nodes and pins
// report. Their values cross to user-mode software, which gives them their meaning; the
// layouts the driver reads and writes are fixed here and in the handlers.
#pragma once
#include <guiddef.h>

// Id 1 (wave filter, get): the stream engine's 32-byte AUDIO_FEATURE_CAPS.
// Id 2 (topology filter, get): the ULONG driver version.
// Id 3 (volume and tone nodes, set): a level, as KSPROPERTY_AUDIO_VOLUMELEVEL, that also
//      raises the node's control-change event.
// Id 4 (topology filter, pin property): as KSPROPERTY_JACK_DESCRIPTION.
// Id 5 (wave filter, set): a WAVEFORMATEXTENSIBLE tested against the engine's formats.
// {1B4400F0-9627-4EE7-A593-B37C034EF0DE}
DEFINE_GUID(KSPROPSETID_PrivateDriver, 0x1B4400F0, 0x9627, 0x4EE7, 0xA5, 0x93, 0xB3, 0x7C, 0x03,
            0x4E, 0xF0, 0xDE);
enum {
    KSPROPERTY_PRIVATE_ENGINE_CAPS = 1,
    KSPROPERTY_PRIVATE_DRIVER_VERSION = 2,
    KSPROPERTY_PRIVATE_LEVEL = 3,
    KSPROPERTY_PRIVATE_JACK_DESCRIPTION = 4,
    KSPROPERTY_PRIVATE_FORMAT_CHECK = 5,
};
// What KSPROPERTY_PRIVATE_DRIVER_VERSION answers.
#define TOPOLOGY_DRIVER_VERSION 0x00030000

// Id 1 (device-specific nodes, get): the 16-byte function GUID of the node.
// {00A34C4A-26E6-4095-98E9-77FAE2F11FB6}
DEFINE_GUID(KSPROPSETID_NodeFunction, 0x00A34C4A, 0x26E6, 0x4095, 0x98, 0xE9, 0x77, 0xFA, 0xE2,
            0xF1, 0x1F, 0xB6);

// Id 1 (topology filter, pin property): the 32-byte AUDIO_FEATURE_CAPS of the pin.
// {A210D309-0822-456B-BD3C-2196567CADA7}
DEFINE_GUID(KSPROPSETID_PinFeatureCaps, 0xA210D309, 0x0822, 0x456B, 0xBD, 0x3C, 0x21, 0x96, 0x56,
            0x7C, 0xAD, 0xA7);

// Connector node. Id 1 (get): KSMULTIPLE_ITEM of the ULONG values it accepts; id 2
// (get): the ULONG current value.
// {ED76304D-B322-4ECB-9B9E-8E13C1465F04}
DEFINE_GUID(KSPROPSETID_OutputTypeSelect, 0xED76304D, 0xB322, 0x4ECB, 0x9B, 0x9E, 0x8E, 0x13, 0xC1,
            0x46, 0x5F, 0x04);

// Effect node. Id 1: node type GUID; 2: ULONG parameter count; 3 (instance: index):
// three ULONGs of parameter information; 4 get (instance: index, count): Size, Count and
// the parameters; 4 set (instance: index, count, parameters).
// {369C31B9-34E6-4640-99B6-ADD16CF11994}
DEFINE_GUID(KSPROPSETID_EffectParameters, 0x369C31B9, 0x34E6, 0x4640, 0x99, 0xB6, 0xAD, 0xD1, 0x6C,
            0xF1, 0x19, 0x94);

// Type-20 node: as the effect parameters with ids 1, 2, 3 (set), 4 (get) and 5 (info).
// {561BABB8-E02F-4500-9BEF-E0BE8B7C4630}
DEFINE_GUID(KSPROPSETID_ParameterBlock, 0x561BABB8, 0xE02F, 0x4500, 0x9B, 0xEF, 0xE0, 0xBE, 0x8B,
            0x7C, 0x46, 0x30);

// Type-24 node. Id 1 (get, set): a ULONG.
// {C268AAF7-E045-4B5B-B4AD-02F4FA2586ED}
DEFINE_GUID(KSPROPSETID_VendorControl, 0xC268AAF7, 0xE045, 0x4B5B, 0xB4, 0xAD, 0x02, 0xF4, 0xFA,
            0x25, 0x86, 0xED);

// Node names and function GUIDs of the device-specific nodes, by object type.
// {BAE3AD68-0CB6-4A9A-94B5-0BB628C41D7A}: device level (8).
DEFINE_GUID(TOPOLOGY_NODE_DEVICE_LEVEL, 0xBAE3AD68, 0x0CB6, 0x4A9A, 0x94, 0xB5, 0x0B, 0xB6, 0x28,
            0xC4, 0x1D, 0x7A);
// {0D18F5A4-5721-4A07-92E5-843099FA8FDB}: connector, the output-type selection (13).
DEFINE_GUID(TOPOLOGY_NODE_CONNECTOR, 0x0D18F5A4, 0x5721, 0x4A07, 0x92, 0xE5, 0x84, 0x30, 0x99, 0xFA,
            0x8F, 0xDB);
// {97491449-E534-4A7E-B14F-941B207D586D}: type 15.
DEFINE_GUID(TOPOLOGY_NODE_TYPE15, 0x97491449, 0xE534, 0x4A7E, 0xB1, 0x4F, 0x94, 0x1B, 0x20, 0x7D,
            0x58, 0x6D);
// {2BC31D6A-96E3-11D2-AC4C-00C04F8EFB68}: type 16.
DEFINE_GUID(TOPOLOGY_NODE_TYPE16, 0x2BC31D6A, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E,
            0xFB, 0x68);
// {A63DF7EA-8A37-450D-832C-5B9064235851}: type 17.
DEFINE_GUID(TOPOLOGY_NODE_TYPE17, 0xA63DF7EA, 0x8A37, 0x450D, 0x83, 0x2C, 0x5B, 0x90, 0x64, 0x23,
            0x58, 0x51);
// {FDA49636-C86D-4E91-A707-A1252E3F19E6}: device switch (18) and type 19.
DEFINE_GUID(TOPOLOGY_NODE_DEVICE_SWITCH, 0xFDA49636, 0xC86D, 0x4E91, 0xA7, 0x07, 0xA1, 0x25, 0x2E,
            0x3F, 0x19, 0xE6);
// {DB357A6F-C4B1-4390-8C07-CBDFA9D5C047}: soft switch (22).
DEFINE_GUID(TOPOLOGY_NODE_SOFT_SWITCH, 0xDB357A6F, 0xC4B1, 0x4390, 0x8C, 0x07, 0xCB, 0xDF, 0xA9,
            0xD5, 0xC0, 0x47);
// {A2CBE478-AE84-49A1-8B72-4AD09B78ED34}: the name of a mid-range tone node (10).
DEFINE_GUID(TOPOLOGY_NODE_MIDRANGE, 0xA2CBE478, 0xAE84, 0x49A1, 0x8B, 0x72, 0x4A, 0xD0, 0x9B, 0x78,
            0xED, 0x34);

// Pin names and categories that no setting supplies.
// {12C15946-BA58-42C1-9F11-8341E2198622}: S/PDIF output.
DEFINE_GUID(TOPOLOGY_PIN_SPDIF_OUT, 0x12C15946, 0xBA58, 0x42C1, 0x9F, 0x11, 0x83, 0x41, 0xE2, 0x19,
            0x86, 0x22);
// {017D895C-7AE7-4F4D-B78C-CD1FFC0CE776}: S/PDIF input.
DEFINE_GUID(TOPOLOGY_PIN_SPDIF_IN, 0x017D895C, 0x7AE7, 0x4F4D, 0xB7, 0x8C, 0xCD, 0x1F, 0xFC, 0x0C,
            0xE7, 0x76);
// {387BFC03-E7EF-4901-86E0-35B7C32B00EF}: HDMI.
DEFINE_GUID(TOPOLOGY_PIN_HDMI, 0x387BFC03, 0xE7EF, 0x4901, 0x86, 0xE0, 0x35, 0xB7, 0xC3, 0x2B, 0x00,
            0xEF);
// {21FBB329-1A4A-48DA-A076-2318A3C59B26}: DisplayPort.
DEFINE_GUID(TOPOLOGY_PIN_DISPLAYPORT, 0x21FBB329, 0x1A4A, 0x48DA, 0xA0, 0x76, 0x23, 0x18, 0xA3,
            0xC5, 0x9B, 0x26);
// {5F4BB488-A646-408A-9265-8647F9C374D4}: auxiliary input.
DEFINE_GUID(TOPOLOGY_PIN_AUX, 0x5F4BB488, 0xA646, 0x408A, 0x92, 0x65, 0x86, 0x47, 0xF9, 0xC3, 0x74,
            0xD4);
// {00DFF077-96E3-11D2-AC4C-00C04F8EFB68}: stereo-mix category before the analog
// connector category applies.
DEFINE_GUID(TOPOLOGY_PIN_STEREO_MIX_CATEGORY, 0x00DFF077, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0,
            0x4F, 0x8E, 0xFB, 0x68);
// {8C5716E6-C984-492E-A2FB-1385F2D0F3C9}: stereo mix.
DEFINE_GUID(TOPOLOGY_PIN_STEREO_MIX, 0x8C5716E6, 0xC984, 0x492E, 0xA2, 0xFB, 0x13, 0x85, 0xF2, 0xD0,
            0xF3, 0xC9);
