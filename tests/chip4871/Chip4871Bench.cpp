#include "Chip4871Bench.h"

#include "adapter/AdapterCreators.h"
#include "usb/UsbDevice.h"

namespace chip4871_test {

// The generic device object, as a user's system starts the device: its factory chooses
// the chip-4871 HAL by the chip string.
void Chip4871Test::SetUp() {
    ChipFamilyTest::SetUp();
    g_AdapterCreators = g_GenericAdapterCreators;
}

NTSTATUS Chip4871Test::Start(std::shared_ptr<Chip> model,
                             const std::map<std::string, uint32_t>& settings) {
    chip = model ? std::move(model) : std::make_shared<Chip>();
    NTSTATUS status = StartSeeded(chip, usbdevice_test::SettingUlongs(settings));
    hal = NT_SUCCESS(status) ? StartedHal() : nullptr;
    return status;
}

// The HAL the generic device object adopted: the device object keeps its IAudioHal face.
CUsbHal4871* Chip4871Test::StartedHal() const {
    CUsbDevice* adapter = GenericAdapter();
    if (adapter == nullptr) {
        return nullptr;
    }
    struct HalOf : CUsbDevice {
        static IAudioHal* Get(CUsbDevice* device) { return device->*(&HalOf::m_pHalAudio); }
    };
    IAudioHal* audio = HalOf::Get(adapter);
    return audio != nullptr ? static_cast<CUsbHal4871*>(CAudioHal::FromInterface(audio)) : nullptr;
}

// The effect object on control 0x8B or 0x8C: the HAL's object with that node type.
template <class TEffect> static TEffect* FindEffect(CUsbHal4871* hal, const GUID& type) {
    if (hal == nullptr) {
        return nullptr;
    }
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
    for (ULONG index = 0; index < hal->GetStreamEngineCount(); ++index) {
        IStreamEngine* engine = nullptr;
        if (NT_SUCCESS(hal->GetStreamEngine(index, &engine)) && !engine->IsCapture()) {
            return static_cast<CUsbStreamEngine4871Out*>(static_cast<CStreamEngine*>(engine));
        }
    }
    return nullptr;
}

} // namespace chip4871_test
