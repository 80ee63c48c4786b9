// The hardening bench: the real driver (DriverEntry, PortCls, the branded adapter and the
// UAC1 HAL) started on a headset that lies in its descriptors, answers its requests
// badly or leaves mid-start, with the editors that make such headsets and the checks
// every run must pass: a clean outcome, a debugger message, no pool and no thread left.
#pragma once
#include "hal/HalTestSupport.h"

#include "usb/variants/uac2/UsbHalUac2.h"

#include "sim/Chip2914Device.h"
#include "sim/Chip4871Device.h"
#include "sim/Chip8137Device.h"
#include "sim/Uac2Device.h"

#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hardening_test {

// Sanitizer builds run several times slower; what runs thousands of starts, or the
// whole suite again, runs in the default build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using sim::Bytes;
using sim::DescriptorSet;

// ---------------------------------------------------------------- descriptor edits
// Offsets into the headset's first configuration. Every lookup fails the test (and
// returns npos) when the descriptor is not there, so a table row cannot silently edit
// nothing.
constexpr size_t kNotFound = static_cast<size_t>(-1);

// The n-th descriptor of that type (and, when given, class-specific subtype and the
// entity or terminal id at byte 3 / the endpoint address at byte 2).
size_t FindDescriptor(const Bytes& config, uint8_t type, int subtype = -1, int id = -1,
                      int nth = 0);
// The n-th interface descriptor with that number and alternate setting.
size_t FindInterface(const Bytes& config, uint8_t number, uint8_t alt);
// The audio-control entity with that id.
size_t FindEntity(const Bytes& config, uint8_t id);
// The first AS_GENERAL descriptor after an interface's alternate setting.
size_t FindGeneral(const Bytes& config, uint8_t number, uint8_t alt);
// The first FORMAT_TYPE descriptor after an interface's alternate setting.
size_t FindFormat(const Bytes& config, uint8_t number, uint8_t alt);
// The first endpoint descriptor after an interface's alternate setting.
size_t FindEndpoint(const Bytes& config, uint8_t number, uint8_t alt);

// Replaces `remove` bytes at `offset` with `insert`, then sets wTotalLength and the
// audio-control header's total from what the configuration now holds (when its headers
// still tile it; a test that breaks them sets the lengths it wants itself).
void Splice(DescriptorSet& set, size_t offset, size_t remove, const Bytes& insert);
void FixLengths(DescriptorSet& set);
// Sets one byte / a little-endian 16-bit field of the configuration.
void Poke(DescriptorSet& set, size_t offset, uint8_t value);
void Poke16(DescriptorSet& set, size_t offset, uint16_t value);

// The descriptor at `offset` cut or grown (with zero bytes) to `length` bytes, its
// bLength too.
void ResizeDescriptor(DescriptorSet& set, size_t offset, uint8_t length);

// Edits of a configuration, for tables of hostile devices.
using Edit = std::function<void(DescriptorSet&)>;
// A byte of the audio-control entity with that id.
Edit EntityByte(uint8_t id, size_t at, uint8_t value);
// The entity cut or grown (with zero bytes) to `length` bytes, its bLength too.
Edit ResizeEntity(uint8_t id, uint8_t length);

// A feature unit with only a master byte of controls (bLength 8), and the chain of
// `count` of them from `source` to whatever names `firstId + count - 1`.
Bytes FeatureUnit(uint8_t id, uint8_t source, uint8_t masterControls);
Bytes FeatureUnitChain(uint8_t firstId, uint8_t count, uint8_t source);

// ---------------------------------------------------------------- scripted devices
// A simulated device with a script in front of it: each control request,
// SET_CONFIGURATION and SET_INTERFACE is a numbered step; the script may answer a step
// itself (a stall, a short or long reply, silence), or the device leaves at a step.
template <class Model> class Scripted : public Model {
public:
    using Model::Model;

    // Runs before the device answers; an answer it returns replaces the device's.
    std::function<std::optional<sim::UsbReply>(const sim::UsbSetup& setup, int step)> onControl;
    // Runs on the device's answer before it goes out.
    std::function<void(const sim::UsbSetup& setup, int step, sim::UsbReply& reply)> onReply;

    int Steps() const { return m_steps.load(); }
    // The device leaves at that step: it and every later request, and the interrupt
    // endpoint, get no answer, as from a device pulled out (the platform's PnP removal
    // follows once the start is over, since PnP work is serialised).
    void LeaveAtStep(int step) { m_leaveAt = step; }

    sim::UsbReply Control(const sim::UsbSetup& setup, std::span<const uint8_t> out) override {
        int step = 0;
        if (NextStep(&step)) {
            return sim::UsbReply::With(sim::UsbHandshake::NotResponding);
        }
        if (onControl) {
            if (std::optional<sim::UsbReply> answer = onControl(setup, step)) {
                return *answer;
            }
        }
        sim::UsbReply reply = Model::Control(setup, out);
        if (onReply) {
            onReply(setup, step, reply);
        }
        return reply;
    }
    // Runs on each isochronous IN packet the device answers (feedback values, capture
    // data) before it goes out. Set it before the device is plugged: the bus calls it
    // from its own thread.
    std::function<void(uint8_t endpointAddress, sim::UsbReply& reply)> onIsoIn;

    sim::UsbHandshake IsoInInto(uint8_t endpointAddress, sim::UsbFrameTime when, size_t maxLength,
                                sim::Bytes& data) override {
        sim::UsbHandshake h = Model::IsoInInto(endpointAddress, when, maxLength, data);
        if (!onIsoIn || h != sim::UsbHandshake::Ack) {
            return h;
        }
        sim::UsbReply reply = sim::UsbReply::Ack(std::move(data));
        onIsoIn(endpointAddress, reply);
        data = std::move(reply.data);
        return reply.handshake;
    }
    sim::UsbHandshake SetConfiguration(uint8_t configurationValue) override {
        int step = 0;
        return NextStep(&step) ? sim::UsbHandshake::NotResponding
                               : Model::SetConfiguration(configurationValue);
    }
    sim::UsbHandshake SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) override {
        int step = 0;
        return NextStep(&step) ? sim::UsbHandshake::NotResponding
                               : Model::SetInterface(interfaceNumber, alternateSetting);
    }
    sim::UsbReply InterruptIn(uint8_t endpointAddress, size_t maxLength) override {
        if (m_left.load()) {
            return sim::UsbReply::With(sim::UsbHandshake::NotResponding);
        }
        return Model::InterruptIn(endpointAddress, maxLength);
    }

private:
    // The next step's number; true from the step the device leaves at.
    bool NextStep(int* step) {
        *step = m_steps++;
        int leaveAt = m_leaveAt.load();
        if (leaveAt >= 0 && *step >= leaveAt) {
            m_left = true;
        }
        return m_left.load();
    }

    std::atomic<int> m_steps{0};
    std::atomic<int> m_leaveAt{-1};
    std::atomic<bool> m_left{false};
};

// The branded headset, scripted.
class ScriptedHeadset : public Scripted<sim::BrandedHeadset> {
public:
    ScriptedHeadset() = default;
    explicit ScriptedHeadset(DescriptorSet descriptors, sim::UsbSpeed speed = sim::UsbSpeed::Full)
        : Scripted<sim::BrandedHeadset>(std::move(descriptors), speed) {}
};

// ---------------------------------------------------------------- the bench
class HardeningTest : public hal_test::HalTest {
public:
    void SetUp() override;
    void TearDown() override;

    // Opens "HeadSetOut00Wave" with 16-bit stereo at 48 kHz and renders for `ms` of
    // virtual time, then stops and closes it. The first failure of the open, the start
    // or the pump; STATUS_SUCCESS when it ran.
    NTSTATUS RenderBriefly(int ms = 100);
    // The same on "HeadSetIn00Wave", 16-bit mono at 48 kHz.
    NTSTATUS CaptureBriefly(int ms = 100);
    // The same on any wave filter and format.
    static NTSTATUS StreamBriefly(const char* filterName, std::vector<uint8_t> format, bool capture,
                                  int ms);

    // Removes the device (a surprise removal when it is still plugged), lets the clock
    // run until nothing is pending, and fails the test when pool allocated since `mark`
    // or a thread beyond `threads` is left.
    void RemoveAndExpectNothingLeft(uint64_t mark, size_t threads, const std::string& what);

    // The same once the streams are closed: after a surprise removal with the device
    // still on its port, the platform's removal comes first; a failure adds the debugger
    // output.
    void RemoveClosedAndExpectNothingLeft(uint64_t mark, size_t threads, const std::string& what);

    // The debugger output since the last clear, one line each, for failure messages.
    static std::string DebugText();
};

// ---------------------------------------------------------------- the generic start
// The family devices started by the generic adapter, whose HAL factory chooses by the
// descriptors and the chip string: the simulated USB Audio Class 2.0 function at high
// speed and the maker's chip-2914 device, scripted.
using ScriptedUac2 = Scripted<sim::Uac2Device>;
using ScriptedChip2914 = Scripted<sim::Chip2914Device>;
using ScriptedChip8137 = Scripted<sim::Chip8137Device>;
using ScriptedChip2926 = Scripted<sim::Chip2926Device>;
using ScriptedChip4871 = Scripted<sim::Chip4871Device>;

class GenericHardeningTest : public HardeningTest {
public:
    void SetUp() override;

    // The simulated UAC2 device with these descriptors (its own unless given) and what
    // Uac2Device::Simulated gives it besides.
    static std::shared_ptr<ScriptedUac2> Uac2(std::optional<DescriptorSet> descriptors = {});
    static DescriptorSet Uac2Descriptors();
    // The maker's chip-2914 device with these descriptors (its own unless given).
    static std::shared_ptr<ScriptedChip2914>
    Chip2914(std::optional<DescriptorSet> descriptors = {});

    // Plugs the device, runs `prepare` once its node exists, and starts it with the
    // generic adapter. The start's status.
    NTSTATUS StartGeneric(std::shared_ptr<host::UsbDeviceModel> device,
                          const std::function<void()>& prepare = nullptr);
    // The started UAC2 HAL (borrowed; null when the device did not start on it).
    CUsbHalUac2* Uac2Hal() const;
    // The names of the subdevices PortCls holds for the device, sorted.
    std::vector<std::string> SubdeviceNames() const;
};

} // namespace hardening_test
