// The bounded descriptor reader: what it hands out, what it refuses, where it stops, and
// the configuration check that decides whether a configuration is kept.
#include "usb/DescriptorWalker.h"

#include "sim/DescriptorLoader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A configuration header whose wTotalLength and bNumInterfaces are filled in by Seal.
Bytes ConfigurationHeader(uint8_t interfaces = 1) {
    return {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
}

Bytes Interface(uint8_t number, uint8_t alternate, uint8_t cls = 1, uint8_t subclass = 1,
                uint8_t protocol = 0) {
    return {9, 4, number, alternate, 0, cls, subclass, protocol, 0};
}

Bytes Endpoint(uint8_t address) {
    return {7, 5, address, 0x01, 0xC0, 0x00, 1};
}

// A class-specific interface descriptor of `length` bytes with that subtype.
Bytes ClassInterface(uint8_t subtype, uint8_t length) {
    Bytes out(length, 0);
    out[0] = length;
    out[1] = USB_CLASS_INTERFACE_DESCRIPTOR_TYPE;
    if (length > 2) {
        out[2] = subtype;
    }
    return out;
}

Bytes Seal(Bytes configuration) {
    configuration[2] = static_cast<uint8_t>(configuration.size() & 0xFF);
    configuration[3] = static_cast<uint8_t>(configuration.size() >> 8);
    return configuration;
}

// Every descriptor the walker hands out, as (type, offset), and the walker at the end.
struct Walk {
    std::vector<std::pair<uint8_t, size_t>> seen;
    DESCRIPTOR_WALKER walker;
};

Walk WalkAll(const Bytes& bytes, size_t length, PCDESCRIPTOR_RULE rules = nullptr,
             ULONG ruleCount = 0) {
    Walk walk;
    if (rules != nullptr) {
        DescriptorWalkerInitWithRules(&walk.walker, bytes.data(), static_cast<ULONG>(length), rules,
                                      ruleCount);
    } else {
        DescriptorWalkerInit(&walk.walker, bytes.data(), static_cast<ULONG>(length));
    }
    // Bounded: a walker that does not advance fails the test instead of hanging it.
    for (int guard = 0; guard < 1000; ++guard) {
        const USB_COMMON_DESCRIPTOR* descriptor = DescriptorWalkerNext(&walk.walker);
        if (descriptor == nullptr) {
            return walk;
        }
        walk.seen.emplace_back(descriptor->bDescriptorType,
                               reinterpret_cast<const uint8_t*>(descriptor) - bytes.data());
    }
    ADD_FAILURE() << "the walk did not end";
    return walk;
}

std::vector<uint8_t> Types(const Walk& walk) {
    std::vector<uint8_t> types;
    for (const auto& [type, offset] : walk.seen) {
        types.push_back(type);
    }
    return types;
}

TEST(DescriptorWalker, HandsOutEveryDescriptorInOrderWithinTheBuffer) {
    Bytes configuration = Seal(Join({ConfigurationHeader(2), Interface(0, 0), ClassInterface(1, 9),
                                     Interface(1, 0, 1, 2), Endpoint(0x01)}));
    Walk walk = WalkAll(configuration, configuration.size());

    EXPECT_EQ(Types(walk), (std::vector<uint8_t>{2, 4, 0x24, 4, 5}));
    EXPECT_EQ(walk.seen.back().second, configuration.size() - 7);
    EXPECT_FALSE(walk.walker.Malformed);
    EXPECT_EQ(walk.walker.Refused, 0u);
}

// A header that cannot be trusted ends the walk: nothing after it can be found.
TEST(DescriptorWalker, HeaderThatDoesNotFitEndsTheWalkAsMalformed) {
    struct Case {
        const char* name;
        Bytes tail;
    };
    const Case cases[] = {
        {"bLength 0", {0, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"bLength 1", {1, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"bLength past the end", {9, 4, 0, 0, 0}},
        {"one byte left", {7}},
    };
    for (const Case& c : cases) {
        Bytes bytes = Join({ConfigurationHeader(), Interface(0, 0), c.tail});
        Walk walk = WalkAll(bytes, bytes.size());
        EXPECT_EQ(Types(walk), (std::vector<uint8_t>{2, 4})) << c.name;
        EXPECT_TRUE(walk.walker.Malformed) << c.name;
        EXPECT_EQ(DescriptorWalkerNext(&walk.walker), nullptr) << c.name << ": walk resumed";
    }
}

TEST(DescriptorWalker, NeverReadsPastTheLengthItWasGiven) {
    // The buffer holds a whole endpoint, but the length read from the device ends in it.
    Bytes bytes = Seal(Join({ConfigurationHeader(), Interface(0, 0), Endpoint(0x81)}));
    Walk walk = WalkAll(bytes, bytes.size() - 3);

    EXPECT_EQ(Types(walk), (std::vector<uint8_t>{2, 4}));
    EXPECT_TRUE(walk.walker.Malformed);
    EXPECT_EQ(UsbFindInterfaceDescriptor(bytes.data(), 9 + 5, 0, -1, -1, -1, -1), nullptr)
        << "an interface descriptor cut by the length was found";
}

TEST(DescriptorWalker, ShortStandardDescriptorIsSkippedAndTheWalkGoesOn) {
    Bytes shortEndpoint = {5, 5, 0x81, 0x01, 0x10};
    Bytes bytes =
        Seal(Join({ConfigurationHeader(), Interface(0, 0), shortEndpoint, Endpoint(0x02)}));
    Walk walk = WalkAll(bytes, bytes.size());

    EXPECT_EQ(Types(walk), (std::vector<uint8_t>{2, 4, 5}));
    EXPECT_EQ(walk.seen.back().second, bytes.size() - 7) << "the short endpoint was handed out";
    EXPECT_EQ(walk.walker.Refused, 1u);
    EXPECT_FALSE(walk.walker.Malformed);
}

// What follows a refused interface descriptor belongs to it: a parser must not read it
// as part of the interface before.
TEST(DescriptorWalker, EverythingAfterARefusedInterfaceIsRefusedWithIt) {
    Bytes shortInterface = {7, 4, 1, 0, 1, 1, 2};
    Bytes bytes =
        Seal(Join({ConfigurationHeader(3), Interface(0, 0), shortInterface, ClassInterface(1, 7),
                   Endpoint(0x01), Interface(2, 0, 1, 2), Endpoint(0x82)}));
    Walk walk = WalkAll(bytes, bytes.size());

    EXPECT_EQ(Types(walk), (std::vector<uint8_t>{2, 4, 4, 5}));
    EXPECT_EQ(walk.walker.Refused, 3u);
    EXPECT_EQ(UsbFindInterfaceDescriptor(bytes.data(), static_cast<ULONG>(bytes.size()), 1, -1, -1,
                                         -1, -1),
              nullptr);
}

// A feature-unit-like check: byte 5 is the size of each control bitmap, which must be at
// least 1 and fit the descriptor.
BOOLEAN CheckControlSize(const UCHAR* descriptor, ULONG length) {
    return descriptor[5] >= 1 && 7u + descriptor[5] <= length;
}

TEST(DescriptorWalker, ClassRuleAppliesOnlyInItsInterfaceContextAndSubtype) {
    const DESCRIPTOR_RULE rules[] = {
        {USB_CLASS_INTERFACE_DESCRIPTOR_TYPE, 1, 1, 0, 6, 7, CheckControlSize},
    };
    Bytes shortUnit = ClassInterface(6, 5);
    Bytes badControlSize = ClassInterface(6, 8); // byte 5 is 0
    Bytes goodUnit = ClassInterface(6, 8);
    goodUnit[5] = 1;
    Bytes otherSubtype = ClassInterface(2, 5);
    Bytes bytes =
        Seal(Join({ConfigurationHeader(2), Interface(0, 0, 1, 1), // audio control: the rule applies
                   shortUnit, badControlSize, goodUnit, otherSubtype,
                   Interface(1, 0, 1, 2), // audio streaming: subtype 6 means else
                   shortUnit}));
    Walk walk = WalkAll(bytes, bytes.size(), rules, ARRAYSIZE(rules));

    std::vector<size_t> classOffsets;
    for (const auto& [type, offset] : walk.seen) {
        if (type == USB_CLASS_INTERFACE_DESCRIPTOR_TYPE) {
            classOffsets.push_back(offset);
        }
    }
    const size_t control = 9 + 9;
    const size_t good = control + 5 + 8;
    const size_t other = good + 8;
    const size_t streamingUnit = other + 5 + 9;
    EXPECT_EQ(classOffsets, (std::vector<size_t>{good, other, streamingUnit}));
    EXPECT_EQ(walk.walker.Refused, 2u);
}

// The driver's table for a UAC2 audio-control interface (protocol 0x20): each entity at
// its fixed part passes, one byte shorter it is refused; units with inputs keep their
// pin list inside bLength. The UAC1 lines, which give the same subtypes other layouts,
// do not judge a UAC2 interface, and the other way round.
TEST(DescriptorWalker, Uac2AudioControlDescriptorsHoldTheirFixedFieldsAndPinLists) {
    struct Case {
        const char* name;
        uint8_t protocol;
        Bytes descriptor;
        bool passes;
    };
    auto sized = [](uint8_t subtype, uint8_t length) { return ClassInterface(subtype, length); };
    auto pins = [](Bytes unit, size_t countAt, uint8_t count) {
        unit[countAt] = count;
        return unit;
    };
    const Case cases[] = {
        {"header", 0x20, sized(1, 9), true},
        {"short header", 0x20, sized(1, 8), false},
        {"input terminal", 0x20, sized(2, 17), true},
        {"short input terminal", 0x20, sized(2, 16), false},
        {"output terminal", 0x20, sized(3, 12), true},
        {"short output terminal", 0x20, sized(3, 11), false},
        {"feature unit, master only", 0x20, sized(6, 10), true},
        {"feature unit below its master", 0x20, sized(6, 9), false},
        {"clock source", 0x20, sized(10, 8), true},
        {"short clock source", 0x20, sized(10, 7), false},
        {"mixer with its pins", 0x20, pins(sized(4, 13), 4, 2), true},
        {"mixer pins past bLength", 0x20, pins(sized(4, 6), 4, 2), false},
        {"mixer without inputs", 0x20, pins(sized(4, 13), 4, 0), false},
        {"selector with its pins", 0x20, pins(sized(5, 9), 4, 2), true},
        {"selector pins past bLength", 0x20, pins(sized(5, 6), 4, 2), false},
        {"extension with its pins", 0x20, pins(sized(9, 10), 6, 2), true},
        {"extension pins past bLength", 0x20, pins(sized(9, 8), 6, 2), false},
        {"extension without inputs", 0x20, pins(sized(9, 10), 6, 0), false},
        // Subtypes the table has no line for keep only their header checked.
        {"clock selector", 0x20, sized(11, 3), true},
        // A UAC2 feature unit whose byte 5 (a UAC1 bControlSize) is 0.
        {"feature unit, UAC2 layout", 0x20, sized(6, 14), true},
        {"the same in a UAC1 interface", 0x00, sized(6, 14), false},
        // A UAC1 input terminal is shorter than a UAC2 one.
        {"UAC1 input terminal", 0x00, sized(2, 12), true},
        {"the same in a UAC2 interface", 0x20, sized(2, 12), false},
    };
    for (const Case& c : cases) {
        Bytes bytes = Seal(Join({ConfigurationHeader(), Interface(0, 0, 1, 1, c.protocol),
                                 c.descriptor, Endpoint(0x81)}));
        Walk walk = WalkAll(bytes, bytes.size());
        EXPECT_EQ(Types(walk), c.passes ? (std::vector<uint8_t>{2, 4, 0x24, 5})
                                        : (std::vector<uint8_t>{2, 4, 5}))
            << c.name;
        EXPECT_FALSE(walk.walker.Malformed) << c.name;
    }
}

TEST(DescriptorWalker, ClassDescriptorWithoutRoomForASubtypeIsRefused) {
    Bytes bytes = Seal(Join({ConfigurationHeader(), Interface(0, 0), Bytes{2, 0x24}}));
    Walk walk = WalkAll(bytes, bytes.size());

    EXPECT_EQ(Types(walk), (std::vector<uint8_t>{2, 4}));
    EXPECT_EQ(walk.walker.Refused, 1u);
}

TEST(DescriptorWalker, FindsInterfacesAsTheUsbdParserMatchesThem) {
    Bytes bytes =
        Seal(Join({ConfigurationHeader(3), Interface(0, 0, 1, 1, 0), Interface(1, 0, 1, 2, 0),
                   Interface(1, 1, 1, 2, 0), Interface(3, 0, 1, 1, 0x20)}));
    struct Case {
        LONG number, alternate, cls, subclass, protocol;
        long expectedOffset; // -1: none
    };
    const Case cases[] = {
        {0, 0, -1, -1, -1, 9},
        {1, -1, -1, -1, -1, 18}, // the first alternate setting that matches
        {1, 1, -1, -1, -1, 27},
        {-1, -1, 1, 2, -1, 18},   // by class and subclass only
        {-1, -1, 1, 1, 0x20, 36}, // by protocol
        {2, -1, -1, -1, -1, -1},  // a number the configuration lacks
        {0, 0, 1, 2, -1, -1},     // every given field must match
    };
    for (const Case& c : cases) {
        PUSB_INTERFACE_DESCRIPTOR found =
            UsbFindInterfaceDescriptor(bytes.data(), static_cast<ULONG>(bytes.size()), c.number,
                                       c.alternate, c.cls, c.subclass, c.protocol);
        long offset = found == nullptr ? -1 : reinterpret_cast<uint8_t*>(found) - bytes.data();
        EXPECT_EQ(offset, c.expectedOffset)
            << "number " << c.number << " alternate " << c.alternate << " class " << c.cls
            << " subclass " << c.subclass << " protocol " << c.protocol;
    }
}

TEST(DescriptorWalker, ConfigurationIsKeptOnlyWhenItDescribesTheBytesRead) {
    Bytes good = Seal(Join({ConfigurationHeader(), Interface(0, 0), Endpoint(0x81)}));
    struct Case {
        const char* name;
        Bytes bytes;
        size_t length;
        NTSTATUS expected;
    };
    Bytes longerTotal = good;
    longerTotal[2] += 1;
    Bytes notConfiguration = good;
    notConfiguration[1] = 4;
    Bytes shortHeader = good;
    shortHeader[0] = 8;
    Bytes trailingByte = Seal(Join({good, Bytes{9}}));
    Bytes zeroInMiddle = Seal(Join({ConfigurationHeader(), Bytes{0, 4}, Interface(0, 0)}));
    const Case cases[] = {
        {"well formed", good, good.size(), STATUS_SUCCESS},
        {"wTotalLength beyond the bytes read", longerTotal, longerTotal.size(),
         STATUS_DEVICE_DATA_ERROR},
        {"first descriptor not a configuration", notConfiguration, notConfiguration.size(),
         STATUS_DEVICE_DATA_ERROR},
        {"configuration header shorter than 9", shortHeader, shortHeader.size(),
         STATUS_DEVICE_DATA_ERROR},
        {"fewer than 9 bytes", Bytes(good.begin(), good.begin() + 8), 8, STATUS_DEVICE_DATA_ERROR},
        {"a byte that is no descriptor at the end", trailingByte, trailingByte.size(),
         STATUS_DEVICE_DATA_ERROR},
        {"bLength 0 inside", zeroInMiddle, zeroInMiddle.size(), STATUS_DEVICE_DATA_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UsbCheckConfigurationDescriptor(c.bytes.data(), static_cast<ULONG>(c.length)),
                  c.expected)
            << c.name;
    }
}

// The dumps of real devices are what the driver meets in the field: their
// configurations pass as they are.
TEST(DescriptorWalker, RealDevicesConfigurationsPassTheCheck) {
    for (const char* name : {"webcam-mic-uac1.hex", "gamepad-headset-4ch-highspeed.lsusb.txt"}) {
        sim::LoadResult loaded = sim::LoadDescriptorFile(sim::UsbFixturePath(name));
        ASSERT_TRUE(loaded) << name << ": " << loaded.Describe();
        ASSERT_FALSE(loaded.set->configurations.empty()) << name;
        const Bytes& configuration = loaded.set->configurations[0];
        EXPECT_EQ(UsbCheckConfigurationDescriptor(configuration.data(),
                                                  static_cast<ULONG>(configuration.size())),
                  STATUS_SUCCESS)
            << name;
        Walk walk = WalkAll(configuration, configuration.size());
        EXPECT_EQ(walk.walker.Refused, 0u) << name;
    }
}

} // namespace
