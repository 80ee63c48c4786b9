// A USB Audio Class 2.0 function on the general device model, driven by its descriptors:
// clock sources with their sample rates, feature-unit controls per channel with the
// readable and writable bits their bmaControls give, selector units, the maker's vendor
// block (MEM) on units given one, the maker's jack list, jack state and output types on
// every terminal with a readable connector control, scripted 6-byte interrupt messages on
// the audio-control interface's interrupt endpoint and data on its bulk endpoint. Loaded
// descriptor sets (a real device's dump) get this behaviour as they are, with default
// ranges, the rates 44.1, 48 and 96 kHz and one stereo jack per terminal; `Simulated`
// builds the driver's own UAC2 test device. Streams run at their terminal's clock
// source rate on the device's own clock (SetDeviceClock), which an explicit feedback
// endpoint reports. Host code.
//
// Requests it answers (class requests to the audio-control interface, wIndex = entity
// << 8 | interface; a reply is cut to wLength; anything else stalls):
//   clock source  CUR 0x0100 IN/OUT: the rate, 4 bytes (a rate it lacks stalls);
//                 RANGE 0x0100: wNumSubRanges and (min, max, res) of 4 bytes each;
//                 CUR 0x0200 IN: clock valid, 1 byte.
//   feature unit  CUR selector << 8 | channel: the value (1 byte for switches and tone
//                 controls, 2 for levels); OUT stalls without the writable bit, IN
//                 without the readable one. RANGE: one subrange of the value's width;
//                 switches stall. MEM 0x03 with wValue the offset: the vendor block.
//   selector unit CUR 0x0100 IN/OUT: the selected pin, 1 byte (1..bNrInPins).
//   terminal with a readable connector control: the maker's protocol
//                 (MakerTerminals.h) as class requests: CUR 0x02FF IN the jack list,
//                 CUR 0x0200 IN the jack state; output terminals RANGE 0x0800 IN the
//                 output types, CUR 0x0800 IN the current type, CUR 0x0800 OUT selects.
// Interrupt message: 6 bytes, bInfo 0, bAttribute 1 (CUR), wValue = control selector
// << 8 | channel, wIndex = entity << 8 | interface.
#pragma once
#include "MakerTerminals.h"
#include "Uac1Device.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

namespace uac2 {
// Class request codes.
constexpr uint8_t kCur = 0x01;
constexpr uint8_t kRange = 0x02;
constexpr uint8_t kMem = 0x03;
// Audio-control descriptor subtypes that differ from UAC1.
constexpr uint8_t kAcExtensionUnit = 0x09;
constexpr uint8_t kAcClockSource = 0x0A;
constexpr uint8_t kProtocol = 0x20;
// Feature-unit control selectors beyond UAC1's, and the maker's vendor controls.
constexpr uint8_t kInputGainPad = 0x0C;
constexpr uint8_t kSoftVolume = 0x82;
constexpr uint8_t kVendorSwitch = 0x90;
// Clock source and terminal controls (wValue high byte).
constexpr uint8_t kSamplingFrequency = 0x01;
constexpr uint8_t kClockValid = 0x02;
constexpr uint8_t kConnector = 0x02;
constexpr uint8_t kOutputType = 0x08;
constexpr uint16_t kJackListValue = 0x02FF;
constexpr uint16_t kJackStateValue = 0x0200;
constexpr uint16_t kOutputTypeValue = 0x0800;
} // namespace uac2

// The controls, selections and memory blocks, and their test-facing API, are the UAC1
// function's; UAC2 adds clocks, the maker's terminals as class requests, its requests
// and its 6-byte messages.
class Uac2Device : public Uac1Device {
public:
    struct Subrange {
        uint32_t minimum = 0, maximum = 0, resolution = 0;
    };
    using Jack = MakerJack;
    using OutputType = MakerOutputType;

    // The driver's own UAC2 test device (the constants below), at full or high speed,
    // with or without a bulk IN endpoint on its audio-control interface.
    static constexpr uint16_t kProductId = 0x2020;
    static constexpr uint8_t kControlInterface = 0;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kClock = 0x28;
    static constexpr uint8_t kStreamInput = 1;    // IT, USB streaming
    static constexpr uint8_t kRenderUnit = 10;    // FU: mute, volume 1-2, MEM block (0x82)
    static constexpr uint8_t kSpeaker = 3;        // OT speaker, connector, three types
    static constexpr uint8_t kMicrophone = 4;     // IT microphone, connector
    static constexpr uint8_t kMicUnit = 11;       // FU: mute, read-only volume
    static constexpr uint8_t kLineInput = 7;      // IT line, no connector
    static constexpr uint8_t kLineUnit = 14;      // FU: mute and volume 1-2, MEM block (0x90)
    static constexpr uint8_t kLineMixer = 13;     // MU: the line
    static constexpr uint8_t kLineExtension = 15; // XU: after the mixer
    static constexpr uint8_t kInputSelector = 12; // SU: microphone unit, extension unit
    static constexpr uint8_t kStreamOutput = 6;   // OT USB streaming, no connector
    static constexpr uint8_t kStatusEndpoint = 0x87;
    static constexpr uint8_t kBulkEndpoint = 0x88;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static constexpr uint16_t kTypeSpeaker = 0x0301;
    static constexpr uint16_t kTypeHeadphones = 0x0302;
    static constexpr uint16_t kTypeHeadset = 0x0402;

    static constexpr uint8_t kFeedbackEndpoint = 0x81;
    // The test device's streaming interfaces: alternate setting 1 carries 16-bit stereo,
    // 2 carries 24-bit stereo (3-byte subslots), and with `vendorFormat` 3 carries the
    // maker's vendor-defined format (bmFormats 0x80000000), which the device calls valid
    // only at the rates below kVendorFormatMaxRate.
    struct Options {
        bool bulkEndpoint = false;
        // The render endpoint: asynchronous with an explicit feedback IN endpoint
        // (kFeedbackEndpoint), or adaptive without one.
        bool adaptiveRender = false;
        bool vendorFormat = false;
        // At high speed, the bInterval of the streaming endpoints (data packets every
        // 2^(bInterval - 1) microframes) and of the render feedback endpoint; full speed
        // has 1 on every one.
        uint8_t dataInterval = 1;
        uint8_t feedbackInterval = 4;
    };
    static constexpr uint32_t kVendorFormatMaxRate = 48000;
    static DescriptorSet MakeDescriptors(UsbSpeed speed, const Options& options);
    static DescriptorSet MakeDescriptors(UsbSpeed speed, bool bulkEndpoint) {
        return MakeDescriptors(speed, Options{bulkEndpoint});
    }
    static std::shared_ptr<Uac2Device> Simulated(UsbSpeed speed, const Options& options);
    static std::shared_ptr<Uac2Device> Simulated(UsbSpeed speed, bool bulkEndpoint = false) {
        return Simulated(speed, Options{bulkEndpoint});
    }

    Uac2Device(DescriptorSet descriptors, UsbSpeed speed);
    // What Simulated adds to its descriptors: the terminals' jacks and output types, the
    // units' vendor blocks and the microphone unit's range (for a device made from edited
    // copies of them).
    void AddSimulatedState();

    // The audio-control interface's bulk IN endpoint (0 when there is none).
    uint8_t BulkEndpoint() const { return m_bulkEndpoint; }
    // The vendor block also brings the maker's vendor controls it announces.
    void SetUnitMemory(uint8_t unit, Bytes memory);

    // ---- clocks
    uint32_t SampleRate(uint8_t clock) const;
    // What the clock's RANGE answers (discrete rates, or any subranges a test scripts).
    void SetClockSubranges(uint8_t clock, std::vector<Subrange> subranges);
    void SetClockValid(uint8_t clock, bool valid);

    // ---- terminals with a readable connector control
    void SetOutputTypes(uint8_t terminal, std::vector<OutputType> types);
    uint16_t CurrentOutputType(uint8_t terminal) const;
    // The device switches its output type itself, with a message of the output-type
    // control.
    bool ChangeOutputTypeOnDevice(uint8_t terminal, uint16_t terminalType);
    // Plugs go in or come out of the selected type's jacks that carry any of the channel
    // bits, with a message of the connector control.
    bool PlugJack(uint8_t terminal, uint32_t channels);
    bool UnplugJack(uint8_t terminal, uint32_t channels);
    uint32_t JackStateMask(uint8_t terminal) const;

    // ---- interrupt and bulk data
    // An interrupt message of that control, as the device sends it.
    void SendInterrupt(uint8_t entity, uint8_t selector, uint8_t channel, uint8_t info = 0,
                       uint8_t attribute = 1);
    // Any bytes on the interrupt endpoint (a message of another length, say).
    void SendRawInterrupt(Bytes message);
    void QueueBulkData(Bytes data);

    // ---- streaming
    // The device's sample clock runs `ppm` parts per million fast (negative: slow), and
    // from the next packet on drifts by `driftPpmPerSecond` each second. Its streams run
    // at their clock source's rate on that clock: a feedback endpoint reports it, an
    // asynchronous sink takes what follows it, a source sends it.
    void SetDeviceClock(double ppm, double driftPpmPerSecond = 0);
    // The device clock's error in ppm at bus frame `frame`.
    double DeviceClockPpm(uint64_t frame) const;
    // Feedback packets sent.
    uint64_t FeedbackPackets() const;
    std::vector<std::vector<int32_t>> SoftVolumeLevels(uint8_t endpointAddress) const override;
    // From the next feedback packet on, every `period`-th one (the next one first) carries
    // only the first `length` bytes of its value; a period of 0 sends them whole again.
    void ShortenFeedbackPackets(size_t length, uint64_t period);

protected:
    UsbReply OnClassOrVendor(const UsbSetup& setup, std::span<const uint8_t> out) override;
    UsbHandshake OnIsoOut(uint8_t endpointAddress, UsbFrameTime when,
                          std::span<const uint8_t> bytes) override;
    UsbHandshake OnIsoIn(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength,
                         Bytes& data) override;
    void SendChangeLocked(uint8_t entity, uint8_t selector, uint8_t channel) override;

private:
    struct Clock {
        uint32_t rate = 48000;
        std::vector<Subrange> subranges;
        bool valid = true;
    };

    void ReadFunction();
    void AddFeatureControls(const uint8_t* unit, uint8_t length);
    UsbReply FeatureRequest(const UsbSetup& setup, std::span<const uint8_t> out, uint8_t unit);
    UsbReply ClockRequest(const UsbSetup& setup, std::span<const uint8_t> out, Clock& clock);
    UsbReply SelectorRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                             const Entity& entity);
    UsbReply TerminalRequest(const UsbSetup& setup, std::span<const uint8_t> out, uint8_t terminal);
    bool ChangePresence(uint8_t terminal, uint32_t channels, bool in);
    // The rate of the clock source that the terminal the setting links to runs from (the
    // first clock when the terminal names none the device has).
    uint32_t StreamRate(const StreamAltSetting& stream) const;
    // GET CUR of an AS interface's valid-alternate-settings control.
    UsbReply ValidAltSettings(const UsbSetup& setup, uint8_t interfaceNumber);
    double PpmLocked(uint64_t frame) const;

    uint8_t m_bulkEndpoint = 0;
    std::map<uint8_t, Clock> m_clocks;
    double m_clockPpm = 0;
    double m_driftPpmPerSecond = 0;
    std::optional<uint64_t> m_driftFrom; // the frame the drift counts from
    uint64_t m_feedbackPackets = 0;
    size_t m_shortFeedbackLength = 0;
    uint64_t m_shortFeedbackPeriod = 0; // 0: every feedback packet whole
    uint64_t m_shortFeedbackFrom = 0;   // the feedback packet the period counts from
    MakerTerminals m_terminals;
};

} // namespace sim
