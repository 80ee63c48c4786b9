// A USB Audio Class 1.0 function on the general device model, driven by its descriptors:
// every feature-unit control the descriptors announce (per channel, with a value and a
// range), selector units, GET_MEM on units given a memory block, the endpoints'
// sampling frequency, an OUT sink per isochronous OUT endpoint, an IN source per
// isochronous IN endpoint, and status interrupts on the audio-control interface's
// interrupt endpoint. Loaded descriptor sets get this behaviour as they are; the
// branded headset adds the maker's vendor requests on top. Host code.
//
// Requests it answers (UAC1, wIndex = entity << 8 | audio-control interface):
//   feature unit  class GET_CUR/MIN/MAX/RES, SET_CUR; wValue = selector << 8 | channel;
//                 mute, AGC, bass boost, loudness: 1 byte, CUR only; volume, delay: 2
//                 bytes; bass, mid, treble: 1 byte. GET_MEM (0x85): wValue = offset.
//   selector unit class GET_CUR/MIN/MAX/RES, SET_CUR; wValue 0; 1 byte (1..bNrInPins).
//   endpoint      class GET_CUR/MIN/MAX/RES, SET_CUR to the endpoint (wIndex = address),
//                 wValue 0x0100 (sampling frequency), 3 bytes; a rate the selected
//                 alternate setting does not offer stalls, so does an endpoint without
//                 the sampling-frequency control.
// A request for a control, channel or entity the descriptors do not have stalls.
// Status interrupt message: 2 bytes, bStatusType 0x80 (interrupt pending, originator
// the audio-control interface) and bOriginator, the entity id.
#pragma once
#include "IsoSink.h"
#include "IsoSource.h"
#include "StreamFormat.h"
#include "UsbSimDevice.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

namespace sim {

// Feature-unit control selectors.
namespace uac1 {
constexpr uint8_t kMute = 1;
constexpr uint8_t kVolume = 2;
constexpr uint8_t kBass = 3;
constexpr uint8_t kMid = 4;
constexpr uint8_t kTreble = 5;
constexpr uint8_t kGraphicEqualizer = 6;
constexpr uint8_t kAgc = 7;
constexpr uint8_t kDelay = 8;
constexpr uint8_t kBassBoost = 9;
constexpr uint8_t kLoudness = 10;

// Class request codes.
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;
constexpr uint8_t kGetMem = 0x85;

constexpr uint8_t kSamplingFrequencyControl = 1;
constexpr uint16_t kVolumeSilence = 0x8000; // negative infinity
} // namespace uac1

// An alternate setting of an audio-streaming interface: PCM of `channels` channels in
// `subframe`-byte containers of `bits` bits at 44.1 and 48 kHz, one isochronous endpoint
// with room for 49 frames a packet and the sampling-frequency control.
void WriteUac1StreamingAlt(ByteWriter& w, uint8_t interfaceNumber, uint8_t alt, uint8_t link,
                           uint8_t channels, uint8_t subframe, uint8_t bits, uint8_t endpoint,
                           uint8_t attributes);
// Alternate setting 0 of an audio-streaming interface, without endpoints.
void WriteUac1EmptyAlt(ByteWriter& w, uint8_t interfaceNumber);

// A control value on the wire: `size` little-endian bytes, and back (sign-extended).
Bytes Encode(int32_t value, uint8_t size);
int32_t DecodeSigned(std::span<const uint8_t> bytes, uint8_t size);

// One control's state on one channel, in the units of the wire (1/256 dB for volume,
// 1/4 dB for bass, mid and treble, 0 or 1 for switches).
struct ControlValue {
    int32_t current = 0;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t resolution = 1;
    uint8_t size = 1;     // bytes on the wire
    bool curOnly = false; // a switch: GET_MIN/MAX/RES stall
    // A UAC2 control may be read-only (or write-only): the other direction stalls.
    bool readable = true;
    bool writable = true;

    bool operator==(const ControlValue&) const = default;
};

class Uac1Device : public UsbSimDevice {
public:
    Uac1Device(DescriptorSet descriptors, UsbSpeed speed);

    // ---- the function as the descriptors give it
    // bInterfaceNumber of the audio-control interface (0xFF when there is none).
    uint8_t ControlInterface() const { return m_controlInterface; }
    // The audio-control interface's interrupt IN endpoint (0 when there is none).
    uint8_t StatusEndpoint() const { return m_statusEndpoint; }
    const std::vector<StreamAltSetting>& StreamAltSettings() const { return m_streams; }

    // ---- controls, for tests (wire units)
    std::optional<ControlValue> GetControl(uint8_t unit, uint8_t selector, uint8_t channel) const;
    // Sets a control's value as the host would (no status interrupt); false when absent.
    bool SetControl(uint8_t unit, uint8_t selector, uint8_t channel, int32_t value);
    bool SetRange(uint8_t unit, uint8_t selector, uint8_t channel, int32_t minimum, int32_t maximum,
                  int32_t resolution);
    // A change made on the device (a button): the value changes and a status interrupt
    // names the unit (and, where the class says it, the control and channel).
    bool ChangeControlOnDevice(uint8_t unit, uint8_t selector, uint8_t channel, int32_t value);
    std::optional<uint8_t> Selection(uint8_t selectorUnit) const;
    bool ChangeSelectionOnDevice(uint8_t selectorUnit, uint8_t input);
    // The memory block GET_MEM (UAC2: MEM) reads on a unit.
    void SetUnitMemory(uint8_t unit, Bytes memory);
    // A status interrupt naming `entity` (originator: the audio-control interface).
    void SendStatusInterrupt(uint8_t entity);

    // ---- the function's settable state, for benches that put a device back as it was
    // between runs: every control's value and range, the selections and the unit
    // memory (streams, sinks and sources are not in it).
    using ControlKey = std::tuple<uint8_t, uint8_t, uint8_t>; // unit, selector, channel
    struct FunctionState {
        std::map<ControlKey, ControlValue> controls;
        std::map<uint8_t, uint8_t> selections;
        std::map<uint8_t, Bytes> memory;
    };
    FunctionState SaveFunctionState() const;
    // Puts a saved state back, with no status interrupt. The units whose state differed,
    // each once, in ascending order.
    std::vector<uint8_t> RestoreFunctionState(const FunctionState& state);

    // ---- streams, for tests
    // The sampling frequency set on the endpoint (or its default).
    uint32_t SamplingFrequency(uint8_t endpointAddress) const;
    // Copies of the sink's and source's state, so tests read them while streaming goes on.
    IsoSink Sink(uint8_t endpointAddress) const;
    IsoSource Source(uint8_t endpointAddress) const;
    void PlaySine(uint8_t endpointAddress, double frequencyHz, double levelDbfs);
    void PlayWav(uint8_t endpointAddress, WavFile wav, bool loop);
    void SetClockSkewPpm(uint8_t endpointAddress, int32_t ppm);
    // What reaches an OUT endpoint goes to `tap` instead of being kept (null: kept again).
    void TapSink(uint8_t endpointAddress, StreamTap tap);
    // Whether an IN endpoint's source keeps what it sent (it does unless told otherwise).
    void KeepSourceHistory(uint8_t endpointAddress, bool keep);
    // What an IN endpoint sends goes to `tap` too, and its source keeps no history
    // meanwhile (null: as KeepSourceHistory says again). The tap is as a sink's.
    void TapSource(uint8_t endpointAddress, std::function<void(std::span<const uint8_t>)> tap);
    void ClearStreams();
    // The maker's vendor volume on the feature units that follow an OUT endpoint's
    // terminal one after another, which the driver applies to the stream in software as
    // well: per unit, downstream first, the levels (wire units) of the channels that carry
    // it, in channel order (the master's alone when no channel does). None on UAC1.
    virtual std::vector<std::vector<int32_t>> SoftVolumeLevels(uint8_t endpointAddress) const {
        (void)endpointAddress;
        return {};
    }

protected:
    UsbReply OnClassOrVendor(const UsbSetup& setup, std::span<const uint8_t> out) override;
    UsbHandshake OnIsoOut(uint8_t endpointAddress, UsbFrameTime when,
                          std::span<const uint8_t> bytes) override;
    UsbHandshake OnIsoIn(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength,
                         Bytes& data) override;
    void OnIsoInLost(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength) override;
    void OnInterfaceChanged(uint8_t interfaceNumber, uint8_t alternateSetting) override;

    // Vendor requests, with the lock held. The default stalls.
    virtual UsbReply OnVendorRequest(const UsbSetup& setup, std::span<const uint8_t> out);
    // The maker's vendor controls of a feature unit (selector with bit 7): IN bRequest
    // 0x81 (GET_CUR) and OUT 0x01 (SET_CUR), wValue = selector << 8 | channel, one byte,
    // held as that unit's controls. With the lock held. Anything else stalls.
    UsbReply VendorSwitchRequest(const UsbSetup& setup, std::span<const uint8_t> out, uint8_t unit);
    // Gives a stereo unit the maker's one-byte enables (CUR only, 0 or 1, on the master
    // channel) for `selectors` (each with bit 7), and the vendor control block GET_MEM reads
    // that announces them: `name` in the 16 leading bytes (zero-padded), the length, 2-byte
    // bitmaps, then the bitmaps of the master, channel 1 and channel 2.
    void AddVendorSwitches(uint8_t unit, std::string_view name,
                           std::initializer_list<uint8_t> selectors);

    // The status message of a change of that control, with the lock held: UAC1's names
    // the entity alone.
    virtual void SendChangeLocked(uint8_t entity, uint8_t selector, uint8_t channel);

    // For derived classes, with the lock held.
    struct Entity {
        uint8_t id;
        uint8_t subtype;
        uint8_t inputPins = 0; // mixer and selector units
    };
    std::map<ControlKey, ControlValue>& Controls() { return m_controls; }
    void SendStatusInterruptLocked(uint8_t entity);
    // The entity's class-specific descriptor in the audio-control interface, or empty; a
    // view of the device's own copy, valid while the device lives.
    std::span<const uint8_t> EntityDescriptor(uint8_t entity) const;
    // A function of another class version fills these from its own descriptors.
    void SetControlInterface(uint8_t interfaceNumber) { m_controlInterface = interfaceNumber; }
    void SetStatusEndpoint(uint8_t endpoint) { m_statusEndpoint = endpoint; }
    void AddEntity(const Entity& entity, const uint8_t* descriptor, uint8_t length);
    const Entity* FindEntity(uint8_t id) const;
    std::map<uint8_t, uint8_t>& Selections() { return m_selections; }
    // The unit's memory block, or null.
    const Bytes* UnitMemory(uint8_t unit) const;

    // An isochronous endpoint's state, and the selected alternate setting that carries
    // it (null when none does); with the lock held.
    struct Endpoint {
        uint32_t rate = 0;
        IsoSink sink;
        IsoSource source;
    };
    const StreamAltSetting* ActiveStream(uint8_t endpointAddress) const;
    Endpoint& EndpointState(uint8_t endpointAddress);

private:
    void ReadFunction();
    UsbReply EntityRequest(const UsbSetup& setup, std::span<const uint8_t> out);
    UsbReply FeatureUnitRequest(const UsbSetup& setup, std::span<const uint8_t> out, uint8_t unit);
    UsbReply SelectorRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                             const Entity& entity);
    UsbReply EndpointRequest(const UsbSetup& setup, std::span<const uint8_t> out);

    uint8_t m_controlInterface = 0xFF;
    uint8_t m_statusEndpoint = 0;
    std::vector<Entity> m_entities;
    std::map<uint8_t, Bytes> m_entityDescriptors;
    std::vector<StreamAltSetting> m_streams;
    std::map<ControlKey, ControlValue> m_controls;
    std::map<uint8_t, uint8_t> m_selections;
    std::map<uint8_t, Bytes> m_memory;
    std::map<uint8_t, Endpoint> m_endpoints;
    Bytes m_lostPacket; // where a lost packet is made, its capacity kept
};

} // namespace sim
