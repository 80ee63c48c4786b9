/*
 * Starts the simulated chip-4871 through the generic adapter factory and locates the HAL it
 * adopted, so that its effect objects and render stream engine can be reached. Start must run
 * first: it sets hal, and every accessor returns nullptr while hal is null. The KS fixture builds
 * on this. OpenTopology creates the client and finds the two effect nodes, so it must precede
 * SetEffect and OpenRenderPin. OpenRenderPin must succeed before StopAndReceive, which uses pin.
 */
#include "Chip4871Bench.h"

#include "adapter/AdapterCreators.h"
#include "miniports/MiniportWaveCyclic.h"
#include "miniports/PrivatePropertySets.h"
#include "usb/UsbDevice.h"

#include <gtest/gtest.h>

#include <cstring>

namespace chip4871_test {

// The generic device object, as a user's system starts the device: its factory chooses
// the chip-4871 HAL by the chip string.
void Chip4871Test::SetUp() {
    ChipFamilyTest::SetUp();
    // Swaps in the generic creators, so the device is built by the generic device object rather
    // than directly by the chip-4871 HAL.
    g_AdapterCreators = g_GenericAdapterCreators;
}

NTSTATUS Chip4871Test::Start(std::shared_ptr<Chip> model,
                             const std::map<std::string, uint32_t>& settings) {
    chip = model ? std::move(model) : std::make_shared<Chip>();
    NTSTATUS status = StartSeeded(chip, usbdevice_test::SettingUlongs(settings));
    // hal is set only on a successful start, so a failed start leaves every accessor returning
    // nullptr.
    hal = NT_SUCCESS(status) ? StartedHal() : nullptr;
    return status;
}

// The HAL the generic device object adopted: the device object keeps its IAudioHal face.
CUsbHal4871* Chip4871Test::StartedHal() const {
    CUsbDevice* adapter = GenericAdapter();
    if (adapter == nullptr) {
        return nullptr;
    }
    // A class derived from CUsbDevice may name the protected member m_pHalAudio. Applying that
    // member pointer through ->* then reads the field of any CUsbDevice without friend access.
    struct HalOf : CUsbDevice {
        static IAudioHal* Get(CUsbDevice* device) { return device->*(&HalOf::m_pHalAudio); }
    };
    IAudioHal* audio = HalOf::Get(adapter);
    // FromInterface maps the interface back to its CAudioHal, and the static_cast presumes the
    // adopted HAL is a CUsbHal4871.
    return audio != nullptr ? static_cast<CUsbHal4871*>(CAudioHal::FromInterface(audio)) : nullptr;
}

// The effect object on control 0x8B or 0x8C: the HAL's object with that node type.
template <class TEffect> static TEffect* FindEffect(CUsbHal4871* hal, const GUID& type) {
    if (hal == nullptr) {
        return nullptr;
    }
    // Linear scan. Objects that GetObject fails on, or that do not answer IID_IUacEffect, are
    // skipped, and the first effect whose node type matches is returned.
    for (ULONG index = 0; index < hal->GetObjectCount(); ++index) {
        IUacObject* object = nullptr;
        if (!NT_SUCCESS(hal->GetObject(index, &object))) {
            continue;
        }
        IUacEffect* effect = nullptr;
        if (NT_SUCCESS(object->QueryInterface(IID_IUacEffect, reinterpret_cast<PVOID*>(&effect)))) {
            GUID node{};
            effect->GetNodeType(&node);
            effect->Release();
            if (IsEqualGUID(node, type)) {
                // The chain of casts steps through each base class in turn, so every static_cast
                // applies its own pointer adjustment down to the concrete effect class.
                return static_cast<TEffect*>(static_cast<CUsbVendorObject*>(
                    static_cast<CUacVendorObject*>(static_cast<IUacEffect*>(effect))));
            }
        }
    }
    return nullptr;
}

CUnit4871Effect8B* Chip4871Test::Reverb() const {
    return FindEffect<CUnit4871Effect8B>(hal, NODETYPE_CHIP4871_REVERB);
}

CUnit4871Effect8C* Chip4871Test::Virtualiser() const {
    return FindEffect<CUnit4871Effect8C>(hal, NODETYPE_CHIP4871_HEADPHONE);
}

CUsbStreamEngine4871Out* Chip4871Test::RenderEngine() const {
    if (hal == nullptr) {
        return nullptr;
    }
    // Returns the first engine that is not a capture engine.
    for (ULONG index = 0; index < hal->GetStreamEngineCount(); ++index) {
        IStreamEngine* engine = nullptr;
        if (NT_SUCCESS(hal->GetStreamEngine(index, &engine)) && !engine->IsCapture()) {
            return static_cast<CUsbStreamEngine4871Out*>(static_cast<CStreamEngine*>(engine));
        }
    }
    return nullptr;
}

void Chip4871KsTest::TearDown() {
    pin.reset();
    filter.reset();
    topology.reset();
    client.reset();
    Chip4871Test::TearDown();
}

void Chip4871KsTest::OpenTopology() {
    client = std::make_unique<host::KsClient>();
    auto opened = client->Open("GlobalTopo");
    ASSERT_EQ(STATUS_SUCCESS, opened.status);
    topology = std::move(opened.value);
    auto nodes = topology->Nodes();
    ASSERT_TRUE(nodes.ok());
    // Each node is asked for its type through property 1 of KSPROPSETID_EffectParameters. Nodes
    // that fail the query are skipped, and if several nodes match, the last one wins.
    for (ULONG node = 0; node < nodes.value.size(); ++node) {
        auto type =
            topology->GetValue<GUID>(KSPROPSETID_EffectParameters, 1, host::KsTarget::Node(node));
        if (type.ok() && IsEqualGUID(type.value, NODETYPE_CHIP4871_REVERB)) {
            reverbNode = node;
        } else if (type.ok() && IsEqualGUID(type.value, NODETYPE_CHIP4871_HEADPHONE)) {
            virtualiserNode = node;
        }
    }
    ASSERT_NE(kNoNode, reverbNode) << "no reverb node on the topology filter";
    ASSERT_NE(kNoNode, virtualiserNode) << "no virtualiser node on the topology filter";
}

void Chip4871KsTest::SetEffect(bool reverb, bool on) {
    ASSERT_EQ(STATUS_SUCCESS,
              topology->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                 host::KsTarget::Node(reverb ? reverbNode : virtualiserNode),
                                 ULONG(on ? 1 : 0)));
    // Checks that the simulated chip's enable for that effect now matches on.
    EXPECT_EQ(on ? 1 : 0, chip->EffectEnable(reverb ? Chip::kReverb : Chip::kVirtualiser));
}

NTSTATUS Chip4871KsTest::OpenRenderPin() {
    std::string name;
    for (const host::KsFilterEntry& entry : client->Filters()) {
        // The length test requires a prefix before "Out00Wave" (9 characters), so a filter named
        // exactly that is not chosen. The last matching entry wins.
        if (entry.name.size() > 9 && entry.name.ends_with("Out00Wave")) {
            name = entry.name;
        }
    }
    if (name.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto opened = client->Open(name);
    if (!NT_SUCCESS(opened.status)) {
        return opened.status;
    }
    filter = std::move(opened.value);
    auto created = host::KsPin::Open(
        *client, *filter, WAVE_PIN_STREAMING,
        host::WaveFormatExtensible(8, 48000, 16, 0, KSAUDIO_SPEAKER_7POINT1_SURROUND));
    // pin is stored only on success, so after a failed open it keeps its previous value.
    if (NT_SUCCESS(created.status)) {
        pin = std::move(created.value);
    }
    return created.status;
}

std::vector<int16_t> Chip4871KsTest::StopAndReceive() {
    EXPECT_EQ(STATUS_SUCCESS, pin->Stop());
    pin.reset();
    filter.reset();
    sim::IsoSink sink = chip->Sink(Chip::kRenderEndpoint);
    EXPECT_EQ(0, sink.Errors()) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
    const std::vector<uint8_t>& received = sink.Received(Chip::kRender16BitAlt);
    // The received bytes read as int16_t samples. An odd trailing byte is dropped, and memcpy
    // avoids any alignment assumption about the byte buffer.
    std::vector<int16_t> stereo(received.size() / 2);
    std::memcpy(stereo.data(), received.data(), stereo.size() * 2);
    return stereo;
}

} // namespace chip4871_test
