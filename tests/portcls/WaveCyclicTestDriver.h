// A small wave-cyclic adapter driver for the port's streaming tests: two
// wave-cyclic subdevices, "WcRender" (pin 0 takes PCM stereo 16-bit at 44.1 to
// 48 kHz) and "WcCapture" (pin 0 offers any audio subformat, 1-2 channels,
// 16-24 bits, 8-96 kHz), each with a bridge pin 1. Their streams use the port's
// software DMA channel and play "hardware" from a 5 ms timer: render reads the
// bytes at its position out of the buffer, capture writes a known pattern there,
// and every 10 ms the stream notifies the port while holding its spin lock.
#pragma once
#include <portcls.h>
#include <ksmedia.h>

#include <cstdint>
#include <vector>

namespace wctest {

enum WcPin { kWcPinStreaming, kWcPinBridge, kWcPinCount };

constexpr ULONG kHardwareTickMs = 5;
constexpr ULONG kNotifyEveryTicks = 2; // a notification each 10 ms

// The byte the capture hardware records at stream offset `index`, and the
// byte a render test's source plays there.
inline uint8_t Pattern(uint64_t index) {
    return uint8_t(index * 31 + (index >> 9) + (index >> 17));
}

// What the streams saw. Reset by each test; read while no stream runs.
struct StreamLog {
    std::vector<KSSTATE> states;   // every SetState, in order
    std::vector<uint8_t> rendered; // bytes the render hardware read, in order
    uint64_t captured = 0;         // bytes the capture hardware wrote
    std::vector<ULONG> positions;  // every GetPosition answer
    ULONG notifications = 0;       // Notify calls made
    ULONG allocatedSize = 0;       // the stream's DMA buffer
    int liveStreams = 0;
    int liveMiniports = 0;
    bool inNotify = false;                     // set while the stream is inside Notify
    PSERVICEGROUP group = nullptr;             // the live stream's group (borrowed)
    PDMACHANNEL dma = nullptr;                 // the live stream's channel (borrowed)
    NTSTATUS newStreamStatus = STATUS_SUCCESS; // what NewStream answers when not success
    ULONG stateChangeDelayMs = 0;              // how long SetState waits, as for a device
    std::vector<uint8_t> lastFormat;           // the format NewStream was given
};
StreamLog& Log();
void ResetLog();

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

} // namespace wctest
