// The generic adapter: the USB device object itself started through the real DriverEntry
// once the creator table names it. Its HAL factory chooses the family by the
// audio-control protocol and the chip string (one table over the probe devices), and its
// configuration writes the device's own product and manufacturer strings.
#include "HalTestSupport.h"

#include "adapter/AdapterCreators.h"
#include "usb/UsbDeviceIds.h"
#include "usb/UsbDevice.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "kernel/host/HostThread.h"
#include "portcls/host/HostPortCls.h"
#include "sim/Chip2914Device.h"
#include "sim/Chip8137Device.h"
#include "sim/Chip4871Device.h"
#include "sim/HalProbeDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace hal_test {
namespace {

using sim::BrandedHeadset;
using sim::HalProbe;
using sim::ProbeString;

// The pool tags of the HAL families the factory creates.
const char* const kHalTags[] = {"UAC1", "UAC2", "2914", "8137", "2926", "4871"};

// What the factory did on the last probe.
struct FactoryOutcome {
    bool ran = false;
    NTSTATUS status = STATUS_PENDING;
    bool halAdopted = false;
    std::map<std::string, size_t> liveHals; // live objects by HAL family tag
};
FactoryOutcome g_factory;

// The generic device object with its own factory, stopped right after it: a probe
// device answers the standard requests only, so no HAL could initialise on it.
class CFactoryProbe : public CUsbDevice {
public:
    explicit CFactoryProbe(PUNKNOWN outer) : CUsbDevice(outer) {}

    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal() override {
        g_factory.ran = true;
        g_factory.status = CUsbDevice::UsbCreateUSBHal();
        g_factory.halAdopted = m_pHalUnknown != nullptr;
        for (const char* tag : kHalTags) {
            g_factory.liveHals[tag] = host::Pool::LiveCount(host::Pool::Tag(tag));
        }
        return NT_SUCCESS(g_factory.status) ? STATUS_CANCELLED : g_factory.status;
    }
};

class GenericStartTest : public HalTest {
public:
    void SetUp() override {
        HalTest::SetUp();
        g_AdapterCreators = g_GenericAdapterCreators;
        host::DebugLog::Clear();
    }

    std::vector<std::string> SubdeviceNames() const {
        std::vector<std::string> names;
        for (const host::PortClsSubdevice& s : host::PortCls::Subdevices(node->Top())) {
            names.push_back(s.name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // String descriptor reads of the chip-string indexes the device saw.
    static size_t ChipStringReads(const sim::UsbSimDevice& device) {
        size_t reads = 0;
        for (uint8_t index : {HalProbe::kChipStringIndex, HalProbe::kChipStringIndexAlt}) {
            reads += device
                         .ControlLog({.request = USB_REQUEST_GET_DESCRIPTOR,
                                      .value = static_cast<uint16_t>(0x0300 | index)})
                         .size();
        }
        return reads;
    }
};

// The string descriptor bytes of `text` with bLength and type as given.
sim::Bytes RawString(uint8_t length, uint8_t type, const std::u16string& text) {
    sim::Bytes raw{length, type};
    for (char16_t c : text) {
        raw.push_back(static_cast<uint8_t>(c));
        raw.push_back(static_cast<uint8_t>(c >> 8));
    }
    return raw;
}

TEST_F(GenericStartTest, FactoryChoosesTheFamilyByProtocolAndChipString) {
    using namespace sim::chip_string;
    const ProbeString none = ProbeString::Absent();
    auto text = [](std::u16string t) { return ProbeString::Text(std::move(t)); };
    auto raw = [](sim::Bytes b) { return ProbeString::Raw(std::move(b)); };
    struct Case {
        const char* name;
        HalProbe probe;
        NTSTATUS status;
        const char* created; // tag of the HAL created, or null
        bool readsStrings;
    };
    const Case cases[] = {
        {"UAC2: no string read, whatever the strings say",
         {0x20, text(k8137), text(k8137)},
         STATUS_SUCCESS,
         "UAC2",
         false},
        {"protocol 0x30: no HAL, no string read",
         {0x30, text(k8137), none},
         STATUS_UNSUCCESSFUL,
         nullptr,
         false},
        {"UAC1 without chip strings: the plain UAC1 HAL",
         {0, none, none},
         STATUS_SUCCESS,
         "UAC1",
         true},
        {"chip 2914 (three code units): the chip-2914 HAL",
         {0, text(k2914), none},
         STATUS_SUCCESS,
         "2914",
         true},
        {"chip 8137", {0, text(k8137), none}, STATUS_SUCCESS, "8137", true},
        {"0x50 stalls, 0x32 says 2926", {0, none, text(k2926)}, STATUS_SUCCESS, "2926", true},
        {"chip 4871 (OVK932): the chip-4871 HAL",
         {0, text(k4871), none},
         STATUS_SUCCESS,
         "4871",
         true},
        {"OVK930: the plain UAC1 HAL", {0, text(kUac1), text(kUac1)}, STATUS_SUCCESS, "UAC1", true},
        {"0x50 wins over 0x32", {0, text(k8137), text(k2926)}, STATUS_SUCCESS, "8137", true},
        {"a string shorter than any prefix", {0, text(u"813"), none}, STATUS_SUCCESS, "UAC1", true},
        {"two of the chip-2914 code units only",
         {0, text(std::u16string(u"\u000B\u0005")), none},
         STATUS_SUCCESS,
         "UAC1",
         true},
        // bLength 8 holds three characters: a four-character prefix needs 10.
        {"bLength shorter than the characters sent",
         {0, raw(RawString(8, USB_STRING_DESCRIPTOR_TYPE, u"8137")), none},
         STATUS_SUCCESS,
         "UAC1",
         true},
        // A reply that is no string descriptor is no answer: 0x32 is asked.
        {"0x50 claims more than arrives, 0x32 says 2926",
         {0, raw(RawString(40, USB_STRING_DESCRIPTOR_TYPE, u"8137")), text(k2926)},
         STATUS_SUCCESS,
         "2926",
         true},
        {"0x50 of another descriptor type, 0x32 says 8137",
         {0, raw(RawString(10, USB_CONFIGURATION_DESCRIPTOR_TYPE, u"2926")), text(k8137)},
         STATUS_SUCCESS,
         "8137",
         true},
        {"neither index answers with a string descriptor",
         {0, raw(RawString(40, USB_STRING_DESCRIPTOR_TYPE, u"8137")), raw({1, 3})},
         STATUS_SUCCESS,
         "UAC1",
         true},
    };
    g_AdapterCreators.CreateAdapterObject = CreateUsbAdapterObject<CFactoryProbe>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_factory = {};
        host::DebugLog::Clear();
        auto device = sim::MakeHalProbeDevice(c.probe);
        EXPECT_NE(PlugAndStart(device), STATUS_SUCCESS) << "a probe device never starts";
        ASSERT_TRUE(g_factory.ran);
        EXPECT_EQ(g_factory.status, c.status);
        EXPECT_EQ(g_factory.halAdopted, c.created != nullptr);
        for (const char* tag : kHalTags) {
            EXPECT_EQ(g_factory.liveHals[tag] != 0,
                      c.created != nullptr && std::string(c.created) == tag)
                << tag;
        }
        EXPECT_EQ(ChipStringReads(*device) != 0, c.readsStrings);
        bus->Unplug(port);
    }
}

// The branded headset is a UAC1 function with the maker's OVK930B chip: the generic
// adapter starts it on the plain UAC1 HAL, with its own product string as its name.
TEST_F(GenericStartTest, GenericAdapterStartsTheHeadsetOnTheUac1Hal) {
    auto device = std::make_shared<BrandedHeadset>();
    device->SetString(2, u"Generic Headset  ");
    ASSERT_EQ(PlugAndStart(device), STATUS_SUCCESS);
    CUsbDevice* adapter = GenericAdapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->GetStreamEngineCount(), 2u);
    EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag("UAC1")), 0u);
    EXPECT_EQ(SubdeviceNames(),
              (std::vector<std::string>{"GlobalTopo", "HeadSetIn00Wave", "HeadSetOut00Wave"}));
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "FriendlyName"), "Generic Headset");
    EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "Mfg"), "TAVORIN");
}

// A device whose chip string says chip-2914 starts on the chip-2914 HAL: its rewritten
// configuration gives the speaker render and the recording filters, and removal leaves
// nothing of the family.
TEST_F(GenericStartTest, GenericAdapterStartsAChip2914DeviceOnItsHal) {
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::Chip2914Device>()), STATUS_SUCCESS);
    CUsbDevice* adapter = GenericAdapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->GetStreamEngineCount(), 2u);
    EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag("2914")), 0u);
    EXPECT_EQ(SubdeviceNames(),
              (std::vector<std::string>{"GlobalTopo", "RecIn00Wave", "SPKOut00Wave"}));
    EXPECT_EQ(STATUS_SUCCESS, pnp->Remove(node));
    bus->Unplug(port);
    RunMs(10);
    EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag("2914")), 0u)
        << "chip-2914 pool left after removal";
}

// The chip-8137 and chip-2926 devices start on their families' HALs with the status
// thread running; removal leaves none of their pool and no thread.
TEST_F(GenericStartTest, GenericAdapterStartsChip8137And2926DevicesOnTheirHals) {
    struct Case {
        const char* name;
        std::shared_ptr<sim::Chip8137Device> device;
        std::vector<const char*> tags; // the HAL's and its entities' and objects'
    };
    const Case cases[] = {
        {"chip-8137", std::make_shared<sim::Chip8137Device>(), {"8137", "7318"}},
        {"chip-2926", std::make_shared<sim::Chip2926Device>(), {"2926"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t threads = host::LiveSystemThreadCount();
        ASSERT_EQ(PlugAndStart(c.device), STATUS_SUCCESS);
        ASSERT_NE(GenericAdapter(), nullptr);
        EXPECT_EQ(GenericAdapter()->GetStreamEngineCount(), 2u);
        EXPECT_EQ(SubdeviceNames(),
                  (std::vector<std::string>{"GlobalTopo", "RecIn00Wave", "SPKOut00Wave"}));
        EXPECT_GT(host::LiveSystemThreadCount(), threads) << "the status thread runs";
        for (const char* tag : c.tags) {
            EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag(tag)), 0u) << tag;
        }
        EXPECT_EQ(STATUS_SUCCESS, pnp->Remove(node));
        bus->Unplug(port);
        RunMs(10);
        for (const char* tag : c.tags) {
            EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag(tag)), 0u)
                << "pool '" << tag << "' left after removal";
        }
        EXPECT_EQ(host::LiveSystemThreadCount(), threads) << "a thread left after removal";
    }
}

// A device whose chip string starts "OVK932" starts on the chip-4871 HAL with its
// speaker render filter; a chip model the HAL does not know fails the start; removal
// leaves nothing of the family.
TEST_F(GenericStartTest, GenericAdapterStartsAChip4871DeviceOnItsHal) {
    auto unknownModel = std::make_shared<sim::Chip4871Device>();
    unknownModel->SetChipModel(7);
    EXPECT_FALSE(NT_SUCCESS(PlugAndStart(unknownModel)));
    bus->Unplug(port);
    RunMs(10);
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::Chip4871Device>()), STATUS_SUCCESS);
    CUsbDevice* adapter = GenericAdapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->GetStreamEngineCount(), 1u);
    EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag("4871")), 0u);
    EXPECT_EQ(SubdeviceNames(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
    EXPECT_EQ(STATUS_SUCCESS, pnp->Remove(node));
    bus->Unplug(port);
    RunMs(10);
    EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag("4871")), 0u)
        << "chip-4871 pool left after removal";
}

// Without a chip string the factory still gives the plain UAC1 HAL, whose own start then
// accepts only the OEM headsets that have fixed capability records; a string reply that
// is no string descriptor counts as none.
TEST_F(GenericStartTest, DeviceWithoutChipStringStartsOnlyAsAnOemHeadset) {
    struct Case {
        const char* name;
        uint16_t vendorId;
        uint16_t productId;
        bool lyingString; // 0x50 answers a descriptor whose bLength claims more than arrives
        bool starts;
    };
    // (OEM headset A needs its own output terminal 16, which the headset lacks.)
    const Case cases[] = {
        {"OEM headset B", USB_VID_OEM_HEADSET_B, USB_PID_OEM_HEADSET_B, false, true},
        {"OEM headset B, string 0x50 lies", USB_VID_OEM_HEADSET_B, USB_PID_OEM_HEADSET_B, true,
         true},
        {"another product of vendor B", USB_VID_OEM_HEADSET_B, USB_PID_OEM_HEADSET_B + 1, false,
         false},
        {"the branded IDs", USB_VID_BRANDED, USB_PID_BRANDED_HEADSET, false, false},
        {"the branded IDs, string 0x50 lies", USB_VID_BRANDED, USB_PID_BRANDED_HEADSET, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DescriptorSet set = HeadsetDescriptors();
        set.device[8] = static_cast<uint8_t>(c.vendorId);
        set.device[9] = static_cast<uint8_t>(c.vendorId >> 8);
        SetProductId(set, c.productId);
        set.strings.erase(BrandedHeadset::kChipStringIndex);
        set.strings.erase(BrandedHeadset::kChipStringIndexAlt);
        if (c.lyingString) {
            set.rawStrings[BrandedHeadset::kChipStringIndex] =
                RawString(40, USB_STRING_DESCRIPTOR_TYPE, u"OVK930B");
        }
        NTSTATUS status = PlugAndStart(std::make_shared<BrandedHeadset>(set));
        EXPECT_EQ(NT_SUCCESS(status), c.starts) << std::hex << status;
        EXPECT_EQ(GenericAdapter() != nullptr, c.starts);
        bus->Unplug(port);
    }
}

TEST_F(GenericStartTest, DeviceStringsAreTheDevicesOwn) {
    const std::string none = "<none>";
    struct Case {
        const char* name;
        uint16_t vendorId;
        uint16_t productId;
        std::function<void(sim::DescriptorSet&)> alter;
        std::string friendlyName;
        std::string manufacturer;
    };
    auto product = [](std::u16string text) {
        return [text](sim::DescriptorSet& set) { set.strings[2] = text; };
    };
    const uint16_t branded = USB_VID_BRANDED;
    const uint16_t maker = USB_VID_MAKER;
    const Case cases[] = {
        {"another vendor: both strings, blanks stripped", branded, USB_PID_BRANDED_HEADSET,
         [](sim::DescriptorSet& set) {
             set.strings[1] = u"ABCDE   ";
             set.strings[2] = u"Some Headset ";
         },
         "Some Headset", "ABCDE"},
        {"the maker's first string product", maker, USB_PID_MAKER_STRING_FIRST, nullptr,
         "TAVORIN GAMING HEADSET", "TAVORIN"},
        {"the maker's third string product", maker, USB_PID_MAKER_STRING_FIRST + 2, nullptr,
         "TAVORIN GAMING HEADSET", "TAVORIN"},
        {"the maker's other products keep their manufacturer", maker,
         USB_PID_MAKER_STRING_FIRST + 3, nullptr, "TAVORIN GAMING HEADSET", none},
        {"no product string: no name", branded, USB_PID_BRANDED_HEADSET,
         [](sim::DescriptorSet& set) { set.device[15] = 0; }, none, "TAVORIN"},
        {"no manufacturer string: no Mfg", branded, USB_PID_BRANDED_HEADSET,
         [](sim::DescriptorSet& set) { set.device[14] = 0; }, "TAVORIN GAMING HEADSET", none},
        {"a long name is cut to 49 characters", branded, USB_PID_BRANDED_HEADSET,
         product(std::u16string(60, u'N')), std::string(49, 'N'), "TAVORIN"},
        // The blanks before the NUL are the name's trailing blanks.
        {"a NUL ends the name", branded, USB_PID_BRANDED_HEADSET,
         product(std::u16string(u"Short \0Tail ", 12)), "Short", "TAVORIN"},
        {"a product string that lies about its length is no name", branded, USB_PID_BRANDED_HEADSET,
         [](sim::DescriptorSet& set) {
             set.rawStrings[2] = RawString(60, USB_STRING_DESCRIPTOR_TYPE, u"Lie");
         },
         none, "TAVORIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DescriptorSet set = HeadsetDescriptors();
        SetProductId(set, c.productId);
        set.device[8] = static_cast<uint8_t>(c.vendorId);
        set.device[9] = static_cast<uint8_t>(c.vendorId >> 8);
        if (c.alter) {
            c.alter(set);
        }
        ASSERT_EQ(PlugAndStart(std::make_shared<BrandedHeadset>(set)), STATUS_SUCCESS);
        EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "FriendlyName"), c.friendlyName);
        EXPECT_EQ(RegistryString(node->DeviceKeyPath(), "Mfg"), c.manufacturer);
        bus->Unplug(port);
    }
}

} // namespace
} // namespace hal_test
