// A small PortCls adapter driver for the KS client's end-to-end tests: a
// topology filter ("Topology": volume and mute nodes, a headphone jack) and a
// wave-cyclic filter ("Wave": a render pin and a DAC), wired by a physical
// connection. Kernel-style code on the platform API.
#pragma once
#include <portcls.h>
#include <ksmedia.h>

namespace ksadapter {

// Topology filter layout.
enum TopologyPin { kTopoPinWaveIn, kTopoPinHeadphones, kTopoPinCount };
enum TopologyNode { kNodeVolume, kNodeMute, kTopoNodeCount };
// Wave filter layout.
enum WavePin { kWavePinRender, kWavePinBridge, kWavePinCount };
enum WaveNode { kNodeDac, kWaveNodeCount };

constexpr LONG kChannels = 2;
constexpr LONG kVolumeMinimum = -96 * 65536; // 1/65536 dB
constexpr LONG kVolumeMaximum = 0;
constexpr ULONG kVolumeStep = 65536 / 2;

// The name this driver gives its headphone pin (MediaCategories\{guid}\Name).
// {5A7C01F8-54C7-4C06-B3D5-0F41D6C2B1A9}
DEFINE_GUID(KSNAME_TestHeadphonePin, 0x5A7C01F8, 0x54C7, 0x4C06, 0xB3, 0xD5, 0x0F, 0x41, 0xD6, 0xC2,
            0xB1, 0xA9);

// What the topology miniport holds, for the test to look at.
struct TopologyState {
    LONG volume[kChannels];
    BOOL mute;
    PPORTEVENTS portEvents; // the topology port's event list, while started
};
TopologyState& Topology();

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The volume changes on the device itself (a knob): the miniport records it and
// raises KSEVENT_CONTROL_CHANGE on the volume node, as drivers do.
void ChangeVolumeOnDevice(LONG channel, LONG level);

} // namespace ksadapter
